/*
 * Works out the values the native rasterizer needs from the render settings and the scene
 * vertices. These are the viewport and centred 4:3 safe area inside the render target, the target
 * bit of each source class and the mask the enhancement mode allows, an NDC depth from view depth
 * that can be nudged toward the camera, and a vertex's projected point. The functions share no
 * state.
 */
#include "native3d/geometry/native_raster_records.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tolmo {

NativePresentationLayout native_presentation_layout(const Native3dNativeRenderConfig& config) {
    const bool wide = static_cast<std::uint8_t>(config.aspect) == 1;
    NativePresentationLayout layout;
    const NativeAspectRect viewport = fit_aspect(config.width, config.height, wide ? 16 : 4, wide ? 9 : 3);
    layout.viewport_x = viewport.x;
    layout.viewport_y = viewport.y;
    layout.viewport_width = viewport.w;
    layout.viewport_height = viewport.h;
    // The safe rectangle is fitted inside the viewport, so its offsets are relative to the
    // viewport and are shifted by the viewport origin.
    const NativeAspectRect safe = fit_aspect(viewport.w, viewport.h, 4, 3);
    layout.safe_x = viewport.x + safe.x;
    layout.safe_y = viewport.y + safe.y;
    layout.safe_width = safe.w;
    layout.safe_height = safe.h;
    // 0.75 is (4/3) / (16/9), which narrows the 4:3 horizontal range to its share of the 16:9
    // viewport.
    layout.horizontal_ndc_scale = wide ? 0.75f : 1.0f;
    layout.background_origin_x = wide ? -54 : 0;
    // 428 = 320 + 2 * 54, so the origin of -54 centres the game's 320 columns in the wider
    // background.
    layout.background_width = wide ? 428 : 320;
    return layout;
}

std::uint32_t native_geometry_target_bit(Native3dRenderBridge::SourceClass source) {
    using S = Native3dRenderBridge::SourceClass;
    switch (source) {
    case S::unknown: return kNativeTargetOther3d;
    case S::track_world: return kNativeTargetTrackWorld;
    case S::player_vehicle: return kNativeTargetPlayerCar;
    case S::opponent_vehicle: return kNativeTargetOpponentCars;
    case S::auxiliary: return kNativeTargetAuxiliary;
    case S::menu_preview_3d: return kNativeTargetMenuPreview3d;
    case S::screen_world_fill: break;
    }
    // Screen fills and any value outside the listed classes get no bit, so no mask ever enables
    // them.
    return 0;
}

bool native_geometry_target_enabled(const Native3dScenePrimitive& primitive, std::uint32_t mask) {
    return (native_geometry_target_bit(primitive.source_class) & mask) != 0;
}

bool target_flag(std::uint32_t mask, std::uint32_t bit) {
    return (mask & bit) != 0;
}

void set_target_flag(std::uint32_t& mask, std::uint32_t bit, bool on) {
    if (on) {
        mask |= bit;
    } else {
        mask &= ~bit;
    }
}

std::uint32_t native_enhancement_effective_targets(Native3dEnhancementMode mode, std::uint32_t selected,
                                                   std::uint32_t allowed) {
    switch (mode) {
    case Native3dEnhancementMode::on: return allowed;
    case Native3dEnhancementMode::custom: return selected & allowed;
    case Native3dEnhancementMode::off: break;
    }
    return 0;
}

float native_depth_ndc(double view_z) {
    // Written as a negated test so that a NaN depth also lands on the near plane.
    const double z = !(view_z > 28672.0) ? 28672.0 : view_z;
    // With z = 28672 the depth is 1 - 2 = -1; with z = 57344 it is 0; with z = 114688 it is 0.5.
    return static_cast<float>(1.0 - 57344.0 / z);
}

float native_depth_toward_camera_ulps(float depth, std::uint32_t steps) {
    // Zero steps and NaN return the input unchanged.
    if (steps == 0 || std::isnan(depth)) {
        return depth;
    }
    // Floats ordered as integers: the magnitude bits, negated for negative values, so that one step
    // of the key is one representable value and both zeros share the key 0.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(depth);
    const std::int64_t magnitude = bits & 0x7FFFFFFFu;
    std::int64_t key = (bits & 0x80000000u) != 0 ? -magnitude : magnitude;
    constexpr std::int64_t kNegativeInfinityKey = -0x7F800000LL;
    // The result is clamped at negative infinity's key, so any step count from any finite depth
    // ends no further than -inf. For example, 0.0 moved one step gives key -1, which is the
    // smallest negative subnormal.
    key = std::max<std::int64_t>(key - steps, kNegativeInfinityKey);
    const std::uint32_t out =
        key >= 0 ? static_cast<std::uint32_t>(key) : 0x80000000u | static_cast<std::uint32_t>(-key);
    return std::bit_cast<float>(out);
}

std::pair<double, double> native_projected_point(const Native3dSceneVertex& vertex) {
    if (vertex.ambiguous) {
        return {static_cast<double>(vertex.px), static_cast<double>(vertex.py)};
    }
    // The view coordinate times the scale is taken in 64 bits, and fma adds the centre with one
    // rounding. For example, view 65536 (1.0 in 16.16) times scale 65536 gives 2^32, which is an
    // offset of one pixel.
    constexpr double kInv2To32 = 1.0 / 4294967296.0;
    const std::int64_t scale = vertex.projection_scale;
    const double x = std::fma(static_cast<double>(static_cast<std::int64_t>(vertex.view_x) * scale), kInv2To32,
                              static_cast<double>(vertex.center_x));
    const double y = std::fma(static_cast<double>(static_cast<std::int64_t>(vertex.view_y) * scale), kInv2To32,
                              static_cast<double>(vertex.center_y));
    return {x, y};
}

}  // namespace tolmo
