#pragma once

#include <cstdint>

namespace tolmo {

// What the options menu asks of the driver after a poll: the settings the driver owns (renderer,
// draw distance, aspect, anti-aliasing, 2D filter, car detail, ambient occlusion, the presets'
// driver half), the pad's button count, a snapshot and the exit. The shell has already done its own
// part of the change when it returns a code. No other values are ever returned.
enum class FrontendCommand : std::uint8_t {
    none = 0,
    toggle_renderer = 6,
    next_draw_distance = 7,
    toggle_aspect = 8,
    next_anti_aliasing = 9,
    toggle_adaptive_2d_filter = 10,
    next_distant_car_detail = 11,
    apply_preset_ultra = 12,
    next_ambient_occlusion = 16,
    previous_ambient_occlusion = 19,
    previous_anti_aliasing = 28,
    previous_draw_distance = 29,
    exit_product = 30,
    apply_preset_original = 33,
    save_snapshot = 34,
    apply_preset_performance = 35,
    apply_preset_balanced = 36,
    apply_preset_quality = 37,
    three_button_pad = 38,
    six_button_pad = 39,
    previous_distant_car_detail = 40,
};

}  // namespace tolmo
