/*
 * Expands one game triangle into raster records, optionally refined in place, and decides how far
 * to refine it. native_adaptive_tessellation_level and native_combined_tessellation_level choose a
 * level from projected size, curved-normal bending and the subdivision level.
 * append_coplanar_tessellated_triangle starts from the corner weights (1,0,0), (0,1,0), (0,0,1)
 * and splits recursively about centroids. native_tessellated_vertex makes each record: exact
 * corners go through corner_record so they match the unrefined output, and interior points are
 * interpolated perspective-correctly and may then be displaced by the curved-surface code.
 * Subdivision-moved corners replace the game's positions wherever they are valid.
 */
#include "native3d/geometry/native_tessellation.hpp"
#include "native3d/geometry/native_refinement_level.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "native3d/geometry/native_curved.hpp"

namespace tolmo {
namespace {

using Source = Native3dRenderBridge::SourceClass;

// Scales a screen offset that is 2^32 times too large, as view x times projection scale is, back
// to game pixels.
constexpr double kInv2To32 = 1.0 / 4294967296.0;
// Level-1 size thresholds for custom adaptive tessellation, indexed by activation_level 1 to 10;
// higher levels make refinement start at smaller sizes.
constexpr double kActivation[10] = {320, 260, 220, 180, 120, 95, 72, 54, 40, 28};

// The depth mapping of the raster records, with the near-plane test written as the game's
// integer comparison would read it.
float corner_depth(double z) {
    // Depth = 1 - 57344 / z with z held at 28672 or more: z = 28672 gives -1, z = 57344 gives 0,
    // and greater z approaches 1.
    return float(1.0 - 57344.0 / (z < 28672.0 ? 28672.0 : z));
}

// View z below 2 is read as 1 so the perspective divisions stay positive.
double vertex_depth(const Native3dSceneVertex& v) {
    return v.view_z < 2 ? 1.0 : double(v.view_z);
}

// Curved normals count only when they were supplied and the curved-surface settings make curving
// active for this primitive.
bool curved_normals_apply(const Native3dScenePrimitive& primitive, const NativeVertexNormals* curved_normals,
                          const Native3dNativeRenderConfig& config) {
    return curved_normals != nullptr &&
           native_curved_surfaces_active_for(primitive, config.curved_surfaces, config.curved_surfaces_detailed);
}

// Fields every record of one primitive shares; face is a reference, so a Common must not outlive
// the normal it was built from.
struct Common {
    std::int32_t screen_center_x;
    std::int32_t screen_center_y;
    std::uint32_t rgba;
    const NativeNormal& face;
    std::uint32_t effect_flags;

