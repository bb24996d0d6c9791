#include "native3d/native_primitive_assembly.hpp"

#include <algorithm>

#include "native3d/geometry/native_corrections.hpp"
#include "native3d/geometry/native_emission.hpp"

namespace tolmo {

namespace {

using SourceClass = Native3dRenderBridge::SourceClass;

constexpr std::uint8_t kDetailPalette = 0x9F;
constexpr float kDetailPaletteLift = 4096.0f;

template <typename T>
const T* entry_or_null(std::span<const T> list, std::uint64_t i) {
    return i < list.size() ? &list[i] : nullptr;
}

bool flag_at(std::span<const std::uint8_t> list, std::uint64_t i) {
    return i < list.size() && list[i] != 0;
}

}  // namespace

std::array<std::uint32_t, 3> native_cram_rgb(std::uint16_t entry) {
    return {(entry & 31u) * 255u / 31u, ((entry >> 5) & 31u) * 255u / 31u, ((entry >> 10) & 31u) * 255u / 31u};
}

bool native_fill_touches_player(const Native3dScenePrimitive& fill, std::span<const Native3dScenePrimitive> scene) {
    const std::size_t fill_count = std::min<std::size_t>(fill.vertex_count, 4);
    for (std::size_t k = 0; k < fill_count; ++k) {
        if (!fill.builder_view_valid[k]) continue;
        for (const Native3dScenePrimitive& q : scene) {
            if (q.source_class != SourceClass::player_vehicle || !q.fully_correlated_3d || q.vertex_count == 0)
                continue;
            const std::size_t count = std::min<std::size_t>(q.vertex_count, 4);
            for (std::size_t m = 0; m < count; ++m) {
                const Native3dSceneVertex& v = q.vertices[m];
                if (v.view_x == fill.builder_view_x[k] && v.view_y == fill.builder_view_y[k] &&
                    v.view_z == fill.builder_view_z[k])
                    return true;
            }
        }
    }
    return false;
}

void append_primitive_range(const NativeAssemblyContext& context, std::uint64_t first, std::uint64_t end,
                            std::vector<NativeRasterVertex>& vertices, std::vector<NativeDraw>& draws,
                            std::vector<NativeAssembledPrimitive>* emissions) {
    const Native3dNativeRenderConfig& config = *context.config;
    const float scale = static_cast<float>(context.layout.viewport_height) / 224.0f;
    Native3dPaintOrderDiagnostics* sink = context.sink;
    for (std::uint64_t i = first; i < end; ++i) {
        const Native3dScenePrimitive& p = context.primitives[i];
        NativeAssembledPrimitive assembled;
        const bool presentable = native3d_presentable_primitive(p);
        if (sink != nullptr) sink->pipeline_primitives[i].native_presentable = presentable;
        if (!presentable || (p.vertex_count != 3 && p.vertex_count != 4)) {
            if (sink != nullptr) sink->pipeline_primitives[i].discard_reason = 1;
            if (emissions != nullptr) emissions->push_back(assembled);
            continue;
        }
        const auto rgb = native_cram_rgb(context.cram[p.palette]);
        const std::int32_t shift = native_horplus_auxiliary_anchor_shift_x(p, context.layout);

        const NativeVertexPositionOverrides* overrides = entry_or_null(context.fill_edge_overrides, i);
        const Native3dScenePrimitive* partner = i < context.fill_partners.size() ? context.fill_partners[i] : nullptr;
        const NativeNormal* face = entry_or_null(context.face_normals, i);
        const NativeVertexNormals* smooth = config.smooth_geometry != Native3dSmoothGeometryMode::off
                                                ? entry_or_null(context.smooth_normals, i)
                                                : nullptr;
        const NativeVertexNormals* curved = config.curved_surfaces != Native3dCurvedSurfacesMode::off
                                                ? entry_or_null(context.curved_normals, i)
                                                : nullptr;
        const SubdivisionPrimitivePositions* subdivision =
            config.subdivision_surface != Native3dSubdivisionSurfaceMode::off
                ? entry_or_null(context.subdivision_positions, i)
                : nullptr;

        const std::size_t vertex_start = vertices.size();
        const std::size_t draw_start = draws.size();
        const NativePrimitiveEmission emission =
            append_native_primitive_geometry(p, rgb[0], rgb[1], rgb[2], vertices, draws, overrides, partner, face,
                                             shift, smooth, curved, subdivision, config, scale);
        assembled.assembled = true;
        assembled.emitted = emission.emitted;
        assembled.near_clipped = emission.near_clipped;
        assembled.submitted_vertices = emission.submitted_vertices;
        assembled.screen_vertices = emission.screen_vertices;
        if (emissions != nullptr) emissions->push_back(assembled);
        if (sink != nullptr) {
            Native3dPaintOrderPipelinePrimitive& record = sink->pipeline_primitives[i];
            record.emitted = emission.emitted != 0;
            record.near_clipped = emission.near_clipped != 0;
            record.submitted_vertices = static_cast<std::int32_t>(emission.submitted_vertices);
            record.discard_reason = static_cast<std::uint8_t>(emission.discard_reason);
            record.first_draw = draw_start;
            record.draw_count = draws.size() - draw_start;
        }

        std::uint64_t key = 0;
        if (config.draw_distance_maximum != 0) {
            float lift = 0.0f;
            if (p.coincident_detail_view_lift > 0.0f) {
                lift = p.coincident_detail_view_lift;
            } else if (p.palette == kDetailPalette) {
                lift = kDetailPaletteLift;
            }
            if (lift > 0.0f) native_apply_detail_depth_lift(vertices, vertex_start, lift);
            if (i < context.painter_depth_groups.size()) key = context.painter_depth_groups[i];
        }
        if (draws.size() == draw_start) continue;

        const std::uint32_t live_order = p.retail_live_painter_order;
        std::uint32_t slot = 0;
        bool explicit_slot = false;
        const bool has_fill_slot =
            i < context.fill_painter_slots.size() && context.fill_painter_slots[i] != kNativeNoPainterSlot;
        if (p.presentation_supplemental && has_fill_slot) {
            slot = live_order != kNativeNoPainterSlot ? live_order : context.fill_painter_slots[i];
            explicit_slot = true;
        } else if (live_order != kNativeNoPainterSlot) {
            slot = live_order;
            explicit_slot = true;
        } else {
            slot = p.painter_order;
        }

        const bool is_fill = p.source_class == SourceClass::screen_world_fill;
        bool camera_attached = false;
        if (context.player_near_plane_crossing) {
            if (p.source_class == SourceClass::player_vehicle) {
                camera_attached = true;
            } else if (is_fill) {
                camera_attached = !context.fill_touch_test || native_fill_touches_player(p, context.primitives);
            }
        }

        const bool live = !p.presentation_supplemental;
        const bool anchored = live || explicit_slot;
        bool unanchored_extra = false;
        bool static_detail = false;
        bool extended_underlay = false;
        if (!anchored) {
            // The world pass marks a catalog twin of a polygon the game drew this frame in
            // presentation_flag; a twin is neither detail nor underlay.
            const bool twin = p.presentation_flag;
            unanchored_extra = !twin;
            if (!twin) {
                if (p.coincident_detail_view_lift > 0.0f || p.palette == kDetailPalette ||
                    (emission.thin_coverage & 1u) != 0) {
                    static_detail = true;
                } else {
                    extended_underlay = p.extended_range_eligible;
                }
            }
        }

        const bool vehicle = p.source_class == SourceClass::player_vehicle ||
                             p.source_class == SourceClass::opponent_vehicle ||
                             p.source_class == SourceClass::menu_preview_3d;
        for (std::size_t d = draw_start; d < draws.size(); ++d) {
            NativeDraw& draw = draws[d];
            draw.primitive_index = i;
            draw.painter_depth_group = key;
            draw.has_painter_depth_group = key != 0;
            draw.painter_slot = slot;
            draw.explicit_painter_slot = explicit_slot;
            draw.painter_order = p.painter_order;
            draw.fill_edge_overlay = flag_at(context.fill_edge_overlay, i);
            draw.detail_fill_overlay = flag_at(context.detail_fill_overlay, i);
            draw.vehicle_class = vehicle;
            draw.player_vehicle = p.source_class == SourceClass::player_vehicle;
            draw.camera_attached_player = camera_attached;
            draw.live = live;
            draw.anchored = anchored;
            draw.unanchored_extra = unanchored_extra;
            draw.static_detail = static_detail;
            draw.extended_range_underlay = extended_underlay;
            draw.detail_palette = p.palette == kDetailPalette;
            draw.track_world = p.source_class == SourceClass::track_world;
            draw.opponent_vehicle = p.source_class == SourceClass::opponent_vehicle;
            draw.supplemental = p.presentation_supplemental;
        }
    }
}

}  // namespace tolmo
