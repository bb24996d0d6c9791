/*
 * Drives set_up_boot_stream with assembled command lines and checks the resulting BootStreamRun
 * and the process-wide crash-state atomics. Each test unsets TOLMO_FLIGHT_RECORDER, and usually
 * TOLMO_CONFIG, through ScopedVariable, so nothing in the caller's environment can change the
 * outcome. set_up adds the program name and subcommand in front of the arguments. A later set-up
 * in the same test overwrites the crash globals, so each expectation is read right after the
 * set-up it belongs to. The scene-runtime cases use the fixture cartridge with the reference
 * backend, which runs the native-gpu path without a window.
 */
#include "app/boot_stream_setup.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/crash_report.hpp"
#include "machine/native_sh2_state.hpp"
#include "program_runner.hpp"
#include "scoped_variable.hpp"

namespace {

using tolmo::BootStreamRun;
using tolmo::NativeRetailSceneRuntime;
using tolmo_test::fixture_rom;
using tolmo_test::ScopedVariable;
using tolmo_test::TempDir;

// Builds a C-style argv the way main receives it. The pointers point into args's own strings,
// which live until set_up_boot_stream returns, and a trailing null ends the array. argc counts
// only the strings, not the null.
std::unique_ptr<BootStreamRun> set_up(std::vector<std::string> args) {
    args.insert(args.begin(), {"tolmo-native", "boot-stream"});
    std::vector<char*> argv;
    // data() gives a writable char* into each string, so args must not change size after this loop
    // or the pointers would dangle.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return tolmo::set_up_boot_stream(static_cast<int>(args.size()), argv.data());
}

// The crash state holds the run's settings once the set-up is through; the flight recorder is ready
// and turns stage timing on whatever the command line said.
TEST(BootStreamSetup, CrashSettingsAndFlightRecorderHoldTheRunsValues) {
    // Gives a fresh directory for the flight-recorder report path.
    TempDir dir;
    ScopedVariable recorder("TOLMO_FLIGHT_RECORDER", std::nullopt);
    ScopedVariable config("TOLMO_CONFIG", std::nullopt);
    auto run = set_up({"--rom",
                       fixture_rom(),
                       "--native3d-resolution",
                       "1280x720",
                       "--renderer",
                       "retail",
                       "--binary",
                       "--native3d-aa",
                       "4",
                       "--native3d-aspect",
                       "16:9",
                       "--draw-distance",
                       "detail",
                       "--native3d-backend",
                       "opengl",
                       "--sh2-instruction-diagnostics",
                       "on",
                       "--render-bridge",
                       "observe",
                       "--perf-stage-diagnostics",
                       "off",
                       "--perf-flight-recorder",
                       dir.file("fr.json"),
                       "--perf-flight-recorder-window",
                       "12"});
    // Each option is mirrored into its own crash-state atomic, and the numbers are compared as the
    // set-up stores them.
    EXPECT_EQ(g_tolmo_crash_width.load(), 1280u);
    EXPECT_EQ(g_tolmo_crash_height.load(), 720u);
    EXPECT_EQ(g_tolmo_crash_msaa.load(), 4u);
    EXPECT_EQ(g_tolmo_crash_aspect.load(), 1u);
    EXPECT_EQ(g_tolmo_crash_draw_distance.load(), 3u);
    EXPECT_EQ(g_tolmo_crash_renderer_mode.load(), 0u);
    EXPECT_EQ(g_tolmo_crash_backend_preference.load(), 2u);
    EXPECT_EQ(g_tolmo_crash_sh2_diagnostics.load(), 1u);
    // The SH2 switch also reaches the static reference on NativeSh2State, not only its crash copy.
    EXPECT_TRUE(tolmo::NativeSh2State::detailed_instruction_diagnostics_ref());
    EXPECT_EQ(g_tolmo_crash_render_diagnostics.load(), 1u);
    EXPECT_EQ(g_tolmo_crash_perf_diagnostics.load(), 1u);
    EXPECT_TRUE(run->options.stage_diagnostics);
    EXPECT_TRUE(run->flight_recorder.enabled);
    EXPECT_EQ(run->flight_recorder.report_path, dir.file("fr.json"));
    // The window option sizes the recorder's ring, so a window of 12 gives 12 entries.
    EXPECT_EQ(run->flight_recorder.ring.size(), 12u);
    EXPECT_EQ(run->frame, 0u);
    ASSERT_TRUE(run->rom.has_value());
    // The ROM is read whole: its byte count equals the fixture file's size on disk.
    EXPECT_EQ(run->rom->size(), std::filesystem::file_size(fixture_rom()));

    // Assigning to run replaces the earlier run. A set-up with only --rom must put each checked
    // global back to its default (width 0, msaa 1, diagnostics 0, recorder off). This shows the
    // values are written on every set-up and not left over from the previous one.
    run = set_up({"--rom", fixture_rom()});
    EXPECT_EQ(g_tolmo_crash_width.load(), 0u);
    EXPECT_EQ(g_tolmo_crash_msaa.load(), 1u);
    EXPECT_EQ(g_tolmo_crash_backend_preference.load(), 0u);
    EXPECT_EQ(g_tolmo_crash_sh2_diagnostics.load(), 0u);
    EXPECT_FALSE(tolmo::NativeSh2State::detailed_instruction_diagnostics_ref());
    EXPECT_EQ(g_tolmo_crash_perf_diagnostics.load(), 0u);
    EXPECT_FALSE(run->flight_recorder.enabled);
}

// Dump and audit paths are opened during set-up. An existing file is emptied, a new one is
// created, and a ROM path that cannot be opened makes set-up throw std::runtime_error.
TEST(BootStreamSetup, OutputFilesAreCreatedOrTruncated) {
    TempDir dir;
    ScopedVariable recorder("TOLMO_FLIGHT_RECORDER", std::nullopt);
    const std::string bridge = dir.file("bridge.txt");
    // The 12 bytes written beforehand make the truncation to 0 visible.
    std::ofstream(bridge) << "old contents";
    auto run = set_up({"--rom", fixture_rom(), "--render-bridge-dump", bridge, "--native3d-paint-order-audit",
                       dir.file("paint.txt")});
    EXPECT_TRUE(run->outputs.render_bridge_dump != nullptr);
    EXPECT_TRUE(run->outputs.paint_order_audit != nullptr);
    // Asking for a bridge dump turns bridge observation on, although --render-bridge was not
    // given.
    EXPECT_TRUE(run->options.render_bridge_observe);
    EXPECT_EQ(std::filesystem::file_size(bridge), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir.file("paint.txt")));
    // Without the option no stream is opened, so the pointer stays null.
    run = set_up({"--rom", fixture_rom()});
    EXPECT_TRUE(run->outputs.render_bridge_dump == nullptr);
    EXPECT_THROW(set_up({"--rom", dir.file("missing.32x")}), std::runtime_error);
}

