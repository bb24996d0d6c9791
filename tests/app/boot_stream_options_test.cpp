/*
 * Tests the boot-stream command line: the option table, the value words it accepts, the numeric
 * conversions and the checks between options. Most tests work in process: parse puts the program
 * name and subcommand before the arguments, and prepare also runs check_boot_stream_options, which
 * can change the options it accepts. Other tests run the fixture and product programs and compare
 * exit status, the error stream and the output. A table of per-row predicates is matched against
 * boot_stream_option_command().rows in order, so each row's value form and target are pinned.
 */
#include "app/boot_stream_options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "program_runner.hpp"

namespace {

using tolmo::BootStreamCaptureWindow;
using tolmo::BootStreamOptions;
using tolmo::Native3dAaMode;
using tolmo::Native3dAdaptiveTessellationMode;
using tolmo::Native3dAspectMode;
using tolmo::Native3dBackendPreference;
using tolmo::Native3dCurvedSurfacesMode;
using tolmo::Native3dEnhancementMode;
using tolmo::Native3dRendererMode;
using tolmo::Native3dSmoothGeometryMode;
using tolmo::Native3dSubdivisionSurfaceMode;
using tolmo::OpponentDetailLevel;
using tolmo::WorldVisibilityMode;
using tolmo_test::fixture_rom;
using tolmo_test::ProgramResult;
using tolmo_test::run_fixture_build;
using tolmo_test::TempDir;

// Builds argv as main would see it: two leading words, then the arguments, then a null terminator
// that argc leaves out. The pointers point into args, which lives until the call returns.
// flight_recorder_env stands for the environment variable: nullptr means unset, which a later test
// keeps apart from an empty value.
BootStreamOptions parse(std::vector<std::string> args, const char* flight_recorder_env = nullptr) {
    args.insert(args.begin(), {"tolmo-native", "boot-stream"});
    std::vector<char*> argv;
    // std::string::data() gives a writable char* since C++17, which matches the char** the parser
    // takes.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return tolmo::parse_boot_stream_options(static_cast<int>(args.size()), argv.data(), flight_recorder_env);
}

// Parse and check, as the run does outside the windowed mode's settings file.
BootStreamOptions prepare(const std::vector<std::string>& args) {
    // The check runs after the whole command line is parsed, so it sees the final value of every
    // option. It can also change the options, for example turning rgb and audio back on for the
    // window.
    BootStreamOptions o = parse(args);
    tolmo::check_boot_stream_options(o);
    return o;
}

// Returns what() of the first exception from either stage, or an empty string when the command
// line is accepted. A test expecting "" therefore asserts acceptance.
std::string error_of(const std::vector<std::string>& args) {
    try {
        prepare(args);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Every refusal of the option table and of the checks between options, with its message, in process;
// the program prints it after "ERROR: " (ProgramRefusesBadCommandLinesWithOneErrorLine).
TEST(BootStreamOptions, RefusesEachBadCommandLineWithItsMessage) {
    // The capture directories live under this temporary directory, because the check creates them
    // when it accepts a command line.
    TempDir dir;
    const std::string rom = fixture_rom();
    // The same refusal ends several cases, so it is written once.
    const std::string continuous =
        "continuous native-resolution output requires --binary, --standalone-present, or --direct-present-audit; "
        "otherwise select --native3d-dump-frame";
    const std::string together =
        "--direct-present-capture-dir and --direct-present-capture-frames must be used together";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Messages are compared exactly. A failed numeric conversion reports only the conversion's
    // name, such as "stoul". Only the empty command line reaches "boot-stream requires --rom";
    // every other case here lacks --rom and still gets its own message, so those refusals happen
    // before the --rom requirement.
    const std::vector<Case> cases = {
        // The option table.
        {{"--rom"}, "missing value for --rom"},
        {{"--bogus"}, "unknown boot-stream option: --bogus"},
        {{"--ROM", rom}, "unknown boot-stream option: --ROM"},
        {{}, "boot-stream requires --rom"},
        {{"--instruction-cap", "4294967296"}, "stoul"},
        {{"--instruction-cap", "cap"}, "stoul"},
        {{"--perf-abort-over-us", "-4294967296"}, "stoul"},
        {{"--direct-present-start-frame", "x"}, "stoll"},
        {{"--standalone-max-frames", "x"}, "stoull"},
        {{"--perf-abort-start-frame", "x"}, "stoull"},
        {{"--standalone-max-frames", "0"}, "--standalone-max-frames must be > 0"},
        {{"--sh2-instruction-diagnostics", "yes"}, "--sh2-instruction-diagnostics must be on or off"},
        {{"--native3d-projection-oracle", "2"}, "--native3d-projection-oracle must be on or off"},
        {{"--direct-present-capture-frames", "1,,2"}, "--direct-present-capture-frames contains an empty frame"},
        {{"--direct-present-capture-frames", "4, \t"}, "--direct-present-capture-frames contains an empty frame"},
        {{"--direct-present-capture-frames", "3,-1"}, "--direct-present-capture-frames values must be >= 0"},
        {{"--direct-present-capture-frames", "3,q"}, "stoll"},
        {{"--visual-checkpoint-save-frame", "-1"}, "--visual-checkpoint-save-frame must be >= 0"},
        {{"--visual-checkpoint-save-frames", "1,,2"}, "--visual-checkpoint-save-frames contains an empty frame"},
        {{"--visual-checkpoint-save-frames", "-5"}, "--visual-checkpoint-save-frames values must be >= 0"},
        {{"--direct-present-start-frame", "-2"}, "--direct-present-start-frame must be >= 0"},
        {{"--direct-present-capture-warmup", "-1"}, "--direct-present-capture-warmup must be >= 0"},
        {{"--qz2d-filter", "maybe"}, "--qz2d-filter must be on or off"},
        {{"--qz2d-filter-start-frame", "-3"}, "--qz2d-filter-start-frame must be >= 0"},
        {{"--native3d-player-subpixel-detail", "max"},
         "--native3d-player-subpixel-detail must be on, off, low, medium, high or ultra"},
        {{"--enhanced-lighting", "2"}, "--enhanced-lighting must be off, on, or custom"},
        {{"--environment-reflections", "full"}, "--environment-reflections must be off, on, or custom"},
        {{"--dynamic-shadows", "yes"}, "--dynamic-shadows must be off, on, or custom"},
        {{"--ao-preset", "gtao"}, "--ao-preset must be off, classic, quality, or performance"},
        {{"--smooth-geometry", "on"}, "--smooth-geometry must be off, conservative, balanced, aggressive, or custom"},
        {{"--adaptive-tessellation", "1"},
         "--adaptive-tessellation must be off, conservative, balanced, aggressive, or custom"},
        {{"--curved-surfaces", "max"}, "--curved-surfaces must be off, conservative, balanced, aggressive, or custom"},
        {{"--subdivision-surface", ""},
         "--subdivision-surface must be off, conservative, balanced, aggressive, or custom"},
        {{"--surface-microdetail", "custom"},
         "--surface-microdetail must be off, conservative, balanced, or aggressive"},
        {{"--temporal-stability", "detailed"},
         "--temporal-stability must be off, conservative, balanced, or aggressive"},
        {{"--perf-stage-diagnostics", "1"}, "--perf-stage-diagnostics must be on or off"},
        {{"--perf-stage-diagnostics", "ON"}, "--perf-stage-diagnostics must be on or off"},
        {{"--perf-flight-recorder-window", "0"}, "--perf-flight-recorder-window must be between 1 and 1000000"},
        {{"--perf-flight-recorder-window", "1000001"}, "--perf-flight-recorder-window must be between 1 and 1000000"},
        {{"--perf-flight-recorder-window", "+5"}, "--perf-flight-recorder-window must be between 1 and 1000000"},
        {{"--perf-flight-recorder-window", ""}, "--perf-flight-recorder-window must be between 1 and 1000000"},
        {{"--perf-flight-recorder-window", "99999999999999999999"}, "stoull"},
        {{"--render-bridge", "OBSERVE"}, "--render-bridge must be off or observe"},
        {{"--renderer", "Native-GPU"}, "--renderer must be retail or native-gpu"},
        {{"--native3d-backend", "gl"}, "--native3d-backend must be auto, reference, or opengl"},
        {{"--draw-distance", "far"},
         "--draw-distance must be original, extended (diagnostic), balanced, detail, or maximum"},
        {{"--native3d-resolution", "1280"}, "--native3d-resolution must be 1080p, 1440p, 4k, or WIDTHxHEIGHT"},
        {{"--native3d-resolution", "0x720"}, "Native3D resolution must be non-zero"},
        {{"--native3d-resolution", "1280x0"}, "Native3D resolution must be non-zero"},
        {{"--native3d-resolution", "1280x4294967296"}, "stoul"},
        {{"--native3d-aa", "8x"}, "--native3d-aa must be off, fxaa, smaa, 4, or msaa4-smaa"},
        {{"--native3d-aspect", "21:9"}, "--native3d-aspect must be 4:3 or 16:9"},
        {{"--native3d-dump-frame", "-1"}, "--native3d-dump-frame must be >= 0"},
        {{"--render-bridge-dump-frame", "-1"}, "--render-bridge-dump-frame must be >= 0"},
        // Native image dumps and continuous native output.
        {{"--native3d-dump-ppm", "a.ppm"}, "Native3D PPM dumps require --native3d-resolution"},
        {{"--native3d-dump-composite-ppm", "a.ppm", "--native3d-resolution", "1080p"}, continuous},
        {{"--native3d-dump-ppm", "a.ppm", "--native3d-resolution", "1080p", "--binary"},
         "Native3D PPM dumps require --native3d-dump-frame"},
        {{"--native3d-resolution", "1080p"}, continuous},
        // Captures.
        {{"--direct-present-capture-ppm", "c.ppm"}, "--direct-present-capture-ppm requires --direct-present-audit"},
        {{"--direct-present-capture-ppm", "c.ppm", "--direct-present-audit", "a.json"},
         "--direct-present-capture-ppm requires --native3d-dump-frame"},
        {{"--direct-present-capture-ppm", "c.ppm", "--direct-present-audit", "a.json", "--native3d-dump-frame", "1",
          "--direct-present-capture-dir", dir.file("caps"), "--direct-present-capture-frames", "3"},
         "legacy --direct-present-capture-ppm cannot be combined with capture-dir/frames"},
        {{"--direct-present-capture-ppm", "c.ppm", "--direct-present-audit", "a.json", "--native3d-dump-frame", "1",
          "--direct-present-capture-dir", dir.file("caps")},
         together},
        {{"--direct-present-capture-dir", dir.file("caps")},
         "fast direct-present capture requires --direct-present-audit"},
        {{"--direct-present-capture-dir", dir.file("caps"), "--direct-present-audit", "a.json"}, together},
        {{"--direct-present-capture-frames", "3"}, "fast direct-present capture requires --direct-present-audit"},
        {{"--direct-present-capture-frames", "3", "--direct-present-audit", "a.json"}, together},
        {{"--direct-present-capture-warmup", "2"},
         "--direct-present-capture-warmup requires --direct-present-capture-frames"},
        // Native resolution, audit, external control and the window.
        {{"--native3d-resolution", "1080p", "--binary", "--native3d-backend", "reference"},
         "native-resolution output requires --native3d-backend opengl or auto"},
        {{"--native3d-resolution", "1080p", "--direct-present-audit", "a.json", "--renderer", "retail"},
         "--direct-present-audit requires Native3D native-gpu resolution"},
        {{"--native3d-resolution", "1080p", "--direct-present-audit", "a.json", "--binary"},
         "--direct-present-audit cannot be combined with binary/standalone"},
        {{"--native3d-resolution", "1080p", "--direct-present-audit", "a.json", "--standalone-present"},
         "--direct-present-audit cannot be combined with binary/standalone"},
        {{"--native3d-resolution", "1080p", "--direct-present-audit", "a.json", "--external-control-stream",
          "--standalone-replay", "r.txt"},
         "--external-control-stream and --standalone-replay are mutually exclusive"},
        {{"--direct-present-audit", "a.json"}, "--direct-present-audit requires Native3D native-gpu resolution"},
        {{"--external-control-stream", "--binary"}, "--external-control-stream cannot be combined with --binary"},
        {{"--external-control-stream", "--standalone-replay", "r.txt"},
         "--external-control-stream and --standalone-replay are mutually exclusive"},
        {{"--standalone-present"}, "--standalone-present requires Native3D native-gpu resolution"},
        {{"--native3d-resolution", "1080p", "--renderer", "retail", "--standalone-present"},
         "--standalone-present requires Native3D native-gpu resolution"},
        {{"--native3d-resolution", "1080p", "--standalone-present", "--binary"},
         "--standalone-present and --binary are mutually exclusive"},
        {{"--visual-checkpoint-save-frames", "5"},
         "--visual-checkpoint-save-frames requires --visual-checkpoint-save-dir"},
    };
    // The joined arguments label a failure so the failing case can be told apart.
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        EXPECT_EQ(error_of(c.args), c.message) << shown;
    }
}

// The real program prints a refusal as one "ERROR: " line and ends with status 1, writing nothing to
// its output: a refusal of each stage (the table, a value, the checks between options, the missing
// cartridge), and the output files that cannot be created once the cartridge is loaded.
TEST(BootStreamOptions, ProgramRefusesBadCommandLinesWithOneErrorLine) {
    // The refusals come from a separate run of the fixture program, so the status, stderr and
    // stdout can be checked as a whole.
    TempDir dir;
    const std::string rom = fixture_rom();
    // The parent directory is never created, so an output file at this path cannot be opened.
    const std::string missing_dir = dir.file("no-such-dir/out.txt");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The last two cases give a valid cartridge, so the run gets as far as opening its output
    // files.
    const std::vector<Case> cases = {
        {{"--bogus"}, "unknown boot-stream option: --bogus"},
        {{"--instruction-cap", "cap"}, "stoul"},
        {{"--native3d-aspect", "21:9"}, "--native3d-aspect must be 4:3 or 16:9"},
        {{"--external-control-stream", "--binary"}, "--external-control-stream cannot be combined with --binary"},
        {{}, "boot-stream requires --rom"},
        {{"--rom", rom, "--render-bridge-dump", missing_dir},
         "unable to open --render-bridge-dump output: " + missing_dir},
        {{"--rom", rom, "--native3d-paint-order-audit", missing_dir},
         "unable to open --native3d-paint-order-audit output: " + missing_dir},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The subcommand goes first, in the position parse gives it after the program name.
        args.insert(args.begin(), "boot-stream");
        const ProgramResult r = run_fixture_build(args);
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        EXPECT_EQ(r.status, 1) << shown;
        // The whole error stream must be that single line with its newline, so no other diagnostic
        // may be printed.
        EXPECT_EQ(r.err, "ERROR: " + c.message + "\n") << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
}

// Options that are accepted get through every check: the stream runs (an empty input gives the
// header alone), or an output that the program does not have yet is refused by name. The
// directories that the run needs exist by then and the output files are created.
TEST(BootStreamOptions, ProgramAcceptsGoodCommandLinesUpToTheLoops) {
    TempDir dir;
    const std::string rom = fixture_rom();
    // The first line of stdout is this JSON header. With an empty input the run prints nothing
    // after it.
    const std::string header =
        "{\"schema\":\"tolmo.boot-stream/v1\",\"width\":320,\"height\":224,\"audio\":{\"sample_rate\":48000,"
        "\"channels\":2,\"format\":\"s16le\",\"frames_per_tick\":800}}\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string out;
    };
    // The first two cases show value forms the program accepts: "1" for an on/off option, an
    // upper-case AA alias, and a window number with leading zeros. The third shows that
    // --native3d-resolution with --binary switches to the v3 header, with a native3d block holding
    // the chosen size.
    const std::vector<Case> cases = {
        {{"--rom", rom, "--sh2-instruction-diagnostics", "1"}, 0, "", header},
        {{"--rom", rom, "--native3d-aa", "MSAA4X", "--perf-flight-recorder-window", "007"}, 0, "", header},
        {{"--rom", rom, "--native3d-resolution", "1280X720", "--binary"},
         0,
         "",
         "{\"schema\":\"tolmo.boot-stream/v3\",\"width\":320,\"height\":224,\"native3d\":{\"width\":1280,"
         "\"height\":720,\"msaa\":1,\"format\":\"rgba8\",\"source_aspect\":\"4:3\",\"presentation_aspect\":\"4:3\"},"
         "\"audio\":{\"sample_rate\":48000,\"channels\":2,\"format\":\"s16le\",\"frames_per_tick\":800}}\n"},
        {{"--rom", rom, "--render-bridge-dump", dir.file("bridge.txt"), "--native3d-paint-order-audit",
          dir.file("paint.txt"), "--visual-checkpoint-save-dir", dir.file("ckpt/a/b")},
         0,
         "",
         header},
        // Without input the loop ends at once; with a warm-up it has begun no presentation by then.
        {{"--rom", rom, "--native3d-resolution", "1080p", "--direct-present-audit", dir.file("audit.json"),
          "--direct-present-capture-dir", dir.file("caps/x"), "--direct-present-capture-frames", "4,2",
          "--direct-present-capture-warmup", "1"},
         0,
         "",
         header},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "boot-stream");
        const ProgramResult r = run_fixture_build(args);
        // c.args[2] is the first option after "--rom" and the cartridge path. It labels a failure,
        // so every case needs at least three words.
        EXPECT_EQ(r.status, c.status) << c.args[2];
        EXPECT_EQ(r.err, c.err) << c.args[2];
        EXPECT_EQ(r.out, c.out) << c.args[2];
    }
    // These paths are created even though the empty input ends the loop at once. The nested
    // ckpt/a/b and caps/x show that missing parent directories are made as well.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("bridge.txt")));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("paint.txt")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("ckpt/a/b")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("caps/x")));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("audit.json")));
}

// The product program knows only the supported revision; the scene runtime refuses the fixture.
TEST(BootStreamOptions, ProductProgramRefusesTheFixtureCartridge) {
    // The same command line succeeds on the fixture build below, so the product's refusal comes
    // from the cartridge identity and not from the options.
    const ProgramResult r = tolmo_test::run_product({"boot-stream", "--rom", fixture_rom()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: cartridge ROM identity does not match the supported revision\n");
    EXPECT_EQ(r.out, "");
    const ProgramResult fixture = run_fixture_build({"boot-stream", "--rom", fixture_rom()});
    EXPECT_EQ(fixture.status, 0);
    EXPECT_EQ(fixture.err, "");
}

// What each row of the option table sets: the option, the value form the row must have (empty for an
// option that takes no value), a value to give it and what that value leaves in the options.
struct RowTarget {
    // Must equal the table row's name, in table order.
    const char* name;
    // Compared with the row's value form. Empty means the row is a flag.
    const char* form;
    // nullptr for a flag, so no value word follows the option.
    const char* value;
    // Must be false for the defaults and true after parsing the option with this value, so a row
    // that sets nothing or the wrong field fails.
    bool (*set)(const BootStreamOptions&);
};

using O = const BootStreamOptions&;
// One entry per table row, in the table's order; the count must equal the row count. The values
// differ from the defaults, for example "off" for --qz2d-filter and 7 for numbers, so the
// predicates can tell a set field from an untouched one.
const RowTarget kRowTargets[] = {
    {"--rom", "FILE", "r", [](O o) { return o.rom_path == "r"; }},
    {"--instruction-cap", "N", "7", [](O o) { return o.instruction_cap == 7; }},
    {"--no-rgb", "", nullptr, [](O o) { return !o.rgb; }},
    {"--no-audio", "", nullptr, [](O o) { return !o.audio; }},
    {"--binary", "", nullptr, [](O o) { return o.binary; }},
    {"--renderer", "retail|native-gpu", "native-gpu",
     [](O o) { return o.renderer == Native3dRendererMode::native_gpu; }},
    {"--native3d-backend", "auto|reference|opengl", "opengl",
     [](O o) { return o.backend == Native3dBackendPreference::opengl; }},
    {"--draw-distance", "original|balanced|detail|maximum|extended", "maximum",
     [](O o) { return o.draw_distance == WorldVisibilityMode::maximum; }},
    {"--native3d-resolution", "1080p|1440p|4k|WIDTHxHEIGHT", "640x480",
     [](O o) { return o.render_config.width == 640 && o.render_config.height == 480; }},
    {"--native3d-aa", "off|fxaa|smaa|4|msaa4-smaa", "fxaa",
     [](O o) { return o.render_config.aa_mode == Native3dAaMode::fxaa; }},
    {"--native3d-aspect", "4:3|16:9", "16:9",
     [](O o) { return o.render_config.aspect == Native3dAspectMode::aspect_16_9; }},
    {"--qz2d-filter", "on|off", "off", [](O o) { return !o.filter_2d; }},
    {"--qz2d-filter-start-frame", "N", "7", [](O o) { return o.filter_2d_start_frame == 7; }},
    {"--native3d-player-subpixel-detail", "on|off", "on", [](O o) { return o.player_subpixel_detail; }},
    {"--enhanced-lighting", "off|on|custom", "custom",
     [](O o) { return o.render_config.enhanced_lighting == Native3dEnhancementMode::custom; }},
    {"--environment-reflections", "off|on|custom", "custom",
     [](O o) { return o.render_config.environment_reflections == Native3dEnhancementMode::custom; }},
    {"--dynamic-shadows", "off|on|custom", "custom",
     [](O o) { return o.render_config.dynamic_shadows == Native3dEnhancementMode::custom; }},
    {"--smooth-geometry", "off|conservative|balanced|aggressive|custom", "aggressive",
     [](O o) { return o.render_config.smooth_geometry == Native3dSmoothGeometryMode::aggressive; }},
    {"--adaptive-tessellation", "off|conservative|balanced|aggressive|custom", "aggressive",
     [](O o) { return o.render_config.adaptive_tessellation == Native3dAdaptiveTessellationMode::aggressive; }},
    {"--curved-surfaces", "off|conservative|balanced|aggressive|custom", "aggressive",
     [](O o) { return o.render_config.curved_surfaces == Native3dCurvedSurfacesMode::aggressive; }},
    {"--subdivision-surface", "off|conservative|balanced|aggressive|custom", "aggressive",
     [](O o) { return o.render_config.subdivision_surface == Native3dSubdivisionSurfaceMode::aggressive; }},
    {"--ao-preset", "off|classic|quality|performance", "classic", [](O o) { return o.render_config.ao_preset == 1; }},
    {"--native3d-projection-oracle", "on|off", "on", [](O o) { return o.projection_oracle; }},
    {"--sh2-instruction-diagnostics", "on|off", "on", [](O o) { return o.sh2_instruction_diagnostics; }},
    {"--direct-present-audit", "FILE", "a", [](O o) { return o.direct_present_audit == "a"; }},
    {"--direct-present-start-frame", "N", "7", [](O o) { return o.direct_present_start_frame == 7; }},
    {"--perf-flight-recorder", "FILE", "f", [](O o) { return o.flight_recorder && o.flight_recorder_path == "f"; }},
    {"--perf-flight-recorder-window", "N", "7", [](O o) { return o.flight_recorder_window == 7; }},
    {"--direct-present-capture-ppm", "FILE", "c", [](O o) { return o.capture_ppm == "c"; }},
    {"--direct-present-capture-dir", "DIR", "d", [](O o) { return o.capture_dir == "d"; }},
    {"--direct-present-capture-frames", "A,B,...", "9,3",
     [](O o) {
         // The value "9,3" comes back as {3, 9}, because frame lists are kept sorted.
         return o.capture_frames == std::vector<std::int64_t>{3, 9};
     }},
    {"--direct-present-capture-warmup", "N", "7", [](O o) { return o.capture_warmup == 7; }},
    {"--native3d-dump-frame", "N", "7", [](O o) { return o.native_dump_frame == 7; }},
    {"--native3d-dump-ppm", "FILE", "p", [](O o) { return o.native_dump_ppm == "p"; }},
    {"--native3d-dump-composite-ppm", "FILE", "p", [](O o) { return o.native_composite_dump_ppm == "p"; }},
    {"--native3d-debug-source-tint", "", nullptr, [](O o) { return o.render_config.debug_source_tint == 1; }},
    {"--render-bridge", "off|observe", "observe", [](O o) { return o.render_bridge_observe; }},
    {"--render-bridge-dump", "FILE", "b", [](O o) { return o.render_bridge_dump == "b"; }},
    {"--render-bridge-dump-frame", "N", "7", [](O o) { return o.render_bridge_dump_frame == 7; }},
    {"--standalone-present", "", nullptr, [](O o) { return o.standalone_present; }},
    {"--standalone-max-frames", "N", "7", [](O o) { return o.standalone_max_frames == 7; }},
    {"--external-control-stream", "", nullptr, [](O o) { return o.external_control_stream; }},
    {"--standalone-replay", "FILE", "r", [](O o) { return o.standalone_replay == "r"; }},
    {"--autopilot-index-output", "FILE", "i", [](O o) { return o.autopilot_index_output == "i"; }},
    {"--audio-timing-audit", "FILE", "t", [](O o) { return o.audio_timing_audit == "t"; }},
    {"--suppress-visual-ticks", "", nullptr, [](O o) { return o.suppress_visual_ticks; }},
    {"--suppress-audio-synthesis", "", nullptr, [](O o) { return o.suppress_audio_synthesis; }},
    {"--visual-checkpoint-load", "FILE", "l", [](O o) { return o.checkpoint_load == "l"; }},
    {"--visual-checkpoint-save", "FILE", "s", [](O o) { return o.checkpoint_save == "s"; }},
    {"--visual-checkpoint-save-frame", "N", "7", [](O o) { return o.checkpoint_save_frame == 7; }},
    {"--visual-checkpoint-save-dir", "DIR", "d", [](O o) { return o.checkpoint_save_dir == "d"; }},
    {"--visual-checkpoint-save-frames", "A,B,...", "9,3",
     [](O o) {
         // Same as the capture list: "9,3" is stored sorted as {3, 9}.
         return o.checkpoint_save_frames == std::vector<std::int64_t>{3, 9};
     }},
    {"--direct-present-fast-forward-scene", "", nullptr, [](O o) { return o.fast_forward_scene; }},
    {"--direct-present-scene-only-warmup", "", nullptr, [](O o) { return o.scene_only_warmup; }},
    {"--diagnostic-disable-exact-detail-fill-overlay", "", nullptr,
     [](O o) { return o.render_config.disable_exact_detail_fill_overlay == 1; }},
    {"--surface-microdetail", "off|conservative|balanced|aggressive", "aggressive",
     [](O o) { return o.render_config.surface_microdetail == 3; }},
    {"--temporal-stability", "off|conservative|balanced|aggressive", "aggressive",
     [](O o) { return o.render_config.temporal_stability == 3; }},
    {"--perf-stage-diagnostics", "on|off", "on", [](O o) { return o.stage_diagnostics; }},
    {"--perf-abort-over-us", "N", "7", [](O o) { return o.perf_abort_over_us == 7; }},
    {"--perf-abort-start-frame", "N", "7", [](O o) { return o.perf_abort_start_frame == 7; }},
    {"--native3d-paint-order-audit", "FILE", "a", [](O o) { return o.paint_order_audit == "a"; }},
};

// Every row of the table, listed in the usage text or not, takes the value form it should and sets
// its own target: a flag never swallows the word after it, and a row copied from another sets what
// its name says.
TEST(BootStreamOptions, EveryRowSetsItsOwnTargetWithItsValueForm) {
    // The rows come from the parser's own command description, which includes rows that are not in
    // the usage text.
    const auto& rows = tolmo::boot_stream_option_command().rows;
    // A row added to the table without a target here, or a target left behind, changes the count
    // and stops the test.
    ASSERT_EQ(rows.size(), std::size(kRowTargets));
    // Only parse runs here, with no check, so the missing --rom is not refused.
    const BootStreamOptions defaults = parse({});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RowTarget& target = kRowTargets[i];
        SCOPED_TRACE(target.name);
        ASSERT_EQ(rows[i].name, target.name) << "the rows in table order";
        EXPECT_EQ(rows[i].value, target.form);
        // Without this, a predicate true by default would pass for a row that writes nothing.
        EXPECT_FALSE(target.set(defaults));
        // An option given after the row's, which must still be read as an option.
        const bool rom_row = std::string(target.name) == "--rom";
        std::vector<std::string> args{target.name};
        if (target.value != nullptr) args.push_back(target.value);
        // If the row took one word too many, the following option name would be taken as its value
        // and "after" would not reach the following option.
        args.insert(args.end(), {rom_row ? "--audio-timing-audit" : "--rom", "after"});
        // Default-constructed so it exists outside the try block. It is only read when parse
        // succeeds.
        BootStreamOptions o;
        try {
            o = parse(args);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "refused: " << e.what();
            // A refused row has already been reported, and checking its predicate would only add a
            // misleading failure.
            continue;
        }
        EXPECT_TRUE(target.set(o));
        // Reads the value of the option that followed the row, to confirm it was parsed as an
        // option.
        EXPECT_EQ(rom_row ? o.audio_timing_audit : o.rom_path, "after") << "the next option was taken as a value";
    }
}

TEST(BootStreamOptions, DefaultsBeforeAnyOption) {
    // Parses without the check, which would refuse the missing --rom.
    const BootStreamOptions o = parse({});
    EXPECT_EQ(o.rom_path, "");
    EXPECT_EQ(o.instruction_cap, 8000000u);
    EXPECT_TRUE(o.rgb);
    EXPECT_TRUE(o.audio);
    EXPECT_FALSE(o.binary);
    // -1 is the default of the frame options, which the refusals show must otherwise be >= 0, so
    // -1 can only mean the option was not given.
    EXPECT_EQ(o.capture_warmup, -1);
    EXPECT_EQ(o.checkpoint_save_frame, -1);
    EXPECT_EQ(o.native_dump_frame, -1);
    EXPECT_EQ(o.render_bridge_dump_frame, -1);
    EXPECT_TRUE(o.filter_2d);
    EXPECT_EQ(o.flight_recorder_window, 300u);
    EXPECT_FALSE(o.flight_recorder);
    EXPECT_EQ(o.renderer, Native3dRendererMode::retail);
    EXPECT_EQ(o.backend, Native3dBackendPreference::automatic);
    EXPECT_EQ(o.draw_distance, WorldVisibilityMode::original);
    EXPECT_EQ(o.car_detail_level, OpponentDetailLevel::off);
    EXPECT_EQ(o.render_config.width, 0u);
    EXPECT_EQ(o.render_config.aa_mode, Native3dAaMode::off);
    EXPECT_EQ(o.render_config.msaa_samples, 1u);
    EXPECT_EQ(o.render_config.enhanced_lighting_targets, 63u);
    EXPECT_EQ(o.render_config.environment_reflection_targets, 19u);
    EXPECT_EQ(o.render_config.dynamic_shadow_targets, 19u);
    EXPECT_EQ(o.render_config.adaptive_2d_filter, 1);
    // No graphics option was given, so no bit of the command-line mask is set.
    EXPECT_EQ(o.command_line_graphics_mask, 0);
    EXPECT_FALSE(o.settings_file_renderer.has_value());
}

TEST(BootStreamOptions, ValueWordsAndAliases) {
    struct AaCase {
        const char* word;
        Native3dAaMode mode;
        std::uint32_t samples;
    };
    const AaCase aa[] = {
        {"off", Native3dAaMode::off, 1},
        {"1", Native3dAaMode::off, 1},
        {"1X", Native3dAaMode::off, 1},
        {"fxaa", Native3dAaMode::fxaa, 1},
        {"SMAA", Native3dAaMode::smaa, 1},
        {"smaa1x", Native3dAaMode::smaa, 1},
        {"smaa-1x", Native3dAaMode::smaa, 1},
        {"4", Native3dAaMode::msaa_4x, 4},
        {"4x", Native3dAaMode::msaa_4x, 4},
        {"msaa4", Native3dAaMode::msaa_4x, 4},
        {"MSAA4X", Native3dAaMode::msaa_4x, 4},
        {"msaa-4x", Native3dAaMode::msaa_4x, 4},
        {"msaa4-smaa", Native3dAaMode::msaa_4x_smaa, 4},
        {"msaa4_smaa", Native3dAaMode::msaa_4x_smaa, 4},
        {"msaa4+smaa", Native3dAaMode::msaa_4x_smaa, 4},
        {"4+SMAA", Native3dAaMode::msaa_4x_smaa, 4},
        {"4x+smaa", Native3dAaMode::msaa_4x_smaa, 4},
    };
    for (const auto& c : aa) {
        // fxaa is set first and the word second, so a word the parser ignored would leave fxaa
        // instead of the expected mode. This also shows that the later of two options wins.
        const BootStreamOptions o = parse({"--native3d-aa", "fxaa", "--native3d-aa", c.word});
        EXPECT_EQ(o.render_config.aa_mode, c.mode) << c.word;
        EXPECT_EQ(o.render_config.msaa_samples, c.samples) << c.word;
    }

    struct AspectCase {
        const char* word;
        Native3dAspectMode aspect;
    };
    for (const AspectCase& c : {AspectCase{"4:3", Native3dAspectMode::aspect_4_3},
                                {"4X3", Native3dAspectMode::aspect_4_3},
                                {"Retail", Native3dAspectMode::aspect_4_3},
                                {"16:9", Native3dAspectMode::aspect_16_9},
                                {"16x9", Native3dAspectMode::aspect_16_9},
                                {"HOR+", Native3dAspectMode::aspect_16_9},
                                {"horplus", Native3dAspectMode::aspect_16_9}}) {
        // The opposite aspect is given first, so each alias must actually set its aspect and not
        // just leave the default.
        const char* other = c.aspect == Native3dAspectMode::aspect_4_3 ? "16:9" : "4:3";
        EXPECT_EQ(parse({"--native3d-aspect", other, "--native3d-aspect", c.word}).render_config.aspect, c.aspect)
            << c.word;
    }

    struct EnhancementCase {
        const char* word;
        Native3dEnhancementMode mode;
    };
    for (const EnhancementCase& c : {EnhancementCase{"off", Native3dEnhancementMode::off},
                                     {"0", Native3dEnhancementMode::off},
                                     {"FALSE", Native3dEnhancementMode::off},
                                     {"on", Native3dEnhancementMode::on},
                                     {"1", Native3dEnhancementMode::on},
                                     {"True", Native3dEnhancementMode::on},
                                     {"custom", Native3dEnhancementMode::custom},
                                     {"Detailed", Native3dEnhancementMode::custom}}) {
        // The three enhancement options accept the same words, so one parse checks each word for
        // all three.
        const BootStreamOptions o =
            parse({"--enhanced-lighting", c.word, "--environment-reflections", c.word, "--dynamic-shadows", c.word});
        EXPECT_EQ(o.render_config.enhanced_lighting, c.mode) << c.word;
        EXPECT_EQ(o.render_config.environment_reflections, c.mode) << c.word;
        EXPECT_EQ(o.render_config.dynamic_shadows, c.mode) << c.word;
    }

    struct AoCase {
        const char* word;
        std::uint8_t preset;
    };
    for (const AoCase& c : {AoCase{"off", 0},
                            {"Classic", 1},
                            {"quality", 2},
                            {"gtao-quality", 2},
                            {"GTAO_QUALITY", 2},
                            {"performance", 3},
                            {"gtao-performance", 3},
                            {"gtao_performance", 3}}) {
        EXPECT_EQ(parse({"--ao-preset", c.word}).render_config.ao_preset, c.preset) << c.word;
    }

    struct ModeCase {
        const char* word;
        std::uint8_t mode;
    };
    // Mode 4 is "custom", with "detailed" as its alias.
    for (const ModeCase& c : {ModeCase{"off", 0},
                              {"Conservative", 1},
                              {"balanced", 2},
                              {"AGGRESSIVE", 3},
                              {"custom", 4},
                              {"detailed", 4}}) {
        const BootStreamOptions o = parse({"--smooth-geometry", c.word, "--adaptive-tessellation", c.word,
                                           "--curved-surfaces", c.word, "--subdivision-surface", c.word});
        EXPECT_EQ(static_cast<int>(o.render_config.smooth_geometry), c.mode) << c.word;
        EXPECT_EQ(static_cast<int>(o.render_config.adaptive_tessellation), c.mode) << c.word;
        EXPECT_EQ(static_cast<int>(o.render_config.curved_surfaces), c.mode) << c.word;
        EXPECT_EQ(static_cast<int>(o.render_config.subdivision_surface), c.mode) << c.word;
        // --surface-microdetail and --temporal-stability have no custom mode (the refusal test
        // rejects "custom"), so only words for modes 0-3 are tried on them.
        if (c.mode < 4) {
            const BootStreamOptions l = parse({"--surface-microdetail", c.word, "--temporal-stability", c.word});
            EXPECT_EQ(l.render_config.surface_microdetail, c.mode) << c.word;
            EXPECT_EQ(l.render_config.temporal_stability, c.mode) << c.word;
        }
    }

    struct ResolutionCase {
        const char* word;
        std::uint32_t width, height;
    };
    // Upper-case forms, "2160p" as an alias of 4k, blanks and a plus sign before a number are all
    // accepted. " +640x 480" gives 640 by 480.
    for (const ResolutionCase& c : {ResolutionCase{"1080p", 1920, 1080},
                                    {"1440P", 2560, 1440},
                                    {"4k", 3840, 2160},
                                    {"2160p", 3840, 2160},
                                    {"1280X720", 1280, 720},
                                    {" +640x 480", 640, 480}}) {
        const BootStreamOptions o = parse({"--native3d-resolution", c.word});
        EXPECT_EQ(o.render_config.width, c.width) << c.word;
        EXPECT_EQ(o.render_config.height, c.height) << c.word;
        // Any resolution also switches the renderer to native_gpu.
        EXPECT_EQ(o.renderer, Native3dRendererMode::native_gpu) << c.word;
    }

    EXPECT_EQ(parse({"--native3d-backend", "reference"}).backend, Native3dBackendPreference::reference);
    EXPECT_EQ(parse({"--native3d-backend", "opengl"}).backend, Native3dBackendPreference::opengl);
    EXPECT_EQ(parse({"--draw-distance", "DETAIL"}).draw_distance, WorldVisibilityMode::detail);
    EXPECT_EQ(parse({"--draw-distance", "maximum"}).draw_distance, WorldVisibilityMode::maximum);
    EXPECT_TRUE(parse({"--render-bridge", "observe"}).render_bridge_observe);
    // A later "off" clears an earlier "observe".
    EXPECT_FALSE(parse({"--render-bridge", "observe", "--render-bridge", "off"}).render_bridge_observe);
    // Asking for a dump frame also turns observation on.
    EXPECT_TRUE(parse({"--render-bridge-dump-frame", "3"}).render_bridge_observe);
    EXPECT_TRUE(parse({"--sh2-instruction-diagnostics", "TRUE"}).sh2_instruction_diagnostics);
    // "0" is an off word, and the later option wins.
    EXPECT_FALSE(parse({"--native3d-projection-oracle", "on", "--native3d-projection-oracle", "0"}).projection_oracle);
}

// The later of two options wins, also between "--native3d-resolution" and "--renderer".
TEST(BootStreamOptions, RendererFollowsTheLastOfResolutionAndRenderer) {
    // Resolution switches to native_gpu and a later --renderer switches back, so the order of the
    // two options decides.
    EXPECT_EQ(parse({"--renderer", "retail", "--native3d-resolution", "1080p"}).renderer,
              Native3dRendererMode::native_gpu);
    EXPECT_EQ(parse({"--native3d-resolution", "1280X720", "--renderer", "retail"}).renderer,
              Native3dRendererMode::retail);
    EXPECT_EQ(parse({"--renderer", "native-gpu"}).renderer, Native3dRendererMode::native_gpu);
}

TEST(BootStreamOptions, SubpixelDetailWords) {
    struct Case {
        std::vector<std::string> args;
        bool follows;
        OpponentDetailLevel level;
    };
    // On-words ("on", "1", "true") set the follow flag and keep any level set earlier. Level words
    // set the level and clear the flag. Off-words ("off", "false", "0") clear both. Example:
    // "high" then "ON" gives follows true with level high.
    const Case cases[] = {
        {{"--native3d-player-subpixel-detail", "high", "--native3d-player-subpixel-detail", "ON"},
         true,
         OpponentDetailLevel::high},
        {{"--native3d-player-subpixel-detail", "1"}, true, OpponentDetailLevel::off},
        {{"--native3d-player-subpixel-detail", "true", "--native3d-player-subpixel-detail", "Medium"},
         false,
         OpponentDetailLevel::medium},
        {{"--native3d-player-subpixel-detail", "high", "--native3d-player-subpixel-detail", "false"},
         false,
         OpponentDetailLevel::off},
        {{"--native3d-player-subpixel-detail", "ultra", "--native3d-player-subpixel-detail", "0"},
         false,
         OpponentDetailLevel::off},
        {{"--native3d-player-subpixel-detail", "on", "--native3d-player-subpixel-detail", "off"},
         false,
         OpponentDetailLevel::off},
        {{"--native3d-player-subpixel-detail", "LOW"}, false, OpponentDetailLevel::low},
    };
    for (const Case& c : cases) {
        const BootStreamOptions o = parse(c.args);
        EXPECT_EQ(o.player_subpixel_detail, c.follows) << c.args[1];
        EXPECT_EQ(o.car_detail_level, c.level) << c.args[1];
        // Whatever the words, the option sets only its own bit of the mask.
        EXPECT_EQ(o.command_line_graphics_mask, tolmo::kGraphicsFromSubpixelDetail);
    }
}

TEST(BootStreamOptions, CommandLineGraphicsMaskHasOneBitPerGraphicsOption) {
    struct Case {
        std::vector<std::string> args;
        std::uint16_t bit;
    };
    // Each graphics option sets its bit even when given its off value. Aspect, draw distance,
    // resolution and the filter start frame set no bit.
    const Case cases[] = {
        {{"--native3d-aa", "off"}, 0x0001},
        {{"--native3d-player-subpixel-detail", "off"}, 0x0002},
        {{"--qz2d-filter", "on"}, 0x0004},
        {{"--enhanced-lighting", "off"}, 0x0008},
        {{"--environment-reflections", "off"}, 0x0010},
        {{"--dynamic-shadows", "off"}, 0x0020},
        {{"--ao-preset", "off"}, 0x0040},
        {{"--smooth-geometry", "off"}, 0x0080},
        {{"--adaptive-tessellation", "off"}, 0x0100},
        {{"--curved-surfaces", "off"}, 0x0200},
        {{"--subdivision-surface", "off"}, 0x0400},
        {{"--surface-microdetail", "off"}, 0x1000},
        {{"--temporal-stability", "off"}, 0x2000},
        {{"--native3d-aspect", "16:9"}, 0},
        {{"--draw-distance", "detail"}, 0},
        {{"--native3d-resolution", "1080p"}, 0},
        {{"--qz2d-filter-start-frame", "5"}, 0},
    };
    std::vector<std::string> all;
    std::uint16_t all_bits = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.args).command_line_graphics_mask, c.bit) << c.args[0];
        all.insert(all.end(), c.args.begin(), c.args.end());
        all_bits |= c.bit;
    }
    // Giving every option at once gives the OR of their bits, so no option clears another's bit.
    EXPECT_EQ(parse(all).command_line_graphics_mask, all_bits);
    // No case uses bit 0x0800, so no option here sets it.
    EXPECT_EQ(all_bits & 0x0800, 0);
}

