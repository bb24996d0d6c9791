// The direct present on the hidden context: when the 3D layer is redrawn, what a poll and a present
// report, captures, status, the diagnostic reset, the swap-chain settle and the overlay, and three
// composed pictures against their goldens.
#include <gtest/gtest.h>

#include <SDL.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "machine/md_vdp.hpp"
#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/gl/gl_call_counter.hpp"
#include "native3d/gl/gl_test_support.hpp"
#include "native3d/gl/golden_compare.hpp"
#include "support/md_vdp_scene.hpp"
#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

using namespace gltest;
using Rgba = std::array<std::uint8_t, 4>;
using Rgb = std::array<std::uint8_t, 3>;

// The retail picture is always 320 by 224, so the retail RGB buffer holds three bytes per pixel,
// and the mask and sources vectors hold one entry per pixel.
constexpr std::size_t kRetailPixels = 320 * 224;

// The Mega Drive background of the VDP test scene at a presentation width, RGB.
std::vector<std::uint8_t> vdp_background(std::int32_t origin, std::uint32_t width) {
    testing::MdVdpScene scene;
    testing::build_busy_scene(scene);
    scene.sprite(0, -200, -200, 1, 1, 0, 0);  // no sprites in the background layer
    // The region covers width columns starting at game column origin; with origin -54 and width
    // 428 it reaches 54 columns past each side of the 320-column screen (54 + 320 + 54 = 428).
    const MdSemanticRegion region = render_md_frame_semantic_region(scene.state(), origin, width, 224);
    std::vector<std::uint8_t> rgb(std::size_t{width} * 224 * 3, 0);
    for (std::size_t i = 0; i < region.pixels.size(); ++i) {
        // Masking with 63 keeps the index within the first 64 CRAM entries, whatever other bits
        // the colour carries.
        const MdRgb c = md_cram_rgb(scene.state().cram[region.pixels[i].color & 63]);
        // The comma operator writes all three channels of pixel i; the region's pixels are laid
        // out in the same order as the RGB buffer.
        rgb[i * 3] = c.r, rgb[i * 3 + 1] = c.g, rgb[i * 3 + 2] = c.b;
    }
    return rgb;
}

// The 2D material of one present, owned.
struct Frame2d {
    // Starts black and opaque-free: every channel is zero until fill paints a rectangle.
    std::vector<std::uint8_t> retail = std::vector<std::uint8_t>(kRetailPixels * 3, 0);
    // Sized by the constructor to the presentation's background width by 224 rows, three bytes per
    // pixel, so it can be wider than the retail picture.
    std::vector<std::uint8_t> background;
    // Stays empty until a fill passes a nonzero mask byte; an empty vector is handed to the
    // present as no mask at all.
    std::vector<std::uint8_t> mask;
    // Empty until a fill passes a nonzero source, then one source id per retail pixel.
    std::vector<std::uint32_t> sources;

    explicit Frame2d(std::uint32_t background_width) : background(std::size_t{background_width} * 224 * 3, 0) {}

    // Paints an inclusive rectangle, so fill(0, 0, 319, 223, ...) covers the whole picture;
    // coordinates are not checked and must lie within 0..319 and 0..223.
    void fill(int x0, int y0, int x1, int y1, Rgb colour, std::uint8_t mask_byte = 0, std::uint32_t source = 0) {
        // The mask and sources are allocated lazily; once allocated, a later fill with a zero byte
        // or source writes zeros into them rather than leaving them alone.
        if (mask_byte != 0 && mask.empty()) mask.assign(kRetailPixels, 0);
        if (source != 0 && sources.empty()) sources.assign(kRetailPixels, 0);
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const std::size_t p = std::size_t(y) * 320 + std::size_t(x);
                for (std::size_t c = 0; c < 3; ++c) retail[p * 3 + c] = colour[c];
                if (!mask.empty()) mask[p] = mask_byte;
                if (!sources.empty()) sources[p] = source;
            }
        }
    }
};

