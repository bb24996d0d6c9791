#pragma once

// The test build of the program run as a user runs it, in a folder of its own with the fixture
// cartridge, on the shared virtual display, with sound going to SDL's dummy driver; and what a test
// needs to act on its window as a user would: find it, give it the keyboard, press keys through XTEST.
//
// GoogleTest must be included before this header: Xlib's macros (None, Bool) would otherwise rename
// its types.

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/program_runner.hpp"

namespace tolmo_test {

// The set-up of a sanitizer build recompiles the whole game before the first tick; this only bounds
// a hang, the tests never measure how long anything takes.
inline constexpr auto kProgramPatience = std::chrono::minutes(8);

// Repeats `done` until it holds or the patience has run out; true when it held. `done` looks at
// what the program left (files, its log), so the test waits on what it can see, never on a guess of
// how long something takes.
inline bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kProgramPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A folder holding a hard link (or copy) of the test build as "tolmo-native", the runtime library it
// loads from its own folder and the fixture cartridge as "Game.32x".
class ProductFolder {
public:
    ProductFolder() : dir_(TOLMO_TEST_OUTPUT_DIR) {
        place(TOLMO_BIN_DIR "/tolmo-native-fixture", "tolmo-native");
        place(TOLMO_BIN_DIR "/libtolmo-aot-runtime.so", "libtolmo-aot-runtime.so");
        std::filesystem::copy_file(fixture_rom(), dir_.file("Game.32x"));
    }
    const TempDir& dir() const { return dir_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string program() const { return dir_.file("tolmo-native"); }
    std::string rom() const { return dir_.file("Game.32x"); }

private:
    void place(const char* from, const char* name) const {
        if (::link(from, dir_.file(name).c_str()) != 0) std::filesystem::copy_file(from, dir_.file(name));
    }
    TempDir dir_;
};

// The program running in the background in its folder, with `environment` ("NAME=value" sets,
// "NAME" alone removes) over the test's own; its standard output and error go to files named after
// `name` in the folder. The module cache is the test program's own (TOLMO_AOT_CACHE of the build
// tree), shared by the runs of a test.
// With `piped_input` it reads its standard input from the test (`feed`), else from /dev/null.
class RunningProgram {
public:
    RunningProgram(const ProductFolder& folder, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment = {}, const std::string& name = "run",
                   bool piped_input = false)
        : out_path_(folder.file(name + ".out")), err_path_(folder.file(name + ".err")) {
        int pipe_ends[2] = {-1, -1};
        if (piped_input && ::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
        const std::string& out = out_path_;
        const std::string crashes = folder.file("crashes");
        const std::string cache = folder.file("cache");
        std::vector<std::string> argv_text = {folder.program()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const char* name :
                 {"TOLMO_CONFIG", "TOLMO_ROM", "TOLMO_HEADLESS_CAPTURE", "TOLMO_FLIGHT_RECORDER", "TOLMO_REPLAY_TRACE",
                  "TOLMO_DEBUG_RUN_DIR", "TOLMO_DEBUG_CHECKPOINT_DIR", "TOLMO_DEBUG_CHECKPOINT_INTERVAL",
                  "TOLMO_DEBUG_CHECKPOINT_SLOTS", "TOLMO_SNAPSHOT_DIR"}) {
                ::unsetenv(name);
            }
            ::setenv("SDL_AUDIODRIVER", "dummy", 1);
            // LeakSanitizer's exit-time tracer faults now and then in a windowed run (inside its
            // scan, on a range starting near address 0) after the run has done all its work, and
            // a run driven by keys and piped masks cannot be repeated like a one-shot run: these
            // runs go without the exit-time check. The windowed loop's code is leak-checked by its
            // in-process tests.
            const char* lsan = std::getenv("LSAN_OPTIONS");
            const std::string leak_options = std::string(lsan != nullptr ? lsan : "") +
                                             (lsan != nullptr && *lsan != 0 ? ":" : "") + "detect_leaks=0";
            ::setenv("LSAN_OPTIONS", leak_options.c_str(), 1);
            ::setenv("TOLMO_CRASH_DIR", crashes.c_str(), 1);
            if (std::getenv("TOLMO_AOT_CACHE") == nullptr) ::setenv("TOLMO_AOT_CACHE", cache.c_str(), 1);
            for (const std::string& item : environment) {
                const std::size_t equals = item.find('=');
                if (equals == std::string::npos) {
                    ::unsetenv(item.c_str());
                } else {
                    ::setenv(item.substr(0, equals).c_str(), item.c_str() + equals + 1, 1);
                }
            }
            const int in = piped_input ? pipe_ends[0] : ::open("/dev/null", O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || o < 0 || e < 0 || ::chdir(folder.dir().path().c_str()) != 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv;
            for (std::string& a : argv_text) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (piped_input) {
            ::close(pipe_ends[0]);
            input_ = pipe_ends[1];
        }
    }
    ~RunningProgram() {
        close_input();
        if (pid_ > 0 && status_ == kRunning) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    std::string out() const { return read_text_file(out_path_); }
    std::string err() const { return read_text_file(err_path_); }

    // External control: gives `mask` to the next `ticks` ticks, each once the program has written the
    // line of the tick before it, and waits for the line of the last. False when the program ended
    // (or wrote no line within the patience) first. A test that feeds a program which may have ended
    // ignores SIGPIPE.
    bool feed(std::uint32_t mask, int ticks = 1) {
        const std::string line = std::to_string(mask) + "\n";
        for (int i = 0; i < ticks; ++i) {
            if (input_ < 0 || ::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                return false;
            masks_.push_back(mask);
            // The header line, then one line a tick.
            const auto lines = static_cast<std::ptrdiff_t>(masks_.size()) + 1;
            const bool written = wait_until([&] {
                const std::string text = out();
                return std::count(text.begin(), text.end(), '\n') >= lines || ended();
            });
            if (!written || ended()) return false;
        }
        return true;
    }
    // Every mask fed so far, in order: mask i went to tick i.
    const std::vector<std::uint32_t>& masks() const { return masks_; }
    // The write end of the program's standard input; -1 without piped input or once closed.
    int input() const { return input_; }
    // The end of the masks ends an external-control run.
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // Waits until standard error holds `text` or the program has ended; true when it holds it.
    bool wait_for_err(const std::string& text) {
        wait_until([&] { return err().find(text) != std::string::npos || ended(); });
        return err().find(text) != std::string::npos;
    }

    // Whether the program has ended; its status is then kept.
    bool ended() {
        if (status_ != kRunning) return true;
        int wstatus = 0;
        if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        return true;
    }

    // The exit status once the program ends by itself (-1 for a signal or a hang).
    int wait_for_end() {
        wait_until([this] { return ended(); });
        return status_;
    }

    // Asks the program to end as a closing session would.
    int terminate() {
        if (!ended()) ::kill(pid_, SIGTERM);
        return wait_for_end();
    }

private:
    static constexpr int kRunning = -2;

    std::string out_path_;
    std::string err_path_;
    int input_ = -1;
    std::vector<std::uint32_t> masks_;
    pid_t pid_ = -1;
    int status_ = kRunning;
};

// Opens the test's own connection to the shared display. Windows of tests running beside this one
// come and go while a test walks the window tree, so a request about a window that has just gone
// fails with BadWindow: that is no fault of the test, and Xlib's default handler would end the
// whole test program for it. The walk treats such a window as not found.
inline int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}
inline Display* open_test_display() {
    XSetErrorHandler(ignore_x_error);
    return XOpenDisplay(nullptr);
}

// The shown top-level window titled `title`, searched from `window` down, or 0.
inline ::Window find_shown_window(Display* display, ::Window window, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
        const bool match = title == name;
        XFree(name);
        XWindowAttributes a{};
        if (match && XGetWindowAttributes(display, window, &a) && a.map_state == IsViewable) return window;
    }
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    ::Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count && found == 0; ++i) found = find_shown_window(display, children[i], title);
        if (children != nullptr) XFree(children);
    }
    return found;
}

// Waits until the program's window is shown, then gives it the keyboard as a window manager would
// when the user clicks it. False when no window was shown.
inline bool focus_program_window(const std::function<bool()>& program_ended) {
    Display* display = open_test_display();
    if (display == nullptr) return false;
    ::Window window = 0;
    wait_until([&] {
        window = find_shown_window(display, DefaultRootWindow(display), "TOLMO Native - OpenGL");
        return window != 0 || program_ended();
    });
    if (window != 0) {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return window != 0;
}

// Runs the XTEST helper: "+KEYSYM" presses, "-KEYSYM" releases. True when it ran.
inline bool xtest_keys(const std::vector<std::string>& steps) {
    std::string command = std::string(TOLMO_BIN_DIR) + "/tolmo-xtest-keys";
    for (const std::string& step : steps) command += " '" + step + "'";
    return std::system(command.c_str()) == 0;
}

}  // namespace tolmo_test
