// One frame at a time on the fixture cartridge: the scripted front end (boot, the logos' picture and
// V-blank waits, demo reset, the title attract), the frame's two words, picture and audio, the
// input translation with the title-attract start rule, the step's own failures, the native-gpu path
// and the settings and read-outs.
#include "scene/native_retail_scene.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "aot/recompiler_init.hpp"
#include "base/rom_image.hpp"
#include "tests/support/png_writer.hpp"
#include "support/error_text.hpp"
#include "support/fixture_cartridge.hpp"

namespace tolmo {
namespace {

constexpr std::uint32_t kBoot = 0x889000, kLogos = 0x889040, kDemo = 0x889080, kTitle = 0x8890C0;
constexpr std::uint32_t kTitleMenu = 0x889140;
constexpr std::uint32_t kLogosResume = 0x88904C;  // after the BSR to the V-blank wait
constexpr std::uint32_t kAttractInput = 0xFFF0A0, kAttractExit = 0xFFF0A2;
constexpr std::uint32_t kPublishRequest = 0xFFF0F8, kPublishedAddress = 0xFFF0FC;
constexpr std::uint32_t kStart = 1u << 7;

using tolmo::testing::error_text;
using tolmo::testing::fixture_cartridge;

std::unique_ptr<NativeRetailSceneRuntime> make_runtime(Native3dRendererMode mode = Native3dRendererMode::retail,
                                                       bool observe = false) {
    return std::make_unique<NativeRetailSceneRuntime>(fixture_cartridge(), 50'000'000, observe, mode,
                                                      Native3dBackendPreference::reference,
                                                      WorldVisibilityMode::original, true);
}

std::uint64_t fnv1a64(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ull;
    return hash;
}

std::uint32_t handler_of(const NativeRetailSceneRuntime::Frame& frame) {
    return std::uint32_t(frame.main_loop);
}
std::uint32_t input_of(const NativeRetailSceneRuntime::Frame& frame) {
    return std::uint32_t(frame.main_loop >> 32);
}

// Steps until the handler in the scene-handler slot is `handler` (at most `limit` frames).
void run_until(NativeRetailSceneRuntime& runtime, std::uint32_t handler, int limit = 20) {
    for (int i = 0; i < limit && runtime.handler_pc() != handler; ++i) runtime.step(0, false, false);
    ASSERT_EQ(runtime.handler_pc(), handler);
}

void write_wav(const std::string& path, const std::vector<std::int16_t>& samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put(36 + data_bytes, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(48000, 4);
    put(48000 * 4, 4);
    put(4, 2);
    put(16, 2);
    out.write("data", 4);
    put(data_bytes, 4);
    for (const std::int16_t v : samples) put(static_cast<std::uint16_t>(v), 2);
}

bool all_zero(const std::vector<std::int16_t>& samples) {
    for (const std::int16_t v : samples)
        if (v != 0) return false;
    return true;
}

// The V-INT word of a frame whose handler ran to its end (command 8, the boot scene's persistent
// command, table entry 2) and of one that waited for V-blank (command 4, entry 1).
int peak(const std::vector<std::int16_t>& samples) {
    int p = 0;
    for (const std::int16_t v : samples) p = std::max(p, std::abs(static_cast<int>(v)));
    return p;
}

constexpr std::uint64_t kVintPersistent = 0x0088820000080001ull;
constexpr std::uint64_t kVintWait = 0x0088820200040001ull;

TEST(SceneRuntimeStep, ScriptedFrontEndOverTwentyFrames) {
    const auto runtime = make_runtime();
    const std::string folder = TOLMO_TEST_OUTPUT_DIR "/scene/runtime";
    std::filesystem::create_directories(folder);

    struct Expected {
        std::uint32_t handler;
        std::uint64_t vint;
        std::uint32_t pending;  // the logos' resume address while they wait
    };
    std::vector<Expected> expected = {
        {kBoot, kVintPersistent, 0},        // publishes the logos
        {kLogos, kVintWait, kLogosResume},  // draws the picture, then waits for V-blank
        {kLogos, kVintWait, kLogosResume}, {kLogos, kVintWait, kLogosResume}, {kLogos, kVintWait, kLogosResume},
        {kLogos, kVintWait, kLogosResume}, {kLogos, kVintPersistent, 0},  // the last wait is over: publishes demo reset
        {kDemo, kVintPersistent, 0},                                      // publishes the title attract
    };
    while (expected.size() < 20) expected.push_back({kTitle, kVintPersistent, 0});

    std::vector<std::int16_t> audio;
    std::uint64_t logo_digest = 0;
    const std::uint32_t logo_samples = runtime->bus.logo_pwm_remaining;
    int tone_peak = 0;
    for (std::size_t n = 0; n < expected.size(); ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const std::uint32_t mask = 0x100u + static_cast<std::uint32_t>(n);
        const NativeRetailSceneRuntime::Frame frame = runtime->step(mask, true, true);
        EXPECT_EQ(handler_of(frame), expected[n].handler);
        EXPECT_EQ(input_of(frame), mask);
        EXPECT_EQ(frame.vint, expected[n].vint);
        EXPECT_EQ(runtime->pending_vblank_resume_pc, expected[n].pending);
        EXPECT_EQ(runtime->saved_wait_command, static_cast<std::uint16_t>(expected[n].vint >> 16));
        ASSERT_EQ(frame.rgb.size(), NativeRetailSceneRuntime::kRgbBytes);
        ASSERT_EQ(frame.audio.size(), NativeRetailSceneRuntime::kAudioValues);
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%03zu.png", n);
        testing::write_png_rgb(folder + name, 320, 224, frame.rgb);
        audio.insert(audio.end(), frame.audio.begin(), frame.audio.end());
        // The boot tone sounds in every frame from the first; the logo's PWM stream joins it after its
        // twelve-frame delay, louder than the tone alone.
        EXPECT_FALSE(all_zero(frame.audio));
        if (n < 12) {
            EXPECT_EQ(runtime->bus.logo_pwm_remaining, logo_samples);
            tone_peak = std::max(tone_peak, peak(frame.audio));
        }
        if (n == 12) {
            EXPECT_LT(runtime->bus.logo_pwm_remaining, logo_samples);
            EXPECT_GT(peak(frame.audio), 4 * tone_peak);
        }
        if (n == 9) logo_digest = fnv1a64(frame.rgb);
        // A handler that waited is resumed, not entered again: the logos' wait counter runs down
        // once per frame and their picture is drawn once.
        if (expected[n].handler == kLogos && expected[n].pending != 0) {
            EXPECT_EQ(runtime->m68k.d[7], 5 - n);
        }
    }
    write_wav(folder + "/audio.wav", audio);
    // The logos' picture (four colour bands with a diagonal over the blue backdrop) stays on screen.
    EXPECT_EQ(logo_digest, 0xad531b0f22074c45ull);
    EXPECT_EQ(runtime->state.tick, 20u);
}

TEST(SceneRuntimeStep, StepWithoutVideoOrAudioReturnsEmptyVectorsAndHoldsTheStreams) {
    const auto runtime = make_runtime();
    const std::uint32_t delay = runtime->bus.logo_pwm_delay;
    ASSERT_GT(delay, 1u);
    const NativeRetailSceneRuntime::Frame quiet = runtime->step(0, false, false);
    EXPECT_TRUE(quiet.rgb.empty());
    EXPECT_TRUE(quiet.audio.empty());
    EXPECT_EQ(quiet.vint, kVintPersistent);
    EXPECT_EQ(runtime->bus.logo_pwm_delay, delay) << "the PWM service must not run without audio";
    const NativeRetailSceneRuntime::Frame video_only = runtime->step(0, true, false);
    EXPECT_EQ(video_only.rgb.size(), NativeRetailSceneRuntime::kRgbBytes);
    EXPECT_TRUE(video_only.audio.empty());
    EXPECT_EQ(runtime->bus.logo_pwm_delay, delay);
    const NativeRetailSceneRuntime::Frame audio_only = runtime->step(0, false, true);
    EXPECT_TRUE(audio_only.rgb.empty());
    EXPECT_EQ(audio_only.audio.size(), NativeRetailSceneRuntime::kAudioValues);
    EXPECT_EQ(runtime->bus.logo_pwm_delay, delay - 1);
}

TEST(SceneRuntimeStep, SchedulerSlotZeroTakesTheSavedWaitCommand) {
    const auto runtime = make_runtime();
    run_until(*runtime, kTitle);
    runtime->step(0, false, false);
    // The game's own command slot holds 8; the frame's V-INT runs it.
    EXPECT_EQ(runtime->step(0, false, false).vint, kVintPersistent);
    // With the slot at 0 the step patches the saved command instead: 12 runs table entry 3.
    runtime->bus.write16(runtime->rom_data.scheduler_command_slot, 0);
    runtime->saved_wait_command = 12;
    EXPECT_EQ(runtime->step(0, false, false).vint, 0x00888200000C0001ull);
    EXPECT_EQ(runtime->saved_wait_command, 12);
}

TEST(SceneRuntimeStep, MaskBecomesThePadWord) {
    const auto runtime = make_runtime();
    struct Case {
        std::uint32_t mask;
        std::uint16_t pad;
    };
    const Case cases[] = {
        {0x0, 0x000},      {0x1 | 0x8, 0x009},   // the directions are copied
        {1u << 4, 0x040},  {1u << 5, 0x010},     // A, B
        {1u << 6, 0x020},  {1u << 7, 0x080},     // C, Start
        {1u << 8, 0x400},  {1u << 9, 0x200},     // X, Y
        {1u << 10, 0x100},                       // Z
        {0x7FF, 0x7FF},    {0xFFFFF800, 0x000},  // bits above 10 are ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        runtime->bus.pad_buttons[1] = 0x55;
        const NativeRetailSceneRuntime::Frame frame = runtime->step(c.mask, false, false);
        EXPECT_EQ(runtime->bus.pad_buttons[0], c.pad);
        EXPECT_EQ(runtime->bus.pad_buttons[1], 0) << "port 1 is always idle";
        EXPECT_EQ(input_of(frame), c.mask);
    }
}

TEST(SceneRuntimeStep, StartOnTheTitleAttractLeavesItThroughTheGamesOwnExit) {
    const auto runtime = make_runtime();
    // Start outside the title attract leaves the attract bytes alone.
    runtime->step(kStart, false, false);
    EXPECT_EQ(runtime->state.read_work8(kAttractExit), 0);
    run_until(*runtime, kTitle);
    runtime->step(0, false, false);
    ASSERT_EQ(runtime->state.read_work8(kAttractInput), 0xC5);

    // Start: bits 6 and 7 cleared, the exit byte set, and the game's next store of $C5 lands as $05,
    // so the attract does not see its start bit yet.
    runtime->step(kStart, false, false);
    EXPECT_EQ(runtime->state.read_work8(kAttractInput), 0x05);
    EXPECT_EQ(runtime->state.read_work8(kAttractExit), 1);
    EXPECT_FALSE(runtime->bus.byte_mask_armed);
    EXPECT_EQ(runtime->handler_pc(), kTitle);

    // The store after that is unchanged: the attract takes its exit (state 1), then the title menu.
    runtime->step(0, false, false);
    EXPECT_EQ(runtime->state.read_work8(kAttractInput), 0xC5);
    EXPECT_EQ(runtime->state.read_work16(0xFFF040), 4);
    runtime->step(0, false, false);
    EXPECT_EQ(runtime->handler_pc(), kTitleMenu);
}

TEST(SceneRuntimeStep, FailuresNameTheHandler) {
    {
        const auto runtime = make_runtime();
        runtime->bus.write32(runtime->rom_data.scene_handler_slot, 0x00FF0100);
        EXPECT_EQ(error_text([&] { runtime->step(0, false, false); }),
                  "native 68K batch reached unported visual handler 0xff0100");
        EXPECT_EQ(error_text([&] { runtime->execute_generated(0x00FF0100); }),
                  "native 68K generated handler is not linked: 0xff0100");
    }
    {
        // The title attract publishes a Work-RAM address when asked: the step stops after the frame.
        const auto runtime = make_runtime();
        run_until(*runtime, kTitle);
        runtime->bus.write8(kPublishRequest, 1);
        runtime->bus.write32(kPublishedAddress, 0x00FF0100);
        EXPECT_EQ(error_text([&] { runtime->step(0, false, false); }),
                  "native boot/logo batch stopped before SH2 demo/menu producer at 16711936");
    }
}

TEST(SceneRuntimeStep, RetailStepsOpenNoCaptureFrameUnlessObserved) {
    const auto retail = make_runtime();
    retail->step(0, false, false);
    EXPECT_EQ(retail->bridge_frame_counter, 0u);
    const auto observed = make_runtime(Native3dRendererMode::retail, true);
    observed->step(0, false, false);
    observed->step(0, false, false);
    EXPECT_EQ(observed->bridge_frame_counter, 2u);
}

TEST(SceneRuntimeStep, NativeGpuStepsRunTheScenePathOnlyInPackedPixelMode) {
    const auto runtime = make_runtime(Native3dRendererMode::native_gpu);
    runtime->perf_stage_diagnostics = true;
    // Frame 0: the boot scene, the 32X still in its blank mode: no scene path.
    runtime->step(0, true, false);
    EXPECT_FALSE(runtime->stage_timings.native_scene_path);
    EXPECT_EQ(runtime->ownership.raster_activity_generation, 1u);
    // Frame 1: the logos draw through the 68K framebuffer window and set packed-pixel mode. The
    // generation advances twice: the new scene handler ends the presentation epoch, and the frame
    // wrote to the framebuffer.
    runtime->step(0, true, false);
    EXPECT_TRUE(runtime->stage_timings.native_scene_path);
    EXPECT_FALSE(runtime->stage_timings.producer_records);
    EXPECT_EQ(runtime->ownership.raster_activity_generation, 3u);
    EXPECT_TRUE(runtime->ownership.retained_scene.primitives.empty());
    EXPECT_FALSE(runtime->ownership.native_scene_retained);
    EXPECT_EQ(runtime->bridge_frame_counter, 2u);
    EXPECT_EQ(runtime->owner_mask.size(), 320u * 224u);
    // A frame of the same handler without framebuffer activity keeps the generation.
    runtime->step(0, true, false);
    EXPECT_EQ(runtime->ownership.raster_activity_generation, 3u);
    // The fast-forward switch skips the path.
    runtime->direct_present_fast_forward = true;
    runtime->step(0, true, false);
    EXPECT_FALSE(runtime->stage_timings.native_scene_path);
    runtime->direct_present_fast_forward = false;
    // The projection oracle with the frame dump on renders nothing and clears the last oracle frame.
    runtime->native3d_projection_oracle = true;
    runtime->native3d_frame_dump = true;
    runtime->oracle_frame.coverage.assign(16, 1);
    runtime->oracle_frame.fnv1a64 = 7;
    runtime->step(0, true, false);
    EXPECT_TRUE(runtime->stage_timings.native_scene_path);
    EXPECT_TRUE(runtime->oracle_frame.coverage.empty());
    EXPECT_EQ(runtime->oracle_frame.fnv1a64, Native3dRenderBridge::kFnvOffsetBasis);
}

TEST(SceneRuntimeStep, DecodeFrameComposesThePictureTheStepReturned) {
    // Frame 1 shows the logos in packed-pixel mode; the runtime's own compositor entry gives the same
    // picture as the step, with the maps it is asked for and no others.
    const auto runtime = make_runtime(Native3dRendererMode::native_gpu);
    runtime->step(0, true, false);
    const NativeRetailSceneRuntime::Frame frame = runtime->step(0, true, false);
    const NativeRetailSceneRuntime& shown = *runtime;
    EXPECT_EQ(shown.decode_frame({}), frame.rgb);
    std::vector<std::uint8_t> background;
    std::vector<std::uint8_t> layer;
    std::vector<std::uint32_t> writer_pc{1, 2, 3};
    EXPECT_EQ(
        shown.decode_frame({}, nullptr, &background, nullptr, nullptr, nullptr, nullptr, &layer, nullptr, &writer_pc),
        frame.rgb);
    EXPECT_EQ(background.size(), 320u * 224u * 3u);
    EXPECT_EQ(background, runtime->md_background);
    EXPECT_EQ(layer.size(), 320u * 224u);
    EXPECT_EQ(writer_pc, std::vector<std::uint32_t>(320u * 224u, 0u));
}

TEST(SceneRuntimeStep, CompositeMapsOnlyWhileTheSwitchIsSet) {
    const auto runtime = make_runtime(Native3dRendererMode::native_gpu);
    runtime->step(0, true, false);
    EXPECT_TRUE(runtime->semantic_layer.empty());
    EXPECT_TRUE(runtime->provenance_writer_pc.empty());
    EXPECT_TRUE(runtime->semantic_publication.empty());
    runtime->native3d_composite_maps = true;
    runtime->step(0, true, false);
    EXPECT_EQ(runtime->semantic_layer.size(), 320u * 224u);
    EXPECT_EQ(runtime->semantic_priority.size(), 320u * 224u);
    EXPECT_EQ(runtime->provenance_writer_pc.size(), 320u * 224u);
    EXPECT_EQ(runtime->provenance_writer_context.size(), 320u * 224u);
    EXPECT_EQ(runtime->semantic_publication.size(), 320u * 224u);
    // The retail renderer keeps none of them.
    runtime->set_renderer_mode(Native3dRendererMode::retail);
    runtime->step(0, true, false);
    EXPECT_TRUE(runtime->semantic_publication.empty());
}

TEST(SceneRuntimeStep, RendererSwitchNeedsTheGpuRendererAndResetsThePresentedScene) {
    const auto retail = make_runtime();
    retail->last_presented_scene = 5;
    EXPECT_EQ(error_text([&] { retail->set_renderer_mode(Native3dRendererMode::native_gpu); }),
              "Native3D runtime toggle requires a preallocated GPU backend");
    EXPECT_EQ(retail->renderer(), Native3dRendererMode::retail);
    EXPECT_EQ(retail->last_presented_scene, 5u);

    const auto native = make_runtime(Native3dRendererMode::native_gpu);
    native->last_presented_scene = 5;
    native->set_renderer_mode(Native3dRendererMode::native_gpu);  // no change
    EXPECT_EQ(native->last_presented_scene, 5u);
    native->set_renderer_mode(Native3dRendererMode::retail);
    EXPECT_EQ(native->renderer(), Native3dRendererMode::retail);
    EXPECT_EQ(native->last_presented_scene, ~std::uint64_t{0});
    native->last_presented_scene = 5;
    native->set_renderer_mode(Native3dRendererMode::native_gpu);
    EXPECT_EQ(native->last_presented_scene, ~std::uint64_t{0});
    // A retail step of a native-gpu runtime drops the native maps.
    native->set_renderer_mode(Native3dRendererMode::retail);
    native->step(0, true, false);
    EXPECT_TRUE(native->owner_mask.empty());
}

TEST(SceneRuntimeStep, ReadOutsComeFromTheSlotsTheAnalysisFound) {
    const auto runtime = make_runtime();
    const RetailRomData& rom = runtime->rom_data;
    runtime->bus.write8(rom.menu_option_state_slot, 0x12);
    runtime->bus.write8(rom.menu_option_state_slot + 1, 0x34);
    EXPECT_EQ(runtime->menu_phase(), 0x12);
    EXPECT_EQ(runtime->menu_option_level(), 0x1234);
    runtime->bus.write8(rom.menu_row_slot, 3);
    runtime->bus.write8(rom.difficulty_slot, 2);
    runtime->bus.write8(rom.transmission_slot, 1);
    EXPECT_EQ(runtime->menu_row(), 3);
    EXPECT_EQ(runtime->difficulty(), 2);
    EXPECT_EQ(runtime->transmission(), 1);
    EXPECT_EQ(runtime->handler_pc(), kBoot);
    runtime->step(0, false, false);
    EXPECT_EQ(runtime->handler_pc(), kLogos);
    runtime->bus.write16(rom.vint_state_slot, 0x0C);
    EXPECT_EQ(runtime->vint_state(), 0x0C);
    EXPECT_STREQ(runtime->scene_name(kLogos), "logos");
    for (const std::uint32_t address : {0u, kBoot, kTitle, 0xFFFFFFFFu})
        EXPECT_STREQ(native_retail_scene_name(address), "unknown_native_handler");
}

}  // namespace
}  // namespace tolmo