// ---- With the scene runtime ----

using tolmo::Native3dRendererMode;
using tolmo::OpponentDetailLevel;
using tolmo::WorldVisibilityMode;

// The fixture cartridge with the reference backend: the native-gpu runtime without a window.
const std::vector<std::string> kNativeGpu = {"--renderer", "native-gpu", "--native3d-backend", "reference"};

// Puts --rom and the fixture path ahead of the given words, so every runtime case boots the same
// cartridge.
std::vector<std::string> with_rom(std::vector<std::string> args) {
    args.insert(args.begin(), {"--rom", fixture_rom()});
    return args;
}

// Only ButtonCount=6 under [controls] in the file named by TOLMO_CONFIG turns the six-button pad
// on. The values 3 and 8, a file without the key, and no file at all leave it off, under both
// renderers.
TEST(BootStreamSetup, ButtonCountSixSelectsTheSixButtonPad) {
    TempDir dir;
    const std::string ini = dir.file("TOLMO.ini");
    ScopedVariable recorder("TOLMO_FLIGHT_RECORDER", std::nullopt);
    struct Case {
        std::optional<std::string> contents;
        bool six;
    };
    const Case cases[] = {
        {"[controls]\nButtonCount=6\n", true},
        {"[controls]\nButtonCount=3\n", false},
        {"[controls]\nButtonCount=8\n", false},
        {"[keyboard]\nUp=UP\n", false},
        {std::nullopt, false},
    };
    for (const bool native : {false, true}) {
        for (const Case& c : cases) {
            // The file is rewritten only for cases with contents. The nullopt case leaves the last
            // file on disk but unsets TOLMO_CONFIG, so that file is not read.
            if (c.contents) std::ofstream(ini, std::ios::binary) << *c.contents;
            ScopedVariable config("TOLMO_CONFIG", c.contents ? std::optional<std::string>(ini) : std::nullopt);
            const auto run = set_up(with_rom(native ? kNativeGpu : std::vector<std::string>{}));
            ASSERT_TRUE(run->runtime != nullptr);
            EXPECT_EQ(run->six_button_pad, c.six) << c.contents.value_or("(unset)");
            // The choice must reach both the run's flag and the first pad entry on the runtime's
            // bus.
            EXPECT_EQ(run->runtime->bus.pad_six_button[0], c.six) << c.contents.value_or("(unset)");
            EXPECT_EQ(run->runtime->renderer(),
                      native ? Native3dRendererMode::native_gpu : Native3dRendererMode::retail);
        }
    }
}

