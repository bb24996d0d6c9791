// Building one TLQN frame at 1920x1080 on synthetic inputs: the retail picture converted to RGBA with
// every pixel owned and covered (the alpha rule's longest path) and a full-HD snapshot appended.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "app/stream_output.hpp"

namespace {

void BM_TlqnFrameFullHd(benchmark::State& state) {
    tolmo::NativeRetailSceneRuntime::Frame result;
    result.rgb.assign(tolmo::kTlqnRetailRgbBytes, 0x40);
    const tolmo::StreamTick tick{73, 0, &result};
    tolmo::Native3dNativeFrame snapshot;
    snapshot.width = 1920;
    snapshot.height = 1080;
    snapshot.viewport_x = 240;
    snapshot.viewport_width = 1440;
    snapshot.viewport_height = 1080;
    snapshot.rgba.assign(std::size_t{1920} * 1080 * 4, 0xFF);
    const std::vector<std::uint8_t> owner(tolmo::kTlqnRetailPixels, 1);
    const std::vector<std::uint8_t> pcm(3200, 0);
    const tolmo::TlqnNative native{tolmo::kTlqnNativeImage, &snapshot, owner, 1};
    for (auto _ : state) {
        std::vector<std::uint8_t> bytes = tolmo::tlqn_frame(tick, true, pcm, native);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_TlqnFrameFullHd)->Unit(benchmark::kMicrosecond);

}  // namespace
