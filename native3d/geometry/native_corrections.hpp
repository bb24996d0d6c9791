#pragma once
// Corrections that keep the rebuilt scene faithful to the game's picture at native resolution and
// in widescreen: slivers the game draws one pixel wide, coplanar detail polygons, the relief class
// of flat ground, and 2D-like auxiliary polygons that stay at the edges of a wider picture.

#include <array>
#include <cstdint>
#include <vector>

#include "native3d/geometry/native_raster_records.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo {

// The longest vertex pair of a sliver; indices and points mean something only when `thin` is 1.
struct NativeThinCoverageInfo {
    std::uint8_t thin = 0;
    std::uint8_t first_index = 0;
    std::uint8_t second_index = 0;  // greater than first_index
    std::array<double, 2> first_point{};
    std::array<double, 2> second_point{};
};

// Whether the polygon is narrower than one native pixel on each side of its longest edge (at
// `scale` native pixels per game pixel) while the game itself shows it.
NativeThinCoverageInfo native_retail_thin_coverage_info(const Native3dScenePrimitive& primitive, float scale);

// Pulls the depths of vertices [first, end) towards the camera: view z becomes 0.9996 z - lift.
void native_apply_detail_depth_lift(std::vector<NativeRasterVertex>& vertices, std::uint64_t first, float lift);

// Relief class 0-3 of a flat track-world ground surface drawn in the given 8-bit colour.
std::uint32_t native_microdetail_material(const Native3dScenePrimitive& primitive, std::uint32_t red,
                                          std::uint32_t green, std::uint32_t blue);

// In a widened picture, the shift in game pixels that keeps a flat screen-facing auxiliary polygon
// in the left or right third of the game's picture at that edge; 0 otherwise.
std::int32_t native_horplus_auxiliary_anchor_shift_x(const Native3dScenePrimitive& primitive,
                                                     const NativePresentationLayout& layout);

}  // namespace tolmo
