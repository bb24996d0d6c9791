/*
 * Tests the subdivision-surface helpers over small scenes built with NativeSceneBuilder, where
 * each model is placed by view_space and its triangles come from kFan or local face lists.
 * build_subdivision_surface_positions returns one SubdivisionPrimitivePositions per primitive, and
 * expect_centre checks slot 0 against the vertex's own view position plus an expected offset. The
 * tests cover how far a closed fan's centre is pulled, limited and relaxed, and the cases that
 * leave every vertex unmoved. They also check the key hash, the level chosen from a primitive's
 * longest outline edge, and the camera-attached player shell check.
 */
#include "native3d/geometry/native_subdivision.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

using Source = Native3dRenderBridge::SourceClass;
using Mode = Native3dSubdivisionSurfaceMode;
using testing::FixturePolygon;
using testing::NativeSceneBuilder;
using testing::ScenePlacement;

constexpr std::int32_t kDepth = 0x40000;
constexpr std::uint32_t kRoot = 0x22020000;

// Sets only matrix word 11 (to kDepth), a zero shift and the batch, transform entry and class
// tags; every other placement field keeps its default, so a test can split one model over batches
// or tag it as another class.
ScenePlacement view_space(std::uint64_t batch = 1, std::uint32_t entry = 1, Source source = Source::opponent_vehicle) {
    ScenePlacement placement;
    placement.matrix.words[11] = kDepth;
    placement.shift = 0;
    placement.batch_id = batch;
    placement.transform_entry = entry;
    placement.source_class = source;
    return placement;
}

FixturePolygon triangle(std::uint16_t a, std::uint16_t b, std::uint16_t c) {
    // Fourth index is padding for the unused slot; the count of 3 makes it a triangle.
    return {{a, b, c, 0}, 3, 0x40};
}

// A fan of three triangles around vertex 0 at the origin (the only vertex with three faces), its
// neighbours given in the camera-facing plane.
std::vector<RetailModelVertex> fan_vertices(RetailModelVertex q0, RetailModelVertex q1, RetailModelVertex q2) {
    // Vertex 0 is the shared centre: kFan's three triangles all use it, while vertices 1 to 3 each
    // sit in exactly two of them.
    return {{0, 0, 0}, q0, q1, q2};
}
const FixturePolygon kFan[] = {triangle(0, 1, 2), triangle(0, 2, 3), triangle(0, 3, 1)};

struct Expected {
    bool valid;
    // With valid false the offsets are ignored and the result must be all zero.
    double x = 0.0, y = 0.0, z = 0.0;  // offset from the vertex's own view position
};

// Where the fan's centre vertex (slot 0 of every primitive) ends up.
void expect_centre(const std::vector<SubdivisionPrimitivePositions>& result, const NativeSceneBuilder& scene,
                   std::size_t primitive, const Expected& expected, const std::string& where) {
    ASSERT_GT(result.size(), primitive) << where;
    const SubdivisionVertexPosition& moved = result[primitive][0];
    ASSERT_EQ(moved.valid, expected.valid) << where;
    // An unmoved vertex must come back as exactly zero, not as its own position.
    if (!expected.valid) {
        EXPECT_EQ(moved.x, 0.0) << where;
        EXPECT_EQ(moved.y, 0.0) << where;
        EXPECT_EQ(moved.z, 0.0) << where;
        return;
    }
    // Expected offsets are relative, so the check holds whatever view position the placement gives
    // the centre.
    const Native3dSceneVertex& v = scene.primitives[primitive].vertices[0];
    EXPECT_NEAR(moved.x, v.view_x + expected.x, 1e-9) << where;
    EXPECT_NEAR(moved.y, v.view_y + expected.y, 1e-9) << where;
    EXPECT_NEAR(moved.z, v.view_z + expected.z, 1e-9) << where;
}

