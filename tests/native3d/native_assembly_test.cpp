// The per-primitive assembly step: colour, emission, detail lift and the painter keys and class
// flags of every draw, with the sink's pipeline records; and the names of the paint-order stages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "native3d/geometry/native_corrections.hpp"
#include "native3d/geometry/native_fill_edge.hpp"
#include "native3d/native_paint_order.hpp"
#include "native3d/native_primitive_assembly.hpp"
#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

using SourceClass = Native3dRenderBridge::SourceClass;

// A context over a scene with its own product lists, which the tests set by hand.
struct Assembly {
    // Primitives to assemble; context() hands them over as the primitive list, and run() assembles
    // all of them.
    std::vector<Native3dScenePrimitive> scene;
    // Palette table from the fixture, indexed directly by a primitive's palette field, so a test
    // recolours a primitive by overwriting cram[palette].
    std::vector<std::uint16_t> cram = testing::fixture_cram();
    Native3dNativeRenderConfig config;
    // One fill-edge override per primitive; context() resizes this to the scene, so every override
    // stays default-constructed unless a test writes one.
    std::vector<NativeVertexPositionOverrides> overrides;
    // Both overlays stay empty unless a test sets them; the range test gives fill_edge_overlay one
    // byte per primitive.
    std::vector<std::uint8_t> fill_edge_overlay, detail_fill_overlay;
    // Painter slots for fills, one per primitive; 0xFFFFFFFF marks no slot, as kNone does in the
    // painter-slot test.
    std::vector<std::uint32_t> fill_slots;
    // Painter depth groups, one per primitive; the lift test shows they reach the draws only at
    // maximum draw distance.
    std::vector<std::uint64_t> groups;
    bool crossing = false;
    // With null here, run() prepares no pipeline records.
    Native3dPaintOrderDiagnostics* sink = nullptr;

    // 640x480 is the presentation size that context() turns into a layout on each call.
    Assembly() {
        config.width = 640;
        config.height = 480;
    }

    // Built afresh on every call from the fields as they stand, so a test may change fields
    // between calls. Tests that need a setting Assembly does not hold, such as fill_touch_test,
    // change the returned context before passing it on.
    NativeAssemblyContext context() {
        overrides.resize(scene.size());
        NativeAssemblyContext c;
        c.primitives = scene;
        c.cram = cram;
        c.layout = native_presentation_layout(config);
        c.config = &config;
        c.fill_edge_overrides = overrides;
        c.fill_edge_overlay = fill_edge_overlay;
        c.detail_fill_overlay = detail_fill_overlay;
        c.fill_painter_slots = fill_slots;
        c.painter_depth_groups = groups;
        c.player_near_plane_crossing = crossing;
        c.sink = sink;
        return c;
    }

    // Prepares one sink record per primitive, each carrying its own index, before assembly writes
    // draw counts, discard reasons and flags into them. It then assembles the full range [0,
    // scene.size()).
    void run(std::vector<NativeRasterVertex>& vertices, std::vector<NativeDraw>& draws) {
        if (sink != nullptr) {
            sink->pipeline_primitives.assign(scene.size(), {});
            for (std::size_t i = 0; i < scene.size(); ++i) sink->pipeline_primitives[i].index = i;
        }
        append_primitive_range(context(), 0, scene.size(), vertices, draws);
    }
};

// Road squares of the road view, each a presentable world quad.
std::vector<Native3dScenePrimitive> road_squares(int count) {
    testing::NativeSceneBuilder builder;
    // Squares lie on a grid three wide: square i sits at x = -40 + 30*(i%3), y = 10 + 30*(i/3), so
    // i = 4 gives (-10, 40), and each square gets road placement 1 + i.
    for (int i = 0; i < count; ++i) {
        const auto corners = testing::ground_rectangle(-40 + 30 * (i % 3), 10 + 30 * (i / 3), 20, 20);
        builder.add_ground(0x22030000 + 0x40 * i, corners, 4, 0x21, testing::road_placement(1 + i));
    }
    // Moves each display position onto its projection, so that every square counts as presentable,
    // which the colour and painter tests rely on.
    for (auto& p : builder.primitives) testing::place_display_at_projection(p);
    return builder.primitives;
}

