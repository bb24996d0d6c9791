#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tolmo {

// A read-only look at the Mega Drive VDP's memories and registers. VRAM holds guest byte order (a word
// at an even address has its high byte first); CRAM is carried for the caller's colour conversion and is
// not read by the renderer. The renderer refuses a view whose VRAM, VSRAM or register span is shorter
// than the VDP's own memory.
struct MdVdpStateView {
    std::span<const std::uint8_t> vram;       // 65 536 bytes
    std::span<const std::uint16_t> cram;      // 64 words
    std::span<const std::uint16_t> vsram;     // 40 words
    std::span<const std::uint8_t> registers;  // registers 0-23, one byte each
};

// A self-contained snapshot with the same contents as a view.
struct MdVdpState {
    std::array<std::uint8_t, 65536> vram{};
    std::array<std::uint16_t, 64> cram{};
    std::array<std::uint16_t, 40> vsram{};
    std::array<std::uint8_t, 24> registers{};

    MdVdpStateView view() const noexcept { return {vram, cram, vsram, registers}; }
};

// The layer that supplied a pixel's colour.
enum class MdLayer : std::uint8_t {
    backdrop = 0,
    plane_b = 1,
    plane_a = 2,
    window = 3,
    sprite = 4,
};

// What every layer contributed at one pixel and which of them is shown. Colour fields are colour
// indices 0-63 (palette line * 16 + entry); 0 means transparent for the per-layer fields.
struct MdSemanticPixel {
    std::uint8_t color;          // the colour shown here
    std::uint8_t low_color;      // the colour shown if every high-priority pixel were removed
    MdLayer layer;               // the layer that supplied `color`
    std::uint8_t priority;       // 1 when the pixel that supplied `color` has its priority bit
    std::uint8_t plane_a_color;  // computed also where the window covers plane A
    std::uint8_t plane_a_priority;
    std::uint8_t plane_b_color;
    std::uint8_t plane_b_priority;
    std::uint8_t window_color;     // 0 when transparent or outside the window
    std::uint8_t window_priority;  // 0 outside the window
    std::uint8_t in_window;        // 1 when the window covers this pixel
};
static_assert(sizeof(MdSemanticPixel) == 11);

// One rendered region: `width` * `height` records, row after row, each row left to right.
struct MdSemanticRegion {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<MdSemanticPixel> pixels;
};

struct MdRgb {
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;

    friend bool operator==(const MdRgb&, const MdRgb&) = default;
};

// Renders the screen columns first_column .. first_column + width - 1 (either end may lie outside the
// display) of the lines 0 .. height - 1. A pure function of its arguments.
MdSemanticRegion render_md_frame_semantic_region(MdVdpStateView view, std::int32_t first_column, std::int32_t width,
                                                 std::int32_t height);
MdSemanticRegion render_md_frame_semantic_region(const MdVdpState& state, std::int32_t first_column, std::int32_t width,
                                                 std::int32_t height);

// 320 when register 12 selects the wide display (bit 0 or bit 7), else 256.
std::int32_t md_frame_width(MdVdpStateView view);
std::int32_t md_frame_width(const MdVdpState& state);

// One colour RAM word as 8-bit RGB: each 3-bit component v becomes v * 255 / 7 rounded down.
MdRgb md_cram_rgb(std::uint16_t color) noexcept;

}  // namespace tolmo
