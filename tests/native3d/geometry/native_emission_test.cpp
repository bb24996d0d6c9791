/*
 * Tests append_native_primitive_geometry, which turns one scene primitive into raster vertices and
 * draw records appended to caller-owned vectors, and returns an emission result with counts,
 * clipping state, thin coverage and any discard reason. The emit helper runs one call from a Call
 * bundle behind two placeholder vertices, so each draw's first_vertex can be checked starting from
 * 2. A table test covers routing and results. Further tests check flat vertex contents, near-plane
 * clipping, screen-world fills with partners and overrides, and the thin-coverage quad. A final
 * test emits a twelve-primitive scene and compares a bit-exact text dump with a golden file.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "native3d/geometry/native_corrections.hpp"
#include "native3d/geometry/native_emission.hpp"
#include "native3d/geometry/native_fill_edge.hpp"
#include "native3d/geometry/native_source_plane.hpp"
#include "support/hex_text.hpp"
#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

using SourceClass = Native3dRenderBridge::SourceClass;
using testing::float_bits_hex;

// Scale passed as the last argument of every emission call; ThinQuadAlongTheLongestEdge derives
// its expected half-width from it as 0.5 / 4 = 0.125 projected units.
constexpr float kScale = 4.0f;

// A vertex whose exact projection is (x, y) at view depth z: scale 2^16, projected = view / 2^16.
Native3dSceneVertex at(double x, double y, std::int32_t view_z = 0x20000) {
    // View coordinates are the projection times 65536 with a projection scale of 0x10000, so view
    // * scale / 2^32 gives back (x, y). For x = 50, y = 0.3: view_x is 3276800 and view_y is
    // lround(19660.8) = 19661, while the rounded px, py are 50, 0.
    Native3dSceneVertex v;
    v.view_x = std::int32_t(std::lround(x * 65536.0));
    v.view_y = std::int32_t(std::lround(y * 65536.0));
    v.view_z = view_z;
    v.projection_scale = 0x10000;
    v.px = std::int16_t(std::lround(x));
    v.py = std::int16_t(std::lround(y));
    // The detail coordinates x and z also take the rounded projection, so FlatVertices-style
    // detail-over-z checks work on hand-built vertices too.
    v.x = std::int16_t(std::lround(x));
    v.z = std::int16_t(std::lround(y));
    v.correlated = true;
    return v;
}

// Every vertex gets the same view_z, and vertex_count is the point count narrowed to 8 bits, so
// callers pass only as many points as the vertices array holds.
Native3dScenePrimitive hand_polygon(SourceClass source, std::vector<std::array<double, 2>> points,
                                    std::int32_t view_z = 0x20000) {
    Native3dScenePrimitive p;
    p.source_class = source;
    p.fully_correlated_3d = true;
    p.display.drawable = true;
    p.vertex_count = std::uint8_t(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) p.vertices[i] = at(points[i][0], points[i][1], view_z);
    return p;
}

// Holds one primitive's output after emit has removed the two placeholder vertices; draws keep
// first_vertex counted from the placeholders.
struct Emitted {
    NativePrimitiveEmission result;
    std::vector<NativeRasterVertex> vertices;
    std::vector<NativeDraw> draws;
};

// Members are in aggregate order, so brace lists such as {nullptr, nullptr, 60, 140, 50} set
// overrides, partner, then the colour, and a trailing config replaces the default one.
struct Call {
    const NativeVertexPositionOverrides* overrides = nullptr;
    const Native3dScenePrimitive* partner = nullptr;
    std::uint32_t red = 60, green = 60, blue = 60;
    Native3dNativeRenderConfig config{};
};

// Each call starts from a fresh Emitted, so nothing leaks between table cases.
Emitted emit(const Native3dScenePrimitive& p, const Call& call = {}) {
    Emitted e;
    e.vertices.resize(2);  // earlier primitives' vertices: first_vertex counts from the array's size
    // Only overrides, partner, colour and config vary; the other pointer arguments stay null and
    // the integer argument stays 0.
    e.result =
        append_native_primitive_geometry(p, call.red, call.green, call.blue, e.vertices, e.draws, call.overrides,
                                         call.partner, nullptr, 0, nullptr, nullptr, nullptr, call.config, kScale);
    // The placeholders are dropped after the call, so vertices[0] is this primitive's first vertex
    // while draws still report first_vertex from 2.
    e.vertices.erase(e.vertices.begin(), e.vertices.begin() + 2);
    return e;
}

// Packs red into the low byte, then green, blue and an opaque alpha; rgba(60, 60, 60) is
// 0xFF3C3C3C.
std::uint32_t rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return r | g << 8 | b << 16 | 0xFF000000u;
}

// Expected draw: mode is the draw type (6 is the fan, which ThinQuadAlongTheLongestEdge checks
// against kNativeDrawTriangleFan), count is its vertex count, fill is the screen-world-fill mark.
struct DrawShape {
    std::uint32_t mode;
    std::uint32_t count;
    std::uint8_t fill;
};

// The whole table of edge cases: what each call appends and reports.
TEST(NativeEmission, RoutesAndResults) {
    // Primitives are copied out of the builder's vector by value, and the reserve keeps the
    // recorded indices' storage stable while add_ground appends.
    testing::NativeSceneBuilder scene;
    scene.primitives.reserve(16);
    const auto road = testing::road_placement(1);
    const auto small = testing::ground_rectangle(-100, 0, 40, 40);
    const std::size_t tri = scene.add_ground(0x22070000, small, 3, 0x24, road);
    const std::size_t quad = scene.add_ground(0x22070100, small, 4, 0x24, road);
    // z -180 .. -100: view z 12288 .. 94208, two vertices behind the near plane.
    const std::size_t crossing =
        scene.add_ground(0x22070200, testing::ground_rectangle(20, -180, 40, 80), 4, 0x24, road);
    // z -190 .. -170: view z 2048 .. 22528, wholly between the camera and the near plane.
    const std::size_t band = scene.add_ground(0x22070300, testing::ground_rectangle(20, -190, 40, 20), 4, 0x24, road);
    const auto& prims = scene.primitives;

    // Moving the ambiguous vertex's projection away from the others makes it the only vertex
    // counted in screen_vertices, which the table expects to be 1.
    Native3dScenePrimitive ambiguous = prims[quad];
    ambiguous.vertices[2].ambiguous = true;
    ambiguous.vertices[2].px = 77;
    ambiguous.vertices[2].py = -33;
    // Same geometry as the live band, but marked supplemental: the table expects the live one
    // emitted and this one discarded with no_projection_scale.
    Native3dScenePrimitive band_catalog = prims[band];
    band_catalog.presentation_supplemental = true;
    // A vertex count of 5 is reported as not_presentable, with nothing appended.
    Native3dScenePrimitive not_presentable = prims[quad];
    not_presentable.vertex_count = 5;
    Native3dScenePrimitive opponent = prims[quad];
    opponent.source_class = SourceClass::opponent_vehicle;
    // The supplemental opponent under the debug tint expects rgba(0, 127, 0) where the live one
    // expects rgba(0, 255, 0).
    Native3dScenePrimitive opponent_catalog = opponent;
    opponent_catalog.presentation_supplemental = true;
    Native3dScenePrimitive unknown = prims[quad];
    unknown.source_class = SourceClass::unknown;
    // A sliver the game draws, 100 x 0.3 px: thin at scale 4.
    Native3dScenePrimitive sliver = hand_polygon(SourceClass::track_world, {{0, 0}, {100, 0}, {50, 0.3}});
    testing::place_display_at_projection(sliver);
    // The same sliver wholly inside the near band.
    Native3dScenePrimitive near_sliver = hand_polygon(SourceClass::track_world, {{0, 0}, {100, 0}, {50, 0.3}}, 0x6000);
    testing::place_display_at_projection(near_sliver);

    Native3dNativeRenderConfig tint;
    tint.debug_source_tint = 1;
    Native3dNativeRenderConfig tessellated;
    tessellated.adaptive_tessellation = Native3dAdaptiveTessellationMode::aggressive;
    const auto big = testing::ground_rectangle(-200, 0, 200, 40);
    const std::size_t big_quad = scene.add_ground(0x22070400, big, 4, 0x24, road);

    // One row per call: expected result fields, then the draws in order, then colour and effect
    // flags of the first emitted vertex only.
    struct Case {
        const char* name;
        Native3dScenePrimitive primitive;
        Call call;
        std::uint8_t emitted, near_clipped;
        std::uint32_t submitted, screen;
        NativeDiscardReason reason;
        std::uint8_t thin;
        std::vector<DrawShape> draws;
        std::uint32_t colour, flags;
    };
    // The tessellated quad row expects 54 vertices in one mode-4 draw; 54 / 6 = 9 = 3^2, which the
    // golden test's level formula reads as level 2.
    const Case cases[] = {
        {"not presentable", not_presentable, {}, 0, 0, 0, 0, NativeDiscardReason::not_presentable, 0, {}, 0, 0},
        {"flat triangle",
         prims[tri],
         {},
         1,
         0,
         3,
         0,
         NativeDiscardReason::none,
         0,
         {{4, 3, 0}},
         rgba(60, 60, 60),
         1029},
        {"flat quad", prims[quad], {}, 1, 0, 4, 0, NativeDiscardReason::none, 0, {{6, 4, 0}}, rgba(60, 60, 60), 1029},
        {"grass-green ground",
         prims[quad],
         {nullptr, nullptr, 60, 140, 50},
         1,
         0,
         4,
         0,
         NativeDiscardReason::none,
         0,
         {{6, 4, 0}},
         rgba(60, 140, 50),
         4 * 256 + 8 + 1},
        {"ambiguous vertex",
         ambiguous,
         {},
         1,
         0,
         4,
         1,
         NativeDiscardReason::none,
         0,
         {{6, 4, 0}},
         rgba(60, 60, 60),
         1029},
        {"live in the near band",
         prims[band],
         {},
         1,
         0,
         4,
         0,
         NativeDiscardReason::none,
         0,
         {{6, 4, 0}},
         rgba(60, 60, 60),
         1029},
        {"supplemental in the near band",
         band_catalog,
         {},
         0,
         0,
         0,
         0,
         NativeDiscardReason::no_projection_scale,
         0,
         {},
         0,
         0},
        {"crossing the near plane",
         prims[crossing],
         {},
         1,
         1,
         4,
         4,
         NativeDiscardReason::none,
         0,
         {{6, 4, 0}},
         rgba(60, 60, 60),
         1025},
        {"opponent car",
         opponent,
         {},
         1,
         0,
         4,
         0,
         NativeDiscardReason::none,
         0,
         {{6, 4, 0}},
         rgba(60, 60, 60),
         2 * 256 + 3},
        {"unknown class",
         unknown,
         {},
         1,
         0,
         4,
         0,
         NativeDiscardReason::none,
         0,
         {{6, 4, 0}},
         rgba(60, 60, 60),
         32 * 256 + 1},
        {"tinted opponent car",
         opponent,
         {nullptr, nullptr, 60, 60, 60, tint},
         1,
         0,
         4,
         0,
         NativeDiscardReason::none,
         0,
         {{6, 4, 0}},
         rgba(0, 255, 0),
         0},
        {"tinted supplemental opponent car",
         opponent_catalog,
         {nullptr, nullptr, 60, 60, 60, tint},
         1,
         0,
         4,
         0,
         NativeDiscardReason::none,
         0,
         {{6, 4, 0}},
         rgba(0, 127, 0),
         0},
        {"tinted track",
         prims[quad],
         {nullptr, nullptr, 60, 60, 60, tint},
         1,
         0,
         4,
         0,
         NativeDiscardReason::none,
         0,
         {{6, 4, 0}},
         rgba(255, 0, 0),
         0},
        {"thin sliver",
         sliver,
         {},
         1,
         0,
         7,
         0,
         NativeDiscardReason::none,
         1,
         {{4, 3, 0}, {6, 4, 0}},
         rgba(60, 60, 60),
         4 * 256 + 1},
        {"thin sliver in the near band",
         near_sliver,
         {},
         1,
         0,
         7,
         0,
         NativeDiscardReason::none,
         1,
         {{4, 3, 0}, {6, 4, 0}},
         rgba(60, 60, 60),
         4 * 256 + 1},
        {"tessellated quad",
         prims[big_quad],
         {nullptr, nullptr, 60, 60, 60, tessellated},
         1,
         0,
         6 * 9,
         0,
         NativeDiscardReason::none,
         0,
         {{4, 54, 0}},
         rgba(60, 60, 60),
         1029},
    };
    // SCOPED_TRACE names the failing row, since every row runs through the same expectations.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Emitted e = emit(c.primitive, c.call);
        EXPECT_EQ(e.result.emitted, c.emitted);
        EXPECT_EQ(e.result.near_clipped, c.near_clipped);
        EXPECT_EQ(e.result.submitted_vertices, c.submitted);
        EXPECT_EQ(e.result.screen_vertices, c.screen);
        EXPECT_EQ(e.result.discard_reason, c.reason);
        EXPECT_EQ(e.result.thin_coverage, c.thin);
        ASSERT_EQ(e.draws.size(), c.draws.size());
        // Draws must be contiguous: the first starts after the two placeholders and each later one
        // starts where the previous ended, e.g. the sliver's fan starts at 2 + 3 = 5.
        std::int32_t first = 2;
        for (std::size_t d = 0; d < c.draws.size(); ++d) {
            EXPECT_EQ(e.draws[d].mode, c.draws[d].mode);
            EXPECT_EQ(e.draws[d].first_vertex, first);
            EXPECT_EQ(e.draws[d].vertex_count, c.draws[d].count);
            EXPECT_EQ(e.draws[d].screen_world_fill, c.draws[d].fill);
            EXPECT_EQ(e.draws[d].painter_depth_group, 0u);  // the assembly's fields stay default
            first += std::int32_t(c.draws[d].count);
        }
        // The summed draw counts must match the appended vertices exactly, so no vertex is left
        // outside a draw.
        EXPECT_EQ(std::size_t(first - 2), e.vertices.size());
        // Discarded rows append nothing, so colour, flags and screen centre are checked only when
        // a vertex exists.
        if (!e.vertices.empty()) {
            EXPECT_EQ(e.vertices[0].rgba, c.colour);
            EXPECT_EQ(e.vertices[0].effect_flags, c.flags);
            EXPECT_EQ(e.vertices[0].screen_center_x, c.primitive.presentation_center_x);
            EXPECT_EQ(e.vertices[0].screen_center_y, c.primitive.presentation_center_y);
        }
    }
}

TEST(NativeEmission, FlatVertices) {
    testing::NativeSceneBuilder scene;
    const std::size_t quad =
        scene.add_ground(0x22070100, testing::ground_rectangle(-100, 0, 40, 40), 4, 0x24, testing::road_placement(1));
    // Vertex 2 is made ambiguous to show that only that vertex turns use_subpixel off while the
    // others keep it.
    Native3dScenePrimitive p = scene.primitives[quad];
    p.vertices[2].ambiguous = true;
    Call call;
    NativeVertexNormals smooth{};
    // Smooth normals differ per vertex (y = k / 4) so the check proves each vertex takes its own
    // entry rather than the face normal.
    for (std::size_t k = 0; k < 4; ++k) smooth[k] = {0.0f, float(k) / 4.0f, 1.0f};
    std::vector<NativeRasterVertex> vertices;
    std::vector<NativeDraw> draws;
    // Here the integer argument is -54 and smooth normals are passed; the loop expects
    // screen_center_x to be 160 - 54 for every vertex.
    append_native_primitive_geometry(p, 60, 60, 60, vertices, draws, nullptr, nullptr, nullptr, -54, &smooth, nullptr,
                                     nullptr, call.config, kScale);
    ASSERT_EQ(vertices.size(), 4u);
    const NativeNormal face = native_primitive_face_normal(p);
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(int(k));
        const Native3dSceneVertex& s = p.vertices[k];
        const NativeRasterVertex& v = vertices[k];
        EXPECT_EQ(v.view_x, s.view_x);
        EXPECT_EQ(v.view_y, s.view_y);
        EXPECT_EQ(v.projection_scale, s.projection_scale);
        EXPECT_EQ(v.use_subpixel, k == 2 ? 0u : 1u);
        EXPECT_EQ(v.projected_x, float(s.px));
        EXPECT_EQ(v.projected_y, float(s.py));
        EXPECT_EQ(v.screen_center_x, 160 - 54);
        EXPECT_EQ(v.depth_ndc, native_depth_ndc(s.view_z));
        EXPECT_EQ(v.normal_x, face[0]);
        EXPECT_EQ(v.normal_z, face[2]);
        EXPECT_EQ(v.smooth_normal_y, float(k) / 4.0f);
        // Detail coordinates are divided by view depth in double and then narrowed, so the
        // comparison is exact only with that same order of operations.
        EXPECT_EQ(v.detail_u_over_z, float(double(s.x) / double(s.view_z)));
        EXPECT_EQ(v.detail_v_over_z, float(double(s.z) / double(s.view_z)));
    }
}

TEST(NativeEmission, NearPlaneClipping) {
    testing::NativeSceneBuilder scene;
    const std::size_t quad =
        scene.add_ground(0x22070200, testing::ground_rectangle(20, -180, 40, 80), 4, 0x24, testing::road_placement(1));
    const Native3dScenePrimitive& p = scene.primitives[quad];
    const Emitted e = emit(p);
    ASSERT_EQ(e.vertices.size(), 4u);
    // Vertices 0 and 3 lie behind the plane. Visiting 0 against 3 adds nothing, 1 against 0 the
    // crossing and then 1, 2 is kept, and 3 against 2 adds the second crossing.
    double numerator = 0.0;
    for (const auto& v : p.vertices) {
        // The projection constant is view_z times projection_scale of the first vertex in front of
        // the plane at 0x7000; clipped points reuse it because they have no scale of their own.
        if (v.view_z > 0x7000 && numerator == 0.0) numerator = double(v.view_z) * double(v.projection_scale);
    }
    ASSERT_NE(numerator, 0.0);
    const auto crossing = [](const Native3dSceneVertex& a, const Native3dSceneVertex& b) {
        // t is the fraction along a to b where view z reaches 28672 (0x7000); with a at 12288 and
        // b at 94208, t = 16384 / 81920 = 0.2.
        const double t = (28672.0 - a.view_z) / double(b.view_z - a.view_z);
        return std::array<double, 3>{a.view_x + t * (b.view_x - a.view_x), a.view_y + t * (b.view_y - a.view_y),
                                     28672.0};
    };
    // Expected ring order: the crossing into the visible side, the two kept vertices, then the
    // crossing back out.
    const std::array<std::array<double, 3>, 4> expected = {
        crossing(p.vertices[0], p.vertices[1]),
        std::array<double, 3>{double(p.vertices[1].view_x), double(p.vertices[1].view_y), double(p.vertices[1].view_z)},
        std::array<double, 3>{double(p.vertices[2].view_x), double(p.vertices[2].view_y), double(p.vertices[2].view_z)},
        crossing(p.vertices[2], p.vertices[3])};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(int(i));
        const auto& q = expected[i];
        const NativeRasterVertex& v = e.vertices[i];
        EXPECT_EQ(v.use_subpixel, 0u);
        EXPECT_EQ(v.projection_scale, 0);
        // Projection of a clipped point: the constant times x / z, scaled by 2^-32 and offset by
        // the centre, with fma matching one rounding.
        EXPECT_EQ(v.projected_x, float(std::fma(0x1p-32, numerator * q[0] / q[2], double(p.vertices[0].center_x))));
        EXPECT_EQ(v.projected_y, float(std::fma(0x1p-32, numerator * q[1] / q[2], double(p.vertices[0].center_y))));
        EXPECT_EQ(v.depth_ndc, native_depth_ndc(q[2]));
        EXPECT_EQ(v.effect_flags, 1025u);  // microdetail bits cleared
    }
    // The plane's depth 28672 must map exactly to -1, so both crossing vertices sit at the near
    // end of the depth range.
    EXPECT_EQ(e.vertices[0].depth_ndc, -1.0f);
    EXPECT_EQ(e.vertices[3].depth_ndc, -1.0f);
}

TEST(NativeEmission, ScreenFills) {
    testing::NativeSceneBuilder scene;
    scene.primitives.reserve(8);
    const std::size_t live =
        scene.add_ground(0x22070100, testing::ground_rectangle(-100, 0, 40, 40), 4, 0x24, testing::road_placement(1));
    // The extras append to the same primitive vector, so the catalog twin and fill get indices
    // after the live square.
    testing::NativeSceneExtras extras(scene.primitives);
    const std::size_t twin = extras.add_catalog_twin(live);
    std::vector<std::array<int, 2>> corners;
    for (std::uint8_t k = 0; k < 4; ++k) {
        // Fill corners are the live square's projections rounded to whole pixels, so the fill
        // covers the square on screen.
        const NativeProjectedPoint end = native_projected_point(scene.primitives[live], k);
        corners.push_back({int(std::lround(end.x)), int(std::lround(end.y))});
    }
    const std::size_t f = extras.add_screen_fill(twin, corners);
    const auto& prims = scene.primitives;
    const Native3dScenePrimitive& fill = prims[f];
    const Native3dScenePrimitive& partner = prims[twin];

    NativeVertexPositionOverrides some{};
    // Only entry 1 is filled, so the second draw differs from the first in vertex 1 alone.
    some[1] = {1, 0, 12.25f, -30.5f};
    Native3dScenePrimitive triangle_partner = partner;
    // Same partner with three vertices: the vertex counts no longer match, so the fill is treated
    // as unmatched.
    triangle_partner.vertex_count = 3;

    struct Case {
        const char* name;
        const Native3dScenePrimitive* partner;
        const NativeVertexPositionOverrides* overrides;
        bool matched;
        std::size_t draws;
    };
    // Overrides add a second four-vertex fan to the plain one, so submitted and screen vertices
    // double from 4 to 8.
    const Case cases[] = {
        {"matched partner", &partner, nullptr, true, 1},
        {"matched partner with overrides", &partner, &some, true, 2},
        {"partner with another vertex count", &triangle_partner, nullptr, false, 1},
        {"no partner, some overrides", nullptr, &some, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Call call;
        call.partner = c.partner;
        call.overrides = c.overrides;
        const Emitted e = emit(fill, call);
        EXPECT_EQ(e.result.emitted, 1);
        EXPECT_EQ(e.result.discard_reason, NativeDiscardReason::none);
        EXPECT_EQ(e.result.submitted_vertices, 4 * c.draws);
        EXPECT_EQ(e.result.screen_vertices, 4 * c.draws);
        EXPECT_EQ(e.result.thin_coverage, 0);
        ASSERT_EQ(e.draws.size(), c.draws);
        ASSERT_EQ(e.vertices.size(), 4 * c.draws);
        for (std::size_t d = 0; d < c.draws; ++d) {
            EXPECT_EQ(e.draws[d].mode, kNativeDrawTriangleFan);
            EXPECT_EQ(e.draws[d].first_vertex, std::int32_t(2 + 4 * d));
            EXPECT_EQ(e.draws[d].screen_world_fill, 1);
        }
        for (std::size_t i = 0; i < e.vertices.size(); ++i) {
            const std::size_t k = i % 4;
            const NativeRasterVertex& v = e.vertices[i];
            SCOPED_TRACE(int(i));
            // Only the second draw (vertices 4 to 7) carries the override, at its vertex 1.
            const bool moved = i >= 4 && k == 1;
            EXPECT_EQ(v.projected_x, moved ? 12.25f : float(fill.vertices[k].px));
            EXPECT_EQ(v.projected_y, moved ? -30.5f : float(fill.vertices[k].py));
            EXPECT_EQ(v.use_subpixel, 0u);
            // The partner's face normal is used even when the counts differ, and without any
            // partner normal_z is 1.
            EXPECT_EQ(v.normal_z, c.partner != nullptr ? native_primitive_face_normal(*c.partner)[2] : 1.0f);
            if (c.matched) {
                const Native3dSceneVertex& w = partner.vertices[k];
                // Partner depth is clamped up to the near plane 0x7000 before the depth and detail
                // checks, so a partner behind it still maps in range.
                const double z = std::max(w.view_z, 0x7000);
                EXPECT_EQ(v.view_x, w.view_x);
                EXPECT_EQ(v.depth_ndc, native_depth_ndc(z));
                EXPECT_EQ(v.detail_u_over_z, float(double(w.x) / z));
                EXPECT_EQ(v.effect_flags, 4u);  // material 1 of the grey ground partner, nothing else
            } else {
                // Unmatched fills have no view position or detail, and depth 1 places them at the
                // far end.
                EXPECT_EQ(v.view_x, 0);
                EXPECT_EQ(v.depth_ndc, 1.0f);
                EXPECT_EQ(v.effect_flags, 0u);
                EXPECT_EQ(v.detail_u_over_z, 0.0f);
            }
        }
    }
}

TEST(NativeEmission, ThinQuadAlongTheLongestEdge) {
    // A sliver at the near plane: the quad's depths lie four floats below -1, which only the
    // depth-clamped stages draw.
    Native3dScenePrimitive sliver = hand_polygon(SourceClass::track_world, {{0, 0}, {100, 0}, {50, 0.3}}, 0x7000);
    testing::place_display_at_projection(sliver);
    const Emitted e = emit(sliver);
    ASSERT_EQ(e.draws.size(), 2u);
    EXPECT_EQ(e.draws[0].vertex_count, 3u);
    EXPECT_EQ(e.draws[1].mode, kNativeDrawTriangleFan);
    EXPECT_EQ(e.draws[1].first_vertex, 2 + 3);
    ASSERT_EQ(e.vertices.size(), 7u);
    // Half-width 0.5 / 4 = 0.125 around the longest edge, the one from (0, 0) to (100, 0).
    const double h = 0.5 / kScale;
    const double corners[4][2] = {{0, h}, {100, h}, {100, -h}, {0, -h}};
    // Four floats below -1: the quad is drawn in front of the sliver it covers.
    const float depth = native_depth_toward_camera_ulps(-1.0f, 4);
    EXPECT_LT(depth, -1.0f);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(int(i));
        const NativeRasterVertex& v = e.vertices[3 + i];
        EXPECT_EQ(v.projected_x, float(corners[i][0]));
        EXPECT_EQ(v.projected_y, float(corners[i][1]));
        EXPECT_EQ(v.depth_ndc, depth);
        EXPECT_EQ(v.use_subpixel, 0u);
        EXPECT_EQ(v.effect_flags, 4u * 256u + 1u);
    }
    // The sliver's own three vertices keep the plane depth; only the added quad moves toward the
    // camera.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(e.vertices[i].depth_ndc, -1.0f);
}

// ---- The golden dump of a small scene covering every route ----

std::string dump_vertex(std::size_t index, const NativeRasterVertex& v) {
    // Floats are written as their bit patterns so any one-ulp change shows in the golden diff;
    // std::dec is restored after the hex colour so the fields after it print in decimal.
    std::ostringstream out;
    out << "v " << index << " view=" << v.view_x << ',' << v.view_y << " scale=" << v.projection_scale
        << " center=" << v.center_x << ',' << v.center_y << " projected=" << float_bits_hex(v.projected_x) << ','
        << float_bits_hex(v.projected_y) << " subpixel=" << v.use_subpixel << " screen=" << v.screen_center_x << ','
        << v.screen_center_y << " rgba=" << std::hex << v.rgba << std::dec << " depth=" << float_bits_hex(v.depth_ndc)
        << " normal=" << float_bits_hex(v.normal_x) << ',' << float_bits_hex(v.normal_y) << ','
        << float_bits_hex(v.normal_z) << " smooth=" << float_bits_hex(v.smooth_normal_x) << ','
        << float_bits_hex(v.smooth_normal_y) << ',' << float_bits_hex(v.smooth_normal_z) << " flags=" << v.effect_flags
        << " detail=" << float_bits_hex(v.detail_u_over_z) << ',' << float_bits_hex(v.detail_v_over_z) << '\n';
    return out.str();
}

// CRAM colour of a palette index, widened to 8 bits per component.
std::array<std::uint32_t, 3> colour_of(std::uint8_t palette) {
    // Palette 0x24 maps to a fixed grey word; other palettes get a 15-bit word made from the
    // index, so each of the three 5-bit fields stays within 0..31.
    const std::uint32_t word = palette == 0x24 ? 0x1CE7u : (palette * 0x2F1Du) & 0x7FFFu;  // 0x24: grey 7, 7, 7
    // Each 5-bit field widens as value * 255 / 31 with truncation; the grey 7 gives 1785 / 31 =
    // 57, and 31 gives 255.
    return {(word & 31u) * 255u / 31u, ((word >> 5) & 31u) * 255u / 31u, ((word >> 10) & 31u) * 255u / 31u};
}

std::string read_file(const std::string& path) {
    // Binary mode keeps line endings byte for byte, so the dump and golden compare identically on
    // every platform.
    std::ifstream in(path, std::ios::binary);
    // Reads the whole stream; an unopened file gives an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(NativeEmission, GoldenSceneDump) {
    testing::NativeSceneBuilder scene;
    scene.primitives.reserve(16);
    testing::NativeSceneExtras extras(scene.primitives);
    const auto road = testing::road_placement(1);
    // 0: a live road square, 1: its catalog twin, both small enough to stay flat.
    const std::size_t live = scene.add_ground(0x22080000, testing::ground_rectangle(-100, 0, 30, 30), 4, 0x24, road);
    const std::size_t twin = extras.add_catalog_twin(live);
    // 2: a fill painted over the square, matched to the twin, corners at the rounded projections.
    std::vector<std::array<int, 2>> corners;
    for (std::uint8_t k = 0; k < 4; ++k) {
        const NativeProjectedPoint end = native_projected_point(scene.primitives[live], k);
        // Unlike ScreenFills, corners take floor of x and ceil of y, so the fill is off the exact
        // projection by under a pixel.
        corners.push_back({int(std::floor(end.x)), int(std::ceil(end.y))});
    }
    extras.add_screen_fill(twin, corners);
    // 3: a fill whose builder identity is incomplete, away from any world edge.
    const std::size_t lone =
        extras.add_screen_fill(twin, std::vector<std::array<int, 2>>{{40, 60}, {40, 80}, {70, 80}});
    // Marks one corner's builder view as invalid, the case the lone fill exercises away from any
    // world edge.
    scene.primitives[lone].builder_view_valid[1] = false;
    // 4: a fill triangle along the square's edge 1 -> 2 with a third corner far from it.
    {
        const NativeProjectedPoint a = native_projected_point(scene.primitives[live], 1);
        const NativeProjectedPoint b = native_projected_point(scene.primitives[live], 2);
        const std::size_t partial =
            extras.add_screen_fill(twin, std::vector<std::array<int, 2>>{{int(std::lround(a.x)), int(std::lround(a.y))},
                                                                         {int(std::lround(b.x)), int(std::lround(b.y))},
                                                                         {int(std::lround(a.x)), 40}});
        // Corner 0 is marked invalid while two corners still lie on the square's edge 1 to 2.
        scene.primitives[partial].builder_view_valid[0] = false;
    }
    // 5: a road square crossing the near plane; 6: a catalog one wholly inside the near band.
    scene.add_ground(0x22080100, testing::ground_rectangle(20, -180, 40, 80), 4, 0x24, road);
    const std::size_t band = scene.add_ground(0x22080200, testing::ground_rectangle(20, -190, 40, 20), 4, 0x24, road);
    scene.primitives[band].presentation_supplemental = true;
    // 7: a flat triangle; 8 and 9: squares large enough for tessellation levels 1 and 2.
    scene.add_ground(0x22080300, testing::ground_rectangle(-20, 60, 30, 30), 3, 0x31, road);
    scene.add_ground(0x22080400, testing::ground_rectangle(-60, 100, 80, 40), 4, 0x32, road);
    scene.add_ground(0x22080500, testing::ground_rectangle(-200, 0, 200, 40), 4, 0x33, road);
    // 10: a sliver the game draws one pixel thin.
    {
        // The third point is one unit off the line through the first two, so the triangle projects
        // as a thin sliver.
        const std::vector<RetailModelVertex> sliver = {{-200, 0, 100}, {200, 0, 100}, {0, 0, 101}};
        const std::size_t thin = scene.add_ground(0x22080600, sliver, 3, 0x34, road);
        testing::place_display_at_projection(scene.primitives[thin]);
    }
    // 11: an opponent car panel, drawn with the debug tint.
    {
        testing::ScenePlacement car;
        car.matrix = testing::placement_matrix(30, 10, 0x8000, 0, 0x40000);
        car.shift = 10;
        car.batch_id = 2;
        car.transform_entry = 2;
        const RetailModelAsset& body = testing::fixture_car_body();
        // Only the first decoded command of the fixture car body becomes a polygon, so the model
        // adds one primitive.
        const RetailModelPrimitive panel = decode_retail_model_commands(body, nullptr).front();
        const testing::FixturePolygon polygon{panel.indices, panel.count, panel.palette};
        scene.add_model(body.root, body.vertices, std::span<const testing::FixturePolygon>(&polygon, 1), car);
    }
    const std::vector<Native3dScenePrimitive>& prims = scene.primitives;
    // The levels list and the dump's primitive numbers depend on exactly twelve primitives in this
    // order.
    ASSERT_EQ(prims.size(), 12u);

    std::vector<std::uint8_t> overlay;
    std::vector<const Native3dScenePrimitive*> partners;
    // Overrides and partners are indexed by primitive, as the loop uses overrides[i] and
    // partners[i]; overlay holds one flag per primitive for the dump.
    const auto overrides = build_screen_world_fill_edge_overrides(prims, &overlay, nullptr, &partners, nullptr);

    Native3dNativeRenderConfig config;
    // The scene runs with Balanced; primitive 11 alone adds the debug tint, as the dump header
    // says.
    config.adaptive_tessellation = Native3dAdaptiveTessellationMode::balanced;
    Native3dNativeRenderConfig tinted = config;
    tinted.debug_source_tint = 1;

    std::vector<NativeRasterVertex> vertices;
    std::vector<NativeDraw> draws;
    std::ostringstream text;
    text << "# scale " << kScale << ", adaptive tessellation Balanced, primitive 11 with the debug tint\n";
    // Flags for the routes seen: screen fill, near clip, flat, refined, and thin coverage.
    std::array<bool, 5> routes{};
    std::vector<int> levels;  // of the flat and refined primitives, in order
    for (std::size_t i = 0; i < prims.size(); ++i) {
        const Native3dScenePrimitive& p = prims[i];
        const auto colour = colour_of(p.palette);
        // Each primitive's vertices and draws are found by recording the vector sizes before its
        // call, since all calls share one pair of vectors.
        const std::size_t first_vertex = vertices.size();
        const std::size_t first_draw = draws.size();
        const NativePrimitiveEmission r = append_native_primitive_geometry(
            p, colour[0], colour[1], colour[2], vertices, draws, &overrides[i], partners[i], nullptr, 0, nullptr,
            nullptr, nullptr, i == 11 ? tinted : config, kScale);
        text << "p " << i << " class=" << int(p.source_class) << " emitted=" << int(r.emitted) << " clip_result="
             << (r.near_clipped ? "near_clipped"
                 : r.emitted    ? "unchanged"
                                : "discarded")
             << " submitted_vertices=" << r.submitted_vertices << " screen_vertices=" << r.screen_vertices
             << " discard_reason=" << native_discard_reason_name(r.discard_reason) << " thin=" << int(r.thin_coverage)
             << " fill_edge_overlay=" << int(overlay[i]) << '\n';
        for (std::size_t v = first_vertex; v < vertices.size(); ++v) text << dump_vertex(v, vertices[v]);
        for (std::size_t d = first_draw; d < draws.size(); ++d) {
            text << "d " << d << " mode=" << draws[d].mode << " first=" << draws[d].first_vertex
                 << " count=" << draws[d].vertex_count << " screen_world_fill=" << int(draws[d].screen_world_fill)
                 << '\n';
        }
        if (p.source_class == SourceClass::screen_world_fill) routes[0] = true;
        if (r.near_clipped) routes[1] = true;
        // Only emitted primitives that were neither clipped nor fills count toward flat or
        // refined, and each adds one level.
        if (r.emitted && !r.near_clipped && p.source_class != SourceClass::screen_world_fill) {
            // A triangles draw with more vertices than the primitive has means it was refined.
            const bool refined =
                draws[first_draw].mode == kNativeDrawTriangles && draws[first_draw].vertex_count > p.vertex_count;
            routes[refined ? 3 : 2] = true;
            // Level is log base 3 of the vertex count over the flat triangle count (6 for a quad,
            // 3 for a triangle): 18 / 6 = 3 gives 1, 54 / 6 = 9 gives 2.
            levels.push_back(
                refined ? int(std::lround(std::log(draws[first_draw].vertex_count / (p.vertex_count == 4 ? 6.0 : 3.0)) /
                                          std::log(3.0)))
                        : 0);
        }
        if (r.thin_coverage) routes[4] = true;
    }
    EXPECT_EQ(routes, (std::array<bool, 5>{true, true, true, true, true}));
    // Primitives 0, 1, 7, 8, 9, 10 and 11.
    EXPECT_EQ(levels, (std::vector<int>{0, 0, 0, 1, 2, 2, 1}));

    // The dump is written under the build's output directory, so a mismatch can be inspected and
    // diffed against the golden.
    const std::filesystem::path out_dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "native3d";
    std::filesystem::create_directories(out_dir);
    const std::filesystem::path out = out_dir / "emission_scene.txt";
    {
        std::ofstream file(out, std::ios::binary);
        file << text.str();
    }
    const std::string golden_path = TOLMO_SOURCE_DIR "/tests/native3d/geometry/golden/emission_scene.txt";
    // The comparison is byte-exact over the whole file, so any change in a vertex field, a draw or
    // a result line fails the test.
    EXPECT_TRUE(read_file(out.string()) == read_file(golden_path))
        << "the dump " << out << " differs from " << golden_path << "; review it before replacing the golden";
}

}  // namespace
}  // namespace tolmo