TEST(BootStreamOptions, NumbersUseTheirConversions) {
    // The 32-bit conversion: blanks and a sign, a magnitude up to 2^32 - 1, '-' wrapping modulo 2^32,
    // trailing text ignored.
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    // The conversion is decimal and stops at the first non-digit, so "0x720" gives 0 and "12abc"
    // gives 12. A minus sign wraps modulo 2^32: "-1" gives 4294967295 and "-4294967295" gives 1.
    // Leading zeros do not count against the range, so a 20-digit "…09" gives 9.
    for (const Case& c :
         {Case{"0", 0}, Case{" \t42", 42}, Case{"+7", 7}, Case{"-1", 4294967295u}, Case{"-4294967295", 1},
          Case{"4294967295", 4294967295u}, Case{"12abc", 12}, Case{"0x720", 0}, Case{"00000000000000000009", 9}}) {
        EXPECT_EQ(tolmo::stoul32(c.text), c.value) << c.text;
    }
    // An empty or blank string, a sign with no digits, a double sign, a leading letter, and any
    // magnitude of 2^32 or more are all refused.
    for (const char* bad : {"", " ", "-", "+-1", "x1", "4294967296", "-4294967296", "99999999999999999999"}) {
        // The inner catch checks that the message is "stoul" and rethrows. The outer check then
        // requires a std::logic_error, the base of both std::invalid_argument and
        // std::out_of_range.
        EXPECT_THROW(
            {
                try {
                    tolmo::stoul32(bad);
                } catch (const std::exception& e) {
                    EXPECT_STREQ(e.what(), "stoul");
                    throw;
                }
            },
            std::logic_error)
            << bad;
    }
    // Out of range and not a number still raise different standard exceptions.
    EXPECT_THROW(tolmo::stoul32("4294967296"), std::out_of_range);
    EXPECT_THROW(tolmo::stoul32("z"), std::invalid_argument);

    // "-1" for the instruction cap wraps to 2^32 - 1, the start frame's leading blank is ignored,
    // the frame limit takes the full 64-bit maximum, and the window's upper bound of 1000000 is
    // accepted.
    const BootStreamOptions o =
        parse({"--instruction-cap", "-1", "--perf-abort-over-us", " 2500", "--perf-abort-start-frame", "120",
               "--standalone-max-frames", "18446744073709551615", "--perf-flight-recorder-window", "1000000",
               "--direct-present-start-frame", "9"});
    EXPECT_EQ(o.instruction_cap, 4294967295u);
    EXPECT_EQ(o.perf_abort_over_us, 2500u);
    EXPECT_EQ(o.perf_abort_start_frame, 120u);
    EXPECT_EQ(o.standalone_max_frames, 18446744073709551615ull);
    EXPECT_EQ(o.flight_recorder_window, 1000000u);
    EXPECT_EQ(o.direct_present_start_frame, 9);
    // Leading zeros are read as decimal, so "007" is 7.
    EXPECT_EQ(parse({"--perf-flight-recorder-window", "007"}).flight_recorder_window, 7u);
}

