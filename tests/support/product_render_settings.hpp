#pragma once
// The renderer settings the product launches with (app/product_launch.cpp's arguments), on a target
// of the given size, before the scene runtime adapts them to its renderer and scene.

#include <cstdint>

#include "graphics/native_render_config.hpp"

namespace tolmo::testing {

inline Native3dNativeRenderConfig product_render_settings(std::uint32_t width, std::uint32_t height) {
    Native3dNativeRenderConfig config;
    config.width = width;
    config.height = height;
    config.aa_mode = Native3dAaMode::smaa;
    config.aspect = Native3dAspectMode::aspect_16_9;
    config.enhanced_lighting = Native3dEnhancementMode::on;
    config.dynamic_shadows = Native3dEnhancementMode::on;
    config.ao_preset = 3;
    config.smooth_geometry = Native3dSmoothGeometryMode::conservative;
    config.surface_microdetail = 1;
    config.temporal_stability = 1;
    return config;
}

}  // namespace tolmo::testing
