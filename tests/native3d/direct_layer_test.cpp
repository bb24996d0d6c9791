// The preparation of the native layer on the worker pool and the prefetch slot. Neither needs an
// OpenGL context; both suites also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "native3d/geometry/native_fill_edge.hpp"
#include "native3d/native_direct_layer.hpp"
#include "native3d/native_paint_order.hpp"
#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

// Only the 640x480 size is set; every other field keeps its default.
Native3dNativeRenderConfig base_config() {
    Native3dNativeRenderConfig config;
    config.width = 640;
    config.height = 480;
    return config;
}

// The configurations every fixture frame is prepared with: the plain one, and the maximum draw
// distance with microdetail partners and smooth normals.
std::vector<Native3dNativeRenderConfig> fixture_configs() {
    // The rich config differs from the plain one in four settings. prepare is run on both.
    Native3dNativeRenderConfig plain = base_config();
    Native3dNativeRenderConfig rich = base_config();
    rich.draw_distance_maximum = 1;
    rich.surface_microdetail = 2;
    rich.smooth_geometry = Native3dSmoothGeometryMode::balanced;
    rich.aspect = Native3dAspectMode::aspect_16_9;
    return {plain, rich};
}

// With no pool and one participant, prepare_native_direct_layer takes the serial path, which the
// other tests use as the reference. The report is filled only when one is given.
NativePreparedDirectLayer prepare(const std::vector<Native3dScenePrimitive>& scene,
                                  const std::vector<std::uint16_t>& cram, const Native3dNativeRenderConfig& config,
                                  ParallelFor* pool = nullptr, std::uint64_t participants = 1,
                                  NativePreparationReport* report = nullptr) {
    NativePreparationOptions options;
    options.pool = pool;
    options.participants = participants;
    options.report = report;
    return prepare_native_direct_layer(scene, cram, config, options);
}

// memcmp compares raw bytes, so the two layers must match bit for bit, floats included, and not
// just compare equal.
void expect_identical(const NativePreparedDirectLayer& a, const NativePreparedDirectLayer& b, const std::string& what) {
    ASSERT_EQ(a.vertices.size(), b.vertices.size()) << what;
    ASSERT_EQ(a.draws.size(), b.draws.size()) << what;
    EXPECT_EQ(std::memcmp(a.vertices.data(), b.vertices.data(), a.vertices.size() * sizeof(NativeRasterVertex)), 0)
        << what;
    for (std::size_t q = 0; q < a.draws.size(); ++q) {
        ASSERT_EQ(std::memcmp(&a.draws[q], &b.draws[q], sizeof(NativeDraw)), 0) << what << " draw " << q;
    }
}

void expect_draws_inside(const NativePreparedDirectLayer& layer, const std::string& what) {
    for (std::size_t q = 0; q < layer.draws.size(); ++q) {
        const NativeDraw& d = layer.draws[q];
        EXPECT_GE(d.first_vertex, 0) << what << " draw " << q;
        EXPECT_GT(d.vertex_count, 0u) << what << " draw " << q;
        // first_vertex is signed and checked against 0 first. It is widened to 64 bits before the
        // add, so the sum cannot wrap before it is compared with the vertex count.
        EXPECT_LE(std::uint64_t(d.first_vertex) + d.vertex_count, layer.vertices.size()) << what << " draw " << q;
    }
}

