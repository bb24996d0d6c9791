/*
 * Hashes an RGBA buffer and a render configuration's effect settings with 64-bit FNV-1a, wraps a
 * captured buffer as a frame, and fits a rectangle of a given aspect ratio centred inside a target
 * size.
 */
#include "graphics/native_render_config.hpp"

#include <initializer_list>
#include <utility>

namespace tolmo {

std::uint64_t native3d_rgba_fnv1a64(const std::vector<std::uint8_t>& rgba) {
    std::uint64_t h = kFnv1a64OffsetBasis;
    for (const std::uint8_t byte : rgba) {
        // Byte by byte; an empty buffer returns the offset basis itself.
        h = (h ^ byte) * kFnv1a64Prime;
    }
    return h;
}

Native3dNativeFrame native3d_captured_frame(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba) {
    Native3dNativeFrame frame;
    frame.width = width;
    frame.height = height;
    frame.rgba = std::move(rgba);
    return frame;
}

// Only the fields listed below affect the signature, so any other configuration field can change
// without changing it.
std::uint64_t native_direct_effects_signature(const Native3dNativeRenderConfig& c) {
    auto u = [](auto value) { return static_cast<std::uint64_t>(value); };
    const auto& smooth = c.smooth_geometry_detailed;
    const auto& tess = c.adaptive_tessellation_detailed;
    const auto& curved = c.curved_surfaces_detailed;
    const auto& subdiv = c.subdivision_surface_detailed;
    std::uint64_t h = kFnv1a64OffsetBasis;
    for (const std::uint64_t v : {
             u(c.enhanced_lighting),
             u(c.environment_reflections),
             u(c.dynamic_shadows),
             u(c.ao_preset),
             u(c.enhanced_lighting_targets),
             u(c.environment_reflection_targets),
             u(c.dynamic_shadow_targets),
             u(c.smooth_geometry),
             u(c.adaptive_tessellation),
             u(c.curved_surfaces),
             u(c.subdivision_surface),
             u(c.surface_microdetail),
             u(c.temporal_stability),
             u(smooth.target_mask),
             u(smooth.normal_strength_level),
             u(smooth.hard_edge_level),
             u(tess.target_mask),
             u(tess.activation_level),
             u(tess.subdivision_level),
             u(curved.target_mask),
             u(curved.strength_level),
             u(curved.max_curvature_level),
             u(curved.detail_level),
             u(subdiv.target_mask),
             u(subdiv.relaxation_level),
             u(subdiv.hard_edge_level),
             u(subdiv.max_movement_level),
             u(subdiv.detail_level),
         }) {
        // Each field is mixed in as one 64-bit value, not byte by byte as in the RGBA hash.
        h = (h ^ v) * kFnv1a64Prime;
    }
    return h;
}

NativeAspectRect fit_aspect(std::uint32_t width, std::uint32_t height, std::uint32_t aspect_width,
                            std::uint32_t aspect_height) {
    // A zero aspect term would divide by zero, so the whole area is returned.
    if (aspect_width == 0 || aspect_height == 0) {
        return {0, 0, width, height};
    }
    // fw is the width that keeps the aspect at full height, computed in 64 bits so the product
    // cannot overflow. For 1920 x 1080 at 4:3 it is 1440, giving bars of 240 on each side.
    const std::uint64_t fw = static_cast<std::uint64_t>(height) * aspect_width / aspect_height;
    if (width >= fw) {
        return {static_cast<std::uint32_t>((width - fw) / 2), 0, static_cast<std::uint32_t>(fw), height};
    }
    // The aspect is wider than the area, so the full width is kept instead: 1280 x 1024 at 16:9
    // gives a height of 720 with an offset of 152 from the top.
    const std::uint64_t fh = static_cast<std::uint64_t>(width) * aspect_height / aspect_width;
    return {0, static_cast<std::uint32_t>((height - fh) / 2), width, static_cast<std::uint32_t>(fh)};
}

}  // namespace tolmo