    void apply(NativeRasterVertex& out, const NativeNormal& smooth) const {
        out.screen_center_x = screen_center_x;
        out.screen_center_y = screen_center_y;
        out.rgba = rgba;
        out.normal_x = face[0];
        out.normal_y = face[1];
        out.normal_z = face[2];
        out.smooth_normal_x = smooth[0];
        out.smooth_normal_y = smooth[1];
        out.smooth_normal_z = smooth[2];
        out.effect_flags = effect_flags;
    }
};

// Null when no subdivision positions were given or this slot did not move.
const SubdivisionVertexPosition* moved_corner(const SubdivisionPrimitivePositions* positions, std::size_t k) {
    if (positions == nullptr || !(*positions)[k].valid) {
        return nullptr;
    }
    return &(*positions)[k];
}

// One record for an unrefined corner: a moved corner is reprojected from its moved position, an
// unmoved one keeps the game's own projection and depth.
NativeRasterVertex corner_record(const Native3dScenePrimitive& primitive, std::size_t k, const Common& common,
                                 const NativeVertexNormals* smooth_normals, const NativeVertexNormals* curved_normals,
                                 const SubdivisionPrimitivePositions* subdivision_positions,
                                 const Native3dNativeRenderConfig& config) {
    const Native3dSceneVertex& v = primitive.vertices[k];
    // Smooth normal priority: the given smooth normals, then curved normals whenever the curved
    // mode is not off, else the flat face normal.
    NativeNormal smooth = common.face;
    if (smooth_normals != nullptr) {
        smooth = (*smooth_normals)[k];
    } else if (curved_normals != nullptr && config.curved_surfaces != Native3dCurvedSurfacesMode::off) {
        smooth = (*curved_normals)[k];
    }

    NativeRasterVertex out;
    if (const SubdivisionVertexPosition* moved = moved_corner(subdivision_positions, k)) {
        // A moved corner is projected here with the corner's own perspective numerator.
        const double x = moved->x;
        const double y = moved->y;
        const double z = std::max(moved->z, 1.0);
        // numerator / z rescales the game's perspective to the moved depth: if the moved z equals
        // the original view z, factor is just projection_scale and the point lands where the
        // game's formula would put it.
        const double numerator = double(std::int64_t(v.projection_scale) * std::int64_t(v.view_z < 2 ? 1 : v.view_z));
        const double factor = numerator / z;
        out.view_x = std::int32_t(std::llround(x));
        out.view_y = std::int32_t(std::llround(y));
        out.projected_x = float(double(v.center_x) + x * factor * kInv2To32);
        out.projected_y = float(double(v.center_y) + y * factor * kInv2To32);
        out.use_subpixel = 0;
        out.depth_ndc = corner_depth(z);
        out.detail_u_over_z = float(double(v.x) / z);
        out.detail_v_over_z = float(double(v.z) / z);
    } else {
        // Unmoved corners copy the game's projection inputs, and non-ambiguous ones keep its
        // subpixel point.
        out.view_x = v.view_x;
        out.view_y = v.view_y;
        out.projection_scale = v.projection_scale;
        out.center_x = v.center_x;
        out.center_y = v.center_y;
        out.use_subpixel = v.ambiguous ? 0 : 1;
        out.projected_x = float(v.px);
        out.projected_y = float(v.py);
        out.depth_ndc = corner_depth(double(v.view_z));
        const double z = vertex_depth(v);
        out.detail_u_over_z = float(double(v.x) / z);
        out.detail_v_over_z = float(double(v.z) / z);
    }
    common.apply(out, smooth);
    return out;
}

}  // namespace

unsigned native_adaptive_tessellation_level(const Native3dScenePrimitive& primitive,
                                            Native3dAdaptiveTessellationMode mode,
                                            const Native3dAdaptiveTessellationDetailed& detailed, float scale) {
    if (mode == Native3dAdaptiveTessellationMode::off) {
        return 0;
    }
    // Only triangles and quads that are not screen fills are tessellated.
    if ((primitive.vertex_count != 3 && primitive.vertex_count != 4) ||
        primitive.source_class == Source::screen_world_fill) {
        return 0;
    }
    // Any mode other than off and the three presets is treated as custom, which also checks the
    // target mask.
    const bool custom = mode != Native3dAdaptiveTessellationMode::conservative &&
                        mode != Native3dAdaptiveTessellationMode::balanced &&
                        mode != Native3dAdaptiveTessellationMode::aggressive;
    if (custom && !native_geometry_target_enabled(primitive, detailed.target_mask)) {
        return 0;
    }
    // A quad is split along its 0-2 diagonal, so that diagonal is an edge of what is drawn.
    const double size = std::max(double(scale), 0.0) * native_longest_projected_edge(primitive, true);
    NativeLevelThresholds thresholds;
    switch (mode) {
    case Native3dAdaptiveTessellationMode::conservative: thresholds = {{180}, 1}; break;
    case Native3dAdaptiveTessellationMode::balanced: thresholds = {{120, 420}, 2}; break;
    case Native3dAdaptiveTessellationMode::aggressive: thresholds = {{60, 190, 480}, 3}; break;
    default: {
        // Custom thresholds are a, 3.5a and 7a: activation_level 5 gives 120, 420 and 840, with
        // the top level capped by subdivision_level 1 to 3.
        const double a = kActivation[std::clamp<std::size_t>(detailed.activation_level, 1, 10) - 1];
        thresholds = {{a, 3.5 * a, 7.0 * a}, std::clamp<int>(detailed.subdivision_level, 1, 3)};
        break;
    }
    }
    return native_level_for_size(size, thresholds);
}

unsigned native_combined_tessellation_level(const Native3dScenePrimitive& primitive, unsigned tessellation_level,
                                            unsigned curved_level, unsigned subdivision_level,
                                            const NativeNormal& face_normal,
                                            const NativeVertexNormals* curved_normals) {
    // A primitive bends when any of its first four curved normals has a dot product below 0.9999
    // with the face normal; a single ambiguous corner cancels the bend.
    bool bends = false;
    if (curved_normals != nullptr) {
        bool ambiguous = false;
        const std::size_t n = std::min<std::size_t>(primitive.vertex_count, 4);
        for (std::size_t k = 0; k < n; ++k) {
            ambiguous = ambiguous || primitive.vertices[k].ambiguous;
            const NativeNormal& c = (*curved_normals)[k];
            const float dot = std::fma(c[0], face_normal[0], std::fma(c[1], face_normal[1], c[2] * face_normal[2]));
            bends = bends || dot < 0.9999f;
        }
        bends = bends && !ambiguous;
    }
    // The deepest of the three requests wins; curving contributes only when the primitive bends.
    return std::max({tessellation_level, bends ? curved_level : 0u, subdivision_level});
}

NativeTessellationBarycentric native_tessellation_centroid(const NativeTessellationBarycentric& a,
                                                           const NativeTessellationBarycentric& b,
                                                           const NativeTessellationBarycentric& c) {
    return {(a.a + b.a + c.a) / 3.0, (a.b + b.b + c.b) / 3.0, (a.c + b.c + c.c) / 3.0};
}

// Starts the recursion with the three corners as exact unit weights, which is what lets
// native_tessellated_vertex recognise them later.
void append_coplanar_tessellated_triangle(const Native3dScenePrimitive& primitive, std::uint8_t ia, std::uint8_t ib,
                                          std::uint8_t ic, std::uint32_t level, std::uint32_t red, std::uint32_t green,
                                          std::uint32_t blue, std::uint32_t alpha, std::int32_t screen_center_x,
                                          const NativeNormal& face_normal, const NativeVertexNormals* smooth_normals,
                                          const NativeVertexNormals* curved_normals,
                                          const SubdivisionPrimitivePositions* subdivision_positions,
                                          const Native3dNativeRenderConfig& config, std::uint32_t effect_flags,
                                          std::vector<NativeRasterVertex>& out) {
    append_coplanar_tessellated_triangle_recursive(
        primitive, ia, ib, ic, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}, level, red, green, blue, alpha,
        screen_center_x, face_normal, smooth_normals, curved_normals, subdivision_positions, config, effect_flags, out);
}

