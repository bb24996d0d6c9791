#include "app/stream_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <stdexcept>

#include "app/crash_report.hpp"
#include "app/native_composite_dump.hpp"
#include "app/native_image_dump.hpp"
#include "app/paint_order_audit.hpp"
#include "app/render_bridge_dump.hpp"
#include "app/stream_output.hpp"

namespace tolmo {

namespace {

constexpr std::string_view kCheckpointLoadCommand = "@visual-checkpoint-load ";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Writes one whole record and flushes it, so that the reader has it before the next input is read.
void emit(std::FILE* out, const void* data, std::size_t size) {
    if (std::fwrite(data, 1, size, out) != size || std::fflush(out) != 0) {
        throw std::runtime_error("cannot write standard output");
    }
}

}  // namespace

void emit_record(std::FILE* out, const std::string& text) {
    emit(out, text.data(), text.size());
}

std::string checkpoint_frame_path(const std::string& directory, std::uint32_t frame) {
    return (std::filesystem::path(directory) / ("frame_" + std::to_string(frame) + ".qzcp")).string();
}

void save_requested_checkpoints(const BootStreamOptions& o, const NativeRetailSceneRuntime& runtime,
                                std::uint32_t frame) {
    if (!o.checkpoint_save.empty() && static_cast<std::int64_t>(frame) == o.checkpoint_save_frame) {
        runtime.save_diagnostic_visual_checkpoint(o.checkpoint_save, frame);
    }
    if (!o.checkpoint_save_dir.empty() &&
        std::binary_search(o.checkpoint_save_frames.begin(), o.checkpoint_save_frames.end(),
                           static_cast<std::int64_t>(frame))) {
        runtime.save_diagnostic_visual_checkpoint(checkpoint_frame_path(o.checkpoint_save_dir, frame), frame);
    }
}

bool read_input_line(std::FILE* in, std::string& line) {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    // getline may move the buffer on every call.
    struct FreeOnExit {
        char*& buffer;
        ~FreeOnExit() { std::free(buffer); }
    } const owned{buffer};
    line.clear();
    bool got = false;
    for (;;) {
        errno = 0;
        const ssize_t length = ::getline(&buffer, &capacity, in);
        if (length > 0) {
            line.append(buffer, static_cast<std::size_t>(length));
            got = true;
            if (line.back() == '\n') break;
        }
        // A signal that interrupts the wait for input (SIGTERM closing the window) is no end of
        // input: the read goes on, and the next present finds the window closed.
        if (std::ferror(in) && errno == EINTR) {
            std::clearerr(in);
            continue;
        }
        break;
    }
    if (!got) return false;
    if (line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

namespace {

// The dumps of the dump frame: the scene rendered off screen at the native resolution, written out
// when its path is given, and the composite of the step's 2D layers over it.
void write_native_dumps(const BootStreamOptions& o, NativeRetailSceneRuntime& runtime, const StreamTick& tick) {
    const Native3dNativeFrame native = runtime.render_native3d_snapshot(o.render_config);
    if (!o.native_dump_ppm.empty()) {
        const std::string_view backend =
            runtime.gpu_renderer != nullptr ? runtime.gpu_renderer->backend_name() : std::string_view("retail");
        write_native_snapshot_dump(o.native_dump_ppm, native, tick.frame, backend);
    }
    if (!o.native_composite_dump_ppm.empty()) {
        write_native_composite_dump(o.native_composite_dump_ppm, native,
                                    native_composite_inputs(runtime, tick.result->rgb),
                                    static_cast<std::uint8_t>(o.render_config.aspect), tick.frame);
    }
}

// The tick's TLQN frame: the snapshot is rendered only when the tick has a valid native scene.
std::vector<std::uint8_t> native_frame(const StreamTick& tick, bool rgb, const std::vector<std::uint8_t>& pcm,
                                       const BootStreamOptions& o, NativeRetailSceneRuntime& runtime) {
    TlqnNative native;
    native.status = tlqn_native_status(runtime);
    native.ownership = runtime.ownership.semantic_owner_map;
    native.framebuffer_select = runtime.state.framebuffer_select;
    Native3dNativeFrame snapshot;
    if (native.status == kTlqnNativeImage && rgb && tick.result->rgb.size() == kTlqnRetailRgbBytes) {
        snapshot = runtime.render_native3d_snapshot(o.render_config);
        native.snapshot = &snapshot;
    }
    return tlqn_frame(tick, rgb, pcm, native);
}

}  // namespace

std::vector<std::uint32_t> load_headless_inputs(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open headless input replay: " + path);
    std::vector<std::uint32_t> masks;
    std::string line;
    for (std::uint64_t number = 1; std::getline(file, line); ++number) {
        const std::size_t comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        std::vector<std::string> fields;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_space(line[i])) ++i;
            const std::size_t start = i;
            while (i < line.size() && !is_space(line[i])) ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        if (fields.empty()) continue;
        if (fields.size() > 1) {
            throw std::runtime_error("headless input line must contain one mask at line " + std::to_string(number));
        }
        masks.push_back(stoul32(fields[0], 0));
    }
    return masks;
}

namespace {

// The masks of "--standalone-replay", or none without it.
std::vector<std::uint32_t> load_replay(const BootStreamOptions& o) {
    std::vector<std::uint32_t> replay;
    if (!o.standalone_replay.empty()) {
        replay = load_headless_inputs(o.standalone_replay);
        if (replay.empty()) throw std::runtime_error("--standalone-replay is empty");
    }
    return replay;
}

// Opens "--autopilot-index-output" when it is given, its folders created first.
void open_autopilot_index(const BootStreamOptions& o, std::ofstream& autopilot) {
    if (!o.autopilot_index_output.empty()) {
        const std::filesystem::path path(o.autopilot_index_output);
        std::error_code ignored;
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
        autopilot.open(path, std::ios::binary | std::ios::trunc);
        if (!autopilot) throw std::runtime_error("unable to open --autopilot-index-output");
    }
}

// The checkpoint load command: false when the line is none; else the machine is restored and
// `frame` is where the run goes on.
bool load_checkpoint_command(BootStreamRun& run, const std::string& line, std::uint32_t& frame) {
    if (!(line.size() > kCheckpointLoadCommand.size() - 1 && line.starts_with(kCheckpointLoadCommand))) return false;
    if (line.size() == kCheckpointLoadCommand.size()) {
        throw std::runtime_error("empty checkpoint load command path");
    }
    // The rest of the line, blanks included, is the path. The restored machine carries on after the
    // checkpoint's frame; the command itself is no tick.
    run.resume_from_checkpoint(line.substr(kCheckpointLoadCommand.size()));
    frame = static_cast<std::uint32_t>(run.frame);
    run.direct_present.after_checkpoint(*run.runtime);
    return true;
}

// The crash context while the step runs: the handler it starts from, no command yet.
void mark_crash_context_before_step(std::uint32_t frame, const NativeRetailSceneRuntime& runtime, std::uint32_t mask) {
    g_tolmo_crash_frame.store(frame);
    g_tolmo_crash_handler.store(runtime.handler_pc());
    g_tolmo_crash_next_handler.store(0);
    g_tolmo_crash_input.store(mask);
    g_tolmo_crash_command.store(0);
}

// The crash context after the step: the handler it ran, the next one and the V-INT command.
void mark_crash_context_after_step(const StreamTick& tick, const NativeRetailSceneRuntime& runtime) {
    g_tolmo_crash_frame.store(tick.frame);
    g_tolmo_crash_handler.store(tick.handler());
    g_tolmo_crash_next_handler.store(runtime.handler_pc());
    g_tolmo_crash_input.store(tick.input);
    g_tolmo_crash_command.store(tick.result->vint_command());
}

// The tick's direct presentation, when the audit asks for one; returns the tick's work time in
// microseconds since `start`.
std::uint32_t present_tick(BootStreamRun& run, const DirectPresentTick& presents, std::uint32_t frame,
                           std::span<const std::uint8_t> rgb, std::chrono::steady_clock::time_point start,
                           Native3dPresentTimings& present_timings) {
    BootStreamOptions& o = run.options;
    NativeRetailSceneRuntime& runtime = *run.runtime;
    DirectPresentAudit& direct = run.direct_present;
    auto end = std::chrono::steady_clock::now();
    if (presents.warm_up) runtime.warm_native3d_direct_temporal_2d(o.render_config, rgb);
    if (presents.present) {
        const Native3dDirectPresentResult presented = direct.present(o, runtime, rgb);
        present_timings = presented.timings;
        // The tick's work ends with its present; the audit line and the read-backs are the
        // audit's own cost.
        end = std::chrono::steady_clock::now();
        write_paint_order_audit(run.outputs.paint_order_audit.get(), frame, presented.layer_redrawn, run.paint_order);
        direct.capture(o, runtime, frame);
    }
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000);
}

}  // namespace

int run_stream_loop(BootStreamRun& run, std::FILE* in, std::FILE* out) {
    BootStreamOptions& o = run.options;
    NativeRetailSceneRuntime& runtime = *run.runtime;

    emit_record(out, stream_header_line(o));

    const std::vector<std::uint32_t> replay = load_replay(o);
    std::ofstream autopilot;
    open_autopilot_index(o, autopilot);

    const bool native_resolution = o.render_config.width != 0 && o.render_config.height != 0;
    // The v3 header announced native pictures: every binary frame is a TLQN frame.
    const bool native_frames = o.binary && native_resolution;
    const bool audit = !o.direct_present_audit.empty();
    const bool image_on = o.rgb && !o.external_control_stream;
    const bool audio_on = o.audio && !o.external_control_stream;
    const bool synthesize_audio = !o.suppress_audio_synthesis;
    DirectPresentAudit& direct = run.direct_present;
    // The timings of the tick's present, until the flight recorder takes them.
    Native3dPresentTimings present_timings{};
    std::FILE* const bridge_dump = run.outputs.render_bridge_dump.get();
    Native3dPaintOrderDiagnostics* const paint_order =
        bridge_dump != nullptr || run.outputs.paint_order_audit != nullptr ? &run.paint_order : nullptr;
    // A checkpoint restored at set-up moves the start, and with it the replay position.
    std::uint32_t frame = static_cast<std::uint32_t>(run.frame);
    std::string line;
    for (;;) {
        if (!replay.empty()) {
            if (frame >= replay.size()) break;
            line = std::to_string(replay[frame]);
        } else if (!read_input_line(in, line)) {
            break;
        }
        try {
            if (load_checkpoint_command(run, line, frame)) continue;
            const std::uint32_t mask = stoul32(line, 0);

            mark_crash_context_before_step(frame, runtime, mask);

            o.render_config.adaptive_2d_filter =
                o.filter_2d && static_cast<std::int64_t>(frame) >= o.filter_2d_start_frame ? 1 : 0;
            o.render_config.paint_order_diagnostics = paint_order;
            const DirectPresentTick presents = direct.before_step(o, runtime, frame);
            const StreamStepSwitches switches = stream_step_switches(o, frame, presents);
            runtime.direct_present_fast_forward = switches.skip_native_scene;

            const bool dump_frame = static_cast<std::int64_t>(frame) == o.native_dump_frame;

            const auto start = std::chrono::steady_clock::now();
            NativeRetailSceneRuntime::Frame result = runtime.step(mask, switches.produce_image, synthesize_audio);
            const StreamTick tick{frame, mask, &result};

            save_requested_checkpoints(o, runtime, frame);

            if (autopilot.is_open()) {
                autopilot << autopilot_index_line(tick, runtime);
                autopilot.flush();
                if (!autopilot) throw std::runtime_error("cannot write --autopilot-index-output");
            }

            mark_crash_context_after_step(tick, runtime);

            const std::uint32_t work_us = present_tick(run, presents, frame, result.rgb, start, present_timings);

            if (native_resolution && dump_frame) write_native_dumps(o, runtime, tick);
            if (bridge_dump != nullptr &&
                (o.render_bridge_dump_frame < 0 || static_cast<std::int64_t>(frame) == o.render_bridge_dump_frame)) {
                write_render_bridge_dump(bridge_dump, render_bridge_dump_source(frame, runtime, run.paint_order),
                                         run.render_bridge_dump_passes);
            }

            if (o.binary) {
                const std::vector<std::uint8_t> pcm =
                    audio_on ? pcm_s16le_bytes(result.audio) : std::vector<std::uint8_t>{};
                const std::vector<std::uint8_t> bytes =
                    native_frames ? native_frame(tick, image_on, pcm, o, runtime) : tlqb_frame(tick, image_on, pcm);
                emit(out, bytes.data(), bytes.size());
            } else if (o.external_control_stream) {
                emit_record(out, external_control_tick_line(tick, runtime));
            } else {
                if (run.flight_recorder.enabled) {
                    run.flight_recorder.record_frame(frame, tick.handler(), runtime.scene_name(tick.handler()),
                                                     runtime.stage_timings, present_timings, work_us);
                    present_timings = Native3dPresentTimings{};
                }
                if (!o.suppress_visual_ticks) {
                    const VisualTickParts parts{o.stage_diagnostics, o.render_bridge_observe, image_on, audio_on};
                    emit_record(out, visual_tick_line(tick, runtime, parts));
                }
            }
            ++frame;
            run.frame = frame;
        } catch (const std::exception& e) {
            // The record of a failed tick was never started on the stream, so the stop line follows
            // the last whole record.
            const std::string stop = stop_line(frame, runtime.handler_pc(), e.what());
            std::fwrite(stop.data(), 1, stop.size(), out);
            std::fflush(out);
            return 0;
        }
    }

    if (run.flight_recorder.enabled) run.flight_recorder.write_report("");
    if (audit) direct.write_report(o, runtime);
    autopilot.close();
    return 0;
}

}  // namespace tolmo
