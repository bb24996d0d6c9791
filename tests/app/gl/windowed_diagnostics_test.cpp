// What a windowed run leaves for diagnosis, through the test build of the program with the fixture
// cartridge at 640x360 on the shared virtual display: the replay trace and its input recording played
// back, rolling and requested checkpoints, F8 snapshot folders and the audio timing report.

// GoogleTest first: Xlib's macros (None, Bool) would otherwise rename its types.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/gl/product_program.hpp"
#include "app/json_reader.hpp"
#include "app/windowed_diagnostics_keys.hpp"

namespace {

namespace fs = std::filesystem;
using tolmo_test::JsonReader;
using tolmo_test::JsonValue;
using tolmo_test::ProductFolder;
using tolmo_test::read_text_file;
using tolmo_test::RunningProgram;
using tolmo_test::wait_until;

// A small plain picture, so that the software rasteriser of the test display keeps up.
std::vector<std::string> window_args(const ProductFolder& folder, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"boot-stream", "--rom",
                                     folder.rom(),  "--renderer",
                                     "native-gpu",  "--native3d-backend",
                                     "opengl",      "--native3d-resolution",
                                     "640x360",     "--native3d-aa",
                                     "off",         "--ao-preset",
                                     "off",         "--dynamic-shadows",
                                     "off",         "--enhanced-lighting",
                                     "off",         "--qz2d-filter",
                                     "off",         "--standalone-present"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<std::string> lines_in(const std::string& path) {
    return tolmo_test::split_lines(read_text_file(path));
}

std::size_t line_count(const std::string& path) {
    const std::string text = read_text_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    if (!fs::is_directory(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the runtime loads the checkpoint: a stream run restored from it ends normally at once.
bool loadable(const std::string& checkpoint) {
    const tolmo_test::ProgramResult result = tolmo_test::run_fixture_build_with_input(
        {"boot-stream", "--rom", tolmo_test::fixture_rom(), "--visual-checkpoint-load", checkpoint}, "");
    return result.status == 0 && result.err.empty();
}

// The first run records a key held through XTEST and traces 120 ticks; played back from its
// recording, a second run traces the same 120 lines.
TEST(WindowedDiagnostics, WindowReplayTraceRoundTrip) {
    const ProductFolder folder;
    const std::string first = folder.file("first");
    RunningProgram run(folder, window_args(folder, {"--standalone-max-frames", "120"}),
                       {"TOLMO_REPLAY_TRACE=", "TOLMO_DEBUG_RUN_DIR=" + first}, "first");
    const std::string inputs = first + "/replay_inputs.txt";
    ASSERT_TRUE(tolmo_test::focus_program_window([&] { return run.ended(); })) << run.err();
    // The window takes input once a poll sees it focused with no key held; ticks come at most 60 a
    // second, so a key pressed after two more ticks still falls inside the 120.
    const std::size_t focused_at = line_count(inputs);
    wait_until([&] { return line_count(inputs) >= focused_at + 2 || run.ended(); });
    ASSERT_TRUE(tolmo_test::xtest_keys({"+Right"}));
    const bool seen = wait_until([&] {
        const std::vector<std::string> lines = lines_in(inputs);
        return std::find(lines.begin(), lines.end(), "8") != lines.end() || run.ended();
    });
    ASSERT_TRUE(tolmo_test::xtest_keys({"-Right"}));
    ASSERT_TRUE(seen);
    ASSERT_EQ(run.wait_for_end(), 0) << run.err();

    const std::vector<std::string> recorded = lines_in(inputs);
    ASSERT_EQ(recorded.size(), 120u);
    ASSERT_NE(std::find(recorded.begin(), recorded.end(), "8"), recorded.end()) << "the key reached no tick";
    const std::vector<std::string> trace = lines_in(first + "/replay_trace.jsonl");
    ASSERT_EQ(trace.size(), 120u);
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const JsonValue line = JsonReader::parse(trace[i]);
        ASSERT_EQ(line.keys(), tolmo_test::kReplayTraceKeys) << trace[i];
        EXPECT_EQ(line["frame"].u(), i);
        EXPECT_EQ(std::to_string(line["input"].u()), recorded[i]);
        EXPECT_EQ(line["handler_scene"].kind, JsonValue::Kind::string);
        EXPECT_EQ(line["presentation_scene"].kind, JsonValue::Kind::string);
        EXPECT_EQ(line["native_scene_owner_scene"].kind, JsonValue::Kind::string);
    }

    const std::string second = folder.file("second");
    RunningProgram replay(folder,
                          window_args(folder, {"--standalone-max-frames", "120", "--standalone-replay", inputs}),
                          {"TOLMO_REPLAY_TRACE=1", "TOLMO_DEBUG_RUN_DIR=" + second}, "second");
    ASSERT_EQ(replay.wait_for_end(), 0) << replay.err();
    EXPECT_EQ(lines_in(second + "/replay_inputs.txt"), recorded);
    EXPECT_EQ(lines_in(second + "/replay_trace.jsonl"), trace);
    EXPECT_FALSE(fs::exists(folder.file("crashes"))) << run.err() << replay.err();
}

// A run started from a checkpoint that a stream run saved at frame 99 begins its recording with 100
// lines "0"; with the trace switched off by "0" nothing is written.
TEST(WindowedDiagnostics, WindowRunFromACheckpoint) {
    const ProductFolder folder;
    const std::string checkpoint = folder.file("frame_99.qzcp");
    std::string masks;
    for (int i = 0; i < 100; ++i) masks += "0\n";
    const tolmo_test::ProgramResult stream = tolmo_test::run_fixture_build_with_input(
        {"boot-stream", "--rom", folder.rom(), "--suppress-visual-ticks", "--visual-checkpoint-save", checkpoint,
         "--visual-checkpoint-save-frame", "99"},
        masks);
    ASSERT_EQ(stream.status, 0) << stream.err;
    ASSERT_TRUE(fs::exists(checkpoint)) << stream.out;

    RunningProgram run(folder,
                       window_args(folder, {"--visual-checkpoint-load", checkpoint, "--standalone-max-frames", "102"}),
                       {"TOLMO_REPLAY_TRACE=1", "TOLMO_DEBUG_RUN_DIR=" + folder.file("runs")});
    ASSERT_EQ(run.wait_for_end(), 0) << run.err();
    const std::vector<std::string> recorded = lines_in(folder.file("runs/replay_inputs.txt"));
    ASSERT_EQ(recorded.size(), 102u);
    EXPECT_TRUE(std::all_of(recorded.begin(), recorded.begin() + 100, [](const std::string& l) { return l == "0"; }));
    const std::vector<std::string> trace = lines_in(folder.file("runs/replay_trace.jsonl"));
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(JsonReader::parse(trace[0])["frame"].u(), 100u);

    RunningProgram off(folder, window_args(folder, {"--standalone-max-frames", "2"}),
                       {"TOLMO_REPLAY_TRACE=0", "TOLMO_DEBUG_RUN_DIR=" + folder.file("off")}, "off");
    ASSERT_EQ(off.wait_for_end(), 0) << off.err();
    EXPECT_FALSE(fs::exists(folder.file("off")));
}

// Interval 2 and 3 slots over 20 ticks leave exactly the checkpoints of the frames 14, 16 and 18 (an
// old file of frame 18 replaced); the checkpoints asked for on the command line are written beside.
TEST(WindowedDiagnostics, WindowRollingAndRequestedCheckpoints) {
    const ProductFolder folder;
    const std::string rolling = folder.file("rolling");
    fs::create_directories(rolling);
    std::ofstream(rolling + "/frame_18.qzcp") << "an earlier run's file";
    RunningProgram run(folder,
                       window_args(folder, {"--standalone-max-frames", "20", "--visual-checkpoint-save-dir",
                                            folder.file("asked"), "--visual-checkpoint-save-frames", "3,5"}),
                       {"TOLMO_DEBUG_CHECKPOINT_DIR=" + rolling, "TOLMO_DEBUG_CHECKPOINT_INTERVAL=2",
                        "TOLMO_DEBUG_CHECKPOINT_SLOTS=3"});
    ASSERT_EQ(run.wait_for_end(), 0) << run.err();
    EXPECT_EQ(run.err().find("[TOLMO][debug-checkpoint]"), std::string::npos) << run.err();
    EXPECT_EQ(names_in(rolling), (std::vector<std::string>{"frame_14.qzcp", "frame_16.qzcp", "frame_18.qzcp"}));
    EXPECT_EQ(names_in(folder.file("asked")), (std::vector<std::string>{"frame_3.qzcp", "frame_5.qzcp"}));
    for (const std::string& checkpoint :
         {rolling + "/frame_14.qzcp", rolling + "/frame_16.qzcp", rolling + "/frame_18.qzcp",
          folder.file("asked/frame_3.qzcp"), folder.file("asked/frame_5.qzcp")}) {
        EXPECT_TRUE(loadable(checkpoint)) << checkpoint;
    }
}

// Settings that end the run before the first tick, and a folder where the first checkpoint cannot be
// written: one "disabled" line, no checkpoint, and the run ends normally.
TEST(WindowedDiagnostics, WindowRollingCheckpointErrors) {
    const ProductFolder folder;
    struct Case {
        std::string interval;
        std::string slots;
        std::string error;
    };
    const Case cases[] = {
        {"0", "3", "ERROR: TOLMO debug checkpoint interval/slots must be nonzero"},
        {"2", "0", "ERROR: TOLMO debug checkpoint interval/slots must be nonzero"},
        {"two", "3", "ERROR: stoul"},
    };
    for (const Case& c : cases) {
        RunningProgram run(folder, window_args(folder, {"--standalone-max-frames", "3"}),
                           {"TOLMO_DEBUG_CHECKPOINT_DIR=" + folder.file("rolling"),
                            "TOLMO_DEBUG_CHECKPOINT_INTERVAL=" + c.interval, "TOLMO_DEBUG_CHECKPOINT_SLOTS=" + c.slots},
                           "error");
        EXPECT_EQ(run.wait_for_end(), 1) << c.interval << " " << c.slots;
        EXPECT_NE(run.err().find(c.error + "\n"), std::string::npos) << run.err();
    }

    const std::string blocked = folder.file("blocked");
    fs::create_directories(blocked + "/frame_0.qzcp.tmp");
    RunningProgram run(folder, window_args(folder, {"--standalone-max-frames", "5"}),
                       {"TOLMO_DEBUG_CHECKPOINT_DIR=" + blocked, "TOLMO_DEBUG_CHECKPOINT_INTERVAL=1"});
    ASSERT_EQ(run.wait_for_end(), 0) << run.err();
    const std::string err = run.err();
    const std::string line =
        "[TOLMO][debug-checkpoint] disabled: cannot create visual checkpoint: " + blocked + "/frame_0.qzcp.tmp\n";
    const std::size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("[TOLMO][debug-checkpoint]", at + 1), std::string::npos) << err;
    EXPECT_EQ(names_in(blocked), std::vector<std::string>{"frame_0.qzcp.tmp"});
}

// The snapshot folders below `base` that are complete.
std::vector<std::string> ready_snapshots(const std::string& base) {
    std::vector<std::string> ready;
    for (const std::string& name : names_in(base)) {
        if (fs::exists(base + "/" + name + "/snapshot_ready.txt")) ready.push_back(name);
    }
    return ready;
}

// Presses F8 once the run has gone on for two more ticks and waits until `done` holds; then lets go.
bool press_f8_until(RunningProgram& run, const std::string& inputs, const std::function<bool()>& done) {
    const std::size_t before = line_count(inputs);
    wait_until([&] { return line_count(inputs) >= before + 2 || run.ended(); });
    if (!tolmo_test::xtest_keys({"+F8"})) return false;
    const bool seen = wait_until([&] { return done() || run.ended(); }) && done();
    return tolmo_test::xtest_keys({"-F8"}) && seen;
}

// Two F8 presses in different ticks give two complete folders told apart by their frame, each with
// the masks up to its tick, the document and the ready file; the log names each folder.
TEST(WindowedDiagnostics, WindowF8Snapshots) {
    const ProductFolder folder;
    const std::string base = folder.file("inspect");
    const std::string inputs = folder.file("runs/replay_inputs.txt");
    RunningProgram run(
        folder, window_args(folder, {"--standalone-max-frames", "100000"}),
        {"TOLMO_SNAPSHOT_DIR=" + base, "TOLMO_REPLAY_TRACE=1", "TOLMO_DEBUG_RUN_DIR=" + folder.file("runs")});
    ASSERT_TRUE(tolmo_test::focus_program_window([&] { return run.ended(); })) << run.err();
    ASSERT_TRUE(press_f8_until(run, inputs, [&] { return ready_snapshots(base).size() == 1; })) << run.err();
    ASSERT_TRUE(press_f8_until(run, inputs, [&] { return ready_snapshots(base).size() == 2; })) << run.err();
    ASSERT_EQ(run.terminate(), 0) << run.err();

    const std::vector<std::string> recorded = lines_in(inputs);
    const std::vector<std::string> snapshots = ready_snapshots(base);
    ASSERT_EQ(snapshots.size(), 2u);
    std::vector<std::uint64_t> frames;
    for (const std::string& name : snapshots) {
        const std::string path = base + "/" + name;
        EXPECT_EQ(names_in(path),
                  (std::vector<std::string>{"debug_info.json", "input_trace.txt", "snapshot_ready.txt"}));
        const JsonValue info = JsonReader::parse(read_text_file(path + "/debug_info.json"));
        ASSERT_EQ(info.keys(), tolmo_test::kDebugInfoKeys) << name;
        const std::uint64_t frame = info["frame"].u();
        frames.push_back(frame);
        EXPECT_EQ(name, "snapshot_" + info["timestamp"].text + "_f" + std::to_string(frame));
        EXPECT_EQ(info["renderer_mode"].text, "native_gpu");
        EXPECT_EQ(info["native3d_width"].u(), 640u);
        EXPECT_EQ(info["total_recorded_frames"].u(), frame + 1);
        EXPECT_EQ(read_text_file(path + "/snapshot_ready.txt"), std::to_string(frame) + "\n");
        // Every mask of the run up to this tick, as the recording has them.
        const std::vector<std::string> trace = lines_in(path + "/input_trace.txt");
        ASSERT_EQ(trace.size(), frame + 1);
        ASSERT_GE(recorded.size(), trace.size());
        EXPECT_TRUE(std::equal(trace.begin(), trace.end(), recorded.begin())) << name;
        EXPECT_NE(
            run.err().find("[TOLMO][snapshot] Saved snapshot in " + path + " at frame " + std::to_string(frame) + "\n"),
            std::string::npos)
            << run.err();
    }
    EXPECT_NE(frames[0], frames[1]);
}

// A snapshot base below a regular file: the error line, and the run goes on.
TEST(WindowedDiagnostics, WindowSnapshotErrorLetsTheRunGoOn) {
    const ProductFolder folder;
    tolmo_test::write_file(folder.file("plain"), {1});
    const std::string inputs = folder.file("runs/replay_inputs.txt");
    RunningProgram run(folder, window_args(folder, {"--standalone-max-frames", "100000"}),
                       {"TOLMO_SNAPSHOT_DIR=" + folder.file("plain/inspect"), "TOLMO_REPLAY_TRACE=1",
                        "TOLMO_DEBUG_RUN_DIR=" + folder.file("runs")});
    ASSERT_TRUE(tolmo_test::focus_program_window([&] { return run.ended(); })) << run.err();
    const std::string error = "[TOLMO][snapshot] Snapshot error: ";
    ASSERT_TRUE(press_f8_until(run, inputs, [&] { return run.err().find(error) != std::string::npos; })) << run.err();
    const std::size_t after = line_count(inputs);
    EXPECT_TRUE(wait_until([&] { return line_count(inputs) >= after + 3 || run.ended(); }) && !run.ended())
        << run.err();
    ASSERT_EQ(run.terminate(), 0) << run.err();
}

// The audio timing report of a 600-tick run: its members in order, one block of 800 frames per tick.
// The wall-clock figures depend on the machine and are not checked.
TEST(WindowedDiagnostics, WindowAudioTimingReport) {
    const ProductFolder folder;
    const std::string report = folder.file("reports/audio.json");
    RunningProgram run(folder, window_args(folder, {"--standalone-max-frames", "600", "--audio-timing-audit", report}));
    ASSERT_EQ(run.wait_for_end(), 0) << run.err();
    const std::string text = read_text_file(report);
    const JsonValue audit = JsonReader::parse(text);
    EXPECT_EQ(audit.keys(), tolmo_test::kAudioTimingKeys);
    EXPECT_EQ(audit["schema"].text, "tolmo.windows-audio-timing/v1");
    EXPECT_EQ(audit["ticks"].u(), 600u);
    EXPECT_EQ(audit["submitted_winmm_blocks"].u(), 600u);
    EXPECT_EQ(audit["submitted_audio_frames"].u(), 480000u);
    EXPECT_EQ(audit["audio_timeline_seconds"].text, "10.000000");
    for (const char* key :
         {"wall_seconds", "ticks_per_second_wall", "effective_sample_rate_wall", "audio_to_wall_ratio"}) {
        const std::string& value = audit[key].text;
        EXPECT_EQ(value.size() - value.find('.'), 7u) << key << " " << value;
    }
    audit["queue_wait_sleeps"].u();
}

}  // namespace
