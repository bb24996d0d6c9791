// The windowed product as a user starts it: the test build of the program in a folder of its own,
// with the fixture cartridge, on the shared virtual display. Sound goes to SDL's dummy driver.

// GoogleTest first: Xlib's macros (None, Bool) would otherwise rename its types.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <csignal>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/program_runner.hpp"
#include "support/png_writer.hpp"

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

// How a run is started besides its arguments.
struct RunSettings {
    // The program reads its standard input from the test (`feed`), else from /dev/null.
    bool piped_input = false;
    // Its settings file when not empty (the launch without arguments names its own).
    std::string config;
};

// The program running in the background with the display and the leak suppressions of this test
// program, its outputs in files of the folder.
class RunningProgram {
public:
    RunningProgram(const ProductFolder& folder, const std::vector<std::string>& args, const RunSettings& settings = {})
        : folder_(folder) {
        int pipe_ends[2] = {-1, -1};
        if (settings.piped_input && ::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
        const std::string out = folder.dir().file("stdout.txt");
        const std::string err = folder.dir().file("stderr.txt");
        const std::string crashes = folder.dir().file("crashes");
        // The test program's module cache in the build tree, shared by its runs so that only the first
        // compiles the game; a folder of the run's own when the test runs outside ctest.
        const char* shared_cache = std::getenv("TOLMO_AOT_CACHE");
        const std::string cache = shared_cache != nullptr && *shared_cache != '\0' ? shared_cache : folder.dir().file("cache");
        std::vector<std::string> argv_text = {folder.program()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            if (settings.config.empty()) {
                ::unsetenv("TOLMO_CONFIG");
            } else {
                ::setenv("TOLMO_CONFIG", settings.config.c_str(), 1);
            }
            ::unsetenv("TOLMO_ROM");
            ::unsetenv("TOLMO_HEADLESS_CAPTURE");
            ::unsetenv("TOLMO_FLIGHT_RECORDER");
            ::setenv("SDL_AUDIODRIVER", "dummy", 1);
            ::setenv("TOLMO_CRASH_DIR", crashes.c_str(), 1);
            ::setenv("TOLMO_AOT_CACHE", cache.c_str(), 1);
            const int in = settings.piped_input ? pipe_ends[0] : ::open("/dev/null", O_RDONLY);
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
        if (settings.piped_input) {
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

    std::string out() const { return tolmo_test::read_text_file(folder_.dir().file("stdout.txt")); }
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

    // External control: gives `mask` to the next `ticks` ticks, each once the program has written the
    // line of the tick before it, and waits for the line of the last. False when the program ended
    // (or stopped writing lines) first.
    bool feed(std::uint32_t mask, int ticks = 1) {
        const std::string line = std::to_string(mask) + "\n";
        for (int i = 0; i < ticks; ++i) {
            if (input_ < 0 || ::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
            masks_.push_back(mask);
            // The header line, then one line a tick.
            const auto lines = static_cast<std::ptrdiff_t>(masks_.size()) + 1;
            const auto deadline = std::chrono::steady_clock::now() + kPatience;
            for (;;) {
                const std::string text = out();
                if (std::count(text.begin(), text.end(), '\n') >= lines) break;
                if (ended() || std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return true;
    }
    int input() const { return input_; }
    // Every mask fed so far, in order: mask i went to tick i.
    const std::vector<std::uint32_t>& masks() const { return masks_; }

    // The end of the masks ends an external-control run.
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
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

    bool ended() {
        if (status_ != kRunning) return true;
        int wstatus = 0;
        if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        return true;
    }

private:
    static constexpr int kRunning = -2;

    const ProductFolder& folder_;
    int input_ = -1;
    std::vector<std::uint32_t> masks_;
    pid_t pid_ = -1;
    int status_ = kRunning;
};

// The window's class: its title changes with the status text.
constexpr const char* kWindowClass = "tolmo-native";

struct ShownWindow {
    ::Window id = 0;
    int width = 0;
    int height = 0;
};

// The shown window of class `name`, searched from `window` down, or none.
ShownWindow find_shown_window(Display* display, ::Window window, const std::string& name) {
    XWindowAttributes a{};
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) != 0) {
        const bool match = hint.res_class != nullptr && name == hint.res_class;
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
        if (match && XGetWindowAttributes(display, window, &a) && a.map_state == IsViewable) {
            return {window, a.width, a.height};
        }
    }
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    ShownWindow found;
    if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count && found.id == 0; ++i) found = find_shown_window(display, children[i], name);
        if (children != nullptr) XFree(children);
    }
    return found;
}

// Waits for the program's window to be shown.
ShownWindow wait_for_window(Display* display) {
    ShownWindow found;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (found.id == 0 && std::chrono::steady_clock::now() < deadline) {
        found = find_shown_window(display, DefaultRootWindow(display), kWindowClass);
        if (found.id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    const ShownWindow window = wait_for_window(display);
    XCloseDisplay(display);
    EXPECT_EQ(std::make_pair(window.width, window.height), std::make_pair(1728, 972));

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


// --- Runs driven tick by tick through external control, on a picture the test can predict -------

constexpr std::uint32_t kStart = 0x80;
constexpr std::uint32_t kRight = 0x08;
constexpr int kRetailWidth = 320;
constexpr int kRetailHeight = 224;

// Where the 4:3 picture is shown in a window of `width` x `height` (the size of the target): the
// largest 4:3 rectangle centred in it.
struct Viewport {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

Viewport viewport_4_3(int width, int height) {
    if (width * 3 >= height * 4) return {(width - height * 4 / 3) / 2, 0, height * 4 / 3, height};
    return {0, (height - width * 3 / 4) / 2, width, width * 3 / 4};
}

// Plain, so that the software rasteriser of the test display keeps up, at the target size
// `resolution`; the 2D filter off, so that every retail pixel is shown as it is.
std::vector<std::string> picture_run_args(const ProductFolder& folder, const std::string& resolution,
                                          const std::vector<std::string>& more) {
    std::vector<std::string> args = {
        "boot-stream", "--rom", folder.dir().file("Game.32x"), "--renderer", "native-gpu", "--native3d-backend",
        "opengl", "--native3d-resolution", resolution, "--native3d-aspect", "4:3", "--native3d-aa", "off",
        "--ao-preset", "off", "--dynamic-shadows", "off", "--enhanced-lighting", "off", "--qz2d-filter", "off",
        "--standalone-present", "--external-control-stream"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The settings file of a picture run: no performance overlay over the picture.
std::string settings_without_overlay(const ProductFolder& folder) {
    const std::string path = folder.dir().file("TOLMO.ini");
    std::ofstream(path) << "[graphics]\nPerformanceHUD=OFF\n";
    return path;
}

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    const std::uint8_t* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

// The window's contents as the X server holds them.
Picture grab_window(Display* display, ::Window window) {
    Picture picture;
    XWindowAttributes a{};
    XSync(display, False);
    if (XGetWindowAttributes(display, window, &a) == 0) return picture;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return picture;
    picture.width = a.width;
    picture.height = a.height;
    picture.rgb.resize(static_cast<std::size_t>(a.width) * a.height * 3);
    const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            std::uint8_t* out = &picture.rgb[(static_cast<std::size_t>(y) * a.width + x) * 3];
            for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((pixel & masks[c]) >> std::countr_zero(masks[c]));
        }
    }
    XDestroyImage(image);
    return picture;
}

// Gives the window the keyboard as a window manager would, and waits until the X server has it there.
bool focus_window(Display* display, ::Window window) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        ::Window focused = 0;
        int revert = 0;
        XGetInputFocus(display, &focused, &revert);
        if (focused == window) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The headless stream's retail picture of the last of `masks`, run by the same build on the same
// cartridge.
std::vector<std::uint8_t> stream_picture(const std::vector<std::uint32_t>& masks) {
    const ProductFolder folder;
    RunningProgram program(folder, {"boot-stream", "--rom", folder.dir().file("Game.32x"), "--binary", "--no-audio"},
                           {.piped_input = true, .config = ""});
    std::string lines;
    for (std::uint32_t mask : masks) lines += std::to_string(mask) + "\n";
    EXPECT_EQ(::write(program.input(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    program.close_input();
    EXPECT_EQ(program.wait_for_end(), 0) << program.err();
    // The header line, then one frame a tick: "TLQB", frame, handler, mask, image size, sound size.
    const std::string out = program.out();
    std::size_t at = out.find('\n') + 1;
    std::vector<std::uint8_t> rgb;
    while (at != 0 && at + 24 <= out.size() && out.compare(at, 4, "TLQB") == 0) {
        std::uint32_t sizes[2] = {0, 0};
        std::memcpy(sizes, out.data() + at + 16, sizeof sizes);
        if (at + 24 + sizes[0] + sizes[1] > out.size()) break;
        rgb.assign(out.begin() + static_cast<std::ptrdiff_t>(at + 24),
                   out.begin() + static_cast<std::ptrdiff_t>(at + 24 + sizes[0]));
        at += 24 + sizes[0] + sizes[1];
    }
    EXPECT_EQ(rgb.size(), static_cast<std::size_t>(kRetailWidth * kRetailHeight * 3)) << program.err();
    return rgb;
}

const std::uint8_t* retail_pixel(const std::vector<std::uint8_t>& rgb, int x, int y) {
    return &rgb[(static_cast<std::size_t>(y) * kRetailWidth + x) * 3];
}

// A retail pixel whose eight neighbours have its colour: scaling shows that colour at its centre
// however the edges of its block are sampled.
bool inside_uniform_block(const std::vector<std::uint8_t>& rgb, int x, int y) {
    if (x == 0 || y == 0 || x == kRetailWidth - 1 || y == kRetailHeight - 1) return false;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (std::memcmp(retail_pixel(rgb, x, y), retail_pixel(rgb, x + dx, y + dy), 3) != 0) return false;
        }
    }
    return true;
}

// The window pixel at the centre of retail pixel (x, y) in the 4:3 rectangle.
std::pair<int, int> window_centre(const Viewport& view, int x, int y) {
    return {view.x + (2 * x + 1) * view.width / (2 * kRetailWidth), view.y + (2 * y + 1) * view.height / (2 * kRetailHeight)};
}

struct PictureComparison {
    std::size_t compared = 0;
    std::vector<std::string> disagreements;
};

PictureComparison compare_with_retail(const Picture& window, const std::vector<std::uint8_t>& retail) {
    PictureComparison result;
    if (window.width <= 0 || window.height <= 0) {
        result.disagreements.emplace_back("no picture of the window");
        return result;
    }
    const Viewport view = viewport_4_3(window.width, window.height);
    for (int y = 0; y < kRetailHeight; ++y) {
        for (int x = 0; x < kRetailWidth; ++x) {
            if (!inside_uniform_block(retail, x, y)) continue;
            ++result.compared;
            const auto [wx, wy] = window_centre(view, x, y);
            const std::uint8_t* want = retail_pixel(retail, x, y);
            const std::uint8_t* got = window.at(wx, wy);
            if (std::memcmp(want, got, 3) == 0) continue;
            if (result.disagreements.size() < 8) {
                char text[160];
                std::snprintf(text, sizeof text, "retail (%d,%d) at window (%d,%d): %02x%02x%02x, window %02x%02x%02x", x,
                              y, wx, wy, want[0], want[1], want[2], got[0], got[1], got[2]);
                result.disagreements.emplace_back(text);
            } else {
                result.disagreements.emplace_back();
            }
        }
    }
    return result;
}

// Leaves the grab, the expected picture (the retail picture scaled into the 4:3 rectangle, black
// around it) and their difference in the test output for a reviewer.
void write_pictures(const std::string& name, const Picture& window, const std::vector<std::uint8_t>& retail) {
    const fs::path dir = fs::path(TOLMO_TEST_OUTPUT_DIR) / "app" / "windowed_product";
    fs::create_directories(dir);
    if (window.width <= 0 || window.height <= 0) return;
    Picture expected{window.width, window.height, std::vector<std::uint8_t>(window.rgb.size(), 0)};
    Picture diff = expected;
    const Viewport view = viewport_4_3(window.width, window.height);
    for (int y = view.y; y < view.y + view.height; ++y) {
        for (int x = view.x; x < view.x + view.width; ++x) {
            const std::uint8_t* want = retail_pixel(retail, (x - view.x) * kRetailWidth / view.width,
                                                    (y - view.y) * kRetailHeight / view.height);
            const std::size_t at = (static_cast<std::size_t>(y) * window.width + x) * 3;
            for (int c = 0; c < 3; ++c) {
                expected.rgb[at + c] = want[c];
                diff.rgb[at + c] = static_cast<std::uint8_t>(std::abs(int{want[c]} - int{window.rgb[at + c]}));
            }
        }
    }
    const auto w = static_cast<std::uint32_t>(window.width);
    const auto h = static_cast<std::uint32_t>(window.height);
    tolmo::test::write_png_rgb((dir / (name + "_window.png")).string(), w, h, window.rgb);
    tolmo::test::write_png_rgb((dir / (name + "_expected.png")).string(), w, h, expected.rgb);
    tolmo::test::write_png_rgb((dir / (name + "_diff.png")).string(), w, h, diff.rgb);
}

// A driven run of the picture settings with its window found and focused.
class DrivenRun {
public:
    explicit DrivenRun(const std::string& resolution, const std::vector<std::string>& more = {})
        : program_(folder_, picture_run_args(folder_, resolution, more),
                   {.piped_input = true, .config = settings_without_overlay(folder_)}) {
        // A write to the input of a program that has ended fails instead of ending the test.
        std::signal(SIGPIPE, SIG_IGN);
        display_ = XOpenDisplay(nullptr);
    }
    ~DrivenRun() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    DrivenRun(const DrivenRun&) = delete;
    DrivenRun& operator=(const DrivenRun&) = delete;

    RunningProgram& program() { return program_; }
    const ShownWindow& window() const { return window_; }
    const ProductFolder& folder() const { return folder_; }
    std::string settings() const { return tolmo_test::read_text_file(folder_.dir().file("TOLMO.ini")); }

    // The first tick shows the window; it is then given the keyboard. Start on the title attract's
    // first frame (8) brings the colour bars three frames later.
    void start_to_colour_bars() {
        ASSERT_NE(display_, nullptr) << "these tests run under a virtual display";
        ASSERT_TRUE(program_.feed(0, 1)) << program_.err();
        window_ = wait_for_window(display_);
        ASSERT_NE(window_.id, 0u) << program_.err();
        ASSERT_TRUE(focus_window(display_, window_.id));
        ASSERT_TRUE(program_.feed(0, 7)) << program_.err();
        ASSERT_TRUE(program_.feed(kStart, 1)) << program_.err();
        ASSERT_TRUE(program_.feed(0, 6)) << program_.err();
    }

    // Waits, a tick at a time with `mask`, until the window shows the stream's picture of the masks
    // given so far, at most `ticks` ticks; the tail of the masks is constant, so later ticks show the
    // same picture. The last grab, the expected picture and their difference go to the test output.
    PictureComparison wait_for_stream_picture(const std::string& name, std::uint32_t mask, int ticks,
                                              std::vector<std::uint8_t>& retail) {
        retail = stream_picture(program_.masks());
        PictureComparison result;
        Picture window;
        for (int i = 0; i < ticks; ++i) {
            window = grab_window(display_, window_.id);
            result = compare_with_retail(window, retail);
            if (result.disagreements.empty() || !program_.feed(mask, 1)) break;
        }
        write_pictures(name, window, retail);
        return result;
    }

    // Holds `key` through the X server for a few ticks and until the window's picture has changed
    // (every key pressed here changes the menu's page, its selected row, a value shown or whether it
    // is open), then releases it for a few ticks. The tick after the last line seen may have polled
    // before a press or a release; the one after it polls after it. So a poll sees the key held, and
    // the next press of the same key is a new one.
    void press(const std::string& key) {
        const Picture before = grab_window(display_, window_.id);
        xtest("+" + key);
        bool changed = false;
        bool running = true;
        for (int i = 0; i < kKeyTicks && running && (i < kEdgeTicks || !changed); ++i) {
            running = program_.feed(0, 1);
            changed = changed || grab_window(display_, window_.id).rgb != before.rgb;
        }
        xtest("-" + key);
        ASSERT_TRUE(running) << key << "\n" << program_.err();
        ASSERT_TRUE(changed) << key << " changed nothing on the window";
        ASSERT_TRUE(program_.feed(0, kEdgeTicks)) << key << "\n" << program_.err();
    }

    // Feeds ticks until the settings file holds every one of `texts` in order, at most `ticks`.
    bool wait_for_settings(const std::vector<std::string>& texts, int ticks) {
        for (int i = 0; i < ticks; ++i) {
            const std::string saved = settings();
            std::size_t at = 0;
            bool found = true;
            for (const std::string& text : texts) {
                at = saved.find(text, at);
                if (at == std::string::npos) {
                    found = false;
                    break;
                }
            }
            if (found) return true;
            if (!program_.feed(0, 1)) return false;
        }
        return false;
    }

    static void xtest(const std::string& step) {
        const std::string command = std::string(TOLMO_BIN_DIR) + "/tolmo-xtest-keys '" + step + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static constexpr int kKeyTicks = 60;
    static constexpr int kEdgeTicks = 3;

private:
    ProductFolder folder_;
    RunningProgram program_;
    Display* display_ = nullptr;
    ShownWindow window_;
};

// Start at frame 8 brings the colour bars; the window shows the stream's picture of the same masks in
// the 4:3 rectangle at every retail pixel centre inside a uniform block. With Right held the last bar
// turns orange, in the stream and in the window.
TEST(WindowedProduct, WindowShowsTheStreamPictureOfTheSameMasks) {
    DrivenRun run("1280x720");
    ASSERT_NO_FATAL_FAILURE(run.start_to_colour_bars());
    EXPECT_EQ(std::make_pair(run.window().width, run.window().height), std::make_pair(1280, 720));

    std::vector<std::uint8_t> bars;
    const PictureComparison grey = run.wait_for_stream_picture("colour_bars", 0, 60, bars);
    EXPECT_GT(grey.compared, 30000u);
    EXPECT_TRUE(grey.disagreements.empty()) << grey.disagreements.size() << " disagree, first: " << grey.disagreements[0];

    // The last bar is the eighth five-cell bar: retail columns 280-319.
    const std::uint8_t* last_bar = retail_pixel(bars, 300, 100);
    EXPECT_EQ(std::vector<std::uint8_t>(last_bar, last_bar + 3), std::vector<std::uint8_t>(3, last_bar[0]))
        << "grey without Right";

    ASSERT_TRUE(run.program().feed(kRight, 3)) << run.program().err();
    std::vector<std::uint8_t> orange_bars;
    const PictureComparison orange = run.wait_for_stream_picture("colour_bars_right", kRight, 60, orange_bars);
    EXPECT_GT(orange.compared, 30000u);
    EXPECT_TRUE(orange.disagreements.empty())
        << orange.disagreements.size() << " disagree, first: " << orange.disagreements[0];
    const std::uint8_t* orange_bar = retail_pixel(orange_bars, 300, 100);
    EXPECT_GT(orange_bar[0], orange_bar[2]) << "orange with Right held";
    EXPECT_EQ(std::memcmp(retail_pixel(orange_bars, 20, 100), retail_pixel(bars, 20, 100), 3), 0) << "the first bar stays";

    run.program().close_input();
    EXPECT_EQ(run.program().wait_for_end(), 0) << run.program().err();
}

// Keys through the X server drive the real options menu: the renderer changed on the custom page is
// saved with the custom profile and the window shows the retail picture; Left on Visual Preset applies
// a preset, which saves its eight keys; Exit Game ends the run with status 0. The draw distance
// "balanced" with the retail renderer matches no preset, so the menu's preset is Custom.
TEST(WindowedProduct, MenuKeysChangeTheRendererApplyAPresetAndExit) {
    DrivenRun run("640x360", {"--draw-distance", "balanced"});
    ASSERT_NO_FATAL_FAILURE(run.start_to_colour_bars());

    // Open the menu, select Customize Graphics, open it, change its first row (Renderer).
    for (const char* key : {"Escape", "Down", "Return", "Right"}) ASSERT_NO_FATAL_FAILURE(run.press(key));
    // Both keys are new to the file, so it holds them in the order they were first saved.
    EXPECT_TRUE(run.wait_for_settings({"\nRenderer=Retail\n", "\nProfile=Custom\n"}, 30)) << run.settings();

    // Back to the main page, menu closed: the retail picture.
    for (const char* key : {"Escape", "Escape"}) ASSERT_NO_FATAL_FAILURE(run.press(key));
    std::vector<std::uint8_t> retail;
    const PictureComparison shown = run.wait_for_stream_picture("retail_renderer", 0, 60, retail);
    EXPECT_GT(shown.compared, 30000u);
    EXPECT_TRUE(shown.disagreements.empty()) << shown.disagreements.size() << " disagree, first: " << shown.disagreements[0];

    // The menu opens on Visual Preset; from Custom, Left applies Original, which saves its eight keys,
    // "Profile" last.
    for (const char* key : {"Escape", "Left"}) ASSERT_NO_FATAL_FAILURE(run.press(key));
    ASSERT_TRUE(run.wait_for_settings({"Profile=Original"}, 30)) << run.settings();
    const std::string preset = run.settings();
    for (const char* item : {"Renderer=Retail", "DrawDistance=original", "AspectRatio=4:3", "AntiAliasing=Off",
                             "DistantCarDetail=Off", "Adaptive2DFilter=OFF", "AOPreset=Off", "Profile=Original"}) {
        EXPECT_NE(preset.find(std::string("\n") + item + "\n"), std::string::npos) << item << "\n" << preset;
    }

    // Close the menu; open it again on its first row, down five rows to Exit Game, Enter.
    for (const char* key : {"Escape", "Escape", "Down", "Down", "Down", "Down", "Down"}) {
        ASSERT_NO_FATAL_FAILURE(run.press(key));
    }
    DrivenRun::xtest("+Return");
    int ticks = 0;
    while (ticks < 60 && run.program().feed(0, 1)) ++ticks;
    DrivenRun::xtest("-Return");
    EXPECT_LT(ticks, 60) << "Exit Game did not end the run";
    // A run still waiting for its next mask ends at the end of its input instead.
    run.program().close_input();
    EXPECT_EQ(run.program().wait_for_end(), 0) << run.program().err();
    EXPECT_FALSE(fs::exists(run.folder().dir().file("crashes"))) << run.program().err();
}

}  // namespace
