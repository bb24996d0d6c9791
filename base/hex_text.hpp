#pragma once
// A number as the hexadecimal digits messages and traces quote: no prefix, no leading zeros.

#include <cstdint>
#include <string>

namespace tolmo {

// Lower-case digits: 0x1fa0 reads "1fa0".
std::string lower_hex(std::uint64_t value);

// Upper-case digits: 0x1fa0 reads "1FA0".
std::string upper_hex(std::uint64_t value);

}  // namespace tolmo
