#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/native_scene_fixture.hpp"
#include "visibility/opponent_detail.hpp"

namespace tolmo {
namespace {

using testing::NativeSceneBuilder;
using Batch = Native3dRenderBridge::TransformBatch;
using Snapshot = Native3dRenderBridge::DynamicModelSnapshot;
using Vertex = Native3dRenderBridge::PreprojectionVertex;
using SourceClass = Native3dRenderBridge::SourceClass;

// Where the game keeps its copies of the car models in SDRAM.
constexpr std::uint32_t kCoarse = 0x06010000;
constexpr std::uint32_t kMedium = 0x06011000;
constexpr std::uint32_t kDetailed = 0x06012000;
constexpr std::uint32_t kWheel = 0x06013000;
constexpr std::uint64_t kBatch = 0x5151;

Snapshot snapshot(std::uint32_t image_root, std::uint32_t address, std::uint32_t link = 0,
                  std::vector<Native3dRenderBridge::OpponentModelPart> parts = {}) {
    return testing::car_snapshot(image_root, address, link, std::move(parts));
}

Sh2Matrix3x4 car_matrix(std::int32_t depth) { return testing::placement_matrix(0.0, 20.0, 0x8000, -0x20000, depth); }

using CarScene = testing::OpponentCarScene;

// One opponent car as the game drew it at `depth`, with the live primitives of the coarse model's
// commands `drawn`.
CarScene car(std::int32_t depth, std::vector<Snapshot> snapshots, std::vector<std::size_t> drawn = {0, 1},
             std::uint32_t batch_address = kCoarse) {
    CarScene c;
    c.snapshots = std::move(snapshots);
    testing::add_opponent_car(c, kCoarse, batch_address, car_matrix(depth), kBatch, drawn);
    return c;
}

OpponentDetailPolicy policy(OpponentDetailLevel level, WorldVisibilityMode mode = WorldVisibilityMode::maximum) {
    OpponentDetailPolicy p;
    EXPECT_TRUE(opponent_detail_policy(level, mode, p));
    return p;
}

std::vector<Snapshot> chain_two(bool medium_has_wheel) {
    std::vector<Native3dRenderBridge::OpponentModelPart> parts;
    if (medium_has_wheel) parts.push_back({kWheel, 0x40000, 0, 0});
    return {snapshot(testing::kWorldCarCoarse, kCoarse, kMedium), snapshot(testing::kWorldCarMedium, kMedium, 0, parts),
            snapshot(testing::kWorldCarWheel, kWheel)};
}

std::vector<Snapshot> without_vertices(std::vector<Snapshot> chain, std::size_t which) {
    chain[which].vertex_count = 0;
    chain[which].vertices.clear();
    return chain;
}

std::vector<Snapshot> chain_three() {
    return {snapshot(testing::kWorldCarCoarse, kCoarse, kMedium), snapshot(testing::kWorldCarMedium, kMedium, kDetailed),
            snapshot(testing::kWorldCarDetailed, kDetailed)};
}

TEST(OpponentDetail, PolicyTable) {
    using L = OpponentDetailLevel;
    using M = WorldVisibilityMode;
    const struct {
        L level;
        M mode;
        bool pass;
        std::int32_t one, two;
        bool supplement;
    } cases[] = {
        {L::off, M::maximum, false, 0, 0, false},
        {L::low, M::extended, false, 0, 0, false},
        {L::low, M::balanced, true, INT32_MIN, INT32_MIN, true},
        {L::medium, M::original, true, 0x6E0000, INT32_MIN, false},
        {L::high, M::detail, true, 0x7FFFFFFF, 0x3C0000, true},
        {L::ultra, M::extended, true, 0x7FFFFFFF, 0x7FFFFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(opponent_detail_level_name(c.level));
        OpponentDetailPolicy p;
        ASSERT_EQ(opponent_detail_policy(c.level, c.mode, p), c.pass);
        if (!c.pass) continue;
        EXPECT_EQ(p.one_step_depth_limit, c.one);
        EXPECT_EQ(p.two_step_depth_limit, c.two);
        EXPECT_EQ(p.supplement, c.supplement);
    }
}

TEST(OpponentDetail, PromotionCases) {
    using L = OpponentDetailLevel;
    std::vector<Snapshot> gapped = chain_two(false);
    const struct {
        const char* name;
        CarScene scene;
        OpponentDetailPolicy policy;
        OpponentVisibilityStats expected;
        std::uint32_t quads, triangles;  // the frame's counters afterwards
    } cases[] = {
        // models, batches, decoded, present, behind, backface, invalid, supplemental, promoted, replaced
        {"medium at 0x700000: steps 0, no promotion", car(0x700000, chain_two(false)), policy(L::medium),
         {3, 1, 2, 2, 0, 0, 0, 0, 0, 0}, 2, 0},
        {"medium at 0x600000: promoted to the next model", car(0x600000, chain_two(false)), policy(L::medium),
         {3, 1, 3, 0, 0, 1, 0, 2, 1, 2}, 1, 1},
        {"high with parts at 0x500000: index 0", car(0x500000, chain_two(true)), policy(L::high),
         {3, 1, 2, 2, 0, 0, 0, 0, 0, 0}, 2, 0},
        {"high with parts at 0x300000: the model and its part", car(0x300000, chain_two(true)), policy(L::high),
         {3, 1, 4, 0, 0, 1, 0, 3, 1, 2}, 2, 1},
        {"three-model chain under low", car(0x700000, chain_three()), policy(L::low),
         {3, 1, 3, 0, 0, 1, 0, 2, 1, 2}, 1, 1},
        // Both sides of the plate read the same four vertices, so the drawn side stands for both.
        {"unpromoted, nothing drawn, supplement on: the facing side added", car(0x700000, chain_two(false), {}),
         policy(L::medium), {3, 1, 2, 0, 0, 1, 0, 1, 0, 0}, 1, 0},
        {"unpromoted, nothing drawn, supplement off", car(0x700000, chain_two(false), {}),
         policy(L::medium, WorldVisibilityMode::extended), {3, 1, 2, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        // Near vertices at depth 0x2EA8: the facing-away side is not back-face tested and is emitted
        // first; the other side then reads as present (same four vertices).
        {"vertices nearer than 0x7000: no back-face test", car(0x14000, chain_two(false), {}),
         policy(L::low), {3, 1, 2, 1, 0, 0, 0, 1, 0, 0}, 1, 0},
        {"promoted behind the camera", car(-0x300000, chain_two(false), {}), policy(L::medium),
         {3, 1, 3, 0, 3, 0, 0, 0, 1, 0}, 0, 0},
        {"cache-through alias of SDRAM", car(0x600000, chain_two(false), {0, 1}, 0x26010000), policy(L::medium),
         {3, 1, 3, 0, 0, 1, 0, 2, 1, 2}, 1, 1},
        {"just past the alias range", car(0x600000, chain_two(false), {0, 1}, 0x26400000), policy(L::medium),
         {3, 1, 0, 0, 0, 0, 1, 0, 0, 0}, 2, 0},
        // A part model without vertices yields no instance vertices: its polygons name none of them,
        // and never the car's own captured vertices.
        {"part model without vertices", car(0x300000, without_vertices(chain_two(true), 2)), policy(L::high),
         {3, 1, 4, 0, 0, 1, 1, 2, 1, 2}, 1, 1},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        const OpponentVisibilityStats stats =
            extend_opponent_visibility_scene(c.scene.snapshots, c.scene.vertices, c.scene.batches, c.scene.frame, c.policy);
        EXPECT_EQ(stats.models, c.expected.models);
        EXPECT_EQ(stats.batches, c.expected.batches);
        EXPECT_EQ(stats.decoded, c.expected.decoded);
        EXPECT_EQ(stats.present, c.expected.present);
        EXPECT_EQ(stats.behind, c.expected.behind);
        EXPECT_EQ(stats.backface, c.expected.backface);
        EXPECT_EQ(stats.invalid, c.expected.invalid);
        EXPECT_EQ(stats.supplemental, c.expected.supplemental);
        EXPECT_EQ(stats.detail_promoted_batches, c.expected.detail_promoted_batches);
        EXPECT_EQ(stats.detail_replaced_primitives, c.expected.detail_replaced_primitives);
        EXPECT_EQ(c.scene.frame.quads, c.quads);
        EXPECT_EQ(c.scene.frame.triangles, c.triangles);
        EXPECT_EQ(c.scene.frame.opponent_vehicle, c.quads + c.triangles);
        EXPECT_EQ(c.scene.frame.correlated_3d, c.quads + c.triangles);
        EXPECT_EQ(c.scene.frame.primitives.size(), std::size_t(c.quads + c.triangles));
    }
}

TEST(OpponentDetail, EmptyInputsAndInvalidBatches) {
    CarScene none = car(0x600000, {});
    const auto before = none.frame.primitives;
    EXPECT_EQ(extend_opponent_visibility_scene({}, none.vertices, none.batches, none.frame, policy(OpponentDetailLevel::ultra)),
              OpponentVisibilityStats{});
    CarScene no_batches = car(0x600000, chain_two(false));
    OpponentVisibilityStats only_models;
    only_models.models = 3;
    EXPECT_EQ(extend_opponent_visibility_scene(no_batches.snapshots, no_batches.vertices, {}, no_batches.frame,
                                               policy(OpponentDetailLevel::ultra)),
              only_models);
    EXPECT_TRUE(no_batches.frame.primitives == before);

    CarScene gapped = car(0x600000, chain_two(false));
    gapped.vertices[2].source_address += 2;  // not consecutive in steps of 6
    const OpponentVisibilityStats stats = extend_opponent_visibility_scene(gapped.snapshots, gapped.vertices, gapped.batches,
                                                                           gapped.frame, policy(OpponentDetailLevel::ultra));
    EXPECT_EQ(stats.invalid, 1u);
    EXPECT_EQ(stats.detail_promoted_batches, 0u);
    EXPECT_TRUE(gapped.frame.primitives == before);
}

TEST(OpponentDetail, EmittedPrimitives) {
    // The medium model with itself as a body part: the same command word in both instances.
    std::vector<Snapshot> chain = {snapshot(testing::kWorldCarCoarse, kCoarse, kMedium),
                                   snapshot(testing::kWorldCarMedium, kMedium, 0, {{kMedium, 0, 0, 0}})};
    CarScene c = car(0x300000, chain);
    extend_opponent_visibility_scene(c.snapshots, c.vertices, c.batches, c.frame, policy(OpponentDetailLevel::high));
    const std::vector<RetailModelPrimitive> medium = chain[1].primitives;
    const RetailModelPrimitive& fin = medium[2];  // two-sided: emitted from both instances
    const std::uint64_t main_id = kBatch ^ (std::uint64_t(fin.offset) << 16) ^ fin.attribute ^ 0x4f505044594e0000ull;
    const Native3dScenePrimitive* main = nullptr;
    const Native3dScenePrimitive* part = nullptr;
    for (const Native3dScenePrimitive& p : c.frame.primitives) {
        if (p.primitive_id == main_id) main = &p;
        if (p.primitive_id == (main_id ^ (1ull << 56))) part = &p;
    }
    ASSERT_NE(main, nullptr);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(main->origin, Native3dPrimitiveOrigin::unlimited_extra);
    EXPECT_EQ(main->model_root, kMedium);
    EXPECT_EQ(main->source_class, SourceClass::opponent_vehicle);
    EXPECT_EQ(main->retail_live_painter_order, 0xFFFFFFFFu);
    EXPECT_EQ(main->publication_index, 0xFFFFFFFFu);
    EXPECT_TRUE(main->presentation_supplemental);
    EXPECT_TRUE(native3d_presentable_primitive(*main));
    EXPECT_EQ(main->vertices[0].source_address, kMedium + 4u + 6u * fin.indices[0]);
    EXPECT_EQ(main->topology, 3u);
    EXPECT_EQ(main->alternate_raster, (fin.attribute & 2u) != 0);
    EXPECT_EQ(main->display.first_indices, (std::array<std::uint8_t, 4>{0, 1, 2, 0}));
    EXPECT_EQ(main->display.second_count, 3u);
    // The painter orders continue after the frame's own primitives.
    EXPECT_EQ(c.frame.primitives.front().painter_order, 2u);
}

TEST(OpponentDetail, TransformedDetailModel) {
    const Snapshot medium = snapshot(testing::kWorldCarMedium, kMedium);
    CarScene c = car(0x400000, {});
    std::array<std::uint32_t, 12> words{};
    for (std::size_t w = 0; w < 12; ++w) words[w] = std::uint32_t(c.batches[0].matrix[w]);
    const std::int64_t numerator = 0x7000000000;
    const std::vector<Vertex> out = transform_detail_model(medium, words, c.batches[0], c.vertices[0], 11, numerator);
    ASSERT_EQ(out.size(), medium.vertices.size());
    Sh2Matrix3x4 m;
    for (std::size_t w = 0; w < 12; ++w) m.words[w] = std::int32_t(words[w]);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Sh2ViewVertex view = sh2_transform_model_vertex(m, medium.vertices[i], 11);
        const std::int32_t scale = sh2_perspective_scale(view.depth, numerator);
        EXPECT_EQ(out[i].view_z, view.depth);
        EXPECT_EQ(out[i].projection_scale, scale);
        // trunc of the double product plus the centre
        EXPECT_EQ(out[i].screen_x, std::int16_t(std::trunc(double(view.x) * double(scale) / 4294967296.0 + 160.0)));
        EXPECT_EQ(out[i].source_address, kMedium + 4u + 6u * std::uint32_t(i));
        EXPECT_EQ(out[i].batch_id, kBatch);
        EXPECT_TRUE(out[i].has_projected_result);
    }
    EXPECT_TRUE(transform_detail_model(medium, words, c.batches[0], c.vertices[0], -1, numerator).empty());
    Snapshot inconsistent = medium;
    inconsistent.vertex_count = 5;
    EXPECT_TRUE(transform_detail_model(inconsistent, words, c.batches[0], c.vertices[0], 11, numerator).empty());
}

}  // namespace
}  // namespace tolmo
