/*
 * Turns one scene primitive into raster vertices and draw records, appended to vertex and draw
 * vectors that the caller shares across primitives, and returns a record of what was emitted or
 * why it was discarded. The path runs as follows: a presentability check, then the face normal,
 * the microdetail material and the effect flags (or the debug tint), then one branch. Screen world
 * fills go to emit_fill, primitives touching the near plane go to emit_near_clipped, and the rest
 * are emitted flat or tessellated at the largest of three refinement levels. A sliver also gets a
 * quad one native pixel wide. Each draw's first_vertex indexes the shared vertex vector, so the
 * two vectors must be appended in step.
 */
#include "native3d/geometry/native_emission.hpp"

#include <algorithm>
#include <cmath>

#include "native3d/geometry/native_corrections.hpp"
#include "native3d/geometry/native_curved.hpp"
#include "native3d/geometry/native_tessellation.hpp"

namespace tolmo {

namespace {

using SourceClass = Native3dRenderBridge::SourceClass;

// kNearViewZ is the integer near bound in view z and kNearPlane the same value as a double. The
// kMicrodetailBits mask is kept alone on matched fill corners and cleared on clipped and thin-quad
// vertices.
constexpr std::int32_t kNearViewZ = 0x7000;
constexpr double kNearPlane = 28672.0;
constexpr double kInv2To32 = 2.3283064365386963e-10;
constexpr std::uint32_t kMicrodetailBits = 0xCu;

struct Colour {
    std::uint32_t red = 0;
    std::uint32_t green = 0;
    std::uint32_t blue = 0;
};

// The debug colour for each source class, at half intensity for supplemental primitives. Example:
// a supplemental player-vehicle primitive gets (0, 0, 127).
Colour tint_of(SourceClass source, bool supplemental) {
    const std::uint32_t full = supplemental ? 127u : 255u;
    switch (source) {
    case SourceClass::track_world: return {full, 0, 0};
    case SourceClass::player_vehicle: return {0, 0, full};
    case SourceClass::opponent_vehicle: return {0, full, 0};
    case SourceClass::auxiliary: return {full, 0, full};
    case SourceClass::screen_world_fill: return {full, full, 0};
    default: return {0, full, full};
    }
}

// Switches on the raw class values. 2, 3 and 5 get the target bit, the lightable flag and the
// vehicle flag; 0, 1 and 4 get the target bit and the lightable flag; 6 gets only the material;
// any other value gets the material and the lightable flag.
std::uint32_t effect_flags_of(SourceClass source, std::uint32_t material) {
    const std::uint32_t micro = material << kNativeEffectMicrodetailShift;
    const std::uint32_t target = native_geometry_target_bit(source) << kNativeEffectTargetShift;
    switch (static_cast<std::uint8_t>(source)) {
    case 6: return micro;
    case 2:
    case 3:
    case 5: return target | micro | kNativeEffectLightable | kNativeEffectVehicle;
    case 0:
    case 1:
    case 4: return target | micro | kNativeEffectLightable;
    default: return micro | kNativeEffectLightable;
    }
}

// What every vertex of one call shares.
struct Common {
    // Colour packed with red in the low byte and alpha in the high byte.
    std::uint32_t rgba = 0;
    std::int32_t screen_center_x = 0;
    std::int32_t screen_center_y = 0;
    // The flat normal used for both normals of each new vertex until a caller overwrites the
    // smooth one.
    NativeNormal face{};
};

NativeRasterVertex screen_vertex(const Common& common, float x, float y, float depth, std::uint32_t effect_flags) {
    NativeRasterVertex v;
    v.projected_x = x;
    v.projected_y = y;
    v.screen_center_x = common.screen_center_x;
    v.screen_center_y = common.screen_center_y;
    v.rgba = common.rgba;
    v.depth_ndc = depth;
    v.normal_x = v.smooth_normal_x = common.face[0];
    v.normal_y = v.smooth_normal_y = common.face[1];
    v.normal_z = v.smooth_normal_z = common.face[2];
    v.effect_flags = effect_flags;
    return v;
}

// first becomes a signed 32-bit index into the shared vertex vector.
void append_draw(std::vector<NativeDraw>& draws, std::uint32_t mode, std::size_t first, std::size_t count,
                 bool screen_world_fill) {
    NativeDraw d;
    d.mode = mode;
    d.first_vertex = static_cast<std::int32_t>(first);
    d.vertex_count = static_cast<std::uint32_t>(count);
    d.screen_world_fill = screen_world_fill ? 1 : 0;
    draws.push_back(d);
}

// A screen world fill's corners keep their game screen positions. A corner takes its depth and
// detail coordinates from the partner's matching vertex, matched on the builder view position, and
// each partner vertex matches at most once. If any corner fails to match, all matches are cleared,
// and unmatched corners go to depth 1 with no effect flags. With a null partner no match is made,
// so the partner is never read.
void emit_fill(const Native3dScenePrimitive& fill, const Native3dScenePrimitive* partner,
               const NativeVertexPositionOverrides* overrides, const Common& common, std::uint32_t effect_flags,
               std::vector<NativeRasterVertex>& vertices, std::vector<NativeDraw>& draws,
               NativePrimitiveEmission& result) {
    const std::size_t n = fill.vertex_count;
    // Which partner vertex gives each corner its world depth; all corners or none.
    std::array<int, 4> match{-1, -1, -1, -1};
    if (partner != nullptr && partner->vertex_count == fill.vertex_count) {
        std::array<bool, 4> taken{};
        bool all = true;
        // all is set false before each corner and true only on a match, so the first unmatched or
        // invalid corner ends the search.
        for (std::size_t j = 0; j < n && all; ++j) {
            all = false;
            if (!fill.builder_view_valid[j]) {
                break;
            }
            for (std::size_t k = 0; k < n; ++k) {
                const Native3dSceneVertex& v = partner->vertices[k];
                if (!taken[k] && v.view_x == fill.builder_view_x[j] && v.view_y == fill.builder_view_y[j] &&
                    std::max(v.view_z, kNearViewZ) == fill.builder_view_z[j]) {
                    taken[k] = true;
                    match[j] = static_cast<int>(k);
                    all = true;
                    break;
                }
            }
        }
        if (!all) {
            match.fill(-1);
        }
    }
    const auto pass = [&](const NativeVertexPositionOverrides* moved) {
        const std::size_t first = vertices.size();
        for (std::size_t j = 0; j < n; ++j) {
            const Native3dSceneVertex& corner = fill.vertices[j];
            float x = static_cast<float>(corner.px);
            float y = static_cast<float>(corner.py);
            if (moved != nullptr && (*moved)[j].valid != 0) {
                x = (*moved)[j].x;
                y = (*moved)[j].y;
            }
            NativeRasterVertex v;
            if (match[j] >= 0) {
                const Native3dSceneVertex& world = partner->vertices[static_cast<std::size_t>(match[j])];
                const double z = static_cast<double>(std::max(world.view_z, kNearViewZ));
                v = screen_vertex(common, x, y, native_depth_ndc(z), effect_flags & kMicrodetailBits);
                v.view_x = world.view_x;
                v.view_y = world.view_y;
                v.detail_u_over_z = static_cast<float>(static_cast<double>(world.x) / z);
                v.detail_v_over_z = static_cast<float>(static_cast<double>(world.z) / z);
            } else {
                v = screen_vertex(common, x, y, 1.0f, 0);
            }
            vertices.push_back(v);
        }
        append_draw(draws, n == 3 ? kNativeDrawTriangles : kNativeDrawTriangleFan, first, n, true);
        result.submitted_vertices += static_cast<std::uint32_t>(n);
        result.screen_vertices += static_cast<std::uint32_t>(n);
    };
    // The fill is always drawn once at its game positions. A second copy at the moved positions
    // follows only when one of its first n overrides is valid, and each pass adds its own draw and
    // counts.
    pass(nullptr);
    if (overrides != nullptr && std::any_of(overrides->begin(), overrides->begin() + static_cast<std::ptrdiff_t>(n),
                                            [](const NativeVertexPositionOverride& o) { return o.valid != 0; })) {
        pass(overrides);
    }
    result.emitted = 1;
    result.discard_reason = NativeDiscardReason::none;
}

// The projection numerator is the view z x projection scale of the first vertex beyond the near
// bound with a non-zero product; with none, the primitive is discarded. The polygon is clipped to
// z >= kNearPlane one edge at a time, emitting a crossing point and the current vertex when
// inside, so up to 2n points result. Example: z 20000 to 40000 crosses at t of about 0.434. All
// points project around vertex 0's centre.
void emit_near_clipped(const Native3dScenePrimitive& p, const Common& common, std::uint32_t effect_flags,
                       std::size_t first, std::vector<NativeRasterVertex>& vertices, std::vector<NativeDraw>& draws,
                       NativePrimitiveEmission& result) {
    struct Point {
        double x, y, z;
    };
    const std::size_t n = p.vertex_count;
    std::vector<Point> in;
    in.reserve(n);
    double numerator = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Native3dSceneVertex& v = p.vertices[i];
        in.push_back({static_cast<double>(v.view_x), static_cast<double>(v.view_y), static_cast<double>(v.view_z)});
        const double product = static_cast<double>(v.view_z) * static_cast<double>(v.projection_scale);
        if (numerator == 0.0 && v.view_z > kNearViewZ && product != 0.0) {
            numerator = product;
        }
    }
    if (numerator == 0.0) {
        result.discard_reason = NativeDiscardReason::no_projection_scale;
        return;
    }
    std::vector<Point> out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const Point& prev = in[(i + n - 1) % n];
        const Point& cur = in[i];
        const bool prev_in = prev.z >= kNearPlane;
        const bool cur_in = cur.z >= kNearPlane;
        if (prev_in != cur_in) {
            const double t = (kNearPlane - prev.z) / (cur.z - prev.z);
            out.push_back({prev.x + t * (cur.x - prev.x), prev.y + t * (cur.y - prev.y), kNearPlane});
        }
        if (cur_in) {
            out.push_back(cur);
        }
    }
    if (out.size() < 3) {
        result.discard_reason = NativeDiscardReason::clipped_away;
        return;
    }
    const double cx = static_cast<double>(p.vertices[0].center_x);
    const double cy = static_cast<double>(p.vertices[0].center_y);
    for (const Point& q : out) {
        const double x = std::fma(kInv2To32, numerator * q.x / q.z, cx);
        const double y = std::fma(kInv2To32, numerator * q.y / q.z, cy);
        vertices.push_back(screen_vertex(common, static_cast<float>(x), static_cast<float>(y), native_depth_ndc(q.z),
                                         effect_flags & ~kMicrodetailBits));
    }
    append_draw(draws, kNativeDrawTriangleFan, first, out.size(), false);
    result.emitted = 1;
    result.near_clipped = 1;
    result.submitted_vertices = static_cast<std::uint32_t>(out.size());
    result.screen_vertices = static_cast<std::uint32_t>(out.size());
    result.discard_reason = NativeDiscardReason::none;
}