TEST(BootStreamSetup, RuntimeSettingsFollowTheOptions) {
    ScopedVariable recorder("TOLMO_FLIGHT_RECORDER", std::nullopt);
    ScopedVariable config("TOLMO_CONFIG", std::nullopt);
    struct Case {
        std::vector<std::string> args;
        OpponentDetailLevel level;
    };
    // With "on", the level follows the draw distance: detail gives high, balanced gives medium,
    // maximum gives ultra, and original or extended give low. "medium" gives medium whatever the
    // distance, and leaving the subpixel option out gives off.
    const Case cases[] = {
        {{"--native3d-player-subpixel-detail", "on", "--draw-distance", "detail"}, OpponentDetailLevel::high},
        {{"--native3d-player-subpixel-detail", "on", "--draw-distance", "balanced"}, OpponentDetailLevel::medium},
        {{"--native3d-player-subpixel-detail", "on", "--draw-distance", "maximum"}, OpponentDetailLevel::ultra},
        {{"--native3d-player-subpixel-detail", "on", "--draw-distance", "original"}, OpponentDetailLevel::low},
        {{"--native3d-player-subpixel-detail", "on", "--draw-distance", "extended"}, OpponentDetailLevel::low},
        {{"--native3d-player-subpixel-detail", "medium", "--draw-distance", "maximum"}, OpponentDetailLevel::medium},
        {{"--native3d-player-subpixel-detail", "medium", "--draw-distance", "original"}, OpponentDetailLevel::medium},
        {{"--draw-distance", "detail"}, OpponentDetailLevel::off},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = with_rom(kNativeGpu);
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = set_up(args);
        // The failure message shows c.args[1] and the last word, which together identify the case.
        EXPECT_EQ(run->runtime->opponent_detail_level, c.level) << c.args[1] << " " << c.args.back();
    }

    // Aspect, projection oracle, stage timing, the dump switches and the observation switches.
    auto run = set_up(with_rom({"--renderer", "native-gpu", "--native3d-backend", "reference", "--native3d-aspect",
                                "16:9", "--native3d-projection-oracle", "on", "--perf-stage-diagnostics", "on",
                                "--draw-distance", "balanced"}));
    NativeRetailSceneRuntime& native = *run->runtime;
    EXPECT_EQ(native.aspect_mode, tolmo::Native3dAspectMode::aspect_16_9);
    EXPECT_TRUE(native.native3d_projection_oracle);
    EXPECT_TRUE(native.perf_stage_diagnostics);
    EXPECT_EQ(native.world_visibility_mode, WorldVisibilityMode::balanced);
    EXPECT_FALSE(native.native3d_frame_dump);
    EXPECT_FALSE(native.native3d_composite_maps);
    EXPECT_FALSE(native.bridge.capture_raster_writes);
    // These crash values belong to this set-up's balanced distance, native-gpu renderer and
    // reference backend, so they differ from the retail and opengl values in the first test.
    EXPECT_EQ(g_tolmo_crash_draw_distance.load(), 2u);
    EXPECT_EQ(g_tolmo_crash_renderer_mode.load(), 1u);
    EXPECT_EQ(g_tolmo_crash_backend_preference.load(), 1u);
    EXPECT_EQ(g_tolmo_crash_perf_diagnostics.load(), 1u);

    // With the retail renderer the native settings are not handed over.
    run = set_up(with_rom({"--native3d-aspect", "16:9", "--native3d-projection-oracle", "on",
                           "--native3d-player-subpixel-detail", "high"}));
    // The retail runtime keeps 4:3, no oracle, opponent detail off and no stage timing, even
    // though each was requested.
    EXPECT_EQ(run->runtime->aspect_mode, tolmo::Native3dAspectMode::aspect_4_3);
    EXPECT_FALSE(run->runtime->native3d_projection_oracle);
    EXPECT_EQ(run->runtime->opponent_detail_level, OpponentDetailLevel::off);
    EXPECT_FALSE(run->runtime->perf_stage_diagnostics);

    // A native dump frame outside the audit and the window turns the native-dump switch on; a
    // composite dump turns on its maps and the three observation switches.
    TempDir dir;
    run = set_up(with_rom({"--native3d-resolution", "320x224", "--renderer", "retail", "--native3d-dump-frame", "4",
                           "--native3d-dump-composite-ppm", dir.file("c.ppm")}));
    EXPECT_TRUE(run->runtime->native3d_frame_dump);
    EXPECT_TRUE(run->runtime->native3d_composite_maps);
    // Writer-context capture is an int switch set to 1, unlike the bool switches around it.
    EXPECT_EQ(run->runtime->sh2_bus.capture_writer_context, 1);
    EXPECT_TRUE(run->runtime->bridge.capture_raster_writes);
    EXPECT_TRUE(run->runtime->bridge.collect_statistics);
    // The composite dump turns on the bridge's raster capture and statistics yet leaves
    // render_bridge_observe false, unlike --render-bridge-dump in the output-file test.
    EXPECT_FALSE(run->options.render_bridge_observe);
}

