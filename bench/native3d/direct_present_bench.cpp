// One direct present at 1280 x 720 on the hidden context: a redrawn 3D layer, a reused one, and a
// 16:9 frame with the adaptive 2D filter. Every iteration ends with glFinish, so GPU work counts.
// Needs a display: ./dev.sh bench provides a virtual one.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/native3d_opengl_backend.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"
#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

enum Variant : int { kRedraw, kReusedLayer, kWideFiltered };

Native3dOpenGlBackend& backend() {
    static std::unique_ptr<Native3dOpenGlBackend> instance = std::make_unique<Native3dOpenGlBackend>();
    return *instance;
}

// The game's 2D layers of one frame: a striped picture with a HUD block flagged in the mask.
struct Layers {
    std::vector<std::uint8_t> retail = std::vector<std::uint8_t>(std::size_t{320} * 224 * 3);
    std::vector<std::uint8_t> background;
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(std::size_t{320} * 224, 0);

    explicit Layers(std::uint32_t background_width) : background(std::size_t{background_width} * 224 * 3) {
        for (std::size_t y = 0; y < 224; ++y) {
            for (std::size_t x = 0; x < 320; ++x) {
                std::uint8_t* p = &retail[(y * 320 + x) * 3];
                p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 90;
                if (x >= 12 && x < 60 && y >= 8 && y < 20) mask[y * 320 + x] = 0x81;
            }
        }
        for (std::size_t i = 0; i < background.size(); i += 3)
            background[i] = 30, background[i + 1] = 60, background[i + 2] = 140;
    }
};

void BM_DirectPresentFrame(benchmark::State& state) {
    static const std::vector<Native3dScenePrimitive> scene = testing::fixture_race_frame(34, 36, 15, 120);
    static const std::vector<std::uint16_t> cram = testing::fixture_cram();
    const int variant = static_cast<int>(state.range(0));
    Native3dNativeRenderConfig config;
    config.width = 1280;
    config.height = 720;
    config.adaptive_2d_filter = variant == kWideFiltered ? 1 : 0;
    config.aspect = variant == kWideFiltered ? Native3dAspectMode::aspect_16_9 : Native3dAspectMode::aspect_4_3;
    static const char* const names[] = {"redraw", "reused layer", "16:9 with the 2D filter"};
    state.SetLabel(names[variant]);
    const Layers layers(native_presentation_layout(config).background_width);
    auto& b = backend();
    auto present = [&](bool force_redraw) {
        b.present_direct(scene, cram, config, layers.retail, layers.background, layers.mask, {}, {}, {}, force_redraw);
        b.impl().gl.glFinish();
    };
    // Warm up: targets, programs and histories exist before timing starts.
    for (int i = 0; i < 2; ++i) present(true);
    for (auto _ : state) present(variant == kRedraw);
}
BENCHMARK(BM_DirectPresentFrame)->Arg(kRedraw)->Arg(kReusedLayer)->Arg(kWideFiltered)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolmo
