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

Snapshot snapshot(std::uint32_t image_root, std::uint32_t address, std::uint32_t link = 0,
                  std::vector<Native3dRenderBridge::OpponentModelPart> parts = {}) {
    return testing::car_snapshot(image_root, address, link, std::move(parts));
}

Sh2Matrix3x4 car_matrix(std::int32_t depth) {
    return testing::placement_matrix(0.0, 20.0, 0x8000, -0x20000, depth);
}

using CarScene = testing::OpponentCarScene;

// The body of opponent record 0 as the game drew it at `depth` with the coarse model held at
// `model_root`, publishing the coarse model's commands `drawn`.
CarScene car(std::int32_t depth, std::vector<Snapshot> snapshots, std::vector<std::size_t> drawn = {0, 1},
             std::uint32_t model_root = kCoarse) {
    CarScene c;
    c.snapshots = std::move(snapshots);
    testing::add_opponent_car(c, {car_matrix(depth), model_root, kCoarse, 0, 0, std::move(drawn)});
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
    return {snapshot(testing::kWorldCarCoarse, kCoarse, kMedium),
            snapshot(testing::kWorldCarMedium, kMedium, kDetailed), snapshot(testing::kWorldCarDetailed, kDetailed)};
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
        {"medium at 0x700000: steps 0, no promotion",
         car(0x700000, chain_two(false)),
         policy(L::medium),
         {3, 1, 2, 2, 0, 0, 0, 0, 0, 0},
         2,
         0},
        {"medium at 0x600000: promoted to the next model",
         car(0x600000, chain_two(false)),
         policy(L::medium),
         {3, 1, 3, 0, 0, 1, 0, 2, 1, 2},
         1,
         1},
        {"high with parts at 0x500000: index 0",
         car(0x500000, chain_two(true)),
         policy(L::high),
         {3, 1, 2, 2, 0, 0, 0, 0, 0, 0},
         2,
         0},
        {"high with parts at 0x300000: the model and its part",
         car(0x300000, chain_two(true)),
         policy(L::high),
         {3, 1, 4, 0, 0, 1, 0, 3, 1, 2},
         2,
         1},
        {"three-model chain under low",
         car(0x700000, chain_three()),
         policy(L::low),
         {3, 1, 3, 0, 0, 1, 0, 2, 1, 2},
         1,
         1},
        // Both sides of the plate read the same four vertices, so the drawn side stands for both.
        {"unpromoted, nothing drawn, supplement on: the facing side added",
         car(0x700000, chain_two(false), {}),
         policy(L::medium),
         {3, 1, 2, 0, 0, 1, 0, 1, 0, 0},
         1,
         0},
        {"unpromoted, nothing drawn, supplement off",
         car(0x700000, chain_two(false), {}),
         policy(L::medium, WorldVisibilityMode::extended),
         {3, 1, 2, 0, 0, 0, 0, 0, 0, 0},
         0,
         0},
        // Near vertices at depth 0x2EA8: the facing-away side is not back-face tested and is emitted
        // first; the other side then reads as present (same four vertices).
        {"vertices nearer than 0x7000: no back-face test",
         car(0x14000, chain_two(false), {}),
         policy(L::low),
         {3, 1, 2, 1, 0, 0, 0, 1, 0, 0},
         1,
         0},
        {"promoted behind the camera",
         car(-0x300000, chain_two(false), {}),
         policy(L::medium),
         {3, 1, 3, 0, 3, 0, 0, 0, 1, 0},
         0,
         0},
        {"cache-through alias of SDRAM",
         car(0x600000, chain_two(false), {0, 1}, 0x26010000),
         policy(L::medium),
         {3, 1, 3, 0, 0, 1, 0, 2, 1, 2},
         1,
         1},
        {"just past the alias range",
         car(0x600000, chain_two(false), {0, 1}, 0x26400000),
         policy(L::medium),
         {3, 1, 0, 0, 0, 0, 1, 0, 0, 0},
         2,
         0},
        // A part model without vertices yields no instance vertices: its polygons name none of them,
        // and never the car's own captured vertices.
        {"part model without vertices",
         car(0x300000, without_vertices(chain_two(true), 2)),
         policy(L::high),
         {3, 1, 4, 0, 0, 1, 1, 2, 1, 2},
         1,
         1},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        const OpponentVisibilityStats stats = extend_opponent_visibility_scene(
            c.scene.snapshots, c.scene.vertices, c.scene.batches, c.scene.frame, c.policy);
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
    EXPECT_EQ(extend_opponent_visibility_scene({}, none.vertices, none.batches, none.frame,
                                               policy(OpponentDetailLevel::ultra)),
              OpponentVisibilityStats{});
    CarScene no_batches = car(0x600000, chain_two(false));
    OpponentVisibilityStats only_models;
    only_models.models = 3;
    EXPECT_EQ(extend_opponent_visibility_scene(no_batches.snapshots, no_batches.vertices, {}, no_batches.frame,
                                               policy(OpponentDetailLevel::ultra)),
              only_models);
    EXPECT_TRUE(no_batches.frame.primitives == before);

    // The loader read the vertices of another copy than the model the routine was given: the
    // captured vertices are not the snapshot's.
    CarScene elsewhere;
    elsewhere.snapshots = chain_two(false);
    testing::add_opponent_car(elsewhere, {car_matrix(0x600000), kCoarse, kCoarse + 0x100, 0, 0, {0, 1}});
    const auto drawn = elsewhere.frame.primitives;
    const OpponentVisibilityStats stats =
        extend_opponent_visibility_scene(elsewhere.snapshots, elsewhere.vertices, elsewhere.batches, elsewhere.frame,
                                         policy(OpponentDetailLevel::ultra));
    EXPECT_EQ(stats.batches, 1u);
    EXPECT_EQ(stats.invalid, 1u);
    EXPECT_EQ(stats.detail_promoted_batches, 0u);
    EXPECT_TRUE(elsewhere.frame.primitives == drawn);
}