// One vertex per corner at the game's screen position. Each carries the view position, projection
// scale and centre for later stages. Ambiguous corners turn subpixel placement off and are counted
// in screen_vertices. A view z below 2 is treated as 1 for the detail coordinates.
void emit_flat(const Native3dScenePrimitive& p, const Common& common, std::uint32_t effect_flags,
               const NativeVertexNormals* smooth_normals, std::size_t first, std::vector<NativeRasterVertex>& vertices,
               std::vector<NativeDraw>& draws, NativePrimitiveEmission& result) {
    const std::size_t n = p.vertex_count;
    for (std::size_t k = 0; k < n; ++k) {
        const Native3dSceneVertex& s = p.vertices[k];
        NativeRasterVertex v = screen_vertex(common, static_cast<float>(s.px), static_cast<float>(s.py),
                                             native_depth_ndc(static_cast<double>(s.view_z)), effect_flags);
        v.view_x = s.view_x;
        v.view_y = s.view_y;
        v.projection_scale = s.projection_scale;
        v.center_x = s.center_x;
        v.center_y = s.center_y;
        v.use_subpixel = s.ambiguous ? 0 : 1;
        if (smooth_normals != nullptr) {
            v.smooth_normal_x = (*smooth_normals)[k][0];
            v.smooth_normal_y = (*smooth_normals)[k][1];
            v.smooth_normal_z = (*smooth_normals)[k][2];
        }
        const double z = s.view_z < 2 ? 1.0 : static_cast<double>(s.view_z);
        v.detail_u_over_z = static_cast<float>(static_cast<double>(s.x) / z);
        v.detail_v_over_z = static_cast<float>(static_cast<double>(s.z) / z);
        if (s.ambiguous) {
            ++result.screen_vertices;
        }
        vertices.push_back(v);
    }
    append_draw(draws, n == 3 ? kNativeDrawTriangles : kNativeDrawTriangleFan, first, n, false);
    result.emitted = 1;
    result.discard_reason = NativeDiscardReason::none;
    result.submitted_vertices = static_cast<std::uint32_t>(n);
}