// Returns the draws of one primitive in their emitted order, or an empty list when that primitive
// emitted nothing, which the discard test checks.
std::vector<NativeDraw> draws_of(const std::vector<NativeDraw>& draws, std::uint64_t primitive) {
    std::vector<NativeDraw> out;
    for (const NativeDraw& d : draws)
        if (d.primitive_index == primitive) out.push_back(d);
    return out;
}

// The expected values agree with each five-bit component scaled by 255/31 and truncated: 31 gives
// 255, 16 gives 131.6 truncated to 131, and 1 gives 8.2 truncated to 8. Red is in the low five
// bits (0x0010 is red only). 0x8000 sets only a bit outside the three components, so it reads as
// black.
TEST(NativeAssembly, ColourWidensEachComponentWithTruncation) {
    struct Case {
        std::uint16_t entry;
        std::array<std::uint32_t, 3> rgb;
    };
    for (const Case& c :
         {Case{0x7FFF, {255, 255, 255}}, Case{0x8000, {0, 0, 0}}, Case{0x0421, {8, 8, 8}}, Case{0x0010, {131, 0, 0}}}) {
        EXPECT_EQ(native_cram_rgb(c.entry), c.rgb) << std::hex << c.entry;

        // The colour reaches every vertex of the primitive.
        Assembly a;
        a.scene = road_squares(1);
        // The square's palette index selects the cram entry, so writing that entry recolours the
        // square.
        a.cram[a.scene[0].palette] = c.entry;
        std::vector<NativeRasterVertex> vertices;
        std::vector<NativeDraw> draws;
        a.run(vertices, draws);
        ASSERT_FALSE(vertices.empty());
        for (const NativeRasterVertex& v : vertices) {
            // Red sits in the lowest byte of rgba, green next and blue above; the top byte is not
            // checked.
            EXPECT_EQ(v.rgba & 0xFFFFFFu, c.rgb[0] | (c.rgb[1] << 8) | (c.rgb[2] << 16)) << std::hex << c.entry;
        }
    }
}

// Both undrawable primitives get discard reason 1 and no draws. The record's presentable flag
// still mirrors native3d_presentable_primitive, so primitive 0 reads presentable even though its
// five vertices keep it from being drawn.
TEST(NativeAssembly, PrimitivesThatCannotBeDrawnAppendNothingAndReadNotPresentable) {
    Assembly a;
    a.scene = road_squares(3);
    a.scene[0].vertex_count = 5;             // presentable as computed, but five vertices
    a.scene[1].fully_correlated_3d = false;  // not presentable
    Native3dPaintOrderDiagnostics sink;
    a.sink = &sink;
    std::vector<NativeRasterVertex> vertices;
    std::vector<NativeDraw> draws;
    a.run(vertices, draws);
    for (std::size_t i : {0u, 1u}) {
        const auto& record = sink.pipeline_primitives[i];
        EXPECT_EQ(record.native_presentable, native3d_presentable_primitive(a.scene[i])) << i;
        EXPECT_EQ(record.discard_reason, 1) << i;
        EXPECT_EQ(record.draw_count, 0u) << i;
        EXPECT_FALSE(record.emitted) << i;
        EXPECT_TRUE(draws_of(draws, i).empty()) << i;
    }
    EXPECT_FALSE(sink.pipeline_primitives[1].native_presentable);
    const auto& drawn = sink.pipeline_primitives[2];
    EXPECT_TRUE(drawn.native_presentable);
    EXPECT_TRUE(drawn.emitted);
    EXPECT_EQ(drawn.discard_reason, 0);
    // The first draw is 0 because the two earlier primitives appended nothing, and every draw
    // belongs to this primitive.
    EXPECT_EQ(drawn.first_draw, 0u);
    EXPECT_EQ(drawn.draw_count, draws.size());
    EXPECT_GT(drawn.submitted_vertices, 0);
}

