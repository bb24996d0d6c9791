#include "app/boot_stream_setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/crash_report.hpp"
#include "program_runner.hpp"

namespace {

using tolmo::BootStreamRun;
using tolmo_test::fixture_rom;
using tolmo_test::TempDir;

// Sets or clears one environment variable for one test and restores what was there.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::unique_ptr<BootStreamRun> set_up(std::vector<std::string> args) {
    args.insert(args.begin(), {"tolmo-native", "boot-stream"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return tolmo::set_up_boot_stream(static_cast<int>(args.size()), argv.data());
}

TEST(BootStreamSetup, ButtonCountSixSelectsTheSixButtonPad) {
    TempDir dir;
    const std::string ini = dir.file("TOLMO.ini");
    ScopedVariable recorder("TOLMO_FLIGHT_RECORDER", std::nullopt);
    struct Case {
        std::optional<std::string> contents;
        bool six;
    };
    const Case cases[] = {
        {"[controls]\nButtonCount=6\n", true},
        {"[controls]\nButtonCount=3\n", false},
        {"[controls]\nButtonCount=8\n", false},
        {"[keyboard]\nUp=UP\n", false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        if (c.contents) std::ofstream(ini, std::ios::binary) << *c.contents;
        ScopedVariable config("TOLMO_CONFIG", c.contents ? std::optional<std::string>(ini) : std::nullopt);
        EXPECT_EQ(set_up({"--rom", fixture_rom()})->six_button_pad, c.six) << c.contents.value_or("(unset)");
    }
}

// The crash state holds the run's settings once the set-up is through; the flight recorder is ready
// and turns stage timing on whatever the command line said.
TEST(BootStreamSetup, CrashSettingsAndFlightRecorderHoldTheRunsValues) {
    TempDir dir;
    ScopedVariable recorder("TOLMO_FLIGHT_RECORDER", std::nullopt);
    ScopedVariable config("TOLMO_CONFIG", std::nullopt);
    auto run = set_up({"--rom", fixture_rom(), "--native3d-resolution", "1280x720", "--binary", "--native3d-aa", "4",
                       "--native3d-aspect", "16:9", "--draw-distance", "detail", "--native3d-backend", "opengl",
                       "--sh2-instruction-diagnostics", "on", "--render-bridge", "observe", "--perf-stage-diagnostics",
                       "off", "--perf-flight-recorder", dir.file("fr.json"), "--perf-flight-recorder-window", "12"});
    EXPECT_EQ(g_tolmo_crash_width.load(), 1280u);
    EXPECT_EQ(g_tolmo_crash_height.load(), 720u);
    EXPECT_EQ(g_tolmo_crash_msaa.load(), 4u);
    EXPECT_EQ(g_tolmo_crash_aspect.load(), 1u);
    EXPECT_EQ(g_tolmo_crash_draw_distance.load(), 3u);
    EXPECT_EQ(g_tolmo_crash_renderer_mode.load(), 1u);
    EXPECT_EQ(g_tolmo_crash_backend_preference.load(), 2u);
    EXPECT_EQ(g_tolmo_crash_sh2_diagnostics.load(), 1u);
    EXPECT_EQ(g_tolmo_crash_render_diagnostics.load(), 1u);
    EXPECT_EQ(g_tolmo_crash_perf_diagnostics.load(), 1u);
    EXPECT_TRUE(run->options.stage_diagnostics);
    EXPECT_TRUE(run->flight_recorder.enabled);
    EXPECT_EQ(run->flight_recorder.report_path, dir.file("fr.json"));
    EXPECT_EQ(run->flight_recorder.ring.size(), 12u);
    EXPECT_EQ(run->frame, 0u);
    ASSERT_TRUE(run->rom.has_value());
    EXPECT_EQ(run->rom->size(), std::filesystem::file_size(fixture_rom()));

    run = set_up({"--rom", fixture_rom()});
    EXPECT_EQ(g_tolmo_crash_width.load(), 0u);
    EXPECT_EQ(g_tolmo_crash_msaa.load(), 1u);
    EXPECT_EQ(g_tolmo_crash_renderer_mode.load(), 0u);
    EXPECT_EQ(g_tolmo_crash_backend_preference.load(), 0u);
    EXPECT_EQ(g_tolmo_crash_sh2_diagnostics.load(), 0u);
    EXPECT_EQ(g_tolmo_crash_perf_diagnostics.load(), 0u);
    EXPECT_FALSE(run->flight_recorder.enabled);
}

TEST(BootStreamSetup, OutputFilesAreCreatedOrTruncated) {
    TempDir dir;
    ScopedVariable recorder("TOLMO_FLIGHT_RECORDER", std::nullopt);
    const std::string bridge = dir.file("bridge.txt");
    std::ofstream(bridge) << "old contents";
    auto run = set_up({"--rom", fixture_rom(), "--render-bridge-dump", bridge, "--native3d-paint-order-audit",
                       dir.file("paint.txt")});
    EXPECT_TRUE(run->outputs.render_bridge_dump != nullptr);
    EXPECT_TRUE(run->outputs.paint_order_audit != nullptr);
    EXPECT_TRUE(run->options.render_bridge_observe);
    EXPECT_EQ(std::filesystem::file_size(bridge), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir.file("paint.txt")));
    run = set_up({"--rom", fixture_rom()});
    EXPECT_TRUE(run->outputs.render_bridge_dump == nullptr);
    EXPECT_THROW(set_up({"--rom", dir.file("missing.32x")}), std::runtime_error);
}

}  // namespace
