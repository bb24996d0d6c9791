// The compositor on the hidden context: the background upload is skipped while it does not change,
// warm-only calls touch only the 2D uploads and the 2D filter, and the filter history is dropped on
// blackout frames and when the filter goes off.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "native3d/gl/gl_call_counter.hpp"
#include "native3d/gl/gl_test_support.hpp"

namespace tolmo {
namespace {

using namespace gltest;

struct DirectCompositorFixture : ::testing::Test {
    // The counting lookup routes every GL call through GlCallCounter, whose loads_of, blits and
    // calls the tests read.
    Native3dOpenGlBackend backend{GlCallCounter::lookup()};
    Native3dOpenGlBackend::Impl& impl = backend.impl();
    Native3dNativeRenderConfig config = target_config(64, 48);
    // Both images are 320x224 RGB at 3 bytes per pixel, filled with 90 and 40.
    std::vector<std::uint8_t> retail = std::vector<std::uint8_t>(std::size_t{320} * 224 * 3, 90);
    std::vector<std::uint8_t> background = std::vector<std::uint8_t>(std::size_t{320} * 224 * 3, 40);

    void SetUp() override {
        config.adaptive_2d_filter = 0;
        impl.ensure_target(config);
    }
    // The other four inputs are passed empty; warm_only true asks for the 2D-only work.
    void compose(bool warm_only) { impl.composite_direct(retail, background, {}, {}, {}, {}, config, warm_only); }
};
using DirectCompositor = DirectCompositorFixture;

TEST_F(DirectCompositor, AnUnchangedBackgroundIsNotUploadedAgain) {
    compose(false);
    compose(false);
    EXPECT_EQ(GlCallCounter::loads_of(impl.background_upload.data()), 1);
    EXPECT_EQ(GlCallCounter::loads_of(impl.retail_upload.data()), 2) << "the retail image is loaded every frame";
    // One changed byte is enough to force the background to load again.
    background[1000] = 41;
    compose(false);
    EXPECT_EQ(GlCallCounter::loads_of(impl.background_upload.data()), 2);
    // A warm-only call with an unchanged background loads nothing more.
    compose(true);
    EXPECT_EQ(GlCallCounter::loads_of(impl.background_upload.data()), 2);
}

TEST_F(DirectCompositor, WarmOnlyPrimesThe2dFilterAndNothingElse) {
    config.adaptive_2d_filter = 1;
    config.temporal_stability = 1;
    config.ao_preset = 2;
    // These timings and the GTAO and temporal states are set to known values before the warm call.
    // Each must be unchanged after it, so the warm path touches none of them.
    impl.timings.smaa = 11;
    impl.timings.temporal_stability = 12;
    impl.timings.gtao = 13;
    impl.timings.final_compose = 14;
    impl.timings.overlay = 15;
    impl.timings.swap = 16;
    impl.gtao_full.ready = true;
    impl.gtao_full.index = 1;
    impl.temporal_color.ready = true;
    impl.temporal_color.index = 1;
    // Reset here so that blits counts only what the warm and full calls do.
    GlCallCounter::reset();
    compose(true);
    EXPECT_TRUE(impl.filter2d.history_ready);
    EXPECT_EQ(impl.filter2d.input_index, 1u);
    EXPECT_EQ(GlCallCounter::blits, 0) << "nothing reaches the window";
    EXPECT_EQ(impl.timings.smaa, 11u);
    EXPECT_EQ(impl.timings.temporal_stability, 12u);
    EXPECT_EQ(impl.timings.gtao, 13u);
    EXPECT_EQ(impl.timings.final_compose, 14u);
    EXPECT_EQ(impl.timings.overlay, 15u);
    EXPECT_EQ(impl.timings.swap, 16u);
    EXPECT_TRUE(impl.gtao_full.ready);
    EXPECT_EQ(impl.gtao_full.index, 1u);
    EXPECT_TRUE(impl.temporal_color.ready);
    EXPECT_EQ(impl.temporal_color.index, 1u);
    EXPECT_EQ(impl.temporal_framebuffer, 0u) << "no temporal stability target made";

    // A full compose reaches the window once and records preset 2 as the GTAO preset last run.
    compose(false);
    EXPECT_EQ(GlCallCounter::blits, 1);
    EXPECT_EQ(impl.gtao_previous_preset, 2) << "a present runs GTAO";
}

TEST_F(DirectCompositor, BlackoutAndFilterOffDropThe2dHistory) {
    config.adaptive_2d_filter = 1;
    compose(true);
    ASSERT_TRUE(impl.filter2d.history_initialised);
    ASSERT_TRUE(impl.filter2d.history_ready);
    // A retail frame with every byte 2; composing it clears both history flags.
    std::vector<std::uint8_t> dark(retail.size(), 2);
    impl.composite_direct(dark, background, {}, {}, {}, {}, config, true);
    EXPECT_FALSE(impl.filter2d.history_initialised);
    EXPECT_FALSE(impl.filter2d.history_ready);

    compose(true);
    ASSERT_TRUE(impl.filter2d.history_initialised);
    // Turning the filter off clears both flags on the next call as well.
    config.adaptive_2d_filter = 0;
    compose(true);
    EXPECT_FALSE(impl.filter2d.history_initialised);
    EXPECT_FALSE(impl.filter2d.history_ready);
}

TEST_F(DirectCompositor, SizeErrorsChangeNoTexture) {
    compose(false);
    GlCallCounter::reset();
    // With this config a 428-wide background throws. The counter reset before it shows no GL call
    // is made at all, so the size check comes before any upload.
    const std::vector<std::uint8_t> wide_background(std::size_t{428} * 224 * 3, 0);
    EXPECT_THROW(impl.composite_direct(retail, wide_background, {}, {}, {}, {}, config, false), std::runtime_error);
    EXPECT_EQ(GlCallCounter::calls, 0);
}

}  // namespace
}  // namespace tolmo
