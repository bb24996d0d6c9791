/*
 * Tests the adaptive tessellation helpers: the level picked from a primitive's on-screen edge
 * lengths, and the vertices emitted when a triangle is split. Level thresholds are probed with the
 * screen_triangle fixture. A quad checks that its diagonal counts for tessellation but not for the
 * curved or subdivision levels. append_coplanar_tessellated_triangle is checked for exact corner
 * records, colour, normals and winding. native_tessellated_vertex is checked for pre-projected
 * moved corners and for perspective-correct interior points.
 */
#include "native3d/geometry/native_tessellation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "native3d/geometry/native_curved.hpp"

#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

using Source = Native3dRenderBridge::SourceClass;
using Mode = Native3dAdaptiveTessellationMode;
using testing::FixturePolygon;
using testing::NativeSceneBuilder;
using testing::ScenePlacement;

constexpr std::uint32_t kRoot = 0x22020000;
constexpr NativeNormal kFace{0.0f, 0.0f, 1.0f};

// Ambiguous vertices sit at their integer points: an isosceles triangle whose base is its longest
// edge.
Native3dScenePrimitive screen_triangle(std::int16_t base, Source source = Source::opponent_vehicle) {
    Native3dScenePrimitive t;
    t.source_class = source;
    t.vertex_count = 3;
    t.vertices[1].px = base;
    // The apex at (base/2, 1) keeps both slanted edges just over half the base, so the base is the
    // longest edge; with base 0 the caller places the corners itself.
    t.vertices[2].px = std::int16_t(base / 2);
    t.vertices[2].py = 1;
    for (auto& v : t.vertices) {
        v.ambiguous = true;
    }
    return t;
}

TEST(NativeTessellation, LevelAtEveryThreshold) {
    struct Case {
        Mode mode;
        Native3dAdaptiveTessellationDetailed detailed;
        std::int16_t base;
        float scale;
        unsigned level;
    };
    // The fields read as class mask, activation and limit. A limit of 0 still allows level 1, as
    // the 30000 case shows.
    const Native3dAdaptiveTessellationDetailed activation0{0x3F, 0, 3};
    const Native3dAdaptiveTessellationDetailed activation0_limit2{0x3F, 0, 2};
    const Native3dAdaptiveTessellationDetailed activation10_limit0{0x3F, 10, 0};
    // Balanced steps at 120 and 420 px and caps at 2; conservative reaches 1 at 180 px and stops.
    // Aggressive steps at 60, 190 and 480 px. Custom with activation 0 steps at 320, 1120 and 2240
    // px; activation 10 starts at 28 px.
    const Case cases[] = {
        {Mode::off, {}, 30000, 1.0f, 0},
        {Mode::balanced, {}, 1199, 0.1f, 0},  // 119.9 px
        {Mode::balanced, {}, 120, 1.0f, 1},
        {Mode::balanced, {}, 419, 1.0f, 1},
        {Mode::balanced, {}, 420, 1.0f, 2},
        {Mode::balanced, {}, 30000, 1.0f, 2},
        {Mode::conservative, {}, 179, 1.0f, 0},
        {Mode::conservative, {}, 180, 1.0f, 1},
        {Mode::conservative, {}, 30000, 1.0f, 1},
        {Mode::aggressive, {}, 60, 1.0f, 1},
        {Mode::aggressive, {}, 190, 1.0f, 2},
        {Mode::aggressive, {}, 479, 1.0f, 2},
        {Mode::aggressive, {}, 480, 1.0f, 3},
        {Mode::custom, activation0, 319, 1.0f, 0},
        {Mode::custom, activation0, 320, 1.0f, 1},
        {Mode::custom, activation0, 1120, 1.0f, 2},
        {Mode::custom, activation0, 2240, 1.0f, 3},
        {Mode::custom, activation0_limit2, 30000, 1.0f, 2},
        {Mode::custom, activation10_limit0, 27, 1.0f, 0},
        {Mode::custom, activation10_limit0, 28, 1.0f, 1},
        {Mode::custom, activation10_limit0, 30000, 1.0f, 1},
        {Mode::custom, {kNativeTargetPlayerCar, 10, 3}, 30000, 1.0f, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native_adaptive_tessellation_level(screen_triangle(c.base), c.mode, c.detailed, c.scale), c.level)
            << "mode " << int(c.mode) << " base " << c.base << " scale " << c.scale;
    }
    // In every active mode a zero or negative scale, screen world fill and five-vertex primitives
    // all give level 0.
    for (const Mode mode : {Mode::conservative, Mode::balanced, Mode::aggressive, Mode::custom}) {
        for (const float scale : {0.0f, -1.0f}) {
            EXPECT_EQ(native_adaptive_tessellation_level(screen_triangle(30000), mode, activation10_limit0, scale), 0u)
                << "mode " << int(mode) << " scale " << scale;
        }
        EXPECT_EQ(native_adaptive_tessellation_level(screen_triangle(30000, Source::screen_world_fill), mode, {}, 1.0f),
                  0u);
        Native3dScenePrimitive five = screen_triangle(30000);
        five.vertex_count = 5;
        EXPECT_EQ(native_adaptive_tessellation_level(five, mode, {}, 1.0f), 0u);
    }
    // Class value 7 gets level 0 even with mask 0xFF.
    EXPECT_EQ(native_adaptive_tessellation_level(screen_triangle(30000, Source(7)), Mode::custom, {0xFF, 10, 3}, 1.0f),
              0u);
}

