// The composite pass: pixel facts of the viewport, blackout, pure-2D, foreground veto and backdrop,
// and its agreement with a CPU port for shadows, classic AO and GTAO.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "native3d/direct_compositor.hpp"
#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/gl/composite_reference.hpp"
#include "native3d/gl/gl_test_support.hpp"

namespace tolmo {
namespace {

using namespace gltest;
using Rgba = std::array<std::uint8_t, 4>;

// Target size in pixels. The 320x224 retail image maps onto it by a factor of 5 across and 224/48
// down. So retail columns 0..39 land on target columns 0..7.
constexpr int kW = 64;
constexpr int kH = 48;
// The floor's inverse depth and a nearer box's (12.5 % nearer), both exact in half precision.
constexpr float kFloorDepth = 0.03125f;
constexpr float kBoxDepth = 0.03515625f;

// run() uploads these CPU-side images on every call, and differences_from_port builds the CPU
// port's inputs from the same images. A test can therefore edit native, aux, retail, background or
// config before run(), and the GPU and the port see the same data.
struct CompositeShader : ::testing::Test {
    Native3dOpenGlBackend backend;
    Native3dOpenGlBackend::Impl& impl = backend.impl();
    Native3dNativeRenderConfig config = target_config(kW, kH);
    // RGBA8 colour, four bytes per pixel at index (y * kW + x) * 4. Left at zero, the right half
    // keeps colour 0 everywhere, the vehicle included.
    std::vector<std::uint8_t> native = std::vector<std::uint8_t>(std::size_t{kW} * kH * 4, 0);
    // Four floats per pixel in the same layout as native. Channel 2 is the inverse depth that the
    // quad test in differences_from_port compares. The right half stays all zero except the
    // vehicle.
    std::vector<float> aux = std::vector<float>(std::size_t{kW} * kH * 4, 0.0f);
    std::uint32_t background_width = 320;
    // The retail image is always 320x224; only the background width changes, through
    // set_background.
    std::vector<std::uint8_t> retail = std::vector<std::uint8_t>(std::size_t{320} * 224 * 4, 0);
    std::vector<std::uint8_t> background;

    void SetUp() override {
        // ensure_target builds the target from this config, so the 2D filter is already off when
        // the target is made.
        config.adaptive_2d_filter = 0;
        impl.ensure_target(config);
        // The left half is covered 3D floor with a nearer box around a pit of floor; a shadow-casting
        // vehicle stands on the uncovered right half.
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                float* a = &aux[(std::size_t(y) * kW + x) * 4];
                std::uint8_t* n = &native[(std::size_t(y) * kW + x) * 4];
                // Every left-half pixel gets the same native colour and floor aux values. The box
                // ring raises channel 0 and takes the nearer depth. The 4x4 pit at x 14..17, y
                // 22..25 keeps floor depth, so it is floor walled in by nearer box on all four
                // sides.
                if (x < 32) {
                    n[0] = 200, n[1] = 100, n[2] = 50, n[3] = 255;
                    a[0] = 0.5f, a[1] = 0.5f, a[2] = kFloorDepth, a[3] = 0.5f;
                    const bool box = x >= 8 && x <= 23 && y >= 16 && y <= 31;
                    const bool pit = x >= 14 && x <= 17 && y >= 22 && y <= 25;
                    if (box && !pit) a[0] = 0.85f, a[2] = kBoxDepth;
                } else if (x >= 40 && x <= 45 && y >= 30 && y <= 35) {
                    a[0] = 0.5f, a[1] = 0.5f, a[2] = kBoxDepth, a[3] = 1.0f;
                }
            }
        }
        // The retail image: a blue field with no foreground but one green block at the top left.
        for (int y = 0; y < 224; ++y) {
            for (int x = 0; x < 320; ++x) {
                std::uint8_t* p = &retail[(std::size_t(y) * 320 + x) * 4];
                // The block has alpha 255 and the rest of the field alpha 0, so only the block's
                // pixels are foreground.
                const bool block = x < 40 && y < 40;
                p[0] = block ? 10 : 60, p[1] = block ? 220 : 60, p[2] = block ? 10 : 200, p[3] = block ? 255 : 0;
            }
        }
        // The default background matches the 320-wide retail image; the 16:9 test replaces it with
        // a 428-wide one.
        set_background(320);
    }

    // A background of the given width with a horizontal gradient.
    void set_background(std::uint32_t width) {
        background_width = width;
        background.assign(std::size_t{width} * 224 * 4, 0);
        for (std::size_t y = 0; y < 224; ++y)
            for (std::size_t x = 0; x < width; ++x) {
                std::uint8_t* p = &background[(y * width + x) * 4];
                p[0] = static_cast<std::uint8_t>(x / 2), p[1] = 80, p[2] = 120, p[3] = 0;
            }
    }

