// The direct present leaves out the passes and clears that cannot change a picture: a run of
// presents through retail, unchanged native scenes, pure 2D and back gives, frame by frame, the same
// composed picture and the same window picture as the same run with every pass and clear forced.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "graphics/graphics_settings.hpp"
#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/gl/gl_call_counter.hpp"
#include "native3d/gl/gl_test_support.hpp"
#include "support/native_scene_fixture.hpp"
#include "support/product_render_settings.hpp"

namespace tolmo {
namespace {

using gltest::GlCallCounter;

enum class Look { retail, native_wide, native_narrow };

// One present of the run: what the scene runtime hands the renderer in that mode.
struct Step {
    Look look;
    // One of two fixture scenes, or 0 for none (retail, or native pure 2D).
    int scene;
    // A new scene generation.
    bool redraw;
    // Which retail picture.
    int picture;
    // The product's anti-aliasing, or another chosen in the menu.
    Native3dAaMode aa = Native3dAaMode::smaa;
    // A target narrower than the window: bars beside it.
    bool narrow_target = false;
};

constexpr Native3dAaMode kFxaa = Native3dAaMode::fxaa;

constexpr Step kRun[] = {
    {Look::retail, 0, true, 0},
    {Look::retail, 0, true, 1},
    {Look::retail, 0, false, 1},
    {Look::native_wide, 0, true, 0},
    {Look::native_wide, 0, true, 1},
    {Look::native_wide, 1, true, 1},
    {Look::native_wide, 1, false, 1},
    {Look::native_wide, 1, false, 0},
    {Look::native_wide, 2, true, 0},
    {Look::native_wide, 2, false, 0},
    {Look::native_wide, 0, true, 0},
    {Look::native_wide, 0, false, 0},
    {Look::native_wide, 1, true, 0},
    {Look::native_wide, 1, false, 1},
    // The menu switches the anti-aliasing over the same layer: the kept output of the other mode
    // does not do.
    {Look::native_wide, 1, false, 1, kFxaa},
    // A target narrower than the window, after a picture that filled it: the bars beside it are black.
    {Look::native_wide, 1, true, 1, Native3dAaMode::smaa, true},
    {Look::retail, 0, true, 1},
    {Look::retail, 0, true, 0},
    {Look::native_narrow, 2, true, 0},
    {Look::native_narrow, 2, false, 0},
    {Look::native_narrow, 1, true, 1},
    {Look::native_narrow, 0, true, 1},
    {Look::native_narrow, 2, true, 1},
};

// The product's launch settings on a small target, adapted as the scene runtime adapts them;
// temporal stability aggressive, whose history shows in the fixture scenes' pictures.
Native3dNativeRenderConfig step_config(const Step& step) {
    Native3dNativeRenderConfig config = testing::product_render_settings(step.narrow_target ? 240 : 320, 180);
    config.aa_mode = step.aa;
    config.msaa_samples = native3d_aa_mode_samples(step.aa);
    config.temporal_stability = 3;
    if (step.look == Look::retail) {
        config.aspect = Native3dAspectMode::aspect_4_3;
        config.adaptive_2d_filter = 0;
        return config;
    }
    config.aspect = step.look == Look::native_wide ? Native3dAspectMode::aspect_16_9 : Native3dAspectMode::aspect_4_3;
    config.draw_distance_balanced_or_detail = 1;
    config.draw_distance_extended = 1;
    config.pure_2d = step.scene != 0 ? 0 : 1;
    return config;
}

// A retail picture: bands of colour with a HUD block, shifted by `picture`.
std::vector<std::uint8_t> retail_picture(int picture) {
    std::vector<std::uint8_t> rgb(std::size_t{320} * 224 * 3);
    for (std::size_t y = 0; y < 224; ++y) {
        for (std::size_t x = 0; x < 320; ++x) {
            std::uint8_t* p = &rgb[(y * 320 + x) * 3];
            p[0] = static_cast<std::uint8_t>((x + 7 * picture) & 0xF0);
            p[1] = static_cast<std::uint8_t>(y & 0xE0);
            p[2] = static_cast<std::uint8_t>(x < 40 && y < 20 ? 250 : 90);
        }
    }
    return rgb;
}

struct Pictures {
    std::vector<std::vector<std::uint8_t>> composed;
    std::vector<std::vector<std::uint8_t>> window;
};

// The run on a fresh backend, every pass forced or not.
Pictures present_run(bool every_pass) {
    Native3dOpenGlBackend backend{GlCallCounter::lookup()};
    Native3dOpenGlBackend::Impl& impl = backend.impl();
    impl.run_every_pass = every_pass;
    impl.shell.begin_visible(320, 180);
    const std::vector<std::uint16_t> cram = testing::fixture_cram();
    const std::vector<Native3dScenePrimitive> scenes[] = {
        {}, testing::fixture_race_frame(6, 8, 1, 0), testing::fixture_race_frame(34, 36, 15, 120)};
    Pictures pictures;
    impl.before_swap = [&] {
        const auto [w, h] = impl.shell.client_size();
        std::vector<std::uint8_t> rgba(std::size_t(w) * std::size_t(h) * 4);
        impl.gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        impl.gl.glReadBuffer(GL_BACK);
        impl.gl.glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        pictures.window.push_back(std::move(rgba));
    };
    for (const Step& step : kRun) {
        const Native3dNativeRenderConfig config = step_config(step);
        const std::vector<std::uint8_t> retail = retail_picture(step.picture);
        const std::uint32_t width = native_presentation_layout(config).background_width;
        // Retail hands its own picture as the background; native a background of its own width.
        std::vector<std::uint8_t> background(std::size_t{width} * 224 * 3, 40);
        if (step.look == Look::retail) background = retail;
        std::vector<std::uint8_t> mask;
        if (step.look != Look::retail) {
            mask.assign(std::size_t{320} * 224, 0);
            for (std::size_t y = 0; y < 20; ++y)
                for (std::size_t x = 0; x < 40; ++x) mask[y * 320 + x] = 1;
        }
        EXPECT_TRUE(
            backend.present_direct(scenes[step.scene], cram, config, retail, background, mask, {}, {}, {}, step.redraw)
                .visible);
        pictures.composed.push_back(backend.capture_direct_present(config).rgba);
    }
    return pictures;
}

TEST(PresentPasses, SkippedPassesAndClearsChangeNoPicture) {
    ASSERT_EQ(::setenv("TOLMO_HEADLESS_CAPTURE", "1", 1), 0);
    const Pictures forced = present_run(true);
    const int forced_calls = GlCallCounter::calls;
    const Pictures skipped = present_run(false);
    ::unsetenv("TOLMO_HEADLESS_CAPTURE");
    ASSERT_EQ(forced.composed.size(), std::size(kRun));
    ASSERT_EQ(forced.window.size(), std::size(kRun));
    ASSERT_EQ(skipped.window.size(), std::size(kRun));
    for (std::size_t k = 0; k < std::size(kRun); ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(forced.composed[k] == skipped.composed[k]) << "composed picture";
        EXPECT_TRUE(forced.window[k] == skipped.window[k]) << "window picture";
    }
    EXPECT_LT(GlCallCounter::calls, forced_calls) << "the run without forcing leaves passes out";
}

}  // namespace
}  // namespace tolmo