// Turning adaptive_2d_filter off keeps the 2D filter history out of every test unless a test
// switches it on again.
Native3dNativeRenderConfig present_config(std::uint32_t width, std::uint32_t height, bool widescreen = false) {
    Native3dNativeRenderConfig config = target_config(width, height);
    config.aspect = widescreen ? Native3dAspectMode::aspect_16_9 : Native3dAspectMode::aspect_4_3;
    config.adaptive_2d_filter = 0;
    return config;
}

// A settle clock whose frames take the given durations in turn.
struct SteppedClock {
    std::vector<std::chrono::milliseconds> frames;
    int calls = 0;
    std::chrono::steady_clock::time_point now{};

    // Every frame takes two calls: the even call returns the start time and the odd call advances
    // by that frame's duration. With frames {1 ms, 30 ms}, calls 0..3 return 0, 1, 1 and 31 ms, so
    // the durations alternate and calls / 2 counts frames.
    std::chrono::steady_clock::time_point operator()() {
        // calls / 2 is the index of the current frame, and the modulo repeats the list once it
        // runs out.
        if (calls % 2 == 1) now += frames[std::size_t(calls / 2) % frames.size()];
        ++calls;
        return now;
    }
};

struct BackendPresentFixture : ::testing::Test {
    // The backend resolves its GL entry points through the counter, so tests can count GL calls
    // and read back the recorded scissor rectangles.
    Native3dOpenGlBackend backend{GlCallCounter::lookup()};
    Native3dOpenGlBackend::Impl& impl = backend.impl();
    std::vector<std::uint16_t> cram = testing::fixture_cram();
    std::vector<Native3dScenePrimitive> scene = testing::fixture_race_frame(6, 8, 1, 0);
    // Shared, so the lambda stored in settle_clock keeps the clock alive while tests change its
    // frames and calls between settles.
    std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();

    void SetUp() override {
        // With a single 1 ms duration, every settle frame is fast, so a settle ends after eight
        // frames, or 16 clock calls.
        clock->frames = {std::chrono::milliseconds(1)};
        // Capturing the shared pointer by value means the clock is read through the same object
        // that the tests inspect.
        impl.settle_clock = [c = clock] { return (*c)(); };
    }

    Native3dDirectPresentResult present(const Native3dNativeRenderConfig& config, const Frame2d& frame,
                                        bool force_redraw = false) {
        // Both braced arguments are passed empty, and the scene and CRAM are always the fixture's
        // own.
        return backend.present_direct(scene, cram, config, frame.retail, frame.background, frame.mask, frame.sources,
                                      {}, {}, force_redraw);
    }
    Native3dDirectPresentResult present(const Native3dNativeRenderConfig& config, bool force_redraw = false) {
        // Sizing the background from the layout's background_width makes it match what the backend
        // expects for this config, whether 4:3 or 16:9.
        const Frame2d frame(native_presentation_layout(config).background_width);
        return present(config, frame, force_redraw);
    }
};

using BackendPresent = BackendPresentFixture;
using SwapChainSettle = BackendPresentFixture;
using FrontendOverlay = BackendPresentFixture;

// Rows are stored top row first, four bytes per pixel, as
// CaptureReadsTheComposedPictureTopRowFirst checks.
Rgba pixel(const Native3dNativeFrame& frame, std::uint32_t x, std::uint32_t y) {
    const std::size_t k = (std::size_t(y) * frame.width + x) * 4;
    return {frame.rgba[k], frame.rgba[k + 1], frame.rgba[k + 2], frame.rgba[k + 3]};
}

// Widens an RGB buffer pixel to opaque RGBA so that it can be compared directly with a captured
// pixel.
Rgba opaque(const std::vector<std::uint8_t>& rgb, std::size_t width, std::size_t x, std::size_t y) {
    const std::size_t k = (y * width + x) * 3;
    return {rgb[k], rgb[k + 1], rgb[k + 2], 255};
}

// ---- Redraw rules and results ----

