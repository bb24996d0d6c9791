/*
 * Tests the frame flight recorder, which keeps a fixed-size ring of per-frame timings next to
 * running counters and writes them as a JSON report. Each test configures a recorder with a path
 * and a window size and feeds frames through record_frame. It then writes the report to a
 * temporary file and either compares it byte for byte with a golden file or picks values out of
 * its lines. The small text helpers that pick those values depend on the report's fixed
 * indentation. Other tests read the ring and counters directly or call the percentile helper on
 * its own.
 */
#include "app/frame_flight_recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.hpp"

namespace {

using tolmo::FrameFlightRecorder;
using tolmo::Native3dPresentTimings;
using Stages = tolmo::NativeRetailSceneRuntime::PerfStageTimings;
using tolmo_test::read_text_file;
using tolmo_test::TempDir;

// Golden files are read from the source tree, not from the build output.
const std::string kGoldenDir = TOLMO_SOURCE_DIR "/tests/app/golden";

Stages stages_with_total(std::uint64_t total) {
    Stages s;
    s.total_us = total;
    return s;
}

// A tick whose every field differs from the others, derived from `seed`.
void record_rich_tick(FrameFlightRecorder& recorder, std::uint64_t frame, const char* scene, std::uint32_t seed,
                      std::uint32_t total_us) {
    // Each field is the seed plus its own offset, and the present timings start at offset 101.
    // With seeds at least 1000 apart, no two values in the golden report coincide, so a swapped
    // column shows up.
    Stages s;
    s.total_us = seed + 1;
    s.producer_us = seed + 2;
    s.pre_slave_us = seed + 3;
    s.main_loop_us = seed + 4;
    s.m68k_handler_us = seed + 5;
    s.sh2_master_us = seed + 6;
    s.sh2_slave_us = seed + 7;
    s.scene_build_us = seed + 8;
    s.visibility_us = seed + 9;
    s.visibility_wait_us = seed + 10;
    s.owner_us = seed + 11;
    s.decode_us = seed + 12;
    s.native_scene_path = true;
    // This flag alternates with the seed's parity; seed 4001 is odd, which gives the fifth tick
    // false.
    s.producer_records = seed % 2 == 0;
    Native3dPresentTimings p;
    p.geom_prepare = seed + 101;
    p.vertex_upload = seed + 102;
    p.draw_3d = seed + 103;
    p.msaa_resolve = seed + 104;
    p.smaa = seed + 105;
    p.temporal_stability = seed + 106;
    p.gtao = seed + 107;
    p.qz2d_mmpx = seed + 108;
    p.qz2d_continuous = seed + 109;
    p.qz2d_temporal = seed + 110;
    p.final_compose = seed + 111;
    p.overlay = seed + 112;
    p.swap = seed + 113;
    p.present = seed + 114;
    recorder.record_frame(frame, 0x00FF0000u + seed, scene, s, p, total_us);
}

std::string report_of(const FrameFlightRecorder& recorder) {
    TempDir dir;
    recorder.write_report(dir.file("report.json"));
    return read_text_file(dir.file("report.json"));
}

// The entry lines of an array member ("worst_frames", "recent_trace"), without their commas.
std::vector<std::string> array_lines(const std::string& report, const std::string& key) {
    std::vector<std::string> lines;
    // The scan depends on the writer's layout. The key sits at two spaces and its line ends in
    // "[", and each entry is one line at four spaces. The first line without those four spaces
    // ends the scan. An absent key gives an empty list.
    const std::string open = "  \"" + key + "\": [\n";
    std::size_t at = report.find(open);
    if (at == std::string::npos) return lines;
    at += open.size();
    while (at < report.size() && report.compare(at, 4, "    ") == 0) {
        const std::size_t end = report.find('\n', at);
        std::string line = report.substr(at, end - at);
        // Stripping the comma makes the last entry compare like the others.
        if (!line.empty() && line.back() == ',') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The integer value of `key` in one entry line.
std::uint64_t entry_value(const std::string& line, const std::string& key) {
    const std::string pattern = "\"" + key + "\": ";
    const std::size_t at = line.find(pattern);
    // An absent key returns all ones, a value no test expects, so a missing member fails the
    // comparison.
    if (at == std::string::npos) return ~0ull;
    // stoull stops at the first non-digit, so the comma or brace after the number is ignored.
    return std::stoull(line.substr(at + pattern.size()));
}

// Returns the whole header line, indentation and trailing comma included, from the first place the
// pattern occurs; "<absent>" stands for a missing key.
std::string header_line(const std::string& report, const std::string& key) {
    const std::string pattern = "  \"" + key + "\": ";
    const std::size_t at = report.find(pattern);
    if (at == std::string::npos) return "<absent>";
    return report.substr(at, report.find('\n', at) - at);
}

TEST(FlightRecorder, EmptyReportMatchesItsGoldenFile) {
    FrameFlightRecorder recorder;
    // The report goes to an explicit path, so the configured file is never written.
    recorder.configure("unused.json", 300);
    EXPECT_EQ(report_of(recorder), read_text_file(kGoldenDir + "/flight_report_empty.json"));
}

// Six ticks through a window of four, every field distinct, the window wrapped once; totals are
// distinct so that the order of the worst frames is defined.
TEST(FlightRecorder, WholeReportMatchesItsGoldenFile) {
    FrameFlightRecorder recorder;
    // With a window of four, frames 104 and 105 overwrite the slots of 100 and 101. The distinct
    // totals fix the worst-frame order.
    recorder.configure("unused.json", 4);
    record_rich_tick(recorder, 100, "title", 0, 9000);
    record_rich_tick(recorder, 101, "race", 1000, 16667);
    record_rich_tick(recorder, 102, "race", 2000, 16668);
    record_rich_tick(recorder, 103, "scene_handler", 3000, 25001);
    record_rich_tick(recorder, 104, "race", 4001, 20000);
    record_rich_tick(recorder, 105, "unknown_native_handler", 5000, 12345);
    EXPECT_EQ(report_of(recorder), read_text_file(kGoldenDir + "/flight_report_window.json"));
}

TEST(FlightRecorder, WritingTwiceGivesEqualFilesAndLeavesTheRecorderAlone) {
    FrameFlightRecorder recorder;
    TempDir dir;
    recorder.configure(dir.file("default.json"), 3);
    for (std::uint32_t i = 0; i < 5; ++i) record_rich_tick(recorder, i, "race", i * 10, 15000 + i * 1000);
    // An empty path falls back to the configured one; default.json is written this way.
    recorder.write_report("");
    const std::string first = read_text_file(dir.file("default.json"));
    recorder.write_report("");
    EXPECT_EQ(read_text_file(dir.file("default.json")), first);
    EXPECT_FALSE(first.empty());
    // Five ticks through three slots: frames 0-2 fill slots 0-2, frame 3 takes slot 0 and frame 4
    // takes slot 1. That leaves next_slot at 5 % 3 = 2, with filled capped at 3 and all five
    // counted.
    EXPECT_EQ(recorder.next_slot, 2u);
    EXPECT_EQ(recorder.filled, 3u);
    EXPECT_EQ(recorder.total_recorded, 5u);
    EXPECT_EQ(recorder.ring[0].frame, 3u);
    EXPECT_EQ(recorder.ring[1].frame, 4u);
    EXPECT_EQ(recorder.ring[2].frame, 2u);
}

TEST(FlightRecorder, FrameTimeThresholdsAreStrict) {
    struct Case {
        std::uint32_t total_us;
        bool dropped;
        bool over_20ms;
        bool over_25ms;
        std::uint32_t overrun;
    };
    // Every threshold is strictly greater than. Dropped means above 16667 us, and the overrun is
    // total - 16667: 16668 gives 1 and 20000 gives 3333. Above 20000 and above 25000 count
    // separately. The largest 32-bit total gives its overrun without wrapping.
    const Case cases[] = {
        {0, false, false, false, 0},      {16667, false, false, false, 0},
        {16668, true, false, false, 1},   {20000, true, false, false, 3333},
        {20001, true, true, false, 3334}, {25000, true, true, false, 8333},
        {25001, true, true, true, 8334},  {0xFFFFFFFFu, true, true, true, 0xFFFFFFFFu - 16667},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total_us);
        FrameFlightRecorder recorder;
        recorder.configure("unused.json", 2);
        recorder.record_frame(7, 0, "race", Stages{}, Native3dPresentTimings{}, c.total_us);
        EXPECT_EQ(recorder.ring[0].dropped, c.dropped);
        EXPECT_EQ(recorder.dropped_total, c.dropped ? 1u : 0u);
        EXPECT_EQ(recorder.over_20ms_total, c.over_20ms ? 1u : 0u);
        EXPECT_EQ(recorder.over_25ms_total, c.over_25ms ? 1u : 0u);
        const std::string report = report_of(recorder);
        const auto trace = array_lines(report, "recent_trace");
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(entry_value(trace[0], "budget_overrun_us"), c.overrun);
        EXPECT_NE(trace[0].find(c.dropped ? "\"dropped\": true}" : "\"dropped\": false}"), std::string::npos);
        // With a single frame the drop rate is either 100.00 or 0.00, printed with two decimals.
        EXPECT_EQ(header_line(report, "drop_rate_percent"),
                  c.dropped ? "  \"drop_rate_percent\": 100.00," : "  \"drop_rate_percent\": 0.00,");
    }
}

TEST(FlightRecorder, WindowKeepsTheLatestTicksOldestFirst) {
    FrameFlightRecorder recorder;
    // 17000 us is above the budget, so all five frames count as dropped. The window keeps only
    // frames 3, 4 and 5, oldest first.
    recorder.configure("unused.json", 3);
    for (std::uint64_t frame = 1; frame <= 5; ++frame) {
        recorder.record_frame(frame, 0, "race", Stages{}, Native3dPresentTimings{}, 17000);
    }
    const std::string report = report_of(recorder);
    EXPECT_EQ(header_line(report, "total_recorded_frames"), "  \"total_recorded_frames\": 5,");
    EXPECT_EQ(header_line(report, "recent_window_frames"), "  \"recent_window_frames\": 3,");
    EXPECT_EQ(header_line(report, "dropped_frames_total"), "  \"dropped_frames_total\": 5,");
    const auto trace = array_lines(report, "recent_trace");
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(entry_value(trace[0], "frame"), 3u);
    EXPECT_EQ(entry_value(trace[1], "frame"), 4u);
    EXPECT_EQ(entry_value(trace[2], "frame"), 5u);
}

TEST(FlightRecorder, PercentilesInterpolateBetweenNeighbouringRanks) {
    struct Case {
        std::vector<std::uint32_t> series;
        double q;
        double expected;
    };
    // Interpolation is linear at rank q*(n-1) of the sorted series. For {10,20,30,40}, q 0.5 gives
    // rank 1.5 and so 25, and q 0.95 gives rank 2.85 and so 30 + 0.85*10 = 38.5. Unsorted input
    // gives the same result, and an empty series gives 0. Two maximal values give exactly
    // 4294967295, and eleven values at q 0.5 give rank 5 and so 6.
    const Case cases[] = {
        {{10, 20, 30, 40}, 0.5, 25.0},
        {{40, 10, 30, 20}, 0.95, 38.5},
        {{7}, 0.5, 7.0},
        {{7}, 0.95, 7.0},
        {{}, 0.5, 0.0},
        {{0xFFFFFFFFu, 0xFFFFFFFFu}, 0.95, 4294967295.0},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0.5, 6.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(tolmo::flight_percentile(c.series, c.q), c.expected) << c.series.size() << " " << c.q;
    }

    FrameFlightRecorder recorder;
    recorder.configure("unused.json", 8);
    // The same four totals fed through the recorder must show in the report as p50 25.00 and p95
    // 38.50 with two decimals, and max 40 as a whole number.
    for (const std::uint32_t total : {30u, 10u, 40u, 20u}) {
        recorder.record_frame(1, 0, "race", Stages{}, Native3dPresentTimings{}, total);
    }
    EXPECT_NE(report_of(recorder).find("    \"total_frame\": {\"p50\": 25.00, \"p95\": 38.50, \"max\": 40},\n"),
              std::string::npos);
}

TEST(FlightRecorder, WorstFramesAreTheTenLargestTotals) {
    // Twelve distinct totals, all held by a window of 16. With twelve frames only the top ten are
    // listed, in descending order; with four frames all four are listed.
    const std::uint32_t totals[] = {500, 1200, 300, 1100, 900, 100, 1000, 200, 800, 400, 700, 600};
    for (const std::size_t count : {std::size_t{12}, std::size_t{4}}) {
        SCOPED_TRACE(count);
        FrameFlightRecorder recorder;
        recorder.configure("unused.json", 16);
        std::vector<std::uint32_t> expected;
        for (std::size_t i = 0; i < count; ++i) {
            recorder.record_frame(i, 0, "race", Stages{}, Native3dPresentTimings{}, totals[i]);
            expected.push_back(totals[i]);
        }
        std::sort(expected.rbegin(), expected.rend());
        expected.resize(std::min<std::size_t>(count, 10));
        std::vector<std::uint32_t> listed;
        for (const auto& line : array_lines(report_of(recorder), "worst_frames")) {
            listed.push_back(static_cast<std::uint32_t>(entry_value(line, "total_frame_us")));
        }
        EXPECT_EQ(listed, expected);
    }
}

TEST(FlightRecorder, StageCountsKeepTheirLowThirtyTwoBits) {
    FrameFlightRecorder recorder;
    recorder.configure("unused.json", 1);
    Stages s;
    // Stage times are kept as their low 32 bits: 2^32 becomes 0, 2^32 + 7 becomes 7, and all ones
    // becomes 0xFFFFFFFF. The cpu_us entry is taken from total_us.
    s.total_us = 0x1'0000'0000ull;
    s.sh2_master_us = 0x1'0000'0007ull;
    s.decode_us = 0xFFFF'FFFF'FFFF'FFFFull;
    recorder.record_frame(1, 0, "race", s, Native3dPresentTimings{}, 5);
    EXPECT_EQ(recorder.ring[0].cpu_us, 0u);
    EXPECT_EQ(recorder.ring[0].sh2_master_us, 7u);
    EXPECT_EQ(recorder.ring[0].decode_us, 0xFFFFFFFFu);
    const auto trace = array_lines(report_of(recorder), "recent_trace");
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(entry_value(trace[0], "cpu_us"), 0u);
    EXPECT_EQ(entry_value(trace[0], "sh2_master_us"), 7u);
}

TEST(FlightRecorder, DisabledRecorderRecordsAndWritesNothing) {
    TempDir dir;
    FrameFlightRecorder recorder;
    // Setting report_path without configure leaves the recorder disabled. It counts no frame and
    // writes neither the set path nor an explicit one.
    recorder.report_path = dir.file("report.json");
    recorder.record_frame(1, 0, "race", Stages{}, Native3dPresentTimings{}, 20000);
    EXPECT_EQ(recorder.total_recorded, 0u);
    recorder.write_report("");
    recorder.write_report(dir.file("other.json"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("report.json")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.json")));
}

TEST(FlightRecorder, MissingFolderIsCreatedAndAnUnwritableReportSaysSo) {
    TempDir dir;
    FrameFlightRecorder recorder;
    // The artifacts folder does not exist yet; writing the report creates it.
    recorder.configure(dir.file("artifacts/perf_flight_report.json"), 2);
    recorder.record_frame(1, 0, "race", stages_with_total(3), Native3dPresentTimings{}, 100);
    recorder.write_report("");
    EXPECT_NE(read_text_file(dir.file("artifacts/perf_flight_report.json")).find("\"frame\": 1,"), std::string::npos);

    // A folder where the file should be: nothing can be opened there.
    std::filesystem::create_directories(dir.file("taken.json"));
    // An unopenable path is reported as one stderr line naming the path, and write_report returns
    // normally.
    testing::internal::CaptureStderr();
    recorder.write_report(dir.file("taken.json"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "flight recorder: cannot write report " + dir.file("taken.json") + "\n");
}

}  // namespace
