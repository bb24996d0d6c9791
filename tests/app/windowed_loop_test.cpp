/*
 * Tests of the windowed loop and the pieces it calls, from the bottom up. Pure checks come first:
 * the external-control mask parser and its header, and the size rules for a step's picture and
 * sound. The WindowedLoopCommands fixture drives menu command codes and polled settings against
 * one boot-stream run, then reads back what was written to a temporary settings file.
 * WindowedLoopRun runs the whole loop on the harness's scripted window, self-moving clock and
 * memory streams. It checks frame counts, presents, sound blocks, log and output lines, device
 * closes and the exit status.
 */
#include "app/windowed_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/boot_stream_setup.hpp"
#include "app/crash_report.hpp"
#include "app/frontend_graphics_settings.hpp"
#include "audio_queue_fake.hpp"
#include "windowed_loop_fakes.hpp"
#include "program_runner.hpp"
#include "support/error_text.hpp"
#include "support/recording_gpu_backend.hpp"
#include "scoped_variable.hpp"

namespace {

using tolmo::BootStreamRun;
using tolmo::FrontendCommandOutcome;
using tolmo::Native3dAaMode;
using tolmo::Native3dAspectMode;
using tolmo::Native3dRendererMode;
using tolmo::OpponentDetailLevel;
using tolmo::WorldVisibilityMode;
using tolmo_test::FakeWindow;
using tolmo_test::lines_of;
using tolmo_test::LoopClock;
using tolmo_test::ScopedVariable;
using tolmo_test::set_up_fixture_run;
using tolmo_test::TempDir;

// Returns the text of the std::runtime_error that action throws. The step-result cases below show
// that it yields "no exception" when nothing is thrown, so one helper covers both outcomes.
std::string message_of(const std::function<void()>& action) {
    return tolmo::testing::error_text<std::runtime_error>(action);
}

// Each row is parsed on its own: an accepted line must give exactly its mask, and a rejected line
// must throw the one shared message.
TEST(WindowedLoop, ExternalControlMasks) {
    struct Case {
        std::string line;
        // Empty means the line must be rejected.
        std::optional<std::uint32_t> mask;
    };
    // The accepted rows show how a line is read. Leading blanks and a plus sign are skipped, and
    // the number ends at the first non-digit, so "0x10" gives 0. "-1" comes back as 4294967295,
    // and a leading zero stays decimal. The rejected rows either have no digit at all or exceed 32
    // bits.
    const Case cases[] = {
        {"12abc", 12u},
        {"12", 12u},
        {"  \t7 trailing words", 7u},
        {"+128", 128u},
        {"-1", 4294967295u},
        {"4294967295", 4294967295u},
        {"0x10", 0u},  // decimal only: the "x" ends the number
        {"010", 10u},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"4294967296", std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.mask) {
            EXPECT_EQ(tolmo::parse_external_control_mask(c.line), *c.mask) << c.line;
        } else {
            EXPECT_EQ(message_of([&] { tolmo::parse_external_control_mask(c.line); }),
                      "standalone external-control input must be an unsigned integer mask")
                << c.line;
        }
    }
    // The header is a single JSON line ending in a newline; the loop test below compares the first
    // output line plus "\n" against this same function.
    EXPECT_EQ(tolmo::windowed_external_control_header(),
              "{\"schema\":\"tolmo.external-control-stream/v1\",\"controls\":\"bit0=up bit1=down bit2=left "
              "bit3=right bit4=A bit5=B bit6=C bit7=Start\",\"presentation\":\"standalone\"}\n");
}

class WindowedLoopCommands : public ::testing::Test {
protected:
    // Each test gets a fresh temporary directory and an empty TOLMO.ini. The run is set up for the
    // native-gpu renderer on the reference backend, so commands have something to switch away
    // from.
    void SetUp() override {
        ini_ = dir_.file("TOLMO.ini");
        tolmo_test::write_file(ini_, {});
        run_ = set_up_fixture_run({"--renderer", "native-gpu", "--native3d-backend", "reference"});
    }

    // Reads back the value stored under key in the graphics section of this test's settings file.
    std::optional<std::string> saved(const char* key) const {
        return frontend_ini_value(ini_.c_str(), "graphics", key);
    }

