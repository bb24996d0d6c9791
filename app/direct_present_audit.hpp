#pragma once

// The stream's direct-present audit: on chosen ticks the native scene goes through the window path
// the product presents with, each present is measured, chosen frames are read back as PPM images, and
// at the end of input one report line sums it up. Capture windows keep the presents to short runs of
// ticks ending on the captured frames; inside a window the ticks before a capture may only warm the
// 2D filter. Everything runs on the driver's thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/boot_stream_options.hpp"
#include "graphics/native_render_config.hpp"
#include "scene/native_retail_scene.hpp"

namespace tolmo {

// What the audit does around one tick's step. Present and warm-up are never both set; begin and
// reset happen before the step, never both.
struct DirectPresentTick {
    bool present = false;  // the step's picture is presented and measured
    bool warm_up = false;  // the step's picture only feeds the temporal 2D filter
    bool begin = false;    // direct presentation begins now
    bool reset = false;    // a capture window starts again after presentation began

    bool operator==(const DirectPresentTick&) const = default;
};

// The tick of `frame` when presentation has (`started`) or has not begun. Nothing without the audit.
DirectPresentTick direct_present_tick(const BootStreamOptions& options, std::int64_t frame, bool started);

// An audit without a warm-up and from frame 0 presents every tick, so it begins during the set-up,
// before the stream's header.
bool direct_present_begins_at_set_up(const BootStreamOptions& options);

// How the tick's step runs.
struct StreamStepSwitches {
    bool produce_image = false;      // the 320 x 224 picture is made
    bool skip_native_scene = false;  // the native scene is neither captured nor rebuilt

    bool operator==(const StreamStepSwitches&) const = default;
};

// The picture is made when the stream writes it, for the composite dump's frame, and for every
// present or warm-up tick; the native scene is skipped only on the other ticks, and only with the
// fast-forward switch.
StreamStepSwitches stream_step_switches(const BootStreamOptions& options, std::int64_t frame,
                                        const DirectPresentTick& tick);

// The captured picture of `frame` in `directory`: "frame_" + at least four digits + ".ppm".
std::string direct_present_capture_path(const std::string& directory, std::int64_t frame);

struct DirectPresentAuditCounters {
    std::uint64_t presented_frames = 0;
    std::uint64_t scene_redraws = 0;
    std::uint64_t present_total_us = 0;
    std::uint64_t present_max_us = 0;
    std::uint64_t diagnostic_captures = 0;
};

// The report line ("tolmo.native3d-br2-direct/v1"), line feed included.
std::string direct_present_audit_line(const DirectPresentAuditCounters& counters, std::string_view renderer_backend,
                                      const BootStreamOptions& options);

// The audit's state for one run: whether presentation has begun and the counters.
class DirectPresentAudit {
public:
    bool started() const { return started_; }
    const DirectPresentAuditCounters& counters() const { return counters_; }

    // During the set-up: begins presentation when the run presents from its first tick.
    void set_up(const BootStreamOptions& options, NativeRetailSceneRuntime& runtime);

    // Before the step: the tick's flags, with presentation begun or its diagnostic state reset.
    DirectPresentTick before_step(const BootStreamOptions& options, NativeRetailSceneRuntime& runtime,
                                  std::int64_t frame);

    // A checkpoint command moved the run: once presentation has begun its diagnostic state is reset.
    void after_checkpoint(NativeRetailSceneRuntime& runtime);

    // A present tick: presents the step's picture and counts it. Fails with "Native3D direct audit
    // presentation closed unexpectedly" when the window is gone.
    Native3dDirectPresentResult present(const BootStreamOptions& options, NativeRetailSceneRuntime& runtime,
                                        std::span<const std::uint8_t> rgb);

    // After a present: the captures that `frame` asks for, the dump frame's and the capture list's.
    void capture(const BootStreamOptions& options, NativeRetailSceneRuntime& runtime, std::int64_t frame);

    // Reads the presented frame back and writes it to `path` as a PPM image. Fails with "unable to
    // open direct-present PPM output: " + path or "direct-present PPM write failed: " + path.
    void write_ppm(const std::string& path, const BootStreamOptions& options, NativeRetailSceneRuntime& runtime);

    // At the end of a normal stream: the report line to the audit path. Fails with "unable to open
    // direct presentation audit report".
    void write_report(const BootStreamOptions& options, const NativeRetailSceneRuntime& runtime) const;

private:
    void begin(const BootStreamOptions& options, NativeRetailSceneRuntime& runtime);

    bool started_ = false;
    DirectPresentAuditCounters counters_;
};

}  // namespace tolmo
