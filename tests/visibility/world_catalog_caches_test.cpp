#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/native_scene_fixture.hpp"
#include "visibility/course_detail_lifts.hpp"
#include "visibility/world_catalog_caches.hpp"

namespace tolmo {
namespace {

using testing::world_catalog;

Native3dScenePrimitive polygon_with_sources(std::initializer_list<std::uint32_t> sources, bool correlated = true) {
    Native3dScenePrimitive p;
    p.fully_correlated_3d = correlated;
    p.vertex_count = std::uint8_t(sources.size());
    std::size_t j = 0;
    for (const std::uint32_t s : sources) {
        if (j < 4) p.vertices[j].source_address = s;
        ++j;
    }
    return p;
}

PrimitiveSourceKey key_of(std::array<std::uint32_t, 4> ids, std::uint8_t count) {
    PrimitiveSourceKey k;
    k.ids = ids;
    k.count = count;
    return k;
}

// The caches hold one catalog at a time; a catalog with another asset count (the main fixture's)
// empties all three, so each test starts from the world catalog's own entries.
void reset_caches() {
    const RetailWorldCatalog& other = testing::fixture_catalog();
    ASSERT_NE(other.assets.size(), world_catalog().assets.size());
    decoded_world_commands(other, 0, other.assets[0]);
    prepared_world_command_keys(other, 0, other.assets[0]);
    prepared_world_seam_alias_candidates(other, 0, other.assets[0]);
}

std::uint16_t world_index(std::uint32_t root) {
    const auto& assets = world_catalog().assets;
    for (std::size_t i = 0; i < assets.size(); ++i)
        if (assets[i].root == root) return std::uint16_t(i);
    throw std::runtime_error("no such world model");
}

TEST(PrimitiveSourceKey, BuildersSortAndPlaceTheSpareSlots) {
    const Native3dScenePrimitive triangle = polygon_with_sources({30, 10, 20});
    EXPECT_EQ(primitive_key(triangle), key_of({0, 10, 20, 30}, 3));
    EXPECT_EQ(primitive_key_omitting_vertex(triangle, 0), key_of({10, 20, 0, 0}, 2));
    EXPECT_EQ(primitive_key_omitting_vertex(triangle, 2), key_of({10, 30, 0, 0}, 2));
    const Native3dScenePrimitive quad = polygon_with_sources({40, 30, 10, 20});
    EXPECT_EQ(primitive_key(quad), key_of({10, 20, 30, 40}, 4));
    // Omitting 40 leaves {10, 20, 30} with the zero at the end; the triangle's full key of the same
    // three addresses has it in front and never compares equal.
    const PrimitiveSourceKey omitted = primitive_key_omitting_vertex(quad, 0);
    EXPECT_EQ(omitted, key_of({10, 20, 30, 0}, 3));
    EXPECT_NE(omitted, primitive_key(polygon_with_sources({10, 20, 30})));
}

TEST(PrimitiveSourceKey, EmptyKeys) {
    Native3dScenePrimitive five = polygon_with_sources({1, 2, 3, 4});
    five.vertex_count = 5;
    const struct {
        const char* name;
        Native3dScenePrimitive primitive;
        std::uint8_t omitted;
    } cases[] = {
        {"zero source address", polygon_with_sources({10, 0, 30}), 0},
        {"not fully correlated", polygon_with_sources({10, 20, 30}, false), 0},
        {"two vertices", polygon_with_sources({10, 20}), 0},
        {"five vertices", five, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(primitive_key(c.primitive).valid());
        EXPECT_EQ(primitive_key(c.primitive), PrimitiveSourceKey{});
        EXPECT_FALSE(primitive_key_omitting_vertex(c.primitive, c.omitted).valid());
    }
    // The zero address is omitted, so the rest still has a key.
    EXPECT_EQ(primitive_key_omitting_vertex(polygon_with_sources({10, 0, 30}), 1), key_of({10, 30, 0, 0}, 2));
    EXPECT_FALSE(primitive_key_omitting_vertex(polygon_with_sources({10, 20, 30}), 3).valid());
    EXPECT_FALSE(primitive_key_omitting_vertex(polygon_with_sources({10, 20, 30, 40}), 4).valid());
}

TEST(PrimitiveSourceKey, HashIsFnv1aOverCountAndIds) {
    // Worked by hand: 64-bit FNV-1a over 20 little-endian bytes (count as a word, then the ids).
    const struct {
        PrimitiveSourceKey key;
        std::uint64_t hash;
    } cases[] = {
        {key_of({0, 10, 20, 30}, 3), 0xc4690877f1c80d86ull},
        {key_of({10, 20, 0, 0}, 2), 0x0bfe20f639e334a9ull},
        {PrimitiveSourceKey{}, 0xee85fafd354b0935ull},
    };
    for (const auto& c : cases) EXPECT_EQ(PrimitiveSourceKeyHash{}(c.key), c.hash);
}

TEST(WorldCatalogCaches, KeysAndAliasesOfAModel) {
    reset_caches();
    const RetailWorldCatalog& catalog = world_catalog();
    const std::uint16_t index = world_index(testing::kWorldViewNear);
    const RetailModelAsset& asset = catalog.assets[index];
    const auto& decoded = decoded_world_commands(catalog, index, asset);
    const auto& keys = prepared_world_command_keys(catalog, index, asset);
    ASSERT_EQ(decoded.size(), 7u);
    ASSERT_EQ(keys.size(), decoded.size());
    const std::uint32_t r = asset.root + 4;
    EXPECT_EQ(keys[0], key_of({r, r + 6, r + 12, r + 18}, 4));      // vertices 0..3
    EXPECT_EQ(keys[5], key_of({0, r + 120, r + 126, r + 132}, 3));  // triangle 20, 21, 22
    const auto& aliases = prepared_world_seam_alias_candidates(catalog, index, asset);
    // The seam triangles share the edge 21-22: both are candidates under that key, in command order.
    const auto shared = aliases.find(key_of({r + 126, r + 132, 0, 0}, 2));
    ASSERT_NE(shared, aliases.end());
    ASSERT_EQ(shared->second.size(), 2u);
    EXPECT_EQ(shared->second[0].command_index, 5u);
    EXPECT_EQ(shared->second[0].omitted_vertex, 0u);
    EXPECT_EQ(shared->second[1].command_index, 6u);
    EXPECT_EQ(shared->second[1].omitted_vertex, 1u);
    // A second call returns the same entry.
    EXPECT_EQ(&prepared_world_command_keys(catalog, index, asset), &keys);
}

TEST(WorldCatalogCaches, EmptyModelIndexPastTheAssetsAndReset) {
    reset_caches();
    const RetailWorldCatalog& catalog = world_catalog();
    const std::uint16_t empty = world_index(testing::kWorldViewEmpty);
    EXPECT_TRUE(prepared_world_command_keys(catalog, empty, catalog.assets[empty]).empty());
    EXPECT_TRUE(prepared_world_seam_alias_candidates(catalog, empty, catalog.assets[empty]).empty());
    EXPECT_TRUE(prepared_world_command_keys_ready(empty));
    EXPECT_TRUE(prepared_world_seam_alias_candidates_ready(empty));
    EXPECT_TRUE(decoded_world_commands_ready(empty));

    // An index equal to the asset count gives the static empty containers, the same each time.
    const auto past = std::uint16_t(catalog.assets.size());
    const RetailModelAsset& any = catalog.assets[0];
    const auto& no_keys = prepared_world_command_keys(catalog, past, any);
    EXPECT_TRUE(no_keys.empty());
    EXPECT_EQ(&prepared_world_command_keys(catalog, past, any), &no_keys);
    EXPECT_TRUE(decoded_world_commands(catalog, past, any).empty());
    EXPECT_TRUE(prepared_world_seam_alias_candidates(catalog, past, any).empty());
    EXPECT_FALSE(prepared_world_command_keys_ready(past));

    // A catalog with another asset count discards every entry.
    reset_caches();
    EXPECT_FALSE(prepared_world_command_keys_ready(empty));
    EXPECT_FALSE(decoded_world_commands_ready(empty));
}

TEST(WorldCatalogCaches, WarmUpFillsEveryEntry) {
    reset_caches();
    const RetailWorldCatalog& catalog = world_catalog();
    warm_world_visibility_caches(catalog);
    for (std::size_t i = 0; i < catalog.assets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(decoded_world_commands_ready(std::uint16_t(i)));
        EXPECT_TRUE(prepared_world_command_keys_ready(std::uint16_t(i)));
        EXPECT_TRUE(prepared_world_seam_alias_candidates_ready(std::uint16_t(i)));
    }
    // Every course's lift table is cached: asking again returns the same object.
    for (const RetailWorldCourseCatalog& course : catalog.courses) {
        const CourseDetailLiftTable& table = course_detail_lifts(catalog, course);
        EXPECT_EQ(table.size(), catalog.assets.size());
        EXPECT_EQ(&course_detail_lifts(catalog, course), &table);
    }
}

TEST(WorldCatalogCaches, DecoderErrorPassesThroughAndLeavesTheEntryNotReady) {
    // A copy of the world image whose culls model starts with a continuation: the catalog accepts
    // the word stream, the decoder does not.
    std::vector<std::uint8_t> image = testing::world_image();
    const std::size_t commands = testing::kWorldViewCulls - 0x22000000u + 4 + 6 * 27;
    const std::uint16_t words[] = {0x0401, 0x1000, 0x0000, 0x0C00};
    for (std::size_t i = 0; i < 4; ++i) {
        image[commands + 2 * i] = std::uint8_t(words[i] >> 8);
        image[commands + 2 * i + 1] = std::uint8_t(words[i]);
    }
    const RetailWorldCatalog broken = RetailWorldCatalog::load_from_rom(image);
    ASSERT_EQ(broken.assets.size(), world_catalog().assets.size());

    reset_caches();
    std::string error;
    try {
        warm_world_visibility_caches(broken);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "retail continuation has no vertex cache");
    const std::uint16_t bad = world_index(testing::kWorldViewCulls);
    EXPECT_FALSE(decoded_world_commands_ready(bad));
    EXPECT_FALSE(prepared_world_command_keys_ready(bad));
    EXPECT_TRUE(prepared_world_command_keys_ready(std::uint16_t(bad - 1)));  // warmed before it
    reset_caches();
}

// Lift of one polygon, in model units along its normal (the road's normal is (0, -1, 0)).
std::array<float, 3> lift_of(const CourseDetailLiftTable& table, std::uint32_t root, std::size_t command) {
    return table.at(world_index(root)).at(command);
}

TEST(CourseDetailLifts, RoadMarkingsAndPairs) {
    const RetailWorldCatalog& catalog = world_catalog();
    const CourseDetailLiftTable& table = course_detail_lifts(catalog, catalog.courses.at(0));
    ASSERT_EQ(table.size(), catalog.assets.size());
    const struct {
        const char* name;
        std::uint32_t root;
        std::size_t command;
        float lift;  // along (0, -1, 0)
    } cases[] = {
        {"road keeps 0", testing::kWorldLiftsRoad, 0, 0.0f},
        {"marking of area 100 on the road of area 10 000", testing::kWorldLiftsRoad, 1, 0.5f},
        {"stacked marking: its base's lift plus its step", testing::kWorldLiftsRoad, 2, 1.0f},
        {"1 unit off the plane at extent 20: not a detail", testing::kWorldLiftsRoad, 3, 0.0f},
        {"1 unit off the plane at extent 40: 1 + 0 + 0.5", testing::kWorldLiftsRoad, 4, 1.5f},
        {"equal areas", testing::kWorldLiftsPairs, 0, 0.0f},
        {"equal areas, the other", testing::kWorldLiftsPairs, 1, 0.0f},
        {"opposite normal", testing::kWorldLiftsPairs, 3, 0.0f},
        {"touching along an edge", testing::kWorldLiftsPairs, 5, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::array<float, 3> lift = lift_of(table, c.root, c.command);
        EXPECT_EQ(lift[0], 0.0f);
        EXPECT_EQ(lift[1], -c.lift);
        EXPECT_EQ(lift[2], 0.0f);
    }
    // Models outside the course have no entry; course models one per decoded polygon.
    EXPECT_TRUE(table[world_index(testing::kWorldViewNear)].empty());
    EXPECT_EQ(table[world_index(testing::kWorldLiftsPairs)].size(), 6u);
    EXPECT_EQ(&course_detail_lifts(catalog, catalog.courses.at(0)), &table);
}

TEST(CourseDetailLifts, RepeatedAndOutOfRangeAssetIndices) {
    const RetailWorldCatalog& catalog = world_catalog();
    const std::uint16_t road = world_index(testing::kWorldLiftsRoad);
    const std::uint16_t listed[] = {road, road, std::uint16_t(catalog.assets.size()), 0xFFFF};
    RetailWorldCourseCatalog course;
    course.course_index = 77;
    course.asset_indices = listed;
    const CourseDetailLiftTable table = build_course_detail_lifts(catalog, course);
    ASSERT_EQ(table.size(), catalog.assets.size());
    ASSERT_EQ(table[road].size(), 5u);  // built once, not twice over
    EXPECT_EQ(table[road][1][1], -0.5f);
    EXPECT_EQ(table[road][2][1], -1.0f);
    // The same lifts as the road model's entry in the course's own table.
    EXPECT_EQ(table[road], course_detail_lifts(catalog, catalog.courses.at(0))[road]);
}

}  // namespace
}  // namespace tolmo
