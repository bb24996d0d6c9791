// The 68K decoder on its own: every first word once (most of them refused), and a run of the forms
// the game's code is made of, decoded one after the other as the derivation reads them.
#include "isa/m68k_decoder.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace tolmo::bootstrap;

constexpr std::uint32_t kBase = 0x880000;
constexpr std::uint32_t kStride = 16;

void put16(std::vector<std::uint8_t>& image, std::uint16_t word) {
    image.push_back(static_cast<std::uint8_t>(word >> 8));
    image.push_back(static_cast<std::uint8_t>(word));
}

void BM_DecodeEveryFirstWord(benchmark::State& state) {
    std::vector<std::uint8_t> image;
    for (std::uint32_t word = 0; word < 65536; ++word) {
        put16(image, static_cast<std::uint16_t>(word));
        for (const std::uint16_t tail : {0x7002, 0x7204, 0x7406, 0x7608, 0x4E71, 0x4E71, 0x4E71}) put16(image, tail);
    }
    M68kDerivedInstruction in;
    std::string error;
    for (auto _ : state) {
        std::size_t accepted = 0;
        for (std::uint32_t pc = kBase; pc < kBase + 65536 * kStride; pc += kStride)
            accepted += decode_m68k_instruction(image, kBase, pc, in, error) ? 1 : 0;
        benchmark::DoNotOptimize(accepted);
    }
    state.counters["words/s"] = benchmark::Counter(65536, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeEveryFirstWord)->Unit(benchmark::kMillisecond);

void BM_DecodeCommonForms(benchmark::State& state) {
    // MOVE.W (A0)+,D1; MOVE.L D0,(A1)+; MOVEQ #4,D2; ADD.L D3,D1; LSL.L #2,D1; CMPI.W #16,D1; BNE.S;
    // TST.W D0; LEA 8(A0),A2; MOVE.W d16(A6),D0; CLR.L D4; BTST #3,D0; ANDI.W #$FF,D0; MOVEM.L to
    // -(A7); JSR d16(PC); DBF D7; RTS.
    const std::vector<std::uint16_t> forms = {0x3218, 0x22C0, 0x7404, 0xD283, 0xE589, 0x0C41, 0x0010, 0x6602, 0x4A40,
                                              0x45E8, 0x0008, 0x302E, 0x0040, 0x4284, 0x0800, 0x0003, 0x0240, 0x00FF,
                                              0x48E7, 0xFFFE, 0x4EBA, 0x0100, 0x51CF, 0xFFE0, 0x4E75};
    std::vector<std::uint8_t> image;
    for (int copy = 0; copy < 256; ++copy)
        for (const std::uint16_t word : forms) put16(image, word);
    M68kDerivedInstruction in;
    std::string error;
    std::size_t decoded = 0;
    for (auto _ : state) {
        decoded = 0;
        for (std::uint32_t pc = kBase; pc < kBase + image.size(); pc += in.length) {
            if (!decode_m68k_instruction(image, kBase, pc, in, error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            ++decoded;
        }
    }
    state.counters["instructions/s"] =
        benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeCommonForms)->Unit(benchmark::kMicrosecond);

}  // namespace