// Builds a quad along the longest pair's edge, offset h to each side along the unit normal (-dy,
// dx) / length. Example: scale 3 gives h = 1/6, so the quad is 1/3 game pixel, one native pixel,
// wide. Corners go a+, b+, b-, a- so that the fan stays convex. A zero or NaN length emits
// nothing, and emitted is not touched.
void emit_thin_quad(const Native3dScenePrimitive& p, const NativeThinCoverageInfo& thin, const Common& common,
                    std::uint32_t effect_flags, float scale, std::vector<NativeRasterVertex>& vertices,
                    std::vector<NativeDraw>& draws, NativePrimitiveEmission& result) {
    const double ax = thin.first_point[0];
    const double ay = thin.first_point[1];
    const double bx = thin.second_point[0];
    const double by = thin.second_point[1];
    const double dx = bx - ax;
    const double dy = by - ay;
    const double length = std::hypot(dx, dy);
    if (!(length > 0.0)) {
        return;
    }
    const double ux = -dy / length;
    const double uy = dx / length;
    const double h = 0.5 / std::max(static_cast<double>(scale), 1e-6);
    const float da =
        native_depth_toward_camera_ulps(native_depth_ndc(static_cast<double>(p.vertices[thin.first_index].view_z)), 4);
    const float db =
        native_depth_toward_camera_ulps(native_depth_ndc(static_cast<double>(p.vertices[thin.second_index].view_z)), 4);
    const std::size_t first = vertices.size();
    const double corners[4][2] = {
        {ax + h * ux, ay + h * uy}, {bx + h * ux, by + h * uy}, {bx - h * ux, by - h * uy}, {ax - h * ux, ay - h * uy}};
    const float depths[4] = {da, db, db, da};
    for (std::size_t i = 0; i < 4; ++i) {
        vertices.push_back(screen_vertex(common, static_cast<float>(corners[i][0]), static_cast<float>(corners[i][1]),
                                         depths[i], effect_flags & ~kMicrodetailBits));
    }
    append_draw(draws, kNativeDrawTriangleFan, first, 4, false);
    result.submitted_vertices += 4;
}

}  // namespace

