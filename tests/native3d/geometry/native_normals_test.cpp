/*
 * Tests face normals, the smooth-normal parameters each mode resolves to, and when smooth normals
 * weld shared corners. Each test builds primitives with NativeSceneBuilder, usually two hinged
 * triangles placed in view space. It runs build_native_face_normals, then passes those face
 * normals to build_smooth_geometry_normals together with a mode and detailed settings. Expected
 * values are worked out by hand: cross products, cosines of the crease angles, and normalised
 * averages of the two face normals. The cases cover what stops a weld: the crease angle, a
 * different transform batch or entry, a track palette, the class mask and primitives that cannot
 * be presented.
 */
#include "native3d/geometry/native_normals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

using Source = Native3dRenderBridge::SourceClass;
using testing::FixturePolygon;
using testing::NativeSceneBuilder;
using testing::ScenePlacement;

// Written into placement word 11, so every vertex sits at this same depth in front of the viewer
// while x and y stay in model units.
constexpr std::int32_t kDepth = 0x40000;

// View-space placement: model units are view units, pushed to kDepth.
ScenePlacement view_space(std::uint64_t batch = 1, std::uint32_t entry = 1, Source source = Source::opponent_vehicle) {
    // Shift 0 keeps model units as view units; two placements left at the defaults share batch 1
    // and entry 1, so their faces may weld.
    ScenePlacement placement;
    placement.matrix.words[11] = kDepth;
    placement.shift = 0;
    placement.batch_id = batch;
    placement.transform_entry = entry;
    placement.source_class = source;
    return placement;
}

// Two triangles hinged on the edge (0,0)-(1000,0): the first faces the camera, the second is
// turned by `degrees` about the hinge, so their face normals are that far apart.
struct Hinge {
    // Lies in the z = 0 plane, so its face normal is the view axis.
    std::vector<RetailModelVertex> first{{0, 0, 0}, {1000, 0, 0}, {0, 1000, 0}};
    std::vector<RetailModelVertex> second;

    // The third vertex is (500, -1000 cos r, 1000 sin r), rounded to whole units: at 60 degrees it
    // is (500, -500, 866), so the turned face leaves the first one's plane by that angle about the
    // x axis.
    explicit Hinge(double degrees) {
        const double r = degrees * 3.14159265358979323846 / 180.0;
        second = {{0, 0, 0},
                  {1000, 0, 0},
                  {500, std::int16_t(std::lround(-1000 * std::cos(r))), std::int16_t(std::lround(1000 * std::sin(r)))}};
    }
};

// Three corners, so the repeated index in the fourth slot is not used as a corner.
const FixturePolygon kTriangle{{0, 1, 2, 0}, 3, 0x40};

// Primitive 0 is the facing triangle and primitive 1 the turned one, both at the same source
// address; palettes are equal unless a case sets them apart.
NativeSceneBuilder hinge_scene(double degrees, ScenePlacement a, ScenePlacement b, std::uint8_t palette_a = 0x40,
                               std::uint8_t palette_b = 0x40) {
    const Hinge hinge(degrees);
    NativeSceneBuilder scene;
    FixturePolygon first = kTriangle, second = kTriangle;
    first.palette = palette_a;
    second.palette = palette_b;
    scene.add_model(0x22020000, hinge.first, std::span(&first, 1), a);
    scene.add_model(0x22020000, hinge.second, std::span(&second, 1), b);
    return scene;
}

std::array<double, 3> normalised(const std::array<double, 3>& v) {
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / length, v[1] / length, v[2] / length};
}

std::array<double, 3> sum(const NativeNormal& a, const NativeNormal& b, double wa = 1.0, double wb = 1.0) {
    return {wa * a[0] + wb * b[0], wa * a[1] + wb * b[1], wa * a[2] + wb * b[2]};
}

// Expected values are doubles and normals are floats, so 2e-7 absorbs the rounding to float.
void expect_normal(const NativeNormal& actual, const std::array<double, 3>& expected, const std::string& where) {
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(actual[c], expected[c], 2e-7) << where << " component " << c;
    }
}

// Widens to doubles so that a face normal can serve as the expected value in expect_normal.
std::array<double, 3> widened(const NativeNormal& n) {
    return {n[0], n[1], n[2]};
}

