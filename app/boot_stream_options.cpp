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

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// Option words compare in lower case; only 'A'..'Z' change, whatever the locale.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "on", "1", "true" / "off", "0", "false"; anything else is refused with `message`.
bool on_off_word(const std::string& word, const std::string& message) {
    if (word == "on" || word == "1" || word == "true") return true;
    if (word == "off" || word == "0" || word == "false") return false;
    fail(message);
}

std::int64_t non_negative(const std::string& text, const std::string& option) {
    const long long value = std::stoll(text);
    if (value < 0) fail(option + " must be >= 0");
    return value;
}

// Adds the frames of one occurrence of a list option; the list stays ascending without duplicates.
void add_frames(std::vector<std::int64_t>& frames, const std::string& value, const std::string& option, bool trim) {
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        std::string piece = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (trim) {
            const std::size_t first = piece.find_first_not_of(" \t");
            piece = first == std::string::npos ? std::string()
                                               : piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
        }
        if (piece.empty()) fail(option + " contains an empty frame");
        const long long frame = std::stoll(piece);
        if (frame < 0) fail(option + " values must be >= 0");
        frames.push_back(frame);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
}

Native3dEnhancementMode enhancement_word(const std::string& word, const std::string& option) {
    if (word == "off" || word == "0" || word == "false") return Native3dEnhancementMode::off;
    if (word == "on" || word == "1" || word == "true") return Native3dEnhancementMode::on;
    if (word == "custom" || word == "detailed") return Native3dEnhancementMode::custom;
    fail(option + " must be off, on, or custom");
}

std::uint8_t geometry_word(const std::string& word, const std::string& option) {
    if (word == "off") return 0;
    if (word == "conservative") return 1;
    if (word == "balanced") return 2;
    if (word == "aggressive") return 3;
    if (word == "custom" || word == "detailed") return 4;
    fail(option + " must be off, conservative, balanced, aggressive, or custom");
}

std::uint8_t level_word(const std::string& word, const std::string& option) {
    if (word == "off") return 0;
    if (word == "conservative") return 1;
    if (word == "balanced") return 2;
    if (word == "aggressive") return 3;
    fail(option + " must be off, conservative, balanced, or aggressive");
}

void set_native_resolution(Native3dNativeRenderConfig& config, const std::string& word) {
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
        const std::size_t x = word.find('x');
        if (x == std::string::npos) fail("--native3d-resolution must be 1080p, 1440p, 4k, or WIDTHxHEIGHT");
        config.width = stoul32(word.substr(0, x));
        config.height = stoul32(word.substr(x + 1));
    }
    if (config.width == 0 || config.height == 0) fail("Native3D resolution must be non-zero");
}

void set_aa(Native3dNativeRenderConfig& config, const std::string& word) {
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
    config.aa_mode = mode;
    config.msaa_samples = native3d_aa_mode_samples(mode);
}

