#pragma once
// Hexadecimal forms the tests print values in, beside the product's own (base/hex_text.hpp).

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/hex_text.hpp"

namespace tolmo::testing {

// "0x" and upper-case digits without leading zeros: 0x1fa0 reads "0x1FA0".
inline std::string upper_hex_0x(std::uint64_t value) {
    return "0x" + upper_hex(value);
}

// Upper-case digits padded with zeros to at least `digits`: 0x1fa0 at 8 reads "00001FA0".
inline std::string padded_upper_hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
    return text;
}

// The bits of a float as eight lower-case digits, so that texts compare values exactly: 1.0f reads
// "3f800000".
inline std::string float_bits_hex(float value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(std::bit_cast<std::uint32_t>(value)));
    return text;
}

}  // namespace tolmo::testing
