#pragma once
// Detail promotion of opponent cars: a car the game draws with a coarse model is redrawn with a more
// detailed model of its detail chain, transformed with the car's own matrix and projected as the
// game projects; a car that is not promoted gets the polygons of its live model that the game left
// out.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "bridge/native3d_render_bridge.hpp"
#include "bridge/native3d_scene.hpp"
#include "graphics/visibility_modes.hpp"

namespace tolmo {

struct OpponentDetailPolicy {
    std::int32_t one_step_depth_limit = INT32_MIN;  // 16.16 view depth; no depth is below INT32_MIN
    std::int32_t two_step_depth_limit = INT32_MIN;
    bool supplement = false;  // add the missing polygons of cars that are not promoted
};

// The per-frame policy of a detail level; false for Off, and for Low outside the balanced, detail
// and maximum draw-distance modes (no pass).
bool opponent_detail_policy(OpponentDetailLevel level, WorldVisibilityMode mode, OpponentDetailPolicy& policy);

// Counters in the order the driver prints them.
struct OpponentVisibilityStats {
    std::uint32_t models = 0;
    std::uint32_t batches = 0;
    std::uint32_t decoded = 0;
    std::uint32_t present = 0;
    std::uint32_t behind = 0;
    std::uint32_t backface = 0;
    std::uint32_t invalid = 0;
    std::uint32_t supplemental = 0;
    std::uint32_t detail_promoted_batches = 0;
    std::uint32_t detail_replaced_primitives = 0;

    friend bool operator==(const OpponentVisibilityStats&, const OpponentVisibilityStats&) = default;
};

// Whether the frame already holds a primitive: batch, sorted vertex addresses, vertex count.
struct PrimitiveKey {
    std::uint64_t batch_id = 0;
    std::array<std::uint32_t, 4> addresses{};
    std::uint8_t count = 0;

    friend bool operator==(const PrimitiveKey&, const PrimitiveKey&) = default;
};

struct PrimitiveKeyHash {
    std::uint64_t operator()(const PrimitiveKey& key) const noexcept;
};

// The cache-through alias 0x26000000-0x263FFFFF names the same SDRAM as 0x06000000-0x063FFFFF.
std::uint32_t normalize_opponent_model_address(std::uint32_t address);

// The snapshot's vertices under `matrix`, projected with the first captured vertex's centre; empty
// when the snapshot is inconsistent or the shift is negative.
std::vector<Native3dRenderBridge::PreprojectionVertex> transform_detail_model(
    const Native3dRenderBridge::DynamicModelSnapshot& snapshot, const std::array<std::uint32_t, 12>& matrix,
    const Native3dRenderBridge::TransformBatch& batch, const Native3dRenderBridge::PreprojectionVertex& first_vertex,
    int shift, std::int64_t numerator);

OpponentVisibilityStats extend_opponent_visibility_scene(
    std::span<const Native3dRenderBridge::DynamicModelSnapshot> snapshots,
    std::span<const Native3dRenderBridge::PreprojectionVertex> vertices,
    std::span<const Native3dRenderBridge::TransformBatch> batches, Native3dSceneFrame& frame,
    OpponentDetailPolicy policy);

}  // namespace tolmo
