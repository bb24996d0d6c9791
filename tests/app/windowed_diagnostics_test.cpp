#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/audio_timing_report.hpp"
#include "app/boot_stream_setup.hpp"
#include "app/debug_snapshot.hpp"
#include "app/replay_trace.hpp"
#include "app/rolling_checkpoints.hpp"
#include "app/windowed_loop.hpp"
#include "json_reader.hpp"
#include "program_runner.hpp"
#include "scoped_variable.hpp"
#include "support/error_text.hpp"
#include "windowed_diagnostics_keys.hpp"
#include "windowed_loop_fakes.hpp"

namespace {

namespace fs = std::filesystem;
using tolmo::AudioTimingCounts;
using tolmo::BootStreamRun;
using tolmo::RollingCheckpoints;
using tolmo_test::FakeWindow;
using tolmo_test::JsonReader;
using tolmo_test::JsonValue;
using tolmo_test::lines_of;
using tolmo_test::LoopClock;
using tolmo_test::read_text_file;
using tolmo_test::ScopedVariable;
using tolmo_test::set_up_fixture_run;
using tolmo_test::TempDir;

// The message of the standard runtime error that `action` throws, or what it did instead.
std::string message_of(const std::function<void()>& action) {
    return tolmo::testing::error_text<std::runtime_error>(action);
}

// The message of any standard exception, for the conversion errors of the settings.
std::string any_message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// A log stream in memory.
class CapturedLog {
public:
    CapturedLog() : file_(::open_memstream(&text_, &size_)) {}
    ~CapturedLog() {
        std::fclose(file_);
        std::free(text_);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    std::FILE* file() const { return file_; }
    std::string text() {
        std::fflush(file_);
        return std::string(text_, size_);
    }

private:
    char* text_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

std::vector<std::string> file_names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The frame tag of a checkpoint as a fresh runtime loads it.
std::uint32_t loaded_tag(const std::string& path) {
    const std::unique_ptr<BootStreamRun> run = set_up_fixture_run({});
    return run->runtime->load_diagnostic_visual_checkpoint(path);
}

// The windowed loop of the fixture cartridge in memory, with every environment variable of the
// diagnostic records cleared so that the tests' own environment switches nothing on.
class WindowedDiagnostics : public tolmo_test::WindowedLoopHarness {
protected:
    std::string log() { return streams_->log(); }

    TempDir dir_{TOLMO_TEST_OUTPUT_DIR};
    ScopedVariable trace_{"TOLMO_REPLAY_TRACE", std::nullopt};
    ScopedVariable run_dir_{"TOLMO_DEBUG_RUN_DIR", std::nullopt};
    ScopedVariable checkpoint_dir_{"TOLMO_DEBUG_CHECKPOINT_DIR", std::nullopt};
    ScopedVariable interval_{"TOLMO_DEBUG_CHECKPOINT_INTERVAL", std::nullopt};
    ScopedVariable slots_{"TOLMO_DEBUG_CHECKPOINT_SLOTS", std::nullopt};
    ScopedVariable snapshot_dir_{"TOLMO_SNAPSHOT_DIR", std::nullopt};
};

TEST_F(WindowedDiagnostics, ReplayTraceSwitch) {
    EXPECT_FALSE(tolmo::replay_trace_requested(nullptr));
    EXPECT_FALSE(tolmo::replay_trace_requested("0"));
    for (const char* on : {"", "1", "00", "0 ", "yes"}) EXPECT_TRUE(tolmo::replay_trace_requested(on)) << on;
}

// Every tick records its mask and writes one trace line: compact JSON with the 27 members in order,
// the scene names quoted, the frame and the mask of the tick.
TEST_F(WindowedDiagnostics, ReplayTraceLinesAndInputRecording) {
    const std::string replay = dir_.file("replay.txt");
    std::ofstream(replay) << "0\n8\n8\n128\n0\n";
    const ScopedVariable on("TOLMO_REPLAY_TRACE", "");
    const ScopedVariable folder("TOLMO_DEBUG_RUN_DIR", dir_.file("runs/one"));
    run_->options.standalone_replay = replay;
    run_->options.standalone_max_frames = 6;
    ASSERT_EQ(run_loop(), 0);

    EXPECT_EQ(read_text_file(dir_.file("runs/one/replay_inputs.txt")), "0\n8\n8\n128\n0\n0\n");
    const std::string trace = read_text_file(dir_.file("runs/one/replay_trace.jsonl"));
    const std::vector<std::string> lines = lines_of(trace);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(trace.back(), '\n');
    const std::uint32_t masks[] = {0, 8, 8, 128, 0, 0};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find(' '), std::string::npos) << lines[i];
        const JsonValue line = JsonReader::parse(lines[i]);
        EXPECT_EQ(line.keys(), tolmo_test::kReplayTraceKeys);
        EXPECT_EQ(line["schema"].text, "tolmo.replay-trace/v1");
        EXPECT_EQ(line["frame"].u(), i);
        EXPECT_EQ(line["input"].u(), masks[i]);
        for (const char* name : {"handler_scene", "presentation_scene", "native_scene_owner_scene"}) {
            EXPECT_EQ(line[name].kind, JsonValue::Kind::string) << name;
        }
        for (const char* flag : {"native_scene_valid", "wide_hud_eligible", "track_provider_eligible",
                                 "live_projection_default_compatible", "live_projection_override"}) {
            EXPECT_EQ(line[flag].kind, JsonValue::Kind::boolean) << flag;
        }
        EXPECT_EQ(line["foreground_veto_bytes"].u(), run_->runtime->foreground_veto.size());
    }
    // The last line describes the runtime as the run left it.
    const JsonValue last = JsonReader::parse(lines.back());
    EXPECT_EQ(last["next_handler"].u(), run_->runtime->handler_pc());
    EXPECT_EQ(last["handler_scene"].text, run_->runtime->scene_name(static_cast<std::uint32_t>(last["handler"].u())));
}

// Without the switch, or with "0", the run writes neither file.
TEST_F(WindowedDiagnostics, ReplayTraceOffWritesNothing) {
    const ScopedVariable folder("TOLMO_DEBUG_RUN_DIR", dir_.file("runs"));
    run_->options.standalone_max_frames = 1;
    ASSERT_EQ(run_loop(), 0);
    const ScopedVariable off("TOLMO_REPLAY_TRACE", "0");
    SetUp();
    run_->options.standalone_max_frames = 1;
    ASSERT_EQ(run_loop(), 0);
    EXPECT_FALSE(fs::exists(dir_.file("runs")));
}

// A run restored from a checkpoint of frame 99 begins at frame 100, and its recording begins with 100
// masks 0, so that line i still belongs to frame i.
TEST_F(WindowedDiagnostics, RunFromACheckpointRecordsZerosFirst) {
    const std::string checkpoint = dir_.file("frame_99.qzcp");
    run_->runtime->save_diagnostic_visual_checkpoint(checkpoint, 99);
    run_ = set_up_fixture_run({"--visual-checkpoint-load", checkpoint});
    const ScopedVariable on("TOLMO_REPLAY_TRACE", "1");
    const ScopedVariable folder("TOLMO_DEBUG_RUN_DIR", dir_.path());
    run_->options.standalone_max_frames = 102;
    ASSERT_EQ(run_loop(), 0);
    const std::vector<std::string> inputs = lines_of(read_text_file(dir_.file("replay_inputs.txt")));
    ASSERT_EQ(inputs.size(), 102u);
    EXPECT_EQ(std::count(inputs.begin(), inputs.end(), "0"), 102);
    const std::vector<std::string> trace = lines_of(read_text_file(dir_.file("replay_trace.jsonl")));
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(JsonReader::parse(trace[0])["frame"].u(), 100u);
}

// Files that cannot be opened end the run before the first tick, naming the path.
TEST_F(WindowedDiagnostics, ReplayTraceFilesThatCannotBeOpened) {
    tolmo_test::write_file(dir_.file("plain"), {1});
    const std::string below_file = dir_.file("plain/runs");
    EXPECT_EQ(message_of([&] { tolmo::ReplayTrace trace(below_file, 0); }),
              "unable to open TOLMO replay trace output: " + below_file + "/replay_trace.jsonl");
    fs::create_directories(dir_.file("busy/replay_inputs.txt"));
    EXPECT_EQ(message_of([&] { tolmo::ReplayTrace trace(dir_.file("busy"), 0); }),
              "unable to open TOLMO replay input output: " + dir_.file("busy/replay_inputs.txt"));
}

// Interval 2 and 3 slots over 20 ticks: frames 0, 2, ... 18 are written, the last three stay, each a
// checkpoint of its frame.
TEST_F(WindowedDiagnostics, RollingCheckpointsKeepTheLastSlots) {
    const std::unique_ptr<BootStreamRun>& run = run_;
    const std::string folder = dir_.file("checkpoints/rolling");
    RollingCheckpoints checkpoints(folder, 2, 3);
    ASSERT_TRUE(checkpoints.enabled());
    CapturedLog log;
    for (std::uint32_t frame = 0; frame < 20; ++frame) {
        run->runtime->step(0, false, false);
        checkpoints.after_step(*run->runtime, frame, log.file());
    }
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(file_names(folder), (std::vector<std::string>{"frame_14.qzcp", "frame_16.qzcp", "frame_18.qzcp"}));
    EXPECT_EQ(checkpoints.published().size(), 3u);
    EXPECT_EQ(checkpoints.published().front(), folder + "/frame_14.qzcp");
    for (const std::uint32_t frame : {14u, 16u, 18u}) {
        EXPECT_EQ(loaded_tag(folder + "/frame_" + std::to_string(frame) + ".qzcp"), frame);
    }
}

// The settings: off unless the folder is set and not empty; 0 for the interval or the slots ends the
// run; a value that is no number fails with the conversion's error.
TEST_F(WindowedDiagnostics, RollingCheckpointSettings) {
    EXPECT_FALSE(RollingCheckpoints::from_environment().enabled());
    {
        const ScopedVariable empty("TOLMO_DEBUG_CHECKPOINT_DIR", "");
        EXPECT_FALSE(RollingCheckpoints::from_environment().enabled());
    }
    const ScopedVariable folder("TOLMO_DEBUG_CHECKPOINT_DIR", dir_.file("a/b"));
    {
        const ScopedVariable empty_interval("TOLMO_DEBUG_CHECKPOINT_INTERVAL", "");
        EXPECT_TRUE(RollingCheckpoints::from_environment().enabled());
        EXPECT_TRUE(fs::is_directory(dir_.file("a/b")));
    }
    struct Case {
        const char* interval;
        const char* slots;
        std::string message;
    };
    const Case cases[] = {
        {"0", nullptr, "TOLMO debug checkpoint interval/slots must be nonzero"},
        {nullptr, "0", "TOLMO debug checkpoint interval/slots must be nonzero"},
        {"abc", nullptr, "stoul"},
        {"4294967296", nullptr, "stoul"},
        {nullptr, "many", "stoull"},
    };
    for (const Case& c : cases) {
        const ScopedVariable interval("TOLMO_DEBUG_CHECKPOINT_INTERVAL",
                                      c.interval ? std::optional<std::string>(c.interval) : std::nullopt);
        const ScopedVariable slots("TOLMO_DEBUG_CHECKPOINT_SLOTS",
                                   c.slots ? std::optional<std::string>(c.slots) : std::nullopt);
        EXPECT_EQ(any_message_of([] { RollingCheckpoints::from_environment(); }), c.message)
            << (c.interval ? c.interval : "-") << " " << (c.slots ? c.slots : "-");
    }
}

// A checkpoint that cannot be written switches the checkpoints off with one line; the run goes on.
TEST_F(WindowedDiagnostics, RollingCheckpointFailureSwitchesThemOff) {
    const std::unique_ptr<BootStreamRun>& run = run_;
    const std::string folder = dir_.file("rolling");
    fs::create_directories(folder + "/frame_0.qzcp.tmp");
    RollingCheckpoints checkpoints(folder, 1, 10);
    CapturedLog log;
    for (std::uint32_t frame = 0; frame < 3; ++frame) checkpoints.after_step(*run->runtime, frame, log.file());
    EXPECT_FALSE(checkpoints.enabled());
    const std::vector<std::string> lines = lines_of(log.text());
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0],
              "[TOLMO][debug-checkpoint] disabled: cannot create visual checkpoint: " + folder + "/frame_0.qzcp.tmp");
    EXPECT_EQ(file_names(folder), std::vector<std::string>{"frame_0.qzcp.tmp"});
}

