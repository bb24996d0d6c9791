#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "native3d/geometry/native_fill_edge.hpp"
#include "native3d/geometry/native_source_plane.hpp"
#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

using SourceClass = Native3dRenderBridge::SourceClass;
using Points = std::vector<std::array<double, 2>>;

constexpr std::uint32_t kNone = kNativeNoPainterSlot;

// A vertex whose exact projection is (x, y): the integer part is the projection centre and the
// rest a view offset at scale 16, so that x = centre + view / 2^28 to within 2^-28.
Native3dSceneVertex at(double x, double y) {
    Native3dSceneVertex v;
    const double ix = std::floor(x);
    const double iy = std::floor(y);
    v.center_x = std::int16_t(ix);
    v.center_y = std::int16_t(iy);
    v.view_x = std::int32_t(std::floor((x - ix) * 268435456.0));
    v.view_y = std::int32_t(std::floor((y - iy) * 268435456.0));
    v.view_z = 0x20000;
    v.projection_scale = 16;
    v.px = std::int16_t(std::lround(x));
    v.py = std::int16_t(std::lround(y));
    v.correlated = true;
    return v;
}

// A ground polygon of the track (source y 0, source x and z from the screen points so that its
// plane is valid), live and drawn by the game unless `catalog`.
Native3dScenePrimitive world(const Points& points, std::uint32_t painter_order, bool catalog = false) {
    Native3dScenePrimitive p;
    p.source_class = SourceClass::track_world;
    p.fully_correlated_3d = true;
    p.painter_order = painter_order;
    p.presentation_supplemental = catalog;
    p.display.drawable = !catalog;
    p.vertex_count = std::uint8_t(points.size());
    p.topology = p.vertex_count;
    for (std::size_t i = 0; i < points.size(); ++i) {
        p.vertices[i] = at(points[i][0], points[i][1]);
        p.vertices[i].x = std::int16_t(std::lround(points[i][0]));
        p.vertices[i].z = std::int16_t(std::lround(points[i][1]));
        p.vertices[i].source_address = 0x22040000u + std::uint32_t(i) * 6u + painter_order * 64u;
    }
    return p;
}

// A screen-world fill at integer corners with no builder identity.
Native3dScenePrimitive fill(const std::vector<std::array<int, 2>>& corners, std::uint32_t painter_order) {
    Native3dScenePrimitive p;
    p.source_class = SourceClass::screen_world_fill;
    p.painter_order = painter_order;
    p.display.drawable = true;
    p.vertex_count = std::uint8_t(corners.size());
    for (std::size_t i = 0; i < corners.size(); ++i) {
        p.vertices[i].px = std::int16_t(corners[i][0]);
        p.vertices[i].py = std::int16_t(corners[i][1]);
    }
    return p;
}

struct Outputs {
    std::vector<NativeVertexPositionOverrides> overrides;
    std::vector<std::uint8_t> overlay;
    std::vector<std::uint32_t> slots;
    std::vector<const Native3dScenePrimitive*> partners;
    std::vector<std::uint8_t> detail;
};

Outputs run(const std::vector<Native3dScenePrimitive>& scene) {
    Outputs o;
    o.overrides = build_screen_world_fill_edge_overrides(scene, &o.overlay, &o.slots, &o.partners, &o.detail);
    return o;
}

