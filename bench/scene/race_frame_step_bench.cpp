// One whole step of the fixture cartridge's race frame (frame 73 on: command 02, the slave's
// render of three ring records, the rebuilt scene), with the native 3D renderer on the reference
// backend and both the picture and the audio asked for: what a busy tick of the game costs the host.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/rom_image.hpp"
#include "scene/native_retail_scene.hpp"
#include "support/fixture_cartridge.hpp"

namespace {

using tolmo::NativeRetailSceneRuntime;

constexpr int kFirstRaceFrame = 73;

// Argument: the world visibility mode (0 original, 1 extended).
void BM_RaceFrameStep(benchmark::State& state) {
    const auto mode = static_cast<tolmo::WorldVisibilityMode>(state.range(0));
    const auto runtime = std::make_unique<NativeRetailSceneRuntime>(
        tolmo::testing::fixture_cartridge(), 0, false, tolmo::Native3dRendererMode::native_gpu,
        tolmo::Native3dBackendPreference::reference, mode, true);
    for (int frame = 0; frame < kFirstRaceFrame; ++frame) runtime->step(0, false, false);
    std::uint64_t instructions = 0;
    for (auto _ : state) {
        NativeRetailSceneRuntime::Frame frame = runtime->step(0, true, true);
        benchmark::DoNotOptimize(frame.rgb.data());
        benchmark::DoNotOptimize(frame.audio.data());
        // Each step starts the processors' counts afresh.
        instructions += runtime->master.instruction_count + runtime->slave.instruction_count;
    }
    state.counters["sh2_instructions_per_step"] =
        benchmark::Counter(static_cast<double>(instructions) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RaceFrameStep)->ArgName("visibility")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
