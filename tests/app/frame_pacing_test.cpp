#include "app/frame_pacing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using tolmo::FramePacer;
using tolmo::kFrameSlotNs;

// A clock that stands still unless told otherwise: each reading may move it on by a fixed step, a
// sleep wakes `oversleep` ns after 2 ms before the deadline, a pause moves it by `pause_step`.
class FakeClock final : public tolmo::FramePacingClock {
public:
    std::int64_t time = 0;
    std::int64_t step_per_read = 0;
    std::int64_t oversleep = 0;
    std::int64_t pause_step = 1000;
    std::vector<std::int64_t> sleeps;  // the deadlines slept towards
    int pauses = 0;

    std::int64_t now_ns() override {
        const std::int64_t now = time;
        time += step_per_read;
        return now;
    }
    void sleep_before_frame_slot(std::int64_t deadline_ns) override {
        sleeps.push_back(deadline_ns);
        time = std::max(time, deadline_ns - tolmo::kWakeMarginNs + oversleep);
    }
    void pause() override {
        ++pauses;
        time += pause_step;
    }
};

constexpr std::int64_t kStart = 1'000'000'000;
constexpr std::int64_t kFirstDue = kStart + kFrameSlotNs;

// A swap of 3 999 us is followed by the wait to the deadline; one of 4 000 us is not, and the grid
// restarts from the clock reading after it.
TEST(FramePacing, SlowSwapSkipsTheWaitFromFourThousandMicroseconds) {
    struct Case {
        std::uint32_t swap_us;
        bool waits;
    };
    for (const Case c : {Case{0, true}, Case{3999, true}, Case{4000, false}, Case{20000, false}}) {
        FakeClock clock;
        clock.time = kStart;
        FramePacer pacer(clock, 0, 0);
        pacer.start();
        clock.time = kStart + 5'000'000;
        EXPECT_EQ(pacer.after_tick(0, c.swap_us, 5000), std::nullopt);
        if (c.waits) {
            EXPECT_EQ(clock.sleeps, std::vector<std::int64_t>{kFirstDue}) << c.swap_us;
            EXPECT_EQ(pacer.deadline(), kFirstDue) << c.swap_us;
            EXPECT_EQ(pacer.next_tick_start(), kFirstDue) << c.swap_us;
        } else {
            EXPECT_TRUE(clock.sleeps.empty()) << c.swap_us;
            EXPECT_EQ(clock.pauses, 0) << c.swap_us;
            EXPECT_EQ(pacer.deadline(), kStart + 5'000'000) << c.swap_us;
            EXPECT_EQ(pacer.next_tick_start(), kStart + 5'000'000) << c.swap_us;
        }
    }
}

// On time and up to 33 333 334 ns late the deadline keeps its grid; later than that it restarts
// from the reading. No wait follows in either case; the next tick starts at a fresh reading.
TEST(FramePacing, LateTicksCatchUpUntilTheRestartLateness) {
    struct Case {
        std::int64_t late_ns;
        std::int64_t deadline;
    };
    const Case cases[] = {
        {0, kFirstDue},
        {1, kFirstDue},
        {33'333'334, kFirstDue},
        {33'333'335, kFirstDue + 33'333'335},
        {100'000'000, kFirstDue + 100'000'000},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        clock.time = kStart;
        FramePacer pacer(clock, 0, 0);
        pacer.start();
        clock.time = kFirstDue + c.late_ns;
        clock.step_per_read = 7;
        EXPECT_EQ(pacer.after_tick(0, 0, 0), std::nullopt);
        EXPECT_EQ(pacer.deadline(), c.deadline) << c.late_ns;
        // The reading after the one that found the tick late.
        EXPECT_EQ(pacer.next_tick_start(), kFirstDue + c.late_ns + 7) << c.late_ns;
        EXPECT_TRUE(clock.sleeps.empty()) << c.late_ns;
        EXPECT_EQ(clock.pauses, 0) << c.late_ns;
    }
}

