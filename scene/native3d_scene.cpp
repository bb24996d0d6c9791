/*
 * Names primitive origins and decides whether a rebuilt scene primitive may be presented. A drawn
 * or supplemental primitive needs three or four vertices, and screen fills then pass at once. An
 * undrawn ring record passes only under strict match checks and when it lies wholly off the 320
 * columns. Remaining candidates must be fully correlated without a class conflict, and auxiliary
 * primitives need every checked vertex from origin 2 with loader shift 6.
 */
#include "scene/native3d_scene.hpp"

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
    // Reached only for values that match no enumerator.
    return "unknown";
}

bool native3d_presentable_primitive(const Native3dScenePrimitive& p) {
    using Source = Native3dRenderBridge::SourceClass;
    constexpr std::int32_t kNearPlane = 0x7000;
    const unsigned n = p.vertex_count;
    // Any count other than 4 checks the first three vertices; both paths reject counts other than
    // 3 or 4 before using it.
    const unsigned checked = n == 4 ? 4 : 3;
    // A vertex at or closer than the near plane, including any negative view_z, counts as near.
    const auto near = [](const Native3dSceneVertex& v) { return v.view_z <= kNearPlane; };

    if (p.presentation_supplemental || p.display.drawable) {
        if (n != 3 && n != 4) {
            return false;
        }
        if (p.source_class == Source::screen_world_fill) {
            // Screen fills are accepted before any correlation or ambiguity check.
            return true;
        }
    } else {
        // A ring record the game left undrawn: only a fully matched far world or car polygon
        // that lies entirely off the game's 320 columns, where the game had nothing to show.
        if (p.origin != Native3dPrimitiveOrigin::retail_ring || p.display.ring_address == 0 || p.display.kind != 4 ||
            p.display.first_count != 0 || p.display.second_count != 0) {
            return false;
        }
        if ((n != 3 && n != 4) || !p.fully_correlated_3d || p.source_class_conflict || p.ambiguous_vertices != 0) {
            return false;
        }
        if (p.source_class != Source::unknown && p.source_class != Source::player_vehicle) {
            return false;
        }
        int min_x = 0x7FFFFFFF;
        int max_x = -0x7FFFFFFF;
        for (unsigned i = 0; i < checked; ++i) {
            const Native3dSceneVertex& v = p.vertices[i];
            if (!v.correlated || v.ambiguous || near(v)) {
                return false;
            }
            // The screen column adds the presentation centre to the vertex's offset. For example,
            // columns 320, 330 and 340 give min 320 > 319 and pass; columns -5 and 10 straddle the
            // screen and are rejected.
            const int x = int(p.presentation_center_x) + int(v.px);
            min_x = std::min(min_x, x);
            max_x = std::max(max_x, x);
        }
        if (!(min_x > 319 || max_x < 0)) {
            return false;
        }
    }

    if (!p.fully_correlated_3d || p.source_class_conflict) {
        return false;
    }
    // Ambiguous vertices are tolerated only when no checked vertex is near; the undrawn path has
    // already rejected any ambiguity.
    if (p.ambiguous_vertices != 0) {
        for (unsigned i = 0; i < checked; ++i) {
            if (near(p.vertices[i])) {
                return false;
            }
        }
    }
    switch (p.source_class) {
    case Source::unknown:
    case Source::track_world:
    case Source::player_vehicle:
    case Source::opponent_vehicle:
    case Source::menu_preview_3d:
    case Source::screen_world_fill:
        return true;
    case Source::auxiliary:
        for (unsigned i = 0; i < checked; ++i) {
            const Native3dSceneVertex& v = p.vertices[i];
            if (!v.correlated || v.origin != 2 || v.loader_shift_valid == 0 || v.loader_shift != 6) {
                return false;
            }
        }
        return true;
    }
    // Reached only for source_class values outside the enumeration.
    return false;
}

}  // namespace tolmo
