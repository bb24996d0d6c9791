/*
 * Builds cartridge images from a file or a byte vector, hashing the bytes once, and compares the
 * stored digest with an expected hex digest.
 */
#include "base/rom_image.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "base/sha256.hpp"

namespace tolmo {

RomImage RomImage::from_file(const std::string& path) {
    // The unique_ptr closes the file on every path, the throws below included.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::runtime_error("cannot open cartridge ROM: " + path);
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[1 << 14];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        // The limit is checked after each chunk, so memory grows at most one 16 KiB chunk past
        // kMaxFileBytes before the refusal.
        bytes.insert(bytes.end(), chunk, chunk + got);
        // A device or pipe may never end; stop as soon as the input is plainly no cartridge.
        if (bytes.size() > kMaxFileBytes) {
            throw std::runtime_error("cartridge ROM exceeds " + std::to_string(kMaxFileBytes) + " bytes: " + path);
        }
        // A short read means end of file or an error; ferror below tells them apart.
        if (got < sizeof chunk) break;
    }
    if (std::ferror(file.get())) throw std::runtime_error("cannot read cartridge ROM: " + path);
    return from_bytes(std::move(bytes));
}

RomImage RomImage::from_bytes(std::vector<std::uint8_t> bytes) {
    // Refused before hashing, which keeps every image non-empty.
    if (bytes.empty()) throw std::runtime_error("cartridge ROM is empty");
    const auto digest = tolmo::sha256(bytes);
    return RomImage(std::move(bytes), digest);
}

void RomImage::require_source_rom(std::string_view expected_hex) const {
    if (sha256_from_hex(expected_hex) != sha256_) {
        throw std::runtime_error("cartridge ROM identity does not match the supported revision");
    }
}

std::string RomImage::source_rom_sha256_hex() const {
    return sha256_hex(sha256_);
}

}  // namespace tolmo