void append_coplanar_tessellated_triangle_recursive(
    const Native3dScenePrimitive& primitive, std::uint8_t ia, std::uint8_t ib, std::uint8_t ic,
    const NativeTessellationBarycentric& a, const NativeTessellationBarycentric& b,
    const NativeTessellationBarycentric& c, std::uint32_t level, std::uint32_t red, std::uint32_t green,
    std::uint32_t blue, std::uint32_t alpha, std::int32_t screen_center_x, const NativeNormal& face_normal,
    const NativeVertexNormals* smooth_normals, const NativeVertexNormals* curved_normals,
    const SubdivisionPrimitivePositions* subdivision_positions, const Native3dNativeRenderConfig& config,
    std::uint32_t effect_flags, std::vector<NativeRasterVertex>& out) {
    // Each level splits a triangle into three about its centroid, keeping the parent's winding, so
    // level L appends 3^L triangles: level 2 gives 9 triangles and 27 records.
    if (level > 0) {
        const NativeTessellationBarycentric g = native_tessellation_centroid(a, b, c);
        const NativeTessellationBarycentric* corners[3][3] = {{&a, &b, &g}, {&b, &c, &g}, {&c, &a, &g}};
        for (const auto& t : corners) {
            append_coplanar_tessellated_triangle_recursive(
                primitive, ia, ib, ic, *t[0], *t[1], *t[2], level - 1, red, green, blue, alpha, screen_center_x,
                face_normal, smooth_normals, curved_normals, subdivision_positions, config, effect_flags, out);
        }
        return;
    }
    // At level 0 the three weight sets become records in order, one triangle per three appended
    // records.
    for (const NativeTessellationBarycentric* w : {&a, &b, &c}) {
        out.push_back(native_tessellated_vertex(primitive, ia, ib, ic, w->a, w->b, w->c, red, green, blue, alpha,
                                                screen_center_x, face_normal, smooth_normals, curved_normals,
                                                subdivision_positions, config, effect_flags));
    }
}

