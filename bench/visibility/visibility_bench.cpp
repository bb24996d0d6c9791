// The visibility extension per frame: the world pass over the world fixture's view course, the
// opponent promotion of a field of 15 cars, and the start-up warm-up of the catalog caches.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "support/native_scene_fixture.hpp"
#include "visibility/opponent_detail.hpp"
#include "visibility/world_catalog_caches.hpp"
#include "visibility/world_visibility.hpp"

namespace tolmo {
namespace {

Sh2Matrix3x4 view_matrix() {
    Sh2Matrix3x4 m;
    // One fixed matrix is shared by every placement and batch, so the drawn primitives and the
    // transform batches describe the same view.
    m.words = {0x10000, 0, 0, 0, 0, 0x10000, 0, 0, 32, 0, 0x40000, 0x101000};
    return m;
}

// The game drew the near model's first quad and one polygon of the culls model.
struct ViewFrame {
    Native3dSceneFrame frame;
    std::vector<Native3dRenderBridge::TransformBatch> batches;
};

ViewFrame view_frame() {
    ViewFrame v;
    testing::NativeSceneBuilder builder;
    const testing::ScenePlacement near{view_matrix(), 11, 1, 1, Native3dRenderBridge::SourceClass::track_world};
    const testing::ScenePlacement culls{view_matrix(), 11, 2, 2, Native3dRenderBridge::SourceClass::track_world};
    const std::size_t quad[] = {0};
    const std::size_t one[] = {1};
    builder.add_drawn_polygons(testing::world_asset(testing::kWorldViewNear), quad, near);
    builder.add_drawn_polygons(testing::world_asset(testing::kWorldViewCulls), one, culls);
    v.frame.primitives = builder.primitives;
    // The painter count covers every drawn primitive.
    v.frame.painter_count = std::uint32_t(builder.primitives.size());
    v.batches = {testing::world_batch(testing::kWorldViewNear, 0, view_matrix()),
                 testing::world_batch(testing::kWorldViewCulls, 0, view_matrix())};
    return v;
}

// The argument is the world visibility mode; the registered runs use extended and maximum.
void BM_WorldVisibilityPass(benchmark::State& state) {
    const auto mode = WorldVisibilityMode(state.range(0));
    const RetailWorldCatalog& catalog = testing::world_catalog();
    // The caches are warmed before timing, so the first pass doesn't pay for building them.
    warm_world_visibility_caches(catalog);
    const ViewFrame input = view_frame();
    std::uint32_t supplements = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The pass extends the frame in place, so each iteration gets a fresh copy, made outside
        // the timing.
        Native3dSceneFrame frame = input.frame;
        state.ResumeTiming();
        const WorldVisibilityStats stats = extend_world_visibility_scene(catalog, mode, input.batches, frame, false);
        // Only the last iteration's supplement count is reported.
        supplements = stats.supplemental_primitives;
        benchmark::DoNotOptimize(frame.primitives.data());
    }
    state.counters["supplements"] = supplements;
    // The model jobs' work as the pass weighs it against a run of its pool.
    std::uint64_t work = 0;
    // Every asset index of every course is summed, so an asset shared by several courses is
    // counted once per course.
    for (const RetailWorldCourseCatalog& course : catalog.courses) {
        for (const std::uint16_t index : course.asset_indices) {
            if (const RetailModelAsset* asset = catalog.asset(index))
                work += asset->vertices.size() + prepared_world_command_keys(catalog, index, *asset).size();
        }
    }
    state.counters["catalog_job_work"] = double(work);
    state.SetLabel(world_visibility_mode_name(mode));
}
BENCHMARK(BM_WorldVisibilityPass)->Arg(int(WorldVisibilityMode::extended))->Arg(int(WorldVisibilityMode::maximum));

void BM_OpponentPromotion(benchmark::State& state) {
    constexpr std::uint32_t coarse = 0x06010000, medium = 0x06011000, wheel = 0x06013000;
    testing::OpponentCarScene input;
    // The coarse snapshot is linked to the medium one, and the medium one carries the wheel as a
    // part, giving promotion a coarse-to-medium chain with a sub-part.
    input.snapshots = {testing::car_snapshot(testing::kWorldCarCoarse, coarse, medium),
                       testing::car_snapshot(testing::kWorldCarMedium, medium, 0, {{wheel, 0x40000, 0, 0}}),
                       testing::car_snapshot(testing::kWorldCarWheel, wheel)};
    for (int i = 0; i < 15; ++i) {
        // Cars are spread over a grid: the third argument cycles through i%5−2 (−2 to 2) times
        // 0x30000, and the fifth steps by row i/5 (0 to 2) times 0x180000. For example, car 7 gets
        // 0 and 0x380000.
        const Sh2Matrix3x4 m =
            testing::placement_matrix(17.0 * i, 20.0, (i % 5 - 2) * 0x30000, -0x20000, 0x200000 + (i / 5) * 0x180000);
        testing::add_opponent_car(input, {m, coarse, coarse, std::uint8_t(i), 0, {0}});
    }
    OpponentDetailPolicy policy;
    // The policy is high detail under maximum visibility.
    opponent_detail_policy(OpponentDetailLevel::high, WorldVisibilityMode::maximum, policy);
    std::uint32_t promoted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The pass changes the frame, so a fresh copy is taken outside the timing each iteration.
        Native3dSceneFrame frame = input.frame;
        state.ResumeTiming();
        const OpponentVisibilityStats stats =
            extend_opponent_visibility_scene(input.snapshots, input.vertices, input.batches, frame, policy);
        promoted = stats.detail_promoted_batches;
        benchmark::DoNotOptimize(frame.primitives.data());
    }
    state.counters["promoted"] = promoted;
}
BENCHMARK(BM_OpponentPromotion);

void BM_WarmCaches(benchmark::State& state) {
    const RetailWorldCatalog& world = testing::world_catalog();
    const RetailWorldCatalog& other = testing::fixture_catalog();
    for (auto _ : state) {
        // A catalog with another asset count empties the per-model caches, so each warm-up decodes
        // and keys every model again (the lift tables stay cached once built).
        state.PauseTiming();
        // All three per-model caches are primed with the other catalog, so the timed warm-up finds
        // none of the world catalog's entries.
        decoded_world_commands(other, 0, other.assets[0]);
        prepared_world_command_keys(other, 0, other.assets[0]);
        prepared_world_seam_alias_candidates(other, 0, other.assets[0]);
        state.ResumeTiming();
        warm_world_visibility_caches(world);
    }
}
BENCHMARK(BM_WarmCaches);

}  // namespace
}  // namespace tolmo