TEST(NativeSubdivision, LoopRuleRelaxesAndLimitsTheCentreOfAClosedFan) {
    const double beta = 3.0 / 16.0;
    // Neighbours 10, 12 and 15 away; their sum pulls the centre by beta x (19, 24) before relaxing.
    const double pull = std::hypot(19.0, 24.0) * beta * 0.65;
    // Guards the first case: its raw pull (about 30.61 x 0.1875 x 0.65, roughly 3.73) must exceed
    // the 0.85 limit so the limit really clips it.
    ASSERT_GT(pull, 0.85);
    struct Case {
        std::string name;
        std::vector<RetailModelVertex> vertices;
        Mode mode;
        Native3dSubdivisionSurfaceDetailed detailed;
        Expected expected;
    };
    // Limited case: the nearest neighbour is 10 away, so the move is capped at 0.85 along (19,
    // 24)/30.61. Within the limit the neighbour sum is (1, 0), giving 0.65 x 3/16, about 0.122.
    // Custom relaxation 1 gives 0.1 x beta, and custom levels of 0 behave as 1. A player-car mask
    // excludes this opponent vehicle.
    const Case cases[] = {
        {"limited to 0.085 x 10",
         fan_vertices({10, 0, 0}, {0, 12, 0}, {9, 12, 0}),
         Mode::balanced,
         {},
         {true, 0.85 * 19 / std::hypot(19.0, 24.0), 0.85 * 24 / std::hypot(19.0, 24.0), 0.0}},
        {"within the limit",
         fan_vertices({10, 0, 0}, {0, 12, 0}, {-9, -12, 0}),
         Mode::balanced,
         {},
         {true, 0.65 * beta * 1.0, 0.0, 0.0}},
        {"custom relaxation 1 and movement 5",
         fan_vertices({10, 0, 0}, {0, 12, 0}, {-9, -12, 0}),
         Mode::custom,
         {kNativeTargetOpponentCars, 1, 1, 5, 1},
         {true, 0.1 * beta * 1.0, 0.0, 0.0}},
        {"custom levels 0 read as 1",
         fan_vertices({10, 0, 0}, {0, 12, 0}, {-9, -12, 0}),
         Mode::custom,
         {kNativeTargetOpponentCars, 0, 0, 0, 0},
         {true, 0.1 * beta * 1.0, 0.0, 0.0}},
        {"class outside the custom mask",
         fan_vertices({10, 0, 0}, {0, 12, 0}, {-9, -12, 0}),
         Mode::custom,
         {kNativeTargetPlayerCar, 1, 1, 5, 1},
         {false}},
    };
    for (const Case& c : cases) {
        NativeSceneBuilder scene;
        scene.add_model(kRoot, c.vertices, kFan, view_space());
        // Each primitive gets its own four-slot result, even though all three share the centre
        // vertex.
        const auto result = build_subdivision_surface_positions(scene.primitives, c.mode, c.detailed);
        ASSERT_EQ(result.size(), 3u) << c.name;
        for (std::size_t p = 0; p < 3; ++p) {
            expect_centre(result, scene, p, c.expected, c.name + " primitive " + std::to_string(p));
            // The outer vertices have two faces each: open border, never moved.
            for (std::size_t slot = 1; slot < 4; ++slot) {
                EXPECT_FALSE(result[p][slot].valid) << c.name << " primitive " << p << " slot " << slot;
            }
        }
    }
}

