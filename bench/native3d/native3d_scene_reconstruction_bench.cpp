// The scene is rebuilt from the capture on every frame with the native renderer, and the headless
// software picture of it is drawn whenever the frame step's diagnostics run. One busy frame: 200
// models of 12 vertices (2 400 projected vertices in 200 transform batches), each published as 4
// quads (800 ring records), spread over the screen.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "native3d/native3d_gpu_renderer.hpp"
#include "bridge/native3d_scene_reconstruction.hpp"
#include "support/scene_capture.hpp"

namespace {

using tolmo::testing::CaptureDraw;
using tolmo::testing::SceneCapture;

constexpr int kModels = 200;

SceneCapture busy_frame() {
    SceneCapture capture;
    // A strip of six vertex pairs: five quads, of which the game publishes four.
    std::vector<tolmo::RetailModelVertex> strip;
    for (int i = 0; i < 6; ++i) {
        strip.push_back({static_cast<std::int16_t>(-60 + 24 * i), 0, static_cast<std::int16_t>(4 * i)});
        strip.push_back({static_cast<std::int16_t>(-60 + 24 * i), 50, static_cast<std::int16_t>(4 * i + 10)});
    }
    for (int m = 0; m < kModels; ++m) {
        const std::int32_t x = -1100 + 110 * (m % 20);
        const std::int32_t z = 400 + 260 * (m / 20);
        CaptureDraw d;
        d.shift = 6;
        d.origin = m % 3 == 0 ? 2 : 1;
        d.source = m % 10 == 0 ? tolmo::Native3dRenderBridge::SourceClass::opponent_vehicle
                               : tolmo::Native3dRenderBridge::SourceClass::track_world;
        d.matrix = tolmo::testing::capture_camera(-x, 150, -z, 0.0, 0.2, d.shift);
        d.model_address = 0x02100000u + 0x100u * static_cast<std::uint32_t>(m);
        d.first_slot = 0x06030000u + 0x100u * static_cast<std::uint32_t>(m % 16);
        const tolmo::testing::CapturedModel model = capture.draw(strip, d);
        for (int q = 0; q < 4; ++q) {
            capture.publish(tolmo::testing::capture_polygon(model, {2 * q, 2 * q + 2, 2 * q + 3, 2 * q + 1},
                                                            static_cast<std::uint8_t>(m + q)));
        }
    }
    return capture;
}

void BM_BuildSceneFrame(benchmark::State& state) {
    SceneCapture capture = busy_frame();
    for (auto _ : state) {
        tolmo::Native3dSceneFrame frame =
            tolmo::build_native3d_scene_frame(capture.rings(), capture.vertices(), capture.batches(), true);
        benchmark::DoNotOptimize(frame.primitives.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(capture.rings().size()));
}
BENCHMARK(BM_BuildSceneFrame)->Unit(benchmark::kMicrosecond);

void BM_SoftwareRenderScene(benchmark::State& state) {
    SceneCapture capture = busy_frame();
    const tolmo::Native3dSceneFrame frame =
        tolmo::build_native3d_scene_frame(capture.rings(), capture.vertices(), capture.batches(), true);
    tolmo::Native3dGpuRenderer renderer(tolmo::Native3dBackendPreference::reference);
    for (auto _ : state) {
        tolmo::Native3dGpuFrame picture = renderer.render_scene(frame.primitives);
        benchmark::DoNotOptimize(picture.fnv1a64);
    }
    state.counters["primitives"] = static_cast<double>(frame.primitives.size());
    state.counters["matched"] = static_cast<double>(frame.correlated_3d);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frame.primitives.size()));
}
BENCHMARK(BM_SoftwareRenderScene)->Unit(benchmark::kMicrosecond);

}  // namespace
