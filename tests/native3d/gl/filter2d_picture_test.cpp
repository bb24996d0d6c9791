/*
 * Runs a 16:9 2D scene through the adaptive 2D filter and checks the result against a golden PNG.
 * background_picture renders a busy VDP scene 428 columns wide and paints a checkered cloud over
 * it; retail_picture draws outlined HUD digits and a striped sprite that moves 4 pixels a frame.
 * Three retail frames are filtered in turn over the one background. The filtered foreground and
 * background are read back, joined with a premultiplied over into one picture, and written to the
 * test output directory. That picture is compared with the golden at 2/255 per channel, allowing
 * one pixel in a thousand beyond that, and a diff image is written only on failure.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/md_vdp.hpp"
#include "native3d/adaptive_2d_filter.hpp"
#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/gl/gl_test_support.hpp"
#include "native3d/gl/png_file.hpp"
#include "support/md_vdp_scene.hpp"

namespace tolmo {
namespace {

using namespace gltest;

// Reads an 8-bit RGBA PNG, top row first; empty when the file is missing or not such a PNG.
std::vector<std::uint8_t> read_png_rgba(const std::filesystem::path& path, std::uint32_t& width,
                                        std::uint32_t& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // On a failed read width and height are left untouched.
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return {};
    // Asking for PNG_FORMAT_RGBA has libpng convert the input to 8-bit RGBA, so PNG_IMAGE_SIZE is
    // width * height * 4.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    // A row stride of 0 lets libpng use the minimal stride, top row first.
    if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) return {};
    width = image.width;
    height = image.height;
    return rgba;
}

// Bottom-up rows for the writer from top-down rows.
std::vector<std::uint8_t> flip_rows(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> out(rgba.size());
    const std::size_t row = std::size_t{w} * 4;
    for (std::uint32_t y = 0; y < h; ++y)
        std::copy_n(rgba.begin() + std::ptrdiff_t(y * row), row, out.begin() + std::ptrdiff_t((h - 1 - y) * row));
    return out;
}

constexpr std::uint32_t kSw = 428;
constexpr std::uint32_t kSh = 224;

// The Mega Drive background at the 16:9 presentation width, drawn by the VDP renderer, with a
// dithered bright cloud painted over its upper right.
std::vector<std::uint8_t> background_picture() {
    testing::MdVdpScene scene;
    testing::build_busy_scene(scene);
    scene.sprite(0, -200, -200, 1, 1, 0, 0);  // no sprites in the background layer
    // -54 is half of 428 - 320.
    const MdSemanticRegion region = render_md_frame_semantic_region(scene.state(), -54, kSw, kSh);
    std::vector<std::uint8_t> rgba(std::size_t{kSw} * kSh * 4, 0);
    for (std::size_t i = 0; i < region.pixels.size(); ++i) {
        // Only the low 6 bits of the colour pick one of the 64 CRAM entries; alpha stays 0.
        const MdRgb c = md_cram_rgb(scene.state().cram[region.pixels[i].color & 63]);
        rgba[i * 4] = c.r, rgba[i * 4 + 1] = c.g, rgba[i * 4 + 2] = c.b;
    }
    // The cloud spans x 250..409 and y 24..109 and narrows downward. At row y, columns within (y -
    // 24) / 3 of either side are skipped, so row 54 skips x 250..259 and 400..409.
    for (std::uint32_t y = 24; y < 110; ++y) {
        for (std::uint32_t x = 250; x < 410; ++x) {
            const bool edge = (x - 250) * 3 < (y - 24) || (409 - x) * 3 < (y - 24);
            if (edge) continue;
            // An even x + y gets the lighter shade, giving a one-pixel checkerboard.
            const bool on = (x + y) % 2 == 0;
            std::uint8_t* p = &rgba[(std::size_t{y} * kSw + x) * 4];
            p[0] = on ? 236 : 182, p[1] = on ? 240 : 192, p[2] = on ? 248 : 214;
        }
    }
    return rgba;
}

// The retail layer: HUD digits (white with a black outline, mask set) along the top and a striped
// sprite that moves four pixels a frame.
std::vector<std::uint8_t> retail_picture(int frame) {
    // Three 5x7 glyphs with '#' as ink; the six HUD digits cycle through them by d % 3.
    static const char* digits[3][7] = {
        {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."},
        {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."},
        {".###.", "#...#", "....#", "..##.", ".#...", "#....", "#####"},
    };
    std::vector<std::uint8_t> rgba(std::size_t{320} * kSh * 4, 0);
    // put ignores points outside 320x224 and sets alpha 255, so every pixel it never touches stays
    // transparent black.
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        if (x < 0 || y < 0 || x >= 320 || y >= int(kSh)) return;
        std::uint8_t* p = &rgba[(std::size_t(y) * 320 + x) * 4];
        p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    };
    for (int d = 0; d < 6; ++d) {
        const int ox = 12 + d * 8, oy = 10;
        const auto& glyph = digits[d % 3];
        // The loops reach one pixel past the glyph on every side so the outline can go there. near
        // is set when any pixel of the 3x3 neighbourhood is ink, and outline pixels are those near
        // ink but not ink.
        for (int y = -1; y <= 7; ++y) {
            for (int x = -1; x <= 5; ++x) {
                bool ink = false, near = false;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int gx = x + dx, gy = y + dy;
                        if (gx >= 0 && gy >= 0 && gx < 5 && gy < 7 && glyph[gy][gx] == '#') near = true;
                    }
                if (x >= 0 && y >= 0 && x < 5 && y < 7) ink = glyph[y][x] == '#';
                if (ink)
                    put(ox + x, oy + y, 255, 255, 255);
                else if (near)
                    put(ox + x, oy + y, 0, 0, 0);
            }
        }
    }
    // The sprite starts at x 120, 124 and 128 in frames 0, 1 and 2.
    const int sx = 120 + 4 * frame, sy = 150;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 24; ++x) {
            const bool border = x == 0 || y == 0 || x == 23 || y == 15;
            if (border)
                put(sx + x, sy + y, 20, 20, 20);
            else if ((x / 3) % 2 == 0)
                put(sx + x, sy + y, 230, 60, 40);
            else
                put(sx + x, sy + y, 250, 210, 60);
        }
    }
    return rgba;
}

TEST(Filter2dPicture, HudOverTheVdpBackgroundIn16x9MatchesTheGolden) {
    Native3dOpenGlBackend backend;
    auto& impl = backend.impl();
    auto config = target_config(640, 360);
    config.aspect = Native3dAspectMode::aspect_16_9;
    impl.ensure_target(config);
    const NativePresentationLayout layout = native_presentation_layout(config);
    const Qz2dSizes sizes = qz2d_sizes(layout);
    // For 640x360 in 16:9 the filter target is 642x360; the readbacks and the golden use this
    // size.
    ASSERT_EQ(sizes.target_width, 642u);
    ASSERT_EQ(sizes.target_height, 360u);

    // The background is set once; only the retail upload changes from frame to frame.
    impl.background_upload = background_picture();
    for (int frame = 0; frame < 3; ++frame) {
        impl.retail_upload = retail_picture(frame);
        impl.render_temporal_2d(layout, 320, false, false);
    }
    const std::uint32_t w = sizes.target_width, h = sizes.target_height;
    const auto background = read_rgba8(impl, impl.filter2d.filtered_background, w, h);
    const auto foreground = read_rgba8(impl, impl.filter2d.filtered_foreground, w, h);
    // The premultiplied foreground over the background, as the picture a player sees.
    std::vector<std::uint8_t> picture(background.size());
    // The over is fg + bg * (255 - a) / 255, rounded to nearest and capped at 255. For fg 100, a
    // 128, bg 200 that is 100 + 25527 / 255 = 200.
    for (std::size_t i = 0; i < picture.size(); i += 4) {
        const int a = foreground[i + 3];
        for (int c = 0; c < 3; ++c)
            picture[i + c] = static_cast<std::uint8_t>(
                std::min(255, foreground[i + c] + (background[i + c] * (255 - a) + 127) / 255));
        picture[i + 3] = 255;
    }
    const auto out_dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "native3d";
    // picture already has the golden's top-first row order, so it is compared as it stands. Only
    // the writer, which takes bottom-up rows, gets a flipped copy.
    write_png_rgba_bottom_up(out_dir / "filter2d_hud_16x9.png", w, h, flip_rows(picture, w, h));

    std::uint32_t gw = 0, gh = 0;
    const auto golden_path = std::filesystem::path(TOLMO_SOURCE_DIR) / "tests/native3d/golden/filter2d_hud_16x9.png";
    const auto golden = read_png_rgba(golden_path, gw, gh);
    // If the golden cannot be read the test stops here.
    ASSERT_FALSE(golden.empty()) << "no golden at " << golden_path;
    ASSERT_EQ(gw, w);
    ASSERT_EQ(gh, h);
    std::vector<std::uint8_t> diff(picture.size(), 0);
    std::size_t beyond = 0;
    for (std::size_t p = 0; p < picture.size(); p += 4) {
        int worst = 0;
        // worst is the largest RGB difference; alpha is not compared.
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(picture[p + c]) - int(golden[p + c])));
        if (worst > 2) ++beyond;
        // Each step of difference adds 16 to the diff's red, so a gap of 16 or more shows as 255.
        diff[p] = static_cast<std::uint8_t>(std::min(255, worst * 16));
        diff[p + 3] = 255;
    }
    // 642 * 360 / 1000 = 231 pixels may lie beyond the tolerance.
    const std::size_t allowed = std::size_t{w} * h / 1000;
    if (beyond > allowed) write_png_rgba_bottom_up(out_dir / "filter2d_hud_16x9_diff.png", w, h, flip_rows(diff, w, h));
    EXPECT_LE(beyond, allowed) << "pixels beyond 2/255 of the golden; diff in filter2d_hud_16x9_diff.png";
}

}  // namespace
}  // namespace tolmo
