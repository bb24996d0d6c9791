/*
 * Writes the debug snapshot folder. write_debug_snapshot stamps the local time, creates the folder
 * below the base, then writes the input trace, the JSON that debug_snapshot_info and
 * debug_info_json build, and the ready marker, in that order. An exception from the time
 * conversion, the folder creation or a file write is caught there and logged, so callers never see
 * one.
 */
#include "app/debug_snapshot.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/json_object.hpp"
#include "app/stream_output.hpp"
#include "graphics/graphics_settings.hpp"
#include "graphics/visibility_modes.hpp"

namespace tolmo {

namespace {

// The file is truncated on open, so a rewrite drops older content. The stream is checked after
// close, so a failure while flushing on close throws, as well as a failed open or write.
void write_text_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string snapshot_base_from_environment() {
    const char* base = std::getenv("TOLMO_SNAPSHOT_DIR");
    // An empty value counts as unset, so TOLMO_SNAPSHOT_DIR="" also falls back to the default.
    return base != nullptr && *base != '\0' ? base : kDefaultSnapshotDir;
}

std::string snapshot_time_text(std::time_t when) {
    std::tm local{};
    // A null result, for a time outside the representable range, becomes an exception that
    // write_debug_snapshot logs.
    if (::localtime_r(&when, &local) == nullptr) throw std::runtime_error("cannot convert the time to local time");
    char text[32];
    // The format gives 15 characters, inside the 32-byte buffer. For example, 2026-03-14 09:30:05
    // becomes "20260314_093005".
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return std::string(text, length);
}

// Keys appear in the file in the order they are written here.
std::string debug_info_json(const DebugSnapshotInfo& info) {
    std::string out;
    JsonObject doc(out, JsonLayout::indented);
    doc.str("schema", "tolmo.debug-snapshot/v1");
    doc.u("frame", info.frame);
    doc.str("timestamp", info.timestamp);
    doc.str("scene", info.scene);
    doc.u("handler_pc", info.handler_pc);
    doc.str("draw_distance", info.draw_distance);
    // Only native_gpu is named; every other renderer mode is written as "retail".
    doc.str("renderer_mode", info.native_gpu ? "native_gpu" : "retail");
    doc.str("aspect_ratio", presentation_aspect_name(info.aspect));
    doc.str("aa_mode", info.aa_mode);
    doc.u("native3d_width", info.native_width);
    doc.u("native3d_height", info.native_height);
    doc.u("gameplay_input", info.gameplay_input);
    doc.u("total_recorded_frames", info.total_recorded_frames);
    doc.close_line();
    return out;
}

DebugSnapshotInfo debug_snapshot_info(const NativeRetailSceneRuntime& runtime, const Native3dNativeRenderConfig& config,
                                      std::uint32_t frame, const std::string& timestamp,
                                      std::span<const std::uint32_t> recorded_inputs) {
    DebugSnapshotInfo info;
    info.frame = frame;
    info.timestamp = timestamp;
    info.handler_pc = runtime.handler_pc();
    // The scene is looked up from the handler pc just read, so "scene" and "handler_pc" in the
    // JSON agree.
    info.scene = runtime.scene_name(info.handler_pc);
    info.draw_distance = world_visibility_mode_name(runtime.world_visibility_mode);
    info.native_gpu = runtime.renderer() == Native3dRendererMode::native_gpu;
    info.aspect = config.aspect;
    info.aa_mode = native3d_aa_mode_name(config.aa_mode);
    info.native_width = config.width;
    info.native_height = config.height;
    // With no recorded inputs, both the mask and the count are 0.
    info.gameplay_input = recorded_inputs.empty() ? 0 : recorded_inputs.back();
    info.total_recorded_frames = recorded_inputs.size();
    return info;
}

void write_debug_snapshot(const std::string& base, std::time_t now, const NativeRetailSceneRuntime& runtime,
                          const Native3dNativeRenderConfig& config, std::uint32_t frame,
                          std::span<const std::uint32_t> recorded_inputs, std::FILE* log) {
    try {
        const std::string timestamp = snapshot_time_text(now);
        const std::filesystem::path folder =
            std::filesystem::path(base) / ("snapshot_" + timestamp + "_f" + std::to_string(frame));
        // Every missing level is created, and an existing folder is not an error.
        std::filesystem::create_directories(folder);

        std::string inputs;
        // Each line holds one mask in decimal, in recorded order.
        for (const std::uint32_t mask : recorded_inputs) inputs += std::to_string(mask) + '\n';
        write_text_file(folder / "input_trace.txt", inputs);
        write_text_file(folder / "debug_info.json",
                        debug_info_json(debug_snapshot_info(runtime, config, frame, timestamp, recorded_inputs)));
        // Last, so that a folder with this file is complete.
        write_text_file(folder / "snapshot_ready.txt", std::to_string(frame) + '\n');

        std::fprintf(log, "[TOLMO][snapshot] Saved snapshot in %s at frame %u\n", folder.string().c_str(), frame);
        std::fflush(log);
    } catch (const std::exception& e) {
        std::fprintf(log, "[TOLMO][snapshot] Snapshot error: %s\n", e.what());
        std::fflush(log);
    }
}

}  // namespace tolmo
