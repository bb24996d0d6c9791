/*
 * Geometry on track primitives in source (world) coordinates and in projected screen coordinates.
 * It fits a plane through a triangle or quad, then measures how far vertices lie from that plane
 * or from another primitive's screen points. It flattens polygons onto the two axes the plane's
 * normal affects least, tests two flat convex polygons for overlap by separating axes, and
 * computes polygon areas, including a screen polygon clipped to a convex one. A caller first gets
 * a plane from native_source_plane and passes it to the flattening, overlap and area functions.
 * Products use fused multiply-add throughout, and nothing holds state.
 */
#include "native3d/geometry/native_source_plane.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tolmo {

namespace {

using Vec3 = std::array<double, 3>;

// 2^-32, the same factor as 1 / 4294967296.
constexpr double kInv2To32 = 2.3283064365386963e-10;

Vec3 source_position(const Native3dSceneVertex& v) {
    return {static_cast<double>(v.x), static_cast<double>(v.y), static_cast<double>(v.z)};
}

Vec3 sub(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// Differences of products as one rounding each, as the plane solve of the game's tools does.
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {std::fma(a[1], b[2], -(a[2] * b[1])), std::fma(a[2], b[0], -(a[0] * b[2])),
            std::fma(a[0], b[1], -(a[1] * b[0]))};
}

double dot(const Vec3& a, const Vec3& b) {
    // Summed as nested fma, x first, so only the last product is added with a single rounding per
    // step.
    return std::fma(a[2], b[2], std::fma(a[1], b[1], a[0] * b[0]));
}

double length(const Vec3& a) {
    return std::sqrt(dot(a, a));
}

std::size_t used_vertices(const Native3dScenePrimitive& p) {
    return std::min<std::size_t>(p.vertex_count, 4);
}

double coordinate(const Native3dSceneVertex& v, int axis) {
    return axis == 0 ? static_cast<double>(v.x) : axis == 1 ? static_cast<double>(v.y) : static_cast<double>(v.z);
}

using Flat = NativeProjectedPoint;

// Keeps the two coordinates named by the axes and drops the third. It returns how many of the at
// most four entries of out were filled.
std::size_t flatten(const Native3dScenePrimitive& p, NativeDominantAxes axes, std::array<Flat, 4>& out) {
    const std::size_t n = used_vertices(p);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = {coordinate(p.vertices[i], axes.u), coordinate(p.vertices[i], axes.v)};
    }
    return n;
}

// False when some edge of `edges` gives an axis on which the two point sets overlap by 1e-9 or less.
bool no_separating_edge(std::span<const Flat> edges, std::span<const Flat> a, std::span<const Flat> b) {
    const std::size_t edge_count = edges.size();
    for (std::size_t i = 1; i <= edge_count; ++i) {
        const Flat& from = edges[i - 1];
        const Flat& to = edges[i % edge_count];
        const double du = to.x - from.x;
        const double dv = to.y - from.y;
        // Zero-length edges (repeated corners) give no axis and are skipped.
        if (std::fma(du, du, dv * dv) <= 1e-12) {
            continue;
        }
        // Projects onto the edge's perpendicular (-dv, du), so one projected value is shared by
        // every point on the edge line.
        const auto project = [&](const Flat& p) { return std::fma(p.y, du, -(p.x * dv)); };
        double min_a = std::numeric_limits<double>::infinity();
        double max_a = -min_a;
        double min_b = min_a;
        double max_b = -min_a;
        for (const Flat& p : a) {
            const double t = project(p);
            min_a = std::min(min_a, t);
            max_a = std::max(max_a, t);
        }
        for (const Flat& p : b) {
            const double t = project(p);
            min_b = std::min(min_b, t);
            max_b = std::max(max_b, t);
        }
        // Overlap of 1e-9 or less counts as separation, so polygons that only share an edge or
        // corner are not reported as overlapping.
        if (std::min(max_a, max_b) - std::max(min_a, min_b) <= 1e-9) {
            return false;
        }
    }
    return true;
}

}  // namespace