    // Members are built in declaration order, so dir_ exists before config_ points TOLMO_CONFIG at
    // a file inside it.
    TempDir dir_{TOLMO_TEST_OUTPUT_DIR};
    std::string ini_;
    ScopedVariable recorder_{"TOLMO_FLIGHT_RECORDER", std::nullopt};
    // Set before the run so that the set-up reads no saved graphics (the run is not windowed).
    ScopedVariable config_{"TOLMO_CONFIG", dir_.file("TOLMO.ini")};
    std::unique_ptr<BootStreamRun> run_;
};

// Each single-value command moves its setting one step, saves it under its key with the exact text
// and then marks the profile Custom. The rows run in order on one run.
TEST_F(WindowedLoopCommands, SingleValueCommandsChangeSaveAndMarkCustom) {
    // References into the run, so the checks below see the live state the commands change.
    BootStreamRun& run = *run_;
    tolmo::NativeRetailSceneRuntime& runtime = *run.runtime;
    tolmo::Native3dNativeRenderConfig& rc = run.options.render_config;
    // A row holds a command code, the key and exact text it must save, and a check of the live
    // state afterwards. It can also hold an action run just before the command.
    struct Row {
        std::uint8_t code;
        const char* key;
        const char* value;
        std::function<bool()> holds;
        std::function<void()> before = [] {};
    };
    // These helpers return checks that capture runtime or rc by reference, so each reads the state
    // when the row is checked, not when the table is built.
    const auto draw_is = [&](WorldVisibilityMode m) {
        return [&runtime, m] { return runtime.world_visibility_mode == m; };
    };
    const auto aa_is = [&](Native3dAaMode m, std::uint32_t samples) {
        return [&rc, m, samples] { return rc.aa_mode == m && rc.msaa_samples == samples; };
    };
    const auto car_is = [&](OpponentDetailLevel l) {
        return [&runtime, l] { return runtime.opponent_detail_level == l; };
    };
    const auto ao_is = [&](std::uint8_t ao) { return [&rc, ao] { return rc.ao_preset == ao; }; };
    // Puts the draw distance in the extended mode before a command. The two rows using it show
    // that code 7 from extended lands on balanced, and code 29 lands on original.
    const auto extended = [&runtime] { runtime.set_world_visibility_mode(WorldVisibilityMode::extended); };
    // The table traces each cycle. Code 7 goes original, balanced, detail, maximum, original, and
    // 29 walks it back. Code 9 goes Off, FXAA, SMAA, MSAA 4x, MSAA 4x + SMAA, Off, and 28 reverses
    // it. Codes 11 and 40 step distant car detail in opposite directions, as do 16 and 19 for the
    // AO preset. Codes 6, 8 and 10 flip between two values.
    const Row rows[] = {
        {6, "Renderer", "Retail", [&] { return runtime.renderer() == Native3dRendererMode::retail; }},
        {6, "Renderer", "Native3D", [&] { return runtime.renderer() == Native3dRendererMode::native_gpu; }},
        {7, "DrawDistance", "balanced", draw_is(WorldVisibilityMode::balanced)},
        {7, "DrawDistance", "detail", draw_is(WorldVisibilityMode::detail)},
        {7, "DrawDistance", "maximum", draw_is(WorldVisibilityMode::maximum)},
        {7, "DrawDistance", "original", draw_is(WorldVisibilityMode::original)},
        {29, "DrawDistance", "maximum", draw_is(WorldVisibilityMode::maximum)},
        {29, "DrawDistance", "detail", draw_is(WorldVisibilityMode::detail)},
        {29, "DrawDistance", "balanced", draw_is(WorldVisibilityMode::balanced)},
        {29, "DrawDistance", "original", draw_is(WorldVisibilityMode::original)},
        {7, "DrawDistance", "balanced", draw_is(WorldVisibilityMode::balanced), extended},
        {29, "DrawDistance", "original", draw_is(WorldVisibilityMode::original), extended},
        {8, "AspectRatio", "16:9",
         [&] { return rc.aspect == Native3dAspectMode::aspect_16_9 && runtime.aspect_mode == rc.aspect; }},
        {8, "AspectRatio", "4:3",
         [&] { return rc.aspect == Native3dAspectMode::aspect_4_3 && runtime.aspect_mode == rc.aspect; }},
        {9, "AntiAliasing", "FXAA", aa_is(Native3dAaMode::fxaa, 1)},
        {9, "AntiAliasing", "SMAA", aa_is(Native3dAaMode::smaa, 1)},
        {9, "AntiAliasing", "MSAA 4x", aa_is(Native3dAaMode::msaa_4x, 4)},
        {9, "AntiAliasing", "MSAA 4x + SMAA", aa_is(Native3dAaMode::msaa_4x_smaa, 4)},
        {9, "AntiAliasing", "Off", aa_is(Native3dAaMode::off, 1)},
        {28, "AntiAliasing", "MSAA 4x + SMAA", aa_is(Native3dAaMode::msaa_4x_smaa, 4)},
        {28, "AntiAliasing", "MSAA 4x", aa_is(Native3dAaMode::msaa_4x, 4)},
        {28, "AntiAliasing", "SMAA", aa_is(Native3dAaMode::smaa, 1)},
        {10, "Adaptive2DFilter", "OFF", [&] { return !run.options.filter_2d; }},
        {10, "Adaptive2DFilter", "ON", [&] { return run.options.filter_2d; }},
        {11, "DistantCarDetail", "Low", car_is(OpponentDetailLevel::low)},
        {40, "DistantCarDetail", "Off", car_is(OpponentDetailLevel::off)},
        {40, "DistantCarDetail", "Ultra", car_is(OpponentDetailLevel::ultra)},
        {11, "DistantCarDetail", "Off", car_is(OpponentDetailLevel::off)},
        {16, "AOPreset", "Classic", ao_is(1)},
        {16, "AOPreset", "GTAO Quality", ao_is(2)},
        {16, "AOPreset", "GTAO Performance", ao_is(3)},
        {16, "AOPreset", "Off", ao_is(0)},
        {19, "AOPreset", "GTAO Performance", ao_is(3)},
        {19, "AOPreset", "GTAO Quality", ao_is(2)},
    };
    // These pin the starting state the first rows step from: original draw distance, anti-aliasing
    // off and the 2D filter on.
    ASSERT_EQ(runtime.world_visibility_mode, WorldVisibilityMode::original);
    ASSERT_EQ(rc.aa_mode, Native3dAaMode::off);
    ASSERT_TRUE(run.options.filter_2d);
    for (const Row& row : rows) {
        // For example "7 -> DrawDistance=balanced", attached to every failure of the row.
        const std::string trace = std::to_string(row.code) + " -> " + row.key + "=" + row.value;
        row.before();
        // Profile is reset before each command. Without this, a Custom left by the previous row
        // would make the Custom check pass without proof.
        frontend_update_ini_value(ini_, "graphics", "Profile", "Quality");
        EXPECT_EQ(tolmo::execute_frontend_command(run, row.code), FrontendCommandOutcome::carry_on) << trace;
        EXPECT_TRUE(row.holds()) << trace;
        EXPECT_EQ(saved(row.key), std::optional<std::string>(row.value)) << trace;
        EXPECT_EQ(saved("Profile"), std::optional<std::string>("Custom")) << trace;
    }
}

