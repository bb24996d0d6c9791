/*
 * Exercises Native3dFramebufferOwnership: replaying framebuffer fills and raster writes into
 * per-bank maps, the ownership stage that restarts only the banks a frame's ring records draw, the
 * retained scene with its three generation counters, and presentation-epoch resets. Small builders
 * make a rectangle primitive, ring records, fills and a fixed render frame. frame_with_scene
 * drives one frame the way the stage is meant to be called: run_ownership_stage first, then
 * update_retained_scene only when the frame was owned, passing on the was_retained flag the stage
 * reported. The counters helper lets each test compare the scene, build and raster generations in
 * one assertion.
 */
#include "scene/native3d_framebuffer_ownership.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "scene/retail_frame_compositor.hpp"

namespace tolmo {
namespace {

using Bridge = Native3dRenderBridge;
using Palette = std::array<std::uint16_t, 256>;

// Vertices 0 and 1 make the left edge from top to bottom and 4 and 5 the right edge, each chain
// with two entries. Slots 2 and 3 stay default and appear in no index list.
RetailDisplayPrimitive rectangle(std::int16_t left, std::int16_t top, std::int16_t right, std::int16_t bottom,
                                 std::uint8_t palette) {
    RetailDisplayPrimitive p;
    p.vertices[0] = {left, top, {}};
    p.vertices[1] = {left, bottom, {}};
    p.vertices[4] = {right, top, {}};
    p.vertices[5] = {right, bottom, {}};
    p.first_indices = {0, 1, 0, 0};
    p.second_indices = {4, 5, 0, 0};
    p.first_count = 2;
    p.second_count = 2;
    p.vertex_count = 4;
    p.palette = palette;
    p.drawable = true;
    return p;
}

// A scene of one presentable screen fill drawn into `bank`.
Native3dSceneFrame presentable_scene(std::uint8_t bank, std::uint8_t palette_index = 5) {
    Native3dScenePrimitive p;
    // The display rectangle has four vertices while the scene primitive claims three. A drawable
    // fill with 3 vertices is presentable by native3d_presentable_primitive's rules.
    p.display = rectangle(40, 30, 90, 80, palette_index);
    p.palette = palette_index;
    p.vertex_count = 3;
    p.source_class = Bridge::SourceClass::screen_world_fill;
    p.fully_correlated_3d = true;
    p.producer_bank = bank;
    Native3dSceneFrame frame;
    frame.primitives.push_back(p);
    return frame;
}

// The same primitive, not presentable: the owner map owns nothing.
Native3dSceneFrame unpresentable_scene(std::uint8_t bank) {
    Native3dSceneFrame frame = presentable_scene(bank);
    // Two vertices make a screen fill unpresentable, so the stage owns nothing for this scene.
    frame.primitives[0].vertex_count = 2;
    return frame;
}

// Only producer_bank is set. The tests expect its low bit to pick the map: 2 lands in
// raster_maps[0] and 3 in raster_maps[1].
Bridge::ProjectedRingRecord ring_record(std::uint8_t bank) {
    Bridge::ProjectedRingRecord r;
    r.producer_bank = bank;
    return r;
}

// Aggregate order is address, bank, writer, then the colour value stored.
Bridge::FramebufferFill fill(std::uint32_t address, std::uint8_t bank, std::uint32_t writer, std::uint8_t value) {
    return {address, bank, writer, value};
}

// Every entry holds the same value, so changing any single entry counts as a palette change.
Palette palette() {
    Palette p{};
    p.fill(0x0421);
    return p;
}

// An ownership render that names its scene by its counters.
Native3dGpuFrame ownership_render(const Native3dSceneFrame& scene) {
    // decoded_records is the scene's primitive count and the digest is a fixed 0x1234, so a test
    // can tell whether this frame was kept as ownership_frame or cleared.
    Native3dGpuFrame frame;
    frame.decoded_records = static_cast<std::uint32_t>(scene.primitives.size());
    frame.coverage.assign(4, 1);
    frame.fnv1a64 = 0x1234;
    return frame;
}

// Vectors empty, counters zero, the digest at the FNV-1a-64 offset basis.
bool cleared(const Native3dGpuFrame& f) {
    return f.palette_indices.empty() && f.coverage.empty() && f.decoded_records == 0 && f.drawable_primitives == 0 &&
           f.raster_spans == 0 && f.projected_vertices == 0 && f.projection_matches == 0 &&
           f.projection_mismatches == 0 && f.touched_pixels == 0 && f.fnv1a64 == 0xcbf29ce484222325ull;
}

struct Counters {
    std::uint64_t scene, build, raster;
    // The defaulted comparison lets EXPECT_EQ compare all three generations at once.
    bool operator==(const Counters&) const = default;
};

Counters counters(const Native3dFramebufferOwnership& o) {
    return {o.scene_generation, o.scene_build_generation, o.raster_activity_generation};
}

// One frame with ring records through the whole stage, the retained-scene update applied at once.
Native3dOwnershipStageResult frame_with_scene(Native3dFramebufferOwnership& o, const Native3dSceneFrame& scene,
                                              Bridge& bridge, const Palette& pal, std::uint32_t handler = 0x880100) {
    // A ring record is added only when the caller gave none. It names the first primitive's bank,
    // or 0 for an empty scene, so the stage treats that bank as drawn this frame.
    if (bridge.ring_records.empty())
        bridge.ring_records.push_back(ring_record(scene.primitives.empty() ? 0 : scene.primitives[0].producer_bank));
    const Native3dOwnershipStageResult result =
        o.run_ownership_stage(scene, bridge, pal, false, false, ownership_render(scene));
    // was_retained is the stage's view from before this update; update_retained_scene uses it to
    // choose between comparing and replacing.
    if (result.owned) o.update_retained_scene(scene, pal, handler, result.was_retained);
    return result;
}

TEST(FramebufferOwnership, StartsEmptyWithItsCounters) {
    const Native3dFramebufferOwnership o;
    // A fresh object starts with scene generation 0 and build and raster generations 1.
    EXPECT_EQ(counters(o), (Counters{0, 1, 1}));
    EXPECT_FALSE(o.native_scene_retained);
    EXPECT_FALSE(o.retained_palette_valid);
    EXPECT_TRUE(o.semantic_owner_map.empty());
    for (const Native3dRasterMaps& maps : o.raster_maps) EXPECT_TRUE(maps.coverage.empty());
}

TEST(FramebufferOwnership, FillsReplayIntoTheirBank) {
    Native3dFramebufferOwnership o;
    Bridge bridge;
    bridge.framebuffer_fills = {fill(0x03FFFFFFu, 1, 7, 9)};
    o.replay_framebuffer_writes(bridge, false);
    // A store below the framebuffer window changes nothing but sizes the bank's five maps.
    EXPECT_TRUE(o.raster_maps[0].coverage.empty());
    const Native3dRasterMaps& bank1 = o.raster_maps[1];
    EXPECT_EQ(bank1.coverage, std::vector<std::uint8_t>(0x20000, 0));
    EXPECT_EQ(bank1.writer, std::vector<std::uint32_t>(0x20000, 0));
    EXPECT_EQ(bank1.color.size(), 0x20000u);
    EXPECT_EQ(bank1.underlay_writer.size(), 0x20000u);
    EXPECT_EQ(bank1.underlay_color.size(), 0x20000u);
    EXPECT_TRUE(bank1.writer_pc.empty());

    struct Case {
        const char* name;
        std::vector<Bridge::FramebufferFill> fills;
        std::uint32_t writer, underlay_writer;
        std::uint8_t color, underlay_color;
    };
    // Every address maps to offset 0x10, for example 0x24020010 minus 0x20000. A different nonzero
    // writer pushes the previous writer and its colour into the underlay. Repeating the same
    // writer only overwrites the colour, so 3 becomes 4 with no underlay. A, B, A leaves B as the
    // underlay with colour 4. A zero writer is never kept as an underlay.
    const Case cases[] = {
        {"one fill", {fill(0x24000010u, 0, 0xA, 3)}, 0xA, 0, 3, 0},
        {"same writer twice", {fill(0x24000010u, 0, 0xA, 3), fill(0x24020010u, 2, 0xA, 4)}, 0xA, 0, 4, 0},
        {"writer A then B", {fill(0x24000010u, 0, 0xA, 3), fill(0x04000010u, 0, 0xB, 4)}, 0xB, 0xA, 4, 3},
        {"A, B, then A again",
         {fill(0x24000010u, 0, 0xA, 3), fill(0x24000010u, 0, 0xB, 4), fill(0x24000010u, 0, 0xA, 5)},
         0xA,
         0xB,
         5,
         4},
        {"a zero writer is not an underlay", {fill(0x24000010u, 0, 0, 3), fill(0x24000010u, 0, 0xB, 4)}, 0xB, 0, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Native3dFramebufferOwnership fresh;
        Bridge b;
        b.framebuffer_fills = c.fills;
        fresh.replay_framebuffer_writes(b, false);
        const Native3dRasterMaps& m = fresh.raster_maps[0];
        // The neighbouring byte 0x11 stays uncovered. Bank 1 stays unsized because no fill names
        // it.
        EXPECT_EQ(m.coverage[0x10], 1);
        EXPECT_EQ(m.writer[0x10], c.writer);
        EXPECT_EQ(m.color[0x10], c.color);
        EXPECT_EQ(m.underlay_writer[0x10], c.underlay_writer);
        EXPECT_EQ(m.underlay_color[0x10], c.underlay_color);
        EXPECT_EQ(m.coverage[0x11], 0);
        EXPECT_TRUE(fresh.raster_maps[1].coverage.empty());
    }
}

TEST(FramebufferOwnership, RingRecordsRestartOnlyTheirBank) {
    Native3dFramebufferOwnership o;
    Bridge before;
    before.framebuffer_fills = {fill(0x24000020u, 0, 1, 1), fill(0x24000020u, 1, 1, 1)};
    // Both banks first get coverage at offset 0x20, so a later restart shows up as that byte
    // dropping back to 0.
    o.replay_framebuffer_writes(before, false);

    Bridge bridge;
    bridge.ring_records = {ring_record(3)};  // bank bit 1
    bridge.framebuffer_fills = {fill(0x24000030u, 1, 2, 2)};
    // The bank-3 ring record marks bank 1 as drawn. Its maps are restarted before this frame's
    // fill at 0x30 is replayed, while bank 0 keeps its old byte.
    o.run_ownership_stage(presentable_scene(1), bridge, palette(), false, false, {});
    EXPECT_EQ(o.raster_maps[0].coverage[0x20], 1);  // not drawn: kept
    EXPECT_EQ(o.raster_maps[1].coverage[0x20], 0);  // drawn: restarted before this frame's fills
    EXPECT_EQ(o.raster_maps[1].coverage[0x30], 1);
}

TEST(FramebufferOwnership, WriterProvenanceOnlyWithCompositeMaps) {
    Bridge bridge;
    bridge.ring_records = {ring_record(0)};
    Bridge::RasterWrite write;
    write.address = 0x24000040u;
    write.producer_bank = 2;  // bank 0
    write.writer_pc = 0x06000100u;
    write.writer_pr = 0x06000200u;
    write.writer_r8 = 3;
    write.writer_r9 = 4;
    // 0x03FFFFFF modulo 0x20000 is 0x1FFFF. That slot must stay 0, which shows a store below the
    // window is not replayed.
    Bridge::RasterWrite low = write;
    low.address = 0x03FFFFFFu;
    low.writer_pc = 0x0BAD;
    bridge.non_ring_writes = {write, low};

    Native3dFramebufferOwnership off;
    // The fourth argument turns on composite maps. The fifth, set alone here, does not fill writer
    // provenance.
    off.run_ownership_stage(presentable_scene(0), bridge, palette(), false, true, {});
    EXPECT_TRUE(off.raster_maps[0].writer_pc.empty());
    EXPECT_TRUE(off.raster_maps[0].writer_context.empty());

    Native3dFramebufferOwnership on;
    on.run_ownership_stage(presentable_scene(0), bridge, palette(), true, false, {});
    ASSERT_EQ(on.raster_maps[0].writer_pc.size(), 0x20000u);
    EXPECT_EQ(on.raster_maps[0].writer_pc[0x40], 0x06000100u);
    // The context id combines the writer's pc, pr, r8 and r9.
    EXPECT_EQ(on.raster_maps[0].writer_context[0x40], native3d_writer_context_id(0x06000100u, 0x06000200u, 3, 4));
    EXPECT_EQ(on.raster_maps[0].writer_pc[0x1FFFF], 0u);  // the low store is not replayed
    EXPECT_TRUE(on.raster_maps[1].writer_pc.empty());
}

TEST(FramebufferOwnership, RingPublicationsOnlyWithCompositeMaps) {
    Bridge bridge;
    // Two ring records make ring indices 0 and 1 current. Index -1 names none of them.
    bridge.ring_records = {ring_record(0), ring_record(0)};
    Bridge::RasterWrite write;
    write.address = 0x24000040u;
    write.producer_bank = 0;
    write.ring_index = 1;
    Bridge::RasterWrite stale = write;
    stale.address = 0x24000041u;
    stale.ring_index = -1;
    Bridge::RasterWrite over = write;
    over.address = 0x24000042u;
    over.ring_index = 0;
    Bridge::RasterWrite later = over;
    later.ring_index = 1;
    Bridge::RasterWrite low = write;
    low.address = 0x03FFFFFFu;
    // Writes are replayed in list order, so at 0x42 the ring-index-1 write replaces the
    // ring-index-0 write.
    bridge.ring_raster_writes = {write, stale, over, later, low};

    Native3dFramebufferOwnership off;
    off.run_ownership_stage(presentable_scene(0), bridge, palette(), false, true, {});
    EXPECT_TRUE(off.raster_maps[0].publication.empty());

    Native3dFramebufferOwnership on;
    on.run_ownership_stage(presentable_scene(0), bridge, palette(), true, false, {});
    const std::vector<std::uint32_t>& publication = on.raster_maps[0].publication;
    ASSERT_EQ(publication.size(), 0x20000u);
    EXPECT_EQ(publication[0x40], 2u);     // publication index 1, stored + 1
    EXPECT_EQ(publication[0x41], 0u);     // a write naming no current ring record
    EXPECT_EQ(publication[0x42], 2u);     // the last write to the byte wins
    EXPECT_EQ(publication[0x1FFFF], 0u);  // the low store is not replayed
    EXPECT_TRUE(on.raster_maps[1].publication.empty());

    // A later frame drawing the bank starts its publications afresh.
    Bridge next;
    next.ring_records = {ring_record(0)};
    // The new frame draws bank 0 again, so its publication map restarts and 0x40 goes back to 0.
    on.run_ownership_stage(presentable_scene(0), next, palette(), true, false, {});
    EXPECT_EQ(on.raster_maps[0].publication[0x40], 0u);
}

TEST(FramebufferOwnership, AuditKeptOnlyWhenObservedOrComposite) {
    for (const bool keep : {false, true}) {
        Native3dFramebufferOwnership o;
        // Nonzero fields show that the stage overwrites any audit left from before.
        o.owner_audit = {9, 9, 9, 9, 9, 9};
        Bridge bridge;
        bridge.ring_records = {ring_record(0)};
        bridge.ring_raster_writes.resize(3);
        o.run_ownership_stage(presentable_scene(0), bridge, palette(), false, keep, {});
        EXPECT_EQ(o.owner_audit.writes, keep ? 3u : 0u);
        // The expected value is 51*51 + 4*52 = 2809 for the 40..90 by 30..80 rectangle, where 51
        // is each inclusive span.
        EXPECT_EQ(o.owner_audit.final_native_pixels, keep ? 51u * 51 + 4 * 52 : 0u);
    }
}

// The generation counters through a run of frames: the first retained scene, an equal one, one drawn
// into the other bank, a palette change, a frame with nothing presentable, and an epoch end.
TEST(FramebufferOwnership, RetainedSceneAndGenerations) {
    Native3dFramebufferOwnership o;
    RetailFrameCompositorCache cache;
    const RetailRomData rom;
    Palette pal = palette();

    Bridge b1;
    auto result = frame_with_scene(o, presentable_scene(0), b1, pal);
    EXPECT_TRUE(result.owned);
    EXPECT_FALSE(result.was_retained);
    // No scene was retained yet, so was_retained is false and scene_generation goes from 0 to 1.
    EXPECT_EQ(counters(o), (Counters{1, 1, 1}));  // the first success always replaces
    EXPECT_TRUE(o.native_scene_retained);
    EXPECT_EQ(o.retained_scene_handler, 0x880100u);
    EXPECT_EQ(o.retained_scene.primitives.size(), 1u);
    EXPECT_EQ(o.semantic_owner_map.size(), kNative3dOwnerMapSize);
    EXPECT_EQ(o.ownership_frame.decoded_records, 1u);
    EXPECT_EQ(o.ownership_frame.fnv1a64, 0x1234u);

    Bridge b2;
    result = frame_with_scene(o, presentable_scene(0), b2, pal);
    EXPECT_TRUE(result.was_retained);
    EXPECT_EQ(counters(o), (Counters{1, 1, 1}));  // equal scene

    Bridge b3;
    frame_with_scene(o, presentable_scene(1), b3, pal);
    // producer_bank is not part of the comparison, and the retained copy keeps its bank 0.
    EXPECT_EQ(counters(o), (Counters{1, 1, 1}));  // only producer_bank differs
    EXPECT_EQ(o.retained_scene.primitives[0].producer_bank, 0);

    pal[200] = 0x0422;
    Bridge b4;
    frame_with_scene(o, presentable_scene(1), b4, pal);
    // A palette change bumps the generation and replaces both the palette snapshot and the scene,
    // which now carries bank 1.
    EXPECT_EQ(counters(o), (Counters{2, 1, 1}));  // one palette entry changed
    EXPECT_EQ(o.retained_palette, pal);
    EXPECT_EQ(o.retained_scene.primitives[0].producer_bank, 1);

    Bridge b5;
    Native3dSceneFrame moved = presentable_scene(1);
    moved.primitives[0].palette = 6;
    // The primitive's palette index 6 instead of 5 makes a different scene.
    frame_with_scene(o, moved, b5, pal);
    EXPECT_EQ(counters(o), (Counters{3, 1, 1}));  // another primitive

    Bridge b6;
    result = frame_with_scene(o, unpresentable_scene(0), b6, pal);
    EXPECT_FALSE(result.owned);
    // frame_with_scene skips update_retained_scene when nothing is owned, so the stage itself
    // drops the retained state and bumps the generation. The presentation center returns to 160,
    // 112.
    EXPECT_EQ(counters(o), (Counters{4, 1, 1}));  // dropped
    EXPECT_FALSE(o.native_scene_retained);
    EXPECT_FALSE(o.retained_palette_valid);
    EXPECT_EQ(o.retained_scene_handler, 0u);
    EXPECT_TRUE(o.retained_scene.primitives.empty());
    EXPECT_EQ(o.retained_scene.presentation_center_x, 160);
    EXPECT_EQ(o.retained_scene.presentation_center_y, 112);
    EXPECT_TRUE(o.semantic_owner_map.empty());
    EXPECT_TRUE(cleared(o.ownership_frame));

    Bridge b7;
    frame_with_scene(o, presentable_scene(0), b7, pal);
    EXPECT_EQ(counters(o), (Counters{5, 1, 1}));  // retained again: the palette snapshot was dropped

    o.presentation_handler = 0x880100;
    // The default RetailRomData names no handlers, so any change between two nonzero handlers ends
    // the epoch and bumps all three counters.
    EXPECT_TRUE(o.reset_presentation_epoch(0x880200, rom, cache));  // unnamed handlers
    EXPECT_EQ(counters(o), (Counters{6, 2, 2}));
    EXPECT_FALSE(o.native_scene_retained);
}

TEST(FramebufferOwnership, SceneThatMatchesOnlyAPartOfTheRetainedOneReplacesIt) {
    Native3dFramebufferOwnership o;
    const Palette pal = palette();
    Native3dSceneFrame two = presentable_scene(0);
    // The second primitive differs only in its palette index, 6.
    two.primitives.push_back(presentable_scene(0, 6).primitives[0]);
    const Native3dSceneFrame first_only = presentable_scene(0);

    Bridge b1;
    frame_with_scene(o, two, b1, pal);
    EXPECT_EQ(o.scene_generation, 1u);
    // Its primitives are the retained scene's first ones: it still is another scene.
    Bridge b2;
    // The retained two-primitive scene is replaced by its one-primitive prefix, and the generation
    // goes to 2.
    EXPECT_TRUE(frame_with_scene(o, first_only, b2, pal).was_retained);
    EXPECT_EQ(o.scene_generation, 2u);
    EXPECT_EQ(o.retained_scene.primitives.size(), 1u);
    // And back: the retained scene is the first part of the new one.
    Bridge b3;
    frame_with_scene(o, two, b3, pal);
    EXPECT_EQ(o.scene_generation, 3u);
    EXPECT_EQ(o.retained_scene.primitives.size(), 2u);
}

TEST(FramebufferOwnership, UpdateAfterTheVisibilityJoin) {
    Native3dFramebufferOwnership o;
    const Palette pal = palette();
    Bridge bridge;
    bridge.ring_records = {ring_record(0)};
    const auto result = o.run_ownership_stage(presentable_scene(0), bridge, pal, false, false, {});
    ASSERT_TRUE(result.owned);
    // Holding marks the scene retained and records the handler without touching scene_generation.
    o.hold_retained_scene(0x880300);
    EXPECT_TRUE(o.native_scene_retained);
    EXPECT_EQ(o.retained_scene_handler, 0x880300u);
    EXPECT_EQ(o.scene_generation, 0u);
    // The flag from before the stage decides: this is still the first scene, so it replaces.
    o.update_retained_scene(presentable_scene(0), pal, 0x880300, result.was_retained);
    EXPECT_EQ(o.scene_generation, 1u);
    EXPECT_EQ(o.retained_scene.primitives.size(), 1u);
}

TEST(FramebufferOwnership, FrameWithoutNativeScene) {
    Native3dFramebufferOwnership o;
    const Palette pal = palette();
    o.clear_without_native_scene();
    // With nothing retained, clearing does not bump the generation.
    EXPECT_EQ(o.scene_generation, 0u);  // nothing was retained

    Bridge bridge;
    bridge.framebuffer_fills = {fill(0x24000000u, 1, 1, 1)};
    frame_with_scene(o, presentable_scene(0), bridge, pal);
    // The nonzero write count shows that the clear resets the audit to its default.
    o.owner_audit.writes = 4;
    ASSERT_EQ(o.scene_generation, 1u);
    o.clear_without_native_scene();
    EXPECT_EQ(o.scene_generation, 2u);
    EXPECT_FALSE(o.native_scene_retained);
    // Unlike the drop of an unpresentable frame, this clear keeps the palette snapshot valid.
    EXPECT_TRUE(o.retained_palette_valid);  // kept
    EXPECT_TRUE(o.retained_scene.primitives.empty());
    EXPECT_TRUE(o.semantic_owner_map.empty());
    EXPECT_EQ(o.owner_audit, Native3dOwnerAudit{});
    EXPECT_EQ(o.retained_scene_handler, 0u);
    EXPECT_TRUE(cleared(o.ownership_frame));
    for (const Native3dRasterMaps& maps : o.raster_maps) {
        EXPECT_TRUE(maps.coverage.empty());
        EXPECT_TRUE(maps.writer.empty());
        EXPECT_TRUE(maps.underlay_color.empty());
    }
    o.clear_without_native_scene();
    // A second clear has nothing retained, so the generation stays 2.
    EXPECT_EQ(o.scene_generation, 2u);
}

TEST(FramebufferOwnership, PresentationEpochs) {
    RetailRomData rom;
    rom.race_handlers = {0x881000, 0x881100};
    rom.course_select_handler = 0x882000;
    rom.car_select_handler = 0x882100;
    // Race handlers, the two select handlers and two other scene handlers all appear in
    // scene_handlers. 0x884000 and 0x884100 appear in no list.
    rom.scene_handlers = {0x881000, 0x881100, 0x882000, 0x882100, 0x883000, 0x883100};
    struct Case {
        const char* name;
        std::uint32_t from, to;
        bool ends;
    };
    // The epoch survives a first handler (from 0), the same handler, race to race, and a select
    // handler to itself. It ends for two different scene handlers, two unknown ones, one select
    // screen to the other, race to select, and any change to 0.
    const Case cases[] = {
        {"first handler", 0, 0x883000, false},
        {"same handler", 0x883000, 0x883000, false},
        {"race to race", 0x881000, 0x881100, false},
        {"course_select to course_select", 0x882000, 0x882000, false},
        {"scene_handler to scene_handler", 0x883000, 0x883100, true},
        {"unknown to unknown", 0x884000, 0x884100, true},
        {"course_select to car_select", 0x882000, 0x882100, true},
        {"race to course_select", 0x881000, 0x882000, true},
        {"to handler 0", 0x881000, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Native3dFramebufferOwnership o;
        RetailFrameCompositorCache cache;
        // The cache starts valid so an epoch end shows up as invalidation.
        cache.composite_valid = true;
        Bridge bridge;
        // The bank-1 fill sizes that bank's maps, so their 0x20000 size shows they were kept when
        // the epoch continues.
        bridge.framebuffer_fills = {fill(0x24000000u, 1, 1, 1)};
        frame_with_scene(o, presentable_scene(0), bridge, palette());
        o.presentation_handler = c.from;
        const Counters before = counters(o);
        EXPECT_EQ(o.reset_presentation_epoch(c.to, rom, cache), c.ends);
        // The handler is recorded whether or not the epoch ended.
        EXPECT_EQ(o.presentation_handler, c.to);
        if (c.ends) {
            EXPECT_EQ(counters(o), (Counters{before.scene + 1, before.build + 1, before.raster + 1}));
            EXPECT_FALSE(cache.composite_valid);
            EXPECT_TRUE(cleared(o.ownership_frame));
            EXPECT_FALSE(o.native_scene_retained);
            EXPECT_FALSE(o.retained_palette_valid);
            EXPECT_EQ(o.retained_scene_handler, 0u);
            EXPECT_TRUE(o.retained_scene.primitives.empty());
            EXPECT_TRUE(o.semantic_owner_map.empty());
            EXPECT_TRUE(o.raster_maps[0].coverage.empty());
            EXPECT_TRUE(o.raster_maps[1].coverage.empty());
        } else {
            EXPECT_EQ(counters(o), before);
            EXPECT_TRUE(cache.composite_valid);
            EXPECT_EQ(o.ownership_frame.decoded_records, 1u);
            EXPECT_TRUE(o.native_scene_retained);
            EXPECT_EQ(o.raster_maps[1].coverage.size(), 0x20000u);
        }
    }
}

}  // namespace
}  // namespace tolmo
