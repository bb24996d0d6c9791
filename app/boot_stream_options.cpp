/*
 * Turns the boot-stream command line into a BootStreamOptions and checks that the result is
 * coherent. A table of option rows maps each flag to a setter, and the shared command parser
 * drives that table. prepare_boot_stream_options fixes the order of the steps: apply the
 * flight-recorder environment value, parse the arguments, copy the saved graphics settings for
 * standalone runs, then validate. Validation also creates the output folders and builds the
 * capture windows. Setters for graphics options set bits in command_line_graphics_mask, and saved
 * settings fill settings_file_graphics_mask, so the flags given on the command line and those
 * taken from the settings file stay apart.
 */
#include "app/boot_stream_options.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "app/crash_report.hpp"
#include "app/frontend_graphics_settings.hpp"

namespace tolmo {

namespace {

// Every refusal in this file throws std::runtime_error with the message. Because it is marked
// noreturn, value-returning helpers can end with a call to it.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// The same six characters that C isspace accepts in the "C" locale, so stoul32 skips the same
// leading whitespace strtoul would.
bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "on", "1", "true" / "off", "0", "false"; anything else is refused with `message`.
bool on_off_word(const std::string& word, const std::string& message) {
    if (word == "on" || word == "1" || word == "true") return true;
    if (word == "off" || word == "0" || word == "false") return false;
    fail(message);
}

// std::stoll throws invalid_argument when no number starts the text. It also skips leading
// whitespace and ignores trailing characters, so "12abc" gives 12.
std::int64_t non_negative(const std::string& text, const std::string& option) {
    const long long value = std::stoll(text);
    if (value < 0) fail(option + " must be >= 0");
    return value;
}

// Adds the frames of one occurrence of a list option; the list stays ascending without duplicates.
void add_frames(std::vector<std::int64_t>& frames, const std::string& value, const std::string& option, bool trim) {
    // Splits at each comma. An option given twice adds to the same vector, because the sort below
    // covers the whole vector.
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        std::string piece = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (trim) {
            const std::size_t first = piece.find_first_not_of(" \t");
            piece = first == std::string::npos ? std::string()
                                               : piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
        }
        // Empty pieces come from "1,,2", from a trailing comma as in "1,2,", and, when trimming,
        // from a piece made only of blanks.
        if (piece.empty()) fail(option + " contains an empty frame");
        const long long frame = std::stoll(piece);
        if (frame < 0) fail(option + " values must be >= 0");
        frames.push_back(frame);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Example: "--x 9" followed by "--x 2,9,2" leaves {2, 9}. build_capture_windows relies on this
    // ascending order.
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
}

// Accepts the same on/off words as on_off_word, plus "custom" with its alias "detailed".
Native3dEnhancementMode enhancement_word(const std::string& word, const std::string& option) {
    if (word == "off" || word == "0" || word == "false") return Native3dEnhancementMode::off;
    if (word == "on" || word == "1" || word == "true") return Native3dEnhancementMode::on;
    if (word == "custom" || word == "detailed") return Native3dEnhancementMode::custom;
    fail(option + " must be off, on, or custom");
}

// The numbers 0 to 4 are later cast straight to the geometry mode enums, so those enums are taken
// to follow this word order.
std::uint8_t geometry_word(const std::string& word, const std::string& option) {
    if (word == "off") return 0;
    if (word == "conservative") return 1;
    if (word == "balanced") return 2;
    if (word == "aggressive") return 3;
    if (word == "custom" || word == "detailed") return 4;
    fail(option + " must be off, conservative, balanced, aggressive, or custom");
}

// The same ladder as geometry_word without the custom step. The number 0 to 3 is stored as is.
std::uint8_t level_word(const std::string& word, const std::string& option) {
    if (word == "off") return 0;
    if (word == "conservative") return 1;
    if (word == "balanced") return 2;
    if (word == "aggressive") return 3;
    fail(option + " must be off, conservative, balanced, or aggressive");
}

// Refuses empty text, signs and spaces, which std::stoull would otherwise accept. With this check
// "-1" cannot wrap around to a huge count.
bool is_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace {

// The value of digit `c` in `base`, or -1 when it is not one.
int digit_value(char c, int base) {
    // Letters count from 10 in either case. Example: 'f' in base 16 gives 15, while '8' in base 8
    // gives 8, which is not below the base, so the result is -1.
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'z')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
        v = c - 'A' + 10;
    return v < base ? v : -1;
}

}  // namespace

// Parses like strtoul but into 32 bits. It skips leading C whitespace, takes an optional sign,
// picks the base when given 0, and stops at the first non-digit. It throws invalid_argument when
// no digit starts the number and out_of_range when the value passes 0xFFFFFFFF.
std::uint32_t stoul32(const std::string& text, int base) {
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // A "0x" prefix counts only when a hexadecimal digit follows it; otherwise the "0" is the number.
    const bool hex_prefix = i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
                            digit_value(text[i + 2], 16) >= 0;
    // Base 0 examples: "0x1A" gives base 16 and 26, "017" gives base 8 and 15, "17" gives 10. For
    // "0x" alone the base is 8, the "0" is read and parsing stops at the x.
    if (base == 0) base = hex_prefix ? 16 : (i < text.size() && text[i] == '0' ? 8 : 10);
    if (base == 16 && hex_prefix) i += 2;
    if (i >= text.size() || digit_value(text[i], base) < 0) throw std::invalid_argument("stoul");
    std::uint64_t value = 0;
    for (int d = 0; i < text.size() && (d = digit_value(text[i], base)) >= 0; ++i) {
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Checked after each digit. The value is at most 0xFFFFFFFF before it is multiplied, so
        // with bases up to 36 the 64-bit product cannot overflow.
        if (value > 0xFFFFFFFFull) throw std::out_of_range("stoul");
    }
    const auto result = static_cast<std::uint32_t>(value);
    // A minus sign negates in unsigned arithmetic, as strtoul does. Example: "-5" gives
    // 4294967291.
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

namespace {

using Arg = OptionArgument;
using Options = BootStreamOptions;

// Setters of the options that take more than one statement.

void set_standalone_max_frames(Options& o, const Arg& a) {
    // std::stoull parses the value and zero is refused afterwards. Any number above zero is kept.
    o.standalone_max_frames = std::stoull(a.value);
    if (o.standalone_max_frames == 0) fail("--standalone-max-frames must be > 0");
}

// The stream to an external controller carries neither picture nor sound.
void set_external_control_stream(Options& o, const Arg&) {
    // check_boot_stream_options turns rgb and audio back on when --standalone-present is also
    // given.
    o.external_control_stream = true;
    o.rgb = false;
    o.audio = false;
}

void set_2d_filter(Options& o, const Arg& a) {
    o.filter_2d = on_off_word(a.word(), a.option + " must be on or off");
    // The bit marks the option as given on the command line whether the word was on or off.
    o.command_line_graphics_mask |= kGraphicsFrom2dFilter;
}

// "on" makes the distant cars' detail follow the draw distance; a level word fixes it.
void set_subpixel_detail(Options& o, const Arg& a) {
    // Only "0" and "false" mean off here. The word "off" falls through with the level words to
    // parse_opponent_detail_level.
    const std::string word = a.word();
    if (word == "on" || word == "1" || word == "true") {
        o.player_subpixel_detail = true;
    } else if (word == "0" || word == "false") {
        o.player_subpixel_detail = false;
        o.car_detail_level = OpponentDetailLevel::off;
    } else {
        OpponentDetailLevel level{};
        if (!parse_opponent_detail_level(word, level)) {
            fail(a.option + " must be on, off, low, medium, high or ultra");
        }
        o.car_detail_level = level;
        o.player_subpixel_detail = false;
    }
    o.command_line_graphics_mask |= kGraphicsFromSubpixelDetail;
}

// The value of a graphics option, with its bit in the command-line graphics mask.
Native3dEnhancementMode graphics_enhancement(Options& o, const Arg& a, std::uint16_t bit) {
    // The word is checked first, so the mask bit is set only for an accepted word. The same holds
    // for graphics_geometry and graphics_level.
    const Native3dEnhancementMode mode = enhancement_word(a.word(), a.option);
    o.command_line_graphics_mask |= bit;
    return mode;
}

std::uint8_t graphics_geometry(Options& o, const Arg& a, std::uint16_t bit) {
    const std::uint8_t mode = geometry_word(a.word(), a.option);
    o.command_line_graphics_mask |= bit;
    return mode;
}

std::uint8_t graphics_level(Options& o, const Arg& a, std::uint16_t bit) {
    const std::uint8_t level = level_word(a.word(), a.option);
    o.command_line_graphics_mask |= bit;
    return level;
}

void set_ao_preset(Options& o, const Arg& a) {
    const std::string word = a.word();
    std::uint8_t& preset = o.render_config.ao_preset;
    // Stored as 0 off, 1 classic, 2 quality, 3 performance. The quality and performance presets
    // also accept hyphen and underscore forms with "gtao".
    if (word == "off") {
        preset = 0;
    } else if (word == "classic") {
        preset = 1;
    } else if (word == "quality" || word == "gtao-quality" || word == "gtao_quality") {
        preset = 2;
    } else if (word == "performance" || word == "gtao-performance" || word == "gtao_performance") {
        preset = 3;
    } else {
        fail("--ao-preset must be off, classic, quality, or performance");
    }
    o.command_line_graphics_mask |= kGraphicsFromAoPreset;
}

// Unlike the graphics words, these compare as given.
void set_perf_stage_diagnostics(Options& o, const Arg& a) {
    if (a.value != "on" && a.value != "off") fail("--perf-stage-diagnostics must be on or off");
    o.stage_diagnostics = a.value == "on";
}

void set_flight_recorder(Options& o, const Arg& a) {
    o.flight_recorder = true;
    // "on" or "1" choose the default report path, and any other value is the path itself. This is
    // the same rule that parse_boot_stream_options applies to the environment value.
    o.flight_recorder_path = a.value == "on" || a.value == "1" ? kDefaultFlightReportPath : a.value;
    o.stage_diagnostics = true;
}

void set_flight_recorder_window(Options& o, const Arg& a) {
    // The digit check refuses "-1", "+5" and spaces with the range message. A digit string too
    // long for stoull still throws out_of_range from stoull instead.
    if (!is_digits(a.value)) fail("--perf-flight-recorder-window must be between 1 and 1000000");
    const unsigned long long window = std::stoull(a.value);
    if (window < 1 || window > 1000000) fail("--perf-flight-recorder-window must be between 1 and 1000000");
    o.flight_recorder_window = window;
}

void set_render_bridge(Options& o, const Arg& a) {
    if (a.value != "off" && a.value != "observe") fail("--render-bridge must be off or observe");
    o.render_bridge_observe = a.value == "observe";
}

void set_renderer(Options& o, const Arg& a) {
    if (a.value == "retail") {
        o.renderer = Native3dRendererMode::retail;
    } else if (a.value == "native-gpu") {
        o.renderer = Native3dRendererMode::native_gpu;
    } else {
        fail("--renderer must be retail or native-gpu");
    }
}

void set_backend(Options& o, const Arg& a) {
    if (a.value == "auto") {
        o.backend = Native3dBackendPreference::automatic;
    } else if (a.value == "reference") {
        o.backend = Native3dBackendPreference::reference;
    } else if (a.value == "opengl") {
        o.backend = Native3dBackendPreference::opengl;
    } else {
        fail("--native3d-backend must be auto, reference, or opengl");
    }
}

void set_draw_distance(Options& o, const Arg& a) {
    // parse_world_visibility_mode writes into o.draw_distance and reports whether it accepted the
    // word.
    if (!parse_world_visibility_mode(a.value, o.draw_distance)) {
        fail("--draw-distance must be original, extended (diagnostic), balanced, detail, or maximum");
    }
}

// A native resolution asks for the native renderer, until a later --renderer says otherwise.
void set_resolution(Options& o, const Arg& a) {
    const std::string word = a.word();
    Native3dNativeRenderConfig& config = o.render_config;
    if (word == "1080p") {
        config.width = 1920;
        config.height = 1080;
    } else if (word == "1440p") {
        config.width = 2560;
        config.height = 1440;
    } else if (word == "4k" || word == "2160p") {
        config.width = 3840;
        config.height = 2160;
    } else {
        // The custom form is split at the first 'x'. Example: "1280x720" gives a width of 1280 and
        // a height of 720.
        const std::size_t x = word.find('x');
        if (x == std::string::npos) fail("--native3d-resolution must be 1080p, 1440p, 4k, or WIDTHxHEIGHT");
        config.width = stoul32(word.substr(0, x));
        config.height = stoul32(word.substr(x + 1));
    }
    // A zero side, for example from "0x720", is refused. A native resolution counts as given only
    // when both sides are non-zero.
    if (config.width == 0 || config.height == 0) fail("Native3D resolution must be non-zero");
    o.renderer = Native3dRendererMode::native_gpu;
}

void set_aa(Options& o, const Arg& a) {
    const std::string word = a.word();
    Native3dAaMode mode;
    if (word == "off" || word == "1" || word == "1x") {
        mode = Native3dAaMode::off;
    } else if (word == "fxaa") {
        mode = Native3dAaMode::fxaa;
    } else if (word == "smaa" || word == "smaa1x" || word == "smaa-1x") {
        mode = Native3dAaMode::smaa;
    } else if (word == "4" || word == "4x" || word == "msaa4" || word == "msaa4x" || word == "msaa-4x") {
        mode = Native3dAaMode::msaa_4x;
    } else if (word == "msaa4-smaa" || word == "msaa4_smaa" || word == "msaa4+smaa" || word == "4+smaa" ||
               word == "4x+smaa") {
        mode = Native3dAaMode::msaa_4x_smaa;
    } else {
        fail("--native3d-aa must be off, fxaa, smaa, 4, or msaa4-smaa");
    }
    // The sample count is derived from the mode, so the two fields stay in step.
    // apply_saved_graphics derives it the same way.
    o.render_config.aa_mode = mode;
    o.render_config.msaa_samples = native3d_aa_mode_samples(mode);
    o.command_line_graphics_mask |= kGraphicsFromAa;
}

void set_aspect(Options& o, const Arg& a) {
    const std::string word = a.word();
    // Unlike the other render words, the aspect sets no bit in the command-line graphics mask.
    if (word == "4:3" || word == "4x3" || word == "retail") {
        o.render_config.aspect = Native3dAspectMode::aspect_4_3;
    } else if (word == "16:9" || word == "16x9" || word == "hor+" || word == "horplus") {
        o.render_config.aspect = Native3dAspectMode::aspect_16_9;
    } else {
        fail("--native3d-aspect must be 4:3 or 16:9");
    }
}

void set_render_bridge_dump(Options& o, const Arg& a) {
    o.render_bridge_dump = a.value;
    // Asking for a dump also turns observing on. set_render_bridge_dump_frame does the same, and
    // set_render_bridge is the other place that writes this flag.
    o.render_bridge_observe = true;
}

void set_render_bridge_dump_frame(Options& o, const Arg& a) {
    o.render_bridge_dump_frame = non_negative(a.value, a.option);
    o.render_bridge_observe = true;
}

// Short names for the listing kinds and the line-break flags used in the rows below.
constexpr OptionListing kOptional = OptionListing::optional;
constexpr OptionListing kInside = OptionListing::inside;
constexpr OptionListing kUnlisted = OptionListing::unlisted;
constexpr bool kNewLine = true;
constexpr bool kSameLine = false;

// The listed options in the order of the usage text, then the ones it leaves out.
constexpr OptionRow<Options> kBootStreamRows[] = {
    {"--rom", "FILE", [](Options& o, const Arg& a) { o.rom_path = a.value; }, kOptional},
    {"--instruction-cap", "N", [](Options& o, const Arg& a) { o.instruction_cap = stoul32(a.value); }, kOptional},
    {"--no-rgb", "", [](Options& o, const Arg&) { o.rgb = false; }, kOptional},
    {"--no-audio", "", [](Options& o, const Arg&) { o.audio = false; }, kOptional},
    {"--binary", "", [](Options& o, const Arg&) { o.binary = true; }, kOptional},
    {"--renderer", "retail|native-gpu", set_renderer, kOptional, kNewLine},
    {"--native3d-backend", "auto|reference|opengl", set_backend, kOptional},
    {"--draw-distance", "original|balanced|detail|maximum|extended", set_draw_distance, kOptional, kNewLine},
    {"--native3d-resolution", "1080p|1440p|4k|WIDTHxHEIGHT", set_resolution, kOptional, kNewLine},
    {"--native3d-aa", "off|fxaa|smaa|4|msaa4-smaa", set_aa, kOptional},
    {"--native3d-aspect", "4:3|16:9", set_aspect, kOptional, kNewLine},
    {"--qz2d-filter", "on|off", set_2d_filter, kOptional},
    {"--qz2d-filter-start-frame", "N",
     [](Options& o, const Arg& a) { o.filter_2d_start_frame = non_negative(a.value, a.option); }, kOptional},
    {"--native3d-player-subpixel-detail", "on|off", set_subpixel_detail, kOptional, kNewLine},
    {"--enhanced-lighting", "off|on|custom",
     [](Options& o, const Arg& a) {
         o.render_config.enhanced_lighting = graphics_enhancement(o, a, kGraphicsFromEnhancedLighting);
     },
     kOptional, kNewLine},
    {"--environment-reflections", "off|on|custom",
     [](Options& o, const Arg& a) {
         o.render_config.environment_reflections = graphics_enhancement(o, a, kGraphicsFromEnvironmentReflections);
     },
     kOptional},
    {"--dynamic-shadows", "off|on|custom",
     [](Options& o, const Arg& a) {
         o.render_config.dynamic_shadows = graphics_enhancement(o, a, kGraphicsFromDynamicShadows);
     },
     kOptional, kNewLine},
    {"--smooth-geometry",
     "off|conservative|balanced|aggressive|custom",
     [](Options& o, const Arg& a) {
         // The number from graphics_geometry, 0 to 4, is cast directly to the mode enum. The other
         // geometry rows below do the same.
         o.render_config.smooth_geometry =
             static_cast<Native3dSmoothGeometryMode>(graphics_geometry(o, a, kGraphicsFromSmoothGeometry));
     },
     kOptional,
     kNewLine,
     {},
     "(Phase-2 renderer-only normals)"},
    {"--adaptive-tessellation",
     "off|conservative|balanced|aggressive|custom",
     [](Options& o, const Arg& a) {
         o.render_config.adaptive_tessellation =
             static_cast<Native3dAdaptiveTessellationMode>(graphics_geometry(o, a, kGraphicsFromAdaptiveTessellation));
     },
     kOptional,
     kNewLine,
     {},
     "(Phase-2 coplanar subdivision)"},
    {"--curved-surfaces",
     "off|conservative|balanced|aggressive|custom",
     [](Options& o, const Arg& a) {
         o.render_config.curved_surfaces =
             static_cast<Native3dCurvedSurfacesMode>(graphics_geometry(o, a, kGraphicsFromCurvedSurfaces));
     },
     kOptional,
     kNewLine,
     {},
     "(Phase-2 PN-triangle interior curvature)"},
    {"--subdivision-surface",
     "off|conservative|balanced|aggressive|custom",
     [](Options& o, const Arg& a) {
         o.render_config.subdivision_surface =
             static_cast<Native3dSubdivisionSurfaceMode>(graphics_geometry(o, a, kGraphicsFromSubdivisionSurface));
     },
     kOptional,
     kNewLine,
     {},
     "(Phase-3 detached model subdivision)"},
    {"--ao-preset", "off|classic|quality|performance", set_ao_preset, kOptional, kNewLine},
    {"--native3d-projection-oracle",
     "on|off",
     [](Options& o, const Arg& a) { o.projection_oracle = on_off_word(a.word(), a.option + " must be on or off"); },
     kOptional,
     kNewLine,
     {},
     "(diagnostic; default off)"},
    {"--sh2-instruction-diagnostics",
     "on|off",
     [](Options& o, const Arg& a) {
         o.sh2_instruction_diagnostics = on_off_word(a.word(), a.option + " must be on or off");
     },
     kOptional,
     kNewLine,
     {},
     "(diagnostic; default off)"},
    {"--direct-present-audit", "FILE", [](Options& o, const Arg& a) { o.direct_present_audit = a.value; }, kOptional,
     kNewLine, "--direct-present-start-frame"},
    {"--direct-present-start-frame", "N",
     [](Options& o, const Arg& a) { o.direct_present_start_frame = non_negative(a.value, a.option); }, kInside},
    {"--perf-flight-recorder", "FILE", set_flight_recorder, kOptional, kNewLine},
    {"--perf-flight-recorder-window",
     "N",
     set_flight_recorder_window,
     kOptional,
     kSameLine,
     {},
     "(default: 300 frames)"},
    {"--direct-present-capture-ppm", "FILE", [](Options& o, const Arg& a) { o.capture_ppm = a.value; }, kOptional,
     kNewLine, "--native3d-dump-frame"},
    {"--direct-present-capture-dir", "DIR", [](Options& o, const Arg& a) { o.capture_dir = a.value; }, kOptional,
     kNewLine, "--direct-present-capture-frames"},
    {"--direct-present-capture-frames", "A,B,...",
     [](Options& o, const Arg& a) { add_frames(o.capture_frames, a.value, a.option, true); }, kInside},
    {"--direct-present-capture-warmup",
     "N",
     [](Options& o, const Arg& a) { o.capture_warmup = non_negative(a.value, a.option); },
     kOptional,
     kNewLine,
     {},
     "(sparse diagnostic windows)"},
    {"--native3d-dump-frame", "N",
     [](Options& o, const Arg& a) { o.native_dump_frame = non_negative(a.value, a.option); }, kOptional, kNewLine,
     "--native3d-dump-ppm"},
    {"--native3d-dump-ppm", "FILE", [](Options& o, const Arg& a) { o.native_dump_ppm = a.value; }, kInside},
    {"--native3d-dump-composite-ppm", "FILE", [](Options& o, const Arg& a) { o.native_composite_dump_ppm = a.value; },
     kOptional, kNewLine},
    {"--native3d-debug-source-tint",
     "",
     [](Options& o, const Arg&) { o.render_config.debug_source_tint = 1; },
     kOptional,
     kNewLine,
     {},
     "(diagnostic; flat per-source-class colour)"},
    {"--render-bridge", "off|observe", set_render_bridge, kOptional, kNewLine},
    {"--render-bridge-dump", "FILE", set_render_bridge_dump, kOptional, kSameLine, "--render-bridge-dump-frame"},
    {"--render-bridge-dump-frame", "N", set_render_bridge_dump_frame, kInside},

    {"--standalone-present", "", [](Options& o, const Arg&) { o.standalone_present = true; }, kUnlisted},
    {"--standalone-max-frames", "N", set_standalone_max_frames, kUnlisted},
    {"--external-control-stream", "", set_external_control_stream, kUnlisted},
    {"--standalone-replay", "FILE", [](Options& o, const Arg& a) { o.standalone_replay = a.value; }, kUnlisted},
    {"--autopilot-index-output", "FILE", [](Options& o, const Arg& a) { o.autopilot_index_output = a.value; },
     kUnlisted},
    {"--audio-timing-audit", "FILE", [](Options& o, const Arg& a) { o.audio_timing_audit = a.value; }, kUnlisted},
    {"--suppress-visual-ticks", "", [](Options& o, const Arg&) { o.suppress_visual_ticks = true; }, kUnlisted},
    {"--suppress-audio-synthesis", "", [](Options& o, const Arg&) { o.suppress_audio_synthesis = true; }, kUnlisted},
    {"--visual-checkpoint-load", "FILE", [](Options& o, const Arg& a) { o.checkpoint_load = a.value; }, kUnlisted},
    {"--visual-checkpoint-save", "FILE", [](Options& o, const Arg& a) { o.checkpoint_save = a.value; }, kUnlisted},
    {"--visual-checkpoint-save-frame", "N",
     [](Options& o, const Arg& a) { o.checkpoint_save_frame = non_negative(a.value, a.option); }, kUnlisted},
    {"--visual-checkpoint-save-dir", "DIR", [](Options& o, const Arg& a) { o.checkpoint_save_dir = a.value; },
     kUnlisted},
    {"--visual-checkpoint-save-frames", "A,B,...",
     [](Options& o, const Arg& a) { add_frames(o.checkpoint_save_frames, a.value, a.option, false); }, kUnlisted},
    {"--direct-present-fast-forward-scene", "", [](Options& o, const Arg&) { o.fast_forward_scene = true; }, kUnlisted},
    {"--direct-present-scene-only-warmup", "", [](Options& o, const Arg&) { o.scene_only_warmup = true; }, kUnlisted},
    {"--diagnostic-disable-exact-detail-fill-overlay", "",
     [](Options& o, const Arg&) { o.render_config.disable_exact_detail_fill_overlay = 1; }, kUnlisted},
    {"--surface-microdetail", "off|conservative|balanced|aggressive",
     [](Options& o, const Arg& a) {
         // The level number 0 to 3 from graphics_level is stored directly in the render config.
         o.render_config.surface_microdetail = graphics_level(o, a, kGraphicsFromSurfaceMicrodetail);
     },
     kUnlisted},
    {"--temporal-stability", "off|conservative|balanced|aggressive",
     [](Options& o, const Arg& a) {
         o.render_config.temporal_stability = graphics_level(o, a, kGraphicsFromTemporalStability);
     },
     kUnlisted},
    {"--perf-stage-diagnostics", "on|off", set_perf_stage_diagnostics, kUnlisted},
    {"--perf-abort-over-us", "N", [](Options& o, const Arg& a) { o.perf_abort_over_us = stoul32(a.value); }, kUnlisted},
    {"--perf-abort-start-frame", "N", [](Options& o, const Arg& a) { o.perf_abort_start_frame = std::stoull(a.value); },
     kUnlisted},
    {"--native3d-paint-order-audit", "FILE", [](Options& o, const Arg& a) { o.paint_order_audit = a.value; },
     kUnlisted},
};

// Ties the command name, the row table and the closing usage line together for
// parse_command_options and for the usage text.
constexpr OptionCommand<Options> kBootStreamCommand{
    .name = "boot-stream",
    .rows = kBootStreamRows,
    .closing_line = "(product loop presented live; stdin: mask; stdout: JSONL; --no-rgb is diagnostic)",
};

}  // namespace

// Returns the single static command, whose rows keep their table order.
const OptionCommand<BootStreamOptions>& boot_stream_option_command() {
    return kBootStreamCommand;
}

BootStreamOptions parse_boot_stream_options(int argc, char** argv, const char* flight_recorder_env) {
    BootStreamOptions o;
    // A null or empty environment value is ignored. The environment is applied before the
    // arguments are parsed, so a --perf-flight-recorder argument replaces the path it set.
    if (flight_recorder_env != nullptr && *flight_recorder_env != '\0') {
        const std::string value = flight_recorder_env;
        o.flight_recorder = true;
        o.stage_diagnostics = true;
        o.flight_recorder_path = value == "1" || value == "on" ? kDefaultFlightReportPath : value;
    }
    parse_command_options(kBootStreamCommand, argc, argv, o);
    return o;
}

// Each optional saved value is copied only when present and overwrites what parsing left in that
// field. The saved renderer and profile are stored in fields of their own and not applied to
// renderer.
void apply_saved_graphics(BootStreamOptions& options, const FrontendSavedGraphics& saved) {
    options.settings_file_graphics_mask = saved.ini_given_mask;
    options.saved_profile = saved.profile;
    options.settings_file_renderer = saved.renderer;
    if (saved.draw_distance) options.draw_distance = *saved.draw_distance;
    if (saved.aspect) options.render_config.aspect = *saved.aspect;
    if (saved.aa_mode) {
        options.render_config.aa_mode = *saved.aa_mode;
        options.render_config.msaa_samples = native3d_aa_mode_samples(*saved.aa_mode);
    }
    // A saved car detail also sets whether that detail follows the draw distance.
    if (saved.distant_car_detail) {
        options.car_detail_level = *saved.distant_car_detail;
        options.player_subpixel_detail = saved.car_detail_follows_draw_distance;
    }
    if (saved.adaptive_2d_filter) options.filter_2d = *saved.adaptive_2d_filter;
    if (saved.ao_preset) options.render_config.ao_preset = *saved.ao_preset;
}

// Each frame opens a window from frame minus warmup, clamped at 0, up to the frame. Windows that
// overlap or touch are merged, which relies on the frames being ascending. Example with warmup 10:
// frames {5, 20} give [0,5] and [10,20], while frames {5, 12} give [0,12].
std::vector<BootStreamCaptureWindow> build_capture_windows(const std::vector<std::int64_t>& frames,
                                                           std::int64_t warmup) {
    std::vector<BootStreamCaptureWindow> windows;
    // -1 is the warmup value that check_boot_stream_options treats as not given, and it yields no
    // windows.
    if (warmup == -1) return windows;
    for (const std::int64_t frame : frames) {
        const std::int64_t start = std::max<std::int64_t>(frame - warmup, 0);
        if (!windows.empty() && start <= windows.back().last + 1) {
            windows.back().last = std::max(windows.back().last, frame);
        } else {
            windows.push_back({start, frame});
        }
    }
    return windows;
}

// Checks the rules in a fixed order and throws at the first one broken, so the order decides which
// message a user sees. It also fills in derived fields and creates folders.
void check_boot_stream_options(BootStreamOptions& o) {
    static const std::string kContinuousOutput =
        "continuous native-resolution output requires --binary, --standalone-present, or --direct-present-audit; "
        "otherwise select --native3d-dump-frame";
    static const std::string kCaptureTogether =
        "--direct-present-capture-dir and --direct-present-capture-frames must be used together";
    const bool native_resolution = o.render_config.width != 0 && o.render_config.height != 0;
    const bool audit = !o.direct_present_audit.empty();
    const bool continuous_sink = o.binary || o.standalone_present || audit;

    // A PPM dump needs a native resolution and a dump frame. Without a continuous sink the broader
    // message about continuous output is shown instead.
    if (!o.native_dump_ppm.empty() || !o.native_composite_dump_ppm.empty()) {
        if (!native_resolution) fail("Native3D PPM dumps require --native3d-resolution");
        if (o.native_dump_frame < 0) {
            fail(continuous_sink ? std::string("Native3D PPM dumps require --native3d-dump-frame") : kContinuousOutput);
        }
    } else if (native_resolution && o.native_dump_frame < 0 && !continuous_sink) {
        fail(kContinuousOutput);
    }

    if (!o.capture_ppm.empty()) {
        if (!audit) fail("--direct-present-capture-ppm requires --direct-present-audit");
        if (o.native_dump_frame < 0) fail("--direct-present-capture-ppm requires --native3d-dump-frame");
        if (!o.capture_dir.empty()) {
            fail(o.capture_frames.empty()
                     ? kCaptureTogether
                     : std::string("legacy --direct-present-capture-ppm cannot be combined with capture-dir/frames"));
        }
    }

    if (!o.capture_dir.empty()) {
        if (!audit) fail("fast direct-present capture requires --direct-present-audit");
        if (o.capture_frames.empty()) fail(kCaptureTogether);
    } else if (!o.capture_frames.empty()) {
        fail(audit ? kCaptureTogether : std::string("fast direct-present capture requires --direct-present-audit"));
    }
    if (o.capture_warmup != -1 && o.capture_frames.empty()) {
        fail("--direct-present-capture-warmup requires --direct-present-capture-frames");
    }
    // Folders are created only after every capture rule above has passed. Without an error_code,
    // std::filesystem::create_directories throws on failure.
    if (!o.capture_dir.empty()) {
        std::filesystem::create_directories(o.capture_dir);
        o.capture_windows = build_capture_windows(o.capture_frames, o.capture_warmup);
    }

    // On the audited native path the checks below are skipped. --binary and --standalone-present
    // are already refused there.
    bool audited_native_output = false;
    if (native_resolution) {
        if (o.backend == Native3dBackendPreference::reference) {
            fail("native-resolution output requires --native3d-backend opengl or auto");
        }
        if (audit) {
            if (o.renderer == Native3dRendererMode::retail)
                fail("--direct-present-audit requires Native3D native-gpu resolution");
            if (o.binary || o.standalone_present)
                fail("--direct-present-audit cannot be combined with binary/standalone");
            if (o.external_control_stream && !o.standalone_replay.empty()) {
                fail("--external-control-stream and --standalone-replay are mutually exclusive");
            }
            audited_native_output = true;
        }
    }
    if (!audited_native_output) {
        if (!native_resolution && audit) fail("--direct-present-audit requires Native3D native-gpu resolution");
        if (o.external_control_stream && o.binary) fail("--external-control-stream cannot be combined with --binary");
        if (o.external_control_stream && !o.standalone_replay.empty()) {
            fail("--external-control-stream and --standalone-replay are mutually exclusive");
        }
        if (o.standalone_present) {
            if (!native_resolution || o.renderer != Native3dRendererMode::native_gpu) {
                fail("--standalone-present requires Native3D native-gpu resolution");
            }
            // Standalone presentation forces picture and sound back on. This overrides --no-rgb,
            // --no-audio and the clearing done by --external-control-stream.
            o.rgb = true;
            o.audio = true;
            if (o.binary) fail("--standalone-present and --binary are mutually exclusive");
        }
    }

    // The adaptive 2D filter is set to 1 only when it is on from frame 0. Any later start frame
    // leaves it 0 here.
    o.render_config.adaptive_2d_filter = o.filter_2d && o.filter_2d_start_frame == 0 ? 1 : 0;

    if (!o.checkpoint_save_frames.empty() && o.checkpoint_save_dir.empty()) {
        fail("--visual-checkpoint-save-frames requires --visual-checkpoint-save-dir");
    }
    if (!o.checkpoint_save_dir.empty()) std::filesystem::create_directories(o.checkpoint_save_dir);

    // Checked last, so a missing --rom is reported only after all the other rules have passed.
    if (o.rom_path.empty()) fail("boot-stream requires --rom");
}

BootStreamOptions prepare_boot_stream_options(int argc, char** argv) {
    // Saved settings are applied before the check, so values that come from the settings file are
    // validated along with the command-line ones.
    BootStreamOptions options = parse_boot_stream_options(argc, argv, std::getenv("TOLMO_FLIGHT_RECORDER"));
    if (options.standalone_present) apply_saved_graphics(options, load_frontend_saved_graphics());
    check_boot_stream_options(options);
    return options;
}

// Each file is opened in binary write mode, truncating it, only when its path was given. The first
// file that fails to open throws.
BootStreamOutputFiles open_boot_stream_output_files(const BootStreamOptions& options) {
    BootStreamOutputFiles files;
    if (!options.render_bridge_dump.empty()) {
        files.render_bridge_dump.reset(std::fopen(options.render_bridge_dump.c_str(), "wb"));
        if (!files.render_bridge_dump)
            fail("unable to open --render-bridge-dump output: " + options.render_bridge_dump);
    }
    if (!options.paint_order_audit.empty()) {
        files.paint_order_audit.reset(std::fopen(options.paint_order_audit.c_str(), "wb"));
        if (!files.paint_order_audit) {
            fail("unable to open --native3d-paint-order-audit output: " + options.paint_order_audit);
        }
    }
    return files;
}

// Copies the chosen render settings into the crash-report atomics. Enums are stored as their
// numeric value and flags as 1 or 0.
void record_boot_stream_crash_settings(const BootStreamOptions& options) {
    const Native3dNativeRenderConfig& rc = options.render_config;
    g_tolmo_crash_width.store(rc.width);
    g_tolmo_crash_height.store(rc.height);
    g_tolmo_crash_msaa.store(rc.msaa_samples);
    g_tolmo_crash_aspect.store(static_cast<std::uint32_t>(rc.aspect));
    g_tolmo_crash_draw_distance.store(static_cast<std::uint32_t>(options.draw_distance));
    g_tolmo_crash_renderer_mode.store(static_cast<std::uint32_t>(options.renderer));
    g_tolmo_crash_backend_preference.store(static_cast<std::uint32_t>(options.backend));
    g_tolmo_crash_sh2_diagnostics.store(options.sh2_instruction_diagnostics ? 1u : 0u);
    g_tolmo_crash_render_diagnostics.store(options.render_bridge_observe ? 1u : 0u);
    g_tolmo_crash_perf_diagnostics.store(options.stage_diagnostics ? 1u : 0u);
}

}  // namespace tolmo
