// The scene runtime on the fixture cartridge: frames per second of the step in the title attract
// (retail renderer, with and without the picture and audio), and the construction time once the
// recompiler's modules are loaded.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/rom_image.hpp"
#include "scene/native_retail_scene.hpp"
#include "support/fixture_cartridge.hpp"

namespace {

using tolmo::NativeRetailSceneRuntime;

using tolmo::testing::fixture_cartridge;

std::unique_ptr<NativeRetailSceneRuntime> make_runtime() {
    return std::make_unique<NativeRetailSceneRuntime>(
        fixture_cartridge(), 0, false, tolmo::Native3dRendererMode::retail, tolmo::Native3dBackendPreference::reference,
        tolmo::WorldVisibilityMode::original, true);
}

void BM_SceneRuntimeStep(benchmark::State& state) {
    const bool video = state.range(0) != 0;
    const bool audio = state.range(1) != 0;
    const auto runtime = make_runtime();
    for (int i = 0; i < 10; ++i) runtime->step(0, false, false);  // past the logos, into the title attract
    for (auto _ : state) {
        NativeRetailSceneRuntime::Frame frame = runtime->step(0, video, audio);
        benchmark::DoNotOptimize(frame.rgb.data());
        benchmark::DoNotOptimize(frame.audio.data());
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SceneRuntimeStep)->ArgNames({"video", "audio"})->Args({1, 1})->Args({0, 0})->Unit(benchmark::kMicrosecond);

// The logos' frames: the picture drawn through the 68K framebuffer window, then the V-blank waits.
void BM_SceneRuntimeLogoFrames(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto runtime = make_runtime();
        state.ResumeTiming();
        for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(runtime->step(0, true, true).vint);
        state.PauseTiming();
        runtime.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SceneRuntimeLogoFrames)->Unit(benchmark::kMillisecond);

void BM_SceneRuntimeWarmConstruction(benchmark::State& state) {
    make_runtime();  // loads or builds the modules once
    for (auto _ : state) {
        auto runtime = make_runtime();
        benchmark::DoNotOptimize(runtime.get());
    }
}
BENCHMARK(BM_SceneRuntimeWarmConstruction)->Unit(benchmark::kMillisecond);

}  // namespace