// Tracing the table: a live order wins whenever it is set (77 even over fill slot 55). A fill slot
// is used only by a supplement without a live order. With neither, the slot falls back to
// painter_order 12 and is not explicit. Supplements without a slot that are not twins become
// unanchored extras. An extra is static detail if it has its own lift or palette 0x9F; otherwise
// it is the extended-range underlay if eligible; otherwise it is neither.
TEST(NativeAssembly, PainterSlotAndAnchoringFollowTheSupplementAndItsSlots) {
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        bool supplemental;
        std::uint32_t fill_slot;
        std::uint32_t live_order;
        bool twin;
        std::uint8_t palette;
        float lift;
        bool extended_eligible;
        std::uint32_t slot;  // kNone: the primitive's painter order
        bool explicit_slot, anchored, unanchored_extra, static_detail, extended_underlay;
    };
    const Case cases[] = {
        {"live, no live order", false, kNone, kNone, false, 0x21, 0, true, kNone, false, true, false, false, false},
        {"live with live order", false, kNone, 77, false, 0x21, 0, true, 77, true, true, false, false, false},
        {"supplement, fill slot and live order", true, 55, 77, false, 0x21, 0, true, 77, true, true, false, false,
         false},
        {"supplement, fill slot only", true, 55, kNone, false, 0x21, 0, true, 55, true, true, false, false, false},
        {"supplement, live order only", true, kNone, 77, false, 0x21, 0, true, 77, true, true, false, false, false},
        {"twin of a drawn polygon", true, kNone, kNone, true, 0x21, 0, true, kNone, false, false, false, false, false},
        {"extra with its own lift", true, kNone, kNone, false, 0x21, 0.5f, true, kNone, false, false, true, true,
         false},
        {"extra in the detail palette", true, kNone, kNone, false, 0x9F, 0, true, kNone, false, false, true, true,
         false},
        {"extended-range extra", true, kNone, kNone, false, 0x21, 0, true, kNone, false, false, true, false, true},
        {"extra not eligible", true, kNone, kNone, false, 0x21, 0, false, kNone, false, false, true, false, false},
    };
    for (const Case& c : cases) {
        Assembly a;
        a.scene = road_squares(1);
        Native3dScenePrimitive& p = a.scene[0];
        p.presentation_supplemental = c.supplemental;
        p.retail_live_painter_order = c.live_order;
        p.presentation_flag = c.twin;
        p.palette = c.palette;
        p.coincident_detail_view_lift = c.lift;
        p.extended_range_eligible = c.extended_eligible;
        // A fixed painter order, so a kNone slot expectation reads as 12.
        p.painter_order = 12;
        // One fill slot, for the one primitive.
        a.fill_slots = {c.fill_slot};
        std::vector<NativeRasterVertex> vertices;
        std::vector<NativeDraw> draws;
        a.run(vertices, draws);
        ASSERT_FALSE(draws.empty()) << c.name;
        for (const NativeDraw& d : draws) {
            EXPECT_EQ(d.painter_slot, c.slot == kNone ? 12u : c.slot) << c.name;
            EXPECT_EQ(d.painter_order, 12u) << c.name;
            EXPECT_EQ(bool(d.explicit_painter_slot), c.explicit_slot) << c.name;
            EXPECT_EQ(bool(d.anchored), c.anchored) << c.name;
            EXPECT_EQ(bool(d.live), !c.supplemental) << c.name;
            EXPECT_EQ(bool(d.supplemental), c.supplemental) << c.name;
            EXPECT_EQ(bool(d.unanchored_extra), c.unanchored_extra) << c.name;
            EXPECT_EQ(bool(d.static_detail), c.static_detail) << c.name;
            EXPECT_EQ(bool(d.extended_range_underlay), c.extended_underlay) << c.name;
            EXPECT_TRUE(d.track_world) << c.name;
            EXPECT_FALSE(d.vehicle_class) << c.name;
            EXPECT_EQ(d.primitive_index, 0u) << c.name;
        }
    }
}