    // Every image is uploaded again before the draw, so each call starts from the fixture's
    // current vectors. A gtao_texture of 0, the GL name of no texture, is what every test passes
    // except the GTAO one.
    std::vector<std::uint8_t> run(const NativeCompositeFlags& flags, std::uint32_t gtao_texture = 0) {
        upload_rgba8(impl, impl.native_color_texture, kW, kH, native);
        upload_rgba_float(impl, impl.native_aux_texture, kW, kH, aux);
        upload_rgba8(impl, impl.retail_texture, 320, 224, retail);
        impl.gl.glBindTexture(GL_TEXTURE_2D, impl.background_texture);
        impl.gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(background_width), 224, 0, GL_RGBA,
                             GL_UNSIGNED_BYTE, background.data());
        // Kept in step with the texture just uploaded, because set_background can change the width
        // between calls.
        impl.background_width = background_width;
        impl.draw_direct_composite(config, native_presentation_layout(config), flags, impl.native_color_texture,
                                   gtao_texture);
        return read_rgba8(impl, impl.present_texture, kW, kH);
    }

    // The images are stored as pointers, so the Image arguments must outlive the returned struct,
    // as they do inside differences_from_port.
    CompositeReferenceInputs reference_inputs(const NativeCompositeFlags& flags, const Image& native_image,
                                              const Image& aux_image, const Image& retail_image,
                                              const Image& background_image) const {
        const NativePresentationLayout l = native_presentation_layout(config);
        // Converts a layout rectangle in pixels to fractions of the target, with y counted from
        // the opposite edge. A rectangle at y 6 with height 36 gives y (48 - 6 - 36) / 48 = 0.125
        // and height 0.75.
        auto fraction = [](std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
            return std::array<float, 4>{float(x) / kW, float(kH - y - h) / kH, float(w) / kW, float(h) / kH};
        };
        CompositeReferenceInputs in;
        in.native = &native_image;
        in.aux = &aux_image;
        in.retail = &retail_image;
        in.background = &background_image;
        in.ao_preset = config.ao_preset;
        in.dynamic_shadows = config.dynamic_shadows != Native3dEnhancementMode::off;
        in.blackout = flags.blackout;
        in.pure_2d = config.pure_2d != 0;
        in.band = flags.wide_opaque_band;
        in.band_y0 = int(flags.band_y0);
        in.band_y1 = int(flags.band_y1);
        in.backdrop = flags.wide_fullscreen_backdrop;
        in.widescreen = config.aspect == Native3dAspectMode::aspect_16_9;
        in.wide_hud = flags.wide_hud;
        in.origin = l.background_origin_x;
        in.background_width = int(l.background_width);
        in.viewport = fraction(l.viewport_x, l.viewport_y, l.viewport_width, l.viewport_height);
        in.safe = fraction(l.safe_x, l.safe_y, l.safe_width, l.safe_height);
        return in;
    }

    // Reads pixel (x, y) of a kW-wide RGBA8 buffer in the row order read_rgba8 returns, which the
    // tests call GL rows.
    Rgba at(const std::vector<std::uint8_t>& out, int x, int y) const {
        const std::size_t k = (std::size_t(y) * kW + x) * 4;
        return {out[k], out[k + 1], out[k + 2], out[k + 3]};
    }

    // Pixels beyond 2/255 of the port, among those whose 2x2 quad lies on one depth (where the
    // screen derivatives do not depend on how the driver takes them).
    std::string differences_from_port(const std::vector<std::uint8_t>& out, const NativeCompositeFlags& flags,
                                      const Image* gtao = nullptr) {
        Image native_image = image_from_rgba8(kW, kH, native);
        native_image.repeat = true;
        // aux is read back from the GPU texture rather than taken from the vector, so the port
        // uses exactly the values the texture stores.
        const Image aux_image = image_from_floats(kW, kH, read_rgba_float(impl, impl.native_aux_texture, kW, kH));
        const Image retail_image = image_from_rgba8(320, 224, retail);
        const Image background_image = image_from_rgba8(int(background_width), 224, background);
        CompositeReferenceInputs in = reference_inputs(flags, native_image, aux_image, retail_image, background_image);
        in.gtao = gtao;
        std::ostringstream report;
        int shown = 0;
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                // qx and qy round down to the quad's even corner, so pixel (13, 22) belongs to
                // quad (12, 22). Any pixel whose quad straddles a depth change is skipped.
                const int qx = x & ~1, qy = y & ~1;
                const float d = aux_image.fetch(qx, qy)[2];
                if (aux_image.fetch(qx + 1, qy)[2] != d || aux_image.fetch(qx, qy + 1)[2] != d ||
                    aux_image.fetch(qx + 1, qy + 1)[2] != d)
                    continue;
                const auto expected = composite_reference(in, x, y);
                const Rgba got = at(out, x, y);
                for (int c = 0; c < 3; ++c) {
                    // The port's value is clamped to 0..1 and scaled and rounded to 0..255. A gap
                    // of up to 2 passes, so 0.5 (128) accepts 126..130.
                    const int want = int(std::lround(std::clamp(expected[std::size_t(c)], 0.0f, 1.0f) * 255.0f));
                    // shown grows only when a channel really differs, because of the && order, but
                    // only the first 8 lines are written. The result is empty exactly when every
                    // compared pixel agrees.
                    if (std::abs(want - int(got[std::size_t(c)])) > 2 && shown++ < 8) {
                        report << "(" << x << "," << y << ") channel " << c << ": " << int(got[std::size_t(c)])
                               << " against " << want << "\n";
                    }
                }
                // Every compared pixel must come out fully opaque.
                if (got[3] != 255 && shown++ < 8) report << "(" << x << "," << y << ") alpha " << int(got[3]) << "\n";
            }
        }
        return report.str();
    }
};

