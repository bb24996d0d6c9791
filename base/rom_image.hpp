#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolmo {

// The whole cartridge image in memory with its SHA-256 digest, computed once when the image is made.
// The digest is the cartridge's identity; it is compared with the supported revision before anything
// depends on the image. Made only through the two factories; never empty.
class RomImage {
public:
    // Far above any cartridge; a larger file (or an input that never ends) is refused while reading.
    static constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

    static RomImage from_file(const std::string& path);
    static RomImage from_bytes(std::vector<std::uint8_t> bytes);

    // Throws std::runtime_error unless the image's digest equals `expected_hex` (64 hexadecimal digits).
    void require_source_rom(std::string_view expected_hex) const;
    std::string source_rom_sha256_hex() const;

    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    const std::array<std::uint8_t, 32>& sha256() const noexcept { return sha256_; }
    std::size_t size() const noexcept { return bytes_.size(); }

private:
    RomImage(std::vector<std::uint8_t> bytes, const std::array<std::uint8_t, 32>& digest)
        : bytes_(std::move(bytes)), sha256_(digest) {}

    std::vector<std::uint8_t> bytes_;
    std::array<std::uint8_t, 32> sha256_;
};

}  // namespace tolmo
