#pragma once
// The game paints back to front; the native renderer draws with a depth buffer, which cannot order
// polygons lying on one surface (markings on a road, panels on a wall, a catalog polygon over the
// live polygon it extends). This pass finds such sets of coplanar, overlapping track polygons and
// gives the members of each set one key, under which the draw keeps the game's paint order.

#include <cstdint>
#include <span>
#include <vector>

#include "bridge/native3d_scene.hpp"

namespace tolmo {

// Keys of surface groups of steep catalog polygons of one batch count 1, 2, ...; keys of groups
// that stand for a painter slot count 2^63 + 1, 2^63 + 2, ...
inline constexpr std::uint64_t kNativeSlotGroupKeyBase = std::uint64_t{1} << 63;

// One key per primitive, 0 = no group. `fill_painter_slots` (indexed like the primitives, may be
// shorter or empty) gives catalog partners of screen fills the slot they take over.
std::vector<std::uint64_t> build_native_painter_depth_groups(std::span<const Native3dScenePrimitive> primitives,
                                                             std::span<const std::uint32_t> fill_painter_slots);

}  // namespace tolmo