// An old checkpoint of the same frame is replaced. When the rename refuses (an empty folder of that
// name) the entry is removed and the rename repeated; when that fails too (a folder with files) the
// checkpoints stop with the system's message, and what was published stays.
TEST_F(WindowedDiagnostics, RollingCheckpointReplacesWhatIsThere) {
    const std::unique_ptr<BootStreamRun>& run = run_;
    const std::string folder = dir_.file("rolling");
    fs::create_directories(folder + "/frame_1.qzcp");
    fs::create_directories(folder + "/frame_2.qzcp/inside");
    std::ofstream(folder + "/frame_0.qzcp") << "an earlier run's file";
    RollingCheckpoints checkpoints(folder, 1, 10);
    CapturedLog log;
    for (std::uint32_t frame = 0; frame < 4; ++frame) checkpoints.after_step(*run->runtime, frame, log.file());
    EXPECT_EQ(loaded_tag(folder + "/frame_0.qzcp"), 0u);
    EXPECT_EQ(loaded_tag(folder + "/frame_1.qzcp"), 1u);
    EXPECT_EQ(log.text(), "[TOLMO][debug-checkpoint] disabled: unable to publish rolling checkpoint: Is a directory\n");
    EXPECT_FALSE(checkpoints.enabled());
    EXPECT_EQ(checkpoints.published().size(), 2u);
    EXPECT_FALSE(fs::exists(folder + "/frame_3.qzcp"));
}