TEST(DirectLayerPreparation, TheLayerIsTheSameForEveryParticipantCount) {
    const auto scene = testing::fixture_race_frame(28, 33, 10, 40);
    ASSERT_GT(scene.size(), 950u);
    const auto cram = testing::fixture_cram();
    ParallelFor pool(7);
    for (const Native3dNativeRenderConfig& config : fixture_configs()) {
        const std::string mode = config.draw_distance_maximum ? "maximum" : "plain";
        const NativePreparedDirectLayer serial = prepare(scene, cram, config);
        // At least half the primitives must yield a draw, so the comparisons below cover real
        // work.
        ASSERT_GT(serial.draws.size(), scene.size() / 2) << mode;
        expect_draws_inside(serial, mode);
        for (std::uint64_t participants : {1u, 2u, 3u, 8u}) {
            NativePreparationReport report;
            const NativePreparedDirectLayer pooled = prepare(scene, cram, config, &pool, participants, &report);
            const std::string what = mode + " with " + std::to_string(participants);
            // Assembly uses at most one participant per started 256 primitives. For example, 960
            // primitives give (960 + 255) / 256 = 4, so a request for 8 reports 4.
            EXPECT_EQ(report.assembly_participants, std::min<std::uint64_t>(participants, (scene.size() + 255) / 256))
                << what;
            expect_identical(serial, pooled, what);
            expect_draws_inside(pooled, what);
        }
    }
}

TEST(DirectLayerPreparation, ChunksStartAbove256PrimitivesAndAnEmptySceneWorks) {
    const auto cram = testing::fixture_cram();
    ParallelFor pool(7);
    struct Case {
        std::size_t primitives;
        std::uint64_t participants, chunks, last;
    };
    const auto frame = testing::fixture_race_frame(20, 13, 0, 0);  // 260 road squares
    // 257 primitives with 8 requested use 2 participants and 6 chunks, the last of which holds 17.
    // 256 primitives, or an empty scene, stay serial with no chunks.
    for (const Case& c : {Case{257, 2, 6, 17}, Case{256, 1, 0, 0}, Case{0, 1, 0, 0}}) {
        // Each case takes a prefix of the 260-primitive frame, so the scenes differ only in
        // length.
        const std::vector<Native3dScenePrimitive> scene(frame.begin(), frame.begin() + std::ptrdiff_t(c.primitives));
        NativePreparationReport report;
        const NativePreparedDirectLayer layer = prepare(scene, cram, base_config(), &pool, 8, &report);
        EXPECT_EQ(report.assembly_participants, c.participants) << c.primitives;
        EXPECT_EQ(report.chunks, c.chunks) << c.primitives;
        EXPECT_EQ(report.last_chunk_primitives, c.last) << c.primitives;
        // The layout is filled in even when the scene is empty.
        EXPECT_EQ(layer.layout.viewport_width, 640u) << c.primitives;
        if (c.primitives == 0) {
            EXPECT_TRUE(layer.vertices.empty());
            EXPECT_TRUE(layer.draws.empty());
        } else {
            expect_identical(prepare(scene, cram, base_config()), layer, std::to_string(c.primitives));
        }
    }
}

TEST(DirectLayerPreparation, TheCramMustHoldExactly256Entries) {
    const auto scene = testing::fixture_race_frame(3, 3, 0, 0);
    // Sizes both below and above 256 are tried, and each must throw the same message.
    for (std::size_t size : {0u, 255u, 257u}) {
        const std::vector<std::uint16_t> cram(size, 0x1234);
        try {
            prepare(scene, cram, base_config());
            ADD_FAILURE() << size << " entries were accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Native3D direct raster requires 256 CRAM entries");
        }
    }
    EXPECT_FALSE(prepare(scene, std::vector<std::uint16_t>(256, 0x1234), base_config()).draws.empty());
}

TEST(DirectLayerPreparation, PoolParticipantsByHardwareThreads) {
    // The table fits half the hardware threads rounded down, kept between 1 and 8. For example, 15
    // gives 7, 3 gives 1, and 1024 gives 8.
    const std::pair<std::uint64_t, std::uint64_t> table[] = {{0, 1}, {1, 1},  {2, 1},  {3, 1},  {4, 2},  {5, 2},
                                                             {8, 4}, {15, 7}, {16, 8}, {17, 8}, {64, 8}, {1024, 8}};
    for (const auto& [threads, participants] : table)
        EXPECT_EQ(native_append_participants(threads), participants) << threads;
}