// More than 3 000 000 ns before the deadline the loop sleeps to 2 ms before it; then, and otherwise
// from the start, it spins to the deadline. The next tick starts at the deadline itself.
TEST(FramePacing, SleepsOnlyWithMoreThanThreeMillisecondsLeftThenSpins) {
    struct Case {
        std::int64_t left_ns;
        bool sleeps;
        int pauses;  // with 1 000 ns per pause
    };
    const Case cases[] = {
        {1, false, 1},
        {3'000'000, false, 3000},
        {3'000'001, true, 2000},
        {16'000'000, true, 2000},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        clock.time = kStart;
        FramePacer pacer(clock, 0, 0);
        pacer.start();
        clock.time = kFirstDue - c.left_ns;
        EXPECT_EQ(pacer.after_tick(0, 0, 0), std::nullopt);
        EXPECT_EQ(clock.sleeps, c.sleeps ? std::vector<std::int64_t>{kFirstDue} : std::vector<std::int64_t>{})
            << c.left_ns;
        EXPECT_EQ(clock.pauses, c.pauses) << c.left_ns;
        EXPECT_EQ(pacer.deadline(), kFirstDue) << c.left_ns;
        EXPECT_EQ(pacer.next_tick_start(), kFirstDue) << c.left_ns;
    }
}

// The largest wake lateness is the last spin reading past the deadline, in whole microseconds, kept
// only with the checks on and from the start frame on.
TEST(FramePacing, WakeLatenessCountsOnlyCheckedFrames) {
    for (const std::uint64_t start_frame : {0u, 1u}) {
        FakeClock clock;
        clock.time = kStart;
        clock.oversleep = 2'000'000 + 1'234'999;
        FramePacer pacer(clock, 1'000'000, start_frame);
        pacer.start();
        clock.time = kStart + 4'000'000;
        EXPECT_EQ(pacer.after_tick(0, 0, 0), std::nullopt);
        EXPECT_EQ(pacer.stats().max_wake_late_us, start_frame == 0 ? 1234u : 0u);
        EXPECT_EQ(pacer.next_tick_start(), kFirstDue);
    }
}

// Runs frame 0 so that frame 1's slot (its start minus frame 0's) is `slot_ns`.
void run_frame_zero_with_slot(FakeClock& clock, FramePacer& pacer, std::int64_t slot_ns) {
    clock.time = kStart;
    pacer.start();
    clock.time = kStart + slot_ns;  // late (not past the restart lateness): the next tick starts here
    ASSERT_EQ(pacer.after_tick(0, 0, 0), std::nullopt);
    pacer.advance();
    ASSERT_EQ(pacer.tick_start() - pacer.previous_tick_start(), slot_ns);
}

// A slot of 25 000 us counts as slow and goes on; 25 001 us ends the run with the slot form of the
// abort line. Frames up to the start frame are not checked.
TEST(FramePacing, SlotOverTwentyFiveMillisecondsAborts) {
    struct Case {
        std::int64_t slot_ns;
        std::uint64_t start_frame;
        std::optional<std::string> line;
        std::uint64_t over17;
    };
    const Case cases[] = {
        {17'000'999, 0, std::nullopt, 0},
        {17'001'000, 0, std::nullopt, 1},
        {25'000'999, 0, std::nullopt, 1},
        {25'001'000, 0, "{\"kind\":\"perf_abort\",\"frame\":1,\"slot_us\":25001,\"work_us\":7}\n", 0},
        {25'001'000, 1, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        FramePacer pacer(clock, 1'000'000, c.start_frame);
        run_frame_zero_with_slot(clock, pacer, c.slot_ns);
        clock.time = pacer.tick_start() + 1'000'000;
        EXPECT_EQ(pacer.after_tick(1, 0, 7), c.line) << c.slot_ns;
        EXPECT_EQ(pacer.stats().over17, c.over17) << c.slot_ns;
        const bool counted = !c.line && c.start_frame == 0;
        EXPECT_EQ(pacer.stats().slot_count, counted ? 1u : 0u) << c.slot_ns;
        EXPECT_EQ(pacer.stats().max_slot_us, counted ? static_cast<std::uint64_t>(c.slot_ns / 1000) : 0u) << c.slot_ns;
    }
    // Without the checks nothing aborts and nothing is counted.
    FakeClock clock;
    FramePacer pacer(clock, 0, 0);
    run_frame_zero_with_slot(clock, pacer, 90'000'000);
    EXPECT_EQ(pacer.after_tick(1, 0, 7), std::nullopt);
    EXPECT_EQ(pacer.stats().slot_count, 0u);
}

// Lateness equal to the threshold goes on; one microsecond more ends the run with the lateness form,
// which carries the current frame rate. Frames before the start frame are not checked.
TEST(FramePacing, LatenessOverTheThresholdAborts) {
    struct Case {
        std::int64_t late_ns;
        std::uint64_t start_frame;
        bool aborts;
    };
    const Case cases[] = {
        {1'000'999, 0, false},
        {1'001'000, 0, true},
        {1'001'000, 1, false},
        {50'000'000, 1, false},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        clock.time = kStart;
        FramePacer pacer(clock, 1000, c.start_frame);
        pacer.start();
        clock.time = kFirstDue + c.late_ns;
        const std::optional<std::string> line = pacer.after_tick(0, 0, 5);
        if (c.aborts) {
            EXPECT_EQ(line, "{\"kind\":\"perf_abort\",\"frame\":0,\"late_us\":" + std::to_string(c.late_ns / 1000) +
                                ",\"work_us\":5,\"fps\":0}\n");
        } else {
            EXPECT_EQ(line, std::nullopt) << c.late_ns;
        }
    }
}

// A run whose ticks fall on the grid: the rate window closes once a tick starts half a second or more
// after it opened, and the summary reports the counted slots.
TEST(FramePacing, SteadyRunMeasuresTheRateAndSummarises) {
    FakeClock clock;
    clock.time = kStart;
    FramePacer pacer(clock, 1'000'000, 0);
    pacer.start();
    std::uint64_t frame = 0;
    for (; frame < 40; ++frame) {
        clock.time = pacer.tick_start() + 4'000'000;
        ASSERT_EQ(pacer.after_tick(frame, 100, 4000), std::nullopt);
        pacer.advance();
        EXPECT_EQ(pacer.tick_start(), kStart + static_cast<std::int64_t>(frame + 1) * kFrameSlotNs);
        if (frame < 30) {
            EXPECT_EQ(pacer.frame_rate(), 0.0) << frame;
        }
    }
    // Frame 30 started 30 slots after the window opened and closed it with 31 ticks.
    const double rate = 31.0 / (30.0 * static_cast<double>(kFrameSlotNs) / 1e9);
    EXPECT_EQ(pacer.frame_rate(), rate);
    EXPECT_EQ(pacer.stats().lowest_fps, rate);
    EXPECT_EQ(pacer.stats().slot_count, 39u);
    EXPECT_EQ(pacer.stats().max_slot_us, 16666u);
    EXPECT_EQ(pacer.summary_line(frame),
              "{\"kind\":\"perf_summary\",\"frames\":40,\"min_fps\":" + tolmo::format_general(rate) +
                  ",\"max_slot_us\":16666,\"over17\":0,\"over25\":0,"
                  "\"max_wake_late_us\":0,\"mean_slot_us\":16666}\n");
}

TEST(FramePacing, SummaryWithoutSlotsShowsTheStartingValues) {
    FakeClock clock;
    FramePacer pacer(clock, 5, 100);
    pacer.start();
    EXPECT_EQ(pacer.summary_line(3),
              "{\"kind\":\"perf_summary\",\"frames\":3,\"min_fps\":1000,\"max_slot_us\":0,\"over17\":0,\"over25\":0,"
              "\"max_wake_late_us\":0,\"mean_slot_us\":0}\n");
}

// After the first present the deadline, the rate window and the tick start move to one reading.
TEST(FramePacing, RestartMovesTheScheduleToNow) {
    FakeClock clock;
    clock.time = kStart;
    FramePacer pacer(clock, 0, 0);
    pacer.start();
    clock.time = kStart + 900'000'000;
    pacer.restart();
    EXPECT_EQ(pacer.deadline(), kStart + 900'000'000);
    EXPECT_EQ(pacer.tick_start(), kStart + 900'000'000);
    clock.time += 1'000'000;
    EXPECT_EQ(pacer.after_tick(0, 0, 0), std::nullopt);
    EXPECT_EQ(pacer.next_tick_start(), kStart + 900'000'000 + kFrameSlotNs);
    EXPECT_EQ(pacer.frame_rate(), 0.0);
}

TEST(FramePacing, GeneralNumberForm) {
    struct Case {
        double value;
        const char* text;
    };
    for (const Case c : {Case{59.94005994, "59.9401"}, Case{1000.0, "1000"}, Case{1e6, "1e+06"}, Case{0.0, "0"},
                         Case{60.0, "60"}, Case{16666.5, "16666.5"}}) {
        EXPECT_EQ(tolmo::format_general(c.value), c.text);
    }
}

// The real clock: a wait to a deadline a little ahead returns at or after it.
TEST(FramePacing, SteadyClockReachesTheDeadline) {
    tolmo::SteadyFramePacingClock clock;
    FramePacer pacer(clock, 0, 0);
    pacer.start();
    ASSERT_EQ(pacer.after_tick(0, 0, 0), std::nullopt);
    EXPECT_GE(clock.now_ns(), pacer.deadline());
}

}  // namespace
