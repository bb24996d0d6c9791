#pragma once

// Rolling visual checkpoints of a windowed run ("TOLMO_DEBUG_CHECKPOINT_DIR"): every `interval`
// ticks the machine state is saved as "frame_N.qzcp", and only the last `slots` files are kept, so
// that a run that goes wrong can be restarted shortly before the fault. A failure while saving never
// ends the run: it is reported once and the checkpoints stop.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "scene/native_retail_scene.hpp"

namespace tolmo {

inline constexpr std::uint32_t kDefaultCheckpointInterval = 60;
inline constexpr std::uint64_t kDefaultCheckpointSlots = 10;

class RollingCheckpoints {
public:
    // Off.
    RollingCheckpoints() = default;
    // On, into `folder` (created with its parents). Fails with "TOLMO debug checkpoint
    // interval/slots must be nonzero" for an interval or slot count of 0.
    RollingCheckpoints(const std::string& folder, std::uint32_t interval, std::uint64_t slots);

    // The settings of the environment: on when "TOLMO_DEBUG_CHECKPOINT_DIR" is set and not empty,
    // with "TOLMO_DEBUG_CHECKPOINT_INTERVAL" and "TOLMO_DEBUG_CHECKPOINT_SLOTS" when set and not empty.
    // A value that is no number fails with the conversion's error.
    static RollingCheckpoints from_environment();

    bool enabled() const { return !folder_.empty(); }

    // After the step of `frame`: on a multiple of the interval the checkpoint is written to
    // "<final>.tmp", renamed to its final name (an existing file there removed and the rename tried
    // once more if the first one fails), and the oldest files beyond the slot count are removed. A
    // failure writes "[TOLMO][debug-checkpoint] disabled: " and its message to `log` and turns the
    // checkpoints off; files already published stay.
    void after_step(const NativeRetailSceneRuntime& runtime, std::uint32_t frame, std::FILE* log);

    // The published files, oldest first.
    const std::deque<std::string>& published() const { return published_; }

private:
    void publish(const NativeRetailSceneRuntime& runtime, std::uint32_t frame);

    std::string folder_;
    std::uint32_t interval_ = kDefaultCheckpointInterval;
    std::uint64_t slots_ = kDefaultCheckpointSlots;
    std::deque<std::string> published_;
};

}  // namespace tolmo
