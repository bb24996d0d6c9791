/*
 * Checks the curved-surface geometry: evaluating a patch over a triangle from its corners and
 * corner normals, picking a subdivision level from the mode and the polygon's on-screen size,
 * capping how far a curved point moves from its linear point, and building tessellated raster
 * vertices with their shading normals. Most expectations are rebuilt from the library's own vector
 * helpers, so those helpers are also pinned, down to their exact rounding. Primitives are either
 * filled in by hand or placed through NativeSceneBuilder with a placement matrix when a fully
 * projected vertex is needed.
 */
#include "native3d/geometry/native_curved.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "native3d/geometry/native_tessellation.hpp"
#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

using Source = Native3dRenderBridge::SourceClass;
using Mode = Native3dCurvedSurfacesMode;
using testing::FixturePolygon;
using testing::NativeSceneBuilder;
using testing::ScenePlacement;

constexpr std::uint32_t kRoot = 0x22020000;

// Normalises a direction; the tests use it to turn cross products and leaned offsets into unit
// normals.
NativePnVec3 unit(double x, double y, double z) {
    const double length = std::sqrt(x * x + y * y + z * z);
    return {x / length, y / length, z / length};
}

void expect_near(const NativePnVec3& actual, const NativePnVec3& expected, double tolerance, const std::string& where) {
    EXPECT_NEAR(actual.x, expected.x, tolerance) << where;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << where;
    EXPECT_NEAR(actual.z, expected.z, tolerance) << where;
}

// With the face normal at every corner, the patch must collapse onto the plane: each weight,
// including the corners and the centroid, has to reproduce the plain barycentric mix to within
// 1e-9.
TEST(NativeCurved, PatchWithFaceNormalsIsTheFlatTriangle) {
    const NativePnVec3 p0{-310.5, 120.25, 900.0}, p1{415.0, -80.0, 1210.5}, p2{20.0, 512.0, 1400.0};
    const NativePnVec3 e1 = native_pn_sub(p1, p0), e2 = native_pn_sub(p2, p0);
    // The cross product of the two edges, normalised, gives the face normal n.
    const NativePnVec3 n = unit(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x);
    const double weights[][3] = {{1, 0, 0}, {0, 0, 1}, {1.0 / 3, 1.0 / 3, 1.0 / 3}, {0.5, 0.25, 0.25}, {0.1, 0.7, 0.2}};
    for (const auto& w : weights) {
        const NativePnVec3 flat = native_pn_add(native_pn_add(native_pn_scale(p0, w[0]), native_pn_scale(p1, w[1])),
                                                native_pn_scale(p2, w[2]));
        expect_near(native_pn_triangle_position(p0, p1, p2, n, n, n, w[0], w[1], w[2]), flat, 1e-9,
                    std::to_string(w[0]) + ", " + std::to_string(w[1]));
    }
    // Normals bent outwards lift the middle of the patch off the plane, along the normal.
    const NativePnVec3 centre = native_pn_scale(native_pn_add(native_pn_add(p0, p1), p2), 1.0 / 3);
    // Tilting each corner normal by 0.3 along a different axis bends the patch; the centroid must
    // then sit more than one unit away from the flat centroid.
    const NativePnVec3 bent =
        native_pn_triangle_position(p0, p1, p2, unit(n.x - 0.3, n.y, n.z), unit(n.x + 0.3, n.y, n.z),
                                    unit(n.x, n.y + 0.3, n.z), 1.0 / 3, 1.0 / 3, 1.0 / 3);
    EXPECT_GT(native_pn_length(native_pn_sub(bent, centre)), 1.0);
}

TEST(NativeCurved, VectorHelpers) {
    const NativePnVec3 a{1, 2, 3}, b{-4, 0.5, 2};
    // Exact equality fixes the summation order: the y product is formed first, the x product is
    // fused onto it, and the z product is fused last.
    EXPECT_EQ(native_pn_dot(a, b), std::fma(3.0, 2.0, std::fma(1.0, -4.0, 2.0 * 0.5)));
    EXPECT_EQ(native_pn_length({3, 4, 12}), 13.0);
    // For the edge from the origin to (3, 0, 3) with normal (0, 0, 1), a third of the edge is (1,
    // 0, 1); removing its rise of 1 along the normal leaves exactly (1, 0, 0).
    const NativePnVec3 e = native_pn_edge_control({0, 0, 0}, {3, 0, 3}, {0, 0, 1});
    expect_near(e, {1, 0, 0}, 0.0, "edge control drops the rise along the normal");
}

