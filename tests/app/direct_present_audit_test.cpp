/*
 * Checks the direct-present audit in two ways: tables drive the tick-flag, step-switch,
 * capture-path and report-line functions directly, and full boot-stream runs are driven through
 * the stream loop. Each run is set up from a command line, and its GPU renderer is then swapped
 * for a recording double whose shared log keeps every call. Input lines go to `run_stream_loop`
 * through temporary files. The tests then check the order of presentation calls, the capture
 * files, the audit report and the flight recorder. The last test checks that `read_input_line`
 * goes on reading after a signal interrupts its wait.
 */
#include "app/direct_present_audit.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/boot_stream_setup.hpp"
#include "app/stream_loop.hpp"
#include "direct_present_report.hpp"
#include "json_reader.hpp"
#include "program_runner.hpp"
#include "scoped_variable.hpp"
#include "support/error_text.hpp"
#include "support/recording_gpu_backend.hpp"

namespace {

using tolmo::BootStreamOptions;
using tolmo::BootStreamRun;
using tolmo::DirectPresentTick;
using tolmo::StreamStepSwitches;
using tolmo_test::JsonReader;
using tolmo_test::JsonValue;
using tolmo_test::ScopedVariable;
using tolmo_test::TempDir;

// ---- A run on a recording renderer ----

std::unique_ptr<BootStreamRun> set_up(std::vector<std::string> args) {
    // Every run gets the same fixed leading arguments: program name, subcommand, fixture ROM,
    // native-gpu renderer, auto backend, 320x180 resolution and balanced draw distance. Each
    // test's own flags come after them.
    args.insert(args.begin(),
                {"tolmo-native", "boot-stream", "--rom", tolmo_test::fixture_rom(), "--renderer", "native-gpu",
                 "--native3d-backend", "auto", "--native3d-resolution", "320x180", "--draw-distance", "balanced"});
    // `argv` points into the buffers of `args`, which live until this function returns. The final
    // null entry is not counted in argc.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return tolmo::set_up_boot_stream(static_cast<int>(args.size()), argv.data());
}

// One "0" line per tick: `masks(10)` drives ten ticks.
std::string masks(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "0\n";
    return text;
}

// Each run is a real boot-stream set-up whose renderer writes to `gpu_` instead of a display.
class DirectPresentCapture : public ::testing::Test {
protected:
    // The run as set up by the program, its renderer replaced by the recording double. The run must
    // not begin presentation during its set-up: without a display the renderer has no backend.
    void set_up_run(std::vector<std::string> args) {
        // `gpu_` is shared with every double made from it, so calls pile up across runs until a
        // test clears them.
        run_ = set_up(std::move(args));
        run_->runtime->gpu_renderer = tolmo::testing::recording_gpu_renderer(gpu_);
    }

    // Runs the loop over `input`; returns what it wrote.
    std::string run_loop(const std::string& input) {
        // The loop reads `in` from its start, hence the rewind. The `ftell` on `out` before its
        // rewind gives the number of bytes the loop wrote.
        std::FILE* in = std::tmpfile();
        std::FILE* out = std::tmpfile();
        std::fwrite(input.data(), 1, input.size(), in);
        std::rewind(in);
        // A failed tick still returns 0: the tests show failures end the stream with a stop line,
        // not with a non-zero result.
        EXPECT_EQ(tolmo::run_stream_loop(*run_, in, out), 0);
        std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
        std::rewind(out);
        EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
        std::fclose(in);
        std::fclose(out);
        return text;
    }

    // The presentation calls in order, without status texts and prefetches.
    std::vector<std::string> presentation_calls() const {
        // Only the five presentation operations are kept, so expected lists are not thrown off by
        // other recorded calls.
        std::vector<std::string> calls;
        for (const auto& call : gpu_->calls) {
            if (call.operation == "begin_direct_present" || call.operation == "warm_direct_temporal_2d" ||
                call.operation == "present_direct" || call.operation == "capture_direct_present" ||
                call.operation == "reset_direct_present_diagnostic_state") {
                calls.push_back(call.operation);
            }
        }
        return calls;
    }