TEST(OpponentDetail, EmittedPrimitives) {
    // The medium model with itself as a body part: the same command word in both instances.
    std::vector<Snapshot> chain = {snapshot(testing::kWorldCarCoarse, kCoarse, kMedium),
                                   snapshot(testing::kWorldCarMedium, kMedium, 0, {{kMedium, 0, 0, 0}})};
    CarScene c = car(0x300000, chain);
    extend_opponent_visibility_scene(c.snapshots, c.vertices, c.batches, c.frame, policy(OpponentDetailLevel::high));
    const std::vector<RetailModelPrimitive> medium = chain[1].primitives;
    const RetailModelPrimitive& fin = medium[2];  // two-sided: emitted from both instances
    const std::uint64_t batch = c.batches.at(0).stable_id;
    const std::uint64_t main_id = batch ^ (std::uint64_t(fin.offset) << 16) ^ fin.attribute ^ 0x4f505044594e0000ull;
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

// The detailed model's vertices carry the car's model context, naming the detailed model: model flag
// 1, the record's index and component, and the snapshot's address as the model address. They are
// projected around the centre the routine held for the car, in both axes.
TEST(OpponentDetail, TransformedDetailModel) {
    const Snapshot medium = snapshot(testing::kWorldCarMedium, kMedium);
    CarScene c;
    testing::add_opponent_car(c, {car_matrix(0x400000), kCoarse, kCoarse, 6, 0, {0, 1}, 5, -9});
    const Batch& batch = c.batches.at(0);
    const Vertex& first = c.vertices.at(0);
    std::array<std::uint32_t, 12> words{};
    for (std::size_t w = 0; w < 12; ++w) words[w] = std::uint32_t(batch.matrix[w]);
    const std::int64_t numerator = 0x7000000000;
    const std::vector<Vertex> out = transform_detail_model(medium, words, batch, first, 11, numerator);
    ASSERT_EQ(out.size(), medium.vertices.size());
    Sh2Matrix3x4 m;
    for (std::size_t w = 0; w < 12; ++w) m.words[w] = std::int32_t(words[w]);
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        const Sh2ViewVertex view = sh2_transform_model_vertex(m, medium.vertices[i], 11);
        const std::int32_t scale = sh2_perspective_scale(view.depth, numerator);
        EXPECT_EQ(out[i].view_z, view.depth);
        EXPECT_EQ(out[i].projection_scale, scale);
        // trunc of the double product plus the first captured vertex's centre
        EXPECT_EQ(out[i].screen_x,
                  std::int16_t(std::trunc(double(view.x) * double(scale) / 4294967296.0 + double(first.center_x))));
        EXPECT_EQ(out[i].screen_y,
                  std::int16_t(std::trunc(double(view.y) * double(scale) / 4294967296.0 + double(first.center_y))));
        EXPECT_EQ(out[i].center_x, 5);
        EXPECT_EQ(out[i].center_y, -9);
        EXPECT_EQ(out[i].source_address, kMedium + 4u + 6u * std::uint32_t(i));
        EXPECT_EQ(out[i].batch_id, batch.stable_id);
        EXPECT_TRUE(out[i].has_projected_result);
        EXPECT_EQ(out[i].origin, batch.origin);
        EXPECT_EQ(out[i].loader_shift_valid, batch.loader_shift_valid);
        EXPECT_EQ(out[i].loader_shift, batch.loader_shift);
        EXPECT_TRUE(out[i].command02_opponent);
        EXPECT_EQ(out[i].command02_opponent_index, 6u);
        EXPECT_EQ(out[i].command02_opponent_component, 0u);
        EXPECT_EQ(out[i].command02_model_root, kMedium);
        EXPECT_EQ(out[i].candidate_model_root, 0u);
        EXPECT_EQ(out[i].model_vertex_count, 0u);
        EXPECT_EQ(out[i].projected_vertex_address, 0u);
    }
    EXPECT_TRUE(transform_detail_model(medium, words, batch, first, -1, numerator).empty());
    Snapshot inconsistent = medium;
    inconsistent.vertex_count = 5;
    EXPECT_TRUE(transform_detail_model(inconsistent, words, batch, first, 11, numerator).empty());
}