// Opaque black: the colour outside the viewport and everywhere during a blackout.
const Rgba kBlack{0, 0, 0, 255};

TEST_F(CompositeShader, OutsideTheViewportAndInABlackoutEverythingIsBlack) {
    // At 64x48 in 16:9 the viewport covers rows 6..41, as the two ASSERTs pin down, leaving black
    // bands of 6 rows above and below.
    config.aspect = Native3dAspectMode::aspect_16_9;
    set_background(428);
    const NativePresentationLayout layout = native_presentation_layout(config);
    ASSERT_EQ(layout.viewport_y, 6u);
    ASSERT_EQ(layout.viewport_height, 36u);
    const auto out = run({});
    for (int x = 0; x < kW; ++x) {
        // Rows 0 and 5 bound one band and rows 42 and 47 the other.
        for (int y : {0, 5, 42, 47}) ASSERT_EQ(at(out, x, y), kBlack) << x << "," << y;
    }
    // (20, 24) lies in the box but outside the pit.
    EXPECT_EQ(at(out, 20, 24), (Rgba{200, 100, 50, 255})) << "covered 3D inside the viewport";
    EXPECT_NE(at(out, 50, 24), kBlack) << "background inside the viewport";
    EXPECT_EQ(differences_from_port(out, {}), "");

    // The blackout flag alone turns covered 3D and background black as well.
    NativeCompositeFlags blackout;
    blackout.blackout = true;
    const auto dark = run(blackout);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) ASSERT_EQ(at(dark, x, y), kBlack) << x << "," << y;
}

TEST_F(CompositeShader, ForegroundVetoShowsTheRetailColourOver3d) {
    const auto out = run({});
    // Retail columns 0..39 and rows 0..39 cover target columns 0..7 and GL rows 40..47.
    EXPECT_EQ(at(out, 3, 44), (Rgba{10, 220, 10, 255}));
    // (3, 30) is the same column below the retail block, so the covered 3D colour shows unchanged.
    EXPECT_EQ(at(out, 3, 30), (Rgba{200, 100, 50, 255}));
    // Without 3D the background shows; the retail colour only where it is foreground.
    const Rgba open = at(out, 50, 10);
    EXPECT_EQ(open[1], 80);
    EXPECT_EQ(open[2], 120);
    EXPECT_EQ(differences_from_port(out, {}), "");
}

TEST_F(CompositeShader, PureTwoDShowsTheRetailImageAsBackground) {
    // Where nothing is 3D the retail field now shows, and it comes out opaque even though its
    // alpha is 0.
    config.pure_2d = 1;
    const auto out = run({});
    EXPECT_EQ(at(out, 50, 10), (Rgba{60, 60, 200, 255})) << "uncovered: the retail picture";
    EXPECT_EQ(at(out, 20, 10), (Rgba{200, 100, 50, 255})) << "3D where its alpha is above 0";
    EXPECT_EQ(differences_from_port(out, {}), "");
}

