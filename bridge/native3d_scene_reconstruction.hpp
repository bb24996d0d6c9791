#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "retail/retail_car_renderer.hpp"
#include "bridge/native3d_render_bridge.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo {

// Turns one frame's capture of the game's 3D pipeline into the native scene: one primitive per
// published ring record, in ring order, each vertex tied back to the model vertex, view position,
// projection scale and transform batch that produced it. Pure functions of their arguments; the
// result does not depend on the iteration order of the working hash maps.

// The ring record as the game's rasterizer reads it: two vertex chains of at most four entries
// (an entry of two 0xFFFF words ends a chain), the kind word and the attribute word. `index` is
// stored as the record's position.
RetailDisplayPrimitive decode_native3d_ring_record(const Native3dRenderBridge::ProjectedRingRecord& record,
                                                   std::uint32_t index);

// `race_scene` enables the player-car duplicate detection and its refinement by projected-vertex
// addresses. Throws only the standard allocation and length failures.
Native3dSceneFrame build_native3d_scene_frame(std::span<const Native3dRenderBridge::ProjectedRingRecord> rings,
                                              std::span<const Native3dRenderBridge::PreprojectionVertex> vertices,
                                              std::span<const Native3dRenderBridge::TransformBatch> batches,
                                              bool race_scene);

// The same with every working hash map first sized for `map_reserve` entries. Only the bucket
// layout changes, never the result; tests use it to show that.
Native3dSceneFrame build_native3d_scene_frame(std::span<const Native3dRenderBridge::ProjectedRingRecord> rings,
                                              std::span<const Native3dRenderBridge::PreprojectionVertex> vertices,
                                              std::span<const Native3dRenderBridge::TransformBatch> batches,
                                              bool race_scene, std::size_t map_reserve);

}  // namespace tolmo