// The preset commands apply their preset, which saves its own profile name; the pad commands set the
// first pad's button count; the exit ends the run; the others change and save nothing.
TEST_F(WindowedLoopCommands, PresetPadExitAndInertCommands) {
    BootStreamRun& run = *run_;
    tolmo::NativeRetailSceneRuntime& runtime = *run.runtime;
    struct Preset {
        std::uint8_t code;
        const char* profile;
        WorldVisibilityMode draw;
        Native3dRendererMode renderer;
    };
    // Each preset is applied in table order on the same run and checked right after, so one
    // preset's profile name must replace the last.
    const Preset presets[] = {
        {33, "Original", WorldVisibilityMode::original, Native3dRendererMode::retail},
        {35, "Performance", WorldVisibilityMode::original, Native3dRendererMode::native_gpu},
        {36, "Balanced", WorldVisibilityMode::balanced, Native3dRendererMode::native_gpu},
        {37, "Quality", WorldVisibilityMode::detail, Native3dRendererMode::native_gpu},
        {12, "Ultra", WorldVisibilityMode::maximum, Native3dRendererMode::native_gpu},
    };
    for (const Preset& p : presets) {
        EXPECT_EQ(tolmo::execute_frontend_command(run, p.code), FrontendCommandOutcome::carry_on) << p.profile;
        EXPECT_EQ(saved("Profile"), std::optional<std::string>(p.profile));
        EXPECT_EQ(runtime.world_visibility_mode, p.draw) << p.profile;
        EXPECT_EQ(runtime.renderer(), p.renderer) << p.profile;
    }

    // Code 38 clears six-button mode on the first pad and 39 sets it; running both in turn shows
    // each one acts.
    EXPECT_EQ(tolmo::execute_frontend_command(run, 38), FrontendCommandOutcome::carry_on);
    EXPECT_FALSE(runtime.bus.pad_six_button[0]);
    EXPECT_EQ(tolmo::execute_frontend_command(run, 39), FrontendCommandOutcome::carry_on);
    EXPECT_TRUE(runtime.bus.pad_six_button[0]);

    // The file is captured after the pad commands. These codes, including unassigned ones up to
    // 255, must leave it byte for byte unchanged.
    const std::string before = tolmo_test::read_text_file(ini_);
    for (const std::uint8_t code : {0, 1, 5, 13, 31, 34, 41, 255}) {
        EXPECT_EQ(tolmo::execute_frontend_command(run, code), FrontendCommandOutcome::carry_on) << int(code);
    }
    EXPECT_EQ(tolmo_test::read_text_file(ini_), before);
    // Code 30 is the one command here that returns exit_run, and it also writes nothing.
    EXPECT_EQ(tolmo::execute_frontend_command(run, 30), FrontendCommandOutcome::exit_run);
    EXPECT_EQ(tolmo_test::read_text_file(ini_), before);
}