TEST(NativeNormals, FaceNormalFacesTheViewerOrFallsBackToTheViewAxis) {
    NativeSceneBuilder scene;
    const std::vector<RetailModelVertex> vertices{{0, 0, 0}, {100, 0, 0}, {0, 100, 50}, {200, 0, 0}};
    // For the first polygon, (100,0,0) x (0,100,50) = (0, -5000, 10000), which is the expected
    // normal before normalising.
    const FixturePolygon polygons[] = {
        {{0, 1, 2, 0}, 3, 1},  // cross product towards the viewer's side already
        {{0, 2, 1, 0}, 3, 1},  // the opposite winding: flipped to the same normal
        {{0, 1, 3, 0}, 3, 1},  // collinear corners
    };
    scene.add_model(0x22020000, vertices, polygons, view_space());
    // The screen fill copy and the two-vertex copy become primitives 3 and 4; like the collinear
    // polygon 2, both must fall back to the view axis.
    Native3dScenePrimitive fill = scene.primitives[0];
    fill.source_class = Source::screen_world_fill;
    Native3dScenePrimitive two = scene.primitives[0];
    two.vertex_count = 2;
    scene.primitives.push_back(fill);
    scene.primitives.push_back(two);

    const std::vector<NativeNormal> normals = build_native_face_normals(scene.primitives);
    ASSERT_EQ(normals.size(), 5u);
    const auto expected = normalised({0.0, -5000.0, 10000.0});
    expect_normal(normals[0], expected, "facing");
    expect_normal(normals[1], expected, "flipped");
    // No normal may point away from the viewer, whatever the winding.
    for (const NativeNormal& n : normals) {
        EXPECT_GE(n[2], 0.0f);
    }
    for (std::size_t i : {2, 3, 4}) {
        EXPECT_EQ(normals[i], (NativeNormal{0.0f, 0.0f, 1.0f})) << "primitive " << i;
    }
}

TEST(NativeNormals, ResolvedParametersPerMode) {
    struct Case {
        Native3dSmoothGeometryMode mode;
        Native3dSmoothGeometryDetailed detailed;
        NativeSmoothResolved expected;
    };
    // Preset cosines are cos 35, cos 55 and cos 75 degrees; an unknown mode resolves like
    // balanced. In the custom cases, levels of 0 give the same result as 1, and levels of 200
    // reach 75 degrees and full strength. EXPECT_EQ compares floats exactly, so these values must
    // match bit for bit.
    const Case cases[] = {
        {Native3dSmoothGeometryMode::off, {}, {0, 1.0f, 0.0f}},
        {Native3dSmoothGeometryMode::conservative, {}, {63, 0.81915206f, 1.0f}},
        {Native3dSmoothGeometryMode::balanced, {}, {63, 0.57357645f, 1.0f}},
        {Native3dSmoothGeometryMode::aggressive, {}, {63, 0.25881904f, 1.0f}},
        {Native3dSmoothGeometryMode(9), {}, {63, 0.57357645f, 1.0f}},
        {Native3dSmoothGeometryMode::custom, {0x12, 1, 1}, {0x12, 0.90630779f, 0.15f}},
        {Native3dSmoothGeometryMode::custom, {0x12, 0, 0}, {0x12, 0.90630779f, 0.15f}},
        {Native3dSmoothGeometryMode::custom, {0x3F, 200, 200}, {0x3F, 0.25881905f, 1.0f}},
        {Native3dSmoothGeometryMode::custom, {0x01, 8, 3}, {0x01, 0.70710678f, 0.84f}},
    };
    for (const Case& c : cases) {
        const NativeSmoothResolved r = native_smooth_resolved(c.mode, c.detailed);
        EXPECT_EQ(r.target_mask, c.expected.target_mask) << int(c.mode);
        EXPECT_EQ(r.crease_cosine, c.expected.crease_cosine) << int(c.mode);
        EXPECT_EQ(r.strength, c.expected.strength) << int(c.mode);
    }
}