TEST_F(CompositeShader, BackdropHidesAll3dAndItsOcclusionButKeepsShadows) {
    // Shadows and AO are both on, so the backdrop must remove the occlusion yet leave the shadow.
    config.dynamic_shadows = Native3dEnhancementMode::on;
    config.ao_preset = 1;
    NativeCompositeFlags backdrop;
    backdrop.wide_fullscreen_backdrop = true;
    const auto out = run(backdrop);
    // The 3D half shows the plain background gradient: no 3D colour, no occlusion near the box.
    for (int x : {5, 9, 19, 25}) {
        const Rgba p = at(out, x, 24);
        EXPECT_EQ(p[1], 80) << x;
        EXPECT_EQ(p[2], 120) << x;
    }
    // Right of and below the vehicle the floor is darkened by 0.76.
    const Rgba shadowed = at(out, 47, 27);
    EXPECT_NEAR(shadowed[1], 80 * 0.76, 1.0);
    EXPECT_NEAR(shadowed[2], 120 * 0.76, 1.0);
    EXPECT_EQ(differences_from_port(out, backdrop), "");
}

TEST_F(CompositeShader, ShadowAndClassicOcclusionMatchTheCpuPort) {
    struct Case {
        Native3dEnhancementMode shadows;
        std::uint8_t ao_preset;
    };
    // The cases are shadows without AO, AO without shadows, and custom shadows with AO. run()
    // re-uploads every image each time, so only config changes between cases.
    for (const Case c : {Case{Native3dEnhancementMode::on, 0}, Case{Native3dEnhancementMode::off, 1},
                         Case{Native3dEnhancementMode::custom, 1}}) {
        config.dynamic_shadows = c.shadows;
        config.ao_preset = c.ao_preset;
        const auto out = run({});
        EXPECT_EQ(differences_from_port(out, {}), "") << int(c.ao_preset);
        if (c.ao_preset == 1) {
            // The floor of the pit is occluded; floor far from the box is not.
            EXPECT_LT(at(out, 15, 23)[0], 200) << "in the pit";
            EXPECT_EQ(at(out, 26, 4), (Rgba{200, 100, 50, 255}));
        }
        if (c.shadows != Native3dEnhancementMode::off) {
            // This is the same shadowed pixel the backdrop test checks.
            EXPECT_LT(at(out, 47, 27)[1], 80);
        }
    }
}

TEST_F(CompositeShader, PerformanceGtaoRejectsTexelsAcrossADepthStep) {
    config.ao_preset = 3;
    // The half-resolution texture is 32x24, one texel per 2x2 target pixels, so target pixel (11,
    // 11) reads around texel (5, 5).
    const std::uint32_t gw = 32, gh = 24;
    // Every half-resolution texel unoccluded on the floor's depth, but texel (5, 5) dark.
    auto gtao_with = [&](float dark_texel_depth) {
        std::vector<float> texels(std::size_t{gw} * gh * 4);
        for (std::size_t k = 0; k < std::size_t{gw} * gh; ++k) {
            // Channel 0 is 1.0 and channel 3 holds the texel's depth, the value the upsample
            // checks against the target's depth.
            texels[k * 4] = 1.0f, texels[k * 4 + 1] = 0.5f, texels[k * 4 + 2] = 0.5f, texels[k * 4 + 3] = kFloorDepth;
        }
        texels[(5 * gw + 5) * 4] = 0.0f;
        texels[(5 * gw + 5) * 4 + 3] = dark_texel_depth;
        // Uploading and then reading back makes the returned Image equal what the shader samples.
        // Each call overwrites textures[0], so run() uses whichever call came last.
        upload_rgba_float(impl, impl.gtao_half.textures[0], gw, gh, texels);
        return image_from_floats(int(gw), int(gh), read_rgba_float(impl, impl.gtao_half.textures[0], gw, gh));
    };
    const Image same_depth = gtao_with(kFloorDepth);
    const auto darkened = run({}, impl.gtao_half.textures[0]);
    // 200 is the native red, so a value below 120 shows the zero texel pulling the result down.
    EXPECT_LT(at(darkened, 11, 11)[0], 120) << "the dark texel weighs in";
    EXPECT_EQ(differences_from_port(darkened, {}, &same_depth), "");

    const Image stepped = gtao_with(0.05f);  // 60 % nearer: more than the 30 % the upsample accepts
    // 0.05 / 0.03125 = 1.6. With the dark texel rejected, only 1.0 texels remain and the pixel
    // keeps its native colour exactly.
    const auto rejected = run({}, impl.gtao_half.textures[0]);
    EXPECT_EQ(at(rejected, 11, 11), (Rgba{200, 100, 50, 255})) << "the dark texel is left out";
    EXPECT_EQ(differences_from_port(rejected, {}, &stepped), "");
}

}  // namespace
}  // namespace tolmo