TEST(BootStreamOptions, FrameListsAreSortedWithoutDuplicatesAndAccumulate) {
    // Repeated list options accumulate, blanks and tabs around entries are ignored, and the result
    // is sorted with duplicates dropped. The capture list 30, 10, 10, 20, 5 becomes 5, 10, 20, 30.
    const BootStreamOptions o =
        parse({"--direct-present-capture-frames", "30, 10 ,10", "--direct-present-capture-frames", "\t20\t,5",
               "--visual-checkpoint-save-frames", "7,3", "--visual-checkpoint-save-frames", "3,1"});
    EXPECT_EQ(o.capture_frames, (std::vector<std::int64_t>{5, 10, 20, 30}));
    EXPECT_EQ(o.checkpoint_save_frames, (std::vector<std::int64_t>{1, 3, 7}));
    // Duplicates inside a single option are dropped too.
    EXPECT_EQ(parse({"--direct-present-capture-frames", "30, 10 ,10"}).capture_frames,
              (std::vector<std::int64_t>{10, 30}));
}

TEST(BootStreamOptions, CaptureWindowsMergeWarmUpsThatTouch) {
    struct Case {
        std::vector<std::int64_t> frames;
        std::int64_t warmup;
        std::vector<BootStreamCaptureWindow> windows;
    };
    // Each frame f gives the window [f - warmup, f], clamped at 0. Windows that overlap or touch
    // are merged. With warmup 10, frames 100, 105 and 200 give [90,100] and [95,105], which merge
    // to [90,105], plus [190,200]. Frames 10 and 21 give [0,10] and [11,21], which touch and merge
    // to [0,21]. A warmup of -1 gives no windows.
    const Case cases[] = {
        {{100, 105, 200}, 10, {{90, 105}, {190, 200}}},
        {{5, 6}, 0, {{5, 6}}},
        {{5, 7}, 0, {{5, 5}, {7, 7}}},
        {{3, 50}, 10, {{0, 3}, {40, 50}}},
        {{10, 21}, 10, {{0, 21}}},
        {{100, 105, 200}, -1, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tolmo::build_capture_windows(c.frames, c.warmup), c.windows) << c.warmup;
    }

    TempDir dir;
    // The check builds the windows from the unsorted list "200,100,105" and creates the capture
    // directory.
    BootStreamOptions o = prepare({"--rom", "r", "--native3d-resolution", "1080p", "--direct-present-audit", "a.json",
                                   "--direct-present-capture-dir", dir.file("caps"), "--direct-present-capture-frames",
                                   "200,100,105", "--direct-present-capture-warmup", "10"});
    EXPECT_EQ(o.capture_windows, (std::vector<BootStreamCaptureWindow>{{90, 105}, {190, 200}}));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("caps")));
    // Without --direct-present-capture-warmup the default -1 leaves no windows.
    o = prepare({"--rom", "r", "--native3d-resolution", "1080p", "--direct-present-audit", "a.json",
                 "--direct-present-capture-dir", dir.file("caps"), "--direct-present-capture-frames", "200,100"});
    EXPECT_TRUE(o.capture_windows.empty());
}

