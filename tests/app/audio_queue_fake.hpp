#pragma once

// An audio device for tests: it keeps every block written to it, plays a buffer only when the test
// says so, and counts its waits and closes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/audio_queue.hpp"

namespace tolmo_test {

class FakeAudioDevice final : public tolmo::AudioQueueDevice {
public:
    struct Write {
        std::size_t slot = 0;
        std::vector<std::int16_t> samples;
    };

    std::vector<Write> writes;
    std::set<std::size_t> done_slots;  // slots whose last block has been played
    bool play_at_once = false;         // every written block counts as played
    std::string refuse_with;           // non-empty: the next writes are refused with this reason
    std::uint64_t waits = 0;
    std::function<void(std::uint64_t)> on_wait;  // called with the wait count after each wait
    std::shared_ptr<int> closes = std::make_shared<int>(0);
    // When set, also receives every written block; it outlives the device.
    std::shared_ptr<std::vector<std::vector<std::int16_t>>> played;

    bool write(std::size_t slot, std::span<const std::int16_t> samples, std::string& error) override {
        if (!refuse_with.empty()) {
            error = refuse_with;
            return false;
        }
        writes.push_back({slot, std::vector<std::int16_t>(samples.begin(), samples.end())});
        if (played) played->push_back(writes.back().samples);
        done_slots.erase(slot);
        return true;
    }
    bool done(std::size_t slot) override { return play_at_once || done_slots.count(slot) != 0; }
    void wait_one_millisecond() override {
        ++waits;
        if (on_wait) on_wait(waits);
    }
    void close() noexcept override { ++*closes; }
};

}  // namespace tolmo_test