// A poll's changed settings reach the render settings, and "Profile" becomes Custom only when the
// poll asks for it; unchanged groups are left alone.
TEST_F(WindowedLoopCommands, PolledSettingsReachTheRenderSettings) {
    tolmo::BootStreamOptions& options = run_->options;
    tolmo::Native3dNativeRenderConfig& rc = options.render_config;
    // Profile starts as Balanced so each call shows whether it rewrites it.
    frontend_update_ini_value(ini_, "graphics", "Profile", "Balanced");

    // The poll carries new enhancement and geometry values, but both changed flags start false.
    tolmo::Native3dDirectPresentResult poll;
    poll.enhancement_targets = {7, 3, 1};
    poll.enhancement_modes.environment_reflections = tolmo::Native3dEnhancementMode::custom;
    poll.geometry.curved_surfaces = tolmo::Native3dCurvedSurfacesMode::aggressive;
    poll.geometry.temporal_stability = 3;
    poll.geometry.curved_surfaces_detailed.target_mask = 5;
    // With no changed flag set nothing is taken, and both render settings keep their off values.
    tolmo::take_polled_settings(options, poll);
    EXPECT_EQ(rc.environment_reflections, tolmo::Native3dEnhancementMode::off);
    EXPECT_EQ(rc.curved_surfaces, tolmo::Native3dCurvedSurfacesMode::off);

    // Only the enhancement group is marked changed. Its mode and the three targets are copied
    // (lighting 7, reflections 3, shadows 1), and geometry stays off. Profile stays Balanced
    // because no custom flag is set.
    poll.enhancement_changed = true;
    tolmo::take_polled_settings(options, poll);
    EXPECT_EQ(rc.environment_reflections, tolmo::Native3dEnhancementMode::custom);
    EXPECT_EQ(rc.enhanced_lighting_targets, 7u);
    EXPECT_EQ(rc.environment_reflection_targets, 3u);
    EXPECT_EQ(rc.dynamic_shadow_targets, 1u);
    EXPECT_EQ(rc.curved_surfaces, tolmo::Native3dCurvedSurfacesMode::off);
    EXPECT_EQ(saved("Profile"), std::optional<std::string>("Balanced"));

    // Geometry changed with its custom flag set, so curved surfaces, temporal stability and the
    // detailed target mask are copied, and Profile becomes Custom.
    poll.geometry_changed = true;
    poll.geometry_profile_custom = true;
    tolmo::take_polled_settings(options, poll);
    EXPECT_EQ(rc.curved_surfaces, tolmo::Native3dCurvedSurfacesMode::aggressive);
    EXPECT_EQ(rc.temporal_stability, 3);
    EXPECT_EQ(rc.curved_surfaces_detailed.target_mask, 5u);
    EXPECT_EQ(saved("Profile"), std::optional<std::string>("Custom"));

    // Profile is reset and geometry is no longer changed. The enhancement group, still marked
    // changed, now carries the custom flag and writes Custom by itself.
    frontend_update_ini_value(ini_, "graphics", "Profile", "Balanced");
    poll.geometry_changed = false;
    poll.enhancement_profile_custom = true;
    tolmo::take_polled_settings(options, poll);
    EXPECT_EQ(saved("Profile"), std::optional<std::string>("Custom"));
}

