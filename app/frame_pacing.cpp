/*
 * Implements the 60 Hz pacer. The steady clock reads CLOCK_MONOTONIC, sleeps to an absolute time
 * and spins with the pause instruction, while FramePacer keeps a grid of deadlines in nanoseconds.
 * The driver calls start once, restart after the first present, then after_tick followed by
 * advance for every tick. after_tick picks next_tick_start_ and advance shifts it into
 * tick_start_, so the slot measured in after_tick is the gap between the two previous tick starts.
 * Abort and summary lines are compact JSON objects built into a string.
 */
#include "app/frame_pacing.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <immintrin.h>

namespace tolmo {

std::int64_t SteadyFramePacingClock::now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void SteadyFramePacingClock::sleep_before_frame_slot(std::int64_t deadline_ns) {
    // Waking kWakeMarginNs early leaves the last 2 ms to the spin in after_tick. For example, a
    // deadline of 100 ms gives a wake time of 98 ms: tv_sec 0, tv_nsec 98'000'000.
    const std::int64_t wake = deadline_ns - kWakeMarginNs;
    const timespec at{static_cast<time_t>(wake / 1'000'000'000), static_cast<long>(wake % 1'000'000'000)};
    // An absolute wake time survives being interrupted: the wait simply resumes.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {}
}

void SteadyFramePacingClock::pause() {
    _mm_pause();
}

FramePacer::FramePacer(FramePacingClock& clock, std::uint32_t abort_over_us, std::uint64_t abort_start_frame)
    : clock_(clock), abort_over_us_(abort_over_us), abort_start_frame_(abort_start_frame) {}

void FramePacer::start() {
    deadline_ = clock_.now_ns();
    rate_window_start_ = deadline_;
    // previous and next start equal this one, so the first slot measured after start is zero.
    tick_start_ = clock_.now_ns();
    previous_tick_start_ = tick_start_;
    next_tick_start_ = tick_start_;
    ticks_in_window_ = 0;
    frame_rate_ = 0.0;
    stats_ = FramePacingStats{};
}

// previous_tick_start_, next_tick_start_, ticks_in_window_ and stats_ are kept as they were.
void FramePacer::restart() {
    const std::int64_t now = clock_.now_ns();
    deadline_ = now;
    rate_window_start_ = now;
    tick_start_ = now;
}

std::optional<std::string> FramePacer::after_tick(std::uint64_t frame, std::uint32_t swap_us, std::uint32_t work_us) {
    ++ticks_in_window_;

    if (checks_on() && frame > abort_start_frame_) {
        // This is the length of the tick before this one, as the last advance set it. That is why
        // only frames after abort_start_frame_ are measured: the slot of the first checked frame
        // reaches back before it.
        const auto slot_us = static_cast<std::uint64_t>(tick_start_ - previous_tick_start_) / 1000;
        if (slot_us > kSlotAbortUs) {
            std::string line;
            JsonObject o(line);
            o.str("kind", "perf_abort");
            o.u("frame", frame);
            o.u("slot_us", slot_us);
            o.u("work_us", work_us);
            o.close_line();
            return line;
        }
        if (slot_us > kSlowSlotUs) ++stats_.over17;
        stats_.max_slot_us = std::max(stats_.max_slot_us, slot_us);
        stats_.slot_sum_us += slot_us;
        ++stats_.slot_count;
    }

    // The window runs between tick starts. For example, 30 ticks over a 500 ms window give 30 /
    // 0.5 = 60 fps. lowest_fps starts at 1000, so the first checked window always lowers it.
    const std::int64_t window = tick_start_ - rate_window_start_;
    if (window >= kRateWindowNs) {
        frame_rate_ = static_cast<double>(ticks_in_window_) / (static_cast<double>(window) / 1e9);
        if (checking(frame)) stats_.lowest_fps = std::min(stats_.lowest_fps, frame_rate_);
        rate_window_start_ = tick_start_;
        ticks_in_window_ = 0;
    }

    if (swap_us > kSwapLimitUs) {
        // A slow swap has already waited for the display; the schedule starts again from here.
        deadline_ = clock_.now_ns();
        next_tick_start_ = clock_.now_ns();
        return std::nullopt;
    }

    // The next deadline is one slot after the last deadline, not after now, so small jitter does
    // not pile up on the grid.
    const std::int64_t due = deadline_ + kFrameSlotNs;
    const std::int64_t now = clock_.now_ns();
    if (now == due) {
        deadline_ = due;
        next_tick_start_ = clock_.now_ns();
    } else if (now > due) {
        if (checking(frame)) {
            const auto late_us = static_cast<std::uint64_t>(now - due) / 1000;
            if (late_us > abort_over_us_) {
                std::string line;
                JsonObject o(line);
                o.str("kind", "perf_abort");
                o.u("frame", frame);
                o.u("late_us", late_us);
                o.u("work_us", work_us);
                o.general("fps", frame_rate_);
                o.close_line();
                return line;
            }
        }
        // A small miss is caught up by the following ticks; a large one restarts the grid.
        deadline_ = now - due > kRestartLatenessNs ? now : due;
        next_tick_start_ = clock_.now_ns();
    } else {
        // Sleeping is done only when more than 3 ms remain, and the sleep wakes 2 ms early. The
        // spin then reads the clock until it reaches due. The next tick starts exactly at due, not
        // at the last reading.
        if (due - now > kSleepThresholdNs) clock_.sleep_before_frame_slot(due);
        std::int64_t last = clock_.now_ns();
        while (last < due) {
            clock_.pause();
            last = clock_.now_ns();
        }
        deadline_ = due;
        next_tick_start_ = due;
        if (checking(frame)) {
            stats_.max_wake_late_us = std::max(stats_.max_wake_late_us, static_cast<std::uint64_t>(last - due) / 1000);
        }
    }
    return std::nullopt;
}

void FramePacer::advance() {
    // Must follow after_tick. Otherwise the next slot is measured from stale starts.
    previous_tick_start_ = tick_start_;
    tick_start_ = next_tick_start_;
}

std::string FramePacer::summary_line(std::uint64_t frames) const {
    // With no slots counted, for example with the checks off, the mean is 0.
    const double mean =
        stats_.slot_count == 0 ? 0.0 : static_cast<double>(stats_.slot_sum_us) / static_cast<double>(stats_.slot_count);
    std::string line;
    JsonObject o(line);
    o.str("kind", "perf_summary");
    o.u("frames", frames);
    o.general("min_fps", stats_.lowest_fps);
    o.u("max_slot_us", stats_.max_slot_us);
    o.u("over17", stats_.over17);
    // Written as 0. A checked slot over 25 ms ends the run with an abort line before any summary
    // is written.
    o.u("over25", 0);
    o.u("max_wake_late_us", stats_.max_wake_late_us);
    o.general("mean_slot_us", mean);
    o.close_line();
    return line;
}

}  // namespace tolmo
