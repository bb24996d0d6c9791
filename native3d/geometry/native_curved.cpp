/*
 * Chooses whether, how finely and how strongly the model-mesh polygons of cars and the menu
 * preview are curved, and evaluates the cubic point-normal patch that curves them. The three
 * presets return fixed thresholds, strengths and limits. Custom mode, and any other mode value,
 * reads 1-based levels from the detailed settings through small tables.
 * native_curved_displaced_point ties the pieces together: it turns linear weights into
 * perspective-correct ones, evaluates the patch, limits and scales the offset, clamps the depth
 * and projects the point the same way the game projects its vertices. The vector helpers are plain
 * value functions with no shared state.
 */
#include "native3d/geometry/native_curved.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/geometry/native_refinement_level.hpp"

namespace tolmo {
namespace {

using Source = Native3dRenderBridge::SourceClass;

// Custom-mode tables, indexed through level_index from 1-based detail levels: ten strengths, five
// displacement fractions, and the first and second size thresholds.
constexpr double kStrength[10] = {0.15, 0.25, 0.35, 0.45, 0.55, 0.62, 0.69, 0.75, 0.88, 1.0};
constexpr double kFraction[5] = {0.02, 0.035, 0.075, 0.1, 0.13};
constexpr double kLevel1[5] = {30, 20, 12, 9, 6};
constexpr double kLevel2[5] = {80, 60, 48, 34, 24};

// Maps a 1-based level into 0..size-1, clamping at both ends. Example: level 0 gives 0, and level
// 12 with size 10 gives 9.
std::size_t level_index(std::uint8_t level, std::size_t size) {
    return std::clamp<std::size_t>(level, 1, size) - 1;
}

NativePnVec3 divided(const NativePnVec3& a, double d) {
    return {a.x / d, a.y / d, a.z / d};
}

}  // namespace

bool native_model_surface_eligible(const Native3dScenePrimitive& primitive) {
    return primitive.source_class == Source::player_vehicle || primitive.source_class == Source::opponent_vehicle ||
           primitive.source_class == Source::menu_preview_3d;
}

// Off mode, and any class without a model mesh, is never curved. Custom mode consults the class's
// bit in target_mask; every other mode curves all eligible classes.
bool native_curved_surfaces_active_for(const Native3dScenePrimitive& primitive, Native3dCurvedSurfacesMode mode,
                                       const Native3dCurvedSurfacesDetailed& detailed) {
    if (mode == Native3dCurvedSurfacesMode::off || !native_model_surface_eligible(primitive)) {
        return false;
    }
    if (mode == Native3dCurvedSurfacesMode::custom) {
        return target_flag(detailed.target_mask, native_geometry_target_bit(primitive.source_class));
    }
    return true;
}

// Returns 0 unless the primitive is active and has three or four corners. size is the longest
// projected edge times scale, with a negative scale counted as 0. The presets supply one, two or
// three thresholds. Custom supplies two from kLevel1 and kLevel2, so detail_level 3 gives 12 and
// 48.
unsigned native_curved_surfaces_level(const Native3dScenePrimitive& primitive, Native3dCurvedSurfacesMode mode,
                                      const Native3dCurvedSurfacesDetailed& detailed, float scale) {
    if (!native_curved_surfaces_active_for(primitive, mode, detailed)) {
        return 0;
    }
    if (primitive.vertex_count != 3 && primitive.vertex_count != 4) {
        return 0;
    }
    const double size = std::max(double(scale), 0.0) * native_longest_projected_edge(primitive, false);
    NativeLevelThresholds thresholds;
    switch (mode) {
    case Native3dCurvedSurfacesMode::conservative: thresholds = {{12}, 1}; break;
    case Native3dCurvedSurfacesMode::balanced: thresholds = {{6, 32}, 2}; break;
    case Native3dCurvedSurfacesMode::aggressive: thresholds = {{3.5, 16, 48}, 3}; break;
    default:
        thresholds = {{kLevel1[level_index(detailed.detail_level, 5)], kLevel2[level_index(detailed.detail_level, 5)]},
                      2};
        break;
    }
    return native_level_for_size(size, thresholds);
}

// Custom example: strength_level 4 gives kStrength[3], 0.45, the same as the conservative preset.
double native_curved_strength(Native3dCurvedSurfacesMode mode, const Native3dCurvedSurfacesDetailed& detailed) {
    switch (mode) {
    case Native3dCurvedSurfacesMode::conservative: return 0.45;
    case Native3dCurvedSurfacesMode::balanced: return 0.75;
    case Native3dCurvedSurfacesMode::aggressive: return 1.0;
    default: return kStrength[level_index(detailed.strength_level, 10)];
    }
}

// Custom example: max_curvature_level 2 gives 0.035. The custom table reaches 0.13, above the
// aggressive preset's 0.12.
double native_curved_max_displacement_fraction(Native3dCurvedSurfacesMode mode,
                                               const Native3dCurvedSurfacesDetailed& detailed) {
    switch (mode) {
    case Native3dCurvedSurfacesMode::conservative: return 0.035;
    case Native3dCurvedSurfacesMode::balanced: return 0.075;
    case Native3dCurvedSurfacesMode::aggressive: return 0.12;
    default: return kFraction[level_index(detailed.max_curvature_level, 5)];
    }
}

NativePnVec3 native_pn_add(const NativePnVec3& a, const NativePnVec3& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

NativePnVec3 native_pn_sub(const NativePnVec3& a, const NativePnVec3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

NativePnVec3 native_pn_scale(const NativePnVec3& a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}

double native_pn_dot(const NativePnVec3& a, const NativePnVec3& b) {
    return std::fma(a.z, b.z, std::fma(a.x, b.x, a.y * b.y));
}

double native_pn_length(const NativePnVec3& a) {
    return std::sqrt(native_pn_dot(a, a));
}

// Computes (2 p_i + p_j - ((p_j - p_i) . n_i) n_i) / 3. Removing the n_i component is a true
// projection onto the tangent plane only when n_i has unit length.
NativePnVec3 native_pn_edge_control(const NativePnVec3& p_i, const NativePnVec3& p_j, const NativePnVec3& n_i) {
    const double along = native_pn_dot(native_pn_sub(p_j, p_i), n_i);
    const NativePnVec3 sum = native_pn_sub(native_pn_add(native_pn_scale(p_i, 2.0), p_j), native_pn_scale(n_i, along));
    return divided(sum, 3.0);
}

// Six edge control points and one centre point weight the cubic Bernstein terms. At (1, 0, 0)
// every term except p0's has a v or w factor, so the patch passes exactly through its corners.
NativePnVec3 native_pn_triangle_position(const NativePnVec3& p0, const NativePnVec3& p1, const NativePnVec3& p2,
                                         const NativePnVec3& n0, const NativePnVec3& n1, const NativePnVec3& n2,
                                         double u, double v, double w) {
    const NativePnVec3 b210 = native_pn_edge_control(p0, p1, n0);
    const NativePnVec3 b120 = native_pn_edge_control(p1, p0, n1);
    const NativePnVec3 b021 = native_pn_edge_control(p1, p2, n1);
    const NativePnVec3 b012 = native_pn_edge_control(p2, p1, n2);
    const NativePnVec3 b102 = native_pn_edge_control(p2, p0, n2);
    const NativePnVec3 b201 = native_pn_edge_control(p0, p2, n0);

    const NativePnVec3 edges =
        native_pn_add(native_pn_add(native_pn_add(b210, b120), native_pn_add(b021, b012)), native_pn_add(b102, b201));
    const NativePnVec3 e = divided(edges, 6.0);
    const NativePnVec3 centre = divided(native_pn_add(native_pn_add(p0, p1), p2), 3.0);
    // The centre control is E + (E - V) / 2, where E is the mean of the six edge controls and V is
    // the mean of the corners.
    const NativePnVec3 b111 = native_pn_add(e, divided(native_pn_sub(e, centre), 2.0));

    const double uu = u * u, vv = v * v, ww = w * w;
    NativePnVec3 position = native_pn_scale(p0, uu * u);
    position = native_pn_add(position, native_pn_scale(p1, vv * v));
    position = native_pn_add(position, native_pn_scale(p2, ww * w));
    position = native_pn_add(position, native_pn_scale(b210, 3.0 * uu * v));
    position = native_pn_add(position, native_pn_scale(b120, 3.0 * u * vv));
    position = native_pn_add(position, native_pn_scale(b201, 3.0 * uu * w));
    position = native_pn_add(position, native_pn_scale(b021, 3.0 * vv * w));
    position = native_pn_add(position, native_pn_scale(b102, 3.0 * u * ww));
    position = native_pn_add(position, native_pn_scale(b012, 3.0 * v * ww));
    position = native_pn_add(position, native_pn_scale(b111, 6.0 * u * v * w));
    return position;
}

// Since q is the sum of w_k / z_k, the corrected weights b sum to 1. The offset from linear to the
// patch is scaled by strength, then capped at max(1, shortest edge) x fraction. Example: shortest
// edge 500 and fraction 0.075 give a limit of 37.5, so an offset of length 50 is scaled by 0.75.
// The 1e-12 test avoids dividing by a zero length.
NativeCurvedPoint native_curved_displaced_point(const Native3dScenePrimitive& primitive, std::uint8_t ia,
                                                std::uint8_t ib, std::uint8_t ic, const NativePnVec3 (&corners)[3],
                                                const NativePnVec3 (&normals)[3], const double (&weights)[3], double q,
                                                const NativePnVec3& linear, double strength, double fraction) {
    double b[3];
    for (std::size_t k = 0; k < 3; ++k) {
        b[k] = (weights[k] / corners[k].z) / q;  // perspective-correct weights
    }
    const NativePnVec3 patch = native_pn_triangle_position(corners[0], corners[1], corners[2], normals[0], normals[1],
                                                           normals[2], b[0], b[1], b[2]);
    NativePnVec3 offset = native_pn_scale(native_pn_sub(patch, linear), strength);
    const double shortest = std::min({native_pn_length(native_pn_sub(corners[1], corners[0])),
                                      native_pn_length(native_pn_sub(corners[2], corners[1])),
                                      native_pn_length(native_pn_sub(corners[0], corners[2]))});
    const double limit = std::max(1.0, shortest) * fraction;
    const double length = native_pn_length(offset);
    if (length > limit && length > 1e-12) {
        offset = native_pn_scale(offset, limit / length);
    }
    NativeCurvedPoint out;
    out.position = native_pn_add(linear, offset);
    // A patch never passes in front of or far behind its corners.
    const double nearest = std::min({corners[0].z, corners[1].z, corners[2].z});
    const double farthest = std::max({corners[0].z, corners[1].z, corners[2].z});
    // The floor of at least 1 keeps z positive for the divisions below. Example: corner depths
    // 1000, 1200 and 1500 keep z within 940 to 1590.
    out.position.z = std::max(out.position.z, std::max(1.0, 0.94 * nearest));
    out.position.z = std::min(out.position.z, 1.06 * farthest);

    double numerator_sum = 0.0;
    double center_x_sum = 0.0;
    double center_y_sum = 0.0;
    for (const std::uint8_t k : {ia, ib, ic}) {
        const Native3dSceneVertex& v = primitive.vertices[k];
        const std::int64_t scale = v.projection_scale;
        // A corner whose view z is below 2 contributes its projection scale alone as the
        // numerator.
        numerator_sum += double(v.view_z < 2 ? scale : scale * std::int64_t(v.view_z));
        center_x_sum += double(v.center_x);
        center_y_sum += double(v.center_y);
    }
    // The mean numerator over the new depth, times 2^-32, converts view x and y into game pixels
    // around the mean centre.
    const double factor = numerator_sum / 3.0 / out.position.z;
    constexpr double kInv2To32 = 1.0 / 4294967296.0;
    out.projected_x = center_x_sum / 3.0 + out.position.x * factor * kInv2To32;
    out.projected_y = center_y_sum / 3.0 + out.position.y * factor * kInv2To32;
    const double z = out.position.z;
    // z is floored at 28672, so depth runs from -1 there through 0 at 57344 towards 1 far away.
    out.depth_ndc = float(1.0 - 57344.0 / (z < 28672.0 ? 28672.0 : z));
    return out;
}

}  // namespace tolmo
