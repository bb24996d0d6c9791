/*
 * Computes one face normal per primitive and, unless the mode is off, welded per-vertex normals.
 * Each vertex of an eligible primitive becomes an incident keyed by batch, transform entry, view
 * position, source class and palette. Sorting the incidents gathers each shared vertex into one
 * run. Within a run, an incident's normal is the average of the faces whose normals lie within the
 * mode's crease cosine of its own face, blended with the face normal by the mode's strength. Face
 * normals computed once by the caller can be passed in, and are read only by primitive index.
 */
#include "native3d/geometry/native_normals.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "native3d/geometry/native_raster_records.hpp"

namespace tolmo {
namespace {

using Source = Native3dRenderBridge::SourceClass;

constexpr NativeNormal kViewerNormal{0.0f, 0.0f, 1.0f};

// Normal strength by custom level 1 to 10; level 10 uses the averaged normal in place of the face
// normal.
constexpr double kStrength[10] = {0.15, 0.25, 0.35, 0.45, 0.55, 0.65, 0.75, 0.84, 0.92, 1.0};
// Cosines of 25, 35, 45, 55 and 75 degrees.
constexpr double kThreshold[5] = {0.90630779, 0.81915204, 0.70710678, 0.57357644, 0.25881905};

// Maps a 1-based level to an index into a table of `size` entries and clamps levels outside the
// range: level 0 gives index 0, and level 7 with size 5 gives index 4.
std::size_t level_index(std::uint8_t level, std::size_t size) {
    return std::clamp<std::size_t>(level, 1, size) - 1;
}

// Vehicle and preview models; their palette is zeroed in the weld key.
bool model_class(Source source) {
    return source == Source::player_vehicle || source == Source::opponent_vehicle || source == Source::menu_preview_3d;
}

// One vertex of an eligible primitive; the first seven fields are the weld key.
struct Incident {
    std::uint64_t batch_id;
    std::uint32_t transform_entry;
    std::int32_t view_x;
    std::int32_t view_y;
    std::int32_t view_z;
    std::uint8_t source_class;
    std::uint8_t palette;
    std::uint64_t primitive;
    std::uint8_t vertex;

