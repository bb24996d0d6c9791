#pragma once

// What the frame step knows, across frames, about who drew each byte of the two 32X framebuffers, and
// the last rebuilt 3D scene that the presentation shows. The 32X draws into one framebuffer while it
// shows the other, so each bank keeps its own raster maps, restarted only when the game draws a new
// 3D frame into it. Three generation counters let the compositor and the presentation notice changes
// without comparing contents.
//
// Used on the driver's thread only; no lock.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "retail/retail_rom_data.hpp"
#include "native3d/native3d_gpu_renderer.hpp"
#include "bridge/native3d_render_bridge.hpp"
#include "bridge/native3d_scene.hpp"
#include "bridge/native3d_semantic_owner.hpp"

namespace tolmo {

struct RetailFrameCompositorCache;

// One framebuffer's raster maps, indexed by framebuffer address AND 0x1FFFF. Each map is either empty
// or exactly 0x20000 entries.
struct Native3dRasterMaps {
    static constexpr std::size_t kSize = 0x20000;

    std::vector<std::uint8_t> coverage;          // 1 where a framebuffer fill stored the byte since the restart
    std::vector<std::uint32_t> writer;           // writer_r14 of the last fill of the byte
    std::vector<std::uint8_t> color;             // palette index of that fill
    std::vector<std::uint32_t> underlay_writer;  // the writer the last change of writer replaced, 0 none
    std::vector<std::uint8_t> underlay_color;    // the palette index replaced with it
    std::vector<std::uint32_t> writer_pc;        // writer PC of the last non-ring write (composite maps only)
    std::vector<std::uint32_t> writer_context;   // its writer context identity (composite maps only)
    // Publication index + 1 of the ring record of the last ring raster write to the byte, 0 none or a
    // write that names no current ring record (composite maps only).
    std::vector<std::uint32_t> publication;

    // Every map empty, its storage released.
    void release();
};

// What the ownership stage of a frame with display-ring records found.
struct Native3dOwnershipStageResult {
    // Some pixel is owned by a presentable primitive: the caller applies the retained-scene update (now,
    // or after the visibility join). Otherwise the retained scene has been dropped.
    bool owned = false;
    // A scene was retained before this frame; the retained-scene update needs it.
    bool was_retained = false;
};

class Native3dFramebufferOwnership {
public:
    std::array<Native3dRasterMaps, 2> raster_maps;  // by framebuffer bank
    std::vector<std::uint8_t> semantic_owner_map;   // 71 680 bytes, or empty
    Native3dOwnerAudit owner_audit;
    // The ownership render of the frame whose owner map was built last; empty unless the projection
    // check rendered one.
    Native3dGpuFrame ownership_frame;

    Native3dSceneFrame retained_scene;                  // the extended scene the presentation shows
    std::array<std::uint16_t, 256> retained_palette{};  // 32X palette when retained_scene was last replaced
    bool retained_palette_valid = false;
    bool native_scene_retained = false;
    std::uint32_t retained_scene_handler = 0;  // handler of the frame that last retained, 0 none

    std::uint64_t scene_generation = 0;            // retained_scene replaced or dropped
    std::uint64_t scene_build_generation = 1;      // a scene-path frame had display-ring records
    std::uint64_t raster_activity_generation = 1;  // a frame showed framebuffer activity

    std::uint32_t presentation_handler = 0;  // scene handler of the presentation epoch, 0 none

    // Ownership stage of a frame with display-ring records: restarts the banks the ring records name,
    // replays the fills and (with composite maps) the non-ring writes, builds the semantic owner map
    // over the rebuilt scene `scene`, and drops the retained scene when nothing on screen is presentable.
    // The audit is kept when `observe` or `composite_maps` is set, otherwise zeroed. An owned frame's
    // `local_ownership_frame` (the step's ownership render, or a cleared frame) becomes ownership_frame.
    Native3dOwnershipStageResult run_ownership_stage(const Native3dSceneFrame& scene,
                                                     const Native3dRenderBridge& bridge,
                                                     const std::array<std::uint16_t, 256>& palette, bool composite_maps,
                                                     bool observe, Native3dGpuFrame local_ownership_frame);

    // A frame in the scene path without display-ring records: fills and non-ring writes only; no bank
    // is restarted and the retained scene and owner map stay.
    void replay_framebuffer_writes(const Native3dRenderBridge& bridge, bool composite_maps);

    // With the visibility hand-off pending after an owned stage: the scene counts as retained for the
    // step's handler at once; the update follows after the join.
    void hold_retained_scene(std::uint32_t handler);

    // Keeps the retained scene when `extended` equals it primitive by primitive (producer_bank ignored)
    // and the palette is unchanged, else replaces it and advances scene_generation. Either way the
    // scene is retained for `handler`.
    void update_retained_scene(const Native3dSceneFrame& extended, const std::array<std::uint16_t, 256>& palette,
                               std::uint32_t handler, bool was_retained);

    // A frame without a native scene: drops the ownership render, the retained scene, the owner map and
    // every raster map.
    void clear_without_native_scene();

    // Marks the presentation epoch for the frame's scene handler. The epoch continues from one race
    // handler to another, and between two handlers of the same name other than the generic ones;
    // otherwise it ends: the ownership render, retained scene, owner map and raster maps are released,
    // the compositor's 32X cache is invalidated and all three generation counters advance. Returns
    // whether it ended.
    bool reset_presentation_epoch(std::uint32_t handler, const RetailRomData& rom,
                                  RetailFrameCompositorCache& compositor_cache);

private:
    void replay_fills(const Native3dRenderBridge& bridge);
    void replay_non_ring_writes(const Native3dRenderBridge& bridge);
    void replay_ring_publications(const Native3dRenderBridge& bridge);
    void drop_retained_scene();
    void clear_ownership_frame();
};

}  // namespace tolmo
