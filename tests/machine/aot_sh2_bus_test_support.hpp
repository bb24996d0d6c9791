/*
 * Builds synthetic cartridge images for the SH-2 bus tests: make_image fills a buffer with a byte
 * pattern that depends on each offset and, for images of at least 0x3F0 bytes, writes a header
 * block through put32.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "machine/aot_sh2_bus.hpp"
#include "support/error_text.hpp"

namespace sh2bus_test {

// Stores the value big-endian, so 0x06000100 at offset 0x3E4 becomes the bytes 06 00 01 00.
inline void put32(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// A cartridge whose byte i is a function of i, with an initial data load block in its header.
inline std::vector<std::uint8_t> make_image(std::size_t size, std::uint32_t source = 0, std::uint32_t destination = 0,
                                            std::uint32_t length = 0) {
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8) * 3 + (i >> 16)) & 0xFF);
    // The last header long ends at 0x3EC + 4 = 0x3F0, so smaller images get only the pattern.
    if (size >= 0x3F0) {
        put32(image, 0x3D4, source);
        put32(image, 0x3D8, destination);
        put32(image, 0x3DC, length);
        put32(image, 0x3E0, 0x06000100);
        put32(image, 0x3E4, 0x06000200);
        put32(image, 0x3E8, 0x06000300);
        put32(image, 0x3EC, 0x06000400);
    }
    return image;
}

using tolmo::testing::error_text;

}  // namespace sh2bus_test