// A vertex is left unmoved when its fan is split over batches, when it belongs to track world,
// when any one of its uses is ambiguous, or when it lies on an open border.
TEST(NativeSubdivision, VerticesThatStayWhereTheGamePutThem) {
    const auto fan = fan_vertices({10, 0, 0}, {0, 12, 0}, {-9, -12, 0});
    struct Case {
        std::string name;
        std::function<NativeSceneBuilder()> scene;
        Mode mode;
        Native3dSubdivisionSurfaceDetailed detailed;
        std::size_t primitives;
    };
    const Case cases[] = {
        {"faces split over two batches",
         [&] {
             NativeSceneBuilder s;
             // The same vertices in batch 1 and batch 2 are treated as separate vertices, so
             // neither copy sees a closed fan of three faces.
             s.add_model(kRoot, fan, std::span(kFan).first(1), view_space(1));
             s.add_model(kRoot, fan, std::span(kFan).subspan(1), view_space(2));
             return s;
         },
         Mode::balanced,
         {},
         3},
        {"track world",
         [&] {
             NativeSceneBuilder s;
             s.add_model(kRoot, fan, kFan, view_space(1, 1, Source::track_world));
             return s;
         },
         Mode::aggressive,
         {},
         3},
        {"an ambiguous use",
         [&] {
             NativeSceneBuilder s;
             s.add_model(kRoot, fan, kFan, view_space());
             // Marking a single use of the centre as ambiguous is enough to keep all three uses
             // unmoved.
             s.primitives[2].vertices[0].ambiguous = true;
             return s;
         },
         Mode::balanced,
         {},
         3},
        {"a single triangle: every vertex on the border",
         [&] {
             NativeSceneBuilder s;
             s.add_model(kRoot, fan, std::span(kFan).first(1), view_space());
             return s;
         },
         Mode::aggressive,
         {},
         1},
    };
    for (const Case& c : cases) {
        const NativeSceneBuilder scene = c.scene();
        const auto result = build_subdivision_surface_positions(scene.primitives, c.mode, c.detailed);
        ASSERT_EQ(result.size(), c.primitives) << c.name;
        for (std::size_t p = 0; p < result.size(); ++p) {
            for (std::size_t slot = 0; slot < 4; ++slot) {
                EXPECT_FALSE(result[p][slot].valid) << c.name << " primitive " << p << " slot " << slot;
            }
        }
    }
    NativeSceneBuilder scene;
    scene.add_model(kRoot, fan, kFan, view_space());
    // Mode off returns an empty list rather than one unmoved entry per primitive, and an empty
    // scene also returns empty.
    EXPECT_TRUE(build_subdivision_surface_positions(scene.primitives, Mode::off, {}).empty());
    EXPECT_TRUE(build_subdivision_surface_positions({}, Mode::balanced, {}).empty());
}

TEST(NativeSubdivision, RightAngledCreaseMovesOnlyBelowTheHardEdge) {
    // Vertex 0 on a crease: two coplanar triangles facing the camera meet two coplanar triangles
    // edge-on to it; the four face normals are 45 degrees from their average.
    const std::vector<RetailModelVertex> vertices{{0, 0, 0}, {0, 20, 0}, {-20, 0, 0}, {0, -20, 0}, {0, 0, 20}};
    // The two faces through vertex 4 stand edge-on to the camera, at right angles to the two
    // camera-facing faces.
    const FixturePolygon faces[] = {triangle(0, 1, 2), triangle(0, 2, 3), triangle(0, 4, 1), triangle(0, 3, 4)};
    NativeSceneBuilder scene;
    scene.add_model(kRoot, vertices, faces, view_space());

    // Conservative: four neighbours (beta 3/32), pull 0.35 x (-1.875, 0, 1.875), limited to 0.04 x 20.
    const double d = 0.8 / std::sqrt(2.0);
    struct Case {
        Mode mode;
        Native3dSubdivisionSurfaceDetailed detailed;
        Expected expected;
    };
    // With custom settings, hard edge level 5 treats this right-angled crease as hard and blocks
    // the move, while level 4 lets it move exactly as conservative mode does.
    const Case cases[] = {
        {Mode::conservative, {}, {true, -d, 0.0, d}},
        {Mode::custom, {kNativeTargetOpponentCars, 4, 5, 2, 3}, {false}},
        {Mode::custom, {kNativeTargetOpponentCars, 4, 4, 2, 3}, {true, -d, 0.0, d}},
    };
    for (const Case& c : cases) {
        const auto result = build_subdivision_surface_positions(scene.primitives, c.mode, c.detailed);
        for (std::size_t p = 0; p < 4; ++p) {
            expect_centre(
                result, scene, p, c.expected,
                "mode " + std::to_string(int(c.mode)) + " hard edge " + std::to_string(c.detailed.hard_edge_level));
        }
    }
}