bool is_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace {

// The value of digit `c` in `base`, or -1 when it is not one.
int digit_value(char c, int base) {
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

std::uint32_t stoul32(const std::string& text, int base) {
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // A "0x" prefix counts only when a hexadecimal digit follows it; otherwise the "0" is the number.
    const bool hex_prefix = i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
                            digit_value(text[i + 2], 16) >= 0;
    if (base == 0) base = hex_prefix ? 16 : (i < text.size() && text[i] == '0' ? 8 : 10);
    if (base == 16 && hex_prefix) i += 2;
    if (i >= text.size() || digit_value(text[i], base) < 0) throw std::invalid_argument("stoul");
    std::uint64_t value = 0;
    for (int d = 0; i < text.size() && (d = digit_value(text[i], base)) >= 0; ++i) {
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (value > 0xFFFFFFFFull) throw std::out_of_range("stoul");
    }
    const auto result = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

BootStreamOptions parse_boot_stream_options(int argc, char** argv, const char* flight_recorder_env) {
    BootStreamOptions o;
    if (flight_recorder_env != nullptr && *flight_recorder_env != '\0') {
        const std::string value = flight_recorder_env;
        o.flight_recorder = true;
        o.stage_diagnostics = true;
        o.flight_recorder_path = value == "1" || value == "on" ? kDefaultFlightReportPath : value;
    }
    Native3dNativeRenderConfig& rc = o.render_config;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto option_value = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value for " + arg);
            return argv[++i];
        };
        const auto lc_value = [&]() { return lower_ascii(option_value()); };

        if (arg == "--rom") {
            o.rom_path = option_value();
        } else if (arg == "--instruction-cap") {
            o.instruction_cap = stoul32(option_value());
        } else if (arg == "--no-rgb") {
            o.rgb = false;
        } else if (arg == "--no-audio") {
            o.audio = false;
        } else if (arg == "--binary") {
            o.binary = true;
        } else if (arg == "--standalone-present") {
            o.standalone_present = true;
        } else if (arg == "--standalone-max-frames") {
            o.standalone_max_frames = std::stoull(option_value());
            if (o.standalone_max_frames == 0) fail("--standalone-max-frames must be > 0");
        } else if (arg == "--external-control-stream") {
            o.external_control_stream = true;
            o.rgb = false;
            o.audio = false;
        } else if (arg == "--standalone-replay") {
            o.standalone_replay = option_value();
        } else if (arg == "--autopilot-index-output") {
            o.autopilot_index_output = option_value();
        } else if (arg == "--audio-timing-audit") {
            o.audio_timing_audit = option_value();
        } else if (arg == "--sh2-instruction-diagnostics") {
            o.sh2_instruction_diagnostics = on_off_word(lc_value(), arg + " must be on or off");
        } else if (arg == "--native3d-projection-oracle") {
            o.projection_oracle = on_off_word(lc_value(), arg + " must be on or off");
        } else if (arg == "--direct-present-audit") {
            o.direct_present_audit = option_value();
        } else if (arg == "--direct-present-capture-ppm") {
            o.capture_ppm = option_value();
        } else if (arg == "--direct-present-capture-dir") {
            o.capture_dir = option_value();
        } else if (arg == "--direct-present-capture-frames") {
            add_frames(o.capture_frames, option_value(), arg, true);
        } else if (arg == "--suppress-visual-ticks") {
            o.suppress_visual_ticks = true;
        } else if (arg == "--suppress-audio-synthesis") {
            o.suppress_audio_synthesis = true;
        } else if (arg == "--visual-checkpoint-load") {
            o.checkpoint_load = option_value();
        } else if (arg == "--visual-checkpoint-save") {
            o.checkpoint_save = option_value();
        } else if (arg == "--visual-checkpoint-save-frame") {
            o.checkpoint_save_frame = non_negative(option_value(), arg);
        } else if (arg == "--visual-checkpoint-save-dir") {
            o.checkpoint_save_dir = option_value();
        } else if (arg == "--visual-checkpoint-save-frames") {
            add_frames(o.checkpoint_save_frames, option_value(), arg, false);
        } else if (arg == "--direct-present-start-frame") {
            o.direct_present_start_frame = non_negative(option_value(), arg);
        } else if (arg == "--direct-present-capture-warmup") {
            o.capture_warmup = non_negative(option_value(), arg);
        } else if (arg == "--direct-present-fast-forward-scene") {
            o.fast_forward_scene = true;
        } else if (arg == "--direct-present-scene-only-warmup") {
            o.scene_only_warmup = true;
        } else if (arg == "--diagnostic-disable-exact-detail-fill-overlay") {
            rc.disable_exact_detail_fill_overlay = 1;
        } else if (arg == "--qz2d-filter") {
            o.filter_2d = on_off_word(lc_value(), arg + " must be on or off");
            o.command_line_graphics_mask |= kGraphicsFrom2dFilter;
        } else if (arg == "--qz2d-filter-start-frame") {
            o.filter_2d_start_frame = non_negative(option_value(), arg);
        } else if (arg == "--native3d-player-subpixel-detail") {
            const std::string word = lc_value();
            if (word == "on" || word == "1" || word == "true") {
                o.player_subpixel_detail = true;
            } else if (word == "0" || word == "false") {
                o.player_subpixel_detail = false;
                o.car_detail_level = OpponentDetailLevel::off;
            } else {
                OpponentDetailLevel level{};
                if (!parse_opponent_detail_level(word, level)) {
                    fail(arg + " must be on, off, low, medium, high or ultra");
                }
                o.car_detail_level = level;
                o.player_subpixel_detail = false;
            }
            o.command_line_graphics_mask |= kGraphicsFromSubpixelDetail;
        } else if (arg == "--enhanced-lighting") {
            rc.enhanced_lighting = enhancement_word(lc_value(), arg);
            o.command_line_graphics_mask |= kGraphicsFromEnhancedLighting;
        } else if (arg == "--environment-reflections") {
            rc.environment_reflections = enhancement_word(lc_value(), arg);
            o.command_line_graphics_mask |= kGraphicsFromEnvironmentReflections;
        } else if (arg == "--dynamic-shadows") {
            rc.dynamic_shadows = enhancement_word(lc_value(), arg);
            o.command_line_graphics_mask |= kGraphicsFromDynamicShadows;
        } else if (arg == "--ao-preset") {
            const std::string word = lc_value();
            if (word == "off") {
                rc.ao_preset = 0;
            } else if (word == "classic") {
                rc.ao_preset = 1;
            } else if (word == "quality" || word == "gtao-quality" || word == "gtao_quality") {
                rc.ao_preset = 2;
            } else if (word == "performance" || word == "gtao-performance" || word == "gtao_performance") {
                rc.ao_preset = 3;
            } else {
                fail("--ao-preset must be off, classic, quality, or performance");
            }
            o.command_line_graphics_mask |= kGraphicsFromAoPreset;
        } else if (arg == "--smooth-geometry") {
            rc.smooth_geometry = static_cast<Native3dSmoothGeometryMode>(geometry_word(lc_value(), arg));
            o.command_line_graphics_mask |= kGraphicsFromSmoothGeometry;
        } else if (arg == "--adaptive-tessellation") {
            rc.adaptive_tessellation = static_cast<Native3dAdaptiveTessellationMode>(geometry_word(lc_value(), arg));
            o.command_line_graphics_mask |= kGraphicsFromAdaptiveTessellation;
        } else if (arg == "--curved-surfaces") {
            rc.curved_surfaces = static_cast<Native3dCurvedSurfacesMode>(geometry_word(lc_value(), arg));
            o.command_line_graphics_mask |= kGraphicsFromCurvedSurfaces;
        } else if (arg == "--subdivision-surface") {
            rc.subdivision_surface = static_cast<Native3dSubdivisionSurfaceMode>(geometry_word(lc_value(), arg));
            o.command_line_graphics_mask |= kGraphicsFromSubdivisionSurface;
        } else if (arg == "--surface-microdetail") {
            rc.surface_microdetail = level_word(lc_value(), arg);
            o.command_line_graphics_mask |= kGraphicsFromSurfaceMicrodetail;
        } else if (arg == "--temporal-stability") {
            rc.temporal_stability = level_word(lc_value(), arg);
            o.command_line_graphics_mask |= kGraphicsFromTemporalStability;
        } else if (arg == "--perf-stage-diagnostics") {
            const std::string word = option_value();
            if (word != "on" && word != "off") fail("--perf-stage-diagnostics must be on or off");
            o.stage_diagnostics = word == "on";
        } else if (arg == "--perf-flight-recorder") {
            const std::string value = option_value();
            o.flight_recorder = true;
            o.flight_recorder_path = value == "on" || value == "1" ? kDefaultFlightReportPath : value;
            o.stage_diagnostics = true;
        } else if (arg == "--perf-flight-recorder-window") {
            const std::string value = option_value();
            if (!is_digits(value)) fail("--perf-flight-recorder-window must be between 1 and 1000000");
            const unsigned long long window = std::stoull(value);
            if (window < 1 || window > 1000000) fail("--perf-flight-recorder-window must be between 1 and 1000000");
            o.flight_recorder_window = window;
        } else if (arg == "--perf-abort-over-us") {
            o.perf_abort_over_us = stoul32(option_value());
        } else if (arg == "--perf-abort-start-frame") {
            o.perf_abort_start_frame = std::stoull(option_value());
        } else if (arg == "--render-bridge") {
            const std::string word = option_value();
            if (word != "off" && word != "observe") fail("--render-bridge must be off or observe");
            o.render_bridge_observe = word == "observe";
        } else if (arg == "--renderer") {
            const std::string word = option_value();
            if (word == "retail") {
                o.renderer = Native3dRendererMode::retail;
            } else if (word == "native-gpu") {
                o.renderer = Native3dRendererMode::native_gpu;
            } else {
                fail("--renderer must be retail or native-gpu");
            }
        } else if (arg == "--native3d-backend") {
            const std::string word = option_value();
            if (word == "auto") {
                o.backend = Native3dBackendPreference::automatic;
            } else if (word == "reference") {
                o.backend = Native3dBackendPreference::reference;
            } else if (word == "opengl") {
                o.backend = Native3dBackendPreference::opengl;
            } else {
                fail("--native3d-backend must be auto, reference, or opengl");
            }
        } else if (arg == "--draw-distance") {
            if (!parse_world_visibility_mode(option_value(), o.draw_distance)) {
                fail("--draw-distance must be original, extended (diagnostic), balanced, detail, or maximum");
            }
        } else if (arg == "--native3d-debug-source-tint") {
            rc.debug_source_tint = 1;
        } else if (arg == "--native3d-resolution") {
            set_native_resolution(rc, lc_value());
            o.renderer = Native3dRendererMode::native_gpu;
        } else if (arg == "--native3d-aa") {
            set_aa(rc, lc_value());
            o.command_line_graphics_mask |= kGraphicsFromAa;
        } else if (arg == "--native3d-aspect") {
            const std::string word = lc_value();
            if (word == "4:3" || word == "4x3" || word == "retail") {
                rc.aspect = Native3dAspectMode::aspect_4_3;
            } else if (word == "16:9" || word == "16x9" || word == "hor+" || word == "horplus") {
                rc.aspect = Native3dAspectMode::aspect_16_9;
            } else {
                fail("--native3d-aspect must be 4:3 or 16:9");
            }
        } else if (arg == "--native3d-dump-ppm") {
            o.native_dump_ppm = option_value();
        } else if (arg == "--native3d-dump-composite-ppm") {
            o.native_composite_dump_ppm = option_value();
        } else if (arg == "--native3d-dump-frame") {
            o.native_dump_frame = non_negative(option_value(), arg);
        } else if (arg == "--render-bridge-dump") {
            o.render_bridge_dump = option_value();
            o.render_bridge_observe = true;
        } else if (arg == "--render-bridge-dump-frame") {
            o.render_bridge_dump_frame = non_negative(option_value(), arg);
            o.render_bridge_observe = true;
        } else if (arg == "--native3d-paint-order-audit") {
            o.paint_order_audit = option_value();
        } else {
            fail("unknown boot-stream option: " + arg);
        }
    }
    return o;
}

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
    if (saved.distant_car_detail) {
        options.car_detail_level = *saved.distant_car_detail;
        options.player_subpixel_detail = saved.car_detail_follows_draw_distance;
    }
    if (saved.adaptive_2d_filter) options.filter_2d = *saved.adaptive_2d_filter;
    if (saved.ao_preset) options.render_config.ao_preset = *saved.ao_preset;
}

