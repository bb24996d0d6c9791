// The compositor's CPU half: size checks, blackout, the retail and background upload images with
// the 16:9 gutter repairs, and the aspect fit of the window blit.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "native3d/direct_compositor.hpp"
#include "native3d/geometry/native_raster_records.hpp"

namespace tolmo {
namespace {

constexpr std::size_t kPixels = 320 * 224;
using Rgb = std::array<std::uint8_t, 3>;

Native3dNativeRenderConfig composite_config(bool widescreen, bool pure_2d = false) {
    Native3dNativeRenderConfig config;
    config.width = 640;
    config.height = 360;
    config.aspect = widescreen ? Native3dAspectMode::aspect_16_9 : Native3dAspectMode::aspect_4_3;
    config.pure_2d = pure_2d ? 1 : 0;
    return config;
}

// The 2D material of one frame, owned.
struct Frame2d {
    std::uint32_t background_width;
    std::vector<std::uint8_t> retail = std::vector<std::uint8_t>(kPixels * 3, 0);
    std::vector<std::uint8_t> background;
    std::vector<std::uint8_t> mask;
    std::vector<std::uint32_t> sources;
    std::vector<std::uint8_t> underlay;
    std::vector<std::uint32_t> underlay_sources;

    explicit Frame2d(std::uint32_t width) : background_width(width), background(std::size_t{width} * 224 * 3, 0) {}

    void retail_pixel(std::size_t x, std::size_t y, Rgb c) {
        for (std::size_t k = 0; k < 3; ++k) retail[(y * 320 + x) * 3 + k] = c[k];
    }
    void background_pixel(std::size_t x, std::size_t y, Rgb c) {
        for (std::size_t k = 0; k < 3; ++k) background[(y * background_width + x) * 3 + k] = c[k];
    }
    void mask_rows(std::size_t first, std::size_t last, std::uint8_t value) {
        if (mask.empty()) mask.assign(kPixels, 0);
        for (std::size_t y = first; y <= last; ++y)
            for (std::size_t x = 0; x < 320; ++x) mask[y * 320 + x] = value;
    }
    NativeDirectCompositeInputs inputs() const {
        return {retail, background, mask, sources, underlay, underlay_sources};
    }
};

// Upload images and the flags of one build.
struct Built {
    std::vector<std::uint8_t> retail;
    std::uint32_t retail_width = 0;
    std::vector<std::uint8_t> background;
    NativeCompositeFlags flags;