// Values outside the listed enumerators map to "unknown".
const char* native_discard_reason_name(NativeDiscardReason reason) {
    switch (reason) {
    case NativeDiscardReason::none: return "none";
    case NativeDiscardReason::not_presentable: return "not_presentable";
    case NativeDiscardReason::no_projection_scale: return "no_projection_scale";
    case NativeDiscardReason::clipped_away: return "clipped_away";
    case NativeDiscardReason::not_emitted: return "not_emitted";
    }
    return "unknown";
}

NativePrimitiveEmission append_native_primitive_geometry(
    const Native3dScenePrimitive& primitive, std::uint32_t red, std::uint32_t green, std::uint32_t blue,
    std::vector<NativeRasterVertex>& vertices, std::vector<NativeDraw>& draws,
    const NativeVertexPositionOverrides* overrides, const Native3dScenePrimitive* partner,
    const NativeNormal* face_normal, std::int32_t horizontal_shift, const NativeVertexNormals* smooth_normals,
    const NativeVertexNormals* curved_normals, const SubdivisionPrimitivePositions* subdivision_positions,
    const Native3dNativeRenderConfig& config, float scale) {
    NativePrimitiveEmission result;
    if (!native3d_presentable_primitive(primitive)) {
        result.discard_reason = NativeDiscardReason::not_presentable;
        return result;
    }

    Common common;
    // The normal comes from the partner when there is one; otherwise a supplied face normal is
    // used. A fill, or a source with fewer than three corners, faces +z.
    if (partner != nullptr || face_normal == nullptr) {
        const Native3dScenePrimitive& s = partner != nullptr ? *partner : primitive;
        common.face = s.vertex_count >= 3 && s.source_class != SourceClass::screen_world_fill
                          ? native_primitive_face_normal(s)
                          : NativeNormal{0.0f, 0.0f, 1.0f};
    } else {
        common.face = *face_normal;
    }
    // With a partner, the material is judged on the partner's plane and class, not the
    // primitive's.
    const std::uint32_t material =
        native_microdetail_material(partner != nullptr ? *partner : primitive, red, green, blue);
    std::uint32_t effect_flags = effect_flags_of(primitive.source_class, material);
    Colour colour{red, green, blue};
    // The debug tint replaces the colour and clears every effect flag, so the tinted output is
    // unlit and has no microdetail.
    if (config.debug_source_tint != 0) {
        effect_flags = 0;
        colour = tint_of(primitive.source_class, primitive.presentation_supplemental);
    }
    // Example: (10, 20, 30) packs to 0xFF1E140A.
    common.rgba = colour.red | (colour.green << 8) | (colour.blue << 16) | (255u << 24);
    common.screen_center_x = std::int32_t{primitive.presentation_center_x} + horizontal_shift;
    common.screen_center_y = primitive.presentation_center_y;

    if (primitive.source_class == SourceClass::screen_world_fill) {
        emit_fill(primitive, partner, overrides, common, effect_flags, vertices, draws, result);
        return result;
    }

    const std::size_t n = primitive.vertex_count;
    // near means some corner is at or inside the near bound; inside means every corner lies in
    // 1..kNearViewZ. Clipping runs when a corner is near and the polygon is not wholly inside, or
    // is supplemental. Example: z values 100, 50000, 60000 are clipped.
    bool near = false;
    bool inside = true;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t z = primitive.vertices[i].view_z;
        near = near || z <= kNearViewZ;
        inside = inside && z >= 1 && z <= kNearViewZ;
    }
    // The thin result is recorded before the clip branch, but the clip branch returns early, so a
    // clipped sliver gets no thin quad.
    const NativeThinCoverageInfo thin = native_retail_thin_coverage_info(primitive, scale);
    result.thin_coverage = thin.thin;
    const std::size_t first = vertices.size();
    if (near && (!inside || primitive.presentation_supplemental)) {
        emit_near_clipped(primitive, common, effect_flags, first, vertices, draws, result);
        return result;
    }

    const unsigned tessellation = native_adaptive_tessellation_level(primitive, config.adaptive_tessellation,
                                                                     config.adaptive_tessellation_detailed, scale);
    const unsigned curved =
        native_curved_surfaces_level(primitive, config.curved_surfaces, config.curved_surfaces_detailed, scale);
    const unsigned subdivision = native_subdivision_surface_level(primitive, config.subdivision_surface,
                                                                  config.subdivision_surface_detailed, scale);
    bool bends = false;
    // Curving counts only when some corner's curved normal differs from the face normal (dot below
    // 0.9999) and no corner is ambiguous.
    if (curved > 0 && curved_normals != nullptr) {
        bool ambiguous = false;
        for (std::size_t k = 0; k < n; ++k) {
            ambiguous = ambiguous || primitive.vertices[k].ambiguous;
            const NativeNormal& c = (*curved_normals)[k];
            const NativeNormal& f = common.face;
            const float dot = std::fma(f[2], c[2], std::fma(f[0], c[0], f[1] * c[1]));
            bends = bends || dot < 0.9999f;
        }
        bends = bends && !ambiguous;
    }
    const unsigned level = std::max({tessellation, bends ? curved : 0u, subdivision});

    if (level == 0) {
        emit_flat(primitive, common, effect_flags, smooth_normals, first, vertices, draws, result);
    } else {
        // The first triangle starts with unit weights at corners 0, 1 and 2. A quad adds triangle
        // 0, 2, 3. Everything these calls append forms a single triangle-list draw.
        append_coplanar_tessellated_triangle_recursive(
            primitive, 0, 1, 2, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}, level, colour.red, colour.green,
            colour.blue, 255, common.screen_center_x, common.face, smooth_normals, curved_normals,
            subdivision_positions, config, effect_flags, vertices);
        if (n == 4) {
            append_coplanar_tessellated_triangle(primitive, 0, 2, 3, level, colour.red, colour.green, colour.blue, 255,
                                                 common.screen_center_x, common.face, smooth_normals, curved_normals,
                                                 subdivision_positions, config, effect_flags, vertices);
        }
        const std::size_t appended = vertices.size() - first;
        append_draw(draws, kNativeDrawTriangles, first, appended, false);
        result.emitted = 1;
        result.discard_reason = NativeDiscardReason::none;
        result.submitted_vertices = static_cast<std::uint32_t>(appended);
        // screen_vertices counts the ambiguous corners, as in the flat path.
        for (std::size_t k = 0; k < n; ++k) {
            result.screen_vertices += primitive.vertices[k].ambiguous ? 1u : 0u;
        }
    }
    // The sliver quad is appended after the polygon's own draw, as a separate fan.
    if (thin.thin != 0) {
        emit_thin_quad(primitive, thin, common, effect_flags, scale, vertices, draws, result);
    }
    return result;
}

}  // namespace tolmo
