/*
 * Tests native3d_presentable_primitive against a table of primitives. Each case starts from
 * matched, a fully correlated far triangle, or undrawn, an undrawn ring record placed by screen
 * columns, and changes one field: vertex count, near-plane depth with or without ambiguity,
 * correlation, class conflict, screen extent, display chain, loader origin or an out-of-range
 * class.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge/native3d_scene.hpp"

namespace tolmo {
namespace {

using Source = Native3dRenderBridge::SourceClass;

// A fully matched far triangle of the given class.
Native3dScenePrimitive matched(Source source, bool drawn) {
    Native3dScenePrimitive p;
    p.source_class = source;
    p.vertex_count = 3;
    p.fully_correlated_3d = true;
    p.display.drawable = drawn;
    for (auto& v : p.vertices) {
        v.correlated = true;
        // 0x20000 is far enough that no vertex counts as being on the near plane, unlike the
        // 0x7000 used in the near-plane cases.
        v.view_z = 0x20000;
        // Origin 2 is the value the "built-in loader" case keeps. The "observed loader" case
        // changes one vertex to 1.
        v.origin = 2;
        v.loader_shift_valid = 1;
        v.loader_shift = 6;
    }
    return p;
}

// A ring record the game left undrawn, with its vertices spanning screen columns x0..x1.
Native3dScenePrimitive undrawn(Source source, int x0, int x1) {
    Native3dScenePrimitive p = matched(source, false);
    p.display.ring_address = 0x06040000;
    p.display.kind = 4;
    p.presentation_center_x = 160;
    // px is relative to presentation_center_x, so column 330 becomes px 170. Vertex 2 repeats x0,
    // so the span is exactly x0..x1.
    p.vertices[0].px = std::int16_t(x0 - 160);
    p.vertices[1].px = std::int16_t(x1 - 160);
    p.vertices[2].px = std::int16_t(x0 - 160);
    return p;
}

TEST(Native3dPresentable, DrawnSupplementalAndOffScreenPrimitives) {
    struct Case {
        std::string name;
        std::function<Native3dScenePrimitive()> make;
        bool presentable;
    };
    // Fills are presentable with 3 or 4 vertices, but not with 2 or 5. An undrawn unknown or
    // player-car primitive counts only when it lies wholly off screen: 330..400 does, while
    // 300..340 straddles the right edge. An undrawn track primitive is rejected even off screen.
    const std::vector<Case> cases = {
        {"unmatched fill, 3 vertices",
         [] {
             Native3dScenePrimitive p;
             p.source_class = Source::screen_world_fill;
             p.vertex_count = 3;
             p.presentation_supplemental = true;
             return p;
         },
         true},
        {"unmatched drawn fill, 4 vertices",
         [] {
             Native3dScenePrimitive p;
             p.source_class = Source::screen_world_fill;
             p.vertex_count = 4;
             p.display.drawable = true;
             return p;
         },
         true},
        {"fill with 2 vertices",
         [] {
             Native3dScenePrimitive p;
             p.source_class = Source::screen_world_fill;
             p.vertex_count = 2;
             p.display.drawable = true;
             return p;
         },
         false},
        {"fill with 5 vertices",
         [] {
             Native3dScenePrimitive p;
             p.source_class = Source::screen_world_fill;
             p.vertex_count = 5;
             p.presentation_supplemental = true;
             return p;
         },
         false},
        {"track on the near plane",
         [] {
             auto p = matched(Source::track_world, true);
             // One vertex at depth 0x7000 puts the triangle on the near plane, which is still
             // presentable unless any vertex is ambiguous.
             p.vertices[1].view_z = 0x7000;
             return p;
         },
         true},
        {"track on the near plane with an ambiguous vertex",
         [] {
             auto p = matched(Source::track_world, true);
             p.vertices[1].view_z = 0x7000;
             p.ambiguous_vertices = 1;
             return p;
         },
         false},
        {"not fully matched",
         [] {
             auto p = matched(Source::opponent_vehicle, true);
             p.fully_correlated_3d = false;
             return p;
         },
         false},
        {"class conflict",
         [] {
             auto p = matched(Source::opponent_vehicle, true);
             p.source_class_conflict = true;
             return p;
         },
         false},
        {"undrawn off screen right", [] { return undrawn(Source::unknown, 330, 400); }, true},
        {"undrawn across the right edge", [] { return undrawn(Source::unknown, 300, 340); }, false},
        {"undrawn track off screen", [] { return undrawn(Source::track_world, 330, 400); }, false},
        {"undrawn player car off screen left", [] { return undrawn(Source::player_vehicle, -90, -1); }, true},
        {"undrawn with a display chain",
         [] {
             auto p = undrawn(Source::unknown, 330, 400);
             // A nonzero first_count gives the undrawn record a display chain, which makes it
             // unpresentable.
             p.display.first_count = 2;
             return p;
         },
         false},
        {"auxiliary from the built-in loader", [] { return matched(Source::auxiliary, true); }, true},
        {"auxiliary from the observed loader",
         [] {
             auto p = matched(Source::auxiliary, true);
             p.vertices[2].origin = 1;
             return p;
         },
         false},
        {"class 7", [] { return matched(Source(7), true); }, false},
    };
    for (const Case& c : cases) {
        // make builds a fresh primitive for each case, so no change leaks into the next case.
        EXPECT_EQ(native3d_presentable_primitive(c.make()), c.presentable) << c.name;
    }
}

}  // namespace
}  // namespace tolmo
