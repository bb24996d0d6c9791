#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolmo {

// SHA-256 (FIPS 180-4) of the whole input at once. The digest's first byte is the high byte of the
// first word of the final hash value.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

// 64 lower-case hexadecimal digits, high nibble of each byte first.
std::string sha256_hex(const std::array<std::uint8_t, 32>& digest);

// The inverse of sha256_hex; accepts upper-case digits too. Throws std::runtime_error on a text that is
// not exactly 64 hexadecimal digits.
std::array<std::uint8_t, 32> sha256_from_hex(std::string_view text);

}  // namespace tolmo
