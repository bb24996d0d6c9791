/*
 * Renders each post-processing pass of the OpenGL backend on synthetic colour and auxiliary
 * layers, reads the result back and compares it with the CPU ports, at 32 x 32 and at one pixel.
 * The fixture's prepare sizes the targets and uploads both layers before a pass; colour_image and
 * aux_image then read those textures back as the port's input. Temporal and GTAO tests run several
 * frames and feed the GPU's own read-back output to the port as history, so each frame is checked
 * against what the GPU stored. Draw counts come from GlRecorder::draws, which tests reset before
 * the call they count.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "native3d/gl/gl_test_support.hpp"
#include "native3d/gl/post_process_reference.hpp"

namespace tolmo {
namespace {

using namespace gltest;

// The region boundaries in test_colour and test_aux are written for a side of 32.
constexpr int kSize = 32;

// A colour layer with a hard diagonal edge, a gradient, a one-pixel checkerboard and a coverage
// (alpha) edge; `frame` makes world pixels shimmer by a few steps.
std::vector<std::uint8_t> test_colour(int w, int h, int frame = 0) {
    // Later ifs override earlier ones: the checkerboard square replaces the diagonal's colour, and
    // the top-right block has alpha 0 whatever its colour.
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int r = 40 + 3 * x, g = 60 + 2 * y, b = 90, a = 255;
            if (x + 2 * y > 40) r = 220, g = 200, b = 180;
            if (x >= 4 && x < 12 && y >= 20 && y < 28) r = g = b = ((x + y) % 2) != 0 ? 250 : 10;
            if (x >= 26 && y < 10) a = 0;
            // The sign alternates per pixel and per frame, and frame 0 has none: frame 1 at (0, 0)
            // gives (0 + 0 + 1) % 2 = 1, so +6.
            const int shimmer = ((x + y + frame) % 2 != 0 ? 6 : -6) * (frame != 0 ? 1 : 0);
            auto clamp8 = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
            std::uint8_t* p = &rgba[(std::size_t(y) * w + x) * 4];
            p[0] = clamp8(r + shimmer);
            p[1] = clamp8(g + shimmer);
            p[2] = clamp8(b + shimmer);
            p[3] = static_cast<std::uint8_t>(a);
        }
    }
    return rgba;
}

// An auxiliary layer: empty columns on the left, a vehicle band at the top, an unlit corner, and a
// distant world floor with a nearer box standing on it.
std::vector<float> test_aux(int w, int h) {
    // Channels are the normal pair, depth and class alpha; depth runs from 0.02 at row 0 to 0.0665
    // at row 31, and the box has a tilted normal and 1.35 times the depth.
    std::vector<float> aux(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float r = 0.5f, g = 0.95f, b = 0.02f + 0.0015f * static_cast<float>(y), a = 0.5f;
            if (x >= 12 && x <= 20 && y >= 12 && y <= 19) r = 0.85f, g = 0.5f, b *= 1.35f;
            // Class 0.70 is outside the world class of temporal_reference but still at or above
            // the 0.5 that GTAO processes; the corner's 0.25 is below both.
            if (y < 6) r = 0.5f, g = 0.5f, b = 0.05f, a = 0.70f;
            if (x >= 26 && y >= 20) b = 0.03f, a = 0.25f;
            // Checked last, so the empty columns zero every channel, including inside the vehicle
            // band.
            if (x < 3) r = g = b = a = 0.0f;
            float* p = &aux[(std::size_t(y) * w + x) * 4];
            p[0] = r;
            p[1] = g;
            p[2] = b;
            p[3] = a;
        }
    }
    return aux;
}

// "" when every channel is within `tolerance` steps of 255; otherwise the first differences.
std::string compare_rgba8(const std::vector<std::uint8_t>& gpu, const Image& cpu, int tolerance = 2) {
    std::ostringstream out;
    int reported = 0;
    for (int y = 0; y < cpu.height; ++y) {
        for (int x = 0; x < cpu.width; ++x) {
            const Vec4 c = cpu.fetch(x, y);
            for (int i = 0; i < 4; ++i) {
                const int expected = static_cast<int>(std::lround(std::clamp(c[i], 0.0f, 1.0f) * 255.0f));
                const int got = gpu[(std::size_t(y) * cpu.width + x) * 4 + i];
                // reported only grows on a mismatch, so at most five are printed, and the string
                // is empty only when no channel differs.
                if (std::abs(expected - got) > tolerance && reported++ < 5)
                    out << "(" << x << "," << y << ")[" << i << "] gpu " << got << " cpu " << expected << "; ";
            }
        }
    }
    return out.str();
}

// Expected values are passed through half_round first, then compared with a relative tolerance of
// 1e-3 plus 1e-6 for values near zero.
std::string compare_half(const std::vector<float>& gpu, const Image& cpu) {
    std::ostringstream out;
    int reported = 0;
    for (int y = 0; y < cpu.height; ++y) {
        for (int x = 0; x < cpu.width; ++x) {
            const Vec4 c = cpu.fetch(x, y);
            for (int i = 0; i < 4; ++i) {
                const float expected = half_round(c[i]);
                const float got = gpu[(std::size_t(y) * cpu.width + x) * 4 + i];
                if (std::abs(expected - got) > 1e-3f * std::max(std::abs(expected), std::abs(got)) + 1e-6f &&
                    reported++ < 5)
                    out << "(" << x << "," << y << ")[" << i << "] gpu " << got << " cpu " << expected << "; ";
            }
        }
    }
    return out.str();
}

struct PostProcessFixture : ::testing::Test {
    // backend is declared before impl, so it is built first and impl can bind to its
    // implementation.
    Native3dOpenGlBackend backend{GlRecorder::lookup()};
    Native3dOpenGlBackend::Impl& impl = backend.impl();

    // ensure_target runs before the uploads so that the textures they write exist at the requested
    // size.
    Native3dNativeRenderConfig prepare(int w, int h, int frame = 0) {
        auto config = target_config(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
        impl.ensure_target(config);
        upload_rgba8(impl, impl.native_color_texture, config.width, config.height, test_colour(w, h, frame));
        upload_rgba_float(impl, impl.native_aux_texture, config.width, config.height, test_aux(w, h));
        return config;
    }
    Image colour_image(int w, int h) {
        Image image =
            image_from_rgba8(w, h, read_rgba8(impl, impl.native_color_texture, std::uint32_t(w), std::uint32_t(h)));
        // Matches the native colour texture's REPEAT wrapping, which the ports' texel and sample
        // reads depend on.
        image.repeat = true;
        return image;
    }
    Image aux_image(int w, int h) {
        return image_from_floats(w, h,
                                 read_rgba_float(impl, impl.native_aux_texture, std::uint32_t(w), std::uint32_t(h)));
    }
};

using PostProcess = PostProcessFixture;

TEST_F(PostProcess, FxaaMatchesTheCpuPort) {
    // At one pixel every neighbour read, clamped or wrapped, lands on the same texel.
    for (int size : {kSize, 1}) {
        auto config = prepare(size, size);
        config.aa_mode = Native3dAaMode::fxaa;
        const std::uint32_t out = impl.render_post_aa(config, impl.native_color_texture);
        EXPECT_EQ(out, impl.aa_work_texture);
        const Image expected = fxaa_reference(colour_image(size, size));
        const auto gpu = read_rgba8(impl, out, config.width, config.height);
        EXPECT_EQ(compare_rgba8(gpu, expected), "") << size;
        if (size == kSize) {
            // The diagonal edge is softened.
            EXPECT_NE(gpu[(std::size_t(16) * kSize + 8) * 4], 220);
        }
    }
}

// Alpha alternates by row, so each pixel's diagonal neighbours, one row up and down, differ from
// it by 8/255 in alpha.
TEST_F(PostProcess, FxaaFiltersAlphaEdgesInADarkNeighbourhood) {
    // Luma stays under the threshold (0.025 for a highest luma of at most 0.45): only the alpha of the
    // diagonal neighbours differs, by 0.03 and more, so the pixel is still filtered.
    auto config = target_config(4, 4);
    config.aa_mode = Native3dAaMode::fxaa;
    impl.ensure_target(config);
    std::vector<std::uint8_t> rgba(4 * 4 * 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            std::uint8_t* p = &rgba[(std::size_t(y) * 4 + x) * 4];
            p[0] = static_cast<std::uint8_t>(60 + 2 * x);
            p[1] = static_cast<std::uint8_t>(50 + 3 * y);
            p[2] = 40;
            p[3] = y % 2 == 0 ? 255 : 247;  // 8/255 = 0.031
        }
    }
    upload_rgba8(impl, impl.native_color_texture, 4, 4, rgba);
    Image source = image_from_rgba8(4, 4, rgba);
    source.repeat = true;
    const auto gpu = read_rgba8(impl, impl.render_post_aa(config, impl.native_color_texture), 4, 4);
    EXPECT_EQ(compare_rgba8(gpu, fxaa_reference(source)), "");
    // Pixel (1, 2) differs in alpha from its four diagonal neighbours and is filtered although its
    // luma range alone would leave it.
    const std::size_t at = (std::size_t(2) * 4 + 1) * 4;
    EXPECT_NE(std::vector<std::uint8_t>(gpu.begin() + at, gpu.begin() + at + 4),
              std::vector<std::uint8_t>(rgba.begin() + at, rgba.begin() + at + 4));
}

TEST_F(PostProcess, EdgeAndBlendMatchTheCpuPortInBothModes) {
    for (auto mode : {Native3dAaMode::smaa, Native3dAaMode::msaa_4x_smaa}) {
        for (int size : {kSize, 1}) {
            auto config = prepare(size, size);
            config.aa_mode = mode;
            GlRecorder::draws = 0;
            const std::uint32_t out = impl.render_post_aa(config, impl.native_color_texture);
            // Two draws: the edge pass, then the blend pass.
            EXPECT_EQ(GlRecorder::draws, 2);
            EXPECT_EQ(out, impl.aa_work_texture);
            const Image source = colour_image(size, size);
            const Image edges = smaa_edge_reference(source);
            // Edge flags are exactly 0 or 1, so no tolerance is allowed.
            EXPECT_EQ(compare_rgba8(read_rgba8(impl, impl.aa_edge_texture, config.width, config.height), edges, 0), "")
                << size;
            EXPECT_EQ(
                compare_rgba8(read_rgba8(impl, out, config.width, config.height), smaa_blend_reference(source, edges)),
                "")
                << size;
        }
    }
}

// Neither mode post-filters: the input texture comes back and nothing is drawn.
TEST_F(PostProcess, OffAndPlainMultisamplingReturnTheInput) {
    auto config = prepare(kSize, kSize);
    for (auto mode : {Native3dAaMode::off, Native3dAaMode::msaa_4x}) {
        config.aa_mode = mode;
        GlRecorder::draws = 0;
        EXPECT_EQ(impl.render_post_aa(config, impl.native_color_texture), impl.native_color_texture);
        EXPECT_EQ(GlRecorder::draws, 0);
    }
}

TEST_F(PostProcess, TemporalStabilityOverThreeFramesMatchesTheCpuPort) {
    for (int level : {1, 2, 3}) {
        Image history_color, history_meta;
        // Frame 0 has no history, so the port returns the input colour there and only the meta is
        // tested in earnest.
        bool ready = false;
        for (int frame = 0; frame < 3; ++frame) {
            auto config = prepare(kSize, kSize, frame);
            config.temporal_stability = static_cast<std::uint8_t>(level);
            const Image current = colour_image(kSize, kSize);
            const Image aux = aux_image(kSize, kSize);
            const std::uint32_t out = impl.render_temporal_stability(config, impl.native_color_texture);
            // The meta texture at the colour ring's current index is taken to be the pair of the
            // returned colour.
            const std::uint32_t meta = impl.temporal_meta[impl.temporal_color.index];
            ASSERT_EQ(out, impl.temporal_color.textures[impl.temporal_color.index]);
            const auto expected = temporal_reference(current, aux, history_color, history_meta, level, ready);
            const auto gpu_color = read_rgba8(impl, out, kSize, kSize);
            const auto gpu_meta = read_rgba8(impl, meta, kSize, kSize);
            EXPECT_EQ(compare_rgba8(gpu_color, expected.color), "") << "level " << level << " frame " << frame;
            EXPECT_EQ(compare_rgba8(gpu_meta, expected.meta), "") << "level " << level << " frame " << frame;
            // Non-world classes pass unchanged: the vehicle band, the unlit corner, the empty columns.
            const auto input = read_rgba8(impl, impl.native_color_texture, kSize, kSize);
            // (8, 2) lies in the vehicle band, (28, 25) in the unlit corner and (1, 15) in the
            // empty columns.
            for (auto [x, y] : {std::pair{8, 2}, std::pair{28, 25}, std::pair{1, 15}}) {
                const std::size_t at = (std::size_t(y) * kSize + x) * 4;
                EXPECT_EQ(std::vector<std::uint8_t>(gpu_color.begin() + at, gpu_color.begin() + at + 4),
                          std::vector<std::uint8_t>(input.begin() + at, input.begin() + at + 4));
            }
            // The next frame reads what the GPU stored.
            history_color = image_from_rgba8(kSize, kSize, gpu_color);
            history_meta = image_from_rgba8(kSize, kSize, gpu_meta);
            ready = true;
        }
        EXPECT_TRUE(impl.temporal_color.ready);
    }
}

TEST_F(PostProcess, TemporalLevelZeroDrawsNothingAndALevelChangeDropsTheHistory) {
    auto config = prepare(kSize, kSize);
    config.temporal_stability = 0;
    GlRecorder::draws = 0;
    EXPECT_EQ(impl.render_temporal_stability(config, impl.native_color_texture), impl.native_color_texture);
    EXPECT_EQ(GlRecorder::draws, 0);
    // No framebuffer is created when the pass is off.
    EXPECT_EQ(impl.temporal_framebuffer, 0u);

    config.temporal_stability = 3;
    impl.render_temporal_stability(config, impl.native_color_texture);
    config = prepare(kSize, kSize, 1);
    config.temporal_stability = 3;
    impl.render_temporal_stability(config, impl.native_color_texture);
    ASSERT_TRUE(impl.temporal_color.ready);

    // Switching 3 -> 1: the first frame at level 1 ignores the history (its output is the input).
    config = prepare(kSize, kSize, 2);
    config.temporal_stability = 1;
    const auto input = read_rgba8(impl, impl.native_color_texture, kSize, kSize);
    const std::uint32_t out = impl.render_temporal_stability(config, impl.native_color_texture);
    EXPECT_EQ(read_rgba8(impl, out, kSize, kSize), input);
    // The frame after uses it again.
    config = prepare(kSize, kSize, 3);
    config.temporal_stability = 1;
    const auto next_input = read_rgba8(impl, impl.native_color_texture, kSize, kSize);
    EXPECT_NE(read_rgba8(impl, impl.render_temporal_stability(config, impl.native_color_texture), kSize, kSize),
              next_input);
}

// A single pixel makes its own neighbourhood, so the history clamps to the current colour plus or
// minus one 8-bit step.
TEST_F(PostProcess, TemporalStabilityOnAOnePixelTarget) {
    Image history_color, history_meta;
    for (int frame = 0; frame < 2; ++frame) {
        auto config = prepare(1, 1, frame);
        config.temporal_stability = 3;
        // A distant world pixel, so that the history is read (the one-pixel neighbourhood clamps it
        // to the current colour).
        upload_rgba_float(impl, impl.native_aux_texture, 1, 1, {0.5f, 0.95f, 0.03f, 0.5f});
        const Image current = colour_image(1, 1);
        const Image aux = aux_image(1, 1);
        const std::uint32_t out = impl.render_temporal_stability(config, impl.native_color_texture);
        const auto gpu_color = read_rgba8(impl, out, 1, 1);
        const auto gpu_meta = read_rgba8(impl, impl.temporal_meta[impl.temporal_color.index], 1, 1);
        const auto expected = temporal_reference(current, aux, history_color, history_meta, 3, frame > 0);
        EXPECT_EQ(compare_rgba8(gpu_color, expected.color), "") << frame;
        EXPECT_EQ(compare_rgba8(gpu_meta, expected.meta), "") << frame;
        history_color = image_from_rgba8(1, 1, gpu_color);
        history_meta = image_from_rgba8(1, 1, gpu_meta);
    }
    EXPECT_TRUE(impl.temporal_color.ready);
}

TEST_F(PostProcess, GtaoQualityThenWithHistoryMatchesTheCpuPort) {
    auto config = prepare(kSize, kSize);
    // Preset 2 runs the quality path at full size; the two frames alternate between the two
    // full-size textures.
    config.ao_preset = 2;
    const Image aux = aux_image(kSize, kSize);

    const std::uint32_t first = impl.render_gtao(config);  // 8 directions of 4 steps
    EXPECT_EQ(first, impl.gtao_full.textures[1]);
    const auto gpu_first = read_rgba_float(impl, first, kSize, kSize);
    EXPECT_EQ(compare_half(gpu_first, gtao_reference(aux, nullptr, kSize, kSize, true)), "");

    const std::uint32_t second = impl.render_gtao(config);  // 4 directions of 3 steps, with history
    EXPECT_EQ(second, impl.gtao_full.textures[0]);
    const Image history = image_from_floats(kSize, kSize, gpu_first);
    const auto gpu_second = read_rgba_float(impl, second, kSize, kSize);
    EXPECT_EQ(compare_half(gpu_second, gtao_reference(aux, &history, kSize, kSize, true)), "");

    // Occlusion is found at the foot of the box, none in the open.
    EXPECT_LT(gpu_first[(std::size_t(11) * kSize + 16) * 4], 0.999f);
    EXPECT_FLOAT_EQ(gpu_first[(std::size_t(1) * kSize + 1) * 4], 1.0f);
}

TEST_F(PostProcess, GtaoPerformanceRunsAtHalfSize) {
    for (int size : {kSize, 1}) {
        auto config = prepare(size, size);
        config.ao_preset = 3;
        // The half grid rounds up and keeps at least one pixel: 32 gives 16 and 1 gives 1; the
        // port samples the full-size auxiliary layer at the half grid's texel centres.
        const int half = std::max(1, (size + 1) / 2);
        const Image aux = aux_image(size, size);
        const std::uint32_t first = impl.render_gtao(config);
        EXPECT_EQ(first, impl.gtao_half.textures[1]);
        const auto gpu_first = read_rgba_float(impl, first, std::uint32_t(half), std::uint32_t(half));
        EXPECT_EQ(compare_half(gpu_first, gtao_reference(aux, nullptr, half, half, false)), "") << size;
        const Image history = image_from_floats(half, half, gpu_first);
        const auto gpu_second =
            read_rgba_float(impl, impl.render_gtao(config), std::uint32_t(half), std::uint32_t(half));
        EXPECT_EQ(compare_half(gpu_second, gtao_reference(aux, &history, half, half, false)), "") << size;
    }
}

TEST_F(PostProcess, GtaoPresetChangesRestartBothHistories) {
    auto config = prepare(kSize, kSize);
    const Image aux = aux_image(kSize, kSize);
    config.ao_preset = 2;
    impl.render_gtao(config);
    impl.render_gtao(config);
    config.ao_preset = 3;
    impl.render_gtao(config);
    // Switching to preset 3 clears the full-size history and resets its index.
    EXPECT_FALSE(impl.gtao_full.ready);
    EXPECT_EQ(impl.gtao_full.index, 0u);
    config.ao_preset = 2;
    const std::uint32_t restarted = impl.render_gtao(config);
    // Switching back to preset 2 clears the half-size history in turn.
    EXPECT_FALSE(impl.gtao_half.ready);
    EXPECT_EQ(impl.gtao_half.index, 0u);
    // The first frame after the restart is the 8 x 4 pass without history.
    EXPECT_EQ(restarted, impl.gtao_full.textures[1]);
    EXPECT_EQ(
        compare_half(read_rgba_float(impl, restarted, kSize, kSize), gtao_reference(aux, nullptr, kSize, kSize, true)),
        "");

    for (std::uint8_t preset : {0, 1}) {
        config.ao_preset = preset;
        GlRecorder::draws = 0;
        // Presets 0 and 1 return 0 and draw nothing.
        EXPECT_EQ(impl.render_gtao(config), 0u);
        EXPECT_EQ(GlRecorder::draws, 0);
    }
}

}  // namespace
}  // namespace tolmo