// Which captured batches are cars: those whose first vertex the loader read inside the on-chip draw
// routine's opponent record context. A course model the game's loader read from the cartridge has a
// model root of its own but is no car; a car's part (component 1 or 2) is a car that is never
// promoted by itself.
TEST(OpponentDetail, CarsAreTheBatchesOfOpponentRecords) {
    using L = OpponentDetailLevel;
    // The three-model chain promotes the body of a car at any depth, even under Low.
    CarScene c;
    c.snapshots = chain_three();
    // A course model drawn before the cars, its vertex list in the cartridge.
    const std::vector<RetailModelVertex> road = testing::ground_rectangle(-40, 0, 80, 80);
    testing::CaptureDraw course;
    course.matrix = car_matrix(0x300000);
    course.shift = 11;
    course.model_address = 0x02013000;
    course.first_slot = 0x06038000;
    c.capture.draw(road, course);
    ASSERT_EQ(c.capture.batches().back().model_root, 0x02013000u);
    const std::uint64_t body = testing::add_opponent_car(c, {car_matrix(0x600000), kCoarse, kCoarse, 0, 0, {0, 1}});
    // The part drawn well to the left, so that its polygons are told from the body's on screen.
    const Sh2Matrix3x4 left = testing::placement_matrix(0.0, 20.0, -0x400000, -0x20000, 0x500000);
    const std::uint64_t part = testing::add_opponent_car(c, {left, kCoarse, kCoarse, 0, 1, {0, 1}});
    ASSERT_EQ(c.batches.size(), 3u);
    ASSERT_EQ(c.frame.primitives.size(), 4u);

    const OpponentVisibilityStats stats =
        extend_opponent_visibility_scene(c.snapshots, c.vertices, c.batches, c.frame, policy(L::low));
    // models, batches, decoded, present, behind, backface, invalid, supplemental, promoted, replaced:
    // the body promoted to the medium model (two of its three polygons face the camera), the part
    // left as drawn with both its polygons present.
    EXPECT_EQ(stats, (OpponentVisibilityStats{3, 2, 5, 2, 0, 1, 0, 2, 1, 2}));
    std::size_t body_live = 0, part_live = 0, body_added = 0;
    for (const Native3dScenePrimitive& p : c.frame.primitives) {
        if (p.batch_id == body) (p.presentation_supplemental ? body_added : body_live) += 1;
        if (p.batch_id == part) part_live += p.presentation_supplemental ? 0 : 1;
    }
    EXPECT_EQ(body_live, 0u);
    EXPECT_EQ(body_added, 2u);
    EXPECT_EQ(part_live, 2u);
}

}  // namespace
}  // namespace tolmo
