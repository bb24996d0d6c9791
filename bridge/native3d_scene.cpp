#include "bridge/native3d_scene.hpp"

#include <algorithm>

namespace tolmo {

const char* native3d_primitive_origin_name(Native3dPrimitiveOrigin origin) {
    switch (origin) {
    case Native3dPrimitiveOrigin::retail_ring: return "retail_ring";
    case Native3dPrimitiveOrigin::retail_screen_fill: return "retail_screen_fill";
    case Native3dPrimitiveOrigin::persistent_catalog: return "persistent_catalog";
    case Native3dPrimitiveOrigin::unlimited_extra: return "unlimited_extra";
    case Native3dPrimitiveOrigin::extended_extra: return "extended_extra";
    }
    return "unknown";
}

}  // namespace tolmo

namespace tolmo {

namespace {

using SourceClass = Native3dRenderBridge::SourceClass;

// The game treats a vertex at or inside this view depth as near the camera.
constexpr std::int32_t kNearViewZ = 0x7000;
constexpr int kScreenColumns = 320;

// The vertices the test looks at: 0, 1, 2 and, for a quad, 3.
int checked_vertex_count(const Native3dScenePrimitive& p) {
    return p.vertex_count == 4 ? 4 : 3;
}

bool near(const Native3dSceneVertex& v) {
    return v.view_z <= kNearViewZ;
}

// A ring record the game did not draw itself may still be drawn natively when it is a fully
// matched, unambiguous, far polygon of the track or the player's car that lies wholly beside the
// game's screen (the widescreen margin), where the game never had to draw it.
bool undrawn_ring_record_qualifies(const Native3dScenePrimitive& p) {
    if (p.origin != Native3dPrimitiveOrigin::retail_ring) return false;
    if (p.display.ring_address == 0 || p.display.kind != 4) return false;
    if (p.display.first_count != 0 || p.display.second_count != 0) return false;
    if ((p.vertex_count != 3 && p.vertex_count != 4) || !p.fully_correlated_3d || p.source_class_conflict ||
        p.ambiguous_vertices != 0) {
        return false;
    }
    if (p.source_class != SourceClass::unknown && p.source_class != SourceClass::player_vehicle) return false;
    const int n = checked_vertex_count(p);
    int min_x = 0;
    int max_x = 0;
    for (int i = 0; i < n; ++i) {
        const Native3dSceneVertex& v = p.vertices[i];
        if (!v.correlated || v.ambiguous || near(v)) return false;
        const int x = int{p.presentation_center_x} + int{v.px};
        min_x = i == 0 ? x : std::min(min_x, x);
        max_x = i == 0 ? x : std::max(max_x, x);
    }
    return min_x > kScreenColumns - 1 || max_x < 0;
}

bool common_test(const Native3dScenePrimitive& p) {
    if (!p.fully_correlated_3d || p.source_class_conflict) return false;
    const int n = checked_vertex_count(p);
    if (p.ambiguous_vertices != 0) {
        for (int i = 0; i < n; ++i) {
            if (near(p.vertices[i])) return false;
        }
    }
    switch (static_cast<std::uint8_t>(p.source_class)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 5:
    case 6: return true;
    case 4:
        // Auxiliary polygons are trusted only from the built-in loader with its shift-6 scaling.
        for (int i = 0; i < n; ++i) {
            const Native3dSceneVertex& v = p.vertices[i];
            if (!v.correlated || v.origin != 2 || v.loader_shift_valid == 0 || v.loader_shift != 6) return false;
        }
        return true;
    default: return false;
    }
}

}  // namespace

bool native3d_presentable_primitive(const Native3dScenePrimitive& p) {
    if (p.presentation_supplemental || p.display.drawable) {
        if (p.vertex_count != 3 && p.vertex_count != 4) return false;
        if (p.source_class == SourceClass::screen_world_fill) return true;
    } else if (!undrawn_ring_record_qualifies(p)) {
        return false;
    }
    return common_test(p);
}

}  // namespace tolmo