TEST(NativeCurved, LevelsAndParametersPerMode) {
    // Ambiguous vertices sit at their integer points: an isosceles triangle whose base is its
    // longest edge; the scale sets the size.
    const auto make = [](std::int16_t base) {
        Native3dScenePrimitive t;
        t.source_class = Source::opponent_vehicle;
        t.vertex_count = 3;
        t.vertices[1].px = base;
        t.vertices[2].px = std::int16_t(base / 2);
        t.vertices[2].py = 1;
        for (auto& v : t.vertices) v.ambiguous = true;
        return t;
    };
    struct Case {
        Mode mode;
        Native3dCurvedSurfacesDetailed detailed;
        std::int16_t base;
        float scale;
        unsigned level;
    };
    const Native3dCurvedSurfacesDetailed detail5{0x3F, 8, 3, 5};
    // From the table: balanced moves from level 0 to level 1 at 6 px and to level 2 at 32 px,
    // where base 59 at scale 0.1 is 5.9 px and base 319 is 31.9 px. Conservative stops at level 1,
    // and aggressive reaches level 3 by 48 px. Custom with a last field of 5 steps up at 6 px and
    // at 24 px; with a last field of 0 it starts only at 30 px. A first field of
    // kNativeTargetPlayerCar, or a scale of 0 or below, gives 0 for this opponent car.
    const Case cases[] = {
        {Mode::off, {}, 10000, 1.0f, 0},
        {Mode::balanced, {}, 59, 0.1f, 0},
        {Mode::balanced, {}, 6, 1.0f, 1},
        {Mode::balanced, {}, 319, 0.1f, 1},  // 31.9 px
        {Mode::balanced, {}, 32, 1.0f, 2},
        {Mode::balanced, {}, 10000, 1.0f, 2},
        {Mode::conservative, {}, 12, 1.0f, 1},
        {Mode::conservative, {}, 10000, 1.0f, 1},
        {Mode::aggressive, {}, 7, 0.5f, 1},
        {Mode::aggressive, {}, 16, 1.0f, 2},
        {Mode::aggressive, {}, 48, 1.0f, 3},
        {Mode::custom, detail5, 59, 0.1f, 0},
        {Mode::custom, detail5, 6, 1.0f, 1},
        {Mode::custom, detail5, 23, 1.0f, 1},
        {Mode::custom, detail5, 24, 1.0f, 2},
        {Mode::custom, detail5, 10000, 1.0f, 2},
        {Mode::custom, {0x3F, 8, 3, 0}, 29, 1.0f, 0},
        {Mode::custom, {0x3F, 8, 3, 0}, 30, 1.0f, 1},
        {Mode::custom, {kNativeTargetPlayerCar, 8, 3, 5}, 10000, 1.0f, 0},
        {Mode::balanced, {}, 10000, 0.0f, 0},
        {Mode::balanced, {}, 10000, -1.0f, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native_curved_surfaces_level(make(c.base), c.mode, c.detailed, c.scale), c.level)
            << "mode " << int(c.mode) << " base " << c.base << " scale " << c.scale;
    }
    const Native3dScenePrimitive car = make(10000);
    Native3dScenePrimitive track = car;
    track.source_class = Source::track_world;
    for (const Mode mode : {Mode::conservative, Mode::balanced, Mode::aggressive, Mode::custom}) {
        // Track polygons never curve: every mode, even at scale 100, yields level 0 and reports
        // the feature as inactive.
        EXPECT_EQ(native_curved_surfaces_level(track, mode, {0x3F, 8, 3, 5}, 100.0f), 0u);
        EXPECT_FALSE(native_curved_surfaces_active_for(track, mode, {0x3F, 8, 3, 5}));
    }
    EXPECT_TRUE(native_model_surface_eligible(car));
    EXPECT_FALSE(native_model_surface_eligible(track));

    struct Parameters {
        Mode mode;
        Native3dCurvedSurfacesDetailed detailed;
        double strength;
        double fraction;
    };
    // Named modes have a fixed strength and displacement fraction, while custom derives both from
    // the detailed fields. Custom fields of 0 give 0.15 and 0.02, and fields of 99 give 1.0 and
    // 0.13. The unnamed mode value 7 still yields 0.88 and 0.035 for its fields.
    const Parameters parameters[] = {
        {Mode::conservative, {}, 0.45, 0.035},      {Mode::balanced, {}, 0.75, 0.075},
        {Mode::aggressive, {}, 1.0, 0.12},          {Mode::custom, {0x3F, 0, 0, 1}, 0.15, 0.02},
        {Mode::custom, {0x3F, 6, 4, 1}, 0.62, 0.1}, {Mode::custom, {0x3F, 99, 99, 1}, 1.0, 0.13},
        {Mode(7), {0x3F, 9, 2, 1}, 0.88, 0.035},
    };
    for (const Parameters& p : parameters) {
        EXPECT_EQ(native_curved_strength(p.mode, p.detailed), p.strength) << int(p.mode);
        EXPECT_EQ(native_curved_max_displacement_fraction(p.mode, p.detailed), p.fraction) << int(p.mode);
    }
}