TEST(NativeTessellation, QuadDiagonalCountsForTessellationOnly) {
    // A 100 px square at scale 0.7: outline edges 70 px, the 0-2 diagonal 99 px.
    Native3dScenePrimitive quad = screen_triangle(0);
    quad.vertex_count = 4;
    const std::int16_t corners[4][2] = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
    for (std::size_t k = 0; k < 4; ++k) {
        quad.vertices[k].px = corners[k][0];
        quad.vertices[k].py = corners[k][1];
    }
    // Activation 95 px: reached by the diagonal only. Curved and subdivision detail level 1 reach
    // level 2 at 80 and 90 px: only a diagonal would.
    EXPECT_EQ(native_adaptive_tessellation_level(quad, Mode::custom, {0x3F, 6, 3}, 0.7f), 1u);
    EXPECT_EQ(native_curved_surfaces_level(quad, Native3dCurvedSurfacesMode::custom, {0x3F, 8, 3, 1}, 0.7f), 1u);
    EXPECT_EQ(native_subdivision_surface_level(quad, Native3dSubdivisionSurfaceMode::custom, {0x3F, 7, 2, 3, 1}, 0.7f),
              1u);
}

TEST(NativeTessellation, CentroidAveragesTheWeights) {
    // Each weight of the result is the mean of the three inputs' weights.
    const NativeTessellationBarycentric g = native_tessellation_centroid({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
    EXPECT_EQ(g.a, 1.0 / 3.0);
    EXPECT_EQ(g.b, 1.0 / 3.0);
    EXPECT_EQ(g.c, 1.0 / 3.0);
    const NativeTessellationBarycentric h = native_tessellation_centroid({1, 0, 0}, {0, 1, 0}, g);
    EXPECT_EQ(h.a, (1.0 + 1.0 / 3.0) / 3.0);
    // Nesting one centroid inside another gives unequal weights: a = (1 + 1/3)/3 and c = (1/3)/3.
    EXPECT_EQ(h.c, (1.0 / 3.0) / 3.0);
}

// A camera-facing car triangle made with the game's transform.
NativeSceneBuilder car_triangle() {
    NativeSceneBuilder scene;
    const std::vector<RetailModelVertex> vertices{{-60, -20, 0}, {70, -30, 10}, {0, 50, -10}};
    const FixturePolygon polygon{{0, 1, 2, 0}, 3, 0x51};
    ScenePlacement placement;
    placement.matrix = testing::placement_matrix(10, 5, 0x100, -0x80, 0x30000);
    scene.add_model(kRoot, vertices, std::span(&polygon, 1), placement);
    return scene;
}

double signed_area(double ax, double ay, double bx, double by, double cx, double cy) {
    // Twice the signed area of the screen triangle; its sign gives the winding, so multiplying two
    // of them tests whether they agree.
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

TEST(NativeTessellation, LevelTwoTriangleKeepsItsCornersExactAndProjectsTheRest) {
    const NativeSceneBuilder scene = car_triangle();
    const Native3dScenePrimitive& p = scene.primitives[0];
    const NativeNormal face{0.1f, 0.2f, 0.97f};
    const Native3dNativeRenderConfig config;
    std::vector<NativeRasterVertex> out;
    append_coplanar_tessellated_triangle(p, 0, 1, 2, 2, 10, 20, 30, 255, 170, face, nullptr, nullptr, nullptr, config,
                                         0x123, out);
    // Level 2 gives 9 triangles, 27 unshared vertices; the counts at levels 0 and 3 (3 and 81
    // vertices) fit 3 to the power of the level triangles.
    ASSERT_EQ(out.size(), 27u);

    const auto screen = [&](const NativeRasterVertex& v) {
        // An exact corner record stores its integer px/py in projected_x/y. Its full projected
        // point is therefore looked up from the corner whose view x and y match.
        if (v.use_subpixel) {
            const Native3dSceneVertex* corner = nullptr;
            for (std::size_t k = 0; k < 3; ++k) {
                if (p.vertices[k].view_x == v.view_x && p.vertices[k].view_y == v.view_y) corner = &p.vertices[k];
            }
            return native_projected_point(*corner);
        }
        return std::pair<double, double>(v.projected_x, v.projected_y);
    };
    const auto a = native_projected_point(p.vertices[0]), b = native_projected_point(p.vertices[1]),
               c = native_projected_point(p.vertices[2]);
    const double winding = signed_area(a.first, a.second, b.first, b.second, c.first, c.second);

    // Vertices are never shared: each corner of the primitive is a corner of four of the nine
    // triangles, always as its exact record.
    std::array<int, 3> corner_uses{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const NativeRasterVertex& v = out[i];
        // Corner records must be byte-for-byte copies of a primitive vertex, including its shader
        // projection inputs and depth. Generated points carry no projection scale or centre.
        if (v.use_subpixel == 1) {
            bool matches = false;
            for (std::size_t k = 0; k < 3; ++k) {
                const Native3dSceneVertex& s = p.vertices[k];
                if (v.view_x == s.view_x && v.view_y == s.view_y && v.projection_scale == s.projection_scale &&
                    v.center_x == s.center_x && v.projected_x == float(s.px) && v.projected_y == float(s.py) &&
                    v.depth_ndc == native_depth_ndc(s.view_z)) {
                    matches = true;
                    ++corner_uses[k];
                }
            }
            EXPECT_TRUE(matches) << "vertex " << i;
        } else {
            EXPECT_EQ(v.projection_scale, 0) << "vertex " << i;
            EXPECT_EQ(v.center_x, 0) << "vertex " << i;
            EXPECT_EQ(v.center_y, 0) << "vertex " << i;
        }
        EXPECT_EQ(v.rgba, 10u | 20u << 8 | 30u << 16 | 255u << 24);
        EXPECT_EQ(v.screen_center_x, 170);
        EXPECT_EQ(v.screen_center_y, 112);
        EXPECT_EQ(v.effect_flags, 0x123u);
        EXPECT_EQ((NativeNormal{v.normal_x, v.normal_y, v.normal_z}), face);
        EXPECT_EQ((NativeNormal{v.smooth_normal_x, v.smooth_normal_y, v.smooth_normal_z}), face) << "vertex " << i;
        // After every third vertex, the triangle just completed must keep the source triangle's
        // winding.
        if (i % 3 == 2) {
            const auto s0 = screen(out[i - 2]), s1 = screen(out[i - 1]), s2 = screen(v);
            const double area = signed_area(s0.first, s0.second, s1.first, s1.second, s2.first, s2.second);
            EXPECT_GT(area * winding, 0.0) << "triangle " << i / 3 << " keeps the winding";
        }
    }
    // With each step splitting every triangle at its centroid, each corner is in two of the three
    // level-1 pieces and in four of the nine level-2 pieces.
    EXPECT_EQ(corner_uses, (std::array<int, 3>{4, 4, 4}));

    std::vector<NativeRasterVertex> flat;
    append_coplanar_tessellated_triangle(p, 0, 1, 2, 0, 10, 20, 30, 255, 170, face, nullptr, nullptr, nullptr, config,
                                         0x123, flat);
    ASSERT_EQ(flat.size(), 3u);
    std::vector<NativeRasterVertex> three;
    append_coplanar_tessellated_triangle(p, 0, 1, 2, 3, 10, 20, 30, 255, 170, face, nullptr, nullptr, nullptr, config,
                                         0x123, three);
    EXPECT_EQ(three.size(), 81u);
}

TEST(NativeTessellation, MovedCornerIsPreProjectedEvenAtItsOwnWeight) {
    const NativeSceneBuilder scene = car_triangle();
    const Native3dScenePrimitive& p = scene.primitives[0];
    SubdivisionPrimitivePositions moved{};
    // Corner 1 has a moved view position with fractional x, y and z, to check rounding and the use
    // of the moved depth.
    moved[1] = {1000.4, -20.6, 196608.5, true};
    const Native3dNativeRenderConfig config;
    const NativeRasterVertex v = native_tessellated_vertex(p, 0, 1, 2, 0.0, 1.0, 0.0, 1, 2, 3, 255, 160, kFace, nullptr,
                                                           nullptr, &moved, config, 0);
    const Native3dSceneVertex& s = p.vertices[1];
    const double factor = double(std::int64_t(s.projection_scale) * s.view_z) / 196608.5;
    // Even at weight exactly 1 the moved corner is emitted pre-projected, not as the corner's
    // exact record.
    EXPECT_EQ(v.use_subpixel, 0u);
    EXPECT_EQ(v.projection_scale, 0);
    EXPECT_EQ(v.view_x, 1000);
    // -20.6 rounds to -21.
    EXPECT_EQ(v.view_y, -21);
    EXPECT_EQ(v.projected_x, float(s.center_x + 1000.4 * factor / 4294967296.0));
    EXPECT_EQ(v.projected_y, float(s.center_y + -20.6 * factor / 4294967296.0));
    EXPECT_EQ(v.depth_ndc, float(1.0 - 57344.0 / 196608.5));
    // Detail coordinates use the corner's model x and z over the moved depth.
    EXPECT_EQ(v.detail_u_over_z, float(s.x / 196608.5));
    EXPECT_EQ(v.detail_v_over_z, float(s.z / 196608.5));

    // Corner 0 has no moved position: the shader's own projection.
    const NativeRasterVertex c0 = native_tessellated_vertex(p, 0, 1, 2, 1.0, 0.0, 0.0, 1, 2, 3, 255, 160, kFace,
                                                            nullptr, nullptr, &moved, config, 0);
    // Corner 0 has no moved position, so at weight 1 it stays an exact record.
    EXPECT_EQ(c0.use_subpixel, 1u);
    EXPECT_EQ(c0.view_x, p.vertices[0].view_x);
    EXPECT_EQ(c0.detail_u_over_z, float(double(p.vertices[0].x) / p.vertices[0].view_z));
}

TEST(NativeTessellation, InteriorPointIsPerspectiveCorrectWithLinearDepth) {
    // Corners at view depths 0x8000, 0x10000 and 0x20000 whose view x equals their depth, so the
    // interpolated x is the interpolated depth.
    NativeSceneBuilder scene;
    const std::vector<RetailModelVertex> vertices{{7, 0, 4096}, {7, 125, 8192}, {7, -125, 16384}};
    const FixturePolygon polygon{{0, 1, 2, 0}, 3, 0x51};
    ScenePlacement placement;
    placement.shift = 3;
    // With this matrix and shift 3, model x of 7 and the model's depth field give view x equal to
    // view depth, e.g. 4096 << 3 = 0x8000.
    placement.matrix.words = {0, 0, 0x10000, 0, 0, 0x10000, 0, 0, 0, 0, 0x10000, 0};
    scene.add_model(kRoot, vertices, std::span(&polygon, 1), placement);
    const Native3dScenePrimitive& p = scene.primitives[0];
    ASSERT_EQ(p.vertices[0].view_z, 0x8000);
    ASSERT_EQ(p.vertices[1].view_z, 0x10000);
    ASSERT_EQ(p.vertices[2].view_z, 0x20000);
    ASSERT_EQ(p.vertices[2].view_x, 0x20000);

    const Native3dNativeRenderConfig config;
    const NativeTessellationBarycentric g = native_tessellation_centroid({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
    const NativeRasterVertex v = native_tessellated_vertex(p, 0, 1, 2, g.a, g.b, g.c, 1, 2, 3, 255, 160, kFace, nullptr,
                                                           nullptr, nullptr, config, 0);
    // Perspective-correct depth is the harmonic mean: 3 / (1/32768 + 1/65536 + 1/131072) = 3 x
    // 131072 / 7, about 56173.7.
    const double z = 3.0 / (1.0 / 0x8000 + 1.0 / 0x10000 + 1.0 / 0x20000);
    EXPECT_EQ(v.view_x, std::llround(z));
    // Model x is 7 at every corner, so the interpolated u over z is 7 divided by the harmonic
    // depth.
    EXPECT_FLOAT_EQ(v.detail_u_over_z, float(7.0 / z));
    // Depth in NDC, unlike view depth, is averaged linearly over the corners' NDC values.
    const double mean_depth =
        (double(native_depth_ndc(0x8000)) + double(native_depth_ndc(0x10000)) + double(native_depth_ndc(0x20000))) /
        3.0;
    EXPECT_FLOAT_EQ(v.depth_ndc, float(mean_depth));
    EXPECT_EQ(v.use_subpixel, 0u);
    // The screen point is linear in the corners' projected points.
    double sx = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
        sx += native_projected_point(p.vertices[k]).first / 3.0;
    }
    EXPECT_FLOAT_EQ(v.projected_x, float(sx));
}

}  // namespace
}  // namespace tolmo
