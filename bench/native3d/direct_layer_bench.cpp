// The preparation of the native layer of a race frame of about 1 500 primitives, serially and on a
// pool, with every refinement off and every refinement balanced; and the native snapshot at
// 640 x 480, GPU work and read-back included (needs a display: ./dev.sh bench provides one).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "native3d/native3d_opengl_backend.hpp"
#include "native3d/native_direct_layer.hpp"
#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

const std::vector<Native3dScenePrimitive>& race_frame() {
    static const std::vector<Native3dScenePrimitive> frame = testing::fixture_race_frame(34, 36, 15, 120);
    return frame;
}

Native3dNativeRenderConfig bench_config(bool refined) {
    Native3dNativeRenderConfig config;
    config.width = 640;
    config.height = 480;
    if (refined) {
        config.smooth_geometry = Native3dSmoothGeometryMode::balanced;
        config.adaptive_tessellation = Native3dAdaptiveTessellationMode::balanced;
        config.curved_surfaces = Native3dCurvedSurfacesMode::balanced;
        config.subdivision_surface = Native3dSubdivisionSurfaceMode::balanced;
    }
    return config;
}

// Argument 0: participants (1 = serial on the calling thread); argument 1: refinements balanced.
void BM_PrepareDirectLayer(benchmark::State& state) {
    const auto& frame = race_frame();
    const std::vector<std::uint16_t> cram = testing::fixture_cram();
    const Native3dNativeRenderConfig config = bench_config(state.range(1) != 0);
    static ParallelFor pool(7);
    NativePreparationOptions options;
    options.pool = &pool;
    options.participants = std::uint64_t(state.range(0));
    for (auto _ : state) {
        NativePreparedDirectLayer layer = prepare_native_direct_layer(frame, cram, config, options);
        benchmark::DoNotOptimize(layer.draws.data());
    }
    state.counters["primitives"] = double(frame.size());
}
BENCHMARK(BM_PrepareDirectLayer)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"participants", "refined"})
    ->Unit(benchmark::kMicrosecond);

void BM_NativeSnapshot(benchmark::State& state) {
    static std::unique_ptr<Native3dOpenGlBackend> backend = std::make_unique<Native3dOpenGlBackend>();
    const auto& frame = race_frame();
    const std::vector<std::uint16_t> cram = testing::fixture_cram();
    Native3dNativeRenderConfig config = bench_config(false);
    config.msaa_samples = std::uint32_t(state.range(0));
    config.aa_mode = config.msaa_samples > 1 ? Native3dAaMode::msaa_4x : Native3dAaMode::off;
    for (auto _ : state) {
        Native3dNativeFrame picture = backend->render_native_scene(frame, cram, config);
        benchmark::DoNotOptimize(picture.rgba_fnv1a64);
    }
}
BENCHMARK(BM_NativeSnapshot)->Arg(1)->Arg(4)->ArgName("samples")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolmo
