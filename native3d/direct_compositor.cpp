// The direct compositor: the frame's 2D material into the retail and background textures, the 2D
// filter, the post-processing of the native layer, the composite pass, the aspect-fit blit into the
// window, the overlay and the swap.

#include "native3d/direct_compositor.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/hor_plus_hud.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"

namespace tolmo {
namespace {

// The retail picture is 320 by 224. The background shares its 224 rows but may be wider.
constexpr std::size_t kRetailWidth = 320;
constexpr std::size_t kRows = 224;
// 71 680 pixels: this is the length of the mask and the source maps, and a third of the retail RGB
// input's bytes.
constexpr std::size_t kRetailPixels = kRetailWidth * kRows;
// A channel above this is lit; a picture with none is dark.
constexpr std::uint8_t kDarkLimit = 2;
// Distinct colours a strip or a row may hold and still count as flat.
constexpr std::size_t kFlatColours = 16;

// Also true for an empty span. Because the limit is 2, a pixel of (2, 2, 2) still counts as dark.
bool all_dark(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b <= kDarkLimit; });
}

// Packs a pixel's first three bytes as 0xRRGGBB, so RGB and RGBA buffers read alike. The key is
// only ever compared for equality.
std::uint32_t rgb_key(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

// Counts distinct colours up to kFlatColours + 1, then gives up.
struct ColourCounter {
    // One slot past the limit, so the seventeenth distinct colour can be stored and mark the
    // counter full.
    std::array<std::uint32_t, kFlatColours + 1> seen{};
    std::size_t count = 0;

    // Full means seventeen distinct colours have been seen. After that add ignores every colour,
    // so count never exceeds 17.
    bool full() const { return count > kFlatColours; }
    void add(std::uint32_t colour) {
        if (full()) return;
        // A linear search is enough because at most 17 entries are ever kept.
        for (std::size_t i = 0; i < count; ++i)
            if (seen[i] == colour) return;
        seen[count++] = colour;
    }
};

// Scans one retail row left to right and stops at the seventeenth distinct colour. A row of 16 or
// fewer colours counts as simple.
bool row_is_simple(std::span<const std::uint8_t> retail_rgb, std::size_t row) {
    ColourCounter colours;
    for (std::size_t x = 0; x < kRetailWidth && !colours.full(); ++x)
        colours.add(rgb_key(&retail_rgb[(row * kRetailWidth + x) * 3]));
    return !colours.full();
}

bool lit(const std::uint8_t* p) {
    return p[0] > kDarkLimit || p[1] > kDarkLimit || p[2] > kDarkLimit;
}

void copy_rgb(std::uint8_t* to, const std::uint8_t* from) {
    std::memcpy(to, from, 3);
}

// Left gutter empty and right gutter mostly lit (or the other way round): the empty one becomes the
// mirror image of the other.
void mirror_fill_gutters(std::vector<std::uint8_t>& background, std::size_t width, std::size_t pad) {
    // Counts lit pixels in the pad columns at each edge of every row. The background is RGBA,
    // hence the stride of four.
    std::size_t left_lit = 0;
    std::size_t right_lit = 0;
    for (std::size_t y = 0; y < kRows; ++y) {
        for (std::size_t x = 0; x < pad; ++x) {
            left_lit += lit(&background[(y * width + x) * 4]) ? 1 : 0;
            right_lit += lit(&background[(y * width + width - pad + x) * 4]) ? 1 : 0;
        }
    }
    // The lit fraction of one gutter. With pad 40 the area is 8 960 pixels, so the left gutter
    // counts as empty below 896 lit pixels and the right one must have more than 4 480.
    const double area = static_cast<double>(pad * kRows);
    const double left_share = static_cast<double>(left_lit) / area;
    const double right_share = static_cast<double>(right_lit) / area;
    // The two conditions exclude each other, so at most one gutter is rewritten. Balanced or
    // half-lit gutters stay as they are.
    const bool fill_left = left_share < 0.1 && right_share > 0.5;
    const bool fill_right = right_share < 0.1 && left_share > 0.5;
    if (!fill_left && !fill_right) return;
    for (std::size_t y = 0; y < kRows; ++y) {
        for (std::size_t x = 0; x < pad; ++x) {
            std::uint8_t* row = &background[y * width * 4];
            // Mirrors about the row's centre, not about the gutter. With width 400 and pad 40,
            // column 0 takes column 399 and column 39 takes column 360.
            const std::size_t mirror = width - 1 - x;
            // Only RGB moves. The alpha bytes, which the caller set to zero, are left alone.
            if (fill_left)
                copy_rgb(row + x * 4, row + mirror * 4);
            else
                copy_rgb(row + mirror * 4, row + x * 4);
        }
    }
}

// One background row rebuilt from a retail row: the centre from the retail row, each gutter from the
// retail columns at the same edge.
void rebuild_background_row(std::vector<std::uint8_t>& background, std::size_t width, std::size_t pad, std::size_t row,
                            std::span<const std::uint8_t> retail_rgb, std::size_t retail_row) {
    // Reached only when width is 320 + 2 × pad: left gutter at columns 0..pad-1, retail at
    // pad..pad+319, right gutter after it.
    std::uint8_t* to = &background[row * width * 4];
    const std::uint8_t* from = &retail_rgb[retail_row * kRetailWidth * 3];
    // The gutters copy the retail edge strips unflipped. Left gutter column x takes retail column
    // x; right gutter column x takes retail column 320 - pad + x.
    for (std::size_t x = 0; x < pad; ++x) {
        copy_rgb(to + x * 4, from + x * 3);
        copy_rgb(to + (kRetailWidth + pad + x) * 4, from + (kRetailWidth - pad + x) * 3);
    }
    for (std::size_t c = 0; c < kRetailWidth; ++c) copy_rgb(to + (pad + c) * 4, from + c * 3);
}

// A run of more than 112 rows fully covered by foreground whose edge strips are flat: the gutters of
// those rows continue the strips, and when the rows around the band are flat too, the background
// above and below is rebuilt as a mirror of the band.
void repair_opaque_band(std::span<const std::uint8_t> retail_rgb, std::span<const std::uint8_t> mask,
                        std::vector<std::uint8_t>& background, std::size_t width, std::size_t pad,
                        NativeCompositeFlags& flags) {
    // Marks rows whose mask is nonzero across all 320 columns and tracks the longest run of such
    // rows. Only a strictly longer run replaces the best, so on equal lengths the earlier run
    // wins.
    std::array<bool, kRows> full{};
    std::size_t best_first = 0;
    std::size_t best_length = 0;
    std::size_t run_first = 0;
    std::size_t run_length = 0;
    for (std::size_t y = 0; y < kRows; ++y) {
        const std::uint8_t* row = &mask[y * kRetailWidth];
        full[y] = std::all_of(row, row + kRetailWidth, [](std::uint8_t m) { return m != 0; });
        if (!full[y]) {
            run_length = 0;
            continue;
        }
        if (run_length == 0) run_first = y;
        ++run_length;
        if (run_length > best_length) {
            best_first = run_first;
            best_length = run_length;
        }
    }
    // The band must span at least 113 of the 224 rows, more than half the picture.
    if (best_length <= 112) return;

    // Flatness is judged over every full row, not only the longest run, with a separate counter
    // per edge strip. The scan gives up as soon as either strip reaches 17 colours.
    ColourCounter left;
    ColourCounter right;
    for (std::size_t y = 0; y < kRows; ++y) {
        if (!full[y]) continue;
        for (std::size_t x = 0; x < pad; ++x) {
            left.add(rgb_key(&retail_rgb[(y * kRetailWidth + x) * 3]));
            right.add(rgb_key(&retail_rgb[(y * kRetailWidth + kRetailWidth - pad + x) * 3]));
        }
        if (left.full() || right.full()) return;
    }

    const std::size_t y0 = best_first;
    const std::size_t y1 = best_first + best_length - 1;
    // Every full row gets its gutters continued, including full rows outside the chosen run. Only
    // the run's bounds go into the flags.
    for (std::size_t y = 0; y < kRows; ++y) {
        if (!full[y]) continue;
        std::uint8_t* to = &background[y * width * 4];
        const std::uint8_t* from = &retail_rgb[y * kRetailWidth * 3];
        for (std::size_t x = 0; x < pad; ++x) {
            copy_rgb(to + x * 4, from + x * 3);
            copy_rgb(to + (kRetailWidth + pad + x) * 4, from + (kRetailWidth - pad + x) * 3);
        }
    }
    // The composite shader uses these rows, counted from the top of the 224-row picture, to stop
    // the native layer covering gutter pixels outside the safe viewport.
    flags.wide_opaque_band = true;
    flags.band_y0 = static_cast<std::uint32_t>(y0);
    flags.band_y1 = static_cast<std::uint32_t>(y1);

    // A band spanning every row leaves nothing above or below to rebuild.
    if (y0 == 0 && y1 == kRows - 1) return;
    // The rows above will mirror band rows y0 to 2 × y0 - 1 (capped at y1), so each of those must
    // be simple. One busy row cancels the rebuild and leaves only the gutter continuation.
    if (y0 > 0) {
        for (std::size_t y = y0; y <= std::min(y1, 2 * y0 - 1); ++y)
            if (!row_is_simple(retail_rgb, y)) return;
    }
    // The same check below: the mirror reads band rows from y1 + 1 - below up to y1, where below
    // is the number of rows under the band.
    if (y1 < kRows - 1) {
        const std::size_t below = kRows - 1 - y1;
        for (std::size_t y = y1 + 1 >= below ? y1 + 1 - below : 0; y <= y1; ++y)
            if (!row_is_simple(retail_rgb, y)) return;
    }
    // Reflects across the band's top edge. With y0 = 50 and y1 = 200, row 49 takes row 50 and row
    // 0 takes row 99; for a short band the source stops at y1.
    for (std::size_t r = 0; r < y0; ++r)
        rebuild_background_row(background, width, pad, r, retail_rgb, std::min(y1, 2 * y0 - 1 - r));
    for (std::size_t r = y1 + 1; r < kRows; ++r) {
        const std::size_t distance = r - y1 - 1;
        // Reflects across the bottom edge. With y1 = 200, row 201 takes row 200 and row 223 takes
        // row 178; once the distance passes the band's height, the source stays at y0.
        const std::size_t source = distance > y1 - y0 ? y0 : y1 - distance;
        rebuild_background_row(background, width, pad, r, retail_rgb, source);
    }
    // The shader then treats no pixel as covered by the native layer, so this rebuilt backdrop
    // shows everywhere outside the foreground.
    flags.wide_fullscreen_backdrop = true;
}

// The most frequent colour of retail columns first..first + 7 and how many of the 1 792 pixels hold it.
std::pair<std::uint32_t, std::size_t> dominant_edge_colour(std::span<const std::uint8_t> retail_rgb,
                                                           std::size_t first) {
    // A flat list with linear lookup, holding up to 1 792 distinct colours.
    std::vector<std::pair<std::uint32_t, std::size_t>> counts;
    for (std::size_t y = 0; y < kRows; ++y) {
        for (std::size_t x = first; x < first + 8; ++x) {
            const std::uint32_t colour = rgb_key(&retail_rgb[(y * kRetailWidth + x) * 3]);
            auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == colour; });
            if (it == counts.end())
                counts.emplace_back(colour, 1);
            else
                ++it->second;
        }
    }
    // Only a strictly larger count replaces the best, so ties go to the colour seen first.
    std::pair<std::uint32_t, std::size_t> best{0, 0};
    for (const auto& c : counts)
        if (c.second > best.second) best = c;
    return best;
}

