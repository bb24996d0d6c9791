#pragma once

// The replay trace of a windowed run ("TOLMO_REPLAY_TRACE"): one compact JSON line per tick with the
// scene state a bug report needs ("replay_trace.jsonl"), and beside it the controller mask of every
// tick ("replay_inputs.txt"), which "--standalone-replay" plays back.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "app/stream_output.hpp"
#include "scene/native_retail_scene.hpp"

namespace tolmo {

// Whether a value of "TOLMO_REPLAY_TRACE" (null when unset) switches the trace on: any value but
// exactly "0", the empty one included.
bool replay_trace_requested(const char* value);

// The trace line of a tick after its step, line feed included: 27 members from "schema" to
// "live_projection_numerator".
std::string replay_trace_line(const StreamTick& tick, const NativeRetailSceneRuntime& runtime);

class ReplayTrace {
public:
    // Opens "replay_trace.jsonl" and "replay_inputs.txt" in `run_dir` (the working directory when
    // empty), creating the folder; a run that starts at `first_frame` > 0 records that many masks 0
    // first, so that line i of the recording belongs to frame i. Fails with "unable to open TOLMO
    // replay trace output: " or "unable to open TOLMO replay input output: " and the path.
    ReplayTrace(const std::string& run_dir, std::uint32_t first_frame);

    // One tick's mask, flushed at once so that a crash loses none.
    void record_input(std::uint32_t mask);
    // One tick's line. Flushed every 60 frames, when the presentation handler changes and on a
    // live-projection override, the moments worth having on disk if the run dies.
    void write_line(const StreamTick& tick, const NativeRetailSceneRuntime& runtime);

    const std::string& trace_path() const { return trace_path_; }
    const std::string& inputs_path() const { return inputs_path_; }

private:
    std::string trace_path_;
    std::string inputs_path_;
    std::ofstream trace_;
    std::ofstream inputs_;
    std::uint32_t last_presentation_handler_ = 0;
};

// The trace of the run when "TOLMO_REPLAY_TRACE" asks for it, in "TOLMO_DEBUG_RUN_DIR".
std::optional<ReplayTrace> open_replay_trace_from_environment(std::uint32_t first_frame);

}  // namespace tolmo