TEST_F(BackendPresent, PollThenPresentKeepsThePolledMask) {
    std::uint32_t keys = 0x15;
    // Replaces the input source, so the mask returned depends only on the keys variable.
    impl.sample_input = [&keys] { return keys; };
    const auto config = present_config(64, 48);
    // A poll samples the input once and caches it without drawing, so layer_redrawn is false and
    // no present time is reported.
    const auto polled = backend.poll_direct();
    EXPECT_TRUE(polled.visible) << "no window shown";
    EXPECT_EQ(polled.input_mask, 0x15u);
    EXPECT_FALSE(polled.layer_redrawn);
    EXPECT_EQ(polled.present_microseconds, 0u);
    // Changing the keys after the poll shows which sample the present uses: the first present
    // takes the cached 0x15 and uses up the cache, so the second present samples 0x2A itself.
    keys = 0x2A;
    const auto first = present(config);
    EXPECT_EQ(first.input_mask, 0x15u) << "the polled mask, not the keys of now";
    EXPECT_EQ(first.command, 0u);
    const auto second = present(config);
    EXPECT_EQ(second.input_mask, 0x2Au) << "without a poll the present samples";
}

TEST_F(BackendPresent, AnEqualSecondPresentReusesTheLayer) {
    const auto config = present_config(64, 48);
    const auto first = present(config);
    EXPECT_TRUE(first.visible);
    EXPECT_TRUE(first.layer_redrawn);
    EXPECT_GT(first.present_microseconds, 0u);
    // The timing field holds the same duration as present_microseconds, narrowed to 32 bits.
    EXPECT_EQ(first.timings.present, static_cast<std::uint32_t>(first.present_microseconds));
    const auto second = present(config);
    // An unchanged scene and config reuse the drawn layer, so every 3D stage reports zero time.
    EXPECT_FALSE(second.layer_redrawn);
    EXPECT_EQ(second.timings.geom_prepare, 0u);
    EXPECT_EQ(second.timings.vertex_upload, 0u);
    EXPECT_EQ(second.timings.draw_3d, 0u);
    EXPECT_EQ(second.timings.msaa_resolve, 0u);
    // Passing force_redraw as true redraws even with nothing changed.
    EXPECT_TRUE(present(config, true).layer_redrawn) << "forced";
}

TEST_F(BackendPresent, EffectsAndAspectChangesRedrawAndRestartTheTemporalHistory) {
    auto config = present_config(64, 48);
    present(config);
    struct Case {
        const char* change;
        void (*apply)(Native3dNativeRenderConfig&);
        bool redraws;
        bool history_restarts;
    };
    // The changes build on one another, because config is never reset: the aspect case still has
    // pure_2d set, and "nothing" repeats the 16:9 config.
    const Case cases[] = {
        {.change = "dynamic_shadow_targets",
         .apply = [](Native3dNativeRenderConfig& c) { c.dynamic_shadow_targets = 18; },
         .redraws = true,
         .history_restarts = true},
        {.change = "adaptive_2d_filter",
         .apply = [](Native3dNativeRenderConfig& c) { c.adaptive_2d_filter = 1; },
         .redraws = false,
         .history_restarts = false},
        {.change = "pure_2d",
         .apply = [](Native3dNativeRenderConfig& c) { c.pure_2d = 1; },
         .redraws = false,
         .history_restarts = false},
        {.change = "aspect",
         .apply = [](Native3dNativeRenderConfig& c) { c.aspect = Native3dAspectMode::aspect_16_9; },
         .redraws = true,
         .history_restarts = true},
        {.change = "nothing", .apply = [](Native3dNativeRenderConfig&) {}, .redraws = false, .history_restarts = false},
    };
    for (const Case& c : cases) {
        c.apply(config);
        // Marking the temporal history as established before each present lets a restart show up
        // as ready false and index 0.
        impl.temporal_color.ready = true;
        impl.temporal_color.index = 1;
        const auto result = present(config);
        EXPECT_EQ(result.layer_redrawn, c.redraws) << c.change;
        EXPECT_EQ(impl.temporal_color.ready, !c.history_restarts) << c.change;
        EXPECT_EQ(impl.temporal_color.index, c.history_restarts ? 0u : 1u) << c.change;
    }
}

