// The stream's direct-present audit through the OpenGL backend on the shared virtual display, its
// window kept unmapped (TOLMO_HEADLESS_CAPTURE): the presents, their read-backs as PPM images and the
// report line, and the end of a stream whose window is closed by SIGTERM between two ticks. Frame 73
// is the fixture race's first 3D frame (tests/fixtures/cartridge/README.md, frame timeline).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/direct_present_report.hpp"
#include "app/json_reader.hpp"
#include "app/program_runner.hpp"
#include "support/png_writer.hpp"

namespace {

namespace fs = std::filesystem;
using tolmo_test::JsonReader;
using tolmo_test::JsonValue;
using tolmo_test::ProgramResult;

// The first run of a sanitizer build recompiles the whole game before its first tick; this only
// bounds a hang, nothing here measures how long anything takes.
constexpr auto kPatience = std::chrono::minutes(8);

constexpr std::size_t kCaptureBytes = 15 + 320 * 180 * 3;

std::string masks(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "0\n";
    return text;
}

fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::path(TOLMO_TEST_OUTPUT_DIR) / "app" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::vector<std::string> audit_args(const fs::path& dir, const std::string& frames, const std::string& warmup) {
    return {"boot-stream",
            "--rom",
            tolmo_test::fixture_rom(),
            "--renderer",
            "native-gpu",
            "--native3d-backend",
            "opengl",
            "--direct-present-audit",
            (dir / "audit.json").string(),
            "--native3d-resolution",
            "320x180",
            "--direct-present-capture-dir",
            (dir / "caps").string(),
            "--direct-present-capture-frames",
            frames,
            "--direct-present-capture-warmup",
            warmup,
            "--direct-present-scene-only-warmup",
            "--no-rgb"};
}

JsonValue audit_report(const fs::path& dir) {
    return tolmo_test::read_direct_present_report((dir / "audit.json").string());
}

class DirectPresentCapture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::setenv("TOLMO_HEADLESS_CAPTURE", "1", 1), 0); }
    void TearDown() override { ::unsetenv("TOLMO_HEADLESS_CAPTURE"); }
};

// Window {0, 6} with scene-only warm-up over ten masks: ticks 0-4 only warm the filter, 5 and 6 are
// presented and read back, and the report line counts them.
TEST_F(DirectPresentCapture, ScenesOnlyWindowCapturesTwoFramesAndReports) {
    const fs::path dir = fresh_dir("direct_present_audit");
    const ProgramResult r = tolmo_test::run_fixture_build_with_input(audit_args(dir, "5,6", "10"), masks(10));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = tolmo_test::split_lines(r.out);
    ASSERT_EQ(lines.size(), 11u) << "the header and ten ticks, no stop line: " << lines.back();

    for (const char* name : {"frame_0005.ppm", "frame_0006.ppm"}) {
        const std::string ppm = tolmo_test::read_text_file((dir / "caps" / name).string());
        EXPECT_EQ(ppm.size(), kCaptureBytes) << name;
        EXPECT_EQ(ppm.substr(0, 15), "P6\n320 180\n255\n") << name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "caps"), fs::directory_iterator{}), 2);

    const JsonValue report = audit_report(dir);
    EXPECT_EQ(report["schema"].text, "tolmo.native3d-br2-direct/v1");
    EXPECT_EQ(report["status"].text, "PASS");
    EXPECT_EQ(report["frames"].u(), 2u);
    EXPECT_EQ(report["scene_redraws"].u() + report["scene_reuses"].u(), 2u);
    EXPECT_GE(report["present_total_us"].u(), report["present_max_us"].u());
    EXPECT_EQ(report["diagnostic_captures"].u(), 2u);
    EXPECT_EQ(report["renderer_backend"].text.rfind("opengl ", 0), 0u) << report["renderer_backend"].text;
    EXPECT_TRUE(report["windowed_capture"].boolean);
    EXPECT_EQ(report["capture_warmup_frames"].u(), 10u);
    EXPECT_EQ(report["capture_windows"].u(), 1u);
    EXPECT_FALSE(report["readback_in_product_path"].boolean);
}

// The race's first 3D frame as the window shows it, left as a PNG picture beside the test output.
TEST_F(DirectPresentCapture, FirstSceneFrameCapturedAsPresented) {
    const fs::path dir = fresh_dir("direct_present_frame_73");
    std::vector<std::string> args = audit_args(dir, "73", "2");
    args.insert(args.end(), {"--no-audio", "--suppress-visual-ticks"});
    const ProgramResult r = tolmo_test::run_fixture_build_with_input(args, masks(74));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(tolmo_test::split_lines(r.out).size(), 1u) << "the header alone, no stop line: " << r.out;

    const std::string ppm = tolmo_test::read_text_file((dir / "caps" / "frame_0073.ppm").string());
    ASSERT_EQ(ppm.size(), kCaptureBytes);
    const std::vector<std::uint8_t> rgb(ppm.begin() + 15, ppm.end());
    tolmo::testing::write_png_rgb((fs::path(TOLMO_TEST_OUTPUT_DIR) / "app" / "direct_present_frame_0073.png").string(),
                                  320, 180, rgb);
    // The picture is not one flat colour.
    const auto first = std::string_view(ppm).substr(15, 3);
    bool varied = false;
    for (std::size_t at = 15; at + 3 <= ppm.size() && !varied; at += 3) varied = ppm.compare(at, 3, first) != 0;
    EXPECT_TRUE(varied);

    const JsonValue report = audit_report(dir);
    EXPECT_EQ(report["frames"].u(), 1u);
    EXPECT_EQ(report["diagnostic_captures"].u(), 1u);
    EXPECT_EQ(report["capture_windows"].u(), 1u);
}