// In the window: rolling checkpoints after every second step, and the checkpoints asked for on the
// command line, each a checkpoint of its frame.
TEST_F(WindowedDiagnostics, CheckpointsOfTheWindowedRun) {
    const ScopedVariable folder("TOLMO_DEBUG_CHECKPOINT_DIR", dir_.file("rolling"));
    const ScopedVariable interval("TOLMO_DEBUG_CHECKPOINT_INTERVAL", "2");
    const ScopedVariable slots("TOLMO_DEBUG_CHECKPOINT_SLOTS", "3");
    run_ = set_up_fixture_run({"--visual-checkpoint-save-dir", dir_.file("asked"), "--visual-checkpoint-save-frames",
                               "5,3", "--visual-checkpoint-save", dir_.file("single.qzcp"),
                               "--visual-checkpoint-save-frame", "4"});
    run_->options.standalone_max_frames = 20;
    ASSERT_EQ(run_loop(), 0);
    EXPECT_EQ(file_names(dir_.file("rolling")),
              (std::vector<std::string>{"frame_14.qzcp", "frame_16.qzcp", "frame_18.qzcp"}));
    EXPECT_EQ(file_names(dir_.file("asked")), (std::vector<std::string>{"frame_3.qzcp", "frame_5.qzcp"}));
    EXPECT_EQ(loaded_tag(dir_.file("asked/frame_3.qzcp")), 3u);
    EXPECT_EQ(loaded_tag(dir_.file("asked/frame_5.qzcp")), 5u);
    EXPECT_EQ(loaded_tag(dir_.file("single.qzcp")), 4u);
    EXPECT_EQ(loaded_tag(dir_.file("rolling/frame_18.qzcp")), 18u);
}

