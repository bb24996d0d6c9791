#pragma once
// The game paints flat screen-space fills over its world polygons at integer corners. Drawn at
// native resolution beside exactly projected world polygons, such a fill would crack or overlap
// along their shared edges. Once per frame this pass moves fill corners onto the exact ends of the
// world edges they were drawn against, tells whether each fill lies on world geometry painted
// before it, finds each fill's catalog partner (the supplemental world polygon at the 3D position
// the game's builder gave the fill's corners) and the painter slots those partners take over.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bridge/native3d_scene.hpp"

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

// Fills per chunk of the fill step: a fill's edges are matched against every world edge, so a few
// fills are already a worthwhile share.
inline constexpr std::uint64_t kNativeFillEdgeChunk = 4;

// The same pass in steps, for a caller that spreads its costly step, the matching of every fill's
// edges against the world edges, over threads. The constructor resets the outputs, collects the
// world edges, fills every cache the fill step reads and assigns the painter slots; the fill
// chunks (the screen fills in primitive order, four to a chunk) may then run in any order and
// concurrently, each writing only its own fills' entries; `finish` completes the outputs and returns what the one-call form
// returns, whatever the order of the chunks.
class NativeFillEdgeSteps {
public:
    NativeFillEdgeSteps(std::span<const Native3dScenePrimitive> primitives,
                        std::vector<std::uint8_t>* fill_edge_overlay, std::vector<std::uint32_t>* fill_painter_slots,
                        std::vector<const Native3dScenePrimitive*>* fill_partners,
                        std::vector<std::uint8_t>* detail_fill_overlay);
    ~NativeFillEdgeSteps();
    NativeFillEdgeSteps(const NativeFillEdgeSteps&) = delete;
    NativeFillEdgeSteps& operator=(const NativeFillEdgeSteps&) = delete;

    // 0 when the scene has no fill.
    std::uint64_t fill_chunks() const;
    void run_fill_chunk(std::uint64_t chunk);
    // Once, after every chunk has run.
    std::vector<NativeVertexPositionOverrides> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tolmo