NativeSourcePlane native_source_plane(const Native3dScenePrimitive& primitive) {
    NativeSourcePlane plane;
    // Only triangles and quads get a plane. Any other count returns a plane with valid left false.
    if (primitive.vertex_count != 3 && primitive.vertex_count != 4) {
        return plane;
    }
    const Vec3 p0 = source_position(primitive.vertices[0]);
    const Vec3 p1 = source_position(primitive.vertices[1]);
    const Vec3 p2 = source_position(primitive.vertices[2]);
    // The normal comes from the corner at vertex 0, unnormalized. Its length is twice the area of
    // triangle 0-1-2.
    Vec3 n = cross(sub(p1, p0), sub(p2, p0));
    double len = length(n);
    if (len <= 1e-9) {
        if (primitive.vertex_count != 4) {
            return plane;
        }
        // A quad whose first corner triangle is degenerate still has a plane through its others.
        const Vec3 p3 = source_position(primitive.vertices[3]);
        // The fallbacks try triangles 0-1-3 and then 0-2-3. If all three are degenerate, the plane
        // stays invalid.
        n = cross(sub(p1, p0), sub(p3, p0));
        len = length(n);
        if (len <= 1e-9) {
            n = cross(sub(p2, p0), sub(p3, p0));
            len = length(n);
            if (len <= 1e-9) {
                return plane;
            }
        }
    }
    const Vec3 unit = {n[0] / len, n[1] / len, n[2] / len};
    plane.normal_x = unit[0];
    plane.normal_y = unit[1];
    plane.normal_z = unit[2];
    // The plane is unit · x = distance, measured from vertex 0.
    plane.distance = dot(unit, p0);
    plane.valid = true;
    return plane;
}

NativeProjectedPoint native_projected_point(const Native3dScenePrimitive& primitive, std::uint8_t vertex) {
    // Vertex indices above 3 read the fourth vertex.
    const Native3dSceneVertex& v = primitive.vertices[std::min<std::size_t>(vertex, 3)];
    // Screen fills and ambiguous vertices use their integer screen point rather than a projection.
    if (primitive.source_class == Native3dRenderBridge::SourceClass::screen_world_fill || v.ambiguous) {
        return {static_cast<double>(v.px), static_cast<double>(v.py)};
    }
    const double scale = static_cast<double>(v.projection_scale);
    return {std::fma(static_cast<double>(v.view_x) * scale, kInv2To32, static_cast<double>(v.center_x)),
            std::fma(static_cast<double>(v.view_y) * scale, kInv2To32, static_cast<double>(v.center_y))};
}

double projected_distance_squared(NativeProjectedPoint a, NativeProjectedPoint b) {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    return std::fma(dx, dx, dy * dy);
}

double native_source_plane_distance(const Native3dScenePrimitive& primitive, const NativeSourcePlane& plane) {
    const Vec3 normal = {plane.normal_x, plane.normal_y, plane.normal_z};
    double worst = 0.0;
    // This is the largest absolute offset of any used vertex from the plane, and 0 when there is
    // none.
    for (std::size_t i = 0; i < used_vertices(primitive); ++i) {
        worst = std::max(worst, std::abs(dot(normal, source_position(primitive.vertices[i])) - plane.distance));
    }
    return worst;
}

// The measure is one-sided and squared. For each vertex of a, it finds the squared screen distance
// to the nearest vertex of b and keeps the worst. If every vertex of a lies on some vertex of b
// the result is 0, even when b has extra vertices.
double native_screen_vertex_distance(const Native3dScenePrimitive& a, const Native3dScenePrimitive& b) {
    double worst = 0.0;
    for (std::size_t i = 0; i < used_vertices(a); ++i) {
        const NativeProjectedPoint pa = native_projected_point(a, static_cast<std::uint8_t>(i));
        double nearest = std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < used_vertices(b); ++k) {
            nearest = std::min(nearest,
                               projected_distance_squared(pa, native_projected_point(b, static_cast<std::uint8_t>(k))));
        }
        worst = std::max(worst, nearest);
    }
    return worst;
}

// For valid planes the normals are unit length, so this is the cosine of the angle between them: 1
// for the same facing, -1 for opposite.
double native_source_plane_normal_dot(const NativeSourcePlane& a, const NativeSourcePlane& b) {
    return dot({a.normal_x, a.normal_y, a.normal_z}, {b.normal_x, b.normal_y, b.normal_z});
}

NativeDominantAxes native_dominant_axes(const NativeSourcePlane& plane) {
    const double ax = std::abs(plane.normal_x);
    const double ay = std::abs(plane.normal_y);
    const double az = std::abs(plane.normal_z);
    // The axis of the largest normal component is dropped, with ties going to x and then y. A
    // normal of (0, 0, 1) keeps x and y, giving {0, 1}.
    if (ax >= ay && ax >= az) {
        return {1, 2};
    }
    if (ay >= az) {
        return {0, 2};
    }
    return {0, 1};
}

bool native_source_polygons_overlap_sat(const Native3dScenePrimitive& a, const Native3dScenePrimitive& b,
                                        const NativeSourcePlane& plane) {
    // A primitive that is not a triangle or quad never overlaps.
    if ((a.vertex_count != 3 && a.vertex_count != 4) || (b.vertex_count != 3 && b.vertex_count != 4)) {
        return false;
    }
    const NativeDominantAxes axes = native_dominant_axes(plane);
    std::array<Flat, 4> fa{};
    std::array<Flat, 4> fb{};
    const std::size_t na = flatten(a, axes, fa);
    const std::size_t nb = flatten(b, axes, fb);
    return native_flat_polygons_overlap_sat(std::span<const Flat>(fa.data(), na), std::span<const Flat>(fb.data(), nb));
}