// A pure-2D picture framed by one colour on both sides: the gutters take that colour unless the
// background's centre edges show it already.
void paint_pure_2d_border(std::span<const std::uint8_t> retail_rgb, std::vector<std::uint8_t>& background,
                          std::size_t width, std::size_t pad) {
    const auto [left_colour, left_count] = dominant_edge_colour(retail_rgb, 0);
    const auto [right_colour, right_count] = dominant_edge_colour(retail_rgb, kRetailWidth - 8);
    const std::size_t strip = 8 * kRows;
    // Each 8-column strip of 1 792 pixels must hold one colour in at least 1 613 of them (90 %),
    // and the two strips' colours must match.
    if (left_count * 10 < strip * 9 || right_count * 10 < strip * 9 || left_colour != right_colour) return;
    // Counts that colour in the first and last eight columns of the background's centre, 3 584
    // pixels in all. At 2 868 or more matches (about 80 %) nothing is painted.
    std::size_t matching = 0;
    for (std::size_t y = 0; y < kRows; ++y) {
        for (std::size_t x = 0; x < 8; ++x) {
            matching += rgb_key(&background[(y * width + pad + x) * 4]) == left_colour ? 1 : 0;
            matching += rgb_key(&background[(y * width + pad + kRetailWidth - 8 + x) * 4]) == left_colour ? 1 : 0;
        }
    }
    if (matching * 10 > 28671) return;
    // Unpacks the key back into bytes; each narrowing cast keeps the low eight bits of its shift.
    const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(left_colour >> 16),
                                 static_cast<std::uint8_t>(left_colour >> 8), static_cast<std::uint8_t>(left_colour)};
    // Paints every column outside pad..pad+319, so both gutters take the colour whatever the
    // background's width.
    for (std::size_t y = 0; y < kRows; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            if (x >= pad && x < kRetailWidth + pad) continue;
            copy_rgb(&background[(y * width + x) * 4], rgb);
        }
    }
}

