#pragma once

// The first line the windowed product logs: every graphics value in effect, where it came from (the
// settings file, the command line, the built-in default or the shell's own fallback) and the visual
// preset that the whole amounts to.

#include <string>
#include <string_view>

#include "app/boot_stream_options.hpp"
#include "graphics/native_render_config.hpp"
#include "graphics/native3d_modes.hpp"
#include "graphics/visibility_modes.hpp"

namespace tolmo {

// The values the scene runtime holds.
struct RuntimeGraphicsValues {
    Native3dRendererMode renderer = Native3dRendererMode::retail;
    WorldVisibilityMode draw_distance = WorldVisibilityMode::original;
    OpponentDetailLevel car_detail = OpponentDetailLevel::off;
};

// "Original" .. "Ultra" for the first preset whose values all equal the effective ones (the MSAA
// sample count aside), else "Custom".
std::string_view effective_graphics_profile(const BootStreamOptions& options, const RuntimeGraphicsValues& runtime);

// The "[TOLMO][startup] effective-graphics" line, line feed included, from the run settings, the
// runtime's values, the first poll's view of the shell's own settings and TOLMO_CONFIG.
std::string effective_graphics_line(const BootStreamOptions& options, const RuntimeGraphicsValues& runtime,
                                    const Native3dDirectPresentResult& first_poll);

}  // namespace tolmo
