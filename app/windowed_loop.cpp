/*
 * Runs the windowed loop, one tick per pass. Each tick polls the window and copies its changed
 * graphics settings into the run's render config. It then takes an input mask from the
 * external-control input, a replay list or the window, and handles one frontend command. Finally
 * it steps the runtime, presents the retail RGB and queues the audio. Menu commands change either
 * the render config in the run options or the runtime itself, and save each change; single-value
 * changes also save the profile as "Custom". Crash globals are stored before and after each step.
 * SceneRuntimeWindowedPresenter forwards the WindowedPresenter calls to the runtime's
 * direct-present methods. The loop calls begin once before its first poll, and settle only on a
 * frame-0 tick.
 */
#include "app/windowed_loop.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/audio_timing_report.hpp"
#include "app/crash_report.hpp"
#include "app/debug_snapshot.hpp"
#include "app/effective_graphics_report.hpp"
#include "app/frontend_graphics_settings.hpp"
#include "app/json_object.hpp"
#include "app/replay_trace.hpp"
#include "app/rolling_checkpoints.hpp"
#include "app/stream_loop.hpp"
#include "app/stream_output.hpp"
#include "platform/frontend_command.hpp"
#include "graphics/graphics_settings.hpp"

namespace tolmo {

namespace {

// The cycle counts; indexes 0..count-1 are cast straight to the AA mode, the detail level and the
// AO preset.
constexpr std::size_t kAaModes = 5;
constexpr std::size_t kCarDetailLevels = 5;
constexpr std::uint8_t kAoModes = 4;

// Indexed by rc.ao_preset, so its order must follow the preset numbers.
constexpr const char* kAoNames[kAoModes] = {"Off", "Classic", "GTAO Quality", "GTAO Performance"};

// The forward cycle is balanced, detail, maximum, original, then balanced again. Extended is not
// in the cycle and enters it at balanced.
WorldVisibilityMode next_draw_distance(WorldVisibilityMode mode) {
    switch (mode) {
    case WorldVisibilityMode::balanced: return WorldVisibilityMode::detail;
    case WorldVisibilityMode::detail: return WorldVisibilityMode::maximum;
    case WorldVisibilityMode::maximum: return WorldVisibilityMode::original;
    default: return WorldVisibilityMode::balanced;  // original and extended
    }
}

// Runs the same cycle backwards: balanced, original, maximum, detail. Extended enters it at
// original.
WorldVisibilityMode previous_draw_distance(WorldVisibilityMode mode) {
    switch (mode) {
    case WorldVisibilityMode::original: return WorldVisibilityMode::maximum;
    case WorldVisibilityMode::detail: return WorldVisibilityMode::balanced;
    case WorldVisibilityMode::maximum: return WorldVisibilityMode::detail;
    default: return WorldVisibilityMode::original;  // extended and balanced
    }
}

// `step` 1 is the next value of a cycle of `count`, count - 1 the previous one. A value outside the
// cycle starts it again from its first.
std::size_t cycle(std::size_t value, std::size_t step, std::size_t count) {
    // With count 5: value 4 and step 1 give 0, and value 0 with step 4 gives 4. Stepping count - 1
    // instead of subtracting avoids an unsigned wrap below zero. A value of 7 gives 0. The result
    // is always below count.
    return value < count ? (value + step) % count : 0;
}

void set_aa_mode(Native3dNativeRenderConfig& rc, std::size_t index) {
    rc.aa_mode = static_cast<Native3dAaMode>(index);
    // The sample count is derived from the mode, so the two fields change together.
    rc.msaa_samples = native3d_aa_mode_samples(rc.aa_mode);
    persist_frontend_graphics_setting(kGraphicsKeyAntiAliasing, native3d_aa_mode_name(rc.aa_mode));
}

void set_car_detail(NativeRetailSceneRuntime& runtime, std::size_t index) {
    runtime.opponent_detail_level = static_cast<OpponentDetailLevel>(index);
    persist_frontend_graphics_setting(kGraphicsKeyDistantCarDetail,
                                      opponent_detail_level_name(runtime.opponent_detail_level));
}

void set_ao(Native3dNativeRenderConfig& rc, std::size_t index) {
    rc.ao_preset = static_cast<std::uint8_t>(index);
    // index is always a cycle result below kAoModes, so this lookup stays inside the array.
    persist_frontend_graphics_setting(kGraphicsKeyAoPreset, kAoNames[index]);
}

void set_draw_distance(NativeRetailSceneRuntime& runtime, WorldVisibilityMode mode) {
    runtime.set_world_visibility_mode(mode);
    persist_frontend_graphics_setting(kGraphicsKeyDrawDistance, world_visibility_mode_name(mode));
}

// Only the five preset commands map to a preset; any other code gives nullopt and falls through to
// the command switch.
std::optional<Native3dVisualPreset> preset_of_command(std::uint8_t code) {
    switch (static_cast<FrontendCommand>(code)) {
    case FrontendCommand::apply_preset_original: return Native3dVisualPreset::original;
    case FrontendCommand::apply_preset_performance: return Native3dVisualPreset::performance;
    case FrontendCommand::apply_preset_balanced: return Native3dVisualPreset::balanced;
    case FrontendCommand::apply_preset_quality: return Native3dVisualPreset::quality;
    case FrontendCommand::apply_preset_ultra: return Native3dVisualPreset::ultra;
    default: return std::nullopt;
    }
}

}  // namespace

// The header is written before the first tick, so the controller reads the bit layout and the
// "standalone" presentation first.
std::string windowed_external_control_header() {
    std::string line;
    JsonObject o(line);
    o.str("schema", "tolmo.external-control-stream/v1");
    o.str("controls", kExternalControlBits);
    o.str("presentation", "standalone");
    o.close_line();
    return line;
}

// Catching std::logic_error covers both std::invalid_argument and std::out_of_range. Empty text,
// "abc" and a number too large for 32 bits all turn into this one message.
std::uint32_t parse_external_control_mask(const std::string& line) {
    try {
        return stoul32(line, 10);
    } catch (const std::logic_error&) {
        throw std::runtime_error("standalone external-control input must be an unsigned integer mask");
    }
}

// Each group is copied only when the poll flags it as changed. A custom profile in either group
// saves "Custom"; if both groups carry it, the key is saved twice.
void take_polled_settings(BootStreamOptions& options, const Native3dDirectPresentResult& poll) {
    Native3dNativeRenderConfig& rc = options.render_config;
    if (poll.enhancement_changed) {
        rc.enhanced_lighting_targets = poll.enhancement_targets.enhanced_lighting;
        rc.environment_reflection_targets = poll.enhancement_targets.environment_reflections;
        rc.dynamic_shadow_targets = poll.enhancement_targets.dynamic_shadows;
        rc.enhanced_lighting = poll.enhancement_modes.enhanced_lighting;
        rc.environment_reflections = poll.enhancement_modes.environment_reflections;
        rc.dynamic_shadows = poll.enhancement_modes.dynamic_shadows;
        if (poll.enhancement_profile_custom) persist_frontend_graphics_setting(kGraphicsKeyProfile, "Custom");
    }
    if (poll.geometry_changed) {
        const Native3dExperimentalGeometrySettings& g = poll.geometry;
        rc.smooth_geometry = g.smooth_geometry;
        rc.adaptive_tessellation = g.adaptive_tessellation;
        rc.curved_surfaces = g.curved_surfaces;
        rc.subdivision_surface = g.subdivision_surface;
        rc.surface_microdetail = g.surface_microdetail;
        rc.temporal_stability = g.temporal_stability;
        rc.smooth_geometry_detailed = g.smooth_geometry_detailed;
        rc.adaptive_tessellation_detailed = g.adaptive_tessellation_detailed;
        rc.curved_surfaces_detailed = g.curved_surfaces_detailed;
        rc.subdivision_surface_detailed = g.subdivision_surface_detailed;
        if (poll.geometry_profile_custom) persist_frontend_graphics_setting(kGraphicsKeyProfile, "Custom");
    }
}

// aa and car are read before any change, so the next/previous steps work from the current values.
FrontendCommandOutcome execute_frontend_command(BootStreamRun& run, std::uint8_t code) {
    NativeRetailSceneRuntime& runtime = *run.runtime;
    BootStreamOptions& options = run.options;
    Native3dNativeRenderConfig& rc = options.render_config;
    const auto aa = static_cast<std::size_t>(rc.aa_mode);
    const auto car = static_cast<std::size_t>(runtime.opponent_detail_level);

    // Presets return before the switch, so the "Custom" profile write at the end is not reached.
    if (const std::optional<Native3dVisualPreset> preset = preset_of_command(code)) {
        // The preset saves its own keys, "Profile" with its name among them.
        run.apply_visual_preset(*preset);
        return FrontendCommandOutcome::carry_on;
    }
    switch (static_cast<FrontendCommand>(code)) {
    case FrontendCommand::toggle_renderer: {
        // Retail switches to native_gpu; any other mode switches back to retail.
        const bool to_native = runtime.renderer() == Native3dRendererMode::retail;
        runtime.set_renderer_mode(to_native ? Native3dRendererMode::native_gpu : Native3dRendererMode::retail);
        persist_frontend_graphics_setting(kGraphicsKeyRenderer, to_native ? "Native3D" : "Retail");
        break;
    }
    case FrontendCommand::next_draw_distance:
        set_draw_distance(runtime, next_draw_distance(runtime.world_visibility_mode));
        break;
    case FrontendCommand::previous_draw_distance:
        set_draw_distance(runtime, previous_draw_distance(runtime.world_visibility_mode));
        break;
    case FrontendCommand::toggle_aspect: {
        // The current aspect is read from the runtime, but the new one is written to both rc and
        // the runtime so they agree. 4:3 becomes 16:9, and any other aspect becomes 4:3.
        const bool to_wide = runtime.aspect_mode == Native3dAspectMode::aspect_4_3;
        rc.aspect = to_wide ? Native3dAspectMode::aspect_16_9 : Native3dAspectMode::aspect_4_3;
        runtime.set_native3d_aspect_mode(rc.aspect);
        persist_frontend_graphics_setting(kGraphicsKeyAspectRatio, to_wide ? "16:9" : "4:3");
        break;
    }
    case FrontendCommand::next_anti_aliasing: set_aa_mode(rc, cycle(aa, 1, kAaModes)); break;
    case FrontendCommand::previous_anti_aliasing: set_aa_mode(rc, cycle(aa, kAaModes - 1, kAaModes)); break;
    case FrontendCommand::toggle_adaptive_2d_filter:
        options.filter_2d = !options.filter_2d;
        persist_frontend_graphics_setting(kGraphicsKeyAdaptive2dFilter, options.filter_2d ? "ON" : "OFF");
        break;
    case FrontendCommand::next_distant_car_detail: set_car_detail(runtime, cycle(car, 1, kCarDetailLevels)); break;
    case FrontendCommand::previous_distant_car_detail:
        set_car_detail(runtime, cycle(car, kCarDetailLevels - 1, kCarDetailLevels));
        break;
    // cycle reads the stored preset; a value of 4 or more restarts at 0.
    case FrontendCommand::next_ambient_occlusion: set_ao(rc, cycle(rc.ao_preset, 1, kAoModes)); break;
    case FrontendCommand::previous_ambient_occlusion: set_ao(rc, cycle(rc.ao_preset, kAoModes - 1, kAoModes)); break;
    // Pad-type changes return early: they are not saved, and they leave the profile as it is.
    case FrontendCommand::three_button_pad:
        runtime.bus.set_controller_six_button(0, false);
        return FrontendCommandOutcome::carry_on;
    case FrontendCommand::six_button_pad:
        runtime.bus.set_controller_six_button(0, true);
        return FrontendCommandOutcome::carry_on;
    // exit_run makes the loop break without stepping this tick.
    case FrontendCommand::exit_product: return FrontendCommandOutcome::exit_run;
    default:
        // Codes without an action, and the snapshot, which the loop writes from its own records.
        return FrontendCommandOutcome::carry_on;
    }
    // Every single-value change above leaves the saved settings matching no preset.
    persist_frontend_graphics_setting(kGraphicsKeyProfile, "Custom");
    return FrontendCommandOutcome::carry_on;
}

void record_windowed_crash_settings(const BootStreamRun& run) {
    record_boot_stream_crash_settings(run.options);
    // The menu changes these on the runtime, not in the run settings.
    g_tolmo_crash_draw_distance.store(static_cast<std::uint32_t>(run.runtime->world_visibility_mode));
    g_tolmo_crash_renderer_mode.store(static_cast<std::uint32_t>(run.runtime->renderer()));
}

// present receives the whole retail buffer; a frame of any other size throws, which ends the run
// by exception.
void require_retail_rgb(const NativeRetailSceneRuntime::Frame& frame) {
    if (frame.rgb.size() != NativeRetailSceneRuntime::kRgbBytes) {
        throw std::runtime_error("Native3D standalone presentation requires retail RGB");
    }
}

void require_audio_block(const NativeRetailSceneRuntime::Frame& frame) {
    // An empty block means no audio this tick and is accepted; any other size must be exactly
    // kAudioValues.
    if (!frame.audio.empty() && frame.audio.size() != NativeRetailSceneRuntime::kAudioValues) {
        throw std::runtime_error("Native audio block size changed unexpectedly");
    }
}

void SceneRuntimeWindowedPresenter::begin(const Native3dNativeRenderConfig& config) {
    runtime_.begin_native3d_direct_present(config);
}

Native3dDirectPresentResult SceneRuntimeWindowedPresenter::poll() {
    return runtime_.poll_native3d_direct();
}

void SceneRuntimeWindowedPresenter::settle(const Native3dNativeRenderConfig& config) {
    runtime_.settle_native3d_direct_present(config);
}

Native3dDirectPresentResult SceneRuntimeWindowedPresenter::present(const Native3dNativeRenderConfig& config,
                                                                   std::span<const std::uint8_t> rgb, double fps) {
    // The fps and the deferred flag are set on the runtime before every present, so each present
    // sees the current pacer rate.
    runtime_.deferred_direct_present = true;
    runtime_.present_fps = fps;
    return runtime_.present_native3d_direct(config, rgb);
}

int run_windowed_loop(BootStreamRun& run, WindowedPresenter& window, FramePacingClock& clock,
                      const WindowedLoopIo& io) {
    BootStreamOptions& options = run.options;
    NativeRetailSceneRuntime& runtime = *run.runtime;
    Native3dNativeRenderConfig& rc = options.render_config;

    // The header goes out before begin, ahead of any tick line.
    if (options.external_control_stream) emit_record(io.out, windowed_external_control_header());
    window.begin(rc);
    // A checkpoint restored at set-up moves the start, and with it the replay position.
    auto frame = static_cast<std::uint32_t>(run.frame);
    // The trace starts at the restored frame rather than at 0.
    std::optional<ReplayTrace> trace = open_replay_trace_from_environment(frame);
    RollingCheckpoints checkpoints = RollingCheckpoints::from_environment();
    const std::string snapshot_base = snapshot_base_from_environment();
    std::vector<std::uint32_t> replay;
    if (!options.standalone_replay.empty()) {
        replay = load_headless_inputs(options.standalone_replay);
        // An empty replay file is refused. Without a replay, the loop falls back to window input.
        if (replay.empty()) throw std::runtime_error("--standalone-replay is empty");
    }
    Win32AudioQueue audio(io.open_audio());
    // The pacer receives the run's abort threshold and the frame from which it applies.
    FramePacer pacer(clock, options.perf_abort_over_us, options.perf_abort_start_frame);
    pacer.start();
    // The audio timing report measures the run from the first start reading.
    const std::int64_t first_start = pacer.deadline();
    // Raised like any program may be; the loop spins before each deadline, so never a real-time
    // policy. A refusal leaves the normal priority.
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -5));

    std::vector<std::uint32_t> recorded_inputs;
    std::string line;
    for (;;) {
        const Native3dDirectPresentResult poll = window.poll();
        take_polled_settings(options, poll);
        // The report is written once, after the first poll, so it reflects the settings the poll
        // just took. A run restored past frame 0 skips it, and skips the settle below.
        if (frame == 0) {
            const std::string report = effective_graphics_line(
                options, {runtime.renderer(), runtime.world_visibility_mode, runtime.opponent_detail_level}, poll);
            std::fputs(report.c_str(), io.log);
            std::fflush(io.log);
        }

        // Masks come from the external-control input first, whose end stops the loop. Next comes
        // the replay, indexed by absolute frame: a run restored at frame 100 starts with
        // replay[100], and frames past its end get 0. Last comes the window.
        std::uint32_t mask = 0;
        if (options.external_control_stream) {
            if (!read_input_line(io.in, line)) break;
            mask = parse_external_control_mask(line);
        } else if (!replay.empty()) {
            mask = frame < replay.size() ? replay[frame] : 0;
        } else {
            mask = poll.input_mask;
        }
        // Kept from the first tick on, so a snapshot holds every mask up to and including this
        // one.
        recorded_inputs.push_back(mask);
        if (trace) trace->record_input(mask);

        // The pre-step crash state names the handler about to run and clears the next handler and
        // the command. A crash during the command or the step then reports this tick.
        g_tolmo_crash_frame.store(frame);
        g_tolmo_crash_handler.store(runtime.handler_pc());
        g_tolmo_crash_next_handler.store(0);
        g_tolmo_crash_input.store(mask);
        g_tolmo_crash_command.store(0);

        // A closed window stops the loop after this tick's mask was recorded, but before any step.
        if (!poll.visible) break;
        // The snapshot is written before the command runs; execute_frontend_command then treats
        // this code as a no-op.
        if (poll.command == static_cast<std::uint8_t>(FrontendCommand::save_snapshot)) {
            write_debug_snapshot(snapshot_base, std::time(nullptr), runtime, rc, frame, recorded_inputs, io.log);
        }
        if (execute_frontend_command(run, poll.command) == FrontendCommandOutcome::exit_run) break;

        record_windowed_crash_settings(run);
        // Refreshed after the command, which may have toggled filter_2d.
        rc.adaptive_2d_filter = options.filter_2d ? 1 : 0;
        // On frame 0 the window settles with the final settings. The pacer restarts afterwards, so
        // the settle's time is not charged to the first deadline.
        if (frame == 0) {
            window.settle(rc);
            pacer.restart();
        }

        // work_us measures from here: step, checkpoints, records, present and audio submission.
        const std::int64_t work_start = clock.now_ns();
        const NativeRetailSceneRuntime::Frame result = runtime.step(mask, true, true);
        const StreamTick tick{frame, mask, &result};
        checkpoints.after_step(runtime, frame, io.log);
        save_requested_checkpoints(options, runtime, frame);

        // After the step, the crash state holds the handler that ran, the handler for the next
        // tick and this frame's VINT command.
        g_tolmo_crash_frame.store(frame);
        g_tolmo_crash_handler.store(tick.handler());
        g_tolmo_crash_next_handler.store(runtime.handler_pc());
        g_tolmo_crash_input.store(mask);
        g_tolmo_crash_command.store(result.vint_command());

        // The tick's records are written before the RGB check and the present, so they exist even
        // if either one ends the run.
        if (options.external_control_stream) emit_record(io.out, external_control_tick_line(tick, runtime));
        if (trace) trace->write_line(tick, runtime);

        require_retail_rgb(result);
        const Native3dDirectPresentResult presented = window.present(rc, result.rgb, pacer.frame_rate());
        if (!presented.visible) break;

        require_audio_block(result);
        if (!result.audio.empty()) audio.submit(result.audio);

        // Nanoseconds are truncated to microseconds: 16,700,450 ns gives 16700.
        const auto work_us = static_cast<std::uint32_t>((clock.now_ns() - work_start) / 1000);
        if (run.flight_recorder.enabled) {
            run.flight_recorder.record_frame(frame, tick.handler(), runtime.scene_name(tick.handler()),
                                             runtime.stage_timings, presented.timings, work_us);
        }

        // A pacing abort logs the pacer's text, writes the flight report and keeps this frame as
        // the run's frame. It returns 3 and skips the summary and the audio timing report.
        if (const std::optional<std::string> abort = pacer.after_tick(frame, presented.timings.swap, work_us)) {
            std::fputs(abort->c_str(), io.log);
            std::fflush(io.log);
            if (run.flight_recorder.enabled) run.flight_recorder.write_report("");
            run.frame = frame;
            return 3;
        }

        // The widening avoids a wrap at frame 0xFFFFFFFF. With a limit of 600, the tick numbered
        // 599 stops the loop with frame 600, after exactly 600 ticks, and skips the last advance.
        if (options.standalone_max_frames != 0 && std::uint64_t{frame} + 1 >= options.standalone_max_frames) {
            ++frame;
            break;
        }
        pacer.advance();
        ++frame;
    }

    // After a normal end this is the next tick's number; after a break on a closed window it is
    // the last tick's own number.
    run.frame = frame;
    if (pacer.checks_on()) {
        std::fputs(pacer.summary_line(frame).c_str(), io.log);
        std::fflush(io.log);
    }
    // The elapsed time runs from the pacer's first deadline to now.
    if (!options.audio_timing_audit.empty()) {
        write_audio_timing_report(options.audio_timing_audit,
                                  {clock.now_ns() - first_start, audio.submitted_audio_frames(),
                                   audio.submitted_blocks(), frame, audio.wait_sleeps()});
    }
    if (run.flight_recorder.enabled) run.flight_recorder.write_report("");
    return 0;
}

}  // namespace tolmo
