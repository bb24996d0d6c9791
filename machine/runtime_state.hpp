#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolmo {

class RomImage;

enum class RuntimeScene : std::uint32_t {
    boot_logo = 0,
    mode_select = 1,
    car_select = 2,
    course_select = 3,
    attract_demo = 4,
    race = 5,
};

// The scene's name ("boot_logo" .. "race"); throws std::runtime_error("invalid runtime scene") above 5.
const char* runtime_scene_name(RuntimeScene scene);

// The guest machine's memory and video state that outlives a frame, with the digest of the cartridge
// image it was made for, so that a saved state is never applied to another image.
class RuntimeState {
public:
    static constexpr std::uint32_t kBootMarker = 0x4D595DF4u;
    static constexpr std::uint32_t kWorkRamBase = 0xFF0000u;
    static constexpr std::size_t kWorkRamSize = 65536;
    static constexpr std::size_t kVramSize = 65536;
    static constexpr std::size_t kFramebufferSize = 131072;
    static constexpr std::size_t kFramebuffersSize = 2 * kFramebufferSize;
    static constexpr std::size_t kHeaderSize = 128;
    static constexpr std::size_t kPayloadSize = 394120;
    static constexpr std::size_t kFileSize = kHeaderSize + kPayloadSize;

    RuntimeState();
    explicit RuntimeState(const RomImage& rom);
    RuntimeState(const RuntimeState&) = default;
    RuntimeState& operator=(const RuntimeState&) = default;
    RuntimeState(RuntimeState&&) noexcept = default;
    RuntimeState& operator=(RuntimeState&&) noexcept = default;
    ~RuntimeState() = default;

    void advance_tick(std::uint32_t new_input);

    // Work RAM at guest $FF0000-$FFFFFF. Addresses are reduced to 24 bits first; words and longs are
    // big-endian and need no alignment. Out of the window: std::out_of_range.
    std::uint8_t read_work8(std::uint32_t address) const;
    void write_work8(std::uint32_t address, std::uint8_t value);
    std::uint16_t read_work16(std::uint32_t address) const;
    std::int16_t read_work16_signed(std::uint32_t address) const;
    void write_work16(std::uint32_t address, std::uint16_t value);
    std::uint32_t read_work32(std::uint32_t address) const;
    // Two bus cycles, high word first: a long whose low word falls outside Work RAM has already stored
    // its high word when it throws.
    void write_work32(std::uint32_t address, std::uint32_t value);

    // The state file: a 128-byte self-checking header and the canonical payload.
    std::vector<std::uint8_t> canonical_payload() const;
    std::array<std::uint8_t, 32> canonical_sha256() const;
    std::vector<std::uint8_t> serialize() const;
    void save_file(const std::string& path) const;
    static RuntimeState deserialize(std::span<const std::uint8_t> bytes);
    static RuntimeState load_file(const std::string& path);

    std::string source_rom_sha256_hex() const;
    void require_source_rom(std::string_view expected_hex) const;

    std::uint64_t tick = 0;
    std::uint32_t scene = 0;  // a RuntimeScene value
    std::uint32_t scene_tick = 0;
    std::uint32_t input = 0;
    std::uint32_t previous_input = 0;
    std::uint32_t boot_marker = kBootMarker;
    std::uint32_t scheduler_phase = 0;
    std::uint32_t framebuffer_select = 0;
    std::uint32_t scheduler_latch = 0;
    std::uint64_t video_revision = 1;  // not saved; bumped whenever the video state may have changed
    std::array<std::uint16_t, 16> reserved_words16{};
    std::array<std::uint16_t, 24> md_vdp_registers{};
    std::array<std::uint16_t, 32> reserved_words32{};
    std::array<std::uint16_t, 64> md_cram{};
    std::array<std::uint16_t, 40> md_vsram{};
    std::array<std::uint16_t, 256> mars_cram{};
    std::array<std::uint8_t, 32> source_rom_sha256{};
    std::array<std::uint8_t, kWorkRamSize> work_ram{};
    std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kVramSize, 0);
    std::vector<std::uint8_t> framebuffers = std::vector<std::uint8_t>(kFramebuffersSize, 0);
};

}  // namespace tolmo