// A checkpoint asked for on the command line that cannot be written ends the run.
TEST_F(WindowedDiagnostics, RequestedCheckpointFailureEndsTheRun) {
    const std::string path = dir_.file("missing/single.qzcp");
    run_->options.checkpoint_save = path;
    run_->options.checkpoint_save_frame = 1;
    run_->options.standalone_max_frames = 5;
    EXPECT_EQ(message_of([&] { run_loop(); }), "cannot create visual checkpoint: " + path);
    EXPECT_EQ(*closes_, 1);
}

TEST_F(WindowedDiagnostics, SnapshotTimeIsLocalTime) {
    const ScopedVariable zone("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(tolmo::snapshot_time_text(1773480605), "20260314_093005");
    const ScopedVariable east("TZ", "XST-2");
    ::tzset();
    EXPECT_EQ(tolmo::snapshot_time_text(1773480605), "20260314_113005");
    ::unsetenv("TZ");
    ::tzset();
}

// The document has one member per line, every text member quoted, so it is valid JSON.
TEST_F(WindowedDiagnostics, DebugInfoDocument) {
    tolmo::DebugSnapshotInfo info;
    info.frame = 42;
    info.timestamp = "20260314_093005";
    info.scene = "race";
    info.handler_pc = 1234;
    info.draw_distance = "balanced";
    info.native_gpu = true;
    info.aspect = tolmo::Native3dAspectMode::aspect_16_9;
    info.aa_mode = "MSAA 4x + SMAA";
    info.native_width = 640;
    info.native_height = 360;
    info.gameplay_input = 8;
    info.total_recorded_frames = 43;
    const std::string document = tolmo::debug_info_json(info);
    EXPECT_EQ(document,
              "{\n"
              "  \"schema\": \"tolmo.debug-snapshot/v1\",\n"
              "  \"frame\": 42,\n"
              "  \"timestamp\": \"20260314_093005\",\n"
              "  \"scene\": \"race\",\n"
              "  \"handler_pc\": 1234,\n"
              "  \"draw_distance\": \"balanced\",\n"
              "  \"renderer_mode\": \"native_gpu\",\n"
              "  \"aspect_ratio\": \"16:9 Hor+\",\n"
              "  \"aa_mode\": \"MSAA 4x + SMAA\",\n"
              "  \"native3d_width\": 640,\n"
              "  \"native3d_height\": 360,\n"
              "  \"gameplay_input\": 8,\n"
              "  \"total_recorded_frames\": 43\n"
              "}\n");
    EXPECT_EQ(JsonReader::parse(document).keys(), tolmo_test::kDebugInfoKeys);
    info.native_gpu = false;
    info.aspect = tolmo::Native3dAspectMode::aspect_4_3;
    const JsonValue retail = JsonReader::parse(tolmo::debug_info_json(info));
    EXPECT_EQ(retail["renderer_mode"].text, "retail");
    EXPECT_EQ(retail["aspect_ratio"].text, "4:3");
    info.aspect = static_cast<tolmo::Native3dAspectMode>(7);
    EXPECT_EQ(JsonReader::parse(tolmo::debug_info_json(info))["aspect_ratio"].text, "unknown");
}

// The folder of a snapshot: every mask so far, the document, and last the ready file; the log names
// the folder. Below a regular file the snapshot fails with its line and nothing else happens.
TEST_F(WindowedDiagnostics, SnapshotFolder) {
    const ScopedVariable zone("TZ", "UTC");
    ::tzset();
    const std::unique_ptr<BootStreamRun>& run = run_;
    run->options.render_config.width = 640;
    run->options.render_config.height = 360;
    const std::vector<std::uint32_t> inputs = {0, 8, 128};
    const std::string base = dir_.file("inspect");
    CapturedLog log;
    tolmo::write_debug_snapshot(base, 1773480605, *run->runtime, run->options.render_config, 2, inputs, log.file());
    const std::string folder = base + "/snapshot_20260314_093005_f2";
    EXPECT_EQ(log.text(), "[TOLMO][snapshot] Saved snapshot in " + folder + " at frame 2\n");
    EXPECT_EQ(file_names(folder),
              (std::vector<std::string>{"debug_info.json", "input_trace.txt", "snapshot_ready.txt"}));
    EXPECT_EQ(read_text_file(folder + "/input_trace.txt"), "0\n8\n128\n");
    EXPECT_EQ(read_text_file(folder + "/snapshot_ready.txt"), "2\n");
    const JsonValue info = JsonReader::parse(read_text_file(folder + "/debug_info.json"));
    EXPECT_EQ(info.keys(), tolmo_test::kDebugInfoKeys);
    EXPECT_EQ(info["timestamp"].text, "20260314_093005");
    EXPECT_EQ(info["handler_pc"].u(), run->runtime->handler_pc());
    EXPECT_EQ(info["scene"].text, run->runtime->scene_name(run->runtime->handler_pc()));
    EXPECT_EQ(info["native3d_width"].u(), 640u);
    EXPECT_EQ(info["native3d_height"].u(), 360u);
    EXPECT_EQ(info["gameplay_input"].u(), 128u);
    EXPECT_EQ(info["total_recorded_frames"].u(), 3u);

    tolmo_test::write_file(dir_.file("plain"), {1});
    CapturedLog failed;
    tolmo::write_debug_snapshot(dir_.file("plain/inspect"), 1773480605, *run->runtime, run->options.render_config, 2,
                                inputs, failed.file());
    EXPECT_EQ(failed.text().rfind("[TOLMO][snapshot] Snapshot error: ", 0), 0u) << failed.text();
    EXPECT_EQ(lines_of(failed.text()).size(), 1u);
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(WindowedDiagnostics, SnapshotBase) {
    EXPECT_EQ(tolmo::snapshot_base_from_environment(), "software/diagnostics/inspect");
    const ScopedVariable empty("TOLMO_SNAPSHOT_DIR", "");
    EXPECT_EQ(tolmo::snapshot_base_from_environment(), "software/diagnostics/inspect");
    const ScopedVariable set("TOLMO_SNAPSHOT_DIR", "/somewhere/else");
    EXPECT_EQ(tolmo::snapshot_base_from_environment(), "/somewhere/else");
}

// Command 34 in two ticks gives two folders, told apart by their frame; each holds the masks up to
// its tick.
TEST_F(WindowedDiagnostics, SnapshotCommandInTwoTicks) {
    const ScopedVariable base("TOLMO_SNAPSHOT_DIR", dir_.file("inspect"));
    tolmo::Native3dDirectPresentResult open;
    open.visible = true;
    tolmo::Native3dDirectPresentResult snapshot = open;
    snapshot.command = 34;
    snapshot.input_mask = 8;
    window_.polls = {open, snapshot, open, snapshot};
    run_->options.standalone_max_frames = 5;
    ASSERT_EQ(run_loop(), 0);
    std::vector<std::string> folders = file_names(dir_.file("inspect"));
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_TRUE(folders[0].starts_with("snapshot_") && folders[0].ends_with("_f1")) << folders[0];
    EXPECT_TRUE(folders[1].starts_with("snapshot_") && folders[1].ends_with("_f3")) << folders[1];
    EXPECT_EQ(read_text_file(dir_.file("inspect/" + folders[0] + "/input_trace.txt")), "0\n8\n");
    EXPECT_EQ(read_text_file(dir_.file("inspect/" + folders[1] + "/input_trace.txt")), "0\n8\n0\n8\n");
    EXPECT_EQ(read_text_file(dir_.file("inspect/" + folders[1] + "/snapshot_ready.txt")), "3\n");
    const std::string text = log();
    EXPECT_NE(text.find("[TOLMO][snapshot] Saved snapshot in " + dir_.file("inspect/" + folders[0]) + " at frame 1\n"),
              std::string::npos)
        << text;
}

// The report over fixed numbers: six decimals, PASS only within 10 % of the wall time with one block
// of 800 frames per tick.
TEST_F(WindowedDiagnostics, AudioTimingReportOverFixedNumbers) {
    const AudioTimingCounts ten_seconds{10'000'000'000, 480000, 600, 600, 7};
    EXPECT_EQ(tolmo::audio_timing_report(ten_seconds),
              "{\n"
              "  \"schema\": \"tolmo.windows-audio-timing/v1\",\n"
              "  \"status\": \"PASS\",\n"
              "  \"ticks\": 600,\n"
              "  \"sample_rate\": 48000,\n"
              "  \"audio_frames_per_tick\": 800,\n"
              "  \"submitted_winmm_blocks\": 600,\n"
              "  \"submitted_audio_frames\": 480000,\n"
              "  \"wall_seconds\": 10.000000,\n"
              "  \"audio_timeline_seconds\": 10.000000,\n"
              "  \"ticks_per_second_wall\": 60.000000,\n"
              "  \"effective_sample_rate_wall\": 48000.000000,\n"
              "  \"audio_to_wall_ratio\": 1.000000,\n"
              "  \"queue_wait_sleeps\": 7\n"
              "}\n");
    struct Case {
        AudioTimingCounts counts;
        const char* status;
        const char* ratio;
    };
    const Case cases[] = {
        {{10'000'000'000, 479200, 599, 600, 0}, "FAIL", "0.998333"},  // one block missing
        {{10'000'000'000, 432000, 540, 540, 0}, "PASS", "0.900000"},
        {{10'000'000'000, 528000, 660, 660, 0}, "PASS", "1.100000"},
        {{10'000'000'000, 431200, 539, 539, 0}, "FAIL", "0.898333"},
        {{10'000'000'000, 528800, 661, 661, 0}, "FAIL", "1.101667"},
        {{10'000'000'000, 480001, 600, 600, 0}, "FAIL", "1.000002"},  // a block of another size
        {{0, 480000, 600, 600, 0}, "FAIL", "0.000000"},               // no wall time
    };
    for (const Case& c : cases) {
        const JsonValue report = JsonReader::parse(tolmo::audio_timing_report(c.counts));
        EXPECT_EQ(report.keys(), tolmo_test::kAudioTimingKeys);
        EXPECT_EQ(report["status"].text, c.status) << c.counts.submitted_blocks;
        EXPECT_EQ(report["audio_to_wall_ratio"].text, c.ratio) << c.counts.submitted_blocks;
    }
    const JsonValue no_wall = JsonReader::parse(tolmo::audio_timing_report({0, 480000, 600, 600, 0}));
    EXPECT_EQ(no_wall["ticks_per_second_wall"].text, "0.000000");
    EXPECT_EQ(no_wall["effective_sample_rate_wall"].text, "0.000000");
    EXPECT_EQ(no_wall["audio_timeline_seconds"].text, "10.000000");
}

// At the normal end the report counts the run's blocks; a folder as the path ends the run; an end
// with status 3 writes no report.
TEST_F(WindowedDiagnostics, AudioTimingReportAtTheEnd) {
    const std::string path = dir_.file("reports/audio.json");
    run_->options.audio_timing_audit = path;
    run_->options.standalone_max_frames = 3;
    ASSERT_EQ(run_loop(), 0);
    const JsonValue report = JsonReader::parse(read_text_file(path));
    EXPECT_EQ(report.keys(), tolmo_test::kAudioTimingKeys);
    EXPECT_EQ(report["ticks"].u(), 3u);
    EXPECT_EQ(report["submitted_winmm_blocks"].u(), 3u);
    EXPECT_EQ(report["submitted_audio_frames"].u(), 2400u);
    EXPECT_EQ(report["queue_wait_sleeps"].u(), 0u);

    SetUp();
    run_->options.audio_timing_audit = dir_.path();
    run_->options.standalone_max_frames = 1;
    EXPECT_EQ(message_of([&] { run_loop(); }), "unable to open --audio-timing-audit output");

    SetUp();
    const std::string aborted = dir_.file("aborted.json");
    run_->options.audio_timing_audit = aborted;
    run_->options.perf_abort_over_us = 1;
    clock_ = LoopClock(10'000'000);
    EXPECT_EQ(run_loop(), 3);
    EXPECT_FALSE(fs::exists(aborted));
}

}  // namespace
