// The windowed product as a user starts it: the test build of the program in a folder of its own,
// with the fixture cartridge, on the shared virtual display. Sound goes to SDL's dummy driver.

// GoogleTest first: Xlib's macros (None, Bool) would otherwise rename its types.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/program_runner.hpp"

namespace {

namespace fs = std::filesystem;
using tolmo_test::TempDir;

// The set-up of a sanitizer build recompiles the whole game before the first tick; this only bounds
// a hang, the tests never measure how long anything takes.
constexpr auto kPatience = std::chrono::minutes(8);

// A folder holding a copy of the test build as "tolmo-native", the runtime library it loads from
// its own folder and the fixture cartridge.
class ProductFolder {
public:
    ProductFolder() : dir_(TOLMO_TEST_OUTPUT_DIR) {
        place(TOLMO_BIN_DIR "/tolmo-native-fixture", "tolmo-native");
        place(TOLMO_BIN_DIR "/libtolmo-aot-runtime.so", "libtolmo-aot-runtime.so");
        fs::copy_file(tolmo_test::fixture_rom(), dir_.file("Game.32x"));
    }
    const TempDir& dir() const { return dir_; }
    std::string program() const { return dir_.file("tolmo-native"); }

private:
    // A hard link keeps the folder the program sees as its own; a copy where linking is refused.
    void place(const char* from, const char* name) const {
        if (::link(from, dir_.file(name).c_str()) != 0) fs::copy_file(from, dir_.file(name));
    }
    TempDir dir_;
};

// The program running in the background with the display and the leak suppressions of this test
// program, its outputs in files of the folder.
class RunningProgram {
public:
    RunningProgram(const ProductFolder& folder, const std::vector<std::string>& args) : folder_(folder) {
        const std::string out = folder.dir().file("stdout.txt");
        const std::string err = folder.dir().file("stderr.txt");
        const std::string crashes = folder.dir().file("crashes");
        const std::string cache = folder.dir().file("cache");
        std::vector<std::string> argv_text = {folder.program()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::unsetenv("TOLMO_CONFIG");
            ::unsetenv("TOLMO_ROM");
            ::unsetenv("TOLMO_HEADLESS_CAPTURE");
            ::unsetenv("TOLMO_FLIGHT_RECORDER");
            ::setenv("SDL_AUDIODRIVER", "dummy", 1);
            ::setenv("TOLMO_CRASH_DIR", crashes.c_str(), 1);
            ::setenv("TOLMO_AOT_CACHE", cache.c_str(), 1);
            const int in = ::open("/dev/null", O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || o < 0 || e < 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv;
            for (std::string& a : argv_text) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~RunningProgram() {
        if (pid_ > 0 && status_ == kRunning) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    std::string err() const { return tolmo_test::read_text_file(folder_.dir().file("stderr.txt")); }

    // Waits until standard error holds `text` or the program has ended; true when it holds it.
    bool wait_for_err(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (err().find(text) != std::string::npos) return true;
            if (ended()) return err().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The exit status once the program ends by itself (-1 for a signal or a hang).
    int wait_for_end() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!ended() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return status_;
    }

    int terminate() {
        if (!ended()) ::kill(pid_, SIGTERM);
        return wait_for_end();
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

    const ProductFolder& folder_;
    pid_t pid_ = -1;
    int status_ = kRunning;
};

// The size of a shown top-level window titled `title`, searched from the root, or none.
std::pair<int, int> shown_window_size(Display* display, ::Window window, const std::string& title) {
    XWindowAttributes a{};
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
        const bool match = title == name;
        XFree(name);
        if (match && XGetWindowAttributes(display, window, &a) && a.map_state == IsViewable) return {a.width, a.height};
    }
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    std::pair<int, int> found{0, 0};
    if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count && found.first == 0; ++i) found = shown_window_size(display, children[i], title);
        if (children != nullptr) XFree(children);
    }
    return found;
}

// The blank-separated "key=value[source]" items of a report line from `from` on; quoted values may
// hold blanks.
std::vector<std::string> items_after(const std::string& line, std::size_t from) {
    std::vector<std::string> items;
    bool quoted = false;
    for (std::size_t i = from; i < line.size(); ++i) {
        if (line[i] == ' ' && !quoted) {
            items.emplace_back();
            continue;
        }
        if (line[i] == '"') quoted = !quoted;
        if (items.empty()) items.emplace_back();
        items.back() += line[i];
    }
    return items;
}

std::string first_line_starting(const std::string& text, const std::string& prefix) {
    const std::size_t at = text.find(prefix);
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) - at);
}

// Started without arguments beside the fixture cartridge, the program opens its 1728x972 window,
// reports the settings it runs with (all from the command line it made itself, the settings file
// beside it) and ends with status 0 on SIGTERM.
TEST(WindowedProduct, LaunchOpensTheWindowReportsItsSettingsAndEndsOnSigterm) {
    const ProductFolder folder;
    RunningProgram program(folder, {});
    const std::string report = "[TOLMO][startup] effective-graphics ";
    ASSERT_TRUE(program.wait_for_err(report)) << program.err();

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "these tests run under a virtual display";
    std::pair<int, int> size{0, 0};
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (size.first == 0 && std::chrono::steady_clock::now() < deadline) {
        size = shown_window_size(display, DefaultRootWindow(display), "TOLMO Native - OpenGL");
        if (size.first == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    XCloseDisplay(display);
    EXPECT_EQ(size, std::make_pair(1728, 972));

    EXPECT_EQ(program.terminate(), 0) << program.err();
    const std::string err = program.err();
    const std::string line = first_line_starting(err, report);
    const std::string fixed = report + "profile=Balanced config=" + folder.dir().file("TOLMO.ini") +
                              " saved_profile=\"none\" renderer=Native3D[CLI] draw=balanced[CLI] aspect=16:9[CLI]";
    ASSERT_EQ(line.rfind(fixed, 0), 0u) << line;
    // Every further item comes from the command line too.
    const std::vector<std::string> further = items_after(line, fixed.size());
    EXPECT_EQ(further.size(), 13u) << line;
    for (const std::string& item : further) {
        EXPECT_TRUE(item.size() > 5 && item.ends_with("[CLI]") && item.find('=') != std::string::npos) << item;
    }
    EXPECT_EQ(further.back().rfind("temporal=", 0), 0u) << line;
    EXPECT_EQ(err.find(report, err.find(report) + 1), std::string::npos) << "one report only";
    EXPECT_FALSE(fs::exists(folder.dir().file("crashes"))) << err;
}

// With the abort thresholds out of reach the run goes its 300 ticks and ends with the summary of its
// pacing. The picture is small and plain so that the software rasteriser of the test display keeps up.
TEST(WindowedProduct, UnabortableRunEndsWithItsSummary) {
    const ProductFolder folder;
    const std::vector<std::string> args = {
        "boot-stream", "--rom", folder.dir().file("Game.32x"), "--renderer", "native-gpu", "--native3d-backend",
        "opengl", "--native3d-resolution", "640x360", "--native3d-aa", "off", "--ao-preset", "off",
        "--dynamic-shadows", "off", "--enhanced-lighting", "off", "--qz2d-filter", "off", "--standalone-present",
        "--standalone-max-frames", "300", "--perf-abort-over-us", "1000000", "--perf-abort-start-frame", "100000"};
    RunningProgram program(folder, args);
    ASSERT_EQ(program.wait_for_end(), 0) << program.err();
    const std::string summary = first_line_starting(program.err(), "{\"kind\":\"perf_summary\"");
    EXPECT_EQ(summary.rfind("{\"kind\":\"perf_summary\",\"frames\":300,\"min_fps\":", 0), 0u) << program.err();
    EXPECT_NE(summary.find(",\"over25\":0,"), std::string::npos) << summary;
}

}  // namespace
