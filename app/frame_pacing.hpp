#pragma once

// The windowed loop's 60 Hz schedule: after each tick it waits for the tick's deadline (sleeping to
// 2 ms before it, then spinning), measures the frame rate between tick starts and, when asked to,
// watches for slow frames: a slot over 25 ms or a deadline missed by more than the threshold ends the
// run with an abort line; a run that ends normally reports a summary.
//
// Every time comes from the pacing clock in nanoseconds, so the schedule is a function of the clock's
// readings. Its lines are JSON of app/json_object.hpp, rates in the general form (format_general).

#include <cstdint>
#include <optional>
#include <string>

#include "app/json_object.hpp"

namespace tolmo {

inline constexpr std::int64_t kFrameSlotNs = 16'666'667;
inline constexpr std::uint32_t kSwapLimitUs = 3'999;
inline constexpr std::int64_t kRestartLatenessNs = 33'333'334;
inline constexpr std::int64_t kSleepThresholdNs = 3'000'000;
inline constexpr std::int64_t kWakeMarginNs = 2'000'000;
inline constexpr std::int64_t kRateWindowNs = 500'000'000;
inline constexpr std::uint64_t kSlotAbortUs = 25'000;
inline constexpr std::uint64_t kSlowSlotUs = 17'000;

class FramePacingClock {
public:
    virtual ~FramePacingClock() = default;
    virtual std::int64_t now_ns() = 0;
    // Waits until about 2 ms before `deadline_ns`.
    virtual void sleep_before_frame_slot(std::int64_t deadline_ns) = 0;
    // One step of the spin before the deadline.
    virtual void pause() = 0;
};

// The monotonic clock, clock_nanosleep to the wake time and the processor's pause instruction.
class SteadyFramePacingClock final : public FramePacingClock {
public:
    std::int64_t now_ns() override;
    void sleep_before_frame_slot(std::int64_t deadline_ns) override;
    void pause() override;
};

// The slow-frame statistics; kept only while the checks are on.
struct FramePacingStats {
    double lowest_fps = 1000.0;
    std::uint64_t max_slot_us = 0;
    std::uint64_t over17 = 0;
    std::uint64_t slot_sum_us = 0;
    std::uint64_t slot_count = 0;
    std::uint64_t max_wake_late_us = 0;
};

class FramePacer {
public:
    // `abort_over_us` 0 turns the slow-frame checks off; they look at frames from `abort_start_frame`
    // on (slots only after it).
    FramePacer(FramePacingClock& clock, std::uint32_t abort_over_us, std::uint64_t abort_start_frame);

    // Two readings: the first is the first deadline and the start of the first rate window, the
    // second the first tick start.
    void start();
    // After the first present, which may take long: deadline, rate window and tick start become now.
    void restart();

    // After the work of tick `frame`: counts it, closes the rate window when due and waits for the
    // deadline (not after a buffer swap over 3 999 us). Returns the abort line, line feed included,
    // when a slow frame ends the run.
    std::optional<std::string> after_tick(std::uint64_t frame, std::uint32_t swap_us, std::uint32_t work_us);
    // Moves on to the next tick at the start the last after_tick chose.
    void advance();

    // The "perf_summary" line, line feed included, for a run that ends at frame `frames`.
    std::string summary_line(std::uint64_t frames) const;

    bool checks_on() const { return abort_over_us_ != 0; }
    double frame_rate() const { return frame_rate_; }
    const FramePacingStats& stats() const { return stats_; }
    std::int64_t deadline() const { return deadline_; }
    std::int64_t tick_start() const { return tick_start_; }
    std::int64_t previous_tick_start() const { return previous_tick_start_; }
    std::int64_t next_tick_start() const { return next_tick_start_; }

private:
    bool checking(std::uint64_t frame) const { return checks_on() && frame >= abort_start_frame_; }

    FramePacingClock& clock_;
    std::uint32_t abort_over_us_;
    std::uint64_t abort_start_frame_;
    std::int64_t deadline_ = 0;
    std::int64_t tick_start_ = 0;
    std::int64_t previous_tick_start_ = 0;
    std::int64_t next_tick_start_ = 0;
    std::int64_t rate_window_start_ = 0;
    std::uint32_t ticks_in_window_ = 0;
    double frame_rate_ = 0.0;
    FramePacingStats stats_;
};

}  // namespace tolmo