    // The output folder, and the two variables held with no value, last for the whole test.
    TempDir dir_{TOLMO_TEST_OUTPUT_DIR};
    ScopedVariable recorder_{"TOLMO_FLIGHT_RECORDER", std::nullopt};
    ScopedVariable config_{"TOLMO_CONFIG", std::nullopt};
    // The log outlives each `run_`, so a test can replace the run and still read or clear what was
    // recorded.
    std::shared_ptr<tolmo::testing::RecordingGpuLog> gpu_ = std::make_shared<tolmo::testing::RecordingGpuLog>();
    std::unique_ptr<BootStreamRun> run_;
};

// ---- Tick flags ----

struct AuditSettings {
    std::vector<std::int64_t> capture_frames;
    // A warm-up of -1 means none; with capture frames and no warm-up, every tick presents.
    std::int64_t warmup = -1;
    bool scene_only = false;
    std::int64_t start_frame = 0;
    bool audit = true;
};

// Builds the options the way the command-line flags would. The audit path is set only when `audit`
// is true, and the capture windows come from the frames and the warm-up.
BootStreamOptions audit_options(const AuditSettings& s) {
    BootStreamOptions o;
    if (s.audit) o.direct_present_audit = "audit.json";
    o.capture_frames = s.capture_frames;
    if (!s.capture_frames.empty()) o.capture_dir = "caps";
    o.capture_warmup = s.warmup;
    o.capture_windows = tolmo::build_capture_windows(s.capture_frames, s.warmup);
    o.scene_only_warmup = s.scene_only;
    o.direct_present_start_frame = s.start_frame;
    return o;
}

// One entry of a run: a tick of `frame`, or a checkpoint command that moves the run to `frame`.
struct Entry {
    // For a checkpoint, `frame` only describes where the command takes the run; the table loop
    // does not pass it to the tick function.
    std::int64_t frame = 0;
    bool checkpoint = false;
};
Entry tick(std::int64_t frame) {
    return {frame, false};
}
Entry load(std::int64_t frame) {
    return {frame, true};
}

// "P" present, "W" warm-up, "-" neither, then "+b" for a begin and "+r" for a reset; a checkpoint
// command gives "@r" when it resets, else "@-".
std::string code_of(const DirectPresentTick& t) {
    // A tick never presents and warms up at once, so checking `present` first loses nothing.
    std::string code = t.present ? "P" : t.warm_up ? "W" : "-";
    if (t.begin) code += "+b";
    if (t.reset) code += "+r";
    return code;
}

// For example, capture frames {5, 6} with warm-up 10 form the window {0, 6}, because 5 - 10 is
// clamped to 0. With scene-only warm-up, ticks 0 to 4 warm up and 5 and 6 present. In the
// checkpoint case, warm-up 2 gives the window {3, 6}. Jumping into tick 4 begins without a reset,
// and only the window's own first frame, 3, resets.
TEST_F(DirectPresentCapture, TickFlagsTable) {
    struct Case {
        const char* name;
        AuditSettings settings;
        bool begins_at_set_up;
        std::vector<Entry> entries;
        std::vector<std::string> codes;
    };
    const Case cases[] = {
        {"window {0,6} with scene-only warm-up",
         {{5, 6}, 10, true},
         false,
         {tick(0), tick(1), tick(2), tick(3), tick(4), tick(5), tick(6), tick(7), tick(8)},
         {"W+b", "W", "W", "W", "W", "P", "P", "-", "-"}},
        {"window {0,6} without scene-only warm-up",
         {{5, 6}, 10, false},
         false,
         {tick(0), tick(1), tick(4), tick(5), tick(6), tick(7)},
         {"P+b", "P", "P", "P", "P", "-"}},
        {"warm-up 0: the windows hold only capture frames",
         {{3, 4, 8}, 0, true},
         false,
         {tick(0), tick(2), tick(3), tick(4), tick(5), tick(7), tick(8), tick(9)},
         {"-", "-", "P+b", "P", "-", "-", "P+r", "-"}},
        {"a later window resets at its first frame",
         {{5, 20}, 10, true},
         false,
         {tick(0), tick(4), tick(5), tick(6), tick(9), tick(10), tick(11), tick(19), tick(20), tick(21)},
         {"W+b", "W", "P", "-", "-", "W+r", "W", "W", "P", "-"}},
        {"start frame 100 without windows",
         {{}, -1, false, 100},
         false,
         {tick(0), tick(99), tick(100), tick(101), tick(500)},
         {"-", "-", "P+b", "P", "P"}},
        {"start frame 0 without windows begins at set-up",
         {{}, -1, false, 0},
         true,
         {tick(0), tick(1), load(10), tick(10)},
         {"P", "P", "@r", "P"}},
        {"capture frames without a warm-up present every tick",
         {{5}, -1, true, 0},
         true,
         {tick(0), tick(5), tick(6)},
         {"P", "P", "P"}},
        {"a checkpoint command into a window",
         {{5, 6}, 2, false},
         false,
         {tick(0), load(4), tick(4), tick(5), load(4), tick(4), load(2), tick(2), tick(3)},
         {"-", "@-", "P+b", "P", "@r", "P", "@r", "-", "P+r"}},
        {"no audit", {{}, -1, false, 0, false}, false, {tick(0), tick(1)}, {"-", "-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BootStreamOptions o = audit_options(c.settings);
        // `started` is seeded with whether presentation began at set-up, and the loop below
        // follows it the way the run would.
        bool started = tolmo::direct_present_begins_at_set_up(o);
        EXPECT_EQ(started, c.begins_at_set_up);
        std::vector<std::string> codes;
        for (const Entry& e : c.entries) {
            if (e.checkpoint) {
                // A checkpoint command resets only once presentation has begun, so its code
                // depends on `started` alone.
                codes.push_back(started ? "@r" : "@-");
                continue;
            }
            const DirectPresentTick t = tolmo::direct_present_tick(o, e.frame, started);
            // The two flags must never be true together, whatever the frame.
            EXPECT_FALSE(t.present && t.warm_up) << e.frame;
            // Once a tick begins, `started` stays true, so no later tick in the case may begin
            // again.
            started = started || t.begin;
            codes.push_back(code_of(t));
        }
        EXPECT_EQ(codes, c.codes);
    }
}

// The picture is made on present, warm-up and composite-dump ticks even without RGB output; the
// native scene is skipped only outside them, and only with fast-forward.
TEST_F(DirectPresentCapture, StepSwitchesTable) {
    struct Case {
        const char* name;
        bool rgb;
        bool external_control;
        bool fast_forward;
        std::int64_t composite_frame;  // -1: no composite dump
        std::int64_t frame;
        DirectPresentTick tick;
        StreamStepSwitches want;
    };
    // The fields go present, then warm-up. The two false fields after them are the other tick
    // flags, left off for these cases.
    const DirectPresentTick none{};
    const DirectPresentTick present{true, false, false, false};
    const DirectPresentTick warm{false, true, false, false};
    const Case cases[] = {
        {"picture on", true, false, false, -1, 3, none, {true, false}},
        {"--no-rgb", false, false, false, -1, 3, none, {false, false}},
        {"--no-rgb, fast-forward", false, false, true, -1, 3, none, {false, true}},
        {"--no-rgb, present tick", false, false, false, -1, 3, present, {true, false}},
        {"--no-rgb, fast-forward, present tick", false, false, true, -1, 3, present, {true, false}},
        {"--no-rgb, fast-forward, warm-up tick", false, false, true, -1, 3, warm, {true, false}},
        {"picture on, fast-forward", true, false, true, -1, 3, none, {true, true}},
        {"--no-rgb, composite frame", false, false, false, 3, 3, none, {true, false}},
        {"--no-rgb, other than the composite frame", false, false, false, 3, 4, none, {false, false}},
        {"external control", true, true, false, -1, 3, none, {false, false}},
        {"external control, present tick", true, true, false, -1, 3, present, {true, false}},
    };
    for (const Case& c : cases) {
        BootStreamOptions o;
        o.rgb = c.rgb;
        o.external_control_stream = c.external_control;
        o.fast_forward_scene = c.fast_forward;
        // A composite dump asks for the picture only on its frame: frame 3 with dump frame 3 gives
        // a picture, frame 4 does not.
        if (c.composite_frame >= 0) {
            o.native_composite_dump_ppm = "composite.ppm";
            o.native_dump_frame = c.composite_frame;
        }
        EXPECT_EQ(tolmo::stream_step_switches(o, c.frame, c.tick), c.want) << c.name;
    }
}

// The number is zero-padded to four digits but never cut: 12345 keeps all five digits.
TEST_F(DirectPresentCapture, CapturePathsHaveAtLeastFourDigits) {
    EXPECT_EQ(tolmo::direct_present_capture_path("caps", 7), "caps/frame_0007.ppm");
    EXPECT_EQ(tolmo::direct_present_capture_path("caps", 0), "caps/frame_0000.ppm");
    EXPECT_EQ(tolmo::direct_present_capture_path("caps", 1234), "caps/frame_1234.ppm");
    EXPECT_EQ(tolmo::direct_present_capture_path("a/b", 12345), "a/b/frame_12345.ppm");
}

TEST_F(DirectPresentCapture, AuditLineMembersInOrder) {
    // The counters are read back as frames 3, redraws 2, total 300, max 150 and captures 2. Scene
    // reuses are derived as 3 - 2 = 1. Capture frames {5, 20} with warm-up 10 make two windows,
    // {0, 5} and {10, 20}.
    const tolmo::DirectPresentAuditCounters counters{3, 2, 300, 150, 2};
    EXPECT_EQ(tolmo::direct_present_audit_line(counters, "opengl llvmpipe", audit_options({{5, 20}, 10, true})),
              "{\"schema\":\"tolmo.native3d-br2-direct/v1\",\"status\":\"PASS\",\"frames\":3,\"scene_redraws\":2,"
              "\"scene_reuses\":1,\"present_total_us\":300,\"present_max_us\":150,\"diagnostic_captures\":2,"
              "\"renderer_backend\":\"opengl llvmpipe\",\"windowed_capture\":true,\"capture_warmup_frames\":10,"
              "\"capture_windows\":2,\"readback_in_product_path\":false}\n");
    // With zero counters and no windows, windowed_capture is false, and the unset warm-up of -1 is
    // reported as 0 frames.
    EXPECT_EQ(tolmo::direct_present_audit_line({}, "retail", audit_options({{}, -1, false, 100})),
              "{\"schema\":\"tolmo.native3d-br2-direct/v1\",\"status\":\"PASS\",\"frames\":0,\"scene_redraws\":0,"
              "\"scene_reuses\":0,\"present_total_us\":0,\"present_max_us\":0,\"diagnostic_captures\":0,"
              "\"renderer_backend\":\"retail\",\"windowed_capture\":false,\"capture_warmup_frames\":0,"
              "\"capture_windows\":0,\"readback_in_product_path\":false}\n");
}

// ---- The stream loop with the audit ----

// Window {0, 6} with scene-only warm-up over ten ticks: five warm-ups, two presents each captured,
// and one report line; each present's timings reach the flight recorder with its tick.
TEST_F(DirectPresentCapture, ScenesOnlyWindowWarmsPresentsCapturesAndReports) {
    const std::string audit = dir_.file("audit.json");
    const std::string caps = dir_.file("caps");
    set_up_run({"--direct-present-audit", audit, "--direct-present-capture-dir", caps,
                "--direct-present-capture-frames", "5,6", "--direct-present-capture-warmup", "10",
                "--direct-present-scene-only-warmup", "--no-rgb", "--perf-flight-recorder", dir_.file("flight.json")});
    EXPECT_FALSE(run_->direct_present.started()) << "a run with capture windows begins at its first window";
    // Each of the two presents takes 1234 microseconds, so the report should show a total of 2468
    // and a maximum of 1234.
    gpu_->present_microseconds = 1234;
    gpu_->present_timings.swap = 7;
    gpu_->present_timings.present = 1234;

    // Ten input lines give eleven output lines.
    const std::string out = run_loop(masks(10));
    EXPECT_EQ(tolmo_test::split_lines(out).size(), 11u) << out;
    // The begin comes on tick 0, followed by five warm-ups for ticks 0 to 4. Ticks 5 and 6 are
    // both capture frames, so each present is followed by its capture.
    const std::vector<std::string> expected = {
        "begin_direct_present",    "warm_direct_temporal_2d", "warm_direct_temporal_2d", "warm_direct_temporal_2d",
        "warm_direct_temporal_2d", "warm_direct_temporal_2d", "present_direct",          "capture_direct_present",
        "present_direct",          "capture_direct_present",
    };
    EXPECT_EQ(presentation_calls(), expected);
    // The warm-ups and presents get the step's picture although the stream writes none.
    for (const auto* call : gpu_->of("present_direct")) EXPECT_EQ(call->retail_rgb.size(), 215040u);
    for (const auto* call : gpu_->of("warm_direct_temporal_2d")) EXPECT_EQ(call->retail_rgb.size(), 215040u);

    for (const char* name : {"frame_0005.ppm", "frame_0006.ppm"}) {
        // Each capture holds only a PPM header with width and height 0, as the double provides.
        EXPECT_EQ(tolmo_test::read_text_file(caps + "/" + name), "P6\n0 0\n255\n") << name;
    }
    const JsonValue report = tolmo_test::read_direct_present_report(audit);
    EXPECT_EQ(report["frames"].u(), 2u);
    // Every present either redraws the scene or reuses it, so the two counts add up to the frame
    // count.
    EXPECT_EQ(report["scene_redraws"].u() + report["scene_reuses"].u(), 2u);
    EXPECT_GE(report["scene_redraws"].u(), 1u) << "the first present after the begin redraws";
    EXPECT_EQ(report["present_total_us"].u(), 2468u);
    EXPECT_EQ(report["present_max_us"].u(), 1234u);
    EXPECT_EQ(report["diagnostic_captures"].u(), 2u);
    EXPECT_EQ(report["renderer_backend"].text, "recording double");
    EXPECT_TRUE(report["windowed_capture"].boolean);
    EXPECT_EQ(report["capture_warmup_frames"].u(), 10u);
    // Frames 5 and 6 with warm-up 10 fall into one window.
    EXPECT_EQ(report["capture_windows"].u(), 1u);
    EXPECT_FALSE(report["readback_in_product_path"].boolean);

    const tolmo::FrameFlightRecorder& recorder = run_->flight_recorder;
    // One record per tick. Only ticks 5 and 6 carry present timings; the warm-up ticks keep zero.
    ASSERT_EQ(recorder.filled, 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        const tolmo::FlightRecord& record = recorder.ring[i];
        const bool presented = record.frame == 5 || record.frame == 6;
        EXPECT_EQ(record.present_timings.present, presented ? 1234u : 0u) << record.frame;
        EXPECT_EQ(record.present_timings.swap, presented ? 7u : 0u) << record.frame;
    }
}

// A present that finds the window closed ends the stream with its stop line and no report; so does
// any other failed tick.
TEST_F(DirectPresentCapture, ClosedWindowOrFailedTickWritesNoReport) {
    const std::string audit = dir_.file("audit.json");
    // Start frame 2 with suppressed visual ticks: ticks 0 and 1 write no line, and the first
    // present, at tick 2, finds the window closed.
    set_up_run({"--direct-present-audit", audit, "--direct-present-start-frame", "2", "--suppress-visual-ticks"});
    gpu_->visible = false;
    std::vector<std::string> lines = tolmo_test::split_lines(run_loop(masks(5)));
    ASSERT_EQ(lines.size(), 2u);
    const JsonValue stop = JsonReader::parse(lines[1]);
    EXPECT_EQ(stop["kind"].text, "stop");
    EXPECT_EQ(stop["frame"].u(), 2u);
    EXPECT_EQ(stop["reason"].text, "Native3D direct audit presentation closed unexpectedly");
    // A stream that stopped early leaves no audit report behind.
    EXPECT_FALSE(std::filesystem::exists(audit));

    gpu_->visible = true;
    gpu_->calls.clear();
    set_up_run({"--direct-present-audit", audit, "--direct-present-start-frame", "1", "--suppress-visual-ticks"});
    // Ticks 1 and 2 present; then "bad" fails to parse. The reason is the parse exception's text,
    // "stoul".
    lines = tolmo_test::split_lines(run_loop("0\n0\n0\nbad\n"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(JsonReader::parse(lines[1])["reason"].text, "stoul");
    EXPECT_EQ(gpu_->of("present_direct").size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(audit));

    // The same run to the end of its input writes it.
    set_up_run({"--direct-present-audit", audit, "--direct-present-start-frame", "1", "--suppress-visual-ticks"});
    // Three good lines and then end of input: the loop finishes normally and only then writes the
    // report.
    run_loop("0\n0\n0\n");
    EXPECT_TRUE(std::filesystem::exists(audit));
}

// A checkpoint command resets the diagnostic state once presentation has begun; the tick it jumps to
// inside a window presents without the window's reset.
TEST_F(DirectPresentCapture, CheckpointCommandIntoAWindow) {
    const std::string checkpoint = dir_.file("frame3.qzcp");
    // Capture frames {5, 6} with warm-up 2 make the window {3, 6}. Without scene-only warm-up, the
    // whole window presents.
    const std::vector<std::string> args = {"--direct-present-audit",          dir_.file("audit.json"),
                                           "--direct-present-capture-dir",    dir_.file("caps"),
                                           "--direct-present-capture-frames", "5,6",
                                           "--direct-present-capture-warmup", "2",
                                           "--suppress-visual-ticks"};
    std::vector<std::string> saving = args;
    saving.insert(saving.end(), {"--visual-checkpoint-save", checkpoint, "--visual-checkpoint-save-frame", "3"});
    set_up_run(saving);
    // Ticks 0 to 4 run and save the checkpoint at frame 3. The load goes back to frame 4, and the
    // final "0" runs tick 4 again, so the run ends at frame 5. Frames 5 and 6 are never reached,
    // so nothing is captured.
    run_loop(masks(5) + "@visual-checkpoint-load " + checkpoint + "\n0\n");
    std::vector<std::string> expected = {
        "begin_direct_present",
        "present_direct",                         // tick 3, the window's first
        "present_direct",                         // tick 4
        "reset_direct_present_diagnostic_state",  // the command, back to frame 4
        "present_direct",                         // tick 4 again, no window reset
    };
    EXPECT_EQ(presentation_calls(), expected);
    EXPECT_EQ(run_->frame, 5u);

    // Before presentation begins the command resets nothing; the jump's tick begins it.
    gpu_->calls.clear();
    // This second run reuses the checkpoint file saved by the first, so the order of the two
    // halves matters.
    set_up_run(args);
    run_loop("0\n@visual-checkpoint-load " + checkpoint + "\n0\n");
    expected = {"begin_direct_present", "present_direct"};
    EXPECT_EQ(presentation_calls(), expected);
}

// An audit that presents from the first tick begins during the set-up; the loop then begins no more.
TEST_F(DirectPresentCapture, BegunAtSetUpPresentsEveryTick) {
    // Start frame 1 keeps presentation from beginning during `set_up_run`. Changing the option to
    // 0 and calling `set_up` again then begins it on the recording double.
    set_up_run({"--direct-present-audit", dir_.file("audit.json"), "--direct-present-start-frame", "1",
                "--suppress-visual-ticks"});
    EXPECT_FALSE(run_->direct_present.started());
    BootStreamOptions& o = run_->options;
    o.direct_present_start_frame = 0;
    run_->direct_present.set_up(o, *run_->runtime);
    EXPECT_TRUE(run_->direct_present.started());
    EXPECT_EQ(presentation_calls(), std::vector<std::string>{"begin_direct_present"});
    // Three ticks, each presenting. There are no capture frames, so the diagnostic captures stay
    // at 0.
    run_loop(masks(3));
    const std::vector<std::string> expected = {"begin_direct_present", "present_direct", "present_direct",
                                               "present_direct"};
    EXPECT_EQ(presentation_calls(), expected);
    EXPECT_EQ(run_->direct_present.counters().presented_frames, 3u);
    EXPECT_EQ(run_->direct_present.counters().diagnostic_captures, 0u);
}

// "--direct-present-capture-ppm" reads back the present of the dump frame; a capture that cannot be
// opened ends the stream with its path, and an audit report that cannot be opened leaves the loop.
TEST_F(DirectPresentCapture, CaptureOfTheDumpFrameAndOpenFailures) {
    const std::string capture = dir_.file("dump_frame.ppm");
    const std::vector<std::string> args = {"--direct-present-audit",       dir_.file("audit.json"),
                                           "--direct-present-start-frame", "1",
                                           "--native3d-dump-frame",        "2",
                                           "--suppress-visual-ticks"};
    std::vector<std::string> legacy = args;
    legacy.insert(legacy.end(), {"--direct-present-capture-ppm", capture});
    // Start frame 1 and dump frame 2 over ticks 0 to 3: ticks 1, 2 and 3 present, and only tick 2
    // is read back.
    set_up_run(legacy);
    run_loop(masks(4));
    EXPECT_EQ(tolmo_test::read_text_file(capture), "P6\n0 0\n255\n");
    EXPECT_EQ(run_->direct_present.counters().presented_frames, 3u);
    EXPECT_EQ(run_->direct_present.counters().diagnostic_captures, 1u);
    // `write_ppm` throws with the path when its folder is missing; nothing is written.
    EXPECT_EQ(tolmo::testing::error_text<std::runtime_error>(
                  [&] { run_->direct_present.write_ppm(dir_.file("none/x.ppm"), run_->options, *run_->runtime); }),
              "unable to open direct-present PPM output: " + dir_.file("none/x.ppm"));

    const std::string caps = dir_.file("caps");
    std::vector<std::string> listed = {"--direct-present-audit",          dir_.file("audit.json"),
                                       "--direct-present-capture-dir",    caps,
                                       "--direct-present-capture-frames", "1",
                                       "--direct-present-start-frame",    "1",
                                       "--suppress-visual-ticks"};
    set_up_run(listed);
    // The capture folder is removed after set-up, so the capture of frame 1 fails during the loop.
    // Its message becomes the stop line's reason, with the four-digit file name.
    std::filesystem::remove_all(caps);
    const std::vector<std::string> lines = tolmo_test::split_lines(run_loop(masks(3)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(JsonReader::parse(lines[1])["reason"].text,
              "unable to open direct-present PPM output: " + caps + "/frame_0001.ppm");

    std::vector<std::string> unwritable = args;
    // The audit path is placed in a folder that does not exist. Unlike a failed capture, this
    // throws out of `run_stream_loop` instead of writing a stop line.
    unwritable[1] = dir_.file("none/audit.json");
    set_up_run(unwritable);
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(tolmo::testing::error_text<std::runtime_error>([&] { tolmo::run_stream_loop(*run_, in, out); }),
              "unable to open direct presentation audit report");
    std::fclose(in);
    std::fclose(out);
}

// ---- Waiting for input ----

volatile std::sig_atomic_t g_interrupts = 0;

// The scheduler state letter of thread `tid` of this process ('S' while it sleeps in a read).
char thread_state(pid_t tid) {
    // The state letter comes two characters after the last ')'. `rfind` is used because the thread
    // name inside the parentheses may itself contain ')'. '?' is returned when the text is too
    // short.
    const std::string stat = tolmo_test::read_text_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// SIGTERM closes the window through a handler that does not restart the read it interrupts; the
// stream reads on, so that the next tick's present finds the window closed.
TEST_F(DirectPresentCapture, SignalWhileWaitingForInputIsNoEndOfInput) {
    // SIGUSR1 is sent to this thread alone with `pthread_kill`, so the interrupted call is the
    // read below.
    struct sigaction action {};
    action.sa_handler = [](int) { g_interrupts = g_interrupts + 1; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the read fails with EINTR
    struct sigaction previous {};
    // The previous action is kept so that it can be restored at the end of the test.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* in = ::fdopen(fds[0], "r");
    ASSERT_NE(in, nullptr);

    // The feeder must signal the reading thread, so it captures this thread's handle and id before
    // starting.
    const pthread_t reader = ::pthread_self();
    const pid_t reader_tid = ::gettid();
    std::thread feeder([&] {
        // Bounded: a reader not yet asleep is interrupted before its read, which proves less but
        // must pass as well.
        for (int i = 0; i < 10000 && thread_state(reader_tid) != 'S'; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::pthread_kill(reader, SIGUSR1);
        // "5" is written only after the handler has run, so the line can be returned only if the
        // read goes on after EINTR.
        for (int i = 0; i < 10000 && g_interrupts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(::write(fds[1], "5\n", 2), 2);
        ::close(fds[1]);
    });
    std::string line;
    // A successful read gives the line without its newline.
    const bool got = tolmo::read_input_line(in, line);
    feeder.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(line, "5");
    EXPECT_EQ(g_interrupts, 1);
    // The write end is closed after "5\n", so the next read must report end of input.
    EXPECT_FALSE(tolmo::read_input_line(in, line)) << "the end of input is still one";
    std::fclose(in);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
