/*
 * Replays one frame's captured framebuffer stores into per-bank raster maps and uses them to build
 * the semantic owner map over the rebuilt scene. It also keeps the retained scene and the
 * generation counters that report changes. Each store picks its bank by producer_bank & 1.
 * run_ownership_stage restarts the banks that ring records name, replays fills, then non-ring
 * writes and ring publications when composite maps are on, and then builds the owner map; a failed
 * build drops the retained scene. hold_retained_scene or update_retained_scene follows an owned
 * stage, and reset_presentation_epoch releases all state when the scene handler changes epoch.
 */
#include "scene/native3d_framebuffer_ownership.hpp"

#include <string_view>
#include <utility>

#include "scene/retail_frame_compositor.hpp"

namespace tolmo {
namespace {

// Framebuffer stores below this are not framebuffer addresses of the game's rasterizer.
constexpr std::uint32_t kFramebufferAddressFloor = 0x03FFFFFFu;

// Allocates the map only when it is not already kSize long, so a bank that was not restarted keeps
// its bytes and fills accumulate across frames; any other size is zeroed to full length.
template <class T>
void make_full(std::vector<T>& map) {
    if (map.size() != Native3dRasterMaps::kSize) map.assign(Native3dRasterMaps::kSize, T{});
}

// Unlike make_full, always zeroes every entry, even when the map is already full size.
template <class T>
void restart(std::vector<T>& map) {
    map.assign(Native3dRasterMaps::kSize, T{});
}

// Swapping with an empty temporary frees the capacity, which clear() would keep.
template <class T>
void release_vector(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

}  // namespace

// Leaves each map empty, so the next replay's make_full allocates it again, zeroed.
void Native3dRasterMaps::release() {
    release_vector(coverage);
    release_vector(writer);
    release_vector(color);
    release_vector(underlay_writer);
    release_vector(underlay_color);
    release_vector(writer_pc);
    release_vector(writer_context);
    release_vector(publication);
}

// All five fill maps are made full before the address check, so even a fill at or below the floor
// allocates them for its bank.
void Native3dFramebufferOwnership::replay_fills(const Native3dRenderBridge& bridge) {
    for (const Native3dRenderBridge::FramebufferFill& fill : bridge.framebuffer_fills) {
        Native3dRasterMaps& maps = raster_maps[fill.producer_bank & 1];
        make_full(maps.coverage);
        make_full(maps.writer);
        make_full(maps.color);
        make_full(maps.underlay_writer);
        make_full(maps.underlay_color);
        if (fill.address <= kFramebufferAddressFloor) continue;
        // The mask gives an index below kSize, e.g. address 0x04000010 maps to 0x10; addresses
        // that differ only above bit 16 share one entry.
        const std::uint32_t i = fill.address & 0x1FFFF;
        // Saves the displaced owner as the underlay only when a covered byte changes to a
        // different nonzero writer: writer A with colour 5, then writer B with colour 9, leaves
        // underlay A/5. A repeat fill by B keeps that underlay.
        if (maps.coverage[i] != 0 && maps.writer[i] != 0 && maps.writer[i] != fill.writer_r14) {
            maps.underlay_writer[i] = maps.writer[i];
            maps.underlay_color[i] = maps.color[i];
        }
        maps.coverage[i] = 1;
        maps.writer[i] = fill.writer_r14;
        maps.color[i] = fill.value;
    }
}

void Native3dFramebufferOwnership::replay_non_ring_writes(const Native3dRenderBridge& bridge) {
    for (const Native3dRenderBridge::RasterWrite& write : bridge.non_ring_writes) {
        // Here the floor check comes before make_full, so a write at or below the floor allocates
        // nothing.
        if (write.address <= kFramebufferAddressFloor) continue;
        Native3dRasterMaps& maps = raster_maps[write.producer_bank & 1];
        make_full(maps.writer_pc);
        make_full(maps.writer_context);
        const std::uint32_t i = write.address & 0x1FFFF;
        maps.writer_pc[i] = write.writer_pc;
        maps.writer_context[i] =
            native3d_writer_context_id(write.writer_pc, write.writer_pr, write.writer_r8, write.writer_r9);
    }
}

void Native3dFramebufferOwnership::replay_ring_publications(const Native3dRenderBridge& bridge) {
    for (const Native3dRenderBridge::RasterWrite& write : bridge.ring_raster_writes) {
        if (write.address <= kFramebufferAddressFloor) continue;
        Native3dRasterMaps& maps = raster_maps[write.producer_bank & 1];
        make_full(maps.publication);
        // Stores ring_index + 1 so that 0 keeps meaning no publication; ring_index 0 is stored as
        // 1.
        maps.publication[write.address & 0x1FFFF] = static_cast<std::uint32_t>(write.ring_index + 1);
    }
}

void Native3dFramebufferOwnership::clear_ownership_frame() {
    ownership_frame = Native3dGpuFrame{};
    // Starts the hash at the FNV offset basis, which is the FNV-1a hash of empty input, so a
    // cleared frame carries the hash of nothing.
    ownership_frame.fnv1a64 = Native3dRenderBridge::kFnvOffsetBasis;
}

// Unlike clear_without_native_scene, leaves the raster maps and owner_audit alone, and always
// advances scene_generation.
void Native3dFramebufferOwnership::drop_retained_scene() {
    clear_ownership_frame();
    retained_scene = Native3dSceneFrame{};
    retained_palette_valid = false;
    release_vector(semantic_owner_map);
    ++scene_generation;
    native_scene_retained = false;
    retained_scene_handler = 0;
}

Native3dOwnershipStageResult Native3dFramebufferOwnership::run_ownership_stage(
    const Native3dSceneFrame& scene, const Native3dRenderBridge& bridge, const std::array<std::uint16_t, 256>& palette,
    bool composite_maps, bool observe, Native3dGpuFrame local_ownership_frame) {
    // First marks the banks that received ring records; only those are restarted, and the other
    // bank keeps its earlier maps.
    bool drawn[2] = {false, false};
    for (const Native3dRenderBridge::ProjectedRingRecord& record : bridge.ring_records)
        drawn[record.producer_bank & 1] = true;
    for (int bank = 0; bank < 2; ++bank) {
        if (!drawn[bank]) continue;
        Native3dRasterMaps& maps = raster_maps[bank];
        restart(maps.coverage);
        restart(maps.writer);
        restart(maps.color);
        restart(maps.underlay_writer);
        restart(maps.underlay_color);
        if (composite_maps) {
            restart(maps.writer_pc);
            restart(maps.writer_context);
            restart(maps.publication);
        }
    }
    // Replay comes after the restarts so this frame's stores land in the fresh maps of the banks
    // it drew.
    replay_fills(bridge);
    if (composite_maps) {
        replay_non_ring_writes(bridge);
        replay_ring_publications(bridge);
    }

    const bool keep_audit = observe || composite_maps;
    // Without observe or composite maps, the audit is zeroed and the builder gets nullptr instead
    // of it.
    if (!keep_audit) owner_audit = Native3dOwnerAudit{};
    const bool owned = build_native3d_semantic_owner(scene, bridge.ring_raster_writes, palette,
                                                     keep_audit ? &owner_audit : nullptr, semantic_owner_map);
    if (!owned) {
        drop_retained_scene();
        return {false, false};
    }
    ownership_frame = std::move(local_ownership_frame);
    // This function never sets native_scene_retained on the owned path, so was_retained reports
    // the state before this frame's update.
    return {true, native_scene_retained};
}

void Native3dFramebufferOwnership::replay_framebuffer_writes(const Native3dRenderBridge& bridge, bool composite_maps) {
    // Same replay as the ownership stage, but no bank is restarted first.
    replay_fills(bridge);
    if (composite_maps) {
        replay_non_ring_writes(bridge);
        replay_ring_publications(bridge);
    }
}

void Native3dFramebufferOwnership::hold_retained_scene(std::uint32_t handler) {
    native_scene_retained = true;
    retained_scene_handler = handler;
}

void Native3dFramebufferOwnership::update_retained_scene(const Native3dSceneFrame& extended,
                                                         const std::array<std::uint16_t, 256>& palette,
                                                         std::uint32_t handler, bool was_retained) {
    // Keeping needs a prior retained scene, a valid stored palette, an equal primitive count and
    // an equal palette. Any difference replaces the scene and advances scene_generation exactly
    // once.
    bool keep = was_retained && retained_palette_valid &&
                extended.primitives.size() == retained_scene.primitives.size() && palette == retained_palette;
    for (std::size_t i = 0; keep && i < extended.primitives.size(); ++i) {
        // The game alternates banks between frames; a scene drawn again into the other bank is the same.
        Native3dScenePrimitive candidate = extended.primitives[i];
        // Copies the retained bank into the candidate so the comparison ignores producer_bank,
        // e.g. the same scene drawn into bank 1 after bank 0 is kept.
        candidate.producer_bank = retained_scene.primitives[i].producer_bank;
        keep = candidate == retained_scene.primitives[i];
    }
    if (!keep) {
        retained_scene = extended;
        retained_palette = palette;
        retained_palette_valid = true;
        ++scene_generation;
    }
    native_scene_retained = true;
    retained_scene_handler = handler;
}

void Native3dFramebufferOwnership::clear_without_native_scene() {
    // Advances the counter only when something was retained, so repeated calls on an already empty
    // state leave scene_generation unchanged.
    if (native_scene_retained || !retained_scene.primitives.empty()) ++scene_generation;
    // Unlike drop_retained_scene, also releases every raster map and zeroes the audit;
    // retained_palette_valid is left as it is.
    clear_ownership_frame();
    retained_scene = Native3dSceneFrame{};
    release_vector(semantic_owner_map);
    for (Native3dRasterMaps& maps : raster_maps) maps.release();
    native_scene_retained = false;
    owner_audit = Native3dOwnerAudit{};
    retained_scene_handler = 0;
}

bool Native3dFramebufferOwnership::reset_presentation_epoch(std::uint32_t handler, const RetailRomData& rom,
                                                            RetailFrameCompositorCache& compositor_cache) {
    // The first nonzero handler opens the epoch and the same handler continues it; if the epoch
    // handler is 0, any handler, even 0, is adopted without a reset.
    if (presentation_handler == 0 || presentation_handler == handler) {
        presentation_handler = handler;
        return false;
    }
    // A switch to handler 0 from a nonzero epoch skips both continuation tests and always ends the
    // epoch.
    if (handler != 0) {
        const bool both_race = rom.is_race_scene_handler(presentation_handler) && rom.is_race_scene_handler(handler);
        const std::string_view name = rom.scene_name(handler);
        const bool same_name =
            name == rom.scene_name(presentation_handler) && name != "scene_handler" && name != "unknown_native_handler";
        if (both_race || same_name) {
            presentation_handler = handler;
            return false;
        }
    }
    clear_ownership_frame();
    retained_scene = Native3dSceneFrame{};
    retained_palette_valid = false;
    native_scene_retained = false;
    retained_scene_handler = 0;
    release_vector(semantic_owner_map);
    for (Native3dRasterMaps& maps : raster_maps) maps.release();
    compositor_cache.invalidate_composite();
    // All three counters advance so the compositor and presentation see the change without
    // comparing contents.
    ++scene_generation;
    ++scene_build_generation;
    ++raster_activity_generation;
    presentation_handler = handler;
    return true;
}

}  // namespace tolmo