TEST(NativeSubdivision, NeighbourAtNoDistanceLimitsTheMoveToMovementTimesOne) {
    // Neighbour 1 shares the centre's position under another transform entry: a distinct welded
    // vertex at distance 0, so the limit is 0.085 x 1.
    NativeSceneBuilder scene;
    // Vertices 0 and 1 share a position. The neighbour sum (30, 30) points diagonally, so the
    // limited move splits 0.085 evenly between x and y.
    const std::vector<RetailModelVertex> vertices{{0, 0, 0}, {0, 0, 0}, {30, 0, 0}, {0, 30, 0}};
    scene.add_model(kRoot, vertices, kFan, view_space());
    for (Native3dScenePrimitive& p : scene.primitives) {
        for (std::size_t k = 0; k < 3; ++k) {
            // This picks vertex 1's records by the source address the fixture gives them.
            // Retagging them with transform entry 2 keeps them distinct from the centre instead of
            // merging the two.
            if (p.vertices[k].source_address == kRoot + 4 + 6) {
                p.vertices[k].transform_entry = 2;
            }
        }
    }
    const auto result = build_subdivision_surface_positions(scene.primitives, Mode::balanced, {});
    const double unit = 0.085 / std::sqrt(2.0);
    expect_centre(result, scene, 0, {true, unit, unit, 0.0}, "centre");
}

