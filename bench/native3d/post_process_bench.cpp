// Time of each post-processing pass at 1280 x 720 on the context's driver, GPU work included
// (every iteration ends with glFinish). Needs a display: ./dev.sh bench provides a virtual one.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "native3d/native3d_opengl_backend.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"

namespace tolmo {
namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

enum Pass : int { kFxaa, kEdgeBlend, kTemporal, kGtaoQuality, kGtaoPerformance };

// One backend for every pass, with a colour layer of hard edges and an auxiliary layer of distant
// world surfaces, so that every pass does its full work on most pixels.
Native3dOpenGlBackend& backend() {
    static std::unique_ptr<Native3dOpenGlBackend> instance = [] {
        auto made = std::make_unique<Native3dOpenGlBackend>();
        auto& impl = made->impl();
        Native3dNativeRenderConfig config;
        config.width = kWidth;
        config.height = kHeight;
        impl.ensure_target(config);
        std::vector<std::uint8_t> colour(std::size_t(kWidth) * kHeight * 4);
        std::vector<float> aux(std::size_t(kWidth) * kHeight * 4);
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                const std::size_t i = (std::size_t(y) * kWidth + x) * 4;
                const bool lit = ((x / 7 + y / 5) % 3) == 0;
                colour[i + 0] = lit ? 230 : static_cast<std::uint8_t>(x);
                colour[i + 1] = lit ? 210 : static_cast<std::uint8_t>(y);
                colour[i + 2] = static_cast<std::uint8_t>(x ^ y);
                colour[i + 3] = 255;
                aux[i + 0] = 0.5f;
                aux[i + 1] = 0.9f;
                aux[i + 2] = 0.02f + 0.04f * float((x / 16 + y / 16) % 2);
                aux[i + 3] = 0.5f;
            }
        }
        impl.gl.glBindTexture(GL_TEXTURE_2D, impl.native_color_texture);
        impl.gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, colour.data());
        impl.gl.glBindTexture(GL_TEXTURE_2D, impl.native_aux_texture);
        impl.gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_FLOAT, aux.data());
        impl.gl.glFinish();
        return made;
    }();
    return *instance;
}

void BM_PostProcessPasses(benchmark::State& state) {
    auto& impl = backend().impl();
    Native3dNativeRenderConfig config;
    config.width = kWidth;
    config.height = kHeight;
    const int pass = static_cast<int>(state.range(0));
    switch (pass) {
    case kFxaa: config.aa_mode = Native3dAaMode::fxaa; break;
    case kEdgeBlend: config.aa_mode = Native3dAaMode::smaa; break;
    case kTemporal: config.temporal_stability = 3; break;
    case kGtaoQuality: config.ao_preset = 2; break;
    case kGtaoPerformance: config.ao_preset = 3; break;
    }
    static const char* const names[] = {"fxaa", "edge+blend", "temporal stability", "gtao quality", "gtao performance"};
    state.SetLabel(names[pass]);
    // Warm up: programs, targets and histories exist before timing starts.
    for (int i = 0; i < 2; ++i) {
        impl.render_post_aa(config, impl.native_color_texture);
        impl.render_temporal_stability(config, impl.native_color_texture);
        impl.render_gtao(config);
    }
    impl.gl.glFinish();
    for (auto _ : state) {
        switch (pass) {
        case kFxaa:
        case kEdgeBlend: benchmark::DoNotOptimize(impl.render_post_aa(config, impl.native_color_texture)); break;
        case kTemporal:
            benchmark::DoNotOptimize(impl.render_temporal_stability(config, impl.native_color_texture));
            break;
        default: benchmark::DoNotOptimize(impl.render_gtao(config)); break;
        }
        impl.gl.glFinish();
    }
}
BENCHMARK(BM_PostProcessPasses)->DenseRange(kFxaa, kGtaoPerformance)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tolmo
