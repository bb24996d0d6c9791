// The visibility worker on the fixture's race (README: frame timeline, first 3D frame 73): once a
// scene handler's pass has been measured at 200 microseconds, the step hands the two visibility
// passes of its next frames to the worker thread and joins them before it returns. The pass seam runs
// the real passes and then waits 300 microseconds, so that every measured pass crosses the threshold;
// it records on which thread each pass ran and the scene it produced.
#include "scene/native_retail_scene.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/rom_image.hpp"
#include "support/error_text.hpp"
#include "support/fixture_cartridge.hpp"
#include "support/recording_gpu_backend.hpp"

namespace tolmo {
namespace {

using testing::error_text;
using testing::fixture_cartridge;

constexpr int kSceneFrame = 73;
constexpr std::uint32_t kRace = 0x889540;

// What the seam saw, shared between the step's thread and the worker.
struct PassLog {
    std::mutex mutex;
    std::vector<std::thread::id> opponent_threads;
    std::vector<std::thread::id> world_threads;
    std::vector<Native3dSceneFrame> extended;  // the scene after both passes, per world pass
    bool fail_opponent = false;                // set only between steps
    bool fail_world = false;

    std::vector<std::thread::id> world() {
        std::lock_guard lock(mutex);
        return world_threads;
    }
    std::vector<std::thread::id> opponent() {
        std::lock_guard lock(mutex);
        return opponent_threads;
    }
};

NativeRetailSceneRuntime::VisibilityPasses recording_passes(PassLog& log) {
    const NativeRetailSceneRuntime::VisibilityPasses real = NativeRetailSceneRuntime::VisibilityPasses::real();
    NativeRetailSceneRuntime::VisibilityPasses passes;
    passes.opponent = [&log, real](auto models, auto vertices, auto batches, Native3dSceneFrame& frame,
                                   OpponentDetailPolicy policy) {
        real.opponent(models, vertices, batches, frame, policy);
        std::lock_guard lock(log.mutex);
        log.opponent_threads.push_back(std::this_thread::get_id());
        if (log.fail_opponent) throw std::runtime_error("opponent pass failed");
    };
    passes.world = [&log, real](const RetailWorldCatalog& catalog, WorldVisibilityMode mode, auto batches,
                                Native3dSceneFrame& frame, bool diagnostics) {
        const WorldVisibilityStats stats = real.world(catalog, mode, batches, frame, diagnostics);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        std::lock_guard lock(log.mutex);
        log.world_threads.push_back(std::this_thread::get_id());
        log.extended.push_back(frame);
        if (log.fail_world) throw std::runtime_error("world pass failed");
        return stats;
    };
    return passes;
}

std::unique_ptr<NativeRetailSceneRuntime> make_runtime(Native3dRendererMode mode = Native3dRendererMode::native_gpu,
                                                       WorldVisibilityMode visibility = WorldVisibilityMode::balanced) {
    auto runtime = std::make_unique<NativeRetailSceneRuntime>(fixture_cartridge(), 50'000'000, false, mode,
                                                              Native3dBackendPreference::reference, visibility, true);
    runtime->opponent_detail_level = OpponentDetailLevel::medium;
    runtime->perf_stage_diagnostics = true;
    return runtime;
}

// A runtime with the recording seam, stepped up to (not including) the race's first 3D frame.
std::unique_ptr<NativeRetailSceneRuntime> runtime_before_scene(
    PassLog& log, WorldVisibilityMode visibility = WorldVisibilityMode::balanced) {
    ::unsetenv("TOLMO_P8_SAME_FRAME_WORKER");
    auto runtime = make_runtime(Native3dRendererMode::native_gpu, visibility);
    runtime->visibility_passes = recording_passes(log);
    for (int frame = 0; frame < kSceneFrame; ++frame) runtime->step(0, true, false);
    return runtime;
}

bool worker_idle(NativeRetailSceneRuntime& runtime) {
    std::lock_guard lock(runtime.worker_mutex);
    return !runtime.worker_request_pending && !runtime.worker_result_ready && !runtime.worker_failure;
}

void expect_same_scene(const Native3dSceneFrame& a, const Native3dSceneFrame& b) {
    EXPECT_EQ(a.primitives, b.primitives);
    EXPECT_EQ(a.painter_count, b.painter_count);
    EXPECT_EQ(a.supplemental_models, b.supplemental_models);
    EXPECT_EQ(a.supplemental_primitives, b.supplemental_primitives);
    EXPECT_EQ(a.presentation_center_x, b.presentation_center_x);
    EXPECT_EQ(a.presentation_center_y, b.presentation_center_y);
}

// The first race frame runs its passes inline and measures them; from the handler's second frame on
// they run on the worker, and every frame's extended scene, statistics, retained scene and picture
// equal those of a run that keeps them inline.
TEST(VisibilityWorker, PassesMoveToTheWorkerFromAHandlersSecondFrame) {
    PassLog worker_log;
    PassLog inline_log;
    const auto worker = runtime_before_scene(worker_log);
    const auto inline_run = runtime_before_scene(inline_log);
    inline_run->worker_enabled = false;
    const std::thread::id main = std::this_thread::get_id();

    for (int frame = kSceneFrame; frame < kSceneFrame + 5; ++frame) {
        SCOPED_TRACE(frame);
        const NativeRetailSceneRuntime::Frame a = worker->step(0, true, false);
        const NativeRetailSceneRuntime::Frame b = inline_run->step(0, true, false);
        EXPECT_EQ(worker->handler_pc(), kRace);
        ASSERT_EQ(worker->last_pass_handler, kRace);

        const auto world = worker_log.world();
        ASSERT_EQ(world.size(), static_cast<std::size_t>(frame - kSceneFrame + 1));
        if (frame == kSceneFrame) {
            EXPECT_EQ(world.back(), main);
        } else {
            EXPECT_NE(world.back(), main);
            EXPECT_NE(worker_log.opponent().back(), main);
        }
        EXPECT_EQ(inline_log.world().back(), main);
        EXPECT_TRUE(worker->stage_timings.native_scene_path);

        expect_same_scene(worker_log.extended.back(), inline_log.extended.back());
        EXPECT_EQ(worker->world_visibility_stats, inline_run->world_visibility_stats);
        EXPECT_TRUE(worker->ownership.native_scene_retained);
        EXPECT_EQ(worker->ownership.retained_scene_handler, kRace);
        expect_same_scene(worker->ownership.retained_scene, inline_run->ownership.retained_scene);
        EXPECT_EQ(worker->ownership.scene_generation, inline_run->ownership.scene_generation);
        EXPECT_EQ(worker->ownership.semantic_owner_map, inline_run->ownership.semantic_owner_map);
        EXPECT_EQ(a.rgb, b.rgb);
        EXPECT_EQ(worker->md_background, inline_run->md_background);
        EXPECT_TRUE(worker_idle(*worker));
    }
    // The passes took at least the seam's wait, wherever they ran.
    EXPECT_GE(worker->last_pass_us, 300u);
}

// A hand-off with opponent detail Off runs only the world pass on the worker.
TEST(VisibilityWorker, HandOffWithOpponentDetailOffRunsOnlyTheWorldPass) {
    PassLog log;
    const auto runtime = runtime_before_scene(log);
    runtime->opponent_detail_level = OpponentDetailLevel::off;
    const std::size_t opponent_before = log.opponent().size();
    for (int frame = 0; frame < 3; ++frame) runtime->step(0, false, false);
    EXPECT_EQ(log.opponent().size(), opponent_before);
    const auto world = log.world();
    ASSERT_EQ(world.size(), 3u);
    EXPECT_NE(world[2], std::this_thread::get_id());
}

// Without stage timing no inline pass is measured, a disabled worker is never used, and the draw
// distance original keeps the passes inline: every pass runs on the step's thread.
TEST(VisibilityWorker, PassesStayInlineWithoutTimingWhenDisabledOrAtOriginalDrawDistance) {
    struct Case {
        const char* name;
        bool timing;
        bool enabled;
        WorldVisibilityMode mode;
    };
    const Case cases[] = {
        {"no stage timing", false, true, WorldVisibilityMode::balanced},
        {"disabled", true, false, WorldVisibilityMode::balanced},
        {"original", true, true, WorldVisibilityMode::original},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassLog log;
        const auto runtime = runtime_before_scene(log, c.mode);
        runtime->perf_stage_diagnostics = c.timing;
        runtime->worker_enabled = c.enabled;
        for (int frame = 0; frame < 4; ++frame) runtime->step(0, true, false);
        const auto world = log.world();
        ASSERT_EQ(world.size(), 4u);
        for (const std::thread::id id : world) EXPECT_EQ(id, std::this_thread::get_id());
        EXPECT_TRUE(worker_idle(*runtime));
        EXPECT_EQ(runtime->last_pass_us == 0, !c.timing);
    }
}

// A pass that throws on the worker makes the step throw its error (no hang, no terminate); the next
// step hands off again.
TEST(VisibilityWorker, FailingPassOnTheWorkerFailsTheStep) {
    struct Case {
        const char* message;
        bool opponent;
    };
    const Case cases[] = {{"world pass failed", false}, {"opponent pass failed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        PassLog log;
        const auto runtime = runtime_before_scene(log);
        runtime->step(0, true, false);  // inline, measured
        runtime->step(0, true, false);  // on the worker
        {
            std::lock_guard lock(log.mutex);
            (c.opponent ? log.fail_opponent : log.fail_world) = true;
        }
        EXPECT_EQ(error_text<std::runtime_error>([&] { runtime->step(0, true, false); }), c.message);
        EXPECT_NE(log.opponent().back(), std::this_thread::get_id());
        EXPECT_TRUE(worker_idle(*runtime));
        {
            std::lock_guard lock(log.mutex);
            log.fail_opponent = false;
            log.fail_world = false;
        }
        const std::size_t before = log.world().size();
        EXPECT_NO_THROW(runtime->step(0, true, false));
        const auto world = log.world();
        ASSERT_EQ(world.size(), before + 1);
        EXPECT_NE(world.back(), std::this_thread::get_id());
    }
}

// A step that fails after its hand-off (here the projection check, whose renderer reports a
// mismatch) waits for the worker before its error leaves: the worker has finished and its result is
// consumed, so the next step hands off again instead of finding stale work.
TEST(VisibilityWorker, StepFailingAfterItsHandOffJoinsBeforeItThrows) {
    PassLog log;
    const auto runtime = runtime_before_scene(log);
    auto gpu = std::make_shared<testing::RecordingGpuLog>();
    runtime->gpu_renderer = testing::recording_gpu_renderer(gpu);
    runtime->step(0, true, false);
    runtime->step(0, true, false);
    ASSERT_EQ(log.world().size(), 2u);

    runtime->native3d_projection_oracle = true;
    gpu->projection_mismatches = 1;
    EXPECT_EQ(error_text<std::runtime_error>([&] { runtime->step(0, true, false); }),
              "Native3D GPU projection diverged from the retail A0 oracle");
    const auto world = log.world();
    ASSERT_EQ(world.size(), 3u);  // the worker's pass had finished
    EXPECT_NE(world.back(), std::this_thread::get_id());
    EXPECT_TRUE(worker_idle(*runtime));

    runtime->native3d_projection_oracle = false;
    EXPECT_NO_THROW(runtime->step(0, true, false));
    ASSERT_EQ(log.world().size(), 4u);
    EXPECT_NE(log.world().back(), std::this_thread::get_id());
    EXPECT_TRUE(runtime->ownership.native_scene_retained);
}

// A hand-off restarts a worker thread that is not running.
TEST(VisibilityWorker, HandOffStartsAWorkerThatIsNotRunning) {
    ::setenv("TOLMO_P8_SAME_FRAME_WORKER", "off", 1);
    PassLog log;
    auto runtime = make_runtime();
    ::unsetenv("TOLMO_P8_SAME_FRAME_WORKER");
    runtime->visibility_passes = recording_passes(log);
    EXPECT_FALSE(runtime->worker_thread.joinable());
    runtime->worker_enabled = true;
    for (int frame = 0; frame < kSceneFrame + 2; ++frame) runtime->step(0, false, false);
    EXPECT_TRUE(runtime->worker_thread.joinable());
    const auto world = log.world();
    ASSERT_EQ(world.size(), 2u);
    EXPECT_NE(world.back(), std::this_thread::get_id());
}

// An enabled native-gpu runtime starts its worker at construction; a disabled one or a retail one
// has none. Destroying a runtime whose worker waits returns (the stop request wakes the wait), also
// after hand-offs.
TEST(VisibilityWorker, ThreadLivesFromConstructionToDestruction) {
    struct Case {
        Native3dRendererMode mode;
        const char* variable;
        bool running;
    };
    const Case cases[] = {
        {Native3dRendererMode::native_gpu, nullptr, true},
        {Native3dRendererMode::native_gpu, "false", false},
        {Native3dRendererMode::retail, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable == nullptr ? "enabled" : c.variable);
        if (c.variable != nullptr) {
            ::setenv("TOLMO_P8_SAME_FRAME_WORKER", c.variable, 1);
        } else {
            ::unsetenv("TOLMO_P8_SAME_FRAME_WORKER");
        }
        auto runtime = make_runtime(c.mode);
        EXPECT_EQ(runtime->worker_thread.joinable(), c.running);
        EXPECT_TRUE(worker_idle(*runtime));
        runtime.reset();
    }
    ::unsetenv("TOLMO_P8_SAME_FRAME_WORKER");

    PassLog log;
    auto runtime = runtime_before_scene(log);
    for (int frame = 0; frame < 3; ++frame) runtime->step(0, true, false);
    ASSERT_NE(log.world().back(), std::this_thread::get_id());
    runtime.reset();
}

}  // namespace
}  // namespace tolmo
