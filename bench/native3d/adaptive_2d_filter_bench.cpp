// One frame of the adaptive 2D filter's chain at the 642 x 360 target (640 x 360 in 16:9) and at the
// 1712 x 960 one (a 1280 x 960 safe viewport in 16:9), GPU work included (each frame ends with
// glFinish). The counters are the pass timings the filter records. In BM_Adaptive2dFilter they are
// the time to submit each pass, which on a driver that runs work lazily also holds earlier passes'
// work; BM_Adaptive2dFilterFinishedPasses makes every draw and dispatch wait for its own work, so its
// counters are each timed pass's full time and the classifier's is the frame minus their sum.
// Needs a display: ./dev.sh bench provides a virtual one.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native3d/adaptive_2d_filter.hpp"
#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/native3d_opengl_backend.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"
#include "platform/platform_gl_context.hpp"

namespace tolmo {
namespace {

// Entry points that finish their own work before returning.
struct Finishing {
    static inline PFNGLDRAWARRAYSPROC draw = nullptr;
    static inline PFNGLDISPATCHCOMPUTEPROC dispatch = nullptr;
    static inline PFNGLFINISHPROC finish = nullptr;
    static void APIENTRY draw_arrays(GLenum mode, GLint first, GLsizei count) {
        draw(mode, first, count);
        finish();
    }
    static void APIENTRY dispatch_compute(GLuint x, GLuint y, GLuint z) {
        dispatch(x, y, z);
        finish();
    }
    static Native3dOpenGlBackend::ProcLookup lookup() {
        return [](const PlatformGlContext& shell, const char* name) -> void* {
            void* real = shell.proc(name);
            const std::string n(name);
            if (n == "glFinish") finish = reinterpret_cast<PFNGLFINISHPROC>(real);
            if (n == "glDrawArrays") {
                draw = reinterpret_cast<PFNGLDRAWARRAYSPROC>(real);
                return reinterpret_cast<void*>(&draw_arrays);
            }
            if (n == "glDispatchCompute") {
                dispatch = reinterpret_cast<PFNGLDISPATCHCOMPUTEPROC>(real);
                return reinterpret_cast<void*>(&dispatch_compute);
            }
            return real;
        };
    }
};

Native3dOpenGlBackend& backend(bool finishing) {
    static std::unique_ptr<Native3dOpenGlBackend> instances[2];
    auto& instance = instances[finishing ? 1 : 0];
    if (instance != nullptr) return *instance;
    // One context at a time: the other backend goes first.
    instances[finishing ? 0 : 1].reset();
    instance = [finishing] {
        auto made = finishing ? std::make_unique<Native3dOpenGlBackend>(Finishing::lookup())
                              : std::make_unique<Native3dOpenGlBackend>();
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

void run_frames(benchmark::State& state, bool finishing) {
    auto& impl = backend(finishing).impl();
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
void BM_Adaptive2dFilter(benchmark::State& state) {
    run_frames(state, false);
}
void BM_Adaptive2dFilterFinishedPasses(benchmark::State& state) {
    run_frames(state, true);
}
BENCHMARK(BM_Adaptive2dFilter)->Args({480, 360})->Args({1280, 960})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Adaptive2dFilterFinishedPasses)
    ->Args({480, 360})
    ->Args({1280, 960})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace tolmo