TEST(DirectLayerPreparation, WithASinkTheAssemblyIsSerialAndEverythingIsRecorded) {
    const auto scene = testing::fixture_race_frame(20, 20, 4, 30);
    const auto cram = testing::fixture_cram();
    ParallelFor pool(7);
    for (Native3dNativeRenderConfig config : fixture_configs()) {
        Native3dPaintOrderDiagnostics sink;
        // The stale entry left in the sink must be gone after prepare, so the sink does not pile
        // up across frames.
        sink.draw_events.push_back({});  // left from an earlier frame: emptied
        config.paint_order_diagnostics = &sink;
        NativePreparationReport report;
        const NativePreparedDirectLayer layer = prepare(scene, cram, config, &pool, 8, &report);
        // Even with a pool and 8 participants, a sink makes assembly serial: one participant and
        // no chunks.
        EXPECT_EQ(report.assembly_participants, 1u);
        EXPECT_EQ(report.chunks, 0u);
        EXPECT_EQ(sink.scene_primitives, scene);
        EXPECT_TRUE(sink.draw_events.empty());
        EXPECT_EQ(sink.output_width, 640u);
        EXPECT_EQ(sink.output_height, 480u);
        EXPECT_EQ(sink.viewport[2], layer.layout.viewport_width);
        EXPECT_EQ(sink.horizontal_ndc_scale, layer.layout.horizontal_ndc_scale);
        ASSERT_EQ(sink.pipeline_primitives.size(), scene.size());
        // draws is a running sum, so each primitive's draws must start right after those of the
        // primitives before it, in scene order.
        std::uint64_t draws = 0;
        for (std::size_t i = 0; i < scene.size(); ++i) {
            const auto& record = sink.pipeline_primitives[i];
            EXPECT_EQ(record.index, i);
            EXPECT_EQ(record.native_presentable, native3d_presentable_primitive(scene[i])) << i;
            if (!record.native_presentable) {
                // In the shown records, a primitive that cannot be presented always has discard
                // reason 1.
                EXPECT_EQ(record.discard_reason, 1) << i;
            }
            if (record.draw_count > 0) {
                EXPECT_EQ(record.first_draw, draws) << i;
            }
            draws += record.draw_count;
        }
        EXPECT_EQ(draws, layer.draws.size());
        ASSERT_EQ(sink.prepared_draws.size(), layer.draws.size());
        for (std::size_t q = 0; q < layer.draws.size(); ++q) {
            const auto& prepared = sink.prepared_draws[q];
            const NativeDraw& d = layer.draws[q];
            EXPECT_EQ(prepared.draw_index, q);
            EXPECT_EQ(prepared.primitive_index, d.primitive_index);
            EXPECT_EQ(prepared.fan, d.mode == kNativeDrawTriangleFan);
            ASSERT_EQ(prepared.vertices.size(), d.vertex_count);
            // Only the last vertex of each draw is compared against the sink's copy of that draw.
            const NativeRasterVertex& v = layer.vertices[std::size_t(d.first_vertex) + d.vertex_count - 1];
            const auto& last = prepared.vertices.back();
            EXPECT_EQ(last.view_x, v.view_x);
            EXPECT_EQ(last.screen_center_y, v.screen_center_y);
            EXPECT_EQ(last.depth_ndc, v.depth_ndc);
        }
        // The sink changes nothing of the layer itself.
        config.paint_order_diagnostics = nullptr;
        // Preparing again without the sink must give a layer byte-identical to the one made with
        // it.
        expect_identical(prepare(scene, cram, config), layer, "without the sink");
    }
}

TEST(DirectLayerPreparation, AFailureInAnyProductOrChunkReachesTheCaller) {
    // 600 primitives give 13 assembly chunks, so chunk 7 exists whenever assembly is pooled.
    const auto scene = testing::fixture_race_frame(20, 30, 0, 0);  // 600 primitives, 13 chunks
    const auto cram = testing::fixture_cram();
    ParallelFor pool(7);
    struct Case {
        NativePreparationStep step;
        std::uint64_t index;
    };
    for (const Case& c :
         {Case{NativePreparationStep::fill_edge_product, 0}, Case{NativePreparationStep::smooth_product, 1},
          Case{NativePreparationStep::curved_product, 2}, Case{NativePreparationStep::assembly_chunk, 7}}) {
        for (std::uint64_t participants : {1u, 3u, 8u}) {
            NativePreparationOptions options;
            options.pool = &pool;
            options.participants = participants;
            // The hook runs before every step and throws only at the chosen step and index. The
            // thrown message must reach the caller unchanged.
            options.before_step = [c](NativePreparationStep step, std::uint64_t index) {
                if (step == c.step && index == c.index) throw std::runtime_error("step failed");
            };
            const std::string what = std::to_string(int(c.step)) + " with " + std::to_string(participants);
            try {
                prepare_native_direct_layer(scene, cram, base_config(), options);
                // With one participant assembly has no chunks, so the assembly_chunk hook never
                // fires and no throw is expected in that case alone.
                if (!(c.step == NativePreparationStep::assembly_chunk && participants == 1))
                    ADD_FAILURE() << what << " did not fail";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "step failed") << what;
            }
        }
    }
    // The pool and the scratch stay usable.
    expect_identical(prepare(scene, cram, base_config()), prepare(scene, cram, base_config(), &pool, 8), "after");
}

// The fill-edge pass in steps, its fill chunks run concurrently on the pool in a random order, gives
// exactly what the one-call form gives, on race frames of random size, cars and fills.
TEST(DirectLayerPreparation, FillEdgeStepsOnThePoolMatchTheOneCallForm) {
    // The fixed seed makes all 8 rounds the same on every run.
    std::mt19937 random(1214);
    ParallelFor pool(5);
    bool several_chunks = false;
    for (int round = 0; round < 8; ++round) {
        const int columns = 4 + int(random() % 16);
        const int rows = 4 + int(random() % 16);
        const int cars = int(random() % 4);
        // The number of twins is always below columns * rows.
        const std::size_t twins = random() % std::size_t(columns * rows);
        const auto scene = testing::fixture_race_frame(columns, rows, cars, twins);
        const std::string what =
            std::to_string(columns) + "x" + std::to_string(rows) + " twins " + std::to_string(twins);

        std::vector<std::uint8_t> overlay, detail;
        std::vector<std::uint32_t> slots;
        std::vector<const Native3dScenePrimitive*> partners;
        // The one-call form fills four side outputs, and each of them is compared with its stepped
        // counterpart below.
        const auto expected = build_screen_world_fill_edge_overrides(scene, &overlay, &slots, &partners, &detail);

        std::vector<std::uint8_t> stepped_overlay, stepped_detail;
        std::vector<std::uint32_t> stepped_slots;
        std::vector<const Native3dScenePrimitive*> stepped_partners;
        NativeFillEdgeSteps steps(scene, &stepped_overlay, &stepped_slots, &stepped_partners, &stepped_detail);
        std::vector<std::uint64_t> order(steps.fill_chunks());
        several_chunks = several_chunks || order.size() > 1;
        std::iota(order.begin(), order.end(), 0);
        // The chunks run in a shuffled order, so the result must not depend on which chunk runs
        // first.
        std::shuffle(order.begin(), order.end(), random);
        std::atomic<std::uint64_t> next{0};
        // Between 1 and 6 workers claim chunk indices from one atomic counter, so each chunk runs
        // exactly once. A worker stops once the counter passes the end.
        pool.run(1 + random() % 6, [&](std::uint64_t) {
            for (std::uint64_t k = next++; k < order.size(); k = next++) steps.run_fill_chunk(order[k]);
        });
        // finish is called only after pool.run has returned.
        const auto got = steps.finish();

        ASSERT_EQ(got.size(), expected.size()) << what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Every primitive has 4 corner overrides, and all four fields of each must match.
            for (std::size_t k = 0; k < 4; ++k) {
                const NativeVertexPositionOverride& a = got[i][k];
                const NativeVertexPositionOverride& b = expected[i][k];
                ASSERT_TRUE(a.valid == b.valid && a.conflicted == b.conflicted && a.x == b.x && a.y == b.y)
                    << what << " primitive " << i << " corner " << k;
            }
        }
        EXPECT_EQ(stepped_overlay, overlay) << what;
        EXPECT_EQ(stepped_slots, slots) << what;
        EXPECT_EQ(stepped_partners, partners) << what;
        EXPECT_EQ(stepped_detail, detail) << what;
    }
    // At least one round must have had more than one chunk; otherwise no concurrency was tested.
    EXPECT_TRUE(several_chunks);
}