// A curved level counts only when a corner's curved normal differs from the face normal and no
// vertex is ambiguous. The result is then the largest of the tessellation level, that curved level
// and the subdivision level, as the last two cases show with 3 and 2.
TEST(NativeCurved, CurvedLevelCountsOnlyWhereNormalsBend) {
    Native3dScenePrimitive car;
    car.source_class = Source::opponent_vehicle;
    car.vertex_count = 3;
    const NativeNormal face{0.0f, 0.6f, 0.8f};
    const NativeVertexNormals flat{face, face, face, face};
    NativeVertexNormals bent = flat;
    // Only the third corner bends, and that is enough for the curved level to count.
    bent[2] = {0.0f, 0.8f, 0.6f};
    Native3dScenePrimitive ambiguous = car;
    ambiguous.vertices[1].ambiguous = true;
    struct Case {
        std::string name;
        const Native3dScenePrimitive* primitive;
        const NativeVertexNormals* curved;
        unsigned t, cv, s, level;
    };
    const Case cases[] = {
        {"flat normals", &car, &flat, 0, 2, 0, 0},        {"bent normal", &car, &bent, 0, 2, 0, 2},
        {"no curved normals", &car, nullptr, 0, 2, 0, 0}, {"ambiguous vertex", &ambiguous, &bent, 0, 2, 0, 0},
        {"tessellation wins", &car, &bent, 3, 2, 1, 3},   {"subdivision wins", &car, &flat, 1, 3, 2, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native_combined_tessellation_level(*c.primitive, c.t, c.cv, c.s, face, c.curved), c.level) << c.name;
    }
}

// Three corners at depth 0x40000 with the game's scale for that depth.
Native3dScenePrimitive flat_corners() {
    Native3dScenePrimitive p;
    p.source_class = Source::opponent_vehicle;
    p.vertex_count = 3;
    for (auto& v : p.vertices) {
        v.view_z = 0x40000;
        v.projection_scale = 0x1C00000;
        v.center_x = 3;
        v.center_y = -6;
    }
    return p;
}

TEST(NativeCurved, DisplacementIsLimitedAndKeptInTheDepthBand) {
    const Native3dScenePrimitive p = flat_corners();
    const NativePnVec3 n{0, 0, 1};
    const NativePnVec3 normals[3] = {n, n, n};
    const double w[3] = {0.25, 0.25, 0.5};
    struct Case {
        std::string name;
        NativePnVec3 corners[3];
        NativePnVec3 push;  // patch point minus the linear point, before the strength
        double strength, fraction;
        NativePnVec3 expected_offset;
    };
    const double z = 0x40000;
    // The push is scaled by the strength and then capped at the fraction times the edge length.
    // For example, 40/3 times 0.75 is 10, which is cut to 0.075 times 40, or 3. A push of 2
    // becomes 1.5, which is under the cap. With edges of 0.5 the cap uses a length of 1, giving
    // 0.075.
    const Case cases[] = {
        {"10 limited to 0.075 x 40", {{0, 0, z}, {40, 0, z}, {0, 50, z}}, {40.0 / 3, 0, 0}, 0.75, 0.075, {3, 0, 0}},
        {"within the limit", {{0, 0, z}, {40, 0, z}, {0, 50, z}}, {0, 2, 0}, 0.75, 0.075, {0, 1.5, 0}},
        {"edges below 1 use 1", {{0, 0, z}, {0.5, 0, z}, {0, 0.5, z}}, {0, 10, 0}, 1.0, 0.075, {0, 0.075, 0}},
    };
    for (const Case& c : cases) {
        // q is the sum of each screen weight divided by its corner depth, and b turns the screen
        // weights into perspective-correct ones. Because the patch point at b uses face normals,
        // it equals the flat point.
        double q = 0.0;
        for (std::size_t k = 0; k < 3; ++k) q += w[k] / c.corners[k].z;
        double b[3];
        for (std::size_t k = 0; k < 3; ++k) b[k] = (w[k] / c.corners[k].z) / q;
        const NativePnVec3 patch =
            native_pn_triangle_position(c.corners[0], c.corners[1], c.corners[2], n, n, n, b[0], b[1], b[2]);
        // The displacement is measured from the linear point, here placed so that the patch lies
        // `push` away from it.
        const NativePnVec3 linear{patch.x - c.push.x, patch.y - c.push.y, patch.z - c.push.z};
        const NativeCurvedPoint moved =
            native_curved_displaced_point(p, 0, 1, 2, c.corners, normals, w, q, linear, c.strength, c.fraction);
        expect_near(moved.position, native_pn_add(linear, c.expected_offset), 1e-9, c.name);
        // Recomputes the projection from the moved point: the scale times 0x40000 over z is
        // applied to x and y, divided by 2^32, and added to the corner centre (3, -6).
        const double factor = double(0x1C00000) * 0x40000 / moved.position.z;
        EXPECT_NEAR(moved.projected_x, 3 + moved.position.x * factor / 4294967296.0, 1e-9) << c.name;
        EXPECT_NEAR(moved.projected_y, -6 + moved.position.y * factor / 4294967296.0, 1e-9) << c.name;
        EXPECT_EQ(moved.depth_ndc, float(1.0 - 57344.0 / moved.position.z)) << c.name;
    }

    // A large triangle whose normals lean 45 degrees out from its middle bulges by more than 6 %
    // of its depth: towards the camera it is held at 0.94 x the nearest corner depth, away from it
    // at 1.06 x the farthest.
    const NativePnVec3 corners[3] = {{0, 0, z}, {400000, 0, z}, {0, 500000, z + 10000}};
    for (const double side : {-1.0, 1.0}) {
        NativePnVec3 leaning[3];
        for (std::size_t k = 0; k < 3; ++k) {
            const double dx = corners[k].x - 400000.0 / 3, dy = corners[k].y - 500000.0 / 3;
            leaning[k] = unit(dx, dy, side * std::hypot(dx, dy));
        }
        double q = 0.0;
        for (std::size_t k = 0; k < 3; ++k) q += w[k] / corners[k].z;
        const double lz = 1.0 / q;
        // The linear point lies at depth 1/q, with x and y interpolated with perspective
        // correction from the corners. Every edge is at least 400000 long, so the 0.13 cap allows
        // some 52000, far more than 6 % of the depth (about 15700); the depth band is therefore
        // what stops the bulge.
        const NativePnVec3 linear{lz * (w[1] * 400000 / z), lz * (w[2] * 500000 / (z + 10000)), lz};
        const NativeCurvedPoint moved =
            native_curved_displaced_point(p, 0, 1, 2, corners, leaning, w, q, linear, 1.0, 0.13);
        // Exact equality: the held depth is exactly 0.94 times the nearest corner z, or 1.06 times
        // the farthest, with no further rounding.
        EXPECT_EQ(moved.position.z, side < 0 ? 0.94 * z : 1.06 * (z + 10000)) << "side " << side;
    }
}

TEST(NativeCurved, TessellatedInteriorFollowsThePatchUnlessACornerIsAmbiguous) {
    NativeSceneBuilder scene;
    const std::vector<RetailModelVertex> vertices{{-60, -20, 0}, {70, -30, 10}, {0, 50, -10}};
    const FixturePolygon polygon{{0, 1, 2, 0}, 3, 0x51};
    ScenePlacement placement;
    placement.matrix = testing::placement_matrix(0, 0, 0, 0, 0x30000);
    scene.add_model(kRoot, vertices, std::span(&polygon, 1), placement);
    const Native3dScenePrimitive car = scene.primitives[0];
    const NativeNormal face{0.0f, 0.0f, 1.0f};
    // Curved normals bent away from the middle: the patch bulges.
    const NativeVertexNormals curved{NativeNormal{-0.6f, -0.2f, 0.77459667f}, NativeNormal{0.6f, -0.3f, 0.74161985f},
                                     NativeNormal{0.0f, 0.6f, 0.8f}, face};
    const NativeVertexNormals smooth{NativeNormal{0.0f, 1.0f, 0.0f}, NativeNormal{1.0f, 0.0f, 0.0f},
                                     NativeNormal{0.0f, 0.0f, 1.0f}, face};
    Native3dNativeRenderConfig off;
    Native3dNativeRenderConfig on;
    on.curved_surfaces = Mode::aggressive;
    const double w[3] = {0.2, 0.3, 0.5};
    // The lambda varies only the primitive, the config, the smooth normals and the weights. The
    // curved normals are always passed, so the config alone decides whether they shape the point.
    auto vertex = [&](const Native3dScenePrimitive& p, const Native3dNativeRenderConfig& config,
                      const NativeVertexNormals* smooth_normals, double w0, double w1, double w2) {
        return native_tessellated_vertex(p, 0, 1, 2, w0, w1, w2, 1, 2, 3, 255, 160, face, smooth_normals, &curved,
                                         nullptr, config, 0);
    };
    const NativeRasterVertex planar = vertex(car, off, nullptr, w[0], w[1], w[2]);
    const NativeRasterVertex rounded = vertex(car, on, nullptr, w[0], w[1], w[2]);
    // With aggressive curved surfaces the interior point leaves the plane, which changes both its
    // depth and its screen x.
    EXPECT_NE(rounded.depth_ndc, planar.depth_ndc);
    EXPECT_NE(rounded.projected_x, planar.projected_x);

    Native3dScenePrimitive ambiguous = car;
    ambiguous.vertices[2].ambiguous = true;
    const NativeRasterVertex held = vertex(ambiguous, on, nullptr, w[0], w[1], w[2]);
    const NativeRasterVertex held_planar = vertex(ambiguous, off, nullptr, w[0], w[1], w[2]);
    // One ambiguous corner makes the curved result fall back to the planar one exactly, in view
    // position, screen position and depth.
    EXPECT_EQ(held.view_x, held_planar.view_x);
    EXPECT_EQ(held.view_y, held_planar.view_y);
    EXPECT_EQ(held.projected_x, held_planar.projected_x);
    EXPECT_EQ(held.projected_y, held_planar.projected_y);
    EXPECT_EQ(held.depth_ndc, held_planar.depth_ndc);

    // Shading normals: the raw weighted sum of the smooth normals when given, else of the curved
    // normals while curved surfaces apply, else the face normal; corners take their own entry.
    struct Case {
        std::string name;
        const Native3dNativeRenderConfig* config;
        const NativeVertexNormals* smooth_normals;
        const NativeVertexNormals* expected;
    };
    const NativeVertexNormals faces{face, face, face, face};
    const Case cases[] = {
        {"smooth normals", &on, &smooth, &smooth},
        {"curved normals", &on, nullptr, &curved},
        {"curved surfaces off", &off, nullptr, &faces},
    };
    for (const Case& c : cases) {
        const NativeRasterVertex interior = vertex(car, *c.config, c.smooth_normals, w[0], w[1], w[2]);
        const NativeVertexNormals& e = *c.expected;
        for (int axis = 0; axis < 3; ++axis) {
            // The expected value is summed in double and rounded once to float, and the exact
            // comparison pins that order.
            const float expected = float(w[0] * e[0][axis] + w[1] * e[1][axis] + w[2] * e[2][axis]);
            const float actual = axis == 0   ? interior.smooth_normal_x
                                 : axis == 1 ? interior.smooth_normal_y
                                             : interior.smooth_normal_z;
            EXPECT_EQ(actual, expected) << c.name << " axis " << axis;
        }
        // Weights (0, 0, 1) select corner 2, so its entry must come back unblended.
        const NativeRasterVertex corner = vertex(car, *c.config, c.smooth_normals, 0.0, 0.0, 1.0);
        const NativeNormal& corner_expected = c.config == &off && c.smooth_normals == nullptr ? face : e[2];
        EXPECT_EQ((NativeNormal{corner.smooth_normal_x, corner.smooth_normal_y, corner.smooth_normal_z}),
                  corner_expected)
            << c.name;
    }
}

}  // namespace
}  // namespace tolmo