TEST(NativeFillEdge, FrameWithoutFillsKeepsInitialOutputs) {
    const std::vector<Native3dScenePrimitive> scene = {world({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 0),
                                                       world({{0, 0}, {10, 0}, {10, 10}}, 1, true)};
    Outputs o;
    o.overlay.assign(5, 9);  // resized and reset
    o.slots.assign(1, 3);
    o.overrides = build_screen_world_fill_edge_overrides(scene, &o.overlay, &o.slots, &o.partners, &o.detail);
    ASSERT_EQ(o.overrides.size(), 2u);
    for (const auto& entry : o.overrides) {
        for (const auto& v : entry) {
            EXPECT_EQ(v.valid, 0);
            EXPECT_EQ(v.conflicted, 0);
            EXPECT_EQ(v.x, 0.0f);
        }
    }
    EXPECT_EQ(o.overlay, (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(o.slots, (std::vector<std::uint32_t>{kNone, kNone}));
    EXPECT_EQ(o.partners, (std::vector<const Native3dScenePrimitive*>{nullptr, nullptr}));
    EXPECT_EQ(o.detail, (std::vector<std::uint8_t>{0, 0}));
    // Nothing wanted: only the overrides.
    EXPECT_EQ(build_screen_world_fill_edge_overrides(scene, nullptr, nullptr, nullptr, nullptr).size(), 2u);
}

TEST(NativeFillEdge, CornersSnapWithinTheDistanceBound) {
    // The fill's edge (10, 0) -> (40, 0) against a world edge shifted right by d.
    const double just_inside = std::floor(std::sqrt(2.000001) * 268435456.0) / 268435456.0;
    struct Case {
        const char* name;
        double d;
        bool snaps;
    };
    const Case cases[] = {
        {"sqrt(2.000001) px", just_inside, true},
        {"1.5 px", 1.5, false},
        {"exactly on", 0.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Native3dScenePrimitive> scene = {
            world({{10 + c.d, 0}, {40 + c.d, 0}, {40 + c.d, -30}, {10 + c.d, -30}}, 0),
            fill({{10, 0}, {40, 0}, {25, 20}}, 1)};
        const Outputs o = run(scene);
        const auto& f = o.overrides[1];
        EXPECT_EQ(f[0].valid, c.snaps ? 1 : 0);
        EXPECT_EQ(f[1].valid, c.snaps ? 1 : 0);
        EXPECT_EQ(f[2].valid, 0);
        if (c.snaps) {
            const NativeProjectedPoint a = native_projected_point(scene[0], 0);
            const NativeProjectedPoint b = native_projected_point(scene[0], 1);
            EXPECT_EQ(f[0].x, float(a.x));
            EXPECT_EQ(f[0].y, float(a.y));
            EXPECT_EQ(f[1].x, float(b.x));
            EXPECT_EQ(f[1].y, float(b.y));
            EXPECT_EQ(o.overlay[1], 1);  // the world polygon was painted first
        } else {
            EXPECT_EQ(o.overlay[1], 0);
        }
    }
}

TEST(NativeFillEdge, ReversedEdgesAndConflictingCorners) {
    // Edge 0 -> 1 matches a world edge running the other way; corner 1 is also the start of edge
    // 1 -> 2, which matches another world polygon whose corner lies 0.01 px away.
    const std::vector<Native3dScenePrimitive> scene = {
        world({{30, 0}, {0, 0}, {0, -20}}, 0),       // edge 0 -> 1 is (30, 0) -> (0, 0)
        world({{30.01, 0}, {30, 20}, {50, 20}}, 1),  // edge 0 -> 1 is (30.01, 0) -> (30, 20)
        fill({{0, 0}, {30, 0}, {30, 20}, {0, 20}}, 5)};
    const Outputs o = run(scene);
    const auto& f = o.overrides[2];
    EXPECT_EQ(f[0].valid, 1);
    EXPECT_EQ(f[0].x, float(native_projected_point(scene[0], 1).x));
    EXPECT_EQ(f[1].valid, 0);
    EXPECT_EQ(f[1].conflicted, 1);
    EXPECT_EQ(f[2].valid, 1);
    EXPECT_EQ(f[2].x, float(native_projected_point(scene[1], 1).x));
    EXPECT_EQ(f[3].valid, 0);
    EXPECT_EQ(f[3].conflicted, 0);
}

TEST(NativeFillEdge, LiveEdgesWinAndSetTheOverlayOnlyWhenPaintedBefore) {
    const Points exact = {{0, 0}, {30, 0}, {30, -20}, {0, -20}};
    const Points off = {{1, 0}, {31, 0}, {31, -20}, {1, -20}};  // one pixel from the fill's corners
    struct Case {
        const char* name;
        std::vector<Native3dScenePrimitive> world_polygons;
        float corner_x;  // where corner 0 lands
        std::uint8_t overlay;
    };
    const Case cases[] = {
        {"live edge beats a closer catalog edge", {world(off, 0), world(exact, 1, true)}, 1.0f, 1},
        {"catalog edge when no live edge matches", {world(exact, 1, true)}, 0.0f, 0},
        {"live edge painted after the fill", {world(off, 9)}, 1.0f, 0},
        {"live edge painted before the fill", {world(off, 2)}, 1.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Native3dScenePrimitive> scene = c.world_polygons;
        scene.push_back(fill({{0, 0}, {30, 0}, {30, 20}}, 5));
        const Outputs o = run(scene);
        const auto& f = o.overrides.back();
        EXPECT_EQ(f[0].valid, 1);
        EXPECT_EQ(f[0].x, c.corner_x);
        EXPECT_EQ(o.overlay.back(), c.overlay);
    }
}

// Catalog ground polygons with view positions of their own, so that fills can name them.
Native3dScenePrimitive catalog_ground(int x0, int z0, int size, std::uint64_t batch, std::int32_t view_base) {
    Native3dScenePrimitive p = world({{double(x0), double(z0)},
                                      {double(x0), double(z0 + size)},
                                      {double(x0 + size), double(z0 + size)},
                                      {double(x0 + size), double(z0)}},
                                     0, true);
    p.batch_id = batch;
    for (std::size_t k = 0; k < 4; ++k) {
        // Far off screen, so that their edges meet no fill edge.
        p.vertices[k].center_x = 3000;
        p.vertices[k].view_x = view_base + std::int32_t(k) * 16;
        p.vertices[k].view_y = view_base - std::int32_t(k) * 16;
        p.vertices[k].view_z = 0x30000 + std::int32_t(k);
    }
    return p;
}

TEST(NativeFillEdge, FillPainterSlotsOfSmallFillsOverLargeOnes) {
    std::vector<Native3dScenePrimitive> scene;
    scene.reserve(16);
    testing::NativeSceneExtras extras(scene);
    scene.push_back(catalog_ground(-100, -100, 200, 7, 0x1000));  // 0: Q, under the large fill
    scene.push_back(catalog_ground(0, 0, 10, 7, 0x8000));         // 1: P, under the small fill
    const std::size_t large =
        extras.add_screen_fill(0, std::vector<std::array<int, 2>>{{-100, -80}, {-100, 80}, {100, 80}, {100, -80}});
    const std::size_t small =
        extras.add_screen_fill(1, std::vector<std::array<int, 2>>{{0, 0}, {0, 10}, {10, 10}, {10, 0}});
    scene[large].painter_order = 3;
    scene[small].painter_order = 8;
    Outputs o = run(scene);
    EXPECT_EQ(o.partners[large], &scene[0]);
    EXPECT_EQ(o.partners[small], &scene[1]);
    EXPECT_EQ(o.slots[0], 3u);
    EXPECT_EQ(o.slots[1], 8u);
    EXPECT_EQ(o.slots[large], kNone);

    // The game paints the small fill a second time later: its partner would take two different
    // slots and ends with none.
    const std::size_t again =
        extras.add_screen_fill(1, std::vector<std::array<int, 2>>{{0, 0}, {0, 10}, {10, 10}, {10, 0}});
    scene[again].painter_order = 11;
    o = run(scene);
    EXPECT_EQ(o.slots[0], 3u);
    EXPECT_EQ(o.slots[1], kNone);

    // Partners of different batches take nothing.
    scene.pop_back();
    scene[1].batch_id = 8;
    o = run(scene);
    EXPECT_EQ(o.slots[0], kNone);
    EXPECT_EQ(o.slots[1], kNone);
}

TEST(NativeFillEdge, PartnersAndDetailOverlay) {
    const std::vector<std::array<int, 2>> corners = {{0, 0}, {0, 10}, {10, 10}, {10, 0}};
    struct Case {
        const char* name;
        int catalog_copies;
        bool invalid_identity;
        float lift;
        bool partner;
        std::uint8_t detail;
        std::int32_t near_view_z = 0;  // a view z for the catalog polygon's vertex 2; 0 keeps its own
    };
    const Case cases[] = {
        {"one catalog polygon", 1, false, 0.0f, true, 0},
        {"with a detail lift", 1, false, 512.0f, true, 1},
        {"invalid identity", 1, true, 512.0f, false, 0},
        {"two reproducing catalog polygons", 2, false, 512.0f, false, 0},
        // The fill holds the near bound where its vertex was nearer.
        {"a vertex nearer than the near bound", 1, false, 0.0f, true, 0, 0x6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Native3dScenePrimitive> scene;
        scene.reserve(4);
        testing::NativeSceneExtras extras(scene);
        for (int i = 0; i < c.catalog_copies; ++i) {
            scene.push_back(catalog_ground(0, 0, 10, 7, 0x8000));
            scene.back().coincident_detail_view_lift = c.lift;
            if (c.near_view_z != 0) scene.back().vertices[2].view_z = c.near_view_z;
        }
        const std::size_t f = extras.add_screen_fill(0, corners);
        if (c.invalid_identity) scene[f].builder_view_valid[2] = false;
        const Outputs o = run(scene);
        EXPECT_EQ(o.partners[f], c.partner ? &scene[0] : nullptr);
        EXPECT_EQ(o.detail[f], c.detail);
        EXPECT_EQ(o.slots[f], kNone);
    }
}

TEST(NativeFillEdge, FillInsideALargerEarlierFillIsAnOverlay) {
    // No edge matches; the small fill's partner is a sloped catalog polygon without a live slot,
    // and the fill lies inside a fill the game painted before it.
    std::vector<Native3dScenePrimitive> scene;
    scene.reserve(4);
    testing::NativeSceneExtras extras(scene);
    scene.push_back(catalog_ground(0, 0, 10, 7, 0x8000));
    scene[0].vertices[2].y = 3;  // source y not all equal, still ground
    scene.push_back(fill({{-100, -80}, {-100, 80}, {100, 80}, {100, -80}}, 1));
    scene[1].presentation_center_x = scene[0].presentation_center_x;
    const std::size_t f =
        extras.add_screen_fill(0, std::vector<std::array<int, 2>>{{0, 0}, {0, 10}, {10, 10}, {10, 0}});
    scene[f].painter_order = 6;
    // The partner's screen polygon must have an area: put it on screen, under the fill.
    for (auto& v : scene[0].vertices) v.center_x = v.x;
    Outputs o = run(scene);
    EXPECT_EQ(o.overlay[f], 1);
    // Painted before the large fill instead: no overlay.
    scene[f].painter_order = 0;
    o = run(scene);
    EXPECT_EQ(o.overlay[f], 0);
}

// The integer point nearest to 1.2 px away from p, no farther than 1.4 px.
std::array<int, 2> about_1_2_px_off(NativeProjectedPoint p) {
    std::array<int, 2> best{};
    double best_error = std::numeric_limits<double>::infinity();
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            const int x = int(std::floor(p.x)) + dx;
            const int y = int(std::floor(p.y)) + dy;
            const double d = std::hypot(x - p.x, y - p.y);
            if (d >= 1.0 && d <= 1.4 && std::abs(d - 1.2) < best_error) {
                best_error = std::abs(d - 1.2);
                best = {x, y};
            }
        }
    }
    return best;
}

TEST(NativeFillEdge, RoadWithAPaintedFill) {
    // A live road quad seen by the game's own projection, its catalog twin, and a fill the game
    // painted over it later at corners about 1.2 px off the quad's projected corners.
    testing::NativeSceneBuilder builder;
    const std::vector<RetailModelVertex> road = {{-300, 0, 0}, {-300, 0, 400}, {300, 0, 400}, {300, 0, 0}};
    const std::vector<testing::FixturePolygon> quad = {{{0, 1, 2, 3}, 4, 0x24}};
    testing::ScenePlacement placement;
    placement.matrix = testing::placement_matrix(0, 0, 0, -0x10000, 0x30000);
    placement.shift = 10;
    placement.batch_id = 50;
    placement.transform_entry = 50;
    placement.source_class = SourceClass::track_world;
    builder.primitives.reserve(4);
    const std::size_t live = builder.add_model(0x22050000, road, quad, placement);
    testing::NativeSceneExtras extras(builder.primitives);
    const std::size_t twin = extras.add_catalog_twin(live);
    std::vector<std::array<int, 2>> corners;
    for (std::uint8_t k = 0; k < 4; ++k) {
        const NativeProjectedPoint end = native_projected_point(builder.primitives[live], k);
        corners.push_back(about_1_2_px_off(end));
        const double d = std::hypot(corners.back()[0] - end.x, corners.back()[1] - end.y);
        ASSERT_GE(d, 1.0);
        ASSERT_LE(d, 1.4);
    }
    const std::size_t f = extras.add_screen_fill(twin, corners);
    const std::vector<Native3dScenePrimitive>& scene = builder.primitives;
    ASSERT_TRUE(native3d_presentable_primitive(scene[live]));
    ASSERT_TRUE(native3d_presentable_primitive(scene[twin]));

    const Outputs o = run(scene);
    for (std::uint8_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(int(k));
        const NativeProjectedPoint end = native_projected_point(scene[live], k);
        EXPECT_EQ(o.overrides[f][k].valid, 1);
        EXPECT_EQ(o.overrides[f][k].x, float(end.x));
        EXPECT_EQ(o.overrides[f][k].y, float(end.y));
    }
    EXPECT_EQ(o.overlay[f], 1);
    EXPECT_EQ(o.partners[f], &scene[twin]);
    EXPECT_EQ(o.overlay[live], 0);
    EXPECT_EQ(o.partners[live], nullptr);
}

}  // namespace
}  // namespace tolmo
