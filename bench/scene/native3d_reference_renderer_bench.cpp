// The projection check and the reference render run over a whole frame's capture whenever the
// driver dumps or checks the native scene. The projection check is measured on exactly one
// thousand captured vertices (100 models of 10, a third of them from the command-02 loader), so one
// iteration is the cost per thousand vertices; the reference render on the sample race frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "scene/native3d_reference_renderer.hpp"
#include "support/scene_capture.hpp"

namespace {

using tolmo::testing::CaptureDraw;
using tolmo::testing::SceneCapture;

SceneCapture thousand_vertices() {
    SceneCapture capture;
    std::vector<tolmo::RetailModelVertex> model;
    for (int i = 0; i < 10; ++i) {
        model.push_back({static_cast<std::int16_t>(-50 + 11 * i), static_cast<std::int16_t>(i % 2 == 0 ? 0 : 40),
                         static_cast<std::int16_t>(6 * i)});
    }
    for (int m = 0; m < 100; ++m) {
        CaptureDraw d;
        d.shift = m % 4 == 0 ? 11 : 6;
        d.origin = m % 3 == 0 ? 2 : 1;
        d.matrix = tolmo::testing::capture_camera(-1000 + 20 * m, 150, -400 - 30 * m, 0.1, 0.2, d.shift);
        d.model_address = 0x02100000u + 0x100u * static_cast<std::uint32_t>(m);
        d.first_slot = 0x06030000u + 0x100u * static_cast<std::uint32_t>(m % 16);
        capture.draw(model, d);
    }
    return capture;
}

void BM_ValidateProjectionPerThousandVertices(benchmark::State& state) {
    SceneCapture capture = thousand_vertices();
    if (capture.vertices().size() != 1000) state.SkipWithError("the capture must hold 1000 vertices");
    for (auto _ : state) {
        tolmo::Native3dProjectionValidation v = tolmo::validate_native3d_projection(capture.vertices());
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(capture.vertices().size()));
}
BENCHMARK(BM_ValidateProjectionPerThousandVertices)->Unit(benchmark::kMicrosecond);

void BM_ReferenceRenderSampleRace(benchmark::State& state) {
    SceneCapture capture = tolmo::testing::capture_sample_race_scene();
    for (auto _ : state) {
        tolmo::Native3dReferenceFrame f = tolmo::render_native3d_reference(capture.rings());
        benchmark::DoNotOptimize(f.framebuffer.pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(capture.rings().size()));
}
BENCHMARK(BM_ReferenceRenderSampleRace)->Unit(benchmark::kMicrosecond);

}  // namespace