// At maximum draw distance, palette 0x9F lifts depth by 4096, and a nonzero own lift replaces that
// value. Below maximum no lift is applied and the group key 0x1234 is dropped, but the
// detail_palette flag follows the palette alone.
TEST(NativeAssembly, DetailLiftAndGroupKeyOnlyAtMaximumDrawDistance) {
    struct Case {
        const char* name;
        bool maximum;
        std::uint8_t palette;
        float own_lift;
        float expected_lift;  // 0: the depths stay as emitted
    };
    const Case cases[] = {
        {"detail palette at maximum", true, 0x9F, 0.0f, 4096.0f},
        {"own lift at maximum", true, 0x21, 0.5f, 0.5f},
        {"own lift beats the detail palette", true, 0x9F, 0.5f, 0.5f},
        {"plain palette at maximum", true, 0x21, 0.0f, 0.0f},
        {"detail palette below maximum", false, 0x9F, 0.0f, 0.0f},
        {"own lift below maximum", false, 0x21, 0.5f, 0.0f},
    };
    for (const Case& c : cases) {
        Assembly a;
        a.scene = road_squares(1);
        a.scene[0].palette = c.palette;
        a.scene[0].coincident_detail_view_lift = c.own_lift;
        a.config.draw_distance_maximum = c.maximum;
        a.groups = {0x1234};
        std::vector<NativeRasterVertex> vertices;
        std::vector<NativeDraw> draws;
        a.run(vertices, draws);

        // The same primitive assembled without any lift, then lifted by hand.
        Assembly plain;
        plain.scene = a.scene;
        plain.scene[0].palette = 0x21;
        plain.scene[0].coincident_detail_view_lift = 0.0f;
        // Gives the plain copy the tested palette's colour, so the two runs differ only in palette
        // index and lift.
        plain.cram[0x21] = a.cram[c.palette];
        std::vector<NativeRasterVertex> expected;
        std::vector<NativeDraw> plain_draws;
        plain.run(expected, plain_draws);
        // Applies the expected lift to the plain vertices from index 0, the result the assembly
        // must reach on its own.
        if (c.expected_lift > 0.0f) native_apply_detail_depth_lift(expected, 0, c.expected_lift);
        ASSERT_EQ(vertices.size(), expected.size()) << c.name;
        for (std::size_t k = 0; k < vertices.size(); ++k)
            EXPECT_EQ(vertices[k].depth_ndc, expected[k].depth_ndc) << c.name;
        for (const NativeDraw& d : draws) {
            EXPECT_EQ(d.painter_depth_group, c.maximum ? 0x1234u : 0u) << c.name;
            EXPECT_EQ(bool(d.has_painter_depth_group), c.maximum) << c.name;
            EXPECT_EQ(bool(d.detail_palette), c.palette == 0x9F) << c.name;
        }
    }
}

// Attachment appears only with a near-plane crossing and a fully correlated player car. Then the
// car and the fill matching the car are attached and the other fill is not, while with
// fill_touch_test off every fill is attached. The road square never is.
TEST(NativeAssembly, CameraAttachmentNeedsTheCrossingAndATouchOfAFullyCorrelatedPlayer) {
    // A player car over road square 0; fills whose builder identities name the car's vertex 0.
    auto scene_with = [](bool player_correlated) {
        std::vector<Native3dScenePrimitive> scene = road_squares(2);
        scene[1].source_class = SourceClass::player_vehicle;
        scene[1].fully_correlated_3d = true;
        testing::NativeSceneExtras extras(scene);
        const std::array<std::array<int, 2>, 4> corners{{{-10, -20}, {-10, -10}, {10, -10}, {10, -20}}};
        // add_screen_fill returns the new fill's index, whose builder vertex 0 then takes the
        // car's position.
        const std::size_t fill = extras.add_screen_fill(0, corners);
        // The car's vertex 2, not vertex 0, supplies the view position, so this fill touches the
        // car and the second fill touches nothing.
        scene[fill].builder_view_x[0] = scene[1].vertices[2].view_x;
        scene[fill].builder_view_y[0] = scene[1].vertices[2].view_y;
        scene[fill].builder_view_z[0] = scene[1].vertices[2].view_z;
        extras.add_screen_fill(0, corners);  // touches nothing
        // Cleared only after the fills are built, so both variants hold the same fills; an
        // uncorrelated car is not presentable and draws nothing.
        if (!player_correlated) scene[1].fully_correlated_3d = false;
        return scene;
    };
    struct Case {
        const char* name;
        bool crossing;
        bool player_correlated;
        bool touch_test;
        std::array<bool, 4> attached;  // road, player, touching fill, other fill
    };
    const Case cases[] = {
        {"no crossing", false, true, true, {false, false, false, false}},
        {"crossing", true, true, true, {false, true, true, false}},
        {"crossing, car not fully correlated", true, false, true, {false, false, false, false}},
        {"crossing, snapshot rule", true, true, false, {false, true, true, true}},
    };
    for (const Case& c : cases) {
        Assembly a;
        a.scene = scene_with(c.player_correlated);
        a.crossing = c.crossing;
        std::vector<NativeRasterVertex> vertices;
        std::vector<NativeDraw> draws;
        // No sink is set here, so no pipeline records are made.
        NativeAssemblyContext context = a.context();
        context.fill_touch_test = c.touch_test;
        append_primitive_range(context, 0, a.scene.size(), vertices, draws);
        for (std::size_t i = 0; i < 4; ++i) {
            const auto of = draws_of(draws, i);
            if (!c.player_correlated && i == 1) continue;  // not presentable: no draws
            ASSERT_FALSE(of.empty()) << c.name << " primitive " << i;
            for (const NativeDraw& d : of)
                EXPECT_EQ(bool(d.camera_attached_player), c.attached[i]) << c.name << " " << i;
        }
    }
}

