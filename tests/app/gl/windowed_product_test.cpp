// The windowed product as a user starts it: the test build of the program in a folder of its own,
// with the fixture cartridge, on the shared virtual display. Sound goes to SDL's dummy driver.

// GoogleTest first: Xlib's macros (None, Bool) would otherwise rename its types.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/gl/product_program.hpp"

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