TEST(NativeNormals, SmoothNormalsWeldOnlyMatchingVerticesWithinTheCrease) {
    struct Case {
        std::string name;
        std::function<NativeSceneBuilder()> scene;
        Native3dSmoothGeometryMode mode;
        Native3dSmoothGeometryDetailed detailed;
        bool welded;  // the hinge's shared corners (slots 0 and 1 of both faces) average the faces
        bool strength_015 = false;
    };
    // The hinge angle is set against the crease: 60 degrees is past balanced's 55 and stays apart,
    // while 50 and 30 degrees weld when nothing else separates the faces.
    const Case cases[] = {
        {"balanced 60 degrees",
         [] { return hinge_scene(60, view_space(), view_space()); },
         Native3dSmoothGeometryMode::balanced,
         {},
         false},
        {"balanced 50 degrees",
         [] { return hinge_scene(50, view_space(), view_space()); },
         Native3dSmoothGeometryMode::balanced,
         {},
         true},
        {"custom strength level 1",
         [] { return hinge_scene(30, view_space(), view_space()); },
         Native3dSmoothGeometryMode::custom,
         {0x3F, 1, 4},
         true,
         true},
        {"other transform batch",
         [] { return hinge_scene(30, view_space(1), view_space(2)); },
         Native3dSmoothGeometryMode::balanced,
         {},
         false},
        {"other transform entry",
         [] { return hinge_scene(30, view_space(1, 1), view_space(1, 2)); },
         Native3dSmoothGeometryMode::balanced,
         {},
         false},
        {"track faces of two palettes",
         [] {
             // Track faces weld only with one palette, whereas opponent faces further down weld
             // across palettes.
             return hinge_scene(30, view_space(1, 1, Source::track_world), view_space(1, 1, Source::track_world), 1, 2);
         },
         Native3dSmoothGeometryMode::balanced,
         {},
         false},
        {"track faces of one palette",
         [] {
             return hinge_scene(30, view_space(1, 1, Source::track_world), view_space(1, 1, Source::track_world), 1, 1);
         },
         Native3dSmoothGeometryMode::balanced,
         {},
         true},
        {"opponent faces of two palettes",
         [] { return hinge_scene(30, view_space(), view_space(), 1, 2); },
         Native3dSmoothGeometryMode::balanced,
         {},
         true},
        {"class outside the custom mask",
         [] { return hinge_scene(30, view_space(), view_space()); },
         Native3dSmoothGeometryMode::custom,
         {kNativeTargetPlayerCar, 10, 4},
         false},
    };
    for (const Case& c : cases) {
        const NativeSceneBuilder scene = c.scene();
        const std::vector<NativeNormal> faces = build_native_face_normals(scene.primitives);
        const auto smooth = build_smooth_geometry_normals(scene.primitives, c.mode, c.detailed, faces);
        ASSERT_EQ(smooth.size(), 2u) << c.name;
        // At full strength each welded corner takes the normalised sum of the two face normals.
        const auto average = normalised(sum(faces[0], faces[1]));
        for (std::size_t p = 0; p < 2; ++p) {
            const NativeNormal& f = faces[p];
            for (std::size_t slot = 0; slot < 4; ++slot) {
                const std::string where = c.name + " primitive " + std::to_string(p) + " slot " + std::to_string(slot);
                // Slot 2 is the corner off the hinge and slot 3 is unused in a triangle, so both
                // keep the face normal.
                if (!c.welded || slot >= 2) {
                    // The fourth slot of a triangle and unwelded corners keep the face normal.
                    expect_normal(smooth[p][slot], widened(f), where);
                } else if (c.strength_015) {
                    // At strength 0.15 the face normal is mixed 85 to 15 with the average, rounded
                    // to float, and then normalised again.
                    NativeNormal a{float(average[0]), float(average[1]), float(average[2])};
                    expect_normal(smooth[p][slot], normalised(sum(f, a, 0.85, 0.15)), where);
                } else {
                    expect_normal(smooth[p][slot], average, where);
                }
            }
        }
    }
}

// Off returns an empty result even with no face normals given.
TEST(NativeNormals, OffGivesNothingAndMissingFaceNormalsAreComputed) {
    const NativeSceneBuilder scene = hinge_scene(50, view_space(), view_space());
    EXPECT_TRUE(build_smooth_geometry_normals(scene.primitives, Native3dSmoothGeometryMode::off, {}, {}).empty());
    const std::vector<NativeNormal> faces = build_native_face_normals(scene.primitives);
    const auto given = build_smooth_geometry_normals(scene.primitives, Native3dSmoothGeometryMode::balanced, {}, faces);
    // Only the first face normal is passed, so the second must be computed, and the result has to
    // equal the run given both.
    const auto computed = build_smooth_geometry_normals(scene.primitives, Native3dSmoothGeometryMode::balanced, {},
                                                        std::span(faces).first(1));
    EXPECT_EQ(given, computed);
}

TEST(NativeNormals, UnpresentablePrimitivesNeitherWeldNorChange) {
    NativeSceneBuilder scene = hinge_scene(50, view_space(), view_space());
    // Marking primitive 1 as not fully correlated makes it unpresentable, so primitive 0 loses its
    // weld partner.
    scene.primitives[1].fully_correlated_3d = false;
    const std::vector<NativeNormal> faces = build_native_face_normals(scene.primitives);
    const auto smooth =
        build_smooth_geometry_normals(scene.primitives, Native3dSmoothGeometryMode::balanced, {}, faces);
    for (std::size_t slot = 0; slot < 4; ++slot) {
        expect_normal(smooth[0][slot], widened(faces[0]), "slot " + std::to_string(slot));
        // Compared exactly: an unpresentable primitive keeps its face normal untouched, not just
        // nearly so.
        EXPECT_EQ(smooth[1][slot], faces[1]);
    }
}

}  // namespace
}  // namespace tolmo
