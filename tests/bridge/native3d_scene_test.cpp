/*
 * Unit tests for the Native3D scene records: the name lookups for source classes and primitive
 * origins, field-by-field equality of vertices and primitives, default values, and the rules that
 * decide whether a primitive may be presented. A few builder helpers make fully matched
 * primitives, then derive drawn, undrawn-ring and auxiliary variants from them. The presentability
 * cases then change one field at a time, so each case shows which single condition tips the
 * result.
 */
#include "bridge/native3d_scene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tolmo {
namespace {

// Both lookups accept any underlying value: each in-range value maps to its own name, and the
// first value past the table falls back to "unknown".
TEST(NativeSceneTypes, SourceClassAndOriginNames) {
    const char* classes[] = {"unknown",   "track_world",     "player_vehicle",   "opponent_vehicle",
                             "auxiliary", "menu_preview_3d", "screen_world_fill"};
    for (unsigned v = 0; v < 7; ++v) {
        EXPECT_EQ(Native3dRenderBridge::source_class_name(static_cast<Native3dRenderBridge::SourceClass>(v)),
                  classes[v]);
    }
    // Value 7 is one past the last class, so the class lookup must not index past its table.
    EXPECT_EQ(Native3dRenderBridge::source_class_name(static_cast<Native3dRenderBridge::SourceClass>(7)), "unknown");

    const char* origins[] = {"retail_ring", "retail_screen_fill", "persistent_catalog", "unlimited_extra",
                             "extended_extra"};
    for (unsigned v = 0; v < 5; ++v) {
        EXPECT_STREQ(native3d_primitive_origin_name(static_cast<Native3dPrimitiveOrigin>(v)), origins[v]);
    }
    // Value 5 is one past the last origin.
    EXPECT_STREQ(native3d_primitive_origin_name(static_cast<Native3dPrimitiveOrigin>(5)), "unknown");
}

// Setting any single field to 1 or true must make the vertex compare unequal, so a field that is
// left out of operator== fails here.
TEST(NativeSceneTypes, VertexEqualityCoversEveryField) {
    const Native3dSceneVertex base;
    EXPECT_EQ(base, Native3dSceneVertex{});
    // Captureless lambdas convert to plain function pointers, which lets one array hold one edit
    // per field.
    void (*const edits[])(Native3dSceneVertex&) = {
        [](Native3dSceneVertex& v) { v.px = 1; },
        [](Native3dSceneVertex& v) { v.py = 1; },
        [](Native3dSceneVertex& v) { v.x = 1; },
        [](Native3dSceneVertex& v) { v.y = 1; },
        [](Native3dSceneVertex& v) { v.z = 1; },
        [](Native3dSceneVertex& v) { v.view_x = 1; },
        [](Native3dSceneVertex& v) { v.view_y = 1; },
        [](Native3dSceneVertex& v) { v.view_z = 1; },
        [](Native3dSceneVertex& v) { v.projection_scale = 1; },
        [](Native3dSceneVertex& v) { v.center_x = 1; },
        [](Native3dSceneVertex& v) { v.center_y = 1; },
        [](Native3dSceneVertex& v) { v.origin = 1; },
        [](Native3dSceneVertex& v) { v.loader_shift_valid = 1; },
        [](Native3dSceneVertex& v) { v.loader_shift = 1; },
        [](Native3dSceneVertex& v) { v.transform_entry = 1; },
        [](Native3dSceneVertex& v) { v.loader_target = 1; },
        [](Native3dSceneVertex& v) { v.source_address = 1; },
        [](Native3dSceneVertex& v) { v.projected_vertex_address = 1; },
        [](Native3dSceneVertex& v) { v.batch_id = 1; },
        [](Native3dSceneVertex& v) { v.correlated = true; },
        [](Native3dSceneVertex& v) { v.ambiguous = true; },
    };
    for (auto edit : edits) {
        // Each edit starts from a fresh copy, so every case changes exactly one field.
        Native3dSceneVertex changed = base;
        edit(changed);
        EXPECT_NE(changed, base);
    }
}

TEST(NativeSceneTypes, PrimitiveDefaults) {
    const Native3dScenePrimitive p;
    // The painter order defaults to all ones, not zero; the equality test later relies on 0 being
    // a real change.
    EXPECT_EQ(p.retail_live_painter_order, 0xFFFFFFFFu);
    // A presentation centre of (160, 112) is the default for both primitives and frames.
    EXPECT_EQ(p.presentation_center_x, 160);
    EXPECT_EQ(p.presentation_center_y, 112);
    EXPECT_EQ(p.source_class, Native3dRenderBridge::SourceClass::unknown);
    EXPECT_EQ(p.origin, Native3dPrimitiveOrigin::retail_ring);
    EXPECT_EQ(p.vertex_count, 0);
    EXPECT_EQ(p.coincident_detail_view_lift, 0.0f);
    // All four vertex slots are checked, including those beyond the vertex count of zero.
    for (const Native3dSceneVertex& v : p.vertices) {
        EXPECT_EQ(v, Native3dSceneVertex{});
    }
}

using SourceClass = Native3dRenderBridge::SourceClass;

// A fully matched, unambiguous primitive of `n` vertices whose vertices are all far from the camera
// and sit at presentation x 200 + 10i.
Native3dScenePrimitive matched(std::uint8_t n, SourceClass cls) {
    Native3dScenePrimitive p;
    p.vertex_count = n;
    p.source_class = cls;
    p.fully_correlated_3d = true;
    p.correlated_vertices = n;
    // All four slots are filled whatever `n` is, so vertices past the count are also matched and
    // far away; some cases later edit an unused slot to show that it is ignored.
    for (int i = 0; i < 4; ++i) {
        Native3dSceneVertex& v = p.vertices[i];
        v.correlated = true;
        // A view z of 0x10000 is well past the 0x7000 that the cases below treat as near.
        v.view_z = 0x10000;
        // px is relative to the default centre x of 160, so slot i lands at column 200 + 10i.
        v.px = static_cast<std::int16_t>(40 + 10 * i);
    }
    return p;
}

// A matched primitive that the game also drew: marked drawable and given a ring address and kind
// 4, which the undrawn cases need as well.
Native3dScenePrimitive drawn(std::uint8_t n, SourceClass cls) {
    Native3dScenePrimitive p = matched(n, cls);
    p.display.drawable = true;
    p.display.ring_address = 0x06008000;
    p.display.kind = 4;
    return p;
}

// A ring record the game decoded but did not draw, with its vertices from column `left` on.
Native3dScenePrimitive undrawn(std::uint8_t n, SourceClass cls, int left, int right) {
    // It starts from a matched primitive but leaves drawable false, so presentability must come
    // from the undrawn-ring rule.
    Native3dScenePrimitive p = matched(n, cls);
    p.display.ring_address = 0x06008000;
    p.display.kind = 4;
    for (int i = 0; i < 4; ++i) {
        // Only slot 0 gets `left`; slots 1 to 3 get `right`, so the vertices span from left to
        // right.
        const int x = i == 0 ? left : right;
        // Subtracting the centre turns a screen column into px; for example, left 330 gives px
        // 170.
        p.vertices[i].px = static_cast<std::int16_t>(x - p.presentation_center_x);
    }
    return p;
}

// Every slot, including unused ones, gets the same loader origin and shift, so a case must edit
// one slot to test that only used slots count.
Native3dScenePrimitive auxiliary(std::uint8_t origin, std::uint8_t shift_valid, std::uint8_t shift) {
    Native3dScenePrimitive p = drawn(4, SourceClass::auxiliary);
    for (Native3dSceneVertex& v : p.vertices) {
        v.origin = origin;
        v.loader_shift_valid = shift_valid;
        v.loader_shift = shift;
    }
    return p;
}

// Copies the primitive, applies one edit and returns the copy, so each case can be written as one
// derived expression from a shared builder.
template <class F>
Native3dScenePrimitive with(Native3dScenePrimitive p, F edit) {
    edit(p);
    return p;
}

TEST(NativeSceneTypes, PresentablePrimitives) {
    // A screen fill with nothing matched, either supplemental (not drawn) or drawn; the cases show
    // that only a vertex count of 3 or 4 decides it.
    const auto unmatched_fill = [](std::uint8_t n, bool supplemental) {
        Native3dScenePrimitive p;
        p.vertex_count = n;
        p.source_class = SourceClass::screen_world_fill;
        p.presentation_supplemental = supplemental;
        p.display.drawable = !supplemental;
        return p;
    };
    // A drawn track triangle with vertex 1 at view z 0x7000, optionally with vertex 2 marked
    // ambiguous and counted in ambiguous_vertices.
    const auto near_track = [](bool ambiguous) {
        return with(drawn(3, SourceClass::track_world), [ambiguous](auto& p) {
            // 0x7000 counts as near; the case that moves it to 0x7001 shows that the boundary is
            // inclusive.
            p.vertices[1].view_z = 0x7000;
            if (ambiguous) {
                p.vertices[2].ambiguous = true;
                p.ambiguous_vertices = 1;
            }
        });
    };
    // Each case pairs a name used in the failure message with the expected result of
    // native3d_presentable_primitive.
    const struct {
        const char* name;
        Native3dScenePrimitive primitive;
        bool presentable;
    } cases[] = {
        {"supplemental fill, 3 vertices, nothing matched", unmatched_fill(3, true), true},
        {"drawn fill, 4 vertices, nothing matched", unmatched_fill(4, false), true},
        {"drawn fill, 2 vertices", unmatched_fill(2, false), false},
        {"drawn fill, 5 vertices", unmatched_fill(5, false), false},
        {"supplemental fill, 5 vertices", unmatched_fill(5, true), false},
        {"drawn track, a vertex at view z 0x7000", near_track(false), true},
        {"drawn track, a vertex at 0x7000 and an ambiguous vertex", near_track(true), false},
        {"drawn track, ambiguous vertex but none near",
         with(near_track(true), [](auto& p) { p.vertices[1].view_z = 0x7001; }), true},
        {"drawn track, not every vertex matched",
         with(drawn(3, SourceClass::track_world), [](auto& p) { p.fully_correlated_3d = false; }), false},
        {"drawn track, conflicting classes",
         with(drawn(3, SourceClass::track_world), [](auto& p) { p.source_class_conflict = true; }), false},
        {"drawn unknown class", drawn(4, SourceClass::unknown), true},
        {"drawn player vehicle", drawn(4, SourceClass::player_vehicle), true},
        {"drawn opponent vehicle", drawn(4, SourceClass::opponent_vehicle), true},
        {"drawn menu preview", drawn(4, SourceClass::menu_preview_3d), true},
        {"drawn class 7", drawn(4, static_cast<SourceClass>(7)), false},
        {"supplemental class 7",
         with(matched(4, static_cast<SourceClass>(7)), [](auto& p) { p.presentation_supplemental = true; }), false},
        {"drawn, 2 vertices, matched", drawn(2, SourceClass::track_world), false},
        {"undrawn, class 0, columns 330 to 400", undrawn(3, SourceClass::unknown, 330, 400), true},
        {"undrawn, class 2, columns -80 to -10", undrawn(4, SourceClass::player_vehicle, -80, -10), true},
        {"undrawn, class 0, columns 320 to 330", undrawn(3, SourceClass::unknown, 320, 330), true},
        {"undrawn, class 0, columns 300 to 340", undrawn(3, SourceClass::unknown, 300, 340), false},
        {"undrawn, class 0, columns 319 to 330", undrawn(3, SourceClass::unknown, 319, 330), false},
        {"undrawn, class 0, columns -10 to 0", undrawn(3, SourceClass::unknown, -10, 0), false},
        {"undrawn, class 1, columns 330 to 400", undrawn(3, SourceClass::track_world, 330, 400), false},
        {"undrawn quad, vertex 3 on screen",
         with(undrawn(4, SourceClass::unknown, 330, 400), [](auto& p) { p.vertices[3].px = 100; }), false},
        {"undrawn triangle, unused vertex 3 on screen",
         with(undrawn(3, SourceClass::unknown, 330, 400), [](auto& p) { p.vertices[3].px = 100; }), true},
        {"undrawn, a near vertex",
         with(undrawn(3, SourceClass::unknown, 330, 400), [](auto& p) { p.vertices[2].view_z = 0x7000; }), false},
        {"undrawn, an ambiguous vertex",
         with(undrawn(3, SourceClass::unknown, 330, 400),
              [](auto& p) {
                  // The flag and the count are set together so that the primitive stays
                  // self-consistent.
                  p.vertices[0].ambiguous = true;
                  p.ambiguous_vertices = 1;
              }),
         false},
        {"undrawn, an unmatched vertex",
         with(undrawn(3, SourceClass::unknown, 330, 400), [](auto& p) { p.vertices[1].correlated = false; }), false},
        {"undrawn, not fully matched",
         with(undrawn(3, SourceClass::unknown, 330, 400), [](auto& p) { p.fully_correlated_3d = false; }), false},
        {"undrawn, conflicting classes",
         with(undrawn(3, SourceClass::unknown, 330, 400), [](auto& p) { p.source_class_conflict = true; }), false},
        {"undrawn, from a screen fill record",
         with(undrawn(3, SourceClass::unknown, 330, 400),
              [](auto& p) { p.origin = Native3dPrimitiveOrigin::retail_screen_fill; }),
         false},
        {"undrawn, kind 3", with(undrawn(3, SourceClass::unknown, 330, 400), [](auto& p) { p.display.kind = 3; }),
         false},
        {"undrawn, no ring address",
         with(undrawn(3, SourceClass::unknown, 330, 400), [](auto& p) { p.display.ring_address = 0; }), false},
        {"undrawn, a vertex chain",
         with(undrawn(3, SourceClass::unknown, 330, 400), [](auto& p) { p.display.second_count = 1; }), false},
        {"undrawn, 5 vertices", undrawn(5, SourceClass::unknown, 330, 400), false},
        {"auxiliary from the bus-observed loader", auxiliary(1, 1, 6), false},
        {"auxiliary from the built-in loader, shift 6", auxiliary(2, 1, 6), true},
        {"auxiliary from the built-in loader, shift 11", auxiliary(2, 1, 11), false},
        {"auxiliary, shift 6 not recognised", auxiliary(2, 0, 6), false},
        {"auxiliary, a vertex unmatched", with(auxiliary(2, 1, 6), [](auto& p) { p.vertices[3].correlated = false; }),
         false},
        {"auxiliary triangle, unused vertex 3 from the bus loader",
         with(auxiliary(2, 1, 6),
              [](auto& p) {
                  // Shrinking to a triangle makes slot 3 unused, and giving it the bus-loader
                  // origin 1 must not matter; with 4 vertices the same origin makes the primitive
                  // unpresentable.
                  p.vertex_count = 3;
                  p.vertices[3].origin = 1;
              }),
         true},
    };
    // Every case uses the same check, and the name is streamed so that a failure points at its
    // row.
    for (const auto& c : cases) {
        EXPECT_EQ(native3d_presentable_primitive(c.primitive), c.presentable) << c.name;
    }
}

// The primitive's operator== must cover the unused vertex slots, the display record down to its
// reserved bytes, the per-slot builder flags, the lift and the painter order.
TEST(NativeSceneTypes, PrimitiveEqualityCoversUnusedVerticesTheLiftAndTheDisplay) {
    // The base is a drawn track triangle, so slot 3 is past vertex_count and is still expected to
    // count in equality.
    const Native3dScenePrimitive base = drawn(3, SourceClass::track_world);
    EXPECT_EQ(base, base);

    const struct {
        const char* name;
        std::function<void(Native3dScenePrimitive&)> edit;
        bool equal;
    } cases[] = {
        {"vertex 3 beyond the vertex count", [](auto& p) { p.vertices[3].z = 1; }, false},
        {"display reserved byte", [](auto& p) { p.display.vertices[7].reserved[3] = 1; }, false},
        {"display kind", [](auto& p) { p.display.kind = 5; }, false},
        {"display drawable", [](auto& p) { p.display.drawable = false; }, false},
        {"builder view valid", [](auto& p) { p.builder_view_valid[3] = true; }, false},
        {"lift", [](auto& p) { p.coincident_detail_view_lift = 0.5f; }, false},
        {"lift -0", [](auto& p) { p.coincident_detail_view_lift = -0.0f; }, true},
        {"retail live painter order", [](auto& p) { p.retail_live_painter_order = 0; }, false},
    };
    for (const auto& c : cases) {
        Native3dScenePrimitive changed = base;
        c.edit(changed);
        // Comparing the bool lets one table hold both expected-equal and expected-unequal edits.
        EXPECT_EQ(changed == base, c.equal) << c.name;
    }

    // With a NaN lift, a primitive is unequal even to itself, which again follows from float == on
    // that field.
    Native3dScenePrimitive nan = base;
    nan.coincident_detail_view_lift = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(nan == nan);
}

// A default frame is empty, uses the same (160, 112) centre as a primitive, has not derived a
// centre and has every counter at zero.
TEST(NativeSceneTypes, FrameDefaults) {
    const Native3dSceneFrame frame;
    EXPECT_TRUE(frame.primitives.empty());
    EXPECT_EQ(frame.presentation_center_x, 160);
    EXPECT_EQ(frame.presentation_center_y, 112);
    EXPECT_EQ(frame.presentation_center_votes, 0u);
    EXPECT_FALSE(frame.presentation_center_derived);
    // Copying the counters into one array checks them all with a single loop; a new counter must
    // be added here to be covered.
    const std::uint32_t counters[] = {frame.triangles,
                                      frame.quads,
                                      frame.correlated_3d,
                                      frame.fallback,
                                      frame.track_world,
                                      frame.player_vehicle,
                                      frame.opponent_vehicle,
                                      frame.auxiliary,
                                      frame.menu_preview_3d,
                                      frame.screen_world_fill,
                                      frame.unknown,
                                      frame.ambiguous,
                                      frame.supplemental_models,
                                      frame.supplemental_primitives};
    for (std::uint32_t counter : counters) EXPECT_EQ(counter, 0u);
}

}  // namespace
}  // namespace tolmo