TEST(BootStreamOptions, FlightRecorderFromTheVariableAndTheOption) {
    struct Case {
        std::vector<std::string> args;
        const char* env;
        bool on;
        std::string path;
        bool stages;
    };
    const std::string standard = tolmo::kDefaultFlightReportPath;
    // An unset or empty variable leaves the recorder off. "1" and "on" choose the standard path,
    // while "ON" and any other text are taken as the path, so those two words are case-sensitive.
    // The option's path overrides the variable's, and the option's "on" or "1" also means the
    // standard path. The recorder turns stage diagnostics on unless the option turns them off, but
    // stage diagnostics alone do not start the recorder.
    const Case cases[] = {
        {{}, nullptr, false, "", false},
        {{}, "", false, "", false},
        {{}, "1", true, standard, true},
        {{}, "on", true, standard, true},
        {{}, "ON", true, "ON", true},
        {{}, "out/fr.json", true, "out/fr.json", true},
        {{"--perf-flight-recorder", "mine.json"}, "out/fr.json", true, "mine.json", true},
        {{"--perf-flight-recorder", "on"}, nullptr, true, standard, true},
        {{"--perf-flight-recorder", "1"}, nullptr, true, standard, true},
        {{"--perf-stage-diagnostics", "off"}, "1", true, standard, false},
        {{"--perf-stage-diagnostics", "on"}, nullptr, false, "", true},
    };
    for (const Case& c : cases) {
        const BootStreamOptions o = parse(c.args, c.env);
        // A failure is labeled with the variable's value, or "(unset)" when it is nullptr.
        EXPECT_EQ(o.flight_recorder, c.on) << (c.env ? c.env : "(unset)");
        EXPECT_EQ(o.flight_recorder_path, c.path) << (c.env ? c.env : "(unset)");
        EXPECT_EQ(o.stage_diagnostics, c.stages) << (c.env ? c.env : "(unset)");
    }
}

