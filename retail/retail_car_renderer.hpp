#pragma once
// The game's polygon fill, reproduced exactly. A display-ring polygon is two vertex chains that
// run from its top row to its bottom row; both edges are walked in 16.16 fixed point with the
// game's truncated reciprocal steps, and each row between them is filled with one palette index.
// `rasterize_indexed` writes the rows into a 320x224 indexed image, `build_raster_spans` returns
// them as spans; both share one edge walk, so they always agree. Pure, callable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolmo {

struct RetailDisplayVertex {
    int16_t x = 0;  // whole pixels, right
    int16_t y = 0;  // whole pixels, down
    std::array<uint8_t, 4> reserved{};

    friend bool operator==(const RetailDisplayVertex&, const RetailDisplayVertex&) = default;
};

// One polygon of the game's display ring.
struct RetailDisplayPrimitive {
    std::array<RetailDisplayVertex, 8> vertices{};  // 0..3 first chain, 4..7 second chain
    uint8_t vertex_count = 0;
    std::array<uint8_t, 4> first_indices{};   // positions in `vertices`, top to bottom
    std::array<uint8_t, 4> second_indices{};  // positions in `vertices`, top to bottom
    uint8_t first_count = 0;
    uint8_t second_count = 0;
    uint8_t palette = 0;
    uint16_t colour_word = 0;
    uint32_t ring_address = 0;
    uint32_t record_index = 0;
    uint16_t kind = 0;
    uint16_t attribute_word = 0;
    bool drawable = false;

    friend bool operator==(const RetailDisplayPrimitive&, const RetailDisplayPrimitive&) = default;
};

inline constexpr int kRetailFramebufferWidth = 320;
inline constexpr int kRetailFramebufferHeight = 224;

// 320x224 palette indices, row-major.
struct RetailIndexedFramebuffer {
    std::array<uint8_t, std::size_t(kRetailFramebufferWidth) * kRetailFramebufferHeight> pixels{};
};

// One covered run of one row, `left` to `right` inclusive.
struct PackedSpan {
    int16_t y = 0;
    int16_t left = 0;
    int16_t right = 0;
    uint8_t palette = 0;

    friend bool operator==(const PackedSpan&, const PackedSpan&) = default;
};
static_assert(sizeof(PackedSpan) == 8);

// Fills the polygon; writes nothing for an empty or degenerate one. A polygon whose counts or
// indices name no vertex of `vertices` is degenerate.
void rasterize_indexed(const RetailDisplayPrimitive& primitive, RetailIndexedFramebuffer& framebuffer);

// One span per covered row, top row first; exactly the runs rasterize_indexed writes.
std::vector<PackedSpan> build_raster_spans(const RetailDisplayPrimitive& primitive);

}  // namespace tolmo