// The crash state follows the runtime's draw distance and renderer, which the menu changes.
TEST_F(WindowedLoopCommands, CrashSettingsFollowTheRuntime) {
    // From the set-up state, code 7 moves draw distance from original to balanced, and code 6
    // switches the renderer from Native3D to Retail. The recorded crash state must show both.
    tolmo::execute_frontend_command(*run_, 7);
    tolmo::execute_frontend_command(*run_, 6);
    tolmo::record_windowed_crash_settings(*run_);
    EXPECT_EQ(g_tolmo_crash_draw_distance.load(), static_cast<std::uint32_t>(WorldVisibilityMode::balanced));
    EXPECT_EQ(g_tolmo_crash_renderer_mode.load(), static_cast<std::uint32_t>(Native3dRendererMode::retail));
    // The backend preference is compared with the run's own option, not with a fixed value.
    EXPECT_EQ(g_tolmo_crash_backend_preference.load(), static_cast<std::uint32_t>(run_->options.backend));
}

// A step passes only with exactly 215040 RGB bytes and with either no sound or exactly 1600
// samples. One byte too many, two samples too few or a doubled block is rejected.
TEST(WindowedLoop, StepResultsMustBeTheRetailPictureAndOneSoundBlock) {
    struct Case {
        std::size_t rgb;
        std::size_t audio;
        std::string message;
    };
    const Case cases[] = {
        {215040, 1600, "no exception"},
        {215040, 0, "no exception"},
        {0, 1600, "Native3D standalone presentation requires retail RGB"},
        {215041, 1600, "Native3D standalone presentation requires retail RGB"},
        {215040, 1598, "Native audio block size changed unexpectedly"},
        {215040, 3200, "Native audio block size changed unexpectedly"},
    };
    for (const Case& c : cases) {
        tolmo::NativeRetailSceneRuntime::Frame frame;
        frame.rgb.resize(c.rgb);
        frame.audio.resize(c.audio);
        // The picture check runs first, so a case only ever sees the first failing check's
        // message.
        EXPECT_EQ(message_of([&] {
                      tolmo::require_retail_rgb(frame);
                      tolmo::require_audio_block(frame);
                  }),
                  c.message)
            << c.rgb << " " << c.audio;
    }
}

// Each test gets the harness's fresh run, a FakeWindow, a LoopClock moving 1000 ns per reading,
// and new memory streams for each run_loop call.
class WindowedLoopRun : public tolmo_test::WindowedLoopHarness {};

