#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/native_overlay_bitmap_renderer.hpp"

namespace tolmo {
namespace {

std::string forty_lines() {
    std::string text;
    for (int line = 0; line < 40; ++line) {
        text += "Line " + std::to_string(line) + " | Renderer Native3D | 16:9 | MSAA 4x + SMAA | 59.94 fps\n";
    }
    text.pop_back();
    return text;
}

// The drawing a task does for a 40-line text at 1080 lines of output, drawing objects already made.
void BM_RasterizeFortyLinesAt1080(benchmark::State& state) {
    const std::string text = forty_lines();
    NativeOverlayBitmapRenderer overlay;
    overlay.rasterize(text, 1920, 1080);
    for (auto _ : state) {
        overlay.cache_valid = false;
        overlay.rasterize(text, 1920, 1080);
        benchmark::DoNotOptimize(overlay.pixels.data());
    }
    state.counters["panel_px"] = static_cast<double>(overlay.panel_size[0]) * overlay.panel_size[1];
}
BENCHMARK(BM_RasterizeFortyLinesAt1080)->Unit(benchmark::kMicrosecond);

// One render call on the owner's side in the steady state: the text shown is the text drawn.
void BM_RenderUnchangedText(benchmark::State& state) {
    const std::string text = forty_lines();
    NativeOverlayBitmapRenderer overlay;
    overlay.render(text, 1920, 1080);
    while (overlay.published_pixels.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        overlay.render(text, 1920, 1080);
    }
    for (auto _ : state) {
        overlay.render(text, 1920, 1080);
    }
}
BENCHMARK(BM_RenderUnchangedText);

// One render call that collects a finished task and publishes its 40-line bitmap.
void BM_RenderCollectingATask(benchmark::State& state) {
    const std::string text = forty_lines();
    NativeOverlayBitmapRenderer overlay;
    overlay.rasterize(text, 1920, 1080);
    overlay.pending_text = text;
    overlay.pending_size = {1920, 1080};
    for (auto _ : state) {
        state.PauseTiming();
        std::promise<void> done;
        done.set_value();
        overlay.task = done.get_future().share();
        state.ResumeTiming();
        overlay.render(text, 1920, 1080);
    }
    state.counters["bytes"] = static_cast<double>(overlay.published_pixels.size());
}
BENCHMARK(BM_RenderCollectingATask)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolmo
