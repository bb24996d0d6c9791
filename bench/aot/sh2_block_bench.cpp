// SH-2 instructions per second executed by a compiled block: the fixture loop of
// tests/fixtures/sh2/bench_loop.s, materialized, built into a module by the TCC binding, loaded,
// and called back to back as the run loop would while the loop branches to itself.
#include "aot/module_loader.hpp"
#include "aot/sh2_image_materializer.hpp"
#include "aot/tcc_binding.hpp"
#include "aot_runtime/qz_interface.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Guest memory of the loop: 4 KiB, big-endian, addressed modulo its size.
struct BenchBus {
    std::array<std::uint8_t, 4096> bytes{};

    std::uint32_t load(std::uint32_t address, unsigned size) const {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < size; ++i) value = (value << 8) | bytes[(address + i) & 0xFFFu];
        return value;
    }
    void store(std::uint32_t address, std::uint32_t value, unsigned size) {
        for (unsigned i = 0; i < size; ++i)
            bytes[(address + i) & 0xFFFu] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    }
};

extern "C" {
std::uint8_t bench_read8(void* c, std::uint32_t a) {
    return static_cast<std::uint8_t>(static_cast<BenchBus*>(c)->load(a, 1));
}
std::uint16_t bench_read16(void* c, std::uint32_t a) {
    return static_cast<std::uint16_t>(static_cast<BenchBus*>(c)->load(a, 2));
}
std::uint32_t bench_read32(void* c, std::uint32_t a) {
    return static_cast<BenchBus*>(c)->load(a, 4);
}
void bench_write8(void* c, std::uint32_t a, std::uint8_t v) {
    static_cast<BenchBus*>(c)->store(a, v, 1);
}
void bench_write16(void* c, std::uint32_t a, std::uint16_t v) {
    static_cast<BenchBus*>(c)->store(a, v, 2);
}
void bench_write32(void* c, std::uint32_t a, std::uint32_t v) {
    static_cast<BenchBus*>(c)->store(a, v, 4);
}
}

QzSh2Function build_loop_block() {
    std::ifstream in(TOLMO_FIXTURE_DIR "/sh2/bench_loop.bin", std::ios::binary);
    const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    tolmo::bootstrap::Sh2MaterializedProgram program;
    std::string error;
    if (!tolmo::bootstrap::materialize_sh2_image_from_entry(image, 0, 0, program, error, static_cast<QzYieldReason>(0),
                                                            0, 1))
        throw std::runtime_error(error);
    char folder[] = "/tmp/tolmo-sh2-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    const std::filesystem::path module = std::filesystem::path(folder) / (program.symbol + ".so");
    tolmo::local_aot::TccApi tcc = tolmo::local_aot::load_tcc();
    tolmo::local_aot::compile_module(tcc, program.source, module);
    tolmo::local_aot::release_tcc(tcc);
    void* handle = tolmo::local_aot::open_module(module);
    std::filesystem::remove_all(folder);
    return tolmo::local_aot::load_symbol<QzSh2Function>(handle, program.symbol);
}

void BM_Sh2CompiledLoopBlock(benchmark::State& state) {
    static const QzSh2Function block = build_loop_block();
    BenchBus bus;
    QzBusApi api{};
    api.abi_version = QZ_ABI_VERSION;
    api.struct_size = QZ_BUS_API_SIZE;
    api.context = &bus;
    api.read8 = bench_read8;
    api.read16 = bench_read16;
    api.read32 = bench_read32;
    api.write8 = bench_write8;
    api.write16 = bench_write16;
    api.write32 = bench_write32;
    QzCpuSh2 cpu{};
    cpu.abi_version = QZ_ABI_VERSION;
    cpu.struct_size = QZ_CPU_SH2_SIZE;
    QzYieldEvent yield{};
    yield.abi_version = QZ_ABI_VERSION;
    yield.struct_size = QZ_YIELD_EVENT_SIZE;
    for (std::uint32_t i = 0; i < 1024; ++i) bus.store(i * 4u, i * 0x01010101u, 4);

    for (auto _ : state) {
        // One pass of the loop: 1000 iterations of the block, restarted as the run loop would.
        cpu.r[4] = 0x100;
        cpu.r[5] = 0x80;
        cpu.r[6] = 0x7FFFFFFF;
        cpu.r[7] = 1000;
        cpu.pc = 0;
        do {
            block(&cpu, &api, &yield);
        } while (cpu.pc == 0);
        benchmark::DoNotOptimize(cpu.r[3]);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(cpu.instruction_count));
    state.counters["sh2_instructions_per_second"] =
        benchmark::Counter(static_cast<double>(cpu.instruction_count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sh2CompiledLoopBlock);

// SH-2 blocks translated per second: the block that starts at each even offset of the emitter
// corpus (every instruction form the emitter translates), its end found and its C text written
// with cycle accounting, as the lazy path does before compiling.
void BM_Sh2MaterializeCorpusBlocks(benchmark::State& state) {
    std::ifstream in(TOLMO_FIXTURE_DIR "/sh2/emitter_corpus.bin", std::ios::binary);
    const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::int64_t blocks = 0;
    for (auto _ : state) {
        for (std::uint32_t entry = 0; entry + 2 <= image.size(); entry += 2) {
            tolmo::bootstrap::Sh2MaterializedProgram program;
            std::string error;
            const bool built = tolmo::bootstrap::materialize_sh2_image_from_entry(image, 0, entry, program, error,
                                                                                  static_cast<QzYieldReason>(0), 0, 0);
            benchmark::DoNotOptimize(program.source.data());
            blocks += built ? 1 : 0;
        }
    }
    state.counters["blocks_per_second"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sh2MaterializeCorpusBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace
