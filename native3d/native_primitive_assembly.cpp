/*
 * Turns a range of scene primitives into raster vertices and draw records, appended in primitive
 * order. append_primitive_range first drops primitives that are not presentable or have neither 3
 * nor 4 vertices. It passes each remaining primitive, with its colour, anchor shift and the
 * frame's per-primitive products, to the emission. It then applies the detail depth lift, works
 * out the painter slot and class flags, and stamps them on every draw that primitive appended.
 * When the context carries a paint-order sink, the primitive's record in it is filled along the
 * way.
 */
#include "native3d/native_primitive_assembly.hpp"

#include <algorithm>

#include "native3d/geometry/native_corrections.hpp"
#include "native3d/geometry/native_emission.hpp"

namespace tolmo {

namespace {

using SourceClass = Native3dRenderBridge::SourceClass;

// Palette index treated as detail: it gets the default lift below, counts as static detail when
// unanchored, and sets detail_palette on its draws.
constexpr std::uint8_t kDetailPalette = 0x9F;
// View-depth lift given to a detail-palette primitive that carries no lift of its own.
constexpr float kDetailPaletteLift = 4096.0f;

// A product list shorter than the scene yields null for every primitive past its end, which the
// emission takes as the product being absent.
template <typename T>
const T* entry_or_null(std::span<const T> list, std::uint64_t i) {
    return i < list.size() ? &list[i] : nullptr;
}

// Indices past the list's end read as false, so a short flag list leaves the later primitives
// unflagged.
bool flag_at(std::span<const std::uint8_t> list, std::uint64_t i) {
    return i < list.size() && list[i] != 0;
}

// Colour, anchor shift and the frame's products of primitive i, handed to the emission, which
// appends the primitive's vertices and draws.
NativePrimitiveEmission emit_primitive(const NativeAssemblyContext& context, std::uint64_t i, float scale,
                                       std::vector<NativeRasterVertex>& vertices, std::vector<NativeDraw>& draws) {
    const Native3dNativeRenderConfig& config = *context.config;
    const Native3dScenePrimitive& p = context.primitives[i];
    // The palette indexes the CRAM span without a bounds check; the preparation requires 256 CRAM
    // entries before it assembles.
    const auto rgb = native_cram_rgb(context.cram[p.palette]);
    const std::int32_t shift = native_horplus_auxiliary_anchor_shift_x(p, context.layout);

    const NativeVertexPositionOverrides* overrides = entry_or_null(context.fill_edge_overrides, i);
    const Native3dScenePrimitive* partner = i < context.fill_partners.size() ? context.fill_partners[i] : nullptr;
    const NativeNormal* face = entry_or_null(context.face_normals, i);
    // Smooth, curved and subdivision products are handed on only while their mode is not off, so
    // any such products in the context are ignored when their mode is off.
    const NativeVertexNormals* smooth =
        config.smooth_geometry != Native3dSmoothGeometryMode::off ? entry_or_null(context.smooth_normals, i) : nullptr;
    const NativeVertexNormals* curved =
        config.curved_surfaces != Native3dCurvedSurfacesMode::off ? entry_or_null(context.curved_normals, i) : nullptr;
    const SubdivisionPrimitivePositions* subdivision = config.subdivision_surface != Native3dSubdivisionSurfaceMode::off
                                                           ? entry_or_null(context.subdivision_positions, i)
                                                           : nullptr;

    return append_native_primitive_geometry(p, rgb[0], rgb[1], rgb[2], vertices, draws, overrides, partner, face, shift,
                                            smooth, curved, subdivision, config, scale);
}

// draw_start and draw_end bracket the draws this primitive appended, so first_draw is a position
// in the draws vector the caller is filling.
void record_emission(Native3dPaintOrderDiagnostics* sink, std::uint64_t i, const NativePrimitiveEmission& emission,
                     std::size_t draw_start, std::size_t draw_end) {
    if (sink != nullptr) {
        // pipeline_primitives must already hold an entry for every primitive index; it is indexed
        // without a check.
        Native3dPaintOrderPipelinePrimitive& record = sink->pipeline_primitives[i];
        record.emitted = emission.emitted != 0;
        record.near_clipped = emission.near_clipped != 0;
        record.submitted_vertices = static_cast<std::int32_t>(emission.submitted_vertices);
        record.discard_reason = static_cast<std::uint8_t>(emission.discard_reason);
        record.first_draw = draw_start;
        record.draw_count = draw_end - draw_start;
    }
}

// With painter groups, lifts coincident detail off the surface it lies on and returns the
// primitive's painter depth-group key; 0 otherwise.
std::uint64_t apply_detail_lift_and_painter_key(const NativeAssemblyContext& context, std::uint64_t i,
                                                std::vector<NativeRasterVertex>& vertices, std::size_t vertex_start) {
    const Native3dScenePrimitive& p = context.primitives[i];
    std::uint64_t key = 0;
    // A nonzero draw_distance_maximum gates both the lift and the key. With it zero, no vertex
    // moves and every draw gets key 0, so has_painter_depth_group stays false.
    if (context.config->draw_distance_maximum != 0) {
        float lift = 0.0f;
        // The primitive's own lift wins over the palette. For example, lift 0 with palette 0x9F
        // gives 4096, while lift 12 gives 12 whatever the palette.
        if (p.coincident_detail_view_lift > 0.0f) {
            lift = p.coincident_detail_view_lift;
        } else if (p.palette == kDetailPalette) {
            lift = kDetailPaletteLift;
        }
        // Only the vertices this primitive appended, from vertex_start on, are lifted.
        if (lift > 0.0f) native_apply_detail_depth_lift(vertices, vertex_start, lift);
        // A primitive past the end of the group list gets key 0, the same as having no group.
        if (i < context.painter_depth_groups.size()) key = context.painter_depth_groups[i];
    }
    return key;
}

// The painter keys and class flags that every draw of one primitive carries.
struct DrawCompletion {
    // Painter depth-group key; 0 means the draws carry no group.
    std::uint64_t key = 0;
    std::uint32_t slot = 0;
    bool explicit_slot = false;
    bool camera_attached = false;
    // Set for primitives that are not presentation_supplemental.
    bool live = false;
    // Live, or supplemental with an explicit slot; only primitives that are not anchored go
    // through classify_unanchored.
    bool anchored = false;
    bool unanchored_extra = false;
    bool static_detail = false;
    bool extended_underlay = false;
    bool vehicle = false;
};

// The painter slot the primitive stands for, and whether it came from the game's live painter
// order or a fill group rather than the primitive's own painter order.
void assign_painter_slot(DrawCompletion& c, const NativeAssemblyContext& context, const Native3dScenePrimitive& p,
                         std::uint64_t i) {
    const std::uint32_t live_order = p.retail_live_painter_order;
    // A fill list shorter than the scene means no fill slot. kNativeNoPainterSlot marks "none" in
    // both the fill list and the live order.
    const bool has_fill_slot =
        i < context.fill_painter_slots.size() && context.fill_painter_slots[i] != kNativeNoPainterSlot;
    // For example, a supplemental primitive with fill slot 7 takes live order 3 if it has one,
    // else 7. A primitive with live order 3 takes 3 in every other case. With neither, the slot
    // falls back to painter_order and explicit_slot stays false.
    if (p.presentation_supplemental && has_fill_slot) {
        c.slot = live_order != kNativeNoPainterSlot ? live_order : context.fill_painter_slots[i];
        c.explicit_slot = true;
    } else if (live_order != kNativeNoPainterSlot) {
        c.slot = live_order;
        c.explicit_slot = true;
    } else {
        c.slot = p.painter_order;
    }
}

bool camera_attached_player(const NativeAssemblyContext& context, const Native3dScenePrimitive& p) {
    const bool is_fill = p.source_class == SourceClass::screen_world_fill;
    bool camera_attached = false;
    // Nothing is attached unless the player crosses the near plane. Then the player vehicle always
    // is, and a screen-world fill is attached when the touch test is off or the fill shares a view
    // position with the player.
    if (context.player_near_plane_crossing) {
        if (p.source_class == SourceClass::player_vehicle) {
            camera_attached = true;
        } else if (is_fill) {
            camera_attached = !context.fill_touch_test || native_fill_touches_player(p, context.primitives);
        }
    }
    return camera_attached;
}

// What an unanchored catalog polygon is: an extra beside the live geometry, static detail or an
// underlay of the extended range.
void classify_unanchored(DrawCompletion& c, const Native3dScenePrimitive& p, const NativePrimitiveEmission& emission) {
    if (!c.anchored) {
        // The world pass marks a catalog twin of a polygon the game drew this frame in
        // presentation_flag; a twin is neither detail nor underlay.
        const bool twin = p.presentation_flag;
        c.unanchored_extra = !twin;
        if (!twin) {
            // Detail takes priority: an explicit lift, the detail palette or bit 0 of
            // thin_coverage makes the primitive static detail. Only otherwise can
            // extended_range_eligible make it an underlay, so the two flags are never both set.
            if (p.coincident_detail_view_lift > 0.0f || p.palette == kDetailPalette ||
                (emission.thin_coverage & 1u) != 0) {
                c.static_detail = true;
            } else {
                c.extended_underlay = p.extended_range_eligible;
            }
        }
    }
}

void complete_draws(const NativeAssemblyContext& context, std::uint64_t i, const DrawCompletion& c,
                    std::vector<NativeDraw>& draws, std::size_t draw_start) {
    const Native3dScenePrimitive& p = context.primitives[i];
    // Every draw from draw_start to the end, that is every draw this primitive appended, gets the
    // same keys and flags.
    for (std::size_t d = draw_start; d < draws.size(); ++d) {
        NativeDraw& draw = draws[d];
        draw.primitive_index = i;
        draw.painter_depth_group = c.key;
        draw.has_painter_depth_group = c.key != 0;
        draw.painter_slot = c.slot;
        draw.explicit_painter_slot = c.explicit_slot;
        draw.painter_order = p.painter_order;
        draw.fill_edge_overlay = flag_at(context.fill_edge_overlay, i);
        draw.detail_fill_overlay = flag_at(context.detail_fill_overlay, i);
        draw.vehicle_class = c.vehicle;
        draw.player_vehicle = p.source_class == SourceClass::player_vehicle;
        draw.camera_attached_player = c.camera_attached;
        draw.live = c.live;
        draw.anchored = c.anchored;
        draw.unanchored_extra = c.unanchored_extra;
        draw.static_detail = c.static_detail;
        draw.extended_range_underlay = c.extended_underlay;
        draw.detail_palette = p.palette == kDetailPalette;
        draw.track_world = p.source_class == SourceClass::track_world;
        draw.opponent_vehicle = p.source_class == SourceClass::opponent_vehicle;
        draw.supplemental = p.presentation_supplemental;
    }
}

}  // namespace

// Unpacks three 5-bit fields, bits 0-4, 5-9 and 10-14, each scaled to 0-255 with truncating
// division; bit 15 is ignored. For example, 0x7FFF gives 255 in all three, and a field of 16 gives
// 16*255/31 = 131.
std::array<std::uint32_t, 3> native_cram_rgb(std::uint16_t entry) {
    return {(entry & 31u) * 255u / 31u, ((entry >> 5) & 31u) * 255u / 31u, ((entry >> 10) & 31u) * 255u / 31u};
}

bool native_fill_touches_player(const Native3dScenePrimitive& fill, std::span<const Native3dScenePrimitive> scene) {
    // At most four vertices are examined on either side. Each valid fill vertex is compared
    // against every player-vehicle vertex in the whole scene.
    const std::size_t fill_count = std::min<std::size_t>(fill.vertex_count, 4);
    for (std::size_t k = 0; k < fill_count; ++k) {
        // Builder positions flagged invalid are skipped, so a fill with none valid never touches
        // the player.
        if (!fill.builder_view_valid[k]) continue;
        for (const Native3dScenePrimitive& q : scene) {
            // Only fully correlated player-vehicle primitives with vertices are compared. A match
            // needs all three view coordinates to be exactly equal.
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
    // Output pixels per line of a 224-line picture: a viewport 672 high gives a scale of 3.
    const float scale = static_cast<float>(context.layout.viewport_height) / 224.0f;
    Native3dPaintOrderDiagnostics* sink = context.sink;
    // Primitives run in index order over [first, end), so vertices and draws come out in primitive
    // order.
    for (std::uint64_t i = first; i < end; ++i) {
        const Native3dScenePrimitive& p = context.primitives[i];
        NativeAssembledPrimitive assembled;
        const bool presentable = native3d_presentable_primitive(p);
        if (sink != nullptr) sink->pipeline_primitives[i].native_presentable = presentable;
        // Skipped primitives get discard reason 1. They still push a default, unassembled entry,
        // so emissions holds exactly one entry per index of the range.
        if (!presentable || (p.vertex_count != 3 && p.vertex_count != 4)) {
            if (sink != nullptr) sink->pipeline_primitives[i].discard_reason = 1;
            if (emissions != nullptr) emissions->push_back(assembled);
            continue;
        }

        // The sizes before the emission mark where this primitive's vertices and draws begin.
        const std::size_t vertex_start = vertices.size();
        const std::size_t draw_start = draws.size();
        const NativePrimitiveEmission emission = emit_primitive(context, i, scale, vertices, draws);
        assembled.assembled = true;
        assembled.emitted = emission.emitted;
        assembled.near_clipped = emission.near_clipped;
        assembled.submitted_vertices = emission.submitted_vertices;
        assembled.screen_vertices = emission.screen_vertices;
        if (emissions != nullptr) emissions->push_back(assembled);
        record_emission(sink, i, emission, draw_start, draws.size());

        DrawCompletion completion;
        // The lift runs before the empty-draw check and applies to any vertices the emission
        // appended, even when it appended no draws.
        completion.key = apply_detail_lift_and_painter_key(context, i, vertices, vertex_start);
        // A primitive with no draws gets no slot or flags; its audit record keeps only the
        // emission's outcome.
        if (draws.size() == draw_start) continue;

        assign_painter_slot(completion, context, p, i);
        completion.camera_attached = camera_attached_player(context, p);
        completion.live = !p.presentation_supplemental;
        completion.anchored = completion.live || completion.explicit_slot;
        classify_unanchored(completion, p, emission);
        // menu_preview_3d counts as a vehicle alongside both vehicle sources, while player_vehicle
        // alone sets player_vehicle on the draws.
        completion.vehicle = p.source_class == SourceClass::player_vehicle ||
                             p.source_class == SourceClass::opponent_vehicle ||
                             p.source_class == SourceClass::menu_preview_3d;
        complete_draws(context, i, completion, draws, draw_start);
    }
}

}  // namespace tolmo