// A frame limit of 1 runs frame 0 with its wait and ends at frame 1: the effective-graphics line, one
// settle, one present, one sound block, then the summary.
TEST_F(WindowedLoopRun, FrameLimitOneRunsOneTick) {
    run_->options.standalone_max_frames = 1;
    // Setting the late-tick threshold turns on the checks, and they also write the summary line. A
    // one-second threshold and a start frame of 100000 keep this one-frame run from aborting.
    run_->options.perf_abort_over_us = 1'000'000;
    run_->options.perf_abort_start_frame = 100'000;
    EXPECT_EQ(run_loop(), 0);
    EXPECT_EQ(run_->frame, 1u);
    EXPECT_EQ(window_.begins, 1);
    EXPECT_EQ(window_.settles, 1);
    EXPECT_EQ(window_.presented_sizes, std::vector<std::size_t>{215040});
    EXPECT_EQ(blocks().size(), 1u);
    // The loop closes the sound device exactly once on the way out.
    EXPECT_EQ(*closes_, 1);
    const std::vector<std::string> log = lines_of(streams_->log());
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].rfind("[TOLMO][startup] effective-graphics profile=", 0), 0u) << log[0];
    // The fake clock makes timing deterministic, so even the min_fps field can be matched exactly.
    EXPECT_EQ(log[1].rfind("{\"kind\":\"perf_summary\",\"frames\":1,\"min_fps\":1000,", 0), 0u) << log[1];
    // Without external control, nothing is written to the out stream.
    EXPECT_EQ(streams_->out(), "");
}

// The sound blocks of a replayed run are, in order, those of the same masks stepped headless; masks
// past the end of the replay are 0.
TEST_F(WindowedLoopRun, ReplayedSoundIsTheStreamsSound) {
    TempDir dir(TOLMO_TEST_OUTPUT_DIR);
    const std::string replay = dir.file("replay.txt");
    // The comment line is skipped, so the masks are 0, 128, 0. Frames 3 to 5 fall past the end and
    // use 0.
    std::ofstream(replay) << "0\n# start\n128\n0\n";
    run_->options.standalone_replay = replay;
    run_->options.standalone_max_frames = 6;
    EXPECT_EQ(run_loop(), 0);
    EXPECT_EQ(run_->frame, 6u);
    EXPECT_EQ(lines_of(streams_->log()).size(), 1u);  // no summary without the checks

    // A second, independent run stepped headless with the same masks supplies the expected blocks;
    // the two must match block for block.
    const auto reference = set_up_fixture_run({});
    std::vector<std::vector<std::int16_t>> expected;
    for (const std::uint32_t mask : {0u, 128u, 0u, 0u, 0u, 0u})
        expected.push_back(reference->runtime->step(mask, true, true).audio);
    EXPECT_EQ(blocks(), expected);
}

// The run ends with status 0 and the number of the tick that did not complete when the poll finds
// the window closed (no step), on the exit command, or when the present finds it closed (no sound).
TEST_F(WindowedLoopRun, WindowClosedOrExitEndsTheRun) {
    tolmo::Native3dDirectPresentResult open;
    open.visible = true;
    tolmo::Native3dDirectPresentResult closed;
    // Ticks 0 and 1 poll open, step and present. The third poll finds the window closed, so no
    // step runs and the frame stays 2. Had the script run out instead, polls would report an open
    // window.
    window_.polls = {open, open, closed};
    run_->options.perf_abort_over_us = 1'000'000;
    EXPECT_EQ(run_loop(), 0);
    EXPECT_EQ(run_->frame, 2u);
    EXPECT_EQ(window_.presented_sizes.size(), 2u);
    EXPECT_EQ(blocks().size(), 2u);
    EXPECT_EQ(lines_of(streams_->log()).back().rfind("{\"kind\":\"perf_summary\",\"frames\":2,", 0), 0u);

    // SetUp is called by hand for a fresh run. window_ is reset separately because SetUp does not
    // touch it.
    SetUp();
    window_ = FakeWindow{};
    tolmo::Native3dDirectPresentResult exit = open;
    exit.command = 30;
    // The exit command arrives on the second poll: tick 0 completes, tick 1 stops at the command,
    // so the frame is 1 with one present.
    window_.polls = {open, exit};
    EXPECT_EQ(run_loop(), 0);
    EXPECT_EQ(run_->frame, 1u);
    EXPECT_EQ(window_.presented_sizes.size(), 1u);

    SetUp();
    window_ = FakeWindow{};
    // The present with index 2 reports the window closed. All three presents happen, but the third
    // tick's sound block is not queued and its frame does not count.
    window_.close_at_present = 2;
    EXPECT_EQ(run_loop(), 0);
    EXPECT_EQ(run_->frame, 2u);
    EXPECT_EQ(window_.presented_sizes.size(), 3u);
    EXPECT_EQ(blocks().size(), 2u);
}