TEST_F(BackendPresent, APresentAfterASettleRedraws) {
    const auto config = present_config(64, 48);
    present(config);
    // Confirming reuse first proves that the redraw afterwards comes from the settle alone.
    ASSERT_FALSE(present(config).layer_redrawn);
    backend.settle_direct_present(config);
    // The earlier presents do not read the clock, so all 16 calls are the settle's eight 1 ms
    // frames.
    EXPECT_EQ(clock->calls, 16) << "eight fast frames";
    EXPECT_TRUE(present(config).layer_redrawn);
}

TEST_F(BackendPresent, PresentsAndBeginSyncTheSettingsUnlessTheShellOwnsThem) {
    auto config = present_config(64, 48);
    config.smooth_geometry = Native3dSmoothGeometryMode::balanced;
    config.temporal_stability = 2;
    present(config);
    // A present copies the config's smooth geometry and temporal stability into the shell's
    // geometry settings.
    EXPECT_EQ(impl.shell.geometry_settings.smooth_geometry, Native3dSmoothGeometryMode::balanced);
    EXPECT_EQ(impl.shell.geometry_settings.temporal_stability, 2);

    // Once the shell owns the geometry settings, later presents leave them as they are.
    impl.shell.geometry_explicit = true;
    config.smooth_geometry = Native3dSmoothGeometryMode::aggressive;
    present(config);
    EXPECT_EQ(impl.shell.geometry_settings.smooth_geometry, Native3dSmoothGeometryMode::balanced);

    // Begin also copies the enhancement targets; the window stays hidden for the capture flag.
    ASSERT_EQ(setenv("TOLMO_HEADLESS_CAPTURE", "1", 1), 0);
    config.dynamic_shadow_targets = 5;
    backend.begin_direct_present(config);
    EXPECT_EQ(impl.shell.enhancement_targets.dynamic_shadows, 5u);
    // Counted from zero, so the 16 calls, eight 1 ms frames, all come from the settle inside
    // begin.
    EXPECT_EQ(clock->calls, 16) << "begin settles the swap chain";
}

