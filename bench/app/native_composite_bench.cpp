// The composite dump's CPU pass at 1920x1080 (16:9, full viewport) on synthetic inputs: half the
// native picture covered, a foreground veto on every eighth retail pixel, every retail pixel owned;
// the owner pass is measured beside it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "app/native_composite_dump.hpp"

namespace {

// 320 by 224 retail pixels, 71680 in total. The RGB buffers hold three bytes per pixel and the
// maps hold one.
constexpr std::size_t kPixels = 320 * 224;

struct Inputs {
    std::vector<std::uint8_t> retail = std::vector<std::uint8_t>(kPixels * 3, 0x40);
    std::vector<std::uint8_t> owner = std::vector<std::uint8_t>(kPixels, 1);
    // The background is 428 wide and 224 tall in RGB, 287616 bytes, so it is wider than the retail
    // picture.
    std::vector<std::uint8_t> background = std::vector<std::uint8_t>(428 * 224 * 3, 0x20);
    std::vector<std::uint8_t> veto = std::vector<std::uint8_t>(kPixels, 0);
    std::vector<std::uint32_t> words = std::vector<std::uint32_t>(kPixels, 0);
    std::vector<std::uint8_t> underlay = std::vector<std::uint8_t>(kPixels * 3, 0);
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kPixels, 0);

    Inputs() {
        // Indices 0, 8, 16 and so on are vetoed, which is 8960 of the 71680 pixels.
        for (std::size_t i = 0; i < kPixels; i += 8) veto[i] = 0x03;
    }
    tolmo::NativeCompositeInputs view() const {
        // The same words buffer fills several word slots, and the bytes buffer fills two byte
        // slots.
        return {retail, owner, background, veto, words, underlay, words, bytes, bytes, words, words, words};
    }
};

tolmo::Native3dNativeFrame full_hd() {
    tolmo::Native3dNativeFrame n;
    n.width = 1920;
    n.height = 1080;
    n.viewport_width = 1920;
    n.viewport_height = 1080;
    n.rgba.assign(std::size_t{1920} * 1080 * 4, 0);
    // Each even pixel gets red 0x80 and alpha 0xC0, while odd pixels stay all zero. This covers
    // half of the 1920x1080 picture.
    for (std::size_t p = 0; p < std::size_t{1920} * 1080; p += 2) {
        n.rgba[p * 4] = 0x80;
        n.rgba[p * 4 + 3] = 0xC0;
    }
    return n;
}

void BM_CompositePassFullHd(benchmark::State& state) {
    const Inputs inputs;
    const tolmo::NativeCompositeInputs in = inputs.view();
    const tolmo::Native3dNativeFrame native = full_hd();
    // The geometry is computed once, outside the loop, so only the image pass is timed.
    const tolmo::NativeCompositeGeometry geometry = tolmo::native_composite_geometry(native, 1);
    for (auto _ : state) {
        // A fresh gate each iteration keeps one pass's results from reaching the next.
        tolmo::NativeCompositeGate gate;
        std::vector<std::uint8_t> image = tolmo::native_composite_image(native, geometry, nullptr, in, gate);
        benchmark::DoNotOptimize(image.data());
        benchmark::DoNotOptimize(gate);
    }
}
BENCHMARK(BM_CompositePassFullHd)->Unit(benchmark::kMillisecond);

void BM_CompositeOwnerPassFullHd(benchmark::State& state) {
    const Inputs inputs;
    const tolmo::Native3dNativeFrame native = full_hd();
    const tolmo::NativeCompositeGeometry geometry = tolmo::native_composite_geometry(native, 1);
    for (auto _ : state) {
        tolmo::NativeCompositeGate gate;
        // The owner pass reads only the owner map from the inputs, all ones here.
        tolmo::native_composite_owner_pass(native, geometry, inputs.owner, gate);
        benchmark::DoNotOptimize(gate);
    }
}
BENCHMARK(BM_CompositeOwnerPassFullHd)->Unit(benchmark::kMicrosecond);

}  // namespace
