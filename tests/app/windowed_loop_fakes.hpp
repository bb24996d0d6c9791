#pragma once

// What the windowed loop runs on in tests: a scripted window, a clock that moves by itself, memory
// streams for its input and log, and an audio device that plays every block at once.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/boot_stream_setup.hpp"
#include "app/windowed_loop.hpp"
#include "audio_queue_fake.hpp"
#include "program_runner.hpp"
#include "scoped_variable.hpp"

namespace tolmo_test {

// The set-up of a boot-stream run of the fixture cartridge with `args` after "--rom".
inline std::unique_ptr<tolmo::BootStreamRun> set_up_fixture_run(std::vector<std::string> args) {
    args.insert(args.begin(), {"tolmo-native", "boot-stream", "--rom", fixture_rom()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return tolmo::set_up_boot_stream(static_cast<int>(args.size()), argv.data());
}

// The window as the loop sees it: polls from a script (then an open window without input), presents
// counted, the window closing at a chosen present.
class FakeWindow final : public tolmo::WindowedPresenter {
public:
    std::vector<tolmo::Native3dDirectPresentResult> polls;
    std::size_t close_at_present = SIZE_MAX;  // the present (counting from 0) that finds the window closed
    std::uint32_t swap_us = 100;
    int begins = 0;
    int settles = 0;
    std::size_t poll_count = 0;
    std::vector<std::size_t> presented_sizes;

    void begin(const tolmo::Native3dNativeRenderConfig&) override { ++begins; }
    tolmo::Native3dDirectPresentResult poll() override {
        tolmo::Native3dDirectPresentResult result;
        result.visible = true;
        if (poll_count < polls.size()) result = polls[poll_count];
        ++poll_count;
        return result;
    }
    void settle(const tolmo::Native3dNativeRenderConfig&) override { ++settles; }
    tolmo::Native3dDirectPresentResult present(const tolmo::Native3dNativeRenderConfig&,
                                               std::span<const std::uint8_t> rgb, double) override {
        tolmo::Native3dDirectPresentResult result;
        result.visible = presented_sizes.size() != close_at_present;
        result.timings.swap = swap_us;
        presented_sizes.push_back(rgb.size());
        return result;
    }
};

// A clock that moves `step` per reading; sleeps wake at 2 ms before the deadline, a pause takes 1 ms.
class LoopClock final : public tolmo::FramePacingClock {
public:
    explicit LoopClock(std::int64_t step) : step_(step) {}
    std::int64_t now_ns() override {
        time_ += step_;
        return time_;
    }
    void sleep_before_frame_slot(std::int64_t deadline_ns) override {
        time_ = std::max(time_, deadline_ns - tolmo::kWakeMarginNs);
    }
    void pause() override { time_ += 1'000'000; }

private:
    std::int64_t time_ = 5'000'000'000;
    std::int64_t step_;
};

// Memory streams for the loop's input and outputs.
class LoopStreams {
public:
    explicit LoopStreams(const std::string& input) : input_(input) {
        in_ = input_.empty() ? std::fopen("/dev/null", "r") : ::fmemopen(input_.data(), input_.size(), "r");
        out_ = ::open_memstream(&out_text_, &out_size_);
        log_ = ::open_memstream(&log_text_, &log_size_);
    }
    ~LoopStreams() {
        std::fclose(in_);
        std::fclose(out_);
        std::fclose(log_);
        std::free(out_text_);
        std::free(log_text_);
    }
    LoopStreams(const LoopStreams&) = delete;
    LoopStreams& operator=(const LoopStreams&) = delete;

    tolmo::WindowedLoopIo io(tolmo_test::FakeAudioDevice*& device, std::shared_ptr<int> closes) {
        tolmo::WindowedLoopIo io;
        io.in = in_;
        io.out = out_;
        io.log = log_;
        io.open_audio = [&device, closes, played = played_] {
            auto owned = std::make_unique<tolmo_test::FakeAudioDevice>();
            owned->closes = closes;
            owned->played = played;
            owned->play_at_once = true;
            device = owned.get();
            return std::unique_ptr<tolmo::AudioQueueDevice>(std::move(owned));
        };
        return io;
    }
    std::string out() {
        std::fflush(out_);
        return std::string(out_text_, out_size_);
    }
    // The blocks the device was given, in order; kept after the loop has closed the device.
    const std::vector<std::vector<std::int16_t>>& played() const { return *played_; }
    std::string log() {
        std::fflush(log_);
        return std::string(log_text_, log_size_);
    }

private:
    std::string input_;
    std::shared_ptr<std::vector<std::vector<std::int16_t>>> played_ =
        std::make_shared<std::vector<std::vector<std::int16_t>>>();
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
    std::FILE* log_ = nullptr;
    char* out_text_ = nullptr;
    std::size_t out_size_ = 0;
    char* log_text_ = nullptr;
    std::size_t log_size_ = 0;
};

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// The loop of the fixture cartridge's run on those: a fresh run for every test, without the flight
// recorder and the settings file.
class WindowedLoopHarness : public ::testing::Test {
protected:
    void SetUp() override { run_ = set_up_fixture_run({}); }

    int run_loop(const std::string& input = "") { return run_loop_in(window_, input); }
    int run_loop_in(tolmo::WindowedPresenter& window, const std::string& input = "") {
        streams_ = std::make_unique<LoopStreams>(input);
        return tolmo::run_windowed_loop(*run_, window, clock_, streams_->io(device_, closes_));
    }
    // The device plays every block at once, so the queue never waits.
    const std::vector<std::vector<std::int16_t>>& blocks() const { return streams_->played(); }

    ScopedVariable recorder_{"TOLMO_FLIGHT_RECORDER", std::nullopt};
    ScopedVariable config_{"TOLMO_CONFIG", std::nullopt};
    std::unique_ptr<tolmo::BootStreamRun> run_;
    FakeWindow window_;
    LoopClock clock_{1000};
    std::unique_ptr<LoopStreams> streams_;
    FakeAudioDevice* device_ = nullptr;
    std::shared_ptr<int> closes_ = std::make_shared<int>(0);
};

}  // namespace tolmo_test