TEST(NativeSubdivision, KeyHashFollowsTheGoldenRatioMix) {
    // The z-like field is -1, to check that a negative value enters the mix as its 32-bit pattern
    // 0xFFFFFFFF.
    const SubdivisionVertexKey key{0x0000000100000002ull, 3, -1, 5, 0x7000, 2};
    // Recomputes the expected hash: fold the 64-bit batch id into itself, then mix in each other
    // field with the golden-ratio constant and shifts of 6 and 2.
    std::uint64_t h = key.batch_id ^ (key.batch_id >> 32);
    for (std::uint64_t value :
         {std::uint64_t(3), std::uint64_t(0xFFFFFFFF), std::uint64_t(5), std::uint64_t(0x7000), std::uint64_t(2)}) {
        h ^= value + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
    EXPECT_EQ(SubdivisionVertexKeyHash{}(key), std::size_t(h));
    SubdivisionVertexKey other = key;
    other.source_class = 3;
    // Equality must include source_class, so two keys that differ only there stay separate.
    EXPECT_FALSE(other == key);
}

TEST(NativeSubdivision, LevelFromTheLongestOutlineEdge) {
    // Ambiguous vertices sit at their integer points: an isosceles triangle whose base is its
    // longest edge; the scale halves it.
    const auto make = [](std::int16_t base) {
        Native3dScenePrimitive t;
        t.source_class = Source::opponent_vehicle;
        t.vertex_count = 3;
        t.vertices[1].px = base;
        t.vertices[2].px = std::int16_t(base / 2);
        t.vertices[2].py = 1;
        for (auto& v : t.vertices) {
            v.ambiguous = true;
        }
        return t;
    };
    struct Case {
        Mode mode;
        Native3dSubdivisionSurfaceDetailed detailed;
        std::int16_t base;
        float scale;
        unsigned level;
    };
    // At scale 0.5 the edge in pixels is base/2. Conservative reaches level 1 at 20 px and stops
    // there. Balanced steps at 12 and 52 px and caps at 2; aggressive reaches 3 at 88 px. With the
    // custom last field at 5, level 2 comes at 28 px; with it at 0, level 2 needs 90 px. A zero or
    // negative scale always gives 0.
    const Case cases[] = {
        {Mode::off, {}, 1000, 0.5f, 0},
        {Mode::conservative, {}, 39, 0.5f, 0},
        {Mode::conservative, {}, 40, 0.5f, 1},
        {Mode::conservative, {}, 10000, 0.5f, 1},
        {Mode::balanced, {}, 23, 0.5f, 0},
        {Mode::balanced, {}, 24, 0.5f, 1},
        {Mode::balanced, {}, 104, 0.5f, 2},
        {Mode::balanced, {}, 10000, 0.5f, 2},
        {Mode::aggressive, {}, 175, 0.5f, 2},
        {Mode::aggressive, {}, 176, 0.5f, 3},
        {Mode::custom, {kNativeTargetOpponentCars, 7, 2, 3, 5}, 11, 0.5f, 0},
        {Mode::custom, {kNativeTargetOpponentCars, 7, 2, 3, 5}, 12, 0.5f, 1},
        {Mode::custom, {kNativeTargetOpponentCars, 7, 2, 3, 5}, 56, 0.5f, 2},
        {Mode::custom, {kNativeTargetOpponentCars, 7, 2, 3, 0}, 56, 0.5f, 1},
        {Mode::custom, {kNativeTargetOpponentCars, 7, 2, 3, 0}, 180, 0.5f, 2},
        {Mode::custom, {kNativeTargetOpponentCars, 7, 2, 3, 0}, 10000, 0.5f, 2},
        {Mode::custom, {kNativeTargetPlayerCar, 7, 2, 3, 5}, 10000, 0.5f, 0},
        {Mode::balanced, {}, 10000, 0.0f, 0},
        {Mode::balanced, {}, 10000, -3.0f, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native_subdivision_surface_level(make(c.base), c.mode, c.detailed, c.scale), c.level)
            << "mode " << int(c.mode) << " base " << c.base << " scale " << c.scale;
    }
    const Native3dScenePrimitive triangle = make(10000);
    Native3dScenePrimitive track = triangle;
    track.source_class = Source::track_world;
    // Track world and five-vertex primitives get level 0 even in aggressive mode at a large scale.
    EXPECT_EQ(native_subdivision_surface_level(track, Mode::aggressive, {}, 50.0f), 0u);
    Native3dScenePrimitive five = triangle;
    five.vertex_count = 5;
    EXPECT_EQ(native_subdivision_surface_level(five, Mode::aggressive, {}, 50.0f), 0u);

    // A quad 10 px a side: its 14.1 px diagonal does not count.
    Native3dScenePrimitive quad = make(0);
    quad.vertex_count = 4;
    const std::int16_t corners[4][2] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    for (std::size_t k = 0; k < 4; ++k) {
        quad.vertices[k].px = corners[k][0];
        quad.vertices[k].py = corners[k][1];
    }
    // The 10 px sides scaled by 1.19 give 11.9 px, below the 12 px balanced threshold, while 1.2
    // gives exactly 12. The diagonal, about 16.8 px at 1.19, would have passed, so only outline
    // edges count.
    EXPECT_EQ(native_subdivision_surface_level(quad, Mode::balanced, {}, 1.19f), 0u);
    EXPECT_EQ(native_subdivision_surface_level(quad, Mode::balanced, {}, 1.2f), 1u);
}

TEST(NativeSubdivision, PlayerCarInsideTheNearPlaneIsCameraAttached) {
    NativeSceneBuilder scene;
    const std::vector<RetailModelVertex> vertices{{0, 0, 0}, {100, 0, 0}, {0, 100, 0}};
    ScenePlacement placement = view_space(1, 1, Source::player_vehicle);
    scene.add_model(kRoot, vertices, std::span(kFan).first(1), placement);
    struct Case {
        std::int32_t depth;
        Source source;
        bool presentable;
        bool attached;
    };
    // Only vertex 1's depth is varied. Depths from 1 to 0x6FFF count as attached, but 0x7000 and 0
    // do not. An opponent vehicle, or a primitive not fully correlated in 3D, is never attached.
    const Case cases[] = {
        {0x6FFF, Source::player_vehicle, true, true},    {0x7000, Source::player_vehicle, true, false},
        {1, Source::player_vehicle, true, true},         {0, Source::player_vehicle, true, false},
        {0x6FFF, Source::opponent_vehicle, true, false}, {0x6FFF, Source::player_vehicle, false, false},
    };
    for (const Case& c : cases) {
        Native3dScenePrimitive p = scene.primitives[0];
        p.vertices[1].view_z = c.depth;
        p.source_class = c.source;
        p.fully_correlated_3d = c.presentable;
        EXPECT_EQ(native_camera_attached_player_shell(std::span(&p, 1)), c.attached)
            << "depth " << c.depth << " class " << int(c.source) << " presentable " << c.presentable;
    }
    // An empty span has no player shell.
    EXPECT_FALSE(native_camera_attached_player_shell({}));
}

}  // namespace
}  // namespace tolmo
