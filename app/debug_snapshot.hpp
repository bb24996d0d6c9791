#pragma once

// The F8 debug snapshot of a windowed run: a folder "snapshot_<local time>_f<frame>" holding every
// controller mask of the run so far ("input_trace.txt"), the settings and scene of the moment
// ("debug_info.json") and, written last, "snapshot_ready.txt", which tells a collecting tool that
// the folder is complete.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>

#include "graphics/native_render_config.hpp"
#include "scene/native_retail_scene.hpp"

namespace tolmo {

inline constexpr const char* kDefaultSnapshotDir = "software/diagnostics/inspect";

// The base folder of the snapshots: "TOLMO_SNAPSHOT_DIR" when set and not empty, else the default.
std::string snapshot_base_from_environment();

// `when` in local time as "%Y%m%d_%H%M%S" (20260314_093005).
std::string snapshot_time_text(std::time_t when);

// What "debug_info.json" shows.
struct DebugSnapshotInfo {
    std::uint32_t frame = 0;
    std::string timestamp;
    std::string scene;  // of the handler about to run
    std::uint32_t handler_pc = 0;
    std::string draw_distance;
    bool native_gpu = false;
    Native3dAspectMode aspect = Native3dAspectMode::aspect_4_3;
    std::string aa_mode;
    std::uint32_t native_width = 0;
    std::uint32_t native_height = 0;
    std::uint32_t gameplay_input = 0;
    std::uint64_t total_recorded_frames = 0;
};

std::string debug_info_json(const DebugSnapshotInfo& info);

// The facts of the snapshot taken at `frame` at the time `timestamp`.
DebugSnapshotInfo debug_snapshot_info(const NativeRetailSceneRuntime& runtime, const Native3dNativeRenderConfig& config,
                                      std::uint32_t frame, const std::string& timestamp,
                                      std::span<const std::uint32_t> recorded_inputs);

// Writes the snapshot folder below `base` for the tick `frame`, whose mask is the last of
// `recorded_inputs`, and logs "[TOLMO][snapshot] Saved snapshot in <folder> at frame <frame>" to
// `log`. A failure is logged as "[TOLMO][snapshot] Snapshot error: " and its message; the run goes
// on either way.
void write_debug_snapshot(const std::string& base, std::time_t now, const NativeRetailSceneRuntime& runtime,
                          const Native3dNativeRenderConfig& config, std::uint32_t frame,
                          std::span<const std::uint32_t> recorded_inputs, std::FILE* log);

}  // namespace tolmo
