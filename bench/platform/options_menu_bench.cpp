#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <exception>
#include <memory>
#include <string>

#include "graphics/graphics_settings.hpp"
#include "platform/platform_gl_context.hpp"

namespace tolmo {
namespace {

// One build of the custom graphics page at 1080 lines of output, the text the overlay asks for at
// every refresh while that page is open. The shell opens its hidden window, so this runs under a
// display (./dev.sh bench gives it a virtual one).
void BM_OptionsTextCustomPageAt1080(benchmark::State& state) {
    ::unsetenv("TOLMO_CONFIG");
    std::unique_ptr<PlatformGlContext> shell;
    try {
        shell = std::make_unique<PlatformGlContext>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    shell->options_open = true;
    shell->menu_page = 2;
    shell->selected_row = 9;
    shell->enhancement_modes = kNative3dVisualPresets[2].enhancement_modes;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = shell->options_text(
            "Native3D", "balanced", "16:9 Hor+", "SMAA", "Medium", "ON", "On", "Off", "On", "GTAO Performance",
            "Conservative", "Conservative", "Conservative", "Off", "Off", "Off", "FPS: 59.9 | Frame: 1234", 1080);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OptionsTextCustomPageAt1080);

}  // namespace
}  // namespace tolmo