// Microseconds since the given point, narrowed to 32 bits.
std::uint32_t elapsed_us(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

// Throws before any work when a size disagrees. The background must be width × 224 RGB bytes (672
// per column). The mask and source maps are optional, but when present hold one entry per retail
// pixel. The underlay's RGB picture and source map come together or not at all.
void check_direct_composite_inputs(const NativeDirectCompositeInputs& in, const NativePresentationLayout& layout) {
    if (in.retail_rgb.size() != kRetailPixels * 3)
        throw std::runtime_error("Native3D direct compositor requires 320x224 RGB retail input");
    if (in.background_rgb.size() != std::size_t{layout.background_width} * 672)
        throw std::runtime_error("Native3D direct compositor MD background width does not match aspect");
    if (!in.foreground_mask.empty() && in.foreground_mask.size() != kRetailPixels)
        throw std::runtime_error("Native3D direct compositor foreground veto mask has wrong size");
    if (!in.foreground_source_map.empty() && in.foreground_source_map.size() != kRetailPixels)
        throw std::runtime_error("Native3D direct compositor foreground source map has wrong size");
    if (in.underlay_rgb.empty() != in.underlay_source_map.empty())
        throw std::runtime_error("Native3D direct compositor foreground underlay is incomplete");
    if (!in.underlay_rgb.empty() &&
        (in.underlay_rgb.size() != kRetailPixels * 3 || in.underlay_source_map.size() != kRetailPixels))
        throw std::runtime_error("Native3D direct compositor foreground underlay has wrong size");
}

NativeCompositeFlags build_direct_composite_images(const NativeDirectCompositeInputs& in,
                                                   const Native3dNativeRenderConfig& config,
                                                   const NativePresentationLayout& layout,
                                                   const NativeCompositeImages& images) {
    check_direct_composite_inputs(in, layout);
    NativeCompositeFlags flags;
    const bool pure_2d = config.pure_2d != 0;
    const bool widescreen = config.aspect == Native3dAspectMode::aspect_16_9;
    // Blackout needs a dark retail picture; in pure-2D mode the background must also be dark.
    flags.blackout = all_dark(in.retail_rgb) && (!pure_2d || all_dark(in.background_rgb));

    // A mask byte of 0x80 or more flags HUD material. With no mask, nothing is flagged.
    const bool hud_flagged =
        std::any_of(in.foreground_mask.begin(), in.foreground_mask.end(), [](std::uint8_t m) { return m >= 0x80; });
    // Only the widescreen path with flagged HUD builds the wide foreground layer. Its width is
    // reported back through retail_width and is later used for the upload.
    if (widescreen && hud_flagged) {
        Native3dWideForegroundLayer layer = build_native3d_wide_foreground_layer(
            in.retail_rgb, in.foreground_mask, in.foreground_source_map, in.underlay_rgb, in.underlay_source_map);
        images.retail_upload = std::move(layer.rgba);
        images.retail_width = layer.width;
        flags.wide_hud = true;
    } else {
        // Otherwise the upload is the retail picture with the mask as alpha: 255 where the mask is
        // nonzero, 0 elsewhere or when there is no mask. The shader's veto treats alpha of at
        // least 0.75 as foreground that replaces the composite.
        images.retail_upload.resize(kRetailPixels * 4);
        for (std::size_t p = 0; p < kRetailPixels; ++p) {
            copy_rgb(&images.retail_upload[p * 4], &in.retail_rgb[p * 3]);
            images.retail_upload[p * 4 + 3] = !in.foreground_mask.empty() && in.foreground_mask[p] != 0 ? 255 : 0;
        }
        images.retail_width = static_cast<std::uint32_t>(kRetailWidth);
    }

    const std::size_t width = layout.background_width;
    // Background alpha stays zero; the gutter repairs below write only RGB.
    images.background_upload.resize(width * kRows * 4);
    for (std::size_t p = 0; p < width * kRows; ++p) {
        copy_rgb(&images.background_upload[p * 4], &in.background_rgb[p * 3]);
        images.background_upload[p * 4 + 3] = 0;
    }

    // A negative origin means the background starts pad columns left of the retail picture, and
    // right_gutter is how far it runs past the right edge. Origin -40 with width 400 gives pad 40
    // and right_gutter 40.
    const std::int64_t origin = layout.background_origin_x;
    const std::int64_t right_gutter =
        origin + static_cast<std::int64_t>(width) - static_cast<std::int64_t>(kRetailWidth);
    const auto pad = static_cast<std::size_t>(std::max<std::int64_t>(0, -origin));
    // The repairs need equal gutters on both sides, which makes width exactly 320 + 2 × pad. They
    // are skipped while the wide HUD layer is in use.
    if (widescreen && !flags.wide_hud && origin < 0 && width > kRetailWidth && -origin == right_gutter) {
        mirror_fill_gutters(images.background_upload, width, pad);
        // With pad at most 159, the retail edge strips 0..pad-1 and 320-pad..319 never overlap.
        // The band repair also needs a mask.
        if (!in.foreground_mask.empty() && pad <= 159)
            repair_opaque_band(in.retail_rgb, in.foreground_mask, images.background_upload, width, pad, flags);
    }
    // Runs after the mirror and band repairs, so it overwrites their gutters whenever the border
    // rule applies.
    if (pure_2d && widescreen && width >= 321 && origin < 0)
        paint_pure_2d_border(in.retail_rgb, images.background_upload, width, pad);
    return flags;
}

// Fits a width × height picture into the client area, centred. The products use 64 bits, and a
// zero client size counts as 1.
NativeAspectRect native_window_blit_rect(std::uint32_t client_width, std::uint32_t client_height, std::uint32_t width,
                                         std::uint32_t height) {
    const std::uint64_t cw = std::max(client_width, 1u);
    const std::uint64_t ch = std::max(client_height, 1u);
    NativeAspectRect rect;
    const std::uint64_t fitted_height = cw * height / width;
    // Window proportionally shorter than the picture: a 1920 × 1080 window with a 1280 × 960
    // picture gives fitted height 1440, which is too tall. The width then becomes 1440 at x = 240,
    // with bars left and right.
    if (ch < fitted_height) {
        const std::uint64_t fitted_width = ch * width / height;
        rect = {static_cast<std::uint32_t>((cw - fitted_width) / 2), 0, static_cast<std::uint32_t>(fitted_width),
                static_cast<std::uint32_t>(ch)};
    } else {
        // Otherwise the bars go above and below: a 1920 × 1200 window with a 1920 × 1080 picture
        // gives y = 60.
        rect = {0, static_cast<std::uint32_t>((ch - fitted_height) / 2), static_cast<std::uint32_t>(cw),
                static_cast<std::uint32_t>(fitted_height)};
    }
    return rect;
}

// Rows are always 224. allocated_width is the caller's record of the texture's width; storage is
// reallocated only when the width changes and is overwritten in place otherwise.
void Native3dOpenGlBackend::Impl::upload_2d_texture(std::uint32_t unit, std::uint32_t texture,
                                                    std::uint32_t& allocated_width, std::uint32_t width,
                                                    const std::vector<std::uint8_t>& pixels) {
    gl.glActiveTexture(GL_TEXTURE0 + unit);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    if (width != allocated_width) {
        gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(kRows), 0,
                        GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        allocated_width = width;
    } else {
        gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(kRows), GL_RGBA,
                           GL_UNSIGNED_BYTE, pixels.data());
    }
}