// A stand-in preparation that tags its result with the number of the call that made it.
struct CountingPrepare {
    // The counters sit behind shared_ptr, so the copy held inside the slot's function and the test
    // read the same atomics.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> fail_call = std::make_shared<std::atomic<int>>(0);  // 0: none
    std::chrono::milliseconds delay{0};

    NativeDirectLayerPrefetch::Prepare function() const {
        return [calls = calls, finished = finished, fail = fail, fail_call = fail_call, delay = delay](
                   std::span<const Native3dScenePrimitive>, std::span<const std::uint16_t>,
                   const Native3dNativeRenderConfig&) {
            // calls is counted before the delay and finished after it. A failing call still counts
            // as finished.
            const int call = ++*calls;
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            ++*finished;
            // Either flag makes the call throw. Because calls start at 1, a fail_call of 0 never
            // matches.
            if (fail->load() || call == fail_call->load()) throw std::runtime_error("prefetch failed");
            NativePreparedDirectLayer layer;
            // viewport_x carries the number of the call, so the test can tell a prefetched layer
            // (1) from one prepared during take (2).
            layer.layout.viewport_x = std::uint32_t(call);
            return layer;
        };
    }
};

TEST(DirectLayerPrefetch, TakenOnlyWhenTheShapingSettingsMatch) {
    const auto scene = testing::fixture_race_frame(2, 2, 0, 0);
    const auto other_scene = scene;
    const auto cram = testing::fixture_cram();
    const auto other_cram = cram;
    struct Case {
        const char* name;
        void (*change)(Native3dNativeRenderConfig&);
        bool taken;
    };
    // The first five changes keep the prefetched layer. Every other listed setting makes take
    // prepare again.
    const Case cases[] = {
        {"same", [](Native3dNativeRenderConfig&) {}, true},
        {"aa_mode", [](Native3dNativeRenderConfig& c) { c.aa_mode = Native3dAaMode::fxaa; }, true},
        {"msaa_samples", [](Native3dNativeRenderConfig& c) { c.msaa_samples = 4; }, true},
        {"temporal_stability", [](Native3dNativeRenderConfig& c) { c.temporal_stability = 2; }, true},
        {"draw_distance_extended", [](Native3dNativeRenderConfig& c) { c.draw_distance_extended = 1; }, true},
        {"width", [](Native3dNativeRenderConfig& c) { c.width = 320; }, false},
        {"height", [](Native3dNativeRenderConfig& c) { c.height = 360; }, false},
        {"aspect", [](Native3dNativeRenderConfig& c) { c.aspect = Native3dAspectMode::aspect_16_9; }, false},
        {"draw_distance_maximum", [](Native3dNativeRenderConfig& c) { c.draw_distance_maximum = 1; }, false},
        {"surface_microdetail", [](Native3dNativeRenderConfig& c) { c.surface_microdetail = 1; }, false},
        {"smooth_geometry",
         [](Native3dNativeRenderConfig& c) { c.smooth_geometry = Native3dSmoothGeometryMode::custom; }, false},
        {"adaptive_tessellation",
         [](Native3dNativeRenderConfig& c) { c.adaptive_tessellation = Native3dAdaptiveTessellationMode::balanced; },
         false},
        {"tessellation target_mask",
         [](Native3dNativeRenderConfig& c) { c.adaptive_tessellation_detailed.target_mask = 1; }, false},
        {"tessellation activation_level",
         [](Native3dNativeRenderConfig& c) { c.adaptive_tessellation_detailed.activation_level = 9; }, false},
        {"tessellation subdivision_level",
         [](Native3dNativeRenderConfig& c) { c.adaptive_tessellation_detailed.subdivision_level = 3; }, false},
        {"curved_surfaces",
         [](Native3dNativeRenderConfig& c) { c.curved_surfaces = Native3dCurvedSurfacesMode::balanced; }, false},
        {"curved detail_level", [](Native3dNativeRenderConfig& c) { c.curved_surfaces_detailed.detail_level = 1; },
         false},
        {"subdivision_surface",
         [](Native3dNativeRenderConfig& c) { c.subdivision_surface = Native3dSubdivisionSurfaceMode::balanced; },
         false},
        {"subdivision relaxation_level",
         [](Native3dNativeRenderConfig& c) { c.subdivision_surface_detailed.relaxation_level = 1; }, false},
        {"smooth hard_edge_level",
         [](Native3dNativeRenderConfig& c) { c.smooth_geometry_detailed.hard_edge_level = 1; }, false},
    };
    for (const Case& c : cases) {
        CountingPrepare counting;
        NativeDirectLayerPrefetch slot(counting.function());
        const Native3dNativeRenderConfig config = base_config();
        slot.prefetch(scene, cram, config);
        EXPECT_TRUE(slot.pending()) << c.name;
        Native3dNativeRenderConfig present = config;
        c.change(present);
        const NativePreparedDirectLayer layer = slot.take(scene, cram, present);
        EXPECT_FALSE(slot.pending()) << c.name;
        EXPECT_EQ(layer.layout.viewport_x, c.taken ? 1u : 2u) << c.name;
        // A taken prefetch costs one call. A mismatch costs a second call, made inside take.
        EXPECT_EQ(counting.calls->load(), c.taken ? 1 : 2) << c.name;
    }

    // Another scene or CRAM at another address, or an audit attached to the present.
    Native3dPaintOrderDiagnostics sink;
    for (int variant = 0; variant < 4; ++variant) {
        CountingPrepare counting;
        NativeDirectLayerPrefetch slot(counting.function());
        slot.prefetch(scene, cram, base_config());
        Native3dNativeRenderConfig present = base_config();
        std::span<const Native3dScenePrimitive> primitives = scene;
        std::span<const std::uint16_t> palette = cram;
        // other_scene and other_cram are copies with equal contents, yet they still cause a new
        // preparation. So does a shorter view of the same scene, or a sink attached to the present
        // config.
        if (variant == 0) primitives = other_scene;
        if (variant == 1) primitives = primitives.first(primitives.size() - 1);
        if (variant == 2) palette = other_cram;
        if (variant == 3) present.paint_order_diagnostics = &sink;
        EXPECT_EQ(slot.take(primitives, palette, present).layout.viewport_x, 2u) << variant;
        EXPECT_FALSE(slot.pending()) << variant;
    }
}

