#pragma once

#include <cstdint>
#include <vector>

#include "graphics/native_geometry_modes.hpp"
#include "graphics/graphics_settings.hpp"
#include "graphics/native3d_modes.hpp"

namespace tolmo {

struct Native3dPaintOrderDiagnostics;

// The render settings that every renderer operation receives. The driver owns one for the run; the
// scene runtime hands the renderer a copy patched per present (aspect, the draw-distance flags, the
// 2D filter and pure_2d). The renderer only reads it.
struct Native3dNativeRenderConfig {
    std::uint32_t width = 0;  // 0: no native output
    std::uint32_t height = 0;
    Native3dAaMode aa_mode = Native3dAaMode::off;
    std::uint32_t msaa_samples = 1;
    Native3dAspectMode aspect = Native3dAspectMode::aspect_4_3;
    std::uint8_t draw_distance_maximum = 0;
    std::uint8_t draw_distance_balanced_or_detail = 0;
    std::uint8_t draw_distance_extended = 0;
    std::uint8_t debug_source_tint = 0;
    std::uint8_t disable_exact_detail_fill_overlay = 0;
    Native3dPaintOrderDiagnostics* paint_order_diagnostics = nullptr;
    std::uint8_t adaptive_2d_filter = 1;
    std::uint8_t pure_2d = 0;
    Native3dEnhancementMode enhanced_lighting = Native3dEnhancementMode::off;
    Native3dEnhancementMode environment_reflections = Native3dEnhancementMode::off;
    Native3dEnhancementMode dynamic_shadows = Native3dEnhancementMode::off;
    std::uint32_t enhanced_lighting_targets = kNativeTargetAllClasses;
    std::uint32_t environment_reflection_targets = kNativeTargetVehicleClasses;
    std::uint32_t dynamic_shadow_targets = kNativeTargetVehicleClasses;
    std::uint8_t ao_preset = 0;  // 0 Off, 1 Classic, 2 GTAO Quality, 3 GTAO Performance
    std::uint8_t surface_microdetail = 0;
    std::uint8_t temporal_stability = 0;
    Native3dSmoothGeometryMode smooth_geometry = Native3dSmoothGeometryMode::off;
    Native3dAdaptiveTessellationMode adaptive_tessellation = Native3dAdaptiveTessellationMode::off;
    Native3dCurvedSurfacesMode curved_surfaces = Native3dCurvedSurfacesMode::off;
    Native3dSubdivisionSurfaceMode subdivision_surface = Native3dSubdivisionSurfaceMode::off;
    Native3dSmoothGeometryDetailed smooth_geometry_detailed{};
    Native3dAdaptiveTessellationDetailed adaptive_tessellation_detailed{};
    Native3dCurvedSurfacesDetailed curved_surfaces_detailed{};
    Native3dSubdivisionSurfaceDetailed subdivision_surface_detailed{};
};

// Stage timings of one direct present, whole microseconds; a stage that did not run stays 0.
struct Native3dPresentTimings {
    std::uint32_t geom_prepare = 0;
    std::uint32_t vertex_upload = 0;
    std::uint32_t draw_3d = 0;
    std::uint32_t msaa_resolve = 0;
    std::uint32_t smaa = 0;
    std::uint32_t temporal_stability = 0;
    std::uint32_t gtao = 0;
    std::uint32_t qz2d_mmpx = 0;
    std::uint32_t qz2d_continuous = 0;
    std::uint32_t qz2d_temporal = 0;
    std::uint32_t final_compose = 0;
    std::uint32_t overlay = 0;
    std::uint32_t swap = 0;
    std::uint32_t present = 0;  // the whole present, truncated to 32 bits
};

// Result of a poll and of a direct present.
struct Native3dDirectPresentResult {
    bool visible = false;        // window still open; true when no window is shown
    bool layer_redrawn = false;  // always false for a poll
    std::uint32_t input_mask = 0;
    std::uint8_t command = 0;  // options-menu command code, 0 none; only a poll fills it
    bool enhancement_changed = false;
    bool enhancement_profile_custom = false;
    Native3dEnhancementTargetSettings enhancement_targets{};
    Native3dEnhancementModeSettings enhancement_modes{};
    std::uint8_t enhancement_owned_mask = 0;  // bit 0 lighting, 1 reflections, 2 shadows
    bool geometry_changed = false;
    bool geometry_profile_custom = false;
    Native3dExperimentalGeometrySettings geometry{};
    std::uint8_t geometry_saved_mask = 0;  // bits 0-5 in refinement index order
    bool geometry_shell_owned = false;
    std::uint64_t present_microseconds = 0;
    Native3dPresentTimings timings{};
};

inline constexpr std::uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnv1a64Prime = 0x100000001b3ull;

// A frame read back from the renderer: a capture of the presented picture or a snapshot render.
struct Native3dNativeFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t viewport_x = 0;
    std::uint32_t viewport_y = 0;
    std::uint32_t viewport_width = 0;
    std::uint32_t viewport_height = 0;
    Native3dAaMode aa_mode = Native3dAaMode::off;
    std::uint32_t msaa = 1;
    std::uint32_t actual_msaa = 1;
    std::uint32_t max_msaa = 1;
    std::vector<std::uint8_t> rgba;  // width x height x 4, rows top to bottom
    std::uint32_t source_primitives = 0;
    std::uint32_t drawable_primitives = 0;
    std::uint32_t submitted_vertices = 0;
    std::uint32_t ambiguous_canonical_vertices = 0;
    std::uint32_t alternate_material_primitives = 0;
    std::uint32_t near_clipped_primitives = 0;
    std::uint32_t near_retail_fallback_primitives = 0;
    std::uint32_t redundant_screen_world_fill_primitives = 0;
    std::uint32_t covered_pixels = 0;
    std::uint32_t partial_coverage_pixels = 0;
    std::uint32_t coverage_min_x = 0;
    std::uint32_t coverage_min_y = 0;
    std::uint32_t coverage_max_x = 0;
    std::uint32_t coverage_max_y = 0;
    std::uint64_t rgba_fnv1a64 = kFnv1a64OffsetBasis;  // digest of `rgba`
    std::uint64_t scene_prepare_microseconds = 0;
    std::uint64_t geometry_prepare_microseconds = 0;
    std::uint64_t gpu_execute_microseconds = 0;
    std::uint64_t readback_microseconds = 0;
    std::uint64_t render_microseconds = 0;
};

// FNV-1a 64 of the bytes.
std::uint64_t native3d_rgba_fnv1a64(const std::vector<std::uint8_t>& rgba);

// The record of a capture: size and pixels only. Every other field, the digest included, keeps its
// default (the digest of no bytes); only a snapshot render digests its image.
Native3dNativeFrame native3d_captured_frame(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba);

// Digest of every setting that changes how the prepared 3D layer looks; a change forces a redraw.
// The size, anti-aliasing, aspect, draw-distance flags, diagnostics, 2D filter and pure_2d are
// not part of it.
std::uint64_t native_direct_effects_signature(const Native3dNativeRenderConfig& config);

struct NativeAspectRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;

    bool operator==(const NativeAspectRect&) const = default;
};

// The largest rectangle of aspect_width:aspect_height centred in width x height. A zero aspect term
// has no rectangle of its own and gives the whole area.
NativeAspectRect fit_aspect(std::uint32_t width, std::uint32_t height, std::uint32_t aspect_width,
                            std::uint32_t aspect_height);

}  // namespace tolmo
