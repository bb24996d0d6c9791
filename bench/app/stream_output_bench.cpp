// Building one stream record of the title attract on the fixture cartridge: a "visual_tick" line
// with its image and audio as base64, and a TLQB binary frame with the same image and audio.
#include <benchmark/benchmark.h>

#include <memory>

#include "app/stream_output.hpp"
#include "base/rom_image.hpp"

namespace {

using tolmo::NativeRetailSceneRuntime;

struct TitleAttract {
    tolmo::RomImage image = tolmo::RomImage::from_file(TOLMO_FIXTURE_DIR "/cartridge.32x");
    std::unique_ptr<NativeRetailSceneRuntime> runtime = std::make_unique<NativeRetailSceneRuntime>(
        image, 0, false, tolmo::Native3dRendererMode::retail, tolmo::Native3dBackendPreference::reference,
        tolmo::WorldVisibilityMode::original, false);
    NativeRetailSceneRuntime::Frame frame;

    TitleAttract() {
        for (int i = 0; i < 10; ++i) runtime->step(0, false, false);
        frame = runtime->step(0, true, true);
    }
};

TitleAttract& attract() {
    static TitleAttract a;
    return a;
}

void BM_VisualTickRecord(benchmark::State& state) {
    TitleAttract& a = attract();
    const tolmo::StreamTick tick{10, 0, &a.frame};
    for (auto _ : state) {
        std::string line = tolmo::visual_tick_line(tick, *a.runtime, {false, true, true});
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_VisualTickRecord)->Unit(benchmark::kMicrosecond);

void BM_TlqbFrame(benchmark::State& state) {
    TitleAttract& a = attract();
    const tolmo::StreamTick tick{10, 0, &a.frame};
    for (auto _ : state) {
        const std::vector<std::uint8_t> pcm = tolmo::pcm_s16le_bytes(a.frame.audio);
        std::vector<std::uint8_t> bytes = tolmo::tlqb_frame(tick, true, pcm);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_TlqbFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