TEST(DirectLayerPrefetch, FailuresReachTheTakerAndEmptyTheSlot) {
    const auto scene = testing::fixture_race_frame(2, 2, 0, 0);
    const auto cram = testing::fixture_cram();
    CountingPrepare counting;
    *counting.fail = true;
    NativeDirectLayerPrefetch slot(counting.function());
    slot.prefetch(scene, cram, base_config());
    try {
        slot.take(scene, cram, base_config());
        ADD_FAILURE() << "the failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "prefetch failed");
    }
    EXPECT_FALSE(slot.pending());
    *counting.fail = false;
    // Nothing is pending any more, so take prepares on the spot as call 2 and succeeds because the
    // flag is cleared.
    EXPECT_EQ(slot.take(scene, cram, base_config()).layout.viewport_x, 2u);

    // A failure of a prefetch that is not taken is dropped with it.
    CountingPrepare first_fails;
    NativeDirectLayerPrefetch other_slot(first_fails.function());
    *first_fails.fail_call = 1;
    other_slot.prefetch(scene, cram, base_config());
    Native3dNativeRenderConfig other = base_config();
    other.width = 320;
    EXPECT_EQ(other_slot.take(scene, cram, other).layout.viewport_x, 2u);
    EXPECT_FALSE(other_slot.pending());

    // A real preparation's CRAM check surfaces through the prefetch.
    NativeDirectLayerPrefetch real(
        [](std::span<const Native3dScenePrimitive> p, std::span<const std::uint16_t> c,
           const Native3dNativeRenderConfig& config) { return prepare_native_direct_layer(p, c, config, {}); });
    const std::vector<std::uint16_t> short_cram(255, 0);
    real.prefetch(scene, short_cram, base_config());
    // The 255-entry CRAM fails inside the prefetch task, and the error is rethrown by take.
    EXPECT_THROW(real.take(scene, short_cram, base_config()), std::runtime_error);
    EXPECT_FALSE(real.pending());
}

