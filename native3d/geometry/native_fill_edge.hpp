#pragma once
// The game paints flat screen-space fills over its world polygons at integer corners. Drawn at
// native resolution beside exactly projected world polygons, such a fill would crack or overlap
// along their shared edges. Once per frame this pass moves fill corners onto the exact ends of the
// world edges they were drawn against, tells whether each fill lies on world geometry painted
// before it, finds each fill's catalog partner (the supplemental world polygon at the 3D position
// the game's builder gave the fill's corners) and the painter slots those partners take over.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "scene/native3d_scene.hpp"

namespace tolmo {

// Where one fill corner is drawn instead of its integer position.
struct NativeVertexPositionOverride {
    std::uint8_t valid = 0;
    std::uint8_t conflicted = 0;  // two edges disagreed: never overridden again this frame
    float x = 0.0f;               // projected, game pixels from the presentation centre, y up
    float y = 0.0f;
};

using NativeVertexPositionOverrides = std::array<NativeVertexPositionOverride, 4>;

inline constexpr std::uint32_t kNativeNoPainterSlot = 0xFFFFFFFFu;

// One entry per primitive. Each optional output (null = not wanted) is resized to the primitive
// count and reset first: overlay flags 0, slots kNativeNoPainterSlot, partners null.
std::vector<NativeVertexPositionOverrides> build_screen_world_fill_edge_overrides(
    std::span<const Native3dScenePrimitive> primitives, std::vector<std::uint8_t>* fill_edge_overlay,
    std::vector<std::uint32_t>* fill_painter_slots, std::vector<const Native3dScenePrimitive*>* fill_partners,
    std::vector<std::uint8_t>* detail_fill_overlay);

}  // namespace tolmo