    // Lexicographic tuple of the first seven fields; the primitive index and vertex slot are left
    // out, so all incidents at one shared vertex compare equal.
    auto key() const { return std::tie(batch_id, transform_entry, view_x, view_y, view_z, source_class, palette); }
};

float dot_f(const NativeNormal& a, const NativeNormal& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

}  // namespace

NativeNormal native_primitive_face_normal(const Native3dScenePrimitive& primitive) {
    // Fills are screen-space, so they take the viewer normal and no plane is built from their
    // vertices.
    if (primitive.vertex_count < 3 || primitive.source_class == Source::screen_world_fill) {
        return kViewerNormal;
    }
    const auto& v = primitive.vertices;
    const double e1[3] = {double(v[1].view_x) - double(v[0].view_x), double(v[1].view_y) - double(v[0].view_y),
                          double(v[1].view_z) - double(v[0].view_z)};
    const double e2[3] = {double(v[2].view_x) - double(v[0].view_x), double(v[2].view_y) - double(v[0].view_y),
                          double(v[2].view_z) - double(v[0].view_z)};
    // Cross product of (v1 - v0) and (v2 - v0) in double: v0 = (0,0,0), v1 = (1,0,0), v2 = (0,1,0)
    // gives (0,0,1). A fourth vertex plays no part.
    double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Written as a negated test so that a NaN length also falls back to the viewer normal, as
    // collinear or coincident vertices do.
    if (!(length > 1e-12)) {
        return kViewerNormal;
    }
    // Flipping by the sign of z makes the result independent of winding: (0,0,-1) turns into
    // (0,0,1).
    const double sign = n[2] < 0.0 ? -1.0 : 1.0;
    for (double& c : n) {
        c = c / length * sign;
    }
    return {float(n[0]), float(n[1]), float(n[2])};
}

std::vector<NativeNormal> build_native_face_normals(std::span<const Native3dScenePrimitive> primitives) {
    std::vector<NativeNormal> normals;
    normals.reserve(primitives.size());
    for (const Native3dScenePrimitive& primitive : primitives) {
        normals.push_back(native_primitive_face_normal(primitive));
    }
    return normals;
}

NativeSmoothResolved native_smooth_resolved(Native3dSmoothGeometryMode mode,
                                            const Native3dSmoothGeometryDetailed& detailed) {
    switch (mode) {
    // A smaller crease cosine smooths across wider angles: conservative welds faces within 35
    // degrees, balanced within 55 and aggressive within 75.
    case Native3dSmoothGeometryMode::off: return {0, 1.0f, 0.0f};
    case Native3dSmoothGeometryMode::conservative: return {kNativeTargetAllClasses, float(kThreshold[1]), 1.0f};
    case Native3dSmoothGeometryMode::aggressive: return {kNativeTargetAllClasses, float(kThreshold[4]), 1.0f};
    case Native3dSmoothGeometryMode::custom:
        return {detailed.target_mask, float(kThreshold[level_index(detailed.hard_edge_level, 5)]),
                float(kStrength[level_index(detailed.normal_strength_level, 10)])};
    case Native3dSmoothGeometryMode::balanced:
    default: return {kNativeTargetAllClasses, float(kThreshold[3]), 1.0f};
    }
}

std::vector<NativeVertexNormals> build_smooth_geometry_normals(std::span<const Native3dScenePrimitive> primitives,
                                                               Native3dSmoothGeometryMode mode,
                                                               const Native3dSmoothGeometryDetailed& detailed,
                                                               std::span<const NativeNormal> face_normals) {
    if (mode == Native3dSmoothGeometryMode::off) {
        return {};
    }
    std::vector<NativeNormal> computed;
    // `computed` lives until the function returns, so the span may point into it for the rest of
    // the call.
    if (face_normals.size() != primitives.size()) {
        computed = build_native_face_normals(primitives);
        face_normals = computed;
    }
    const NativeSmoothResolved resolved = native_smooth_resolved(mode, detailed);

    std::vector<NativeVertexNormals> result(primitives.size());
    for (std::size_t i = 0; i < primitives.size(); ++i) {
        // Each slot starts at the face normal. That value stays for unused slots, ineligible
        // primitives and incidents whose average fails.
        result[i].fill(face_normals[i]);
    }

    std::vector<Incident> incidents;
    incidents.reserve(primitives.size() * 4);
    for (std::size_t i = 0; i < primitives.size(); ++i) {
        const Native3dScenePrimitive& p = primitives[i];
        // Primitives with two or fewer vertices, non-presentable ones and classes outside the
        // target mask keep flat normals and never join a weld.
        if (!native3d_presentable_primitive(p) || p.vertex_count <= 2 ||
            !native_geometry_target_enabled(p, resolved.target_mask)) {
            continue;
        }
        // Differently coloured world faces keep their crease; a car's colours do not split it.
        const std::uint8_t palette = model_class(p.source_class) ? 0 : p.palette;
        for (std::uint8_t k = 0; k < p.vertex_count && k < 4; ++k) {
            const Native3dSceneVertex& v = p.vertices[k];
            incidents.push_back({p.batch_id, v.transform_entry, v.view_x, v.view_y, v.view_z,
                                 std::uint8_t(p.source_class), palette, i, k});
        }
    }
    // The stable sort keeps equal keys in primitive order, so the order of summation within a run,
    // and with it the float result, is fixed.
    std::stable_sort(incidents.begin(), incidents.end(),
                     [](const Incident& a, const Incident& b) { return a.key() < b.key(); });

    for (std::size_t begin = 0; begin < incidents.size();) {
        std::size_t end = begin + 1;
        while (end < incidents.size() && incidents[end].key() == incidents[begin].key()) {
            ++end;
        }
        for (std::size_t r = begin; r < end; ++r) {
            const NativeNormal& f = face_normals[incidents[r].primitive];
            double sum[3] = {0.0, 0.0, 0.0};
            std::size_t count = 0;
            // The loop includes the incident's own face. A primitive with two vertices under one
            // key contributes once for each of them.
            for (std::size_t g = begin; g < end; ++g) {
                const NativeNormal& other = face_normals[incidents[g].primitive];
                // Each face is compared with this incident's face, not with the others. Two faces
                // can both smooth with a middle face without smoothing with each other.
                if (dot_f(other, f) >= resolved.crease_cosine) {
                    for (int c = 0; c < 3; ++c) {
                        sum[c] += double(other[c]);
                    }
                    ++count;
                }
            }
            const double length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
            // If no face passed, or the passing normals sum to nearly zero, the slot keeps its
            // face normal.
            if (count == 0 || !(length > 1e-12)) {
                continue;
            }
            const double a[3] = {sum[0] / length, sum[1] / length, sum[2] / length};
            NativeNormal& slot = result[incidents[r].primitive][incidents[r].vertex];
            // At full strength the average is used as it is. Below full strength, the face normal
            // keeps weight 1 - strength.
            if (resolved.strength >= 0.9999f) {
                slot = {float(a[0]), float(a[1]), float(a[2])};
                continue;
            }
            const float keep = 1.0f - resolved.strength;
            double m[3];
            for (int c = 0; c < 3; ++c) {
                // For strength 0.15, f = (0,0,1) and a = (0.6,0,0.8), this gives (0.09, 0, 0.97),
                // which normalises to about (0.092, 0, 0.996).
                m[c] = double(keep * f[c]) + double(resolved.strength * float(a[c]));
            }
            const double m_length = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
            if (m_length > 1e-12) {
                slot = {float(m[0] / m_length), float(m[1] / m_length), float(m[2] / m_length)};
            }
        }
        begin = end;
    }
    return result;
}

}  // namespace tolmo
