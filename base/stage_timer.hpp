#pragma once
// Wall-clock timing of the stages of a frame, reported in whole microseconds.

#include <chrono>
#include <cstdint>

namespace tolmo {

// Whole microseconds from `start` until now.
inline std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

// Adds the elapsed time to a stage field on every way out, only while stage timing is on.
class StageTimer {
public:
    StageTimer(bool enabled, std::uint64_t& field) : field_(enabled ? &field : nullptr) {
        if (field_ != nullptr) start_ = std::chrono::steady_clock::now();
    }
    ~StageTimer() {
        if (field_ != nullptr) *field_ += micros_since(start_);
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    std::uint64_t* field_;
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace tolmo