TEST(DirectLayerPrefetch, ASecondPrefetchDropsTheFirstAndASinkStartsNone) {
    const auto scene = testing::fixture_race_frame(2, 2, 0, 0);
    const auto cram = testing::fixture_cram();
    CountingPrepare counting;
    // The 20 ms delay keeps the first prefetch running when the second one is issued.
    counting.delay = std::chrono::milliseconds(20);
    NativeDirectLayerPrefetch slot(counting.function());
    slot.prefetch(scene, cram, base_config());
    slot.prefetch(scene, cram, base_config());
    EXPECT_GE(counting.finished->load(), 1);  // the first has run to its end
    EXPECT_EQ(slot.take(scene, cram, base_config()).layout.viewport_x, 2u);
    // The layer comes from call 2, the second prefetch, and no third call is made.
    EXPECT_EQ(counting.calls->load(), 2);

    Native3dPaintOrderDiagnostics sink;
    Native3dNativeRenderConfig audited = base_config();
    audited.paint_order_diagnostics = &sink;
    slot.prefetch(scene, cram, base_config());
    slot.prefetch(scene, cram, audited);  // drops the pending one and starts nothing
    EXPECT_FALSE(slot.pending());
    // The count rises to 3 only from the plain prefetch at the start; the audited one adds no
    // call.
    EXPECT_EQ(counting.calls->load(), 3);
}

TEST(DirectLayerPrefetch, DestroyingTheSlotWaitsForARunningTask) {
    const auto scene = testing::fixture_race_frame(2, 2, 0, 0);
    const auto cram = testing::fixture_cram();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    {
        NativeDirectLayerPrefetch slot([finished, started](std::span<const Native3dScenePrimitive>,
                                                           std::span<const std::uint16_t>,
                                                           const Native3dNativeRenderConfig&) {
            *started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            *finished = true;
            return NativePreparedDirectLayer{};
        });
        slot.prefetch(scene, cram, base_config());
        while (!started->load()) std::this_thread::yield();
    }
    // finished is true because the destructor waited the 50 ms for the task to end.
    EXPECT_TRUE(finished->load());
}

TEST(DirectLayerPrefetch, APrefetchedLayerEqualsOnePreparedNow) {
    const auto scene = testing::fixture_race_frame(18, 18, 3, 20);
    const auto cram = testing::fixture_cram();
    ParallelFor pool(3);
    // The prefetch prepares on the pool with 4 participants. Its result must match a serial
    // preparation done now, byte for byte.
    NativeDirectLayerPrefetch slot([&pool](std::span<const Native3dScenePrimitive> p, std::span<const std::uint16_t> c,
                                           const Native3dNativeRenderConfig& config) {
        NativePreparationOptions options;
        options.pool = &pool;
        options.participants = 4;
        return prepare_native_direct_layer(p, c, config, options);
    });
    slot.prefetch(scene, cram, base_config());
    expect_identical(prepare(scene, cram, base_config()), slot.take(scene, cram, base_config()), "prefetched");
}

}  // namespace
}  // namespace tolmo
