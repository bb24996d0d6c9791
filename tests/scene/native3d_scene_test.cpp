/*
 * Checks three parts of the native 3D scene types: the name lookups for source classes and
 * primitive origins, including the "unknown" fallback for a value past the last named one; that
 * vertex equality notices a change to any single listed field; and the default values of a newly
 * built primitive. The tests share no state and can run in any order.
 */
#include "scene/native3d_scene.hpp"

#include <gtest/gtest.h>

namespace tolmo {
namespace {

TEST(Native3dSceneTest, SourceClassAndOriginNames) {
    const char* classes[] = {"unknown", "track_world", "player_vehicle", "opponent_vehicle",
                             "auxiliary", "menu_preview_3d", "screen_world_fill"};
    // Each value from 0 to 6 is cast straight to the enum and must give the name at the same array
    // index, so reordering the enum breaks this check.
    for (unsigned v = 0; v < 7; ++v) {
        EXPECT_EQ(Native3dRenderBridge::source_class_name(static_cast<Native3dRenderBridge::SourceClass>(v)),
                  classes[v]);
    }
    // Value 7, one past the last named class, falls back to "unknown", the same text that value 0
    // gives.
    EXPECT_EQ(Native3dRenderBridge::source_class_name(static_cast<Native3dRenderBridge::SourceClass>(7)), "unknown");

    const char* origins[] = {"retail_ring", "retail_screen_fill", "persistent_catalog", "unlimited_extra",
                             "extended_extra"};
    for (unsigned v = 0; v < 5; ++v) {
        // EXPECT_STREQ compares the characters, because this lookup is checked as a C string
        // rather than by pointer.
        EXPECT_STREQ(native3d_primitive_origin_name(static_cast<Native3dPrimitiveOrigin>(v)), origins[v]);
    }
    EXPECT_STREQ(native3d_primitive_origin_name(static_cast<Native3dPrimitiveOrigin>(5)), "unknown");
}

TEST(Native3dSceneTest, VertexEqualityCoversEveryField) {
    const Native3dSceneVertex base;
    EXPECT_EQ(base, Native3dSceneVertex{});
    // Each edit moves exactly one field off its default. If operator== skipped that field, the
    // edited vertex would still compare equal and the check below would fail. A new field needs
    // its own edit here.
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
        Native3dSceneVertex changed = base;
        edit(changed);
        EXPECT_NE(changed, base);
    }
}

TEST(Native3dSceneTest, PrimitiveDefaults) {
    const Native3dScenePrimitive p;
    EXPECT_EQ(p.retail_live_painter_order, 0xFFFFFFFFu);
    EXPECT_EQ(p.presentation_center_x, 160);
    EXPECT_EQ(p.presentation_center_y, 112);
    EXPECT_EQ(p.source_class, Native3dRenderBridge::SourceClass::unknown);
    EXPECT_EQ(p.origin, Native3dPrimitiveOrigin::retail_ring);
    EXPECT_EQ(p.vertex_count, 0);
    EXPECT_EQ(p.coincident_detail_view_lift, 0.0f);
    // Whatever vertices a default primitive holds must equal a default vertex, even though
    // vertex_count is 0.
    for (const Native3dSceneVertex& v : p.vertices) {
        EXPECT_EQ(v, Native3dSceneVertex{});
    }
}

}  // namespace
}  // namespace tolmo