// External control: the header, one tick line per mask line, the end of input ends the run; a line
// without a number fails the run, and the sound device is closed on the way out.
TEST_F(WindowedLoopRun, ExternalControlReadsMasksUntilTheEndOfInput) {
    // Masks now come from the input stream, one line per tick, instead of the window.
    run_->options.external_control_stream = true;
    run_->options.perf_abort_over_us = 1'000'000;
    // "12abc" is read as 12, as in the parser test, then "0". The end of input after the second
    // line ends the run at frame 2 with status 0.
    EXPECT_EQ(run_loop("12abc\n0\n"), 0);
    EXPECT_EQ(run_->frame, 2u);
    EXPECT_EQ(lines_of(streams_->log()).back().rfind("{\"kind\":\"perf_summary\",\"frames\":2,", 0), 0u);
    const std::vector<std::string> out = lines_of(streams_->out());
    // The header plus one tick line for each mask.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0] + "\n", tolmo::windowed_external_control_header());
    EXPECT_NE(out[1].find("\"kind\":\"external_control_tick\""), std::string::npos) << out[1];
    EXPECT_NE(out[1].find("\"input\":12"), std::string::npos) << out[1];
    EXPECT_EQ(*closes_, 1);

    SetUp();
    run_->options.external_control_stream = true;
    *closes_ = 0;
    // "4" is accepted, then "abc" throws out of run_loop; the device is still closed exactly once.
    EXPECT_EQ(message_of([&] { run_loop("4\nabc\n"); }),
              "standalone external-control input must be an unsigned integer mask");
    EXPECT_EQ(*closes_, 1);
}

// The replay holds only a comment and a blank line, so it has no masks. The loop throws before
// opening the sound device, so open_audio never sets device_.
TEST_F(WindowedLoopRun, EmptyReplayFailsBeforeTheSoundOpens) {
    TempDir dir(TOLMO_TEST_OUTPUT_DIR);
    const std::string replay = dir.file("replay.txt");
    std::ofstream(replay) << "# nothing\n\n";
    run_->options.standalone_replay = replay;
    EXPECT_EQ(message_of([&] { run_loop(); }), "--standalone-replay is empty");
    EXPECT_EQ(device_, nullptr);
}

// Ticks that come in late beyond the threshold end the run with status 3, the abort line and no
// summary.
TEST_F(WindowedLoopRun, LateTickAbortsWithStatusThree) {
    // Each clock reading moves 10 ms against a 1 µs threshold, so tick 0 is already late. The run
    // ends with status 3 at frame 0, and the log has the effective-graphics line then the abort
    // line.
    clock_ = LoopClock(10'000'000);
    run_->options.perf_abort_over_us = 1;
    EXPECT_EQ(run_loop(), 3);
    EXPECT_EQ(run_->frame, 0u);
    const std::vector<std::string> log = lines_of(streams_->log());
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].rfind("{\"kind\":\"perf_abort\",\"frame\":0,\"late_us\":", 0), 0u) << log[1];
    // Even on abort the device is closed once.
    EXPECT_EQ(*closes_, 1);
}

// A run restored from a checkpoint of frame 7 starts at frame 8: no effective-graphics line and no
// settle.
TEST_F(WindowedLoopRun, RunFromACheckpointStartsAfterItsTag) {
    TempDir dir(TOLMO_TEST_OUTPUT_DIR);
    const std::string checkpoint = dir.file("frame_7.qzcp");
    // Three steps move the runtime before saving; the checkpoint is still tagged frame 7.
    for (int i = 0; i < 3; ++i) run_->runtime->step(0, false, false);
    run_->runtime->save_diagnostic_visual_checkpoint(checkpoint, 7);
    // The run is replaced by one loaded from the checkpoint, whose frame starts right after the
    // tag.
    run_ = set_up_fixture_run({"--visual-checkpoint-load", checkpoint});
    ASSERT_EQ(run_->frame, 8u);
    // The replay is indexed by frame number, so its first masks are passed over.
    const std::string replay = dir.file("replay.txt");
    // Indexed by frame, entries 8 and 9 are 16 and 32. The last tick recorded for a crash is
    // therefore frame 9 with input 32.
    std::ofstream(replay) << "1\n2\n3\n4\n5\n6\n7\n8\n16\n32\n64\n";
    run_->options.standalone_replay = replay;
    // The limit is an absolute frame number, so only frames 8 and 9 run, giving two presents.
    run_->options.standalone_max_frames = 10;
    EXPECT_EQ(run_loop(), 0);
    EXPECT_EQ(run_->frame, 10u);
    EXPECT_EQ(g_tolmo_crash_frame.load(), 9u);
    EXPECT_EQ(g_tolmo_crash_input.load(), 32u);
    EXPECT_EQ(window_.settles, 0);
    EXPECT_EQ(window_.presented_sizes.size(), 2u);
    // The log stays empty: no effective-graphics line, and no summary since no checks are set.
    EXPECT_EQ(streams_->log(), "");
}

