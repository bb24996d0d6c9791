/*
 * Formats numbers as bare hexadecimal through snprintf into a stack buffer.
 */
#include "base/hex_text.hpp"

#include <cstdio>

namespace tolmo {

std::string lower_hex(std::uint64_t value) {
    // Sixteen digits hold any 64-bit value, plus the terminating null.
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string upper_hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace tolmo
