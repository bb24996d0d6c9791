/*
 * Turns an RGB picture into PNG bytes and can save them to a file. encode_png_rgb puts a zero
 * filter byte before each row, cuts the rows into stored deflate blocks inside a zlib stream that
 * ends with the Adler-32 of the rows, then wraps that stream in IHDR, IDAT and IEND chunks, each
 * sealed by png_crc32. write_png_rgb is the only function here that opens a file.
 */
#pragma once

// A minimal PNG writer for pictures that tests leave for a reviewer: 8-bit RGB, no filtering, the image
// data in stored (uncompressed) deflate blocks. Needs nothing beyond the standard library.

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolmo::testing {

// The table is built once, on the first call; passing an earlier result as crc continues that CRC
// over more bytes.
inline std::uint32_t png_crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            // This is the reflected CRC-32 polynomial that PNG and zlib use.
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

inline std::uint32_t png_adler32(const std::vector<std::uint8_t>& data) {
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : data) {
        // Adler-32 keeps both sums modulo 65521, the largest prime below 65536, so they never
        // overflow.
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

inline void png_put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void png_put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& body) {
    png_put_u32(out, static_cast<std::uint32_t>(body.size()));
    // A chunk's CRC covers its type and body but not its length, so it starts at this position.
    const std::size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    png_put_u32(out, png_crc32(out.data() + type_at, body.size() + 4));
}

// The PNG file bytes of a width x height picture given as RGB triples, row after row.
inline std::vector<std::uint8_t> encode_png_rgb(std::uint32_t width, std::uint32_t height,
                                                const std::vector<std::uint8_t>& rgb) {
    // The buffer must hold exactly three bytes per pixel; a 2 x 2 picture needs 12.
    if (rgb.size() != std::size_t{width} * height * 3) throw std::invalid_argument("PNG pixel count mismatch");
    std::vector<std::uint8_t> raw;
    // Each row gains one filter byte.
    raw.reserve(rgb.size() + height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // filter type None
        const auto row = rgb.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * width * 3);
        raw.insert(raw.end(), row, row + static_cast<std::ptrdiff_t>(std::size_t{width} * 3));
    }

    // The two header bytes mark deflate with a 32K window and pass the zlib header check.
    std::vector<std::uint8_t> zlib{0x78, 0x01};
    std::size_t at = 0;
    // A do-while always emits at least one block, so even empty data ends with a block whose final
    // bit is set.
    do {
        // A stored block holds at most 65535 bytes, so 100000 bytes become blocks of 65535 and
        // 34465.
        const std::size_t length = std::min<std::size_t>(raw.size() - at, 65535);
        const bool last = at + length == raw.size();
        zlib.push_back(last ? 1 : 0);
        zlib.push_back(static_cast<std::uint8_t>(length));
        zlib.push_back(static_cast<std::uint8_t>(length >> 8));
        // NLEN is the ones' complement of LEN, low byte first.
        zlib.push_back(static_cast<std::uint8_t>(~length));
        zlib.push_back(static_cast<std::uint8_t>(~length >> 8));
        zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                    raw.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    } while (at < raw.size());
    png_put_u32(zlib, png_adler32(raw));

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> header;
    png_put_u32(header, width);
    png_put_u32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, truecolour, deflate, no filter, no interlace
    png_put_chunk(png, "IHDR", header);
    png_put_chunk(png, "IDAT", zlib);
    png_put_chunk(png, "IEND", {});
    return png;
}

inline void write_png_rgb(const std::string& path, std::uint32_t width, std::uint32_t height,
                          const std::vector<std::uint8_t>& rgb) {
    const std::vector<std::uint8_t> bytes = encode_png_rgb(width, height, rgb);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // This one check reports both a file that failed to open and a write that failed.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace tolmo::testing
