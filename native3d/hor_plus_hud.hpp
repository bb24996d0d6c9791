#pragma once
// The Hor+ HUD layer: the game's 320-column foreground rebuilt at the 428-column width of the 16:9
// presentation. Foreground components in the left third move to the left edge, those in the right
// third to the right edge, the rest (and wide central structures) stay where the game drew them;
// parts of a moved element that other foreground hid are filled from an underlay of the same source.

#include <cstdint>
#include <span>
#include <vector>

namespace tolmo {

struct Native3dWideForegroundLayer {
    std::int32_t origin_x = -54;  // the layer's left edge in retail columns
    std::uint32_t width = 428;
    std::uint32_t height = 224;
    // width x height x 4, rows top to bottom; alpha 255 where a foreground pixel was placed, all
    // four bytes 0 elsewhere.
    std::vector<std::uint8_t> rgba;
    // width x height: the retail mask bytes of the pixels placed there, OR-ed; 0 elsewhere.
    std::vector<std::uint8_t> mask;
    std::uint32_t hud_foreground_pixels = 0;
    std::uint32_t hud_components = 0;
    std::uint32_t hud_left_components = 0;
    std::uint32_t hud_center_components = 0;
    std::uint32_t hud_right_components = 0;
    std::uint32_t hud_moved_pixels = 0;
    std::uint32_t hud_restored_underlay_pixels = 0;
};

// Throws "Hor+ HUD aperture is not symmetric" unless a layer whose left edge is at retail column
// origin_x and that is `width` columns wide extends the 320 columns by the same positive pad on both
// sides. The layer's fixed geometry (-54, 428) passes.
void check_native3d_hud_aperture(std::int32_t origin_x, std::uint32_t width);

// Lays out the foreground of one frame. retail_rgb is 320 x 224 RGB; foreground_mask one byte a
// retail pixel (0 background, low 7 bits the class, bit 7 HUD); the source map (one identity a
// pixel, 0 unknown) may be empty; the underlay RGB and its source map come together or not at all.
// Wrong sizes throw std::runtime_error before any pixel work.
Native3dWideForegroundLayer build_native3d_wide_foreground_layer(std::span<const std::uint8_t> retail_rgb,
                                                                 std::span<const std::uint8_t> foreground_mask,
                                                                 std::span<const std::uint32_t> foreground_source_map,
                                                                 std::span<const std::uint8_t> underlay_rgb,
                                                                 std::span<const std::uint32_t> underlay_source_map);

}  // namespace tolmo
