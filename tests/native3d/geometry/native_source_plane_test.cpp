/*
 * Tests the plane and overlap helpers for polygons: the plane through a polygon's source corners
 * and how far its vertices lie from that plane, separating-axis overlap both within that plane and
 * on flat point lists, projection of vertices to screen points, a one-sided screen vertex
 * distance, area taken along the plane's dominant axis, and signed screen area with convex
 * clipping. Small helpers build polygons from integer source points or from screen points.
 * Clipping properties are then checked over random convex polygons drawn from a fixed seed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "native3d/geometry/native_source_plane.hpp"

namespace tolmo {
namespace {

using SourceClass = Native3dRenderBridge::SourceClass;
using Source = std::array<int, 3>;

// Sets only the class and the source points; screen and view fields keep their defaults.
Native3dScenePrimitive source_polygon(std::vector<Source> points) {
    Native3dScenePrimitive p;
    p.source_class = SourceClass::track_world;
    p.vertex_count = std::uint8_t(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        p.vertices[i].x = std::int16_t(points[i][0]);
        p.vertices[i].y = std::int16_t(points[i][1]);
        p.vertices[i].z = std::int16_t(points[i][2]);
    }
    return p;
}

// A polygon of ambiguous vertices: its screen points are its integer points.
Native3dScenePrimitive screen_polygon(std::vector<std::array<int, 2>> points) {
    Native3dScenePrimitive p;
    p.source_class = SourceClass::track_world;
    p.vertex_count = std::uint8_t(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        p.vertices[i].px = std::int16_t(points[i][0]);
        p.vertices[i].py = std::int16_t(points[i][1]);
        p.vertices[i].ambiguous = true;
    }
    return p;
}

// Wraps x, y pairs as projected points for the flat-polygon helpers.
std::vector<NativeProjectedPoint> points(std::vector<std::array<double, 2>> xy) {
    std::vector<NativeProjectedPoint> out;
    for (const auto& p : xy) out.push_back({p[0], p[1]});
    return out;
}

TEST(NativeSourcePlane, PlaneOfEachCornerTriangle) {
    struct Case {
        const char* name;
        std::vector<Source> vertices;
        bool valid;
        double nx, ny, nz, distance;
    };
    // The normal is a unit cross product of edges from the first corner, and its sign follows the
    // winding; the distance is normal · P0. The ground triangle at y 5 gives (0, 1, 0) and 5, and
    // the reversed winding gives -5. When no corner triangle gives a nonzero normal, the plane is
    // invalid and every field is zero.
    const Case cases[] = {
        {"ground triangle", {{0, 5, 0}, {0, 5, 10}, {10, 5, 0}}, true, 0, 1, 0, 5},
        {"reversed winding flips the normal", {{0, 5, 0}, {10, 5, 0}, {0, 5, 10}}, true, 0, -1, 0, -5},
        {"wall quad", {{3, 0, 0}, {3, 10, 0}, {3, 10, 10}, {3, 0, 10}}, true, 1, 0, 0, 3},
        // P0, P1, P2 on one line: the normal comes from (P1 - P0) x (P3 - P0), the distance from P0.
        {"collinear first three", {{0, 7, 0}, {5, 7, 0}, {10, 7, 0}, {0, 7, -4}}, true, 0, 1, 0, 7},
        // P1 = P0: only (P2 - P0) x (P3 - P0) is left.
        {"repeated first corner", {{0, 2, 0}, {0, 2, 0}, {0, 2, 6}, {6, 2, 0}}, true, 0, 1, 0, 2},
        {"degenerate triangle", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, false, 0, 0, 0, 0},
        {"degenerate quad", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, false, 0, 0, 0, 0},
        {"two vertices", {{0, 0, 0}, {1, 0, 0}}, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NativeSourcePlane plane = native_source_plane(source_polygon(c.vertices));
        EXPECT_EQ(plane.valid, c.valid);
        EXPECT_DOUBLE_EQ(plane.normal_x, c.nx);
        EXPECT_DOUBLE_EQ(plane.normal_y, c.ny);
        EXPECT_DOUBLE_EQ(plane.normal_z, c.nz);
        EXPECT_DOUBLE_EQ(plane.distance, c.distance);
    }
}

TEST(NativeSourcePlane, DistanceIsMeasuredAtTheFirstVertexWhateverTriangleGaveTheNormal) {
    // A tilted quad whose first triangle is degenerate: the normal (0, 0.6, 0.8) comes from
    // (P1 - P0) x (P3 - P0), and the distance is normal . P0 = 0.6 * 3 + 0.8 * 1.
    const auto quad = source_polygon({{0, 3, 1}, {5, 3, 1}, {10, 3, 1}, {0, 7, -2}});
    const NativeSourcePlane plane = native_source_plane(quad);
    ASSERT_TRUE(plane.valid);
    EXPECT_NEAR(plane.normal_y, 0.6, 1e-15);
    EXPECT_NEAR(plane.normal_z, 0.8, 1e-15);
    EXPECT_NEAR(plane.distance, 0.6 * 3 + 0.8 * 1, 1e-15);
    // The quad's own vertices all lie on its plane, so their distance is zero up to rounding.
    EXPECT_NEAR(native_source_plane_distance(quad, plane), 0.0, 1e-12);
    // A vertex 4 units off the plane along its normal.
    auto bent = quad;
    bent.vertices[2].y = std::int16_t(bent.vertices[2].y + 4);
    // Raising one vertex by 4 in y moves it 0.6 * 4 = 2.4 along the normal (0, 0.6, 0.8).
    EXPECT_NEAR(native_source_plane_distance(bent, plane), 2.4, 1e-12);
    // A polygon with no vertices measures 0.
    EXPECT_EQ(native_source_plane_distance(Native3dScenePrimitive{}, plane), 0.0);
}

TEST(NativeSourcePlane, SeparatingAxisOverlap) {
    // This triangle gives the normal (0, 1, 0), so the squares, all at y 0, are compared within
    // the x-z plane.
    const NativeSourcePlane ground = native_source_plane(source_polygon({{0, 0, 0}, {0, 0, 1}, {1, 0, 0}}));
    const auto square = [](int x0, int z0, int size) {
        return source_polygon({{x0, 0, z0}, {x0, 0, z0 + size}, {x0 + size, 0, z0 + size}, {x0 + size, 0, z0}});
    };
    struct Case {
        const char* name;
        Native3dScenePrimitive a, b;
        bool overlap;
    };
    Native3dScenePrimitive two_vertices = square(0, 0, 10);
    // Cutting the count to 2 leaves no area, so even a polygon lying over the square reports no
    // overlap.
    two_vertices.vertex_count = 2;
    const Case cases[] = {
        {"sharing only an edge", square(0, 0, 10), square(10, 0, 10), false},
        {"sharing only a corner", square(0, 0, 10), square(10, 10, 10), false},
        {"apart", square(0, 0, 10), square(20, 0, 10), false},
        {"one inside the other", square(0, 0, 10), square(2, 2, 3), true},
        {"triangle across a square", square(0, 0, 10), source_polygon({{-5, 0, 5}, {5, 0, 20}, {5, 0, -10}}), true},
        {"a vertex count of 2", two_vertices, square(0, 0, 10), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(native_source_polygons_overlap_sat(c.a, c.b, ground), c.overlap);
        // Each pair is also tested in reverse order, since the result must not depend on which
        // polygon comes first.
        EXPECT_EQ(native_source_polygons_overlap_sat(c.b, c.a, ground), c.overlap);
    }
}

TEST(NativeSourcePlane, OverlapBandOfOneMillionthCounts) {
    // Source coordinates are integers, so a band this thin only exists once flattened.
    const auto a = points({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    struct Case {
        const char* name;
        double left;  // left edge of a 10-wide square beside a
        bool overlap;
    };
    // A shared edge at x = 10 is not overlap. Moving the second square left by 1e-6 makes a shared
    // band 1e-6 wide, which counts.
    const Case cases[] = {
        {"sharing only an edge", 10.0, false},
        {"a band 1e-6 wide", 10.0 - 1e-6, true},
        {"apart", 10.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto b = points({{c.left, 0}, {c.left + 10, 0}, {c.left + 10, 10}, {c.left, 10}});
        EXPECT_EQ(native_flat_polygons_overlap_sat(a, b), c.overlap);
        EXPECT_EQ(native_flat_polygons_overlap_sat(b, a), c.overlap);
    }
}

TEST(NativeSourcePlane, ProjectedPoints) {
    Native3dScenePrimitive p;
    p.vertex_count = 3;
    p.source_class = SourceClass::track_world;
    for (auto& v : p.vertices) {
        v.px = 7;
        v.py = -3;
        v.view_x = 0x12345;
        v.view_y = -0x6789A;
        v.projection_scale = 0x250000;
        v.center_x = 4;
        v.center_y = -2;
    }
    p.vertices[1].ambiguous = true;
    // k is 1 / 2^32, so the exact point is the centre plus the view coordinate times
    // projection_scale / 2^32, formed in one fused multiply-add.
    const double k = 2.3283064365386963e-10;
    const NativeProjectedPoint exact = native_projected_point(p, 0);
    EXPECT_EQ(exact.x, std::fma(double(0x12345) * double(0x250000), k, 4.0));
    EXPECT_EQ(exact.y, std::fma(double(-0x6789A) * double(0x250000), k, -2.0));
    // Vertex 1 is ambiguous, so it gives its integer screen point.
    const NativeProjectedPoint ambiguous = native_projected_point(p, 1);
    EXPECT_EQ(ambiguous.x, 7.0);
    EXPECT_EQ(ambiguous.y, -3.0);
    // For screen_world_fill, even the non-ambiguous vertex 0 gives px, py.
    p.source_class = SourceClass::screen_world_fill;
    const NativeProjectedPoint fill = native_projected_point(p, 0);
    EXPECT_EQ(fill.x, 7.0);
    EXPECT_EQ(fill.y, -3.0);
    // One screen point per vertex, so three here.
    const auto polygon = native_screen_polygon(p);
    ASSERT_EQ(polygon.size(), 3u);
    // The value is squared: (4 - 1)² + (6 - 2)² = 9 + 16 = 25.
    EXPECT_EQ(projected_distance_squared({1, 2}, {4, 6}), 25.0);
}

TEST(NativeSourcePlane, ScreenVertexDistanceIsOneSided) {
    const auto a = screen_polygon({{0, 0}, {10, 0}, {0, 10}});
    const auto b = screen_polygon({{0, 0}, {10, 0}, {0, 10}, {3, 4}});
    // For each vertex of the first polygon, the helper takes the squared distance to the nearest
    // vertex of the second and returns the largest. Every vertex of a is also a vertex of b, so a
    // against b gives 0.
    EXPECT_EQ(native_screen_vertex_distance(a, b), 0.0);
    EXPECT_EQ(native_screen_vertex_distance(b, a), 25.0);  // (3, 4) is 5 from (0, 0)
    const Native3dScenePrimitive empty;
    EXPECT_EQ(native_screen_vertex_distance(empty, a), 0.0);
    // An empty first polygon gives 0, the largest over no vertices; an empty second polygon gives
    // infinity, the nearest among no vertices.
    EXPECT_EQ(native_screen_vertex_distance(a, empty), std::numeric_limits<double>::infinity());
}

TEST(NativeSourcePlane, ProjectedSourceAreaUsesTheDominantAxis) {
    const auto wall = source_polygon({{3, 0, 0}, {3, 4, 0}, {3, 4, 5}, {3, 0, 5}});
    const NativeSourcePlane plane = native_source_plane(wall);
    // The wall lies in x = 3, so its normal's dominant axis is x and the area is taken in y and z:
    // 4 by 5 = 20.
    EXPECT_EQ(native_projected_source_area(wall, plane), 20.0);
    // Flattened along y instead, the same wall has no area.
    const NativeSourcePlane ground = native_source_plane(source_polygon({{0, 0, 0}, {0, 0, 1}, {1, 0, 0}}));
    // The ground plane's dominant axis is y, so the wall is flattened onto x and z, where all its
    // points share x = 3.
    EXPECT_EQ(native_projected_source_area(wall, ground), 0.0);
}

TEST(NativeSourcePlane, ScreenAreaAndConvexClip) {
    const auto ccw_square = points({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    const auto cw_square = points({{0, 0}, {0, 10}, {10, 10}, {10, 0}});
    // The area is signed: counter-clockwise in x, y gives +100, clockwise gives -100, and two
    // points give 0.
    EXPECT_EQ(native_screen_polygon_area(ccw_square), 100.0);
    EXPECT_EQ(native_screen_polygon_area(cw_square), -100.0);
    EXPECT_EQ(native_screen_polygon_area(points({{0, 0}, {1, 1}})), 0.0);

    struct Case {
        const char* name;
        std::vector<NativeProjectedPoint> subject, clip;
        double area;
    };
    // The area of the subject inside the convex clip must be the same for either clip winding. For
    // example, the strip x 5 to 15, y 2 to 4 keeps x 5 to 10, so 5 × 2 = 10.
    const Case cases[] = {
        {"inside", points({{2, 2}, {5, 2}, {5, 5}, {2, 5}}), ccw_square, 9.0},
        {"inside, clockwise clip", points({{2, 2}, {5, 2}, {5, 5}, {2, 5}}), cw_square, 9.0},
        {"outside", points({{20, 20}, {25, 20}, {25, 25}}), ccw_square, 0.0},
        {"outside, clockwise clip", points({{20, 20}, {25, 20}, {25, 25}}), cw_square, 0.0},
        {"half across the edge", points({{5, 2}, {15, 2}, {15, 4}, {5, 4}}), ccw_square, 10.0},
        {"half across, clockwise clip", points({{5, 2}, {15, 2}, {15, 4}, {5, 4}}), cw_square, 10.0},
        {"covering the clip", points({{-5, -5}, {15, -5}, {15, 15}, {-5, 15}}), ccw_square, 100.0},
        {"degenerate clip", ccw_square, points({{0, 0}, {5, 5}, {10, 10}}), 0.0},
        {"two-point subject", points({{0, 0}, {1, 1}}), ccw_square, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(native_convex_clip_area(c.subject, c.clip), c.area, 1e-9);
    }
}

// Random convex polygons: points at sorted random angles on an ellipse, counter-clockwise.
std::vector<NativeProjectedPoint> random_convex(std::mt19937& rng, double cx, double cy, double radius) {
    // Points at sorted angles on one ellipse, whose y radius is 0.7 times its x radius, form a
    // convex polygon in counter-clockwise order, with 3 to 8 points.
    std::uniform_real_distribution<double> angle(0.0, 2.0 * std::numbers::pi);
    std::uniform_int_distribution<int> count(3, 8);
    std::vector<double> angles(std::size_t(count(rng)));
    for (double& a : angles) a = angle(rng);
    std::sort(angles.begin(), angles.end());
    std::vector<NativeProjectedPoint> out;
    for (double a : angles) out.push_back({cx + radius * std::cos(a), cy + 0.7 * radius * std::sin(a)});
    return out;
}

TEST(NativeSourcePlane, ClipAreaPropertiesOverRandomConvexPolygons) {
    // The fixed seed 41 makes all 300 pairs the same on every run.
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> offset(-8.0, 8.0);
    for (int i = 0; i < 300; ++i) {
        const auto subject = random_convex(rng, offset(rng), offset(rng), 10.0);
        const auto clip = random_convex(rng, offset(rng), offset(rng), 12.0);
        // Pairs whose clip has an absolute area under 1 are skipped.
        if (std::abs(native_screen_polygon_area(clip)) < 1.0) continue;
        auto reversed = clip;
        std::reverse(reversed.begin(), reversed.end());
        const double area = native_convex_clip_area(subject, clip);
        EXPECT_NEAR(native_convex_clip_area(subject, reversed), area, 1e-9) << "polygon pair " << i;
        // Clipping never adds area, so the result is at most the subject's own absolute area.
        EXPECT_LE(area, std::abs(native_screen_polygon_area(subject)) + 1e-9);

        // A polygon inside the clip keeps its own area.
        const auto inner = random_convex(rng, 0.0, 0.0, 5.0);
        const auto outer = points({{-30, -30}, {30, -30}, {30, 30}, {-30, 30}});
        // The inner polygon, of radius 5 around the origin, lies wholly inside the ±30 square, so
        // clipping keeps all of its area.
        EXPECT_NEAR(native_convex_clip_area(inner, outer), std::abs(native_screen_polygon_area(inner)), 1e-9);
    }
}

}  // namespace
}  // namespace tolmo