void Native3dOpenGlBackend::Impl::draw_direct_composite(const Native3dNativeRenderConfig& config,
                                                        const NativePresentationLayout& layout,
                                                        const NativeCompositeFlags& flags, std::uint32_t native_texture,
                                                        std::uint32_t gtao_texture) {
    const std::uint32_t w = config.width;
    const std::uint32_t h = config.height;
    // The triangle covers the whole target and writes every pixel (no blending, no discard).
    if (run_every_pass) {
        gl.glBindFramebuffer(GL_FRAMEBUFFER, present_framebuffer);
        gl.glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
        gl.glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        gl.glClear(GL_COLOR_BUFFER_BIT);
    }
    // The empty-layer variant drops every native read. It is used only when the layer is empty and
    // run_every_pass is off, and its program is built before it is bound.
    const bool empty = layer_empty && !run_every_pass;
    if (empty) build_empty_layer_composite_program();
    begin_fullscreen_pass(present_framebuffer, w, h,
                          empty ? programs.direct_composite_empty_layer : programs.direct_composite);
    const GLenum one_buffer[1] = {GL_COLOR_ATTACHMENT0};
    gl.glDrawBuffers(1, one_buffer);

    const auto& u = empty ? uniforms.direct_composite_empty_layer : uniforms.direct_composite;
    // Units 0 to 6 follow the composite shader's sampler order. The empty-layer program binds them
    // through its own uniform locations.
    bind_texture_unit(0, native_texture, u.native);
    bind_texture_unit(1, retail_texture, u.retail);
    bind_texture_unit(2, background_texture, u.background);
    bind_texture_unit(3, filter2d.filtered_background, u.filtered_2d);
    bind_texture_unit(4, filter2d.filtered_foreground, u.filtered_foreground);
    bind_texture_unit(5, native_aux_texture, u.native_aux);
    // When the GTAO pass returned no texture, the current full-resolution GTAO texture is bound
    // instead, so unit 6 still holds a texture.
    bind_texture_unit(6, gtao_texture != 0 ? gtao_texture : gtao_full.textures[gtao_full.index], u.gtao);
    gl.glUniform1i(u.ao_preset, config.ao_preset);
    // Preset 3 samples a half-size GTAO target, rounded up: a width of 1921 gives 961 texels. The
    // shader's depth- and normal-weighted upsampling derives the grid from this texel size.
    const bool half = config.ao_preset == 3;
    const std::uint32_t gtao_w = half ? std::max(1u, (w + 1) / 2) : w;
    const std::uint32_t gtao_h = half ? std::max(1u, (h + 1) / 2) : h;
    gl.glUniform2f(u.gtao_texel_size, 1.0f / static_cast<float>(gtao_w), 1.0f / static_cast<float>(gtao_h));
    gl.glUniform2f(u.texel_size, 1.0f / static_cast<float>(w), 1.0f / static_cast<float>(h));
    gl.glUniform1i(u.dynamic_shadows, config.dynamic_shadows != Native3dEnhancementMode::off ? 1 : 0);
    // Preset 1 enables classic AO; presets 2 and 3 reach the shader only through ao_preset.
    gl.glUniform1i(u.ambient_occlusion, config.ao_preset == 1 ? 1 : 0);
    // In a blackout the 2D filter's textures go unused, in step with the history reset in
    // composite_direct.
    gl.glUniform1i(u.filtered_2d_active, config.adaptive_2d_filter != 0 && !flags.blackout ? 1 : 0);
    gl.glUniform1i(u.retail_blackout, flags.blackout ? 1 : 0);
    gl.glUniform1i(u.pure_2d, config.pure_2d != 0 ? 1 : 0);
    gl.glUniform1i(u.wide_opaque_band, flags.wide_opaque_band ? 1 : 0);
    gl.glUniform1i(u.wide_opaque_band_y0, static_cast<GLint>(flags.band_y0));
    gl.glUniform1i(u.wide_opaque_band_y1, static_cast<GLint>(flags.band_y1));
    gl.glUniform1i(u.wide_fullscreen_backdrop, flags.wide_fullscreen_backdrop ? 1 : 0);
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    // Converts a pixel rectangle measured from the top-left into fractions measured from the
    // bottom, as the shader's vUv runs. With h = 1080, y = 0 and height 900, the y fraction is 180
    // / 1080.
    auto rect = [&](std::int32_t location, std::uint32_t x, std::uint32_t y, std::uint32_t rw, std::uint32_t rh) {
        gl.glUniform4f(location, static_cast<float>(x) / fw, static_cast<float>(h - y - rh) / fh,
                       static_cast<float>(rw) / fw, static_cast<float>(rh) / fh);
    };
    rect(u.viewport, layout.viewport_x, layout.viewport_y, layout.viewport_width, layout.viewport_height);
    rect(u.safe_viewport, layout.safe_x, layout.safe_y, layout.safe_width, layout.safe_height);
    gl.glUniform1i(u.widescreen, config.aspect == Native3dAspectMode::aspect_16_9 ? 1 : 0);
    gl.glUniform1i(u.wide_hud, flags.wide_hud ? 1 : 0);
    gl.glUniform1i(u.background_origin_x, layout.background_origin_x);
    gl.glUniform1i(u.background_width, static_cast<GLint>(layout.background_width));
    // Three vertices make the single full-screen triangle.
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    // Leaves unit 0 active for the code that follows.
    gl.glActiveTexture(GL_TEXTURE0);
}

