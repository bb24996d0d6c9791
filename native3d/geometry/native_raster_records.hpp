#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "graphics/native_render_config.hpp"
#include "graphics/graphics_settings.hpp"
#include "bridge/native3d_render_bridge.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo {

// Bits of NativeRasterVertex::effect_flags; the native-raster shader declares the same constants.
inline constexpr std::uint32_t kNativeEffectLightable = 1u;         // EFFECT_LIGHTABLE
inline constexpr std::uint32_t kNativeEffectVehicle = 2u;           // EFFECT_VEHICLE
inline constexpr std::uint32_t kNativeEffectMicrodetailShift = 2u;  // EFFECT_MICRODETAIL_SHIFT, 2 bits
inline constexpr std::uint32_t kNativeEffectTargetShift = 8u;       // EFFECT_TARGET_SHIFT

// The GPU vertex, uploaded unchanged into the shader storage buffer that the native-raster vertex
// shader reads as `NativeVertex vertices[]` (std430). Its layout is part of the shader's interface:
// every member is 4 bytes, 84 bytes in all, no padding.
struct NativeRasterVertex {
    std::int32_t view_x = 0;  // 16.16 view space; projected by the shader when use_subpixel is 1
    std::int32_t view_y = 0;
    std::int32_t projection_scale = 0;  // screen offset = view * scale / 2^32
    std::int32_t center_x = 0;
    std::int32_t center_y = 0;
    float projected_x = 0.0f;  // centre-relative game pixels, y up; used when use_subpixel is 0
    float projected_y = 0.0f;
    std::uint32_t use_subpixel = 0;
    std::int32_t screen_center_x = 0;  // presentation centre plus any widescreen anchoring shift
    std::int32_t screen_center_y = 0;
    std::uint32_t rgba = 0;  // red in bits 0-7 ... alpha (always 255) in bits 24-31
    float depth_ndc = 0.0f;
    float normal_x = 0.0f;  // face normal, view space
    float normal_y = 0.0f;
    float normal_z = 0.0f;
    float smooth_normal_x = 0.0f;  // shading normal; the face normal when there is no smooth one
    float smooth_normal_y = 0.0f;
    float smooth_normal_z = 0.0f;
    std::uint32_t effect_flags = 0;
    float detail_u_over_z = 0.0f;
    float detail_v_over_z = 0.0f;
};

static_assert(sizeof(NativeRasterVertex) == 84);
static_assert(alignof(NativeRasterVertex) == 4);
static_assert(offsetof(NativeRasterVertex, view_x) == 0);
static_assert(offsetof(NativeRasterVertex, view_y) == 4);
static_assert(offsetof(NativeRasterVertex, projection_scale) == 8);
static_assert(offsetof(NativeRasterVertex, center_x) == 12);
static_assert(offsetof(NativeRasterVertex, center_y) == 16);
static_assert(offsetof(NativeRasterVertex, projected_x) == 20);
static_assert(offsetof(NativeRasterVertex, projected_y) == 24);
static_assert(offsetof(NativeRasterVertex, use_subpixel) == 28);
static_assert(offsetof(NativeRasterVertex, screen_center_x) == 32);
static_assert(offsetof(NativeRasterVertex, screen_center_y) == 36);
static_assert(offsetof(NativeRasterVertex, rgba) == 40);
static_assert(offsetof(NativeRasterVertex, depth_ndc) == 44);
static_assert(offsetof(NativeRasterVertex, normal_x) == 48);
static_assert(offsetof(NativeRasterVertex, normal_y) == 52);
static_assert(offsetof(NativeRasterVertex, normal_z) == 56);
static_assert(offsetof(NativeRasterVertex, smooth_normal_x) == 60);
static_assert(offsetof(NativeRasterVertex, smooth_normal_y) == 64);
static_assert(offsetof(NativeRasterVertex, smooth_normal_z) == 68);
static_assert(offsetof(NativeRasterVertex, effect_flags) == 72);
static_assert(offsetof(NativeRasterVertex, detail_u_over_z) == 76);
static_assert(offsetof(NativeRasterVertex, detail_v_over_z) == 80);

