/*
 * Decides for each tick whether the stream presents the native scene through the direct-present
 * path, only warms it up, or does neither, and counts what was presented. direct_present_tick
 * depends only on the options, the frame and whether presentation began.
 * DirectPresentAudit::before_step passes it started_ and acts on the begin and reset flags.
 * present counts each presented picture, capture writes the PPM readbacks, and write_report turns
 * the counters into one JSON line. started_ is set only by begin and never goes back to false.
 */
#include "app/direct_present_audit.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/json_object.hpp"
#include "app/native_image_dump.hpp"
#include "app/stream_output.hpp"

namespace tolmo {

namespace {

// std::binary_search needs capture_frames sorted in ascending order, or listed frames can be
// missed.
bool is_capture_frame(const BootStreamOptions& o, std::int64_t frame) {
    return std::binary_search(o.capture_frames.begin(), o.capture_frames.end(), frame);
}

}  // namespace

DirectPresentTick direct_present_tick(const BootStreamOptions& o, std::int64_t frame, bool started) {
    DirectPresentTick tick;
    // An empty audit path turns the audit off, so every flag stays false.
    if (o.direct_present_audit.empty()) return tick;
    const std::vector<BootStreamCaptureWindow>& windows = o.capture_windows;
    if (windows.empty()) {
        // Without capture windows, every frame from direct_present_start_frame onwards presents.
        // begin is set only on the first such tick, while presentation has not started.
        if (frame < o.direct_present_start_frame) return tick;
        tick.present = true;
        tick.begin = !started;
        return tick;
    }
    // Finds the first window that contains the frame or lies wholly after it, which assumes the
    // windows are in ascending order. With windows [10,12] and [30,33], frame 20 matches [30,33]
    // and is then rejected by the check below, while frame 31 is inside it and proceeds.
    const auto window = std::find_if(windows.begin(), windows.end(), [frame](const BootStreamCaptureWindow& w) {
        return w.first > frame || w.last >= frame;
    });
    if (window == windows.end() || frame < window->first) return tick;
    // With scene_only_warmup, only the listed capture frames present and the rest of the window
    // only warms up. Without it, every tick in the window presents.
    tick.present = !o.scene_only_warmup || is_capture_frame(o, frame);
    tick.warm_up = !tick.present;
    // The first presented tick begins presentation; a later window starts from a clean diagnostic
    // state. A tick inside a window reached by a jump resets nothing.
    if (!started) {
        tick.begin = true;
    } else {
        // In the example windows, frame 30 resets after [10,12] was presented, while frame 31
        // reached by a jump resets nothing.
        tick.reset = frame == window->first;
    }
    return tick;
}

bool direct_present_begins_at_set_up(const BootStreamOptions& o) {
    // A negative capture_warmup means the run is not windowed.
    return !o.direct_present_audit.empty() && o.capture_warmup < 0 && o.direct_present_start_frame == 0;
}

StreamStepSwitches stream_step_switches(const BootStreamOptions& o, std::int64_t frame, const DirectPresentTick& tick) {
    // Warm-up ticks need the picture as well as present ticks, so both count here.
    const bool presents = tick.present || tick.warm_up;
    const bool image_on = o.rgb && !o.external_control_stream;
    const bool composite_frame = !o.native_composite_dump_ppm.empty() && frame == o.native_dump_frame;
    // The native scene is skipped only when the tick neither presents nor warms up and
    // fast_forward_scene is on.
    return {image_on || composite_frame || presents, !presents && o.fast_forward_scene};
}

std::string direct_present_capture_path(const std::string& directory, std::int64_t frame) {
    std::string digits = std::to_string(frame);
    // Pads to four digits, so frame 7 gives "frame_0007.ppm" and frame 12345 gives
    // "frame_12345.ppm".
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return (std::filesystem::path(directory) / ("frame_" + digits + ".ppm")).string();
}

std::string direct_present_audit_line(const DirectPresentAuditCounters& c, std::string_view renderer_backend,
                                      const BootStreamOptions& o) {
    // Without windowing, the warm-up count is reported as 0 and is not a cast of the negative
    // value.
    const bool windowed = o.capture_warmup >= 0;
    std::string out;
    JsonObject line(out);
    line.str("schema", "tolmo.native3d-br2-direct/v1");
    line.str("status", "PASS");
    line.u("frames", c.presented_frames);
    line.u("scene_redraws", c.scene_redraws);
    // Each present adds one to presented_frames and at most one to scene_redraws, so this
    // difference cannot go below zero.
    line.u("scene_reuses", c.presented_frames - c.scene_redraws);
    line.u("present_total_us", c.present_total_us);
    line.u("present_max_us", c.present_max_us);
    line.u("diagnostic_captures", c.diagnostic_captures);
    line.str("renderer_backend", renderer_backend);
    line.b("windowed_capture", windowed);
    line.u("capture_warmup_frames", windowed ? static_cast<std::uint64_t>(o.capture_warmup) : 0);
    line.u("capture_windows", o.capture_windows.size());
    line.b("readback_in_product_path", false);
    line.close_line();
    return out;
}

void DirectPresentAudit::begin(const BootStreamOptions& o, NativeRetailSceneRuntime& runtime) {
    runtime.begin_native3d_direct_present(o.render_config);
    started_ = true;
}

void DirectPresentAudit::set_up(const BootStreamOptions& o, NativeRetailSceneRuntime& runtime) {
    // Only the capture count is cleared here, and the presentation counters keep their values.
    counters_.diagnostic_captures = 0;
    if (direct_present_begins_at_set_up(o)) begin(o, runtime);
}

DirectPresentTick DirectPresentAudit::before_step(const BootStreamOptions& o, NativeRetailSceneRuntime& runtime,
                                                  std::int64_t frame) {
    const DirectPresentTick tick = direct_present_tick(o, frame, started_);
    if (tick.begin) begin(o, runtime);
    // The reset check comes after begin. Since direct_present_tick sets reset only once started,
    // one tick never does both.
    if (tick.reset) runtime.reset_native3d_direct_present_diagnostic_state();
    return tick;
}

void DirectPresentAudit::after_checkpoint(NativeRetailSceneRuntime& runtime) {
    // Before presentation begins there is no diagnostic state to reset.
    if (started_) runtime.reset_native3d_direct_present_diagnostic_state();
}

Native3dDirectPresentResult DirectPresentAudit::present(const BootStreamOptions& o, NativeRetailSceneRuntime& runtime,
                                                        std::span<const std::uint8_t> rgb) {
    const Native3dDirectPresentResult result = runtime.present_native3d_direct(o.render_config, rgb);
    // Throws before any counter changes, so a closed window adds nothing to the report.
    if (!result.visible) throw std::runtime_error("Native3D direct audit presentation closed unexpectedly");
    counters_.presented_frames += 1;
    counters_.scene_redraws += result.layer_redrawn ? 1 : 0;
    counters_.present_total_us += result.present_microseconds;
    // present_max_us holds the longest single present seen, while present_total_us sums them all.
    counters_.present_max_us = std::max(counters_.present_max_us, result.present_microseconds);
    return result;
}

void DirectPresentAudit::capture(const BootStreamOptions& o, NativeRetailSceneRuntime& runtime, std::int64_t frame) {
    // The two checks are independent. A frame that is both the dump frame and a listed capture is
    // read back twice and counted twice.
    if (!o.capture_ppm.empty() && frame == o.native_dump_frame) write_ppm(o.capture_ppm, o, runtime);
    if (is_capture_frame(o, frame)) write_ppm(direct_present_capture_path(o.capture_dir, frame), o, runtime);
}

void DirectPresentAudit::write_ppm(const std::string& path, const BootStreamOptions& o,
                                   NativeRetailSceneRuntime& runtime) {
    const Native3dNativeFrame native = runtime.capture_native3d_direct_present(o.render_config);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("unable to open direct-present PPM output: " + path);
    tolmo::write_ppm(file, native.width, native.height, native.rgba, 4);
    // Flushing before the stream check makes buffered write failures show up here rather than when
    // the file is destroyed.
    file.flush();
    if (!file) throw std::runtime_error("direct-present PPM write failed: " + path);
    // Only a capture written without error is counted.
    counters_.diagnostic_captures += 1;
}

void DirectPresentAudit::write_report(const BootStreamOptions& o, const NativeRetailSceneRuntime& runtime) const {
    std::ofstream file(o.direct_present_audit, std::ios::trunc);
    if (!file) throw std::runtime_error("unable to open direct presentation audit report");
    // Overwrites any earlier report with a single line.
    file << direct_present_audit_line(counters_, renderer_backend_name(runtime), o);
}

}  // namespace tolmo