    Rgb background_at(std::size_t x, std::size_t y, std::size_t width) const {
        const std::size_t k = (y * width + x) * 4;
        return {background[k], background[k + 1], background[k + 2]};
    }
};

Built build(const Frame2d& frame, const Native3dNativeRenderConfig& config) {
    Built out;
    out.flags = build_direct_composite_images(frame.inputs(), config, native_presentation_layout(config),
                                              NativeCompositeImages{out.retail, out.retail_width, out.background});
    return out;
}

// Each case makes exactly one more input valid than the case before it, so the expected message
// shows the order of the checks: retail size, then background width, then mask, then source map,
// then underlay pairing and sizes. Each case starts from sentinel retail {1,2,3}, background {4,5}
// and width 7, so a failing build must leave all three untouched.
TEST(DirectCompositor, SizeErrorsLeaveTheImagesAlone) {
    const auto config = composite_config(true);
    // bg holds 428 * 224 * 3 = 287 616 bytes, the 16:9 width this config needs; bad_bg uses the
    // 4:3 width of 320, which 16:9 rejects.
    const std::vector<std::uint8_t> rgb(kPixels * 3), bg(428 * 672), bad_bg(320 * 672), mask(kPixels),
        short_bytes(kPixels - 1), short_rgb(kPixels * 3 - 3), none;
    const std::vector<std::uint32_t> map(kPixels), short_map(kPixels - 1), no_map;
    struct Case {
        NativeDirectCompositeInputs inputs;
        const char* message;
    };
    const Case cases[] = {
        {{short_rgb, bad_bg, short_bytes, short_map, rgb, no_map},
         "Native3D direct compositor requires 320x224 RGB retail input"},
        {{rgb, bad_bg, short_bytes, short_map, rgb, no_map},
         "Native3D direct compositor MD background width does not match aspect"},
        {{rgb, bg, short_bytes, short_map, rgb, no_map},
         "Native3D direct compositor foreground veto mask has wrong size"},
        {{rgb, bg, mask, short_map, rgb, no_map}, "Native3D direct compositor foreground source map has wrong size"},
        {{rgb, bg, none, no_map, rgb, no_map}, "Native3D direct compositor foreground underlay is incomplete"},
        {{rgb, bg, mask, map, none, map}, "Native3D direct compositor foreground underlay is incomplete"},
        {{rgb, bg, mask, map, short_rgb, map}, "Native3D direct compositor foreground underlay has wrong size"},
        {{rgb, bg, mask, map, rgb, short_map}, "Native3D direct compositor foreground underlay has wrong size"},
    };
    // The sentinels are fresh for every case, so a write made in one case cannot hide a write made
    // in the next.
    for (const Case& c : cases) {
        std::vector<std::uint8_t> retail{1, 2, 3}, background{4, 5};
        std::uint32_t width = 7;
        try {
            build_direct_composite_images(c.inputs, config, native_presentation_layout(config),
                                          NativeCompositeImages{retail, width, background});
            ADD_FAILURE() << "no error, expected " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(retail, (std::vector<std::uint8_t>{1, 2, 3})) << c.message;
        EXPECT_EQ(background, (std::vector<std::uint8_t>{4, 5})) << c.message;
        EXPECT_EQ(width, 7u) << c.message;
    }
}

TEST(DirectCompositor, BackgroundWidthMustMatchTheAspect) {
    // The widths are swapped on purpose: 16:9 is tried with the 4:3 width of 320, and 4:3 with the
    // 16:9 width of 428. Both pairings must throw.
    for (const auto& [widescreen, width] : {std::pair{true, 320u}, std::pair{false, 428u}}) {
        Frame2d frame(width);
        try {
            build(frame, composite_config(widescreen));
            ADD_FAILURE() << "accepted " << width;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Native3D direct compositor MD background width does not match aspect");
        }
    }
}

// From the table: outside pure 2D only the retail bytes matter, so a background byte of 200 still
// gives blackout. In pure 2D a background byte above 2 (3 or 200) also prevents it, and
// {0,200,true} shows the background check holds even when the retail bytes are 0.
TEST(DirectCompositor, BlackoutWhenEveryRetailByteIsAtMostTwo) {
    struct Case {
        std::uint8_t retail_byte;
        std::uint8_t background_byte;
        bool pure_2d;
        bool blackout;
    };
    const Case cases[] = {
        {2, 0, false, true}, {3, 0, false, false}, {2, 200, false, true},
        {2, 2, true, true},  {2, 3, true, false},  {0, 200, true, false},
    };
    for (const Case& c : cases) {
        Frame2d frame(320);
        // Every byte is 1, below the limit of 2, so the byte written next alone decides the retail
        // half.
        std::fill(frame.retail.begin(), frame.retail.end(), 1);
        frame.retail[kPixels * 3 - 1] = c.retail_byte;  // the very last byte decides
        // A single byte in the middle of the background is enough to test the pure 2D background
        // condition.
        frame.background[frame.background.size() / 2] = c.background_byte;
        EXPECT_EQ(build(frame, composite_config(false, c.pure_2d)).flags.blackout, c.blackout)
            << int(c.retail_byte) << " " << int(c.background_byte) << " " << c.pure_2d;
    }
}

// With a mask that is all zero, the 16:9 retail upload stays at 320 wide and every alpha is 0. The
// colour, 250, is still copied in.
TEST(DirectCompositor, OneHudByteSwitchesTheWideRetailUploadToTheHudLayer) {
    Frame2d frame(428);
    frame.retail_pixel(12, 30, {250, 250, 250});
    frame.mask.assign(kPixels, 0);
    auto plain = build(frame, composite_config(true));
    EXPECT_FALSE(plain.flags.wide_hud);
    EXPECT_EQ(plain.retail_width, 320u);
    ASSERT_EQ(plain.retail.size(), kPixels * 4);
    for (std::size_t p = 0; p < kPixels; ++p) ASSERT_EQ(plain.retail[p * 4 + 3], 0) << p;
    EXPECT_EQ(plain.retail[(30 * 320 + 12) * 4], 250);

    // The single mask byte 0x80 under the lit pixel switches the retail upload to 428 wide. The
    // pixel keeps x = 12 there and is not shifted by the 54-column gutter.
    frame.mask[30 * 320 + 12] = 0x80;
    const auto hud = build(frame, composite_config(true));
    EXPECT_TRUE(hud.flags.wide_hud);
    EXPECT_EQ(hud.retail_width, 428u);
    ASSERT_EQ(hud.retail.size(), 428u * 224 * 4);
    EXPECT_EQ(hud.retail[(30 * 428 + 12) * 4 + 3], 255) << "a left-third digit stays at the left edge";

    // The same retail and mask under 4:3 never set wide_hud, but the pixel still gets alpha 255 in
    // the 320-wide upload.
    Frame2d four_three(320);
    four_three.retail = frame.retail;
    four_three.mask = frame.mask;
    const auto narrow = build(four_three, composite_config(false));
    EXPECT_FALSE(narrow.flags.wide_hud);
    EXPECT_EQ(narrow.retail[(30 * 320 + 12) * 4 + 3], 255);
}

// A 16:9 background is 54 + 320 + 54 columns. From the table, the left gutter mirrors the right
// one when at least 28 of the right gutter's 54 columns are lit and at most 5 of the left gutter's
// are. 27 lit on the right, or 6 lit on the left, leaves the left gutter as it was.
TEST(DirectCompositor, AnEmptyGutterMirrorsALitOne) {
    struct Case {
        std::size_t right_lit_columns;  // of the 54
        std::size_t left_lit_columns;
        bool mirrored_left;
    };
    const Case cases[] = {{54, 0, true}, {28, 5, true}, {27, 0, false}, {28, 6, false}, {27, 27, false}};
    for (const Case& c : cases) {
        Frame2d frame(428);
        for (std::size_t y = 0; y < 224; ++y) {
            for (std::size_t x = 0; x < c.right_lit_columns; ++x)
                frame.background_pixel(427 - x, y, {std::uint8_t(100 + x), 50, std::uint8_t(y)});
            for (std::size_t x = 0; x < c.left_lit_columns; ++x) frame.background_pixel(x, y, {9, 9, 9});
        }
        const auto out = build(frame, composite_config(true));
        // Column 0 mirrors column 427, column 3 column 424.
        const Rgb expected = c.mirrored_left ? Rgb{100, 50, 7} : (c.left_lit_columns > 0 ? Rgb{9, 9, 9} : Rgb{0, 0, 0});
        EXPECT_EQ(out.background_at(0, 7, 428), expected) << c.right_lit_columns << " " << c.left_lit_columns;
    }
    // And the other way round.
    Frame2d frame(428);
    for (std::size_t y = 0; y < 224; ++y)
        for (std::size_t x = 0; x < 54; ++x) frame.background_pixel(x, y, {std::uint8_t(x), 1, 200});
    const auto out = build(frame, composite_config(true));
    EXPECT_EQ(out.background_at(427, 0, 428), (Rgb{0, 1, 200}));
    EXPECT_EQ(out.background_at(374, 0, 428), (Rgb{53, 1, 200}));
    // Not in 4:3, and not with a HUD layer.
    Frame2d hud(428);
    for (std::size_t y = 0; y < 224; ++y)
        for (std::size_t x = 0; x < 54; ++x) hud.background_pixel(x, y, {30, 1, 200});
    hud.mask.assign(kPixels, 0);
    // 0x81 carries the 0x80 bit that turned on the HUD layer in the test above. With that layer
    // on, the lit left gutter is not mirrored and column 427 stays black.
    hud.mask[0] = 0x81;
    EXPECT_EQ(build(hud, composite_config(true)).background_at(427, 0, 428), (Rgb{0, 0, 0}));
}

// A frame whose rows first..last are fully covered by foreground, with flat edge strips.
Frame2d band_frame(std::size_t first, std::size_t last) {
    Frame2d frame(428);
    frame.mask_rows(first, last, 0x01);
    for (std::size_t y = 0; y < 224; ++y) {
        for (std::size_t x = 0; x < 320; ++x) {
            const Rgb c = x < 160 ? Rgb{40, 80, std::uint8_t(y)} : Rgb{90, 10, std::uint8_t(y)};
            frame.retail_pixel(x, y, c);
        }
    }
    return frame;
}

TEST(DirectCompositor, OpaqueBandNeedsMoreThan112FullRowsWithFlatStrips) {
    // Row colours vary with y, so a strip over the band's rows holds one colour per row: keep the
    // band's strips under 17 colours by giving rows 0..9 of the band one colour.
    auto flat_strips = [](Frame2d& f, std::size_t first, std::size_t last) {
        for (std::size_t y = first; y <= last; ++y)
            for (std::size_t x = 0; x < 320; ++x) f.retail_pixel(x, y, x < 160 ? Rgb{40, 80, 3} : Rgb{90, 10, 3});
    };
    // Rows 20..131 are 112 full rows, one short of the 113 that rows 20..132 give, and that one
    // row turns the band on.
    Frame2d run112 = band_frame(20, 131);
    flat_strips(run112, 20, 131);
    EXPECT_FALSE(build(run112, composite_config(true)).flags.wide_opaque_band);

    Frame2d run113 = band_frame(20, 132);
    flat_strips(run113, 20, 132);
    const auto band = build(run113, composite_config(true));
    EXPECT_TRUE(band.flags.wide_opaque_band);
    // band_y0 and band_y1 are both inclusive: 20 and 132 are the first and last masked rows.
    EXPECT_EQ(band.flags.band_y0, 20u);
    EXPECT_EQ(band.flags.band_y1, 132u);
    // The gutters of a full row continue the retail edges.
    EXPECT_EQ(band.background_at(0, 60, 428), (Rgb{40, 80, 3}));
    EXPECT_EQ(band.background_at(427, 60, 428), (Rgb{90, 10, 3}));

    // Seventeen colours in the left strip reject it.
    Frame2d busy = run113;
    // Pixels 0..16 of row 40 get 17 distinct colours {k,200,200}. That makes the left strip too
    // busy. The band is dropped, its bounds reset to 0, and the gutters stay black.
    for (std::size_t k = 0; k < 17; ++k) busy.retail_pixel(k, 40, {std::uint8_t(k), 200, 200});
    const auto rejected = build(busy, composite_config(true));
    EXPECT_FALSE(rejected.flags.wide_opaque_band);
    EXPECT_FALSE(rejected.flags.wide_fullscreen_backdrop);
    EXPECT_EQ(rejected.flags.band_y0, 0u);
    EXPECT_EQ(rejected.flags.band_y1, 0u);
    EXPECT_EQ(rejected.background_at(0, 60, 428), (Rgb{0, 0, 0}));
    // Sixteen do not.
    Frame2d sixteen = run113;
    // 15 new colours plus the {40,80,3} left in the rest of the strip make 16, which is still
    // accepted.
    for (std::size_t k = 0; k < 15; ++k) sixteen.retail_pixel(k, 40, {std::uint8_t(k), 200, 200});
    EXPECT_TRUE(build(sixteen, composite_config(true)).flags.wide_opaque_band);

    // A band over the whole height is a band, never a backdrop.
    Frame2d whole = band_frame(0, 223);
    flat_strips(whole, 0, 223);
    const auto all = build(whole, composite_config(true));
    EXPECT_TRUE(all.flags.wide_opaque_band);
    EXPECT_EQ(all.flags.band_y0, 0u);
    EXPECT_EQ(all.flags.band_y1, 223u);
    EXPECT_FALSE(all.flags.wide_fullscreen_backdrop);
}

TEST(DirectCompositor, SimpleRowsAroundABandRebuildTheBackdropAsItsMirror) {
    // The band covers rows 50..162, which is 113 rows.
    Frame2d frame = band_frame(50, 162);
    // Pixel 0 of each band row gets {1,2,3}. With the 8 values of y % 8, that keeps each strip at
    // 9 colours.
    for (std::size_t y = 50; y <= 162; ++y) frame.retail_pixel(0, y, {1, 2, 3});  // < 17 colours per strip
    for (std::size_t y = 0; y < 224; ++y)
        for (std::size_t x = 0; x < 320; ++x)
            if (x != 0) frame.retail_pixel(x, y, {std::uint8_t(x < 160 ? 40 : 90), 80, std::uint8_t(y % 8)});
    const auto out = build(frame, composite_config(true));
    ASSERT_TRUE(out.flags.wide_opaque_band);
    EXPECT_TRUE(out.flags.wide_fullscreen_backdrop);
    // Row 49 mirrors retail row 50, row 0 row 99; row 163 repeats row 162, row 223 row 102.
    struct Case {
        std::size_t row;
        std::size_t retail_row;
    };
    for (const Case c : {Case{49, 50}, Case{0, 99}, Case{163, 162}, Case{223, 102}}) {
        // Column 254 is retail column 200, in the right half. Column 20 lies in the left gutter
        // and column 400 in the right gutter, so the backdrop fills both gutters with the colour
        // of the nearer retail half.
        EXPECT_EQ(out.background_at(54 + 200, c.row, 428), (Rgb{90, 80, std::uint8_t(c.retail_row % 8)})) << c.row;
        EXPECT_EQ(out.background_at(20, c.row, 428), (Rgb{40, 80, std::uint8_t(c.retail_row % 8)})) << c.row;
        EXPECT_EQ(out.background_at(400, c.row, 428), (Rgb{90, 80, std::uint8_t(c.retail_row % 8)})) << c.row;
    }
    // A busy row next to the band keeps the backdrop off.
    Frame2d busy = frame;
    // Row 60 gets 17 distinct colours at columns 100..116, away from the edge strips. The band
    // survives, but the backdrop is turned off.
    for (std::size_t x = 0; x < 17; ++x) busy.retail_pixel(100 + x, 60, {std::uint8_t(x), 7, 7});
    const auto kept = build(busy, composite_config(true));
    EXPECT_TRUE(kept.flags.wide_opaque_band);
    EXPECT_FALSE(kept.flags.wide_fullscreen_backdrop);
}

TEST(DirectCompositor, PureTwoDBorderColourFillsTheGuttersUnlessTheCentreShowsIt) {
    const Rgb border{30, 60, 90};
    // The retail frame has a uniform border in both 8-column strips; the background shows it on
    // `matching` of the 3 584 centre-edge pixels.
    auto frame_with = [&](std::size_t matching) {
        Frame2d frame(428);
        for (std::size_t y = 0; y < 224; ++y) {
            for (std::size_t x = 0; x < 320; ++x)
                frame.retail_pixel(x, y, (x < 8 || x >= 312) ? border : Rgb{200, 0, 0});
        }
        std::size_t placed = 0;
        // Matching pixels are placed row by row from row 0, at background columns 54..61 and
        // 366..373. These are the retail strips x < 8 and x ≥ 312, shifted right by the 54-column
        // gutter.
        for (std::size_t y = 0; y < 224 && placed < matching; ++y) {
            for (std::size_t x = 0; x < 16 && placed < matching; ++x, ++placed)
                frame.background_pixel(x < 8 ? 54 + x : 54 + 304 + x, y, border);
        }
        return frame;
    };
    struct Case {
        std::size_t matching;
        bool pure_2d;
        bool painted;
    };
    // 2867 of the 3 584 matching pixels still lets the gutters be painted; 2868 stops it, so the
    // cut lies just above 80 %. Outside pure 2D nothing is painted.
    for (const Case c : {Case{2867, true, true}, Case{2868, true, false}, Case{0, true, true}, Case{0, false, false}}) {
        const auto out = build(frame_with(c.matching), composite_config(true, c.pure_2d));
        const Rgb expected = c.painted ? border : Rgb{0, 0, 0};
        EXPECT_EQ(out.background_at(0, 100, 428), expected) << c.matching;
        EXPECT_EQ(out.background_at(427, 223, 428), expected) << c.matching;
        // Byte 3 is the alpha of background pixel 0, which painting leaves at 0.
        EXPECT_EQ(out.background[3], 0) << "alpha stays 0";
    }
    // One strip under 90 % of the colour: nothing.
    Frame2d weak = frame_with(0);
    // Rows 0..22 of the left strip are changed, so 184 of its 1 792 pixels differ. The remaining 1
    // 608 are about 89.7 % of the strip, under the 90 % it needs.
    for (std::size_t y = 0; y < 23; ++y)
        for (std::size_t x = 0; x < 8; ++x) weak.retail_pixel(x, y, {1, 1, 1});
    EXPECT_EQ(build(weak, composite_config(true, true)).background_at(0, 100, 428), (Rgb{0, 0, 0}));
}

TEST(DirectCompositor, WindowBlitFitsTheTargetsAspect) {
    struct Case {
        std::uint32_t cw, ch, w, h;
        NativeAspectRect rect;
    };
    // Read by the numbers as x, y, width, height. 4:3 in 1920x1080 is 1440 wide at x = (1920 -
    // 1440) / 2 = 240. 16:9 in 1280x1024 is 720 high at y = 152. For 641x360, x = 161 / 2 = 80,
    // rounded down. A zero or 1x1 target gives width 1 and height 0.
    const Case cases[] = {
        {1920, 1080, 1280, 960, {240, 0, 1440, 1080}},
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {1280, 1024, 1280, 720, {0, 152, 1280, 720}},
        {640, 480, 640, 360, {0, 60, 640, 360}},
        {641, 360, 480, 360, {80, 0, 480, 360}},
        {0, 0, 320, 224, {0, 0, 1, 0}},
        {1, 1, 4, 2, {0, 0, 1, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(native_window_blit_rect(c.cw, c.ch, c.w, c.h), c.rect)
            << c.cw << "x" << c.ch << " " << c.w << "x" << c.h;
}

}  // namespace
}  // namespace tolmo
