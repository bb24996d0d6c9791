/*
 * Gives the car models a subdivision look by moving their shared corners, and picks how finely
 * each model primitive is refined. build_subdivision_surface_positions takes the whole scene span
 * and welds the corners of qualifying primitives by SubdivisionVertexKey. Welding gives each
 * welded vertex its neighbour list and one face normal per corner that uses it. Then one pass
 * moves each welded vertex with relaxed(), reading only unmoved positions, and copies the results
 * back into one four-slot entry per primitive, in span order. native_subdivision_surface_level
 * turns a primitive's projected size into a level, and native_camera_attached_player_shell scans
 * the same span for player-car corners close in front of the camera.
 */
#include "native3d/geometry/native_subdivision.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "native3d/geometry/native_normals.hpp"
#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/geometry/native_refinement_level.hpp"

namespace tolmo {
namespace {

using Source = Native3dRenderBridge::SourceClass;

// Custom-mode tables: kRelax is indexed by relaxation_level 1 to 10, kMovement, kHardEdge and the
// two level thresholds by their levels 1 to 5, all through level_index.
constexpr double kRelax[10] = {0.1, 0.2, 0.3, 0.35, 0.45, 0.55, 0.65, 0.75, 0.84, 0.92};
constexpr double kMovement[5] = {0.02, 0.04, 0.085, 0.11, 0.145};
constexpr double kHardEdge[5] = {0.1, 0.25, 0.45, 0.7, 0.85};
constexpr double kLevel1[5] = {28, 18, 12, 9, 6};
constexpr double kLevel2[5] = {90, 68, 52, 38, 28};

// Clamps a 1-based level into 1..size and makes it 0-based, so level 0 reads index 0 and level 7
// with size 5 reads index 4.
std::size_t level_index(std::uint8_t level, std::size_t size) {
    return std::clamp<std::size_t>(level, 1, size) - 1;
}

bool model_class(Source source) {
    return source == Source::player_vehicle || source == Source::opponent_vehicle || source == Source::menu_preview_3d;
}

// Only player, opponent and menu-preview models with 3 or 4 vertices qualify; custom mode also
// needs the class's bit set in target_mask.
bool class_qualifies(const Native3dScenePrimitive& p, Native3dSubdivisionSurfaceMode mode,
                     const Native3dSubdivisionSurfaceDetailed& detailed) {
    if (!model_class(p.source_class)) {
        return false;
    }
    if (mode == Native3dSubdivisionSurfaceMode::custom &&
        !target_flag(detailed.target_mask, native_geometry_target_bit(p.source_class))) {
        return false;
    }
    return p.vertex_count == 3 || p.vertex_count == 4;
}

struct Parameters {
    double relax;
    double movement;
    double hard_edge;
};

// The three presets are fixed; custom and any other mode reach the default branch and read the
// tables by the detailed levels.
Parameters parameters(Native3dSubdivisionSurfaceMode mode, const Native3dSubdivisionSurfaceDetailed& detailed) {
    switch (mode) {
    case Native3dSubdivisionSurfaceMode::conservative: return {0.35, 0.04, 0.7};
    case Native3dSubdivisionSurfaceMode::balanced: return {0.65, 0.085, 0.25};
    case Native3dSubdivisionSurfaceMode::aggressive: return {0.9, 0.14, 0.1};
    default:
        return {kRelax[level_index(detailed.relaxation_level, 10)],
                kMovement[level_index(detailed.max_movement_level, 5)],
                kHardEdge[level_index(detailed.hard_edge_level, 5)]};
    }
}

// position is the unwelded view position as doubles; neighbours holds welded indices without
// duplicates; face_normals gets one entry per primitive corner mapped here; ambiguous is set if
// any merged source vertex was.
struct WeldedVertex {
    double position[3];
    std::vector<std::int32_t> neighbours;
    std::vector<NativeNormal> face_normals;
    bool ambiguous = false;
};

double distance(const double a[3], const double b[3]) {
    const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// Returns an invalid position, which leaves the corner where it is, for ambiguous vertices, fewer
// than 3 neighbours or faces, a zero normal sum, or a crease; otherwise a Loop-rule move scaled by
// relax and capped in length.
SubdivisionVertexPosition relaxed(const WeldedVertex& vertex, const std::vector<WeldedVertex>& welded,
                                  const Parameters& parameters) {
    const std::size_t n = vertex.neighbours.size();
    // Open borders, slivers and ambiguous matches stay where the game put them.
    if (vertex.ambiguous || n < 3 || vertex.face_normals.size() < 3) {
        return {};
    }
    double sum[3] = {0.0, 0.0, 0.0};
    for (const NativeNormal& normal : vertex.face_normals) {
        for (int c = 0; c < 3; ++c) {
            sum[c] += double(normal[c]);
        }
    }
    const double sum_length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    if (!(sum_length > 1e-12)) {
        return {};
    }
    const double average[3] = {sum[0] / sum_length, sum[1] / sum_length, sum[2] / sum_length};
    // Each face normal must lie within the hard-edge cone of the average: with conservative 0.7, a
    // face whose normal has a dot product below 0.7 with the average pins the vertex.
    for (const NativeNormal& normal : vertex.face_normals) {
        const double dot =
            double(normal[0]) * average[0] + double(normal[1]) * average[1] + double(normal[2]) * average[2];
        if (dot < parameters.hard_edge) {
            return {};  // a crease
        }
    }

    const double* p = vertex.position;
    // Loop weights: n = 3 gives beta 3/16 and keep 7/16; n = 6 gives beta 1/16 and keep 10/16, so
    // keep plus n times beta is always 1.
    const double beta = n == 3 ? 3.0 / 16.0 : 3.0 / (8.0 * double(n));
    double neighbour_sum[3] = {0.0, 0.0, 0.0};
    double shortest = 0.0;
    bool first = true;
    for (const std::int32_t index : vertex.neighbours) {
        const double* q = welded[std::size_t(index)].position;
        for (int c = 0; c < 3; ++c) {
            neighbour_sum[c] += q[c];
        }
        const double d = distance(p, q);
        shortest = first ? d : std::min(shortest, d);
        first = false;
    }
    const double keep = 1.0 - double(n) * beta;
    double offset[3];
    for (int c = 0; c < 3; ++c) {
        // loop - p equals beta times (neighbour sum - n p), the pull towards the neighbours'
        // centre; relax scales it, 0.65 in balanced mode.
        const double loop = keep * p[c] + beta * neighbour_sum[c];
        offset[c] = (loop - p[c]) * parameters.relax;
    }
    // The cap grows with the shortest edge but never falls below movement itself: balanced 0.085
    // with a shortest edge of 200 allows 17 units, with an edge of 0.5 only 0.085.
    const double limit = parameters.movement * (shortest > 1.0 ? shortest : 1.0);
    const double length = std::sqrt(offset[0] * offset[0] + offset[1] * offset[1] + offset[2] * offset[2]);
    if (length > limit && length > 1e-12) {
        for (double& c : offset) {
            c = c * (limit / length);
        }
    }
    return {p[0] + offset[0], p[1] + offset[1], p[2] + offset[2], true};
}

}  // namespace

// Folds the batch id's two halves together, then mixes in each remaining key field with a
// hash-combine step; equal keys give equal hashes, as unordered_map needs.
std::size_t SubdivisionVertexKeyHash::operator()(const SubdivisionVertexKey& key) const {
    std::uint64_t h = key.batch_id ^ (key.batch_id >> 32);
    const std::uint64_t values[5] = {key.transform_entry, std::uint32_t(key.view_x), std::uint32_t(key.view_y),
                                     std::uint32_t(key.view_z), key.source_class};
    for (const std::uint64_t value : values) {
        h ^= value + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
    return std::size_t(h);
}

std::vector<SubdivisionPrimitivePositions> build_subdivision_surface_positions(
    std::span<const Native3dScenePrimitive> primitives, Native3dSubdivisionSurfaceMode mode,
    const Native3dSubdivisionSurfaceDetailed& detailed) {
    if (mode == Native3dSubdivisionSurfaceMode::off || primitives.empty()) {
        return {};
    }
    std::vector<WeldedVertex> welded;
    std::unordered_map<SubdivisionVertexKey, std::int32_t, SubdivisionVertexKeyHash> index_of;
    // slots[i][k] is the welded index of corner k of primitive i, or -1 when the primitive was
    // skipped or has no such corner.
    std::vector<std::array<std::int32_t, 4>> slots(primitives.size(), {-1, -1, -1, -1});

    for (std::size_t i = 0; i < primitives.size(); ++i) {
        const Native3dScenePrimitive& p = primitives[i];
        if (!native3d_presentable_primitive(p) || !class_qualifies(p, mode, detailed)) {
            continue;
        }
        const NativeNormal face = native_primitive_face_normal(p);
        for (std::size_t k = 0; k < p.vertex_count; ++k) {
            const Native3dSceneVertex& v = p.vertices[k];
            const SubdivisionVertexKey key{p.batch_id, v.transform_entry, v.view_x,
                                           v.view_y,   v.view_z,          std::uint8_t(p.source_class)};
            // The first corner with a key creates the welded vertex from its view position; later
            // equal keys reuse it, so corners weld only within one batch, transform and source
            // class.
            auto [it, created] = index_of.try_emplace(key, std::int32_t(welded.size()));
            if (created) {
                WeldedVertex vertex;
                vertex.position[0] = double(v.view_x);
                vertex.position[1] = double(v.view_y);
                vertex.position[2] = double(v.view_z);
                welded.push_back(std::move(vertex));
            }
            WeldedVertex& vertex = welded[std::size_t(it->second)];
            slots[i][k] = it->second;
            vertex.face_normals.push_back(face);
            vertex.ambiguous = vertex.ambiguous || v.ambiguous;
        }
        // Links the welded ends of each outline edge both ways; an edge whose two corners welded
        // to one vertex is skipped, so a vertex never lists itself.
        for (std::size_t k = 0; k < p.vertex_count; ++k) {
            const std::int32_t a = slots[i][k];
            const std::int32_t b = slots[i][(k + 1) % p.vertex_count];
            if (a == b) {
                continue;
            }
            auto link = [&](std::int32_t from, std::int32_t to) {
                auto& list = welded[std::size_t(from)].neighbours;
                if (std::find(list.begin(), list.end(), to) == list.end()) {
                    list.push_back(to);
                }
            };
            link(a, b);
            link(b, a);
        }
    }

    // One pass: every result reads only the unmoved welded positions.
    const Parameters params = parameters(mode, detailed);
    std::vector<SubdivisionVertexPosition> moved;
    moved.reserve(welded.size());
    for (const WeldedVertex& vertex : welded) {
        moved.push_back(relaxed(vertex, welded, params));
    }

    std::vector<SubdivisionPrimitivePositions> result(primitives.size());
    for (std::size_t i = 0; i < primitives.size(); ++i) {
        const Native3dScenePrimitive& p = primitives[i];
        // Primitives that failed the presentable check still have slots of -1 here, which the
        // index test below leaves as invalid positions.
        if (!class_qualifies(p, mode, detailed)) {
            continue;
        }
        for (std::size_t k = 0; k < p.vertex_count; ++k) {
            const std::int32_t index = slots[i][k];
            if (index >= 0 && moved[std::size_t(index)].valid) {
                result[i][k] = moved[std::size_t(index)];
            }
        }
    }
    return result;
}

unsigned native_subdivision_surface_level(const Native3dScenePrimitive& primitive, Native3dSubdivisionSurfaceMode mode,
                                          const Native3dSubdivisionSurfaceDetailed& detailed, float scale) {
    if (mode == Native3dSubdivisionSurfaceMode::off || !class_qualifies(primitive, mode, detailed)) {
        return 0;
    }
    // A negative scale counts as 0, which gives a size of 0.
    const double size = std::max(double(scale), 0.0) * native_longest_projected_edge(primitive, false);
    NativeLevelThresholds thresholds;
    switch (mode) {
    case Native3dSubdivisionSurfaceMode::conservative: thresholds = {{20}, 1}; break;
    case Native3dSubdivisionSurfaceMode::balanced: thresholds = {{12, 52}, 2}; break;
    case Native3dSubdivisionSurfaceMode::aggressive: thresholds = {{8, 34, 88}, 3}; break;
    default:
        // Custom detail levels share one index for both thresholds: detail_level 3 gives 12 and 52
        // for levels 1 and 2.
        thresholds = {{kLevel1[level_index(detailed.detail_level, 5)], kLevel2[level_index(detailed.detail_level, 5)]},
                      2};
        break;
    }
    return native_level_for_size(size, thresholds);
}

bool native_camera_attached_player_shell(std::span<const Native3dScenePrimitive> primitives) {
    for (const Native3dScenePrimitive& p : primitives) {
        if (p.source_class != Source::player_vehicle || !native3d_presentable_primitive(p)) {
            continue;
        }
        // At most four corners are read, and any one with view z from 1 through 0x6FFF is enough.
        for (std::size_t k = 0; k < p.vertex_count && k < 4; ++k) {
            const std::int32_t z = p.vertices[k].view_z;
            if (z >= 1 && z <= 0x6FFF) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace tolmo
