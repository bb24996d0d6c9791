// The windowed product as a user starts it: the test build of the program in a folder of its own,
// with the fixture cartridge, on the shared virtual display. Sound goes to SDL's dummy driver.

// GoogleTest first: Xlib's macros (None, Bool) would otherwise rename its types.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <csignal>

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

#include "app/gl/product_program.hpp"
#include "support/png_writer.hpp"

namespace {

namespace fs = std::filesystem;
using tolmo_test::ProductFolder;
using tolmo_test::RunningProgram;

// Only bounds a hang; the tests never measure how long anything takes.
constexpr auto kPatience = tolmo_test::kProgramPatience;

// The size of the shown top-level window titled `title`, or none.
std::pair<int, int> shown_window_size(Display* display, ::Window root, const std::string& title) {
    const ::Window window = tolmo_test::find_shown_window(display, root, title);
    XWindowAttributes a{};
    if (window == 0 || !XGetWindowAttributes(display, window, &a)) return {0, 0};
    return {a.width, a.height};
}

// The window's class: its title changes with the status text.
constexpr const char* kWindowClass = "tolmo-native";

struct ShownWindow {
    ::Window id = 0;
    int width = 0;
    int height = 0;
};

// The shown window of class `name`, searched from `window` down, or none.
ShownWindow find_window_of_class(Display* display, ::Window window, const std::string& name) {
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
        for (unsigned int i = 0; i < count && found.id == 0; ++i)
            found = find_window_of_class(display, children[i], name);
        if (children != nullptr) XFree(children);
    }
    return found;
}

// Waits for the program's window to be shown.
ShownWindow wait_for_window(Display* display) {
    ShownWindow found;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (found.id == 0 && std::chrono::steady_clock::now() < deadline) {
        found = find_window_of_class(display, DefaultRootWindow(display), kWindowClass);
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

    Display* display = tolmo_test::open_test_display();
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
    const std::vector<std::string> args = {"boot-stream",
                                           "--rom",
                                           folder.dir().file("Game.32x"),
                                           "--renderer",
                                           "native-gpu",
                                           "--native3d-backend",
                                           "opengl",
                                           "--native3d-resolution",
                                           "640x360",
                                           "--native3d-aa",
                                           "off",
                                           "--ao-preset",
                                           "off",
                                           "--dynamic-shadows",
                                           "off",
                                           "--enhanced-lighting",
                                           "off",
                                           "--qz2d-filter",
                                           "off",
                                           "--standalone-present",
                                           "--standalone-max-frames",
                                           "300",
                                           "--perf-abort-over-us",
                                           "1000000",
                                           "--perf-abort-start-frame",
                                           "100000"};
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
    std::vector<std::string> args = {"boot-stream",
                                     "--rom",
                                     folder.dir().file("Game.32x"),
                                     "--renderer",
                                     "native-gpu",
                                     "--native3d-backend",
                                     "opengl",
                                     "--native3d-resolution",
                                     resolution,
                                     "--native3d-aspect",
                                     "4:3",
                                     "--native3d-aa",
                                     "off",
                                     "--ao-preset",
                                     "off",
                                     "--dynamic-shadows",
                                     "off",
                                     "--enhanced-lighting",
                                     "off",
                                     "--qz2d-filter",
                                     "off",
                                     "--standalone-present",
                                     "--external-control-stream"};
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
            for (int c = 0; c < 3; ++c)
                out[c] = static_cast<std::uint8_t>((pixel & masks[c]) >> std::countr_zero(masks[c]));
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
    RunningProgram program(folder, {"boot-stream", "--rom", folder.rom(), "--binary", "--no-audio"}, {}, "stream",
                           true);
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
    return {view.x + (2 * x + 1) * view.width / (2 * kRetailWidth),
            view.y + (2 * y + 1) * view.height / (2 * kRetailHeight)};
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
                std::snprintf(text, sizeof text, "retail (%d,%d) at window (%d,%d): %02x%02x%02x, window %02x%02x%02x",
                              x, y, wx, wy, want[0], want[1], want[2], got[0], got[1], got[2]);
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
    tolmo::testing::write_png_rgb((dir / (name + "_window.png")).string(), w, h, window.rgb);
    tolmo::testing::write_png_rgb((dir / (name + "_expected.png")).string(), w, h, expected.rgb);
    tolmo::testing::write_png_rgb((dir / (name + "_diff.png")).string(), w, h, diff.rgb);
}

// A driven run of the picture settings with its window found and focused.
class DrivenRun {
public:
    explicit DrivenRun(const std::string& resolution, const std::vector<std::string>& more = {})
        : program_(folder_, picture_run_args(folder_, resolution, more),
                   {"TOLMO_CONFIG=" + settings_without_overlay(folder_)}, "run", true) {
        // A write to the input of a program that has ended fails instead of ending the test.
        std::signal(SIGPIPE, SIG_IGN);
        display_ = tolmo_test::open_test_display();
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
    EXPECT_TRUE(grey.disagreements.empty())
        << grey.disagreements.size() << " disagree, first: " << grey.disagreements[0];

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
    EXPECT_EQ(std::memcmp(retail_pixel(orange_bars, 20, 100), retail_pixel(bars, 20, 100), 3), 0)
        << "the first bar stays";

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
    EXPECT_TRUE(shown.disagreements.empty())
        << shown.disagreements.size() << " disagree, first: " << shown.disagreements[0];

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
