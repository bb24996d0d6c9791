#pragma once

// The run settings of "boot-stream": the option table, the checks between options, and the pieces of
// the run's set-up that need no scene runtime. The loops read the finished record.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_options.hpp"
#include "graphics/native_render_config.hpp"
#include "graphics/native3d_modes.hpp"
#include "graphics/visibility_modes.hpp"

struct FrontendSavedGraphics;

namespace tolmo {

// One run of consecutive frames rendered for the sparse captures: the warm-up before a capture frame
// and the capture frame itself, merged with the neighbouring runs they touch.
struct BootStreamCaptureWindow {
    std::int64_t first = 0;
    std::int64_t last = 0;

    bool operator==(const BootStreamCaptureWindow&) const = default;
};

// Bits of the command-line graphics mask: which graphics settings the command line gave.
inline constexpr std::uint16_t kGraphicsFromAa = 0x0001;
inline constexpr std::uint16_t kGraphicsFromSubpixelDetail = 0x0002;
inline constexpr std::uint16_t kGraphicsFrom2dFilter = 0x0004;
inline constexpr std::uint16_t kGraphicsFromEnhancedLighting = 0x0008;
inline constexpr std::uint16_t kGraphicsFromEnvironmentReflections = 0x0010;
inline constexpr std::uint16_t kGraphicsFromDynamicShadows = 0x0020;
inline constexpr std::uint16_t kGraphicsFromAoPreset = 0x0040;
inline constexpr std::uint16_t kGraphicsFromSmoothGeometry = 0x0080;
inline constexpr std::uint16_t kGraphicsFromAdaptiveTessellation = 0x0100;
inline constexpr std::uint16_t kGraphicsFromCurvedSurfaces = 0x0200;
inline constexpr std::uint16_t kGraphicsFromSubdivisionSurface = 0x0400;
inline constexpr std::uint16_t kGraphicsFromSurfaceMicrodetail = 0x1000;
inline constexpr std::uint16_t kGraphicsFromTemporalStability = 0x2000;

// Where "--perf-flight-recorder on" and TOLMO_FLIGHT_RECORDER=1 put the report.
inline constexpr const char* kDefaultFlightReportPath = "artifacts/perf_flight_report.json";

struct BootStreamOptions {
    std::string rom_path;
    std::uint32_t instruction_cap = 8000000;
    bool rgb = true;
    bool audio = true;
    bool binary = false;
    bool standalone_present = false;
    std::uint64_t standalone_max_frames = 0;  // 0: no limit
    bool external_control_stream = false;
    std::string standalone_replay;
    std::string autopilot_index_output;
    std::string audio_timing_audit;
    bool sh2_instruction_diagnostics = false;
    bool projection_oracle = false;
    std::string direct_present_audit;
    std::int64_t direct_present_start_frame = 0;
    std::string capture_ppm;
    std::string capture_dir;
    std::vector<std::int64_t> capture_frames;  // ascending, no duplicates
    std::int64_t capture_warmup = -1;          // -1: none
    std::vector<BootStreamCaptureWindow> capture_windows;
    bool fast_forward_scene = false;
    bool scene_only_warmup = false;
    bool suppress_visual_ticks = false;
    bool suppress_audio_synthesis = false;
    std::string checkpoint_load;
    std::string checkpoint_save;
    std::int64_t checkpoint_save_frame = -1;  // -1: none
    std::string checkpoint_save_dir;
    std::vector<std::int64_t> checkpoint_save_frames;  // ascending, no duplicates
    bool filter_2d = true;
    std::int64_t filter_2d_start_frame = 0;
    bool player_subpixel_detail = false;  // distant-car detail follows the draw distance
    OpponentDetailLevel car_detail_level = OpponentDetailLevel::off;
    bool stage_diagnostics = false;
    bool flight_recorder = false;
    std::string flight_recorder_path;
    std::uint64_t flight_recorder_window = 300;
    std::uint32_t perf_abort_over_us = 0;  // 0: never
    std::uint64_t perf_abort_start_frame = 0;
    bool render_bridge_observe = false;
    Native3dRendererMode renderer = Native3dRendererMode::retail;
    Native3dBackendPreference backend = Native3dBackendPreference::automatic;
    WorldVisibilityMode draw_distance = WorldVisibilityMode::original;
    std::string native_dump_ppm;
    std::string native_composite_dump_ppm;
    std::int64_t native_dump_frame = -1;  // -1: none
    std::string render_bridge_dump;
    std::int64_t render_bridge_dump_frame = -1;
    std::string paint_order_audit;
    Native3dNativeRenderConfig render_config{};
    std::uint16_t command_line_graphics_mask = 0;
    std::uint16_t settings_file_graphics_mask = 0;               // windowed mode only
    std::string saved_profile;                                   // windowed mode only
    std::optional<Native3dRendererMode> settings_file_renderer;  // windowed mode only
};

// The 32-bit unsigned conversion of the option values and stream inputs: leading white space and a
// sign are accepted, then at least one digit of the base; the digits that follow are read and the rest
// is ignored. A magnitude above 4 294 967 295 fails with std::out_of_range("stoul"), no digits with
// std::invalid_argument("stoul"); a leading '-' negates the value modulo 2^32.
// `base` is 8, 10 or 16, or 0 to take it from the text as strtoul does: "0x" and a hexadecimal digit
// for 16, a leading "0" for 8, else 10.
std::uint32_t stoul32(const std::string& text, int base = 10);

// The option table of "boot-stream": every option it accepts, the listed ones in the order of the
// usage text.
const OptionCommand<BootStreamOptions>& boot_stream_option_command();

// The options from argv[2] on, over the defaults and TOLMO_FLIGHT_RECORDER (`flight_recorder_env`,
// null when unset). Fails with the option table's messages.
BootStreamOptions parse_boot_stream_options(int argc, char** argv, const char* flight_recorder_env);

// Windowed mode: the graphics values saved in the settings file replace the command line's.
void apply_saved_graphics(BootStreamOptions& options, const FrontendSavedGraphics& saved);

// The checks between options, in the run's order, with the directories they create and the derived
// values (capture windows, the render settings' 2D-filter flag). Fails with the first refusal.
void check_boot_stream_options(BootStreamOptions& options);

// The capture windows of ascending `frames` with `warmup` frames before each; none without a warm-up
// (-1).
std::vector<BootStreamCaptureWindow> build_capture_windows(const std::vector<std::int64_t>& frames,
                                                           std::int64_t warmup);

// The whole option stage of a run: parse, the saved graphics in the windowed mode (read from the
// settings file named by TOLMO_CONFIG), then the checks.
BootStreamOptions prepare_boot_stream_options(int argc, char** argv);

// The diagnostic text outputs that the run writes as it goes; each is open when its path was given.
struct BootStreamOutputFiles {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> render_bridge_dump{nullptr, &std::fclose};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> paint_order_audit{nullptr, &std::fclose};
};

// Creates or truncates the render-bridge dump and the paint-order audit files that were asked for.
BootStreamOutputFiles open_boot_stream_output_files(const BootStreamOptions& options);

// Stores the run's settings in the crash state, for a report written later in the run.
void record_boot_stream_crash_settings(const BootStreamOptions& options);

}  // namespace tolmo
