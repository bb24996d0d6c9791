/*
 * Checks four correction helpers, each against a table of hand-built cases: detection of thin
 * polygons and their longest screen edge, the depth lift applied to detail vertices, the
 * microdetail material chosen from a polygon's plane and colour, and the shift that moves
 * auxiliary screen elements outwards in a widened layout. The builders at the top make vertices
 * whose projection is exact, so expected screen points follow directly from the inputs. They rely
 * on the fixture to place each display polygon at those projected points, so the screen geometry
 * and the 3D geometry agree.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "native3d/geometry/native_corrections.hpp"
#include "retail/retail_car_renderer.hpp"
#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

using SourceClass = Native3dRenderBridge::SourceClass;

// A vertex whose exact projection is (x, y): scale 2^16 makes projected = view / 2^16.
Native3dSceneVertex at(double x, double y, std::int32_t view_z = 0x10000) {
    Native3dSceneVertex v;
    // View coordinates are fixed point with 16 fraction bits, while px and py keep only the
    // rounded pixel: the sliver apex (50, 0.3) gets view_y 19661 but py 0.
    v.view_x = std::int32_t(std::lround(x * 65536.0));
    v.view_y = std::int32_t(std::lround(y * 65536.0));
    v.view_z = view_z;
    v.projection_scale = 0x10000;
    v.px = std::int16_t(std::lround(x));
    v.py = std::int16_t(std::lround(y));
    v.correlated = true;
    return v;
}

// A live track polygon the game drew, with its display polygon at its screen points.
Native3dScenePrimitive ring_polygon(std::vector<std::array<double, 2>> points, bool with_spans = true) {
    Native3dScenePrimitive p;
    p.source_class = SourceClass::track_world;
    p.fully_correlated_3d = true;
    p.vertex_count = std::uint8_t(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) p.vertices[i] = at(points[i][0], points[i][1]);
    // The display polygon is aligned to the projection here, so the game's rasterizer produces
    // spans for it; the no-span variant below only moves that polygon.
    testing::place_display_at_projection(p);
    if (!with_spans) {
        // The same polygon where the game's rasterizer fills nothing: below the last scanline.
        std::vector<std::array<int, 2>> below = testing::fixture_screen_points(p);
        for (auto& s : below) s[1] += 300;
        // Reuses the palette, so the shifted copy differs only in position.
        p.display = testing::fixture_display_polygon(below, p.palette);
    }
    return p;
}

// A catalog polygon that the visibility extension marked as thin catalog geometry.
Native3dScenePrimitive catalog_thin(std::vector<std::array<double, 2>> points) {
    Native3dScenePrimitive p = ring_polygon(points);
    p.presentation_supplemental = true;
    p.retail_catalog_thin_coverage = true;
    p.primitive_id = 9;
    p.builder_source = 3;
    return p;
}

// The cases show the rules. Auxiliary polygons, undrawn polygons and catalog polygons with an
// ambiguous vertex report indices 0 and 0, while other rejected polygons still report their
// longest edge. A polygon needs rasterized spans to count as thin. The 100 by 0.3 sliver is thin
// at scale 1 but not at scale 8, nor at scale 0.
TEST(NativeCorrections, ThinCoverage) {
    const std::vector<std::array<double, 2>> sliver = {{0, 0}, {100, 0}, {50, 0.3}};
    const std::vector<std::array<double, 2>> line = {{0, 0}, {4, 3}, {8, 6}};  // collinear, 10 px long
    Native3dScenePrimitive ambiguous_catalog = catalog_thin(sliver);
    ambiguous_catalog.vertices[2].ambiguous = true;
    Native3dScenePrimitive opponent = ring_polygon(sliver);
    opponent.source_class = SourceClass::opponent_vehicle;
    Native3dScenePrimitive auxiliary = ring_polygon(sliver);
    auxiliary.source_class = SourceClass::auxiliary;
    Native3dScenePrimitive undrawn = ring_polygon(sliver);
    undrawn.display.drawable = false;

    struct Case {
        const char* name;
        Native3dScenePrimitive primitive;
        float scale;
        bool thin;
        std::uint8_t first, second;
    };
    // For the sliver the longest edge runs from vertex 0 to vertex 1, length 100, against about 50
    // for the other two edges; for the collinear line it runs from 0 to 2, length 10.
    const Case cases[] = {
        {"collinear with spans", ring_polygon(line), 4.0f, true, 0, 2},
        {"collinear without spans", ring_polygon(line, false), 4.0f, false, 0, 2},
        {"100 x 0.3 at scale 1", ring_polygon(sliver), 1.0f, true, 0, 1},
        {"100 x 0.3 at scale 8", ring_polygon(sliver), 8.0f, false, 0, 1},
        {"opponent car sliver", opponent, 1.0f, true, 0, 1},
        {"auxiliary sliver", auxiliary, 1.0f, false, 0, 0},
        {"not drawn by the game", undrawn, 1.0f, false, 0, 0},
        {"edge under one native pixel", ring_polygon({{0, 0}, {0.2, 0}, {0.1, 0.01}}), 4.0f, false, 0, 1},
        {"scale 0 counts as 1e-6", ring_polygon(sliver), 0.0f, false, 0, 1},
        // Both diagonals are longest and equal: the earlier pair (0, 2) is kept.
        {"tie between diagonals", ring_polygon({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), 1.0f, false, 0, 2},
        {"catalog sliver", catalog_thin(sliver), 1.0f, true, 0, 1},
        {"catalog sliver with an ambiguous vertex", ambiguous_catalog, 1.0f, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NativeThinCoverageInfo info = native_retail_thin_coverage_info(c.primitive, c.scale);
        EXPECT_EQ(info.thin, c.thin ? 1 : 0);
        EXPECT_EQ(info.first_index, c.first);
        EXPECT_EQ(info.second_index, c.second);
        // When the polygon is thin, the stored endpoints must equal native_projected_point of the
        // chosen vertices bit for bit, not the rounded screen points.
        if (c.thin) {
            const auto a = native_projected_point(c.primitive.vertices[c.first]);
            const auto b = native_projected_point(c.primitive.vertices[c.second]);
            EXPECT_EQ(info.first_point[0], a.first);
            EXPECT_EQ(info.first_point[1], a.second);
            EXPECT_EQ(info.second_point[0], b.first);
            EXPECT_EQ(info.second_point[1], b.second);
        }
    }
    // Checks the fixture itself: without these two checks, the with-spans and without-spans cases
    // could pass for the wrong reason.
    EXPECT_FALSE(build_raster_spans(ring_polygon(line).display).empty());
    EXPECT_TRUE(build_raster_spans(ring_polygon(line, false).display).empty());
}

// Only depth_ndc is filled, from each view z through native_depth_ndc; a z of 57344 gives depth 0.
std::vector<NativeRasterVertex> depths(std::initializer_list<double> view_z) {
    std::vector<NativeRasterVertex> out;
    for (double z : view_z) {
        NativeRasterVertex v;
        v.depth_ndc = native_depth_ndc(z);
        out.push_back(v);
    }
    return out;
}

TEST(NativeCorrections, DetailDepthLift) {
    // 4096 at z 57344 (depth 0): z' = 0.9996 * 57344 - 4096 = 53225.06, depth about -0.07739.
    auto v = depths({57344.0});
    native_apply_detail_depth_lift(v, 0, 4096.0f);
    // The lift subtracts lift/z from 0.9996 and inverts the result: k is 0.0714, d is 0.92817, and
    // 1 - 1/d gives the -0.07739 checked below.
    const double k = 4096.0 / 57344.0;
    const double d = std::fma(-k, 1.0, 0.9996);
    // Exact equality pins the arithmetic: the expected value forms d with one fused multiply-add,
    // so a formula that rounds differently would fail here.
    EXPECT_EQ(v[0].depth_ndc, float(1.0 - 1.0 / d));
    EXPECT_NEAR(v[0].depth_ndc, -0.07739, 1e-5);
    // Inverts depth = 1 - 57344 / z' to recover the lifted view z.
    EXPECT_NEAR(57344.0 / (1.0 - v[0].depth_ndc), 53225.06, 0.01);

    struct Case {
        const char* name;
        double z;
        float lift;
        std::uint64_t first;
        float expected;  // NaN: below -1
    };
    const float below = std::nanf("");
    // The smallest float lift that is at least (0.9996 - 1e-6) z.
    float threshold = float((0.9996 - 1e-6) * 57344.0);
    // Converting to float can round just below the bound, so the value is stepped up by one float
    // to stay on the clamped side.
    if (double(threshold) < (0.9996 - 1e-6) * 57344.0) threshold = std::nextafter(threshold, 1e9f);
    // The table shows two regimes. Once 0.9996 minus lift/z falls to 1e-6 or below, including when
    // the lift is larger than z, the depth is pinned at -1. A lift of 30000 leaves d at about
    // 0.476 and a depth near -1.1, which is not clamped. Zero and negative lifts, and a first
    // index past the end, leave the depth at 0.
    const Case cases[] = {
        {"lift of (0.9996 - 1e-6) z", 57344.0, threshold, 0, -1.0f},
        {"lift beyond z", 57344.0, 60000.0f, 0, -1.0f},
        {"lift bringing z below the near plane", 57344.0, 30000.0f, 0, below},
        {"no lift", 57344.0, 0.0f, 0, 0.0f},
        {"negative lift", 57344.0, -10.0f, 0, 0.0f},
        {"first past the end", 57344.0, 4096.0f, 1, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto one = depths({c.z});
        native_apply_detail_depth_lift(one, c.first, c.lift);
        if (std::isnan(c.expected)) {
            EXPECT_LT(one[0].depth_ndc, -1.0f);
        } else {
            EXPECT_EQ(one[0].depth_ndc, c.expected);
        }
    }

    // Only vertices from `first` on move.
    auto three = depths({57344.0, 57344.0, 114688.0});
    // Vertex 2 starts at depth 0.5 (57344 over 114688), so a depth below 0.5 proves the lift
    // reaches past index 1, while vertex 0 keeps its depth of 0.
    native_apply_detail_depth_lift(three, 1, 4096.0f);
    EXPECT_EQ(three[0].depth_ndc, 0.0f);
    EXPECT_LT(three[1].depth_ndc, 0.0f);
    EXPECT_LT(three[2].depth_ndc, 0.5f);
}

// Fills only the model-space coordinates; the material test judges each polygon by its plane and
// colour, not by any projection.
Native3dScenePrimitive source_polygon(SourceClass source, std::vector<std::array<int, 3>> points) {
    Native3dScenePrimitive p;
    p.source_class = source;
    p.vertex_count = std::uint8_t(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        p.vertices[i].x = std::int16_t(points[i][0]);
        p.vertices[i].y = std::int16_t(points[i][1]);
        p.vertices[i].z = std::int16_t(points[i][2]);
    }
    return p;
}

TEST(NativeCorrections, MicrodetailMaterial) {
    const auto ground = source_polygon(SourceClass::track_world, {{0, 0, 0}, {0, 0, 10}, {10, 0, 10}, {10, 0, 0}});
    // Normal y = cos(40 degrees) < 0.82 (a slope of 10 over 8.39): steeper than 35 degrees.
    const auto slope = source_polygon(SourceClass::track_world, {{0, 0, 0}, {0, 84, 100}, {10, 84, 100}});
    const auto wall = source_polygon(SourceClass::track_world, {{0, 0, 0}, {0, 10, 0}, {10, 10, 0}});
    const auto car = source_polygon(SourceClass::opponent_vehicle, {{0, 0, 0}, {0, 0, 10}, {10, 0, 10}});
    const auto line = source_polygon(SourceClass::track_world, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
    struct Case {
        const char* name;
        const Native3dScenePrimitive& primitive;
        std::uint32_t r, g, b, material;
    };
    // Material 0 covers near black, white, saturated red, the 40 degree slope, walls, car polygons
    // and the collinear polygon with no plane; only flat track ground in grey, green or brown
    // tones gets 1, 2 or 3.
    const Case cases[] = {
        {"light grey", ground, 128, 128, 128, 3}, {"dark grey", ground, 60, 60, 60, 1},
        {"near black", ground, 20, 20, 20, 0},    {"white", ground, 230, 230, 230, 0},
        {"green grass", ground, 60, 140, 50, 2},  {"brown earth", ground, 160, 110, 60, 2},
        {"red", ground, 200, 20, 20, 0},          {"grey slope", slope, 128, 128, 128, 0},
        {"grey wall", wall, 128, 128, 128, 0},    {"green wall", wall, 60, 140, 50, 0},
        {"car", car, 128, 128, 128, 0},           {"no plane", line, 128, 128, 128, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(native_microdetail_material(c.primitive, c.r, c.g, c.b), c.material);
    }
}

// The shift is non-zero only for a flat, screen-facing auxiliary element that lies wholly in the
// left or right third of the wide layout, and then it is minus or plus 54, matching the background
// origin. Any difference in view z or source z, a supplemental or ambiguous primitive, a track
// polygon, or a view z of 0 gives 0.
TEST(NativeCorrections, WidescreenAnchorShift) {
    NativePresentationLayout wide;
    wide.background_origin_x = -54;
    wide.background_width = 428;
    const NativePresentationLayout narrow;

    // A flat screen-facing auxiliary triangle at screen x a, b, c.
    const auto element = [](int a, int b, int c) {
        Native3dScenePrimitive p;
        p.source_class = SourceClass::auxiliary;
        p.fully_correlated_3d = true;
        p.vertex_count = 3;
        const int xs[3] = {a, b, c};
        for (int i = 0; i < 3; ++i) {
            Native3dSceneVertex& v = p.vertices[std::size_t(i)];
            // px is stored relative to presentation_center_x, so the a, b and c arguments are
            // absolute screen columns.
            v.px = std::int16_t(xs[i] - p.presentation_center_x);
            v.py = std::int16_t(i * 5);
            v.x = std::int16_t(i * 10);
            v.y = std::int16_t(i * 3);
            v.z = 40;
            // Every vertex shares the same view_z and source z, which is what makes the element
            // flat and screen-facing; the cases below break one of these at a time.
            v.view_z = 0x30000;
            v.projection_scale = 0x123456;
            v.transform_entry = 7;
            v.loader_target = 9;
            v.correlated = true;
        }
        return p;
    };
    Native3dScenePrimitive deeper = element(10, 20, 30);
    deeper.vertices[1].view_z += 1;
    Native3dScenePrimitive supplemental = element(10, 20, 30);
    supplemental.presentation_supplemental = true;
    Native3dScenePrimitive ambiguous = element(10, 20, 30);
    ambiguous.vertices[0].ambiguous = true;
    Native3dScenePrimitive track = element(10, 20, 30);
    track.source_class = SourceClass::track_world;
    Native3dScenePrimitive behind = element(10, 20, 30);
    for (auto& v : behind.vertices) v.view_z = 0;
    Native3dScenePrimitive other_source_z = element(290, 300, 310);
    other_source_z.vertices[2].z = 41;

    struct Case {
        const char* name;
        Native3dScenePrimitive primitive;
        const NativePresentationLayout& layout;
        std::int32_t shift;
    };
    const Case cases[] = {
        {"left third", element(10, 20, 30), wide, -54},
        {"right third", element(290, 300, 310), wide, 54},
        {"middle third", element(150, 160, 170), wide, 0},
        {"left third in 4:3", element(10, 20, 30), narrow, 0},
        {"right third in 4:3", element(290, 300, 310), narrow, 0},
        {"unequal view z", deeper, wide, 0},
        {"unequal source z", other_source_z, wide, 0},
        {"supplemental", supplemental, wide, 0},
        {"ambiguous vertex", ambiguous, wide, 0},
        {"track world", track, wide, 0},
        {"at the camera", behind, wide, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(native_horplus_auxiliary_anchor_shift_x(c.primitive, c.layout), c.shift);
    }
}

}  // namespace
}  // namespace tolmo
