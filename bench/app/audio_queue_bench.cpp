// One tick's sound through the queue's ring: the free-slot search, the copy into the slot and the
// hand-over, with a device that plays everything at once so that no wait is measured.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/audio_queue.hpp"

namespace {

class InstantDevice final : public tolmo::AudioQueueDevice {
public:
    std::uint64_t bytes = 0;
    bool write(std::size_t, std::span<const std::int16_t> samples, std::string&) override {
        bytes += samples.size_bytes();
        return true;
    }
    bool done(std::size_t) override { return true; }
    void wait_one_millisecond() override {}
    void close() noexcept override {}
};

void BM_AudioQueueSubmit(benchmark::State& state) {
    auto owned = std::make_unique<InstantDevice>();
    InstantDevice& device = *owned;
    tolmo::Win32AudioQueue queue(std::move(owned));
    std::vector<std::int16_t> block(tolmo::kAudioBlockSamples);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i * 37);
    for (auto _ : state) {
        queue.submit(block);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(device.bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(tolmo::kAudioBlockBytes));
}
BENCHMARK(BM_AudioQueueSubmit);

}  // namespace
