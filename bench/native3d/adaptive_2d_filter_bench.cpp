// One frame of the adaptive 2D filter's chain at the 642 x 360 target (640 x 360 in 16:9) and at the
// 1712 x 960 one (a 1280 x 960 safe viewport in 16:9), GPU work included (each frame ends with
// glFinish). The counters are the pass timings the filter records: CPU time to issue each pass.
// Needs a display: ./dev.sh bench provides a virtual one.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "native3d/adaptive_2d_filter.hpp"
#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/native3d_opengl_backend.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"

namespace tolmo {
namespace {

Native3dOpenGlBackend& backend() {
    static std::unique_ptr<Native3dOpenGlBackend> instance = [] {
        auto made = std::make_unique<Native3dOpenGlBackend>();
        auto& impl = made->impl();
        // A busy background (tiles and a dithered band) and a retail layer with foreground strokes.
        impl.background_upload.assign(std::size_t{428} * 224 * 4, 0);
        for (std::uint32_t y = 0; y < 224; ++y) {
            for (std::uint32_t x = 0; x < 428; ++x) {
                std::uint8_t* p = &impl.background_upload[(std::size_t{y} * 428 + x) * 4];
                const bool dither = y > 40 && y < 120 && (x + y) % 2 == 0;
                p[0] = dither ? 230 : static_cast<std::uint8_t>((x / 8 + y / 8) % 2 ? 40 : 90);
                p[1] = dither ? 235 : static_cast<std::uint8_t>(x);
                p[2] = dither ? 245 : static_cast<std::uint8_t>(y);
            }
        }
        impl.retail_upload.assign(std::size_t{320} * 224 * 4, 0);
        for (std::uint32_t y = 0; y < 224; ++y) {
            for (std::uint32_t x = 0; x < 320; ++x) {
                if ((x % 11 == 0 || y % 13 == 0) && y < 40) {
                    std::uint8_t* p = &impl.retail_upload[(std::size_t{y} * 320 + x) * 4];
                    p[0] = p[1] = p[2] = 255;
                    p[3] = 255;
                }
            }
        }
        return made;
    }();
    return *instance;
}

void BM_Adaptive2dFilter(benchmark::State& state) {
    auto& impl = backend().impl();
    NativePresentationLayout layout;
    layout.background_width = 428;
    layout.background_origin_x = -54;
    layout.safe_width = static_cast<std::uint32_t>(state.range(0));
    layout.safe_height = static_cast<std::uint32_t>(state.range(1));
    const Qz2dSizes sizes = qz2d_sizes(layout);
    impl.render_temporal_2d(layout, 320, false, false);
    impl.gl.glFinish();
    double mmpx = 0, continuous = 0, temporal = 0;
    for (auto _ : state) {
        impl.render_temporal_2d(layout, 320, false, false);
        impl.gl.glFinish();
        mmpx += impl.timings.qz2d_mmpx;
        continuous += impl.timings.qz2d_continuous;
        temporal += impl.timings.qz2d_temporal;
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["qz2d_mmpx_us"] = mmpx / frames;
    state.counters["qz2d_continuous_us"] = continuous / frames;
    state.counters["qz2d_temporal_us"] = temporal / frames;
    state.SetLabel(std::to_string(sizes.target_width) + "x" + std::to_string(sizes.target_height));
}
BENCHMARK(BM_Adaptive2dFilter)->Args({480, 360})->Args({1280, 960})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tolmo
