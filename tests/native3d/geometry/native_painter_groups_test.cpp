#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "native3d/geometry/native_fill_edge.hpp"
#include "native3d/geometry/native_painter_groups.hpp"

namespace tolmo {
namespace {

using SourceClass = Native3dRenderBridge::SourceClass;
using Keys = std::vector<std::uint64_t>;

constexpr std::uint32_t kNone = kNativeNoPainterSlot;
constexpr std::uint64_t kSlot = kNativeSlotGroupKeyBase;

struct TrackPolygon {
    std::vector<std::array<int, 3>> source;
    bool catalog = true;
    std::uint64_t batch = 0;
    std::uint32_t painter_order = 0;
    std::uint32_t live_slot = kNone;
};

// A fully correlated track polygon over source points; its screen points are the source x and z.
Native3dScenePrimitive polygon(const TrackPolygon& s) {
    Native3dScenePrimitive p;
    p.source_class = SourceClass::track_world;
    p.fully_correlated_3d = true;
    p.presentation_supplemental = s.catalog;
    p.display.drawable = !s.catalog;
    p.batch_id = s.batch;
    p.painter_order = s.painter_order;
    p.retail_live_painter_order = s.live_slot;
    p.vertex_count = std::uint8_t(s.source.size());
    for (std::size_t i = 0; i < s.source.size(); ++i) {
        Native3dSceneVertex& v = p.vertices[i];
        v.x = std::int16_t(s.source[i][0]);
        v.y = std::int16_t(s.source[i][1]);
        v.z = std::int16_t(s.source[i][2]);
        v.px = v.x;
        v.py = v.z;
        v.ambiguous = true;  // screen points at px, py
        v.correlated = true;
        v.view_z = 0x20000;
        v.source_address = 0x22060000u + std::uint32_t(i) * 6u + s.painter_order * 0x100u;
    }
    return p;
}

// A wall in the plane z = z0 spanning x0 .. x0 + width, y 0 .. 20.
std::vector<std::array<int, 3>> wall(int x0, int width, int z0 = 0) {
    return {{x0, 0, z0}, {x0, 20, z0}, {x0 + width, 20, z0}, {x0 + width, 0, z0}};
}

// A ground square at height y spanning x0 .. x0 + size and z0 .. z0 + size.
std::vector<std::array<int, 3>> ground(int x0, int z0, int size, int y = 0) {
    return {{x0, y, z0}, {x0, y, z0 + size}, {x0 + size, y, z0 + size}, {x0 + size, y, z0}};
}

Keys run(const std::vector<TrackPolygon>& polygons, const std::vector<std::uint32_t>& fill_slots = {}) {
    std::vector<Native3dScenePrimitive> scene;
    for (const TrackPolygon& s : polygons) scene.push_back(polygon(s));
    return build_native_painter_depth_groups(scene, fill_slots);
}

TEST(NativePainterGroups, BatchSurfaceGroups) {
    struct Case {
        const char* name;
        std::vector<TrackPolygon> scene;
        Keys keys;
    };
    const Case cases[] = {
        {"empty frame", {}, {}},
        {"live polygons only",
         {{ground(0, 0, 10), false, 1, 0},
          {ground(2, 2, 10), false, 1, 1},
          {wall(0, 10), false, 1, 2},
          {wall(5, 10), false, 1, 3}},
         {0, 0, 0, 0}},
        {"consecutive walls of one batch", {{wall(0, 10), true, 1}, {wall(5, 10), true, 1}}, {1, 1}},
        {"interrupted by another batch",
         {{wall(0, 10), true, 1}, {wall(0, 10, 50), true, 2}, {wall(5, 10), true, 1}},
         {0, 0, 0}},
        {"a live polygon does not interrupt",
         {{wall(0, 10), true, 1}, {wall(0, 10, 50), false, 2}, {wall(5, 10), true, 1}},
         {1, 0, 1}},
        {"walls one unit apart still meet", {{wall(0, 10), true, 1}, {wall(11, 10), true, 1}}, {1, 1}},
        {"walls two units apart", {{wall(0, 10), true, 1}, {wall(12, 10), true, 1}}, {0, 0}},
        {"parallel walls 3 apart", {{wall(0, 10), true, 1}, {wall(0, 10, 3), true, 1}}, {0, 0}},
        {"first fitting record wins",
         {{wall(0, 10), true, 1}, {wall(30, 10), true, 1}, {wall(5, 30), true, 1}},
         {1, 0, 1}},
        // The third overlaps only the second, which already joined the first and was not recorded:
        // it starts a record of its own, which the fourth joins.
        {"a matched polygon is not compared again",
         {{wall(0, 10), true, 1}, {wall(8, 10), true, 1}, {wall(19, 10), true, 1}, {wall(25, 10), true, 1}},
         {1, 1, 2, 2}},
        {"batch id 0 never groups", {{wall(0, 10), true, 0}, {wall(5, 10), true, 0}}, {0, 0}},
        {"ground polygons are not batch surfaces", {{ground(0, 0, 10), true, 1}, {ground(2, 2, 10), true, 1}}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.scene), c.keys);
    }
}

TEST(NativePainterGroups, SlotSurfaceGroups) {
    struct Case {
        const char* name;
        std::vector<TrackPolygon> scene;
        std::vector<std::uint32_t> fill_slots;
        Keys keys;
    };
    const Case cases[] = {
        {"catalog polygon over the live polygon of its slot",
         {{ground(0, 0, 10), false, 1, 4}, {ground(3, 3, 10), true, 2, 9, 4}},
         {},
         {kSlot + 1, kSlot + 1}},
        {"edge-touching polygons never join",
         {{ground(0, 0, 10), false, 1, 4}, {ground(10, 0, 10), true, 2, 9, 4}},
         {},
         {0, 0}},
        {"catalog polygon without a known slot",
         {{ground(0, 0, 10), false, 1, 4}, {ground(3, 3, 10), true, 2, 9}},
         {},
         {0, 0}},
        {"a fill painter slot makes it known",
         {{ground(0, 0, 10), false, 1, 4}, {ground(3, 3, 10), true, 2, 9}},
         {kNone, 6},
         {kSlot + 1, kSlot + 1}},
        {"live polygons alone", {{ground(0, 0, 10), false, 1, 4}, {ground(3, 3, 10), false, 1, 5}}, {}, {0, 0}},
        {"two groups count on",
         {{ground(0, 0, 10), false, 1, 4},
          {ground(3, 3, 10), true, 2, 9, 4},
          {ground(100, 0, 10), false, 3, 5},
          {ground(103, 3, 10), true, 4, 10, 5}},
         {},
         {kSlot + 1, kSlot + 1, kSlot + 2, kSlot + 2}},
        // Batch keys and slot keys side by side, never on one primitive.
        {"walls and ground",
         {{wall(0, 10, 50), true, 7},
          {ground(0, 0, 10), false, 1, 4},
          {wall(5, 10, 50), true, 7},
          {ground(3, 3, 10), true, 2, 9, 4}},
         {},
         {1, kSlot + 1, 1, kSlot + 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.scene, c.fill_slots), c.keys);
    }
}

TEST(NativePainterGroups, RejectedSlotPlanes) {
    // Catalog ground polygons far away give the live slot 5 a plane at y 0; the live polygon of
    // slot 5 and a catalog polygon over it lie at y 30. Judged by the slot's plane the live polygon
    // misses; once two disagreeing planes reject the slot it keeps its own plane and joins.
    const TrackPolygon live = {ground(0, 0, 10, 30), false, 1, 5};
    const TrackPolygon over = {ground(3, 3, 10, 30), true, 2, 9, 7};
    const TrackPolygon far_plane = {ground(500, 0, 10, 0), true, 11, 20, 5};
    const TrackPolygon same_plane = {ground(800, 0, 10, 0), true, 12, 21, 5};
    const TrackPolygon other_plane = {ground(800, 0, 10, 1), true, 12, 21, 5};
    const TrackPolygon plane_after_rejection = {ground(900, 0, 10, 0), true, 13, 22, 5};
    struct Case {
        const char* name;
        std::vector<TrackPolygon> scene;
        Keys keys;
    };
    const Case cases[] = {
        {"one plane for the slot", {far_plane, live, over}, {0, 0, 0}},
        {"the same plane twice", {far_plane, same_plane, live, over}, {0, 0, 0, 0}},
        {"planes one unit apart", {far_plane, other_plane, live, over}, {0, 0, kSlot + 1, kSlot + 1}},
        {"no plane registers after a rejection",
         {far_plane, other_plane, plane_after_rejection, live, over},
         {0, 0, 0, kSlot + 1, kSlot + 1}},
        {"no catalog plane at all", {live, over}, {kSlot + 1, kSlot + 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.scene), c.keys);
    }
}

TEST(NativePainterGroups, CatalogQuadsAdoptingALiveSlot) {
    // The live quad repeats a source vertex (a quad drawn as a triangle). A catalog quad sharing
    // two of its source addresses and lying on its screen corners stands for its slot, and its
    // larger source polygon reaches a catalog decal that the live polygon alone does not.
    const auto live_quad = [](std::uint32_t order, int shift) {
        Native3dScenePrimitive p = polygon({ground(0, 0, 10), false, 1, order});
        p.vertices[3].source_address = p.vertices[2].source_address;
        p.vertices[0].source_address = 0xAA00;
        p.vertices[1].source_address = 0xAA06;
        p.vertices[2].source_address = p.vertices[3].source_address = 0xAA0C;
        for (auto& v : p.vertices) v.px = std::int16_t(v.px + shift);
        return p;
    };
    const auto catalog_quad = [] {
        // Source square 0 .. 30 whose screen points are the live quad's corners.
        Native3dScenePrimitive p = polygon({ground(0, 0, 30), true, 2, 20});
        const std::array<std::array<int, 2>, 4> screen = {{{0, 0}, {0, 10}, {10, 10}, {10, 0}}};
        for (std::size_t k = 0; k < 4; ++k) {
            p.vertices[k].px = std::int16_t(screen[k][0]);
            p.vertices[k].py = std::int16_t(screen[k][1]);
        }
        p.vertices[0].source_address = 0xAA00;
        p.vertices[1].source_address = 0xAA06;
        p.vertices[2].source_address = 0xBB00;
        p.vertices[3].source_address = 0xBB06;
        return p;
    };
    const Native3dScenePrimitive decal = polygon({ground(20, 20, 8), true, 3, 30, 7});

    struct Case {
        const char* name;
        std::vector<Native3dScenePrimitive> scene;
        Keys keys;
    };
    const Case cases[] = {
        {"one catalog quad adopts the slot", {live_quad(4, 0), catalog_quad(), decal}, {kSlot + 1, 0, kSlot + 1}},
        {"two catalog quads make the slot ambiguous",
         {live_quad(4, 0), catalog_quad(), catalog_quad(), decal},
         {0, 0, 0, 0}},
        {"one catalog quad over two live quads of different slots",
         {live_quad(4, 0), live_quad(6, 1), catalog_quad(), decal},
         {0, 0, 0, 0}},
        {"a live quad too far on screen", {live_quad(4, 2), catalog_quad(), decal}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_native_painter_depth_groups(c.scene, {}), c.keys);
    }
}

TEST(NativePainterGroups, DecalAreaRule) {
    // A small decal 18 units above a large ground polygon of the same batch: within the decal
    // tolerance of 20 only when the large polygon holds the smaller painter slot.
    struct Case {
        const char* name;
        std::uint32_t large_slot, decal_slot;
        int height;
        Keys keys;
    };
    const Case cases[] = {
        {"larger polygon painted first", 2, 5, 18, {kSlot + 1, kSlot + 1}},
        {"decal painted first", 5, 2, 18, {0, 0}},
        {"decal painted first, 16 above", 5, 2, 16, {kSlot + 1, kSlot + 1}},
        {"larger painted first, 21 above", 2, 5, 21, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TrackPolygon> scene = {{ground(0, 0, 100), true, 3, 10, c.large_slot},
                                                 {ground(40, 40, 20, c.height), true, 3, 11, c.decal_slot}};
        EXPECT_EQ(run(scene), c.keys);
    }
}

}  // namespace
}  // namespace tolmo