// The product's window is the scene runtime's direct present: begin, a poll per tick, the settle
// before the first step, and every present keeps the presented scene and shows the loop's rate.
TEST_F(WindowedLoopRun, RuntimePresenterDrivesTheDirectPresent) {
    auto gpu = std::make_shared<tolmo::testing::RecordingGpuLog>();
    // The recording facade logs each GPU call, so the order in which the presenter drives them can
    // be compared.
    run_->runtime->gpu_renderer = tolmo::testing::recording_gpu_renderer(gpu);
    run_->options.standalone_max_frames = 3;
    tolmo::SceneRuntimeWindowedPresenter presenter(*run_->runtime);
    EXPECT_EQ(run_loop_in(presenter), 0);
    EXPECT_EQ(run_->frame, 3u);
    EXPECT_TRUE(run_->runtime->deferred_direct_present);

    std::vector<std::string> operations;
    for (const auto& call : gpu->calls) {
        // Prefetch calls are left out, so neither their count nor their placement affects the
        // comparison.
        if (call.operation != "prefetch_direct_layer") operations.push_back(call.operation);
    }
    // Begin comes once, then each tick polls. The settle comes only before the first step, and
    // each tick ends with a status update followed by a present.
    const std::vector<std::string> expected = {
        "begin_direct_present",      "poll_direct",    "settle_direct_present",
        "set_direct_present_status", "present_direct", "poll_direct",
        "set_direct_present_status", "present_direct", "poll_direct",
        "set_direct_present_status", "present_direct",
    };
    EXPECT_EQ(operations, expected);
    for (const auto* status : gpu->of("set_direct_present_status")) {
        EXPECT_NE(status->text.find("\nFPS: "), std::string::npos) << status->text;
    }

    // The rate handed to a present is the one the status text shows.
    const std::vector<std::uint8_t> rgb(215040, 0);
    // A present called directly stores its rate on the runtime, and the latest status text shows
    // it as "FPS: 42.5".
    presenter.present(run_->options.render_config, rgb, 42.5);
    EXPECT_EQ(run_->runtime->present_fps, 42.5);
    EXPECT_NE(gpu->of("set_direct_present_status").back()->text.find("\nFPS: 42.5"), std::string::npos);
}

// Without the renderer facade every operation fails with the runtime's message, and so does the loop.
TEST_F(WindowedLoopRun, RuntimePresenterNeedsTheFacade) {
    // The fixture run has no GPU renderer, so each presenter method throws the same message.
    ASSERT_FALSE(run_->runtime->has_gpu_renderer());
    tolmo::SceneRuntimeWindowedPresenter presenter(*run_->runtime);
    const std::string needs = "Direct presentation requires a preallocated Native3D backend";
    EXPECT_EQ(message_of([&] { presenter.begin(run_->options.render_config); }), needs);
    EXPECT_EQ(message_of([&] { presenter.poll(); }), needs);
    EXPECT_EQ(message_of([&] { presenter.settle(run_->options.render_config); }), needs);
    const std::vector<std::uint8_t> rgb(215040, 0);
    EXPECT_EQ(message_of([&] { presenter.present(run_->options.render_config, rgb, 30.0); }), needs);
    // The loop lets the presenter's message through unchanged.
    EXPECT_EQ(message_of([&] { run_loop_in(presenter); }), needs);
}

}  // namespace