// The paint-order audit beside the direct-present audit: one line per present, none for a warm-up
// tick; each is one JSON object of its frame. The scene frame 73 brings its paint-order record, so
// that line counts primitives.
TEST_F(DirectPresentCapture, PaintOrderAuditWritesOneLinePerPresent) {
    const fs::path dir = fresh_dir("paint_order_audit");
    std::vector<std::string> args = audit_args(dir, "72,73", "2");
    args.insert(args.end(), {"--no-audio", "--suppress-visual-ticks", "--native3d-paint-order-audit",
                             (dir / "paint.jsonl").string()});
    const ProgramResult r = tolmo_test::run_fixture_build_with_input(args, masks(74));
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> lines =
        tolmo_test::split_lines(tolmo_test::read_text_file((dir / "paint.jsonl").string()));
    ASSERT_EQ(lines.size(), 2u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("{\"frame\":", 0), 0u) << lines[i];
        const JsonValue line = JsonReader::parse(lines[i]);
        EXPECT_EQ(line["frame"].u(), 72u + i);
        EXPECT_EQ(line["schedule_fnv1a64"].kind, JsonValue::Kind::number) << lines[i];
    }
    EXPECT_GT(JsonReader::parse(lines[1])["scene_primitives"].u(), 0u) << lines[1];
    EXPECT_EQ(audit_report(dir)["frames"].u(), 2u);
}

// The program fed its masks one at a time through a pipe, standard output in a file.
class FedProgram {
public:
    FedProgram(const std::vector<std::string>& args, const fs::path& out) : out_(out) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> argv_text = {TOLMO_BIN_DIR "/tolmo-native-fixture"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open((out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0) ::_exit(127);
            ::dup2(fds[0], 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> argv;
            for (std::string& a : argv_text) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        input_ = fds[1];
    }
    ~FedProgram() {
        close_input();
        if (pid_ > 0 && status_ == kRunning) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    FedProgram(const FedProgram&) = delete;
    FedProgram& operator=(const FedProgram&) = delete;

    bool started() const { return pid_ > 0 && input_ >= 0; }
    std::string out() const { return tolmo_test::read_text_file(out_.string()); }
    std::string err() const { return tolmo_test::read_text_file(out_.string() + ".err"); }

    bool feed(const std::string& text) {
        return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    void signal(int number) const { ::kill(pid_, number); }

    // Waits until standard output holds `count` whole lines; false when the program ended first.
    bool wait_for_lines(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = out();
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return true;
            if (ended()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The exit status once the program ends (-1 for a signal or a hang).
    int wait_for_end() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!ended() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return status_;
    }

private:
    static constexpr int kRunning = -2;

    bool ended() {
        if (status_ != kRunning) return true;
        int wstatus = 0;
        if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        return true;
    }

    fs::path out_;
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = kRunning;
};

// SIGTERM closes the window while the stream waits for its next mask; that mask's present finds it
// closed and ends the stream with its stop line, and no report is written.
TEST_F(DirectPresentCapture, SigtermBetweenTicksEndsTheStreamAtTheNextPresent) {
    // A program that ends early must fail the test, not kill it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path dir = fresh_dir("direct_present_sigterm");
    FedProgram program({"boot-stream", "--rom", tolmo_test::fixture_rom(), "--renderer", "native-gpu",
                        "--native3d-backend", "opengl", "--direct-present-audit", (dir / "audit.json").string(),
                        "--native3d-resolution", "320x180", "--no-rgb", "--no-audio"},
                       dir / "stdout.txt");
    ASSERT_TRUE(program.started());
    // The header, then ticks 0 and 1, each awaited before the next mask.
    ASSERT_TRUE(program.wait_for_lines(1)) << program.err();
    for (std::size_t tick = 0; tick < 2; ++tick) {
        ASSERT_TRUE(program.feed("0\n"));
        ASSERT_TRUE(program.wait_for_lines(tick + 2)) << program.err();
    }
    program.signal(SIGTERM);
    EXPECT_TRUE(program.feed("0\n"));
    program.close_input();
    ASSERT_EQ(program.wait_for_end(), 0) << program.err();

    const std::vector<std::string> lines = tolmo_test::split_lines(program.out());
    ASSERT_EQ(lines.size(), 4u) << program.out();
    const JsonValue stop = JsonReader::parse(lines.back());
    EXPECT_EQ(stop["kind"].text, "stop");
    EXPECT_EQ(stop["frame"].u(), 2u);
    EXPECT_EQ(stop["reason"].text, "Native3D direct audit presentation closed unexpectedly");
    EXPECT_FALSE(fs::exists(dir / "audit.json"));
}

}  // namespace
