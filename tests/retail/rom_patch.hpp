// Patched copies of the fixture cartridge for the ROM-analysis tests: big-endian words and longs
// written at image offsets, and small 68K routines written as their instruction words.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tests/support/m68k_fixture_code.hpp"

namespace tolmo::testing {

using Bytes = std::vector<std::uint8_t>;

inline const Bytes& fixture_image() {
    static const Bytes image = read_fixture_cartridge();
    return image;
}

inline void put16(Bytes& image, std::size_t offset, std::uint16_t value) {
    image.at(offset) = static_cast<std::uint8_t>(value >> 8);
    image.at(offset + 1) = static_cast<std::uint8_t>(value);
}

inline void put32(Bytes& image, std::size_t offset, std::uint32_t value) {
    put16(image, offset, static_cast<std::uint16_t>(value >> 16));
    put16(image, offset + 2, static_cast<std::uint16_t>(value));
}

// Moves `length` bytes of the image from one offset to another (the ranges may overlap).
inline void copy_bytes(Bytes& image, std::size_t from, std::size_t to, std::size_t length) {
    const Bytes part(image.begin() + static_cast<std::ptrdiff_t>(from),
                     image.begin() + static_cast<std::ptrdiff_t>(from + length));
    std::copy(part.begin(), part.end(), image.begin() + static_cast<std::ptrdiff_t>(to));
}

// Instruction words in order from `offset`.
inline void put_words(Bytes& image, std::size_t offset, std::initializer_list<std::uint16_t> words) {
    for (const std::uint16_t word : words) {
        put16(image, offset, word);
        offset += 2;
    }
}

inline std::uint16_t high(std::uint32_t value) {
    return static_cast<std::uint16_t>(value >> 16);
}
inline std::uint16_t low(std::uint32_t value) {
    return static_cast<std::uint16_t>(value);
}

}  // namespace tolmo::testing
