#pragma once
// The CPU half of the direct compositor: the checks of a frame's 2D material, the retail and
// background upload images with the 16:9 gutter repairs, and the aspect fit of the window blit.
// The GL half (uploads, 2D filter, post-processing, the composite pass, blit, overlay and swap) is
// the backend's Impl::composite_direct.

#include <cstdint>
#include <span>
#include <vector>

#include "graphics/native_render_config.hpp"

namespace tolmo {

struct NativePresentationLayout;

// The 2D material of one present, borrowed for the call. The mask, the source map and the underlay
// pair may be empty.
struct NativeDirectCompositeInputs {
    std::span<const std::uint8_t> retail_rgb;              // 320 x 224 RGB
    std::span<const std::uint8_t> background_rgb;          // background width x 224 RGB
    std::span<const std::uint8_t> foreground_mask;         // 320 x 224
    std::span<const std::uint32_t> foreground_source_map;  // 320 x 224
    std::span<const std::uint8_t> underlay_rgb;            // 320 x 224 RGB
    std::span<const std::uint32_t> underlay_source_map;    // 320 x 224
};

// What the upload images hold, for the composite pass.
struct NativeCompositeFlags {
    bool blackout = false;  // the retail image (and in pure-2D mode the background) is dark throughout
    bool wide_hud = false;  // the retail upload is the 428-column Hor+ HUD layer
    bool wide_opaque_band = false;
    std::uint32_t band_y0 = 0;
    std::uint32_t band_y1 = 0;
    bool wide_fullscreen_backdrop = false;
};

// The upload images of one frame (RGBA8, rows top to bottom).
struct NativeCompositeImages {
    std::vector<std::uint8_t>& retail_upload;  // retail_width x 224; alpha 255 on foreground
    std::uint32_t& retail_width;
    std::vector<std::uint8_t>& background_upload;  // background width x 224; alpha 0
};

// Throws the compositor's size messages; nothing is written before every check has passed.
void check_direct_composite_inputs(const NativeDirectCompositeInputs& inputs, const NativePresentationLayout& layout);

// Checks the inputs, then builds both upload images: the blackout test, the retail upload (the HUD
// layer in 16:9 when a mask byte flags HUD), the background upload, the gutter repairs of a 16:9
// frame without HUD layer (mirror fill, opaque band, fullscreen backdrop) and the pure-2D border.
NativeCompositeFlags build_direct_composite_images(const NativeDirectCompositeInputs& inputs,
                                                   const Native3dNativeRenderConfig& config,
                                                   const NativePresentationLayout& layout,
                                                   const NativeCompositeImages& images);

// Where a width x height picture goes in a client area: the largest rectangle of its aspect,
// centred, x and y from the bottom-left. Client sides below 1 count as 1.
NativeAspectRect native_window_blit_rect(std::uint32_t client_width, std::uint32_t client_height, std::uint32_t width,
                                         std::uint32_t height);

}  // namespace tolmo
