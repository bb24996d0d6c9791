/*
 * Times one audio frame render with every FM channel and PSG voice playing: all registers are
 * written once before the loop, so each iteration renders from the same keyed-on state.
 */
#include <benchmark/benchmark.h>

#include <cstdint>

#include "machine/native_audio.hpp"

namespace {

// Each register write is two port writes, the register to the even address and the value to the
// odd one; part 1 adds 2 to both.
void fm(tolmo::NativeAudio& audio, std::uint32_t part, std::uint8_t reg, std::uint8_t value) {
    audio.write_fm_port(0xA04000 + 2 * part, reg);
    audio.write_fm_port(0xA04001 + 2 * part, value);
}

// Every FM channel sounds with all four operators keyed (a different algorithm and feedback each),
// the three PSG tones and the noise play, and nothing decays away while the benchmark runs.
void BM_RenderFrameAllVoices(benchmark::State& state) {
    tolmo::NativeAudio audio;
    for (std::uint32_t ch = 0; ch < 6; ++ch) {
        const std::uint32_t part = ch / 3;
        // Channels 3 to 5 reuse part 0's register offsets in part 1, so channel 4 writes base + 1.
        const auto r = [ch](std::uint8_t base) { return static_cast<std::uint8_t>(base + ch % 3); };
        fm(audio, part, r(0xB0), static_cast<std::uint8_t>((ch + 2) | (ch << 3)));
        for (std::uint8_t slot : {0x0, 0x4, 0x8, 0xC}) {
            fm(audio, part, r(0x30 + slot), static_cast<std::uint8_t>(0x11 + slot / 4));
            fm(audio, part, r(0x40 + slot), 0x10);
            fm(audio, part, r(0x50 + slot), 0x1F);
            fm(audio, part, r(0x80 + slot), 0x0F);
        }
        const std::uint16_t fnum = static_cast<std::uint16_t>(600 + 50 * ch);
        fm(audio, part, r(0xA4), static_cast<std::uint8_t>((4 << 3) | (fnum >> 8)));
        fm(audio, part, r(0xA0), static_cast<std::uint8_t>(fnum & 0xFF));
        // The key-on register is always written through part 0; for channel 4 the value is 0xF0 |
        // 4 | 1 = 0xF5.
        fm(audio, 0, 0x28, static_cast<std::uint8_t>(0xF0 | (part << 2) | (ch % 3)));
    }
    for (std::uint8_t b : {0x8E, 0x0F, 0x90, 0xA4, 0x0B, 0xB2, 0xC0, 0x09, 0xD4, 0xE4, 0xF6}) audio.write_psg(b);
    for (auto _ : state) {
        benchmark::DoNotOptimize(audio.render_frame());
    }
    state.SetLabel("one 1/60 s frame: 800 stereo samples");
}
BENCHMARK(BM_RenderFrameAllVoices)->Unit(benchmark::kMicrosecond);

}  // namespace
