/*
 * Computes, for one course, a small offset along the normal of each polygon that lies on a larger,
 * nearly coplanar polygon, so that it sits just in front of that polygon. Every triangle or quad
 * of each distinct course model becomes a DetailLiftPolygon record holding its plane, bounds,
 * extent and projected area. The records are bucketed into a grid of cubic cells 256 units on a
 * side and then visited from largest area to smallest, so a base's lift is final before any
 * smaller polygon reads it. Lifts are written into the table by asset index and command index, and
 * course_detail_lifts caches one table per course index.
 */
#include "visibility/course_detail_lifts.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <unordered_map>

#include "visibility/world_catalog_caches.hpp"

namespace tolmo {
namespace {

using Vec3 = std::array<double, 3>;

// Cell indices are floor(coordinate / 256). For example, a bound of 300 falls in cell 1 and a
// bound of -10 falls in cell -1.
constexpr double kCellScale = 0.00390625;  // 1 / 256 model units
// A polygon whose box spans more cells than this is never put in the grid and is never processed.
// It therefore gets no lift and serves as no base, which keeps grid work bounded.
constexpr std::int64_t kMaxCells = 4096;

Vec3 sub(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
double length(const Vec3& a) {
    return std::sqrt(dot(a, a));
}

// The two coordinates kept when the normal's dominant axis is dropped, in x, y, z order.
std::array<int, 2> kept_axes(const Vec3& n) {
    // Ties go to x, then y. A normal of (0, 1, 0) drops y and keeps {0, 2}. Dropping the largest
    // component keeps the projected area of a non-degenerate polygon nonzero.
    const double ax = std::fabs(n[0]), ay = std::fabs(n[1]), az = std::fabs(n[2]);
    if (ax >= ay && ax >= az) return {1, 2};
    if (ay >= az) return {0, 2};
    return {0, 1};
}

// An inclusive box of cell indices on each axis.
struct CellRange {
    std::array<std::int64_t, 3> lo{};
    std::array<std::int64_t, 3> hi{};

    // For example, lo (0,0,0) and hi (1,0,2) give 2 * 1 * 3 = 6 cells.
    std::int64_t cells() const { return (hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1); }
};

CellRange cell_range(const DetailLiftPolygon& p) {
    CellRange r;
    for (int a = 0; a < 3; ++a) {
        r.lo[a] = std::int64_t(std::floor(p.bounds_min[a] * kCellScale));
        r.hi[a] = std::int64_t(std::floor(p.bounds_max[a] * kCellScale));
    }
    return r;
}

// Equal cell triples always give equal keys, so grid insertion and lookup agree.
std::uint64_t cell_key(std::int64_t cx, std::int64_t cy, std::int64_t cz) {
    return (std::uint64_t(cx) << 42) ^ (std::uint64_t(std::uint32_t(cy)) << 21) ^ std::uint64_t(std::uint32_t(cz));
}

// A candidate can share several cells with a polygon and so be reached more than once; the caller
// deduplicates with `visited`.
template <typename F>
void for_each_cell(const CellRange& r, F&& f) {
    for (std::int64_t cx = r.lo[0]; cx <= r.hi[0]; ++cx)
        for (std::int64_t cy = r.lo[1]; cy <= r.hi[1]; ++cy)
            for (std::int64_t cz = r.lo[2]; cz <= r.hi[2]; ++cz) f(cell_key(cx, cy, cz));
}

// Separating-axis overlap of two convex polygons in the plane of `axes`.
bool overlaps(const DetailLiftPolygon& u, const DetailLiftPolygon& c, const std::array<int, 2>& axes) {
    // Vertex k of p, projected onto the two kept axes.
    auto point = [&](const DetailLiftPolygon& p, int k) {
        return std::array<double, 2>{p.vertices[std::size_t(k)][std::size_t(axes[0])],
                                     p.vertices[std::size_t(k)][std::size_t(axes[1])]};
    };
    // Each edge of `owner`, including the wrap from the last vertex back to vertex 0 through k %
    // n, supplies a candidate separating axis. Edges shorter than 1e-6 in the projected plane give
    // no axis and are skipped.
    auto separated_by_edges_of = [&](const DetailLiftPolygon& owner) {
        const int n = owner.vertex_count;
        for (int k = 1; k <= n; ++k) {
            const auto a = point(owner, k - 1);
            const auto b = point(owner, k % n);
            const double da = b[0] - a[0], db = b[1] - a[1];
            if (da * da + db * db <= 1e-12) continue;
            auto project = [&](const DetailLiftPolygon& p, double& lo, double& hi) {
                lo = INFINITY;
                hi = -INFINITY;
                for (int i = 0; i < p.vertex_count; ++i) {
                    const auto q = point(p, i);
                    // Projection onto (-db, da), which is perpendicular to the edge. For example,
                    // an edge along (1, 0) gives s = q[1].
                    const double s = -db * q[0] + da * q[1];
                    lo = std::min(lo, s);
                    hi = std::max(hi, s);
                }
            };
            double ulo, uhi, clo, chi;
            project(u, ulo, uhi);
            project(c, clo, chi);
            // An interval overlap of 1e-9 or less counts as separated, so polygons that only touch
            // at an edge or a vertex do not overlap.
            if (std::min(uhi, chi) - std::max(ulo, clo) <= 1e-9) return true;
        }
        return false;
    };
    // The two convex polygons overlap only if no edge of either one separates them.
    return !separated_by_edges_of(u) && !separated_by_edges_of(c);
}

}  // namespace

CourseDetailLiftTable build_course_detail_lifts(const RetailWorldCatalog& catalog,
                                                const RetailWorldCourseCatalog& course) {
    // There is one list per catalog asset. Assets that are not in the course keep an empty list.
    CourseDetailLiftTable result(catalog.assets.size());

    std::vector<DetailLiftPolygon> records;
    records.reserve(4096);
    // Duplicate and out-of-range course asset indices are skipped, so each model is recorded at
    // most once.
    std::vector<std::uint8_t> seen(catalog.assets.size(), 0);
    for (const std::uint16_t asset_index : course.asset_indices) {
        if (asset_index >= catalog.assets.size() || seen[asset_index]) continue;
        seen[asset_index] = 1;
        const RetailModelAsset& asset = catalog.assets[asset_index];
        const std::vector<RetailModelPrimitive>& decoded = decoded_world_commands(catalog, asset_index, asset);
        // The list is sized to every decoded command, so the command index doubles as the slot
        // index. Commands that are not polygons keep (0, 0, 0).
        result[asset_index].assign(decoded.size(), std::array<float, 3>{0.0f, 0.0f, 0.0f});
        for (std::size_t c = 0; c < decoded.size(); ++c) {
            const RetailModelPrimitive& polygon = decoded[c];
            // Only triangles and quads are used, and a polygon with any index past the model's
            // vertex list is dropped.
            if (polygon.count != 3 && polygon.count != 4) continue;
            bool inside = true;
            for (std::size_t j = 0; j < polygon.count; ++j)
                inside = inside && polygon.indices[j] < asset.vertices.size();
            if (!inside) continue;

            DetailLiftPolygon r;
            r.asset_index = asset_index;
            r.command_index = std::uint16_t(c);
            r.vertex_count = polygon.count;
            for (std::size_t j = 0; j < polygon.count; ++j) {
                const RetailModelVertex& v = asset.vertices[polygon.indices[j]];
                r.vertices[j] = {double(v.x), double(v.y), double(v.z)};
            }
            const Vec3& v0 = r.vertices[0];
            // The normal comes from the first three vertices. For a quad whose first three are
            // collinear, the edge pairs (1, 3) and then (2, 3) from v0 are tried. A triangle with
            // a zero normal is dropped.
            Vec3 n = cross(sub(r.vertices[1], v0), sub(r.vertices[2], v0));
            if (length(n) <= 1e-9 && r.vertex_count == 4) {
                n = cross(sub(r.vertices[1], v0), sub(r.vertices[3], v0));
                if (length(n) <= 1e-9) n = cross(sub(r.vertices[2], v0), sub(r.vertices[3], v0));
            }
            const double len = length(n);
            if (len <= 1e-9) continue;
            r.normal = {n[0] / len, n[1] / len, n[2] / len};
            // The plane is the set of points p with dot(normal, p) == plane_d.
            r.plane_d = dot(r.normal, v0);
            r.plane_valid = true;

            r.bounds_min = r.bounds_max = v0;
            // The largest squared distance between any two vertices. Its root is the extent; a
            // unit square gives sqrt(2).
            double widest = 0.0;
            for (int i = 0; i < r.vertex_count; ++i) {
                for (int a = 0; a < 3; ++a) {
                    r.bounds_min[std::size_t(a)] =
                        std::min(r.bounds_min[std::size_t(a)], r.vertices[std::size_t(i)][std::size_t(a)]);
                    r.bounds_max[std::size_t(a)] =
                        std::max(r.bounds_max[std::size_t(a)], r.vertices[std::size_t(i)][std::size_t(a)]);
                }
                for (int k = i + 1; k < r.vertex_count; ++k) {
                    const Vec3 d = sub(r.vertices[std::size_t(i)], r.vertices[std::size_t(k)]);
                    widest = std::max(widest, dot(d, d));
                }
            }
            // The negated test also rejects NaN.
            if (!(widest > 0.0)) continue;
            r.extent = std::sqrt(widest);

            const auto axes = kept_axes(r.normal);
            // The shoelace sum over the kept axes is twice the projected area. For example, (0,0),
            // (2,0), (0,2) gives twice = 4, so area = 2.
            double twice = 0.0;
            for (int i = 0; i < r.vertex_count; ++i) {
                const Vec3& a = r.vertices[std::size_t(i)];
                const Vec3& b = r.vertices[std::size_t((i + 1) % r.vertex_count)];
                twice += a[std::size_t(axes[0])] * b[std::size_t(axes[1])] -
                         b[std::size_t(axes[0])] * a[std::size_t(axes[1])];
            }
            r.area = std::fabs(twice) * 0.5;
            if (!(r.area > 0.0)) continue;
            records.push_back(r);
        }
    }

    const std::size_t count = records.size();
    std::vector<CellRange> ranges(count);
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> grid;
    for (std::size_t i = 0; i < count; ++i) {
        ranges[i] = cell_range(records[i]);
        // Oversized polygons are left out of every bucket.
        if (ranges[i].cells() > kMaxCells) continue;
        for_each_cell(ranges[i], [&](std::uint64_t key) { grid[key].push_back(std::uint32_t(i)); });
    }

    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    // Descending area, with equal areas kept in record order. Because a base must be strictly
    // larger, polygons of equal area never lift each other.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return records[a].area > records[b].area; });

    // `visited` stops a candidate reached through several cells from being tested twice for the
    // same u. `touched` lists what to reset, so the reset costs only what was set.
    std::vector<double> lift(count, 0.0);
    std::vector<std::uint8_t> visited(count, 0);
    std::vector<std::uint32_t> touched;
    for (const std::uint32_t u : order) {
        if (ranges[u].cells() > kMaxCells) continue;
        const DetailLiftPolygon& pu = records[u];
        double best = 0.0;
        bool based = false;
        for_each_cell(ranges[u], [&](std::uint64_t key) {
            const auto found = grid.find(key);
            if (found == grid.end()) return;
            for (const std::uint32_t c : found->second) {
                if (c == u || visited[c]) continue;
                visited[c] = 1;
                touched.push_back(c);
                const DetailLiftPolygon& pc = records[c];
                // Strictly larger area means c came earlier in `order`, so lift[c] is already
                // final.
                if (!(pc.area > pu.area)) continue;
                // The normals must face the same way and lie within about 11.5 degrees of each
                // other (a cosine of at least 0.98).
                if (!(dot(pc.normal, pu.normal) >= 0.98)) continue;
                double e = 0.0;
                for (int i = 0; i < pu.vertex_count; ++i)
                    e = std::max(e, std::fabs(dot(pc.normal, pu.vertices[std::size_t(i)]) - pc.plane_d));
                const double smaller = std::min(pc.extent, pu.extent);
                // u must lie within 3% of the smaller extent. For example, extents of 100 and 40
                // allow e up to 1.2.
                if (!(e <= 0.03 * smaller)) continue;
                if (!overlaps(pu, pc, kept_axes(pc.normal))) continue;
                // The candidate is the distance to the plane, plus the base's own lift, plus a
                // step of 0.4% of the smaller extent with a minimum of 0.5. For example, e = 0.2,
                // lift[c] = 0.6 and smaller = 40 give 0.2 + 0.6 + 0.5 = 1.3.
                const double candidate = std::max(e, 0.0) + lift[c] + std::max(0.004 * smaller, 0.5);
                // The largest candidate over all bases wins.
                if (!based || candidate > best) best = candidate;
                based = true;
            }
        });
        // Without any qualifying base, the polygon has no lift.
        lift[u] = based ? best : 0.0;
        for (const std::uint32_t c : touched) visited[c] = 0;
        touched.clear();
    }

    for (std::size_t i = 0; i < count; ++i) {
        // Only positive lifts are written. Each is scaled along the polygon's own normal and
        // stored as floats.
        if (!(lift[i] > 0.0)) continue;
        const DetailLiftPolygon& r = records[i];
        result[r.asset_index][r.command_index] = {float(lift[i] * r.normal[0]), float(lift[i] * r.normal[1]),
                                                  float(lift[i] * r.normal[2])};
    }
    return result;
}

const CourseDetailLiftTable& course_detail_lifts(const RetailWorldCatalog& catalog,
                                                 const RetailWorldCourseCatalog& course) {
    // Keyed by course index alone: a later call for the same index returns the first table,
    // whatever catalog it passes. References into a std::map stay valid when later entries are
    // added.
    static std::map<std::uint16_t, CourseDetailLiftTable> cache;
    const auto found = cache.find(course.course_index);
    if (found != cache.end()) return found->second;
    return cache.emplace(course.course_index, build_course_detail_lifts(catalog, course)).first->second;
}

}  // namespace tolmo