TEST_F(BackendPresent, CaptureReadsTheComposedPictureTopRowFirst) {
    auto config = present_config(4, 2);
    config.pure_2d = 1;
    Frame2d frame(320);
    frame.fill(0, 0, 319, 111, {255, 0, 0});
    frame.fill(0, 112, 319, 223, {0, 0, 255});
    // An empty scene with no mask or sources leaves only the 2D picture in the composition.
    backend.present_direct({}, cram, config, frame.retail, frame.background, {}, {}, {}, {}, false);
    const Native3dNativeFrame captured = backend.capture_direct_present(config);
    EXPECT_EQ(captured.width, 4u);
    EXPECT_EQ(captured.height, 2u);
    ASSERT_EQ(captured.rgba.size(), 32u);
    // The 4:3 picture is pillarboxed in the 4x2 target: columns 1 and 2.
    EXPECT_EQ(pixel(captured, 0, 0), (Rgba{0, 0, 0, 255}));
    // A 4:3 picture two pixels high is about 2.7 columns wide, centred in four. Red in row 0 shows
    // that the top retail row arrives first.
    EXPECT_EQ(pixel(captured, 1, 0), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(pixel(captured, 2, 1), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(captured.rgba_fnv1a64, kFnv1a64OffsetBasis);
    EXPECT_EQ(captured.actual_msaa, 1u);
    EXPECT_EQ(captured.viewport_width, 0u);
}

TEST_F(BackendPresent, StatusKeepsTheWholeTextAndTitlesTheWindow) {
    const std::string text = "Renderer: Native3D | Draw: balanced\nFPS: 60 | Frame: 7";
    backend.set_direct_present_status(text);
    EXPECT_EQ(impl.status_text, text);
    // The title is a fixed prefix plus the status up to its first newline, while status_text keeps
    // both lines.
    EXPECT_EQ(std::string(SDL_GetWindowTitle(impl.shell.window)), "TOLMO Native | Renderer: Native3D | Draw: balanced");
}

TEST_F(BackendPresent, DiagnosticResetBlackensThe2dHistoryAndLeavesGtaoAlone) {
    auto config = present_config(64, 48);
    config.adaptive_2d_filter = 1;
    Frame2d frame(320);
    frame.fill(0, 0, 319, 223, {200, 150, 100});
    // Two presents are needed before the 2D filter reports its history as ready.
    present(config, frame);
    present(config, frame);
    ASSERT_TRUE(impl.filter2d.history_ready);
    // These flags are set by hand so the reset can be seen clearing some states and keeping the
    // GTAO state.
    impl.gtao_full.ready = true;
    impl.gtao_full.index = 1;
    impl.temporal_color.ready = true;
    backend.poll_direct();
    ASSERT_TRUE(impl.input_cached);

    backend.reset_direct_present_diagnostic_state();
    EXPECT_FALSE(impl.filter2d.history_ready);
    EXPECT_FALSE(impl.temporal_color.ready);
    EXPECT_FALSE(impl.input_cached);
    EXPECT_TRUE(impl.gtao_full.ready);
    EXPECT_EQ(impl.gtao_full.index, 1u);
    const Qz2dSizes sizes = impl.filter2d.sizes;
    // Every history texture is read back at the filter's source size and must be opaque black, not
    // merely flagged as not ready.
    for (std::uint32_t texture : impl.filter2d.history) {
        const auto texels = read_rgba8(impl, texture, sizes.source_width, sizes.source_height);
        for (std::size_t k = 0; k < texels.size(); k += 4)
            ASSERT_EQ((Rgba{texels[k], texels[k + 1], texels[k + 2], texels[k + 3]}), (Rgba{0, 0, 0, 255})) << k;
    }
}

TEST_F(BackendPresent, AFailedRedrawIsRetriedByTheNextPresent) {
    auto config = present_config(64, 48);
    present(config);
    // Changing the config means the next present must redraw; if the failed attempt had recorded
    // this config as drawn, the retry below would reuse a stale layer.
    config.dynamic_shadow_targets = 3;
    // 255 entries, one short of the 256 that the direct raster requires.
    const std::vector<std::uint16_t> short_cram(255, 0);
    Frame2d frame(320);
    try {
        backend.present_direct(scene, short_cram, config, frame.retail, frame.background, {}, {}, {}, {}, false);
        ADD_FAILURE() << "a short CRAM was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Native3D direct raster requires 256 CRAM entries");
    }
    // The same config with the fixture's full CRAM still redraws, so the failed attempt did not
    // mark the layer valid.
    EXPECT_TRUE(present(config).layer_redrawn);
}

TEST_F(BackendPresent, AClosedWindowReturnsBeforeAnyGlCall) {
    ASSERT_EQ(setenv("TOLMO_HEADLESS_CAPTURE", "1", 1), 0);
    const auto config = present_config(64, 48);
    // Begin opens the window that the queued SDL_QUIT then closes.
    backend.begin_direct_present(config);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    // The counter is read just before the present, so any GL call made after the quit would change
    // it.
    const int calls = GlCallCounter::calls;
    const auto result = present(config);
    EXPECT_FALSE(result.visible);
    EXPECT_FALSE(result.layer_redrawn);
    EXPECT_EQ(result.present_microseconds, 0u);
    EXPECT_EQ(result.timings.present, 0u);
    EXPECT_EQ(GlCallCounter::calls, calls);
    // The closed state persists: later polls also report the window as not visible.
    EXPECT_FALSE(backend.poll_direct().visible) << "it stays closed";
}

// ---- Swap-chain settle ----

TEST_F(SwapChainSettle, FrameCountFollowsTheFrameTimes) {
    struct Case {
        std::vector<std::chrono::milliseconds> frames;
        int expected;
    };
    using std::chrono::milliseconds;
    // The settle stops after eight fast frames in a row or at 120 frames. {1, 30} never gives
    // eight in a row, so it reaches the cap; two 30 ms frames followed by eight 1 ms frames stop
    // at 10; 25 ms counts as slow and runs to the cap.
    const Case cases[] = {
        {{milliseconds(1)}, 8},
        {{milliseconds(1), milliseconds(30)}, 120},
        {{milliseconds(30), milliseconds(30), milliseconds(30), milliseconds(1)}, 120},
        {{milliseconds(30), milliseconds(30), milliseconds(1), milliseconds(1), milliseconds(1), milliseconds(1),
          milliseconds(1), milliseconds(1), milliseconds(1), milliseconds(1)},
         10},
        {{milliseconds(25)}, 120},
    };
    const auto config = present_config(16, 16);
    for (const Case& c : cases) {
        clock->frames = c.frames;
        // Resetting calls restarts the count and makes each case begin with its first duration.
        clock->calls = 0;
        backend.settle_direct_present(config);
        // Two clock calls per frame, so halving the calls gives frames.
        EXPECT_EQ(clock->calls / 2, c.expected) << c.frames.size();
    }
}

TEST_F(SwapChainSettle, AfterwardsTheHistoriesStartAgain) {
    auto config = present_config(64, 48);
    config.adaptive_2d_filter = 1;
    config.temporal_stability = 1;
    Frame2d frame(320);
    frame.fill(0, 0, 319, 223, {200, 150, 100});
    present(config, frame);
    present(config, frame);
    ASSERT_TRUE(impl.filter2d.history_ready);
    ASSERT_TRUE(impl.temporal_color.ready);
    // The poll sets the input cache so that the settle can be seen clearing it.
    backend.poll_direct();
    backend.settle_direct_present(config);
    EXPECT_FALSE(impl.filter2d.history_ready);
    EXPECT_FALSE(impl.temporal_color.ready);
    EXPECT_FALSE(impl.layer_valid);
    EXPECT_FALSE(impl.input_cached);
}

TEST_F(SwapChainSettle, StopsAtAClose) {
    ASSERT_EQ(setenv("TOLMO_HEADLESS_CAPTURE", "1", 1), 0);
    const auto config = present_config(16, 16);
    backend.begin_direct_present(config);
    // Begin has already settled once; zeroing calls isolates the second settle.
    clock->calls = 0;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    backend.settle_direct_present(config);
    // The settle sees the quit before its first frame and never reads the clock.
    EXPECT_EQ(clock->calls, 0);
    EXPECT_FALSE(backend.poll_direct().visible);
}

// ---- Overlay ----

// Draws the overlay until the text renderer has published the bitmap of the current text.
void draw_settled_overlay(Native3dOpenGlBackend::Impl& impl, std::uint32_t width, std::uint32_t height) {
    // The first draw queues the text rendering as a task; waiting, then drawing again, picks up
    // the published bitmap.
    impl.draw_frontend_overlay(width, height);
    if (impl.overlay_text.task.valid()) impl.overlay_text.task.wait();
    impl.draw_frontend_overlay(width, height);
}

TEST_F(FrontendOverlay, MetricsNeedTheSecondLineAndTheMenuItsOwnText) {
    impl.shell.metrics_shown = true;
    backend.set_direct_present_status("Renderer: Native3D | Draw: balanced");
    // Metrics show only the status after its first newline, so a one-line status requests no text
    // at all.
    impl.draw_frontend_overlay(640, 360);
    EXPECT_FALSE(impl.overlay_text.task.valid()) << "no newline: nothing to draw";
    EXPECT_EQ(impl.overlay_text.pending_text, "");

    backend.set_direct_present_status("Renderer: Native3D | Draw: balanced\nFPS: 59.9 | Frame: 12");
    draw_settled_overlay(impl, 640, 360);
    // pending_text is the second status line alone.
    EXPECT_EQ(impl.overlay_text.pending_text, "FPS: 59.9 | Frame: 12");
    EXPECT_GT(impl.overlay_width, 0u);

    impl.shell.options_open = true;
    draw_settled_overlay(impl, 640, 360);
    // With the options open, the requested text is the whole menu built by options_text with the
    // metrics line and the 360-pixel height.
    const std::string menu = impl.shell.options_text("Native3D", "balanced", "?", "?", "?", "?", "?", "?", "?", "?",
                                                     "?", "?", "?", "?", "?", "?", "FPS: 59.9 | Frame: 12", 360);
    EXPECT_EQ(impl.overlay_text.pending_text, menu);

    impl.shell.options_open = false;
    impl.shell.metrics_shown = false;
    backend.set_direct_present_status("Renderer: Native3D\nFPS: 1 | Frame: 1");
    // With nothing shown, no new text is requested, so pending_text still holds the menu.
    impl.draw_frontend_overlay(640, 360);
    EXPECT_EQ(impl.overlay_text.pending_text, menu) << "neither shown: nothing requested";
}

TEST_F(FrontendOverlay, PanelsSitSixteenPixelsFromTheirEdges) {
    impl.shell.metrics_shown = true;
    backend.set_direct_present_status("Renderer: Native3D\nFPS: 59.9 | Frame: 12");
    draw_settled_overlay(impl, 640, 360);
    const int bw = impl.overlay_text.published_size[0], bh = impl.overlay_text.published_size[1];
    ASSERT_GT(bw, 0);
    ASSERT_LT(bw + 16, 640);
    ASSERT_FALSE(GlCallCounter::scissors.empty());
    // The panel is bw by bh; x is 640 − 16 − bw, so with bw of 200 it starts at 424 and ends 16
    // pixels from the right, and y likewise leaves 16 pixels beyond its height.
    EXPECT_EQ(GlCallCounter::scissors.back(), (std::array<int, 4>{640 - 16 - bw, 360 - 16 - bh, bw, bh}));

    // A window narrower than the panel and its margin: the panel starts at x 0, the scissor clips it.
    draw_settled_overlay(impl, std::uint32_t(bw + 10), 360);
    const int nbw = impl.overlay_text.published_size[0];
    EXPECT_EQ(GlCallCounter::scissors.back()[0], 0);
    EXPECT_EQ(GlCallCounter::scissors.back()[2], nbw);

    impl.shell.options_open = true;
    draw_settled_overlay(impl, 640, 360);
    const int mh = impl.overlay_text.published_size[1];
    // The menu panel sits 16 pixels from the left instead, and its y falls to 0 when the menu is
    // taller than the window less its margin.
    EXPECT_EQ(GlCallCounter::scissors.back()[0], 16);
    EXPECT_EQ(GlCallCounter::scissors.back()[1], mh + 16 >= 360 ? 0 : 360 - 16 - mh);
}

// ---- Composed pictures ----

TEST_F(BackendPresent, FourByThreePictureOfASceneOverTheVdpBackground) {
    // A larger race frame, so that the road reaches the sprite's rows.
    scene = testing::fixture_race_frame(20, 24, 6, 0);
    const auto config = present_config(640, 480);
    Frame2d frame(320);
    frame.background = vdp_background(0, 320);
    // Retail equals the background everywhere, so any pixel that differs from the background came
    // from the 3D layer.
    frame.retail = frame.background;
    // A sprite over the road, foreground that vetoes the 3D.
    frame.fill(140, 128, 179, 143, {250, 210, 60}, 0x03, 9);
    frame.fill(150, 132, 169, 139, {230, 60, 40}, 0x03, 9);
    present(config, frame);
    const Native3dNativeFrame captured = backend.capture_direct_present(config);
    expect_matches_golden(captured.width, captured.height, captured.rgba, "present_4x3.png");
    // Retail pixel (x, y) covers target columns 2x, 2x + 1 and rows y x 480 / 224 onwards.
    auto at = [&](std::uint32_t x, std::uint32_t y) { return pixel(captured, 2 * x + 1, (2 * y + 1) * 240 / 224); };
    EXPECT_EQ(at(143, 129), (Rgba{250, 210, 60, 255})) << "veto over the road";
    EXPECT_EQ(at(160, 136), (Rgba{230, 60, 40, 255}));
    EXPECT_EQ(at(30, 4), opaque(frame.background, 320, 30, 4)) << "no 3D at the top: the background";
    // Beside the sprite the road differs from the background, so 3D was drawn there.
    EXPECT_NE(at(100, 140), opaque(frame.background, 320, 100, 140)) << "the road beside the sprite: 3D";
}

TEST_F(BackendPresent, SixteenByNinePictureMovesALeftHudDigitToTheEdge) {
    scene = testing::fixture_race_frame(20, 24, 6, 0);
    const auto config = present_config(640, 360, true);
    Frame2d frame(428);
    // A 428-column background starting 54 columns left of the game screen fills both 16:9 gutters.
    frame.background = vdp_background(-54, 428);
    const auto centre = vdp_background(0, 320);
    frame.retail = centre;
    // Mask 0x81 marks the HUD, which the 16:9 layout moves from game column 10 to layer column 10,
    // at the picture's left edge.
    frame.fill(10, 10, 17, 17, {255, 255, 255}, 0x81, 4);  // a HUD digit in the left third
    frame.fill(12, 12, 15, 15, {20, 20, 20}, 0x81, 4);
    present(config, frame);
    const Native3dNativeFrame captured = backend.capture_direct_present(config);
    expect_matches_golden(captured.width, captured.height, captured.rgba, "present_16x9_hud.png");
    // The target pixel whose centre falls in the middle of layer column c and near the middle of
    // row r: 320 game columns span the 480-pixel safe viewport at x 80, the layer starts 54 left.
    auto at = [&](double column, double row) {
        // Layer column c spans target x 1.5c − 1 to 1.5c + 0.5, so its middle is pixel centre 1.5c
        // − 0.25, in pixel 1.5c − 0.75; for c = 10, lround(14.25) = 14.
        return pixel(captured, std::uint32_t(std::lround(1.5 * column - 0.75)),
                     std::uint32_t((row + 0.5) * 360.0 / 224.0));
    };
    EXPECT_EQ(at(10, 10), (Rgba{255, 255, 255, 255})) << "the digit at the left edge";
    EXPECT_EQ(at(13, 13), (Rgba{20, 20, 20, 255}));
    // Layer column 67 is game column 13 (54 + 13), where the digit's inner square would stand in
    // the 4:3 picture.
    EXPECT_EQ(at(64 + 3, 13), opaque(frame.background, 428, 67, 13)) << "its place in the 4:3 picture is free";
    // Layer columns 30 and 420 lie outside the game's columns 54..373, so both show the wide
    // background.
    EXPECT_EQ(at(30, 3), opaque(frame.background, 428, 30, 3)) << "the left gutter shows the wide background";
    EXPECT_EQ(at(420, 3), opaque(frame.background, 428, 420, 3)) << "and so does the right one";
}

TEST_F(BackendPresent, PureTwoDPictureWithItsBorderColourInTheGutters) {
    auto config = present_config(640, 360, true);
    config.pure_2d = 1;
    Frame2d frame(428);
    // The background stays black; only the retail carries colour, with an eight-column border at
    // each side.
    frame.retail = vdp_background(0, 320);
    frame.fill(0, 0, 7, 223, {40, 40, 90});
    frame.fill(312, 0, 319, 223, {40, 40, 90});
    backend.present_direct({}, cram, config, frame.retail, frame.background, {}, {}, {}, {}, false);
    const Native3dNativeFrame captured = backend.capture_direct_present(config);
    expect_matches_golden(captured.width, captured.height, captured.rgba, "present_pure2d.png");
    // The gutters take the retail border colour at the top, middle and bottom rows, not the black
    // background.
    for (std::uint32_t y : {0u, 180u, 359u}) {
        EXPECT_EQ(pixel(captured, 10, y), (Rgba{40, 40, 90, 255})) << y;
        EXPECT_EQ(pixel(captured, 630, y), (Rgba{40, 40, 90, 255})) << y;
    }
    // Target (320, 180) maps to retail (160, 112): 80 + 1.5 × 160 = 320 and 112 × 360 / 224 = 180.
    EXPECT_EQ(pixel(captured, 320, 180), opaque(frame.retail, 320, 160, 112)) << "the retail picture in the middle";
}

}  // namespace
}  // namespace tolmo