bool native_flat_polygons_overlap_sat(std::span<const NativeProjectedPoint> a,
                                      std::span<const NativeProjectedPoint> b) {
    // Testing the edges of both polygons decides overlap only for convex polygons. Both tests must
    // find no separating axis.
    return no_separating_edge(a, a, b) && no_separating_edge(b, a, b);
}

double native_projected_source_area(const Native3dScenePrimitive& primitive, const NativeSourcePlane& plane) {
    std::array<Flat, 4> f{};
    const std::size_t n = flatten(primitive, native_dominant_axes(plane), f);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Flat& p = f[i];
        const Flat& q = f[(i + 1) % n];
        sum += std::fma(p.x, q.y, -(q.x * p.y));
    }
    // This is the area of the polygon as flattened onto the dominant axes, not its true area,
    // which is larger by 1 / |dropped normal component|.
    return std::abs(0.5 * sum);
}

std::vector<NativeProjectedPoint> native_screen_polygon(const Native3dScenePrimitive& primitive) {
    std::vector<NativeProjectedPoint> points;
    points.reserve(4);
    for (std::size_t i = 0; i < used_vertices(primitive); ++i) {
        points.push_back(native_projected_point(primitive, static_cast<std::uint8_t>(i)));
    }
    return points;
}

// The result is signed by winding. The sign tells the clipper which side of each clip edge is
// inside.
double native_screen_polygon_area(std::span<const NativeProjectedPoint> points) {
    if (points.size() < 3) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const NativeProjectedPoint& p = points[i];
        const NativeProjectedPoint& q = points[(i + 1) % points.size()];
        sum += std::fma(p.x, q.y, -(q.x * p.y));
    }
    return 0.5 * sum;
}

// Clips subject against each edge of the convex clip polygon in turn (Sutherland–Hodgman), keeping
// the part on the inner side. subject is taken by value because each pass replaces it.
double native_convex_clip_area(std::vector<NativeProjectedPoint> subject, std::span<const NativeProjectedPoint> clip) {
    if (subject.size() < 3 || clip.size() < 3) {
        return 0.0;
    }
    const double clip_area = native_screen_polygon_area(clip);
    // A clip polygon with no area has no inside and gives 0.
    if (std::abs(clip_area) <= 1e-12) {
        return 0.0;
    }
    std::vector<NativeProjectedPoint> next;
    next.reserve(subject.size() + clip.size());
    for (std::size_t i = 0; i < clip.size(); ++i) {
        const NativeProjectedPoint c = clip[i];
        const NativeProjectedPoint c1 = clip[(i + 1) % clip.size()];
        const double dx = c1.x - c.x;
        const double dy = c1.y - c.y;
        const auto inside = [&](const NativeProjectedPoint& p) {
            const double cross_value = std::fma(p.y - c.y, dx, -((p.x - c.x) * dy));
            // The clip polygon's winding decides which sign of the cross product means inside.
            // Points within 1e-9 of the edge line count as inside.
            return clip_area > 0.0 ? cross_value >= -1e-9 : cross_value <= 1e-9;
        };
        const auto crossing = [&](const NativeProjectedPoint& prev, const NativeProjectedPoint& cur) {
            const double denominator = std::fma(dy, cur.x - prev.x, -(dx * (cur.y - prev.y)));
            if (std::abs(denominator) <= 1e-12) {
                return cur;
            }
            // t is where the segment prev → cur meets the clip edge's line. A segment parallel to
            // that line yields cur itself.
            const double t = std::fma(c.x - prev.x, dy, -((c.y - prev.y) * dx)) / denominator;
            return NativeProjectedPoint{std::fma(t, cur.x - prev.x, prev.x), std::fma(t, cur.y - prev.y, prev.y)};
        };
        next.clear();
        // Starting from the last vertex makes the first pass also handle the edge that closes the
        // polygon.
        NativeProjectedPoint prev = subject.back();
        bool prev_inside = inside(prev);
        for (const NativeProjectedPoint& cur : subject) {
            const bool cur_inside = inside(cur);
            if (cur_inside) {
                if (!prev_inside) {
                    next.push_back(crossing(prev, cur));
                }
                next.push_back(cur);
            } else if (prev_inside) {
                next.push_back(crossing(prev, cur));
            }
            prev = cur;
            prev_inside = cur_inside;
        }
        subject.swap(next);
        // Once every point is clipped away, later edges cannot bring any back.
        if (subject.empty()) {
            return 0.0;
        }
    }
    return subject.size() < 3 ? 0.0 : std::abs(native_screen_polygon_area(subject));
}

}  // namespace tolmo
