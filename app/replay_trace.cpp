/*
 * Builds one JSON trace line per tick from the tick and the runtime's ownership, bridge,
 * foreground-veto, VDP register and world-visibility state, and writes it through a `ReplayTrace`
 * that also records each tick's controller mask. The trace and input files are opened together by
 * the constructor, which pads the inputs with zero masks up to the first frame. Masks are flushed
 * one by one, while trace lines are buffered and flushed only at chosen moments. The environment
 * entry point decides whether a trace exists at all and where it goes.
 */
#include "app/replay_trace.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "app/json_object.hpp"

namespace tolmo {

namespace {

// Trace lines are flushed on frames that are multiples of this, e.g. 0, 60, 120, besides the other
// triggers in `write_line`.
constexpr std::uint32_t kFlushEveryFrames = 60;

// Treats an empty variable like an unset one, so an empty "TOLMO_DEBUG_RUN_DIR" yields the working
// directory.
bool set_and_not_empty(const char* value) {
    return value != nullptr && *value != '\0';
}

}  // namespace

bool replay_trace_requested(const char* value) {
    // Only the exact text "0" switches the trace off; "00" or "false" switch it on.
    return value != nullptr && std::string_view(value) != "0";
}

std::string replay_trace_line(const StreamTick& tick, const NativeRetailSceneRuntime& rt) {
    const std::uint32_t handler = tick.handler();
    const std::uint32_t presentation = rt.ownership.presentation_handler;
    const std::uint32_t owner = rt.ownership.retained_scene_handler;
    const WorldVisibilityStats& w = rt.world_visibility_stats;
    const std::vector<std::uint8_t>& veto = rt.foreground_veto;
    const auto& md = rt.state.md_vdp_registers;

    std::string out;
    JsonObject o(out);
    o.str("schema", "tolmo.replay-trace/v1");
    o.u("frame", tick.frame);
    o.u("handler", handler);
    o.str("handler_scene", rt.scene_name(handler));
    o.u("next_handler", rt.handler_pc());
    o.u("presentation_handler", presentation);
    o.str("presentation_scene", rt.scene_name(presentation));
    o.u("vint_command", tick.result->vint_command());
    o.u("input", tick.input);
    o.b("native_scene_valid", rt.ownership.native_scene_retained);
    o.u("native_scene_owner_handler", owner);
    o.str("native_scene_owner_scene", rt.scene_name(owner));
    o.u("projected_records", rt.bridge.ring_records.size());
    o.u("transform_batches", rt.bridge.batches.size());
    // True when any veto byte has its high bit set; an empty veto gives false.
    o.b("wide_hud_eligible", std::any_of(veto.begin(), veto.end(), [](std::uint8_t v) { return v >= 0x80; }));
    o.u("foreground_veto_bytes", veto.size());
    o.u("md_reg3_window_base", md[3]);
    o.u("md_reg11_scroll_mode", md[11]);
    o.u("md_reg12_mode", md[12]);
    o.u("md_reg17_window_h", md[17]);
    o.u("md_reg18_window_v", md[18]);
    o.b("track_provider_eligible", w.track_provider_eligible);
    o.u("supplemental_primitives", w.supplemental_primitives);
    o.u("live_projection_evidence_vertices", w.live_projection_evidence_vertices);
    o.b("live_projection_default_compatible", w.live_projection_default_compatible);
    o.b("live_projection_override", w.live_projection_override);
    o.s("live_projection_numerator", w.live_projection_numerator);
    o.close_line();
    return out;
}

ReplayTrace::ReplayTrace(const std::string& run_dir, std::uint32_t first_frame) {
    const std::filesystem::path trace = std::filesystem::path(run_dir) / "replay_trace.jsonl";
    trace_path_ = trace.string();
    // An empty `run_dir` leaves a bare file name with no parent, so no folder is created; a folder
    // error is ignored here and surfaces as the open failure below.
    if (trace.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(trace.parent_path(), ignored);
    }
    trace_.open(trace, std::ios::binary | std::ios::trunc);
    if (!trace_) throw std::runtime_error("unable to open TOLMO replay trace output: " + trace_path_);
    inputs_path_ = (trace.parent_path() / "replay_inputs.txt").string();
    inputs_.open(inputs_path_, std::ios::binary | std::ios::trunc);
    if (!inputs_) throw std::runtime_error("unable to open TOLMO replay input output: " + inputs_path_);
    for (std::uint32_t i = 0; i < first_frame; ++i) inputs_ << "0\n";
    inputs_.flush();
}

void ReplayTrace::record_input(std::uint32_t mask) {
    inputs_ << mask << '\n';
    inputs_.flush();
}

void ReplayTrace::write_line(const StreamTick& tick, const NativeRetailSceneRuntime& runtime) {
    trace_ << replay_trace_line(tick, runtime);
    const std::uint32_t presentation = runtime.ownership.presentation_handler;
    // `last_presentation_handler_` starts at 0, so the first tick with a nonzero presentation
    // handler flushes; any later change flushes and updates it too.
    if (tick.frame % kFlushEveryFrames == 0 || presentation != last_presentation_handler_ ||
        runtime.world_visibility_stats.live_projection_override) {
        trace_.flush();
        last_presentation_handler_ = presentation;
    }
}

std::optional<ReplayTrace> open_replay_trace_from_environment(std::uint32_t first_frame) {
    if (!replay_trace_requested(std::getenv("TOLMO_REPLAY_TRACE"))) return std::nullopt;
    const char* run_dir = std::getenv("TOLMO_DEBUG_RUN_DIR");
    // A constructor failure propagates out of this call instead of yielding an empty optional.
    return std::optional<ReplayTrace>(std::in_place, set_and_not_empty(run_dir) ? run_dir : "", first_frame);
}

}  // namespace tolmo