TEST(BootStreamOptions, ChecksAdjustWhatTheyAccept) {
    // The external-control stream turns the image and audio off; the window turns them back on.
    BootStreamOptions o = prepare({"--rom", "r", "--external-control-stream"});
    EXPECT_FALSE(o.rgb);
    EXPECT_FALSE(o.audio);
    o = prepare({"--rom", "r", "--no-rgb", "--no-audio", "--native3d-resolution", "1080p", "--standalone-present"});
    EXPECT_TRUE(o.rgb);
    EXPECT_TRUE(o.audio);
    // Standalone present wins over the external-control stream, whatever their order.
    o = prepare({"--rom", "r", "--external-control-stream", "--native3d-resolution", "1080p", "--standalone-present"});
    EXPECT_TRUE(o.rgb);
    EXPECT_TRUE(o.audio);

    // The 2D filter is active from the first frame only when it is on and starts at frame 0.
    EXPECT_EQ(prepare({"--rom", "r"}).render_config.adaptive_2d_filter, 1);
    // On/off words are case-insensitive here: "OFF" turns the filter off.
    EXPECT_EQ(prepare({"--rom", "r", "--qz2d-filter", "OFF"}).render_config.adaptive_2d_filter, 0);
    // A start frame after 0 leaves the filter inactive at first, though the option is still on.
    EXPECT_EQ(prepare({"--rom", "r", "--qz2d-filter-start-frame", "1"}).render_config.adaptive_2d_filter, 0);

    // An audit with native output skips the stream checks, which would otherwise refuse these.
    o = prepare({"--rom", "r", "--native3d-resolution", "1080p", "--direct-present-audit", "a.json",
                 "--external-control-stream"});
    EXPECT_FALSE(o.rgb);
    // An empty message means accepted: a PPM dump with a dump frame and a resolution needs no
    // --binary.
    EXPECT_EQ(error_of({"--rom", "r", "--native3d-resolution", "1080p", "--native3d-dump-frame", "4",
                        "--native3d-dump-ppm", "n.ppm"}),
              "");
    // The opengl backend, like auto, is accepted for native-resolution output.
    EXPECT_EQ(error_of({"--rom", "r", "--native3d-resolution", "1080p", "--native3d-backend", "opengl", "--binary"}),
              "");
}

}  // namespace