void Native3dOpenGlBackend::Impl::blit_to_window(const Native3dNativeRenderConfig& config) {
    const auto [client_w, client_h] = shell.client_size();
    const NativeAspectRect fit = native_window_blit_rect(
        static_cast<std::uint32_t>(client_w), static_cast<std::uint32_t>(client_h), config.width, config.height);
    // Only the bars beside a picture that does not fill the window need the black.
    const bool fills = fit.x == 0 && fit.y == 0 && fit.w == static_cast<std::uint32_t>(client_w) &&
                       fit.h == static_cast<std::uint32_t>(client_h);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glViewport(0, 0, client_w, client_h);
    if (!fills || run_every_pass) {
        gl.glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        gl.glClear(GL_COLOR_BUFFER_BIT);
    }
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, present_framebuffer);
    gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // GL_NEAREST scales without filtering, so pixels of the present target are repeated or
    // dropped, never blended.
    gl.glBlitFramebuffer(0, 0, static_cast<GLint>(config.width), static_cast<GLint>(config.height),
                         static_cast<GLint>(fit.x), static_cast<GLint>(fit.y), static_cast<GLint>(fit.x + fit.w),
                         static_cast<GLint>(fit.y + fit.h), GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // Leaves both read and draw bindings on the default framebuffer, where the overlay is drawn
    // next.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void Native3dOpenGlBackend::Impl::composite_direct(std::span<const std::uint8_t> retail_rgb,
                                                   std::span<const std::uint8_t> background_rgb,
                                                   std::span<const std::uint8_t> foreground_mask,
                                                   std::span<const std::uint32_t> foreground_source_map,
                                                   std::span<const std::uint8_t> underlay_rgb,
                                                   std::span<const std::uint32_t> underlay_source_map,
                                                   const Native3dNativeRenderConfig& config, bool warm_only) {
    const NativePresentationLayout layout = native_presentation_layout(config);
    const NativeDirectCompositeInputs inputs{retail_rgb,   background_rgb,     foreground_mask, foreground_source_map,
                                             underlay_rgb, underlay_source_map};
    // Every size is checked before anything of the backend changes.
    std::uint32_t retail_upload_width = static_cast<std::uint32_t>(kRetailWidth);
    const NativeCompositeFlags flags = build_direct_composite_images(
        inputs, config, layout, NativeCompositeImages{retail_upload, retail_upload_width, background_upload});

    // The retail texture is sent every frame. The background is sent only when its width or bytes
    // differ from the last upload, whose copy is kept for that comparison.
    upload_2d_texture(1, retail_texture, retail_width, retail_upload_width, retail_upload);
    if (layout.background_width != background_width || background_upload != background_last_upload) {
        upload_2d_texture(2, background_texture, background_width, layout.background_width, background_upload);
        background_last_upload = background_upload;
    }
    gl.glActiveTexture(GL_TEXTURE0);

    // A blackout, or a filter that was switched off, drops the temporal history, so the filter
    // restarts without old frames the next time it runs.
    if (flags.blackout) {
        filter2d.history_ready = false;
        filter2d.history_initialised = false;
    } else if (config.adaptive_2d_filter != 0) {
        render_temporal_2d(layout, retail_upload_width, flags.wide_hud, config.pure_2d != 0);
    } else if (filter2d.history_initialised) {
        filter2d.history_ready = false;
        filter2d.history_initialised = false;
    }
    // Warm-only calls stop after the uploads and the 2D filter, drawing and presenting nothing.
    if (warm_only) return;

    // An empty layer is transparent black throughout: the composite shows none of it, nor anything
    // made from it. Anti-aliasing it would copy it, so the layer itself stands in.
    const bool empty = layer_empty && !run_every_pass;
    auto start = std::chrono::steady_clock::now();
    // The post-AA time goes into the smaa field even when AA is skipped for an empty layer.
    const std::uint32_t anti_aliased = empty ? native_color_texture : render_post_aa(config, native_color_texture);
    timings.smaa = elapsed_us(start);
    start = std::chrono::steady_clock::now();
    // Stability and GTAO receive layer_empty itself, not the flag adjusted for run_every_pass.
    const std::uint32_t stable = render_temporal_stability(config, anti_aliased, layer_empty);
    timings.temporal_stability = elapsed_us(start);
    start = std::chrono::steady_clock::now();
    // A zero result makes draw_direct_composite fall back to the full-resolution GTAO texture.
    const std::uint32_t gtao = render_gtao(config, layer_empty);
    timings.gtao = elapsed_us(start);

    start = std::chrono::steady_clock::now();
    // The composite and the blit share one timing, final_compose.
    draw_direct_composite(config, layout, flags, stable, gtao);
    blit_to_window(config);
    timings.final_compose = elapsed_us(start);

    start = std::chrono::steady_clock::now();
    // The overlay is sized to the client area and drawn after the blit, with the default
    // framebuffer still bound.
    const auto [client_w, client_h] = shell.client_size();
    draw_frontend_overlay(static_cast<std::uint32_t>(client_w), static_cast<std::uint32_t>(client_h));
    timings.overlay = elapsed_us(start);

    // The optional hook runs after all drawing and before the swap. The shell reports the swap's
    // own duration.
    if (before_swap) before_swap();
    std::uint32_t swap_us = 0;
    shell.swap_visible(&swap_us);
    timings.swap = swap_us;
}

}  // namespace tolmo
