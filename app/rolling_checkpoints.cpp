/*
 * Keeps a bounded ring of visual checkpoint files in a folder. Settings come from the environment
 * or the constructor, which rejects a zero interval or slot count before creating the folder. Each
 * step on an interval multiple writes a temporary file, renames it into place and trims the oldest
 * entries. An empty `folder_` means off, and a publish failure clears it for the rest of the run.
 * Only files published by this object are counted and trimmed; older files in the folder are left
 * alone.
 */
#include "app/rolling_checkpoints.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "app/boot_stream_options.hpp"

namespace tolmo {

namespace {

const char* set_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The system's message when the rename fails, else empty.
std::string rename_file(const std::string& from, const std::string& to) {
    // `errno` is read straight after the failed rename, before any other call can change it.
    return std::rename(from.c_str(), to.c_str()) == 0 ? std::string() : std::string(std::strerror(errno));
}

}  // namespace

RollingCheckpoints::RollingCheckpoints(const std::string& folder, std::uint32_t interval, std::uint64_t slots)
    : interval_(interval), slots_(slots) {
    if (interval == 0 || slots == 0) throw std::runtime_error("TOLMO debug checkpoint interval/slots must be nonzero");
    std::filesystem::create_directories(folder);
    folder_ = folder;
}

RollingCheckpoints RollingCheckpoints::from_environment() {
    const char* folder = set_value("TOLMO_DEBUG_CHECKPOINT_DIR");
    // When the folder is unset, the interval and slot variables are not read at all.
    if (folder == nullptr) return {};
    std::uint32_t interval = kDefaultCheckpointInterval;
    std::uint64_t slots = kDefaultCheckpointSlots;
    if (const char* text = set_value("TOLMO_DEBUG_CHECKPOINT_INTERVAL")) interval = stoul32(text, 10);
    if (const char* text = set_value("TOLMO_DEBUG_CHECKPOINT_SLOTS")) slots = std::stoull(text, nullptr, 10);
    return RollingCheckpoints(folder, interval, slots);
}

void RollingCheckpoints::after_step(const NativeRetailSceneRuntime& runtime, std::uint32_t frame, std::FILE* log) {
    // Frame 0 is a multiple of every interval, so it is always checkpointed when enabled; with
    // interval 60, frames 0, 60 and 120 are saved.
    if (!enabled() || frame % interval_ != 0) return;
    try {
        publish(runtime, frame);
    } catch (const std::exception& e) {
        std::fprintf(log, "[TOLMO][debug-checkpoint] disabled: %s\n", e.what());
        std::fflush(log);
        // With `folder_` empty, `enabled()` is false, so every later call returns at once;
        // `published_` and its files are kept.
        folder_.clear();
    }
}

void RollingCheckpoints::publish(const NativeRetailSceneRuntime& runtime, std::uint32_t frame) {
    const std::string final_path =
        (std::filesystem::path(folder_) / ("frame_" + std::to_string(frame) + ".qzcp")).string();
    // E.g. "frame_120.qzcp.tmp", which becomes "frame_120.qzcp" once renamed.
    const std::string temporary = final_path + ".tmp";
    runtime.save_diagnostic_visual_checkpoint(temporary, frame);

    // A rename replaces an existing file at once; where it refuses (a folder of that name, say), the
    // old entry goes first and the rename is tried once more.
    if (!rename_file(temporary, final_path).empty()) {
        std::error_code ignored;
        std::filesystem::remove(final_path, ignored);
        const std::string error = rename_file(temporary, final_path);
        if (!error.empty()) throw std::runtime_error("unable to publish rolling checkpoint: " + error);
    }

    published_.push_back(final_path);
    // With 10 slots, the eleventh publish removes the first file; a removal error is ignored and
    // the entry is dropped anyway.
    while (published_.size() > slots_) {
        std::error_code ignored;
        std::filesystem::remove(published_.front(), ignored);
        published_.pop_front();
    }
}

}  // namespace tolmo
