#pragma once
// The render-bridge dump of "--render-bridge-dump": for each selected tick, one JSON line per record
// the render bridge captured, the driver's own scene frame rebuilt from them and extended by the
// visibility passes, the projection check, and the paint-order record the renderer filled. It tells
// how the native 3D scene of a frame came about. The driver's scene frame is its own: nothing of the
// scene runtime changes.

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "native3d/native_paint_order.hpp"
#include "retail/retail_world_catalog.hpp"
#include "bridge/native3d_render_bridge.hpp"
#include "bridge/native3d_scene.hpp"
#include "visibility/opponent_detail.hpp"
#include "graphics/visibility_modes.hpp"
#include "visibility/world_visibility.hpp"

namespace tolmo {

class NativeRetailSceneRuntime;

// The two visibility passes the dump runs on its scene frame: the real ones unless a test puts its
// own here.
struct RenderBridgeDumpPasses {
    using OpponentPass = std::function<OpponentVisibilityStats(
        std::span<const Native3dRenderBridge::DynamicModelSnapshot>,
        std::span<const Native3dRenderBridge::PreprojectionVertex>,
        std::span<const Native3dRenderBridge::TransformBatch>, Native3dSceneFrame&, OpponentDetailPolicy)>;
    using WorldPass = std::function<WorldVisibilityStats(const RetailWorldCatalog&, WorldVisibilityMode,
                                                         std::span<const Native3dRenderBridge::TransformBatch>,
                                                         Native3dSceneFrame&, bool)>;
    OpponentPass opponent;
    WorldPass world;

    static RenderBridgeDumpPasses real();
};

// What one tick's dump reads; every reference must outlive the call.
struct RenderBridgeDumpSource {
    std::uint32_t frame = 0;
    const Native3dRenderBridge& bridge;
    const Native3dPaintOrderDiagnostics& paint_order;
    const RetailWorldCatalog& catalog;
    OpponentDetailLevel car_detail = OpponentDetailLevel::off;
    WorldVisibilityMode draw_distance = WorldVisibilityMode::original;
    const std::array<std::uint16_t, 256>& palette;  // the 32X palette, for each primitive's colour word
};

// The source of the runtime's current frame: its bridge, course catalog, car-detail level, draw
// distance and 32X palette.
RenderBridgeDumpSource render_bridge_dump_source(std::uint32_t frame, const NativeRetailSceneRuntime& runtime,
                                                 const Native3dPaintOrderDiagnostics& paint_order);

// Appends the tick's lines to `out`, each ended by a line feed. When the rebuild or a pass fails, the
// failure propagates and `out` holds the whole lines written before it.
void append_render_bridge_dump(std::string& out, const RenderBridgeDumpSource& source,
                               const RenderBridgeDumpPasses& passes);

// Writes the tick's lines to `file` and flushes it, so that the file is complete up to this tick.
// A failed rebuild or pass still leaves the lines written before it in the file and then propagates;
// a failed write fails with "cannot write --render-bridge-dump output".
void write_render_bridge_dump(std::FILE* file, const RenderBridgeDumpSource& source,
                              const RenderBridgeDumpPasses& passes);

}  // namespace tolmo