// Assembling primitives [17, 33) alone must give the same draw bytes as that slice of a
// whole-scene run, with first_vertex counted from the slice's first vertex, and the same vertex
// bytes. Group keys (every fifth primitive, i/10 + 1, so 0 and 5 give 1, 10 and 15 give 2) and
// overlays (every third primitive) make neighbouring draws differ.
TEST(NativeAssembly, ARangeMatchesTheWholeSceneSliceApartFromFirstVertex) {
    Assembly a;
    a.scene = testing::fixture_race_frame(6, 6, 3, 12);
    // Maximum draw distance, so painter depth groups reach the draws.
    a.config.draw_distance_maximum = 1;
    a.groups.assign(a.scene.size(), 0);
    a.fill_slots.assign(a.scene.size(), 0xFFFFFFFFu);
    a.fill_edge_overlay.assign(a.scene.size(), 0);
    for (std::size_t i = 0; i < a.scene.size(); i += 5) a.groups[i] = i / 10 + 1;
    for (std::size_t i = 0; i < a.scene.size(); i += 3) a.fill_edge_overlay[i] = 1;
    std::vector<NativeRasterVertex> all_vertices;
    std::vector<NativeDraw> all_draws;
    a.run(all_vertices, all_draws);
    // Enough draws that the range is a real slice inside the scene.
    ASSERT_GT(all_draws.size(), 40u);

    const std::uint64_t first = 17;
    const std::uint64_t end = 33;
    std::vector<NativeRasterVertex> vertices;
    std::vector<NativeDraw> draws;
    append_primitive_range(a.context(), first, end, vertices, draws);
    std::size_t d0 = 0;
    while (all_draws[d0].primitive_index < first) ++d0;
    // The slice's vertices start here in the full run, while the range run starts at 0, so each
    // expected first_vertex is shifted down by this.
    const auto base = all_draws[d0].first_vertex;
    ASSERT_FALSE(draws.empty());
    for (std::size_t k = 0; k < draws.size(); ++k) {
        NativeDraw expected = all_draws[d0 + k];
        expected.first_vertex -= base;
        EXPECT_EQ(std::memcmp(&draws[k], &expected, sizeof(NativeDraw)), 0) << k;
    }
    // The range stops exactly at primitive 33: the next full-run draw, if any, belongs to 33 or
    // later.
    EXPECT_TRUE(d0 + draws.size() == all_draws.size() || all_draws[d0 + draws.size()].primitive_index >= end);
    ASSERT_LE(base + vertices.size(), all_vertices.size());
    EXPECT_EQ(std::memcmp(vertices.data(), all_vertices.data() + base, vertices.size() * sizeof(NativeRasterVertex)),
              0);
}

// Ids 0 to 18 keep the listed names in order, and any id from 19 up, including 255, reads unknown.
TEST(PaintOrderSink, StageNamesKeepTheirNumbersAndOthersAreUnknown) {
    const char* const expected[] = {"painter_global",
                                    "initial_painter_slot",
                                    "world_before_late_fill",
                                    "painter_group_color",
                                    "painter_group_depth",
                                    "tail_painter_slot",
                                    "tail_world_depth",
                                    "retail_edge_fill_overlay",
                                    "foreground_after_fill",
                                    "unanchored_extra_depth",
                                    "retail_authored_painter",
                                    "static_detail_depth",
                                    "extended_range_base_underlay",
                                    "preplayer_fill_stencil",
                                    "player_after_preplayer_fill",
                                    "opponent_live_depth_prepass",
                                    "opponent_supplement_depth_clip",
                                    "world_supplement_depth_prepass",
                                    "world_live_depth_clip"};
    for (std::uint8_t id = 0; id < 19; ++id) EXPECT_STREQ(native3d_paint_order_stage_name(id), expected[id]);
    for (std::uint8_t id : {19, 20, 255}) EXPECT_STREQ(native3d_paint_order_stage_name(id), "unknown");
}

}  // namespace
}  // namespace tolmo