std::vector<BootStreamCaptureWindow> build_capture_windows(const std::vector<std::int64_t>& frames,
                                                           std::int64_t warmup) {
    std::vector<BootStreamCaptureWindow> windows;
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

void check_boot_stream_options(BootStreamOptions& o) {
    static const std::string kContinuousOutput =
        "continuous native-resolution output requires --binary, --standalone-present, or --direct-present-audit; "
        "otherwise select --native3d-dump-frame";
    static const std::string kCaptureTogether =
        "--direct-present-capture-dir and --direct-present-capture-frames must be used together";
    const bool native_resolution = o.render_config.width != 0 && o.render_config.height != 0;
    const bool audit = !o.direct_present_audit.empty();
    const bool continuous_sink = o.binary || o.standalone_present || audit;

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
    if (!o.capture_dir.empty()) {
        std::filesystem::create_directories(o.capture_dir);
        o.capture_windows = build_capture_windows(o.capture_frames, o.capture_warmup);
    }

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
            o.rgb = true;
            o.audio = true;
            if (o.binary) fail("--standalone-present and --binary are mutually exclusive");
        }
    }

    o.render_config.adaptive_2d_filter = o.filter_2d && o.filter_2d_start_frame == 0 ? 1 : 0;

    if (!o.checkpoint_save_frames.empty() && o.checkpoint_save_dir.empty()) {
        fail("--visual-checkpoint-save-frames requires --visual-checkpoint-save-dir");
    }
    if (!o.checkpoint_save_dir.empty()) std::filesystem::create_directories(o.checkpoint_save_dir);

    if (o.rom_path.empty()) fail("boot-stream requires --rom");
}

BootStreamOptions prepare_boot_stream_options(int argc, char** argv) {
    BootStreamOptions options = parse_boot_stream_options(argc, argv, std::getenv("TOLMO_FLIGHT_RECORDER"));
    if (options.standalone_present) apply_saved_graphics(options, load_frontend_saved_graphics());
    check_boot_stream_options(options);
    return options;
}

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