// A restored checkpoint starts the run one frame after its tag, on the checkpoint's machine, with
// either renderer; the last 32-bit tag leaves no frame to start at, and a failed load passes its own
// message through.
TEST(BootStreamSetup, CheckpointLoadStartsTheRunAfterItsTag) {
    TempDir dir;
    ScopedVariable recorder("TOLMO_FLIGHT_RECORDER", std::nullopt);
    ScopedVariable config("TOLMO_CONFIG", std::nullopt);
    const std::string seven = dir.file("frame_7.qzcp");
    const std::string last = dir.file("last.qzcp");
    // A run without a checkpoint supplies the machine. It steps five frames with no buttons, then
    // saves the same state twice, under tags 7 and 0xFFFFFFFF.
    const auto source = set_up(with_rom({}));
    for (const std::uint32_t mask : {0u, 0u, 0u, 0u, 0u}) source->runtime->step(mask, false, false);
    source->runtime->save_diagnostic_visual_checkpoint(seven, 7);
    source->runtime->save_diagnostic_visual_checkpoint(last, 0xFFFFFFFFu);
    // The picture from the step after the saves is the reference that a restored run must
    // reproduce.
    const std::vector<std::uint8_t> next_picture = source->runtime->step(0, true, false).rgb;

    for (const bool native : {false, true}) {
        SCOPED_TRACE(native ? "native-gpu" : "retail");
        std::vector<std::string> args = with_rom(native ? kNativeGpu : std::vector<std::string>{});
        args.insert(args.end(), {"--visual-checkpoint-load", seven});
        const auto run = set_up(args);
        // Tag 7 plus one gives frame 8.
        EXPECT_EQ(run->frame, 8u);
        // One step from the restored state must give exactly the source's bytes, which shows the
        // machine came from the checkpoint and not from a fresh boot.
        EXPECT_EQ(run->runtime->step(0, true, false).rgb, next_picture);
    }

    // Returns what() of a std::runtime_error thrown by set_up, or an empty string when set-up
    // succeeds. Exceptions of other types propagate.
    const auto message_of = [](const std::vector<std::string>& args) -> std::string {
        try {
            set_up(args);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    // 0xFFFFFFFF is the largest 32-bit tag, so one past it does not fit, and set-up refuses it
    // rather than start at frame 0.
    EXPECT_EQ(message_of(with_rom({"--visual-checkpoint-load", last})), "visual checkpoint frame overflow");
    EXPECT_EQ(message_of(with_rom({"--visual-checkpoint-load", dir.file("none.qzcp")})),
              "cannot open visual checkpoint: " + dir.file("none.qzcp"));
    // Without the load option the run starts at frame 0.
    EXPECT_EQ(set_up(with_rom({}))->frame, 0u);
}

// The quality preset sets the runtime and the render config to one fixed row of values. When
// TOLMO_CONFIG names a file, the preset's keys are added to it, and the whole file is compared
// against the golden copy.
TEST(BootStreamSetup, QualityPresetAppliesItsRowAndSavesEightKeys) {
    TempDir dir;
    const std::string ini = dir.file("TOLMO.ini");
    std::ofstream(ini, std::ios::binary) << "[controls]\nButtonCount=3\n";
    ScopedVariable recorder("TOLMO_FLIGHT_RECORDER", std::nullopt);
    // The second pass has no settings file, and the ini still holds what the first pass wrote.
    // Matching the golden file again therefore shows that the second pass appended nothing.
    for (const bool with_file : {true, false}) {
        ScopedVariable config("TOLMO_CONFIG", with_file ? std::optional<std::string>(ini) : std::nullopt);
        auto run = set_up(with_rom(kNativeGpu));
        // filter_2d is cleared first, so a true value afterwards can only come from the preset.
        run->options.filter_2d = false;
        run->apply_visual_preset(tolmo::Native3dVisualPreset::quality);
        const NativeRetailSceneRuntime& runtime = *run->runtime;
        const tolmo::Native3dNativeRenderConfig& rc = run->options.render_config;
        EXPECT_EQ(runtime.renderer(), Native3dRendererMode::native_gpu);
        EXPECT_EQ(runtime.world_visibility_mode, WorldVisibilityMode::detail);
        EXPECT_EQ(runtime.aspect_mode, tolmo::Native3dAspectMode::aspect_16_9);
        EXPECT_EQ(runtime.opponent_detail_level, OpponentDetailLevel::high);
        EXPECT_EQ(rc.aspect, tolmo::Native3dAspectMode::aspect_16_9);
        EXPECT_EQ(rc.aa_mode, tolmo::Native3dAaMode::msaa_4x_smaa);
        EXPECT_EQ(rc.msaa_samples, 4u);
        EXPECT_TRUE(run->options.filter_2d);
        EXPECT_EQ(rc.enhanced_lighting, tolmo::Native3dEnhancementMode::on);
        EXPECT_EQ(rc.environment_reflections, tolmo::Native3dEnhancementMode::off);
        EXPECT_EQ(rc.dynamic_shadows, tolmo::Native3dEnhancementMode::on);
        EXPECT_EQ(rc.enhanced_lighting_targets, 63u);
        EXPECT_EQ(rc.environment_reflection_targets, 19u);
        EXPECT_EQ(rc.dynamic_shadow_targets, 19u);
        EXPECT_EQ(rc.ao_preset, 2);
        EXPECT_EQ(rc.surface_microdetail, 2);
        EXPECT_EQ(rc.temporal_stability, 2);
        EXPECT_EQ(rc.smooth_geometry, tolmo::Native3dSmoothGeometryMode::balanced);
        EXPECT_EQ(rc.adaptive_tessellation, tolmo::Native3dAdaptiveTessellationMode::off);
        EXPECT_EQ(rc.curved_surfaces, tolmo::Native3dCurvedSurfacesMode::balanced);
        EXPECT_EQ(rc.subdivision_surface, tolmo::Native3dSubdivisionSurfaceMode::off);
        // The settings file holds the eight keys once, in order, after what was there; without a
        // settings file nothing is written.
        EXPECT_EQ(tolmo_test::read_text_file(ini),
                  tolmo_test::read_text_file(TOLMO_SOURCE_DIR "/tests/app/golden/quality_preset.ini"));
    }

    // A settings file that cannot be written changes nothing of the preset and reports nothing.
    ScopedVariable config("TOLMO_CONFIG", dir.file("missing/TOLMO.ini"));
    auto run = set_up(with_rom(kNativeGpu));
    // The original preset still takes effect: the renderer returns to retail and the config aspect
    // to 4:3.
    run->apply_visual_preset(tolmo::Native3dVisualPreset::original);
    EXPECT_EQ(run->runtime->renderer(), Native3dRendererMode::retail);
    EXPECT_EQ(run->options.render_config.aspect, tolmo::Native3dAspectMode::aspect_4_3);
    // Saving does not create the missing directory.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

}  // namespace