// OpenGL primitive modes of a draw.
inline constexpr std::uint32_t kNativeDrawTriangles = 4;    // GL_TRIANGLES
inline constexpr std::uint32_t kNativeDrawTriangleFan = 6;  // GL_TRIANGLE_FAN

// One draw call over consecutive raster vertices, with the keys by which the renderer orders and
// filters draws. The emission sets the first four fields; the primitive assembly the rest.
struct NativeDraw {
    std::uint32_t mode = kNativeDrawTriangles;
    std::int32_t first_vertex = 0;
    std::uint32_t vertex_count = 0;
    std::uint8_t screen_world_fill = 0;
    std::uint64_t painter_depth_group = 0;  // 0 none
    std::uint8_t has_painter_depth_group = 0;
    std::uint32_t painter_slot = 0;
    std::uint32_t painter_order = 0;
    std::uint8_t explicit_painter_slot = 0;
    std::uint8_t fill_edge_overlay = 0;
    std::uint8_t detail_fill_overlay = 0;
    std::uint8_t vehicle_class = 0;
    std::uint8_t player_vehicle = 0;
    std::uint8_t camera_attached_player = 0;
    std::uint8_t live = 0;
    std::uint8_t anchored = 0;
    std::uint8_t unanchored_extra = 0;
    std::uint8_t static_detail = 0;
    std::uint8_t extended_range_underlay = 0;
    std::uint8_t detail_palette = 0;
    std::uint8_t track_world = 0;
    std::uint8_t opponent_vehicle = 0;
    std::uint8_t supplemental = 0;
    std::uint64_t primitive_index = 0;
};

// Where the game's 320 x 224 picture sits inside the native render target.
struct NativePresentationLayout {
    std::uint32_t viewport_x = 0;  // origin at the target's top-left
    std::uint32_t viewport_y = 0;
    std::uint32_t viewport_width = 0;
    std::uint32_t viewport_height = 0;
    std::uint32_t safe_x = 0;  // largest centred 4:3 rectangle inside the viewport
    std::uint32_t safe_y = 0;
    std::uint32_t safe_width = 0;
    std::uint32_t safe_height = 0;
    float horizontal_ndc_scale = 1.0f;     // 0.75 for 16:9
    std::int32_t background_origin_x = 0;  // -54 for 16:9
    std::uint32_t background_width = 320;  // 428 for 16:9
};

// Aspect byte 1 is 16:9; every other value is 4:3.
NativePresentationLayout native_presentation_layout(const Native3dNativeRenderConfig& config);

// The target bit of a source class; 0 for screen_world_fill and values above it.
std::uint32_t native_geometry_target_bit(Native3dRenderBridge::SourceClass source);
bool native_geometry_target_enabled(const Native3dScenePrimitive& primitive, std::uint32_t mask);
bool target_flag(std::uint32_t mask, std::uint32_t bit);
void set_target_flag(std::uint32_t& mask, std::uint32_t bit, bool on);

// On gives the allowed classes, Custom the selected ones among them, anything else none.
std::uint32_t native_enhancement_effective_targets(Native3dEnhancementMode mode, std::uint32_t selected,
                                                   std::uint32_t allowed);

// 1 - 57344 / max(28672, z): -1 on the near plane (and nearer), 0 at twice its distance, towards 1
// far away. 1 - depth = 57344 / z, so z is recoverable from a stored depth.
float native_depth_ndc(double view_z);
// The depth moved `steps` representable floats towards negative infinity (nearer the camera).
float native_depth_toward_camera_ulps(float depth, std::uint32_t steps);

// The projected position (centre-relative, y up): the integer screen point for an ambiguous
// vertex, else the centre plus view * scale / 2^32.
std::pair<double, double> native_projected_point(const Native3dSceneVertex& vertex);

}  // namespace tolmo