NativeRasterVertex native_tessellated_vertex(const Native3dScenePrimitive& primitive, std::uint8_t ia, std::uint8_t ib,
                                             std::uint8_t ic, double w0, double w1, double w2, std::uint32_t red,
                                             std::uint32_t green, std::uint32_t blue, std::uint32_t alpha,
                                             std::int32_t screen_center_x, const NativeNormal& face_normal,
                                             const NativeVertexNormals* smooth_normals,
                                             const NativeVertexNormals* curved_normals,
                                             const SubdivisionPrimitivePositions* subdivision_positions,
                                             const Native3dNativeRenderConfig& config, std::uint32_t effect_flags) {
    // Colour is packed with red in the low byte and alpha in the high byte.
    const Common common{screen_center_x, primitive.presentation_center_y, red | green << 8 | blue << 16 | alpha << 24,
                        face_normal, effect_flags};
    const std::size_t corner_index[3] = {ia, ib, ic};
    const double w[3] = {w0, w1, w2};
    // Weights equal to exactly 1, 0, 0 arise only for the original corners, passed unchanged
    // through the recursion; they reuse corner_record so shared corners match across primitives
    // and levels.
    for (std::size_t k = 0; k < 3; ++k) {
        if (w[k] == 1.0 && w[(k + 1) % 3] == 0.0 && w[(k + 2) % 3] == 0.0) {
            return corner_record(primitive, corner_index[k], common, smooth_normals, curved_normals,
                                 subdivision_positions, config);
        }
    }

    // Corner positions, screen points and model detail coordinates.
    NativePnVec3 p[3];
    double sx[3], sy[3], mx[3], mz[3];
    for (std::size_t k = 0; k < 3; ++k) {
        const Native3dSceneVertex& v = primitive.vertices[corner_index[k]];
        mx[k] = double(v.x);
        mz[k] = double(v.z);
        // A moved corner's screen point comes from the same reprojection corner_record uses; an
        // unmoved one uses the game's integer point.
        if (const SubdivisionVertexPosition* moved = moved_corner(subdivision_positions, corner_index[k])) {
            p[k] = {moved->x, moved->y, std::max(moved->z, 1.0)};
            const NativeRasterVertex corner = corner_record(primitive, corner_index[k], common, smooth_normals,
                                                            curved_normals, subdivision_positions, config);
            sx[k] = double(corner.projected_x);
            sy[k] = double(corner.projected_y);
        } else {
            p[k] = {double(v.view_x), double(v.view_y), vertex_depth(v)};
            const auto point = native_projected_point(v);  // the integer point of an ambiguous vertex
            sx[k] = point.first;
            sy[k] = point.second;
        }
    }
    // Screen position is interpolated linearly in screen space, matching how the rasteriser spans
    // the corners.
    double screen_x = w[0] * sx[0] + w[1] * sx[1] + w[2] * sx[2];
    double screen_y = w[0] * sy[0] + w[1] * sy[1] + w[2] * sy[2];

    // Perspective-correct position and detail coordinates; depth linear in the corners' depths.
    const double q = w[0] / p[0].z + w[1] / p[1].z + w[2] / p[2].z;
    double z = q > 1e-12 ? 1.0 / q : p[0].z;
    double x = z * (w[0] * p[0].x / p[0].z + w[1] * p[1].x / p[1].z + w[2] * p[2].x / p[2].z);
    double y = z * (w[0] * p[0].y / p[0].z + w[1] * p[1].y / p[1].z + w[2] * p[2].y / p[2].z);
    // Without a usable q the position and detail coordinates fall back to corner 0.
    double u = mx[0];
    double dv = mz[0];
    if (q > 1e-12) {
        u = z * (w[0] * mx[0] / p[0].z + w[1] * mx[1] / p[1].z + w[2] * mx[2] / p[2].z);
        dv = z * (w[0] * mz[0] / p[0].z + w[1] * mz[1] / p[1].z + w[2] * mz[2] / p[2].z);
    }
    // Depth is the weighted sum of the corners' mapped depths, not the mapping of the interpolated
    // z, so it stays linear across the triangle in screen space.
    double depth_sum = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
        depth_sum += w[k] * double(corner_depth(p[k].z));
    }
    float depth = float(depth_sum);

    const bool curved = curved_normals_apply(primitive, curved_normals, config);
    const bool any_ambiguous =
        primitive.vertices[ia].ambiguous || primitive.vertices[ib].ambiguous || primitive.vertices[ic].ambiguous;
    // Curved displacement replaces position, screen point and depth together, and is skipped when
    // any of the three corners is ambiguous or q is unusable.
    if (curved && !any_ambiguous && q > 1e-12) {
        NativePnVec3 n[3];
        for (std::size_t k = 0; k < 3; ++k) {
            const NativeNormal& c = (*curved_normals)[corner_index[k]];
            n[k] = {double(c[0]), double(c[1]), double(c[2])};
        }
        const NativeCurvedPoint moved = native_curved_displaced_point(
            primitive, ia, ib, ic, p, n, w, q, {x, y, z},
            native_curved_strength(config.curved_surfaces, config.curved_surfaces_detailed),
            native_curved_max_displacement_fraction(config.curved_surfaces, config.curved_surfaces_detailed));
        x = moved.position.x;
        y = moved.position.y;
        z = moved.position.z;
        screen_x = moved.projected_x;
        screen_y = moved.projected_y;
        depth = moved.depth_ndc;
    }

    // Interior smooth normals blend the same source corner_record would choose, using the curved
    // normals only when curving applies, and are summed with the weights as they stand.
    const NativeVertexNormals* normals = smooth_normals != nullptr ? smooth_normals : curved ? curved_normals : nullptr;
    double smooth[3] = {0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < 3; ++k) {
        const NativeNormal& nk = normals != nullptr ? (*normals)[corner_index[k]] : face_normal;
        for (int c = 0; c < 3; ++c) {
            smooth[c] += w[k] * double(nk[c]);
        }
    }

    NativeRasterVertex out;
    out.view_x = std::int32_t(std::llround(x));
    out.view_y = std::int32_t(std::llround(y));
    out.projected_x = float(screen_x);
    out.projected_y = float(screen_y);
    out.use_subpixel = 0;
    out.depth_ndc = depth;
    // Detail coordinates are divided by z held at 1 or more, as the corner records store them.
    out.detail_u_over_z = float(u / std::max(z, 1.0));
    out.detail_v_over_z = float(dv / std::max(z, 1.0));
    common.apply(out, {float(smooth[0]), float(smooth[1]), float(smooth[2])});
    return out;
}

}  // namespace tolmo
