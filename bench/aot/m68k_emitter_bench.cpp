// The 68K C emitter: emission plus compilation of a generated corpus of 5 000 instructions, and the
// instructions per second that translated code runs on a tight loop of the fixture shapes.
#include "aot/m68k_c_emitter.hpp"
#include "aot/module_loader.hpp"
#include "aot/tcc_binding.hpp"
#include "aot_runtime/qz_interface.h"
#include "aot_runtime/qz_preludes.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace tolmo::bootstrap;

// Address of the image's first byte; corpus entries are kBase plus a byte offset, and the tight
// loop starts at kBase + 0x40 * 19.
constexpr std::uint32_t kBase = 0x880000;
constexpr int kCorpusInstructions = 5000;
// Each function has kPerFunction - 1 generated instructions plus an RTS, so 5000 instructions give
// exactly 20 functions.
constexpr int kPerFunction = 250;  // ends in an RTS; well inside the 4 KiB reach of one function

// Appends the word big-endian, high byte first.
void put16(std::vector<std::uint8_t>& image, std::uint16_t word) {
    image.push_back(static_cast<std::uint8_t>(word >> 8));
    image.push_back(static_cast<std::uint8_t>(word));
}

// Functions of register arithmetic, memory moves, shifts, compares and short branches, each
// ending in RTS; returns the image and the entries.
std::vector<std::uint8_t> corpus_image(std::vector<std::uint32_t>& entries) {
    std::vector<std::uint8_t> image;
    // done counts instructions, not bytes; every function is 640 bytes: 249 one-word instructions,
    // 4 extension bytes for each of its 35 CMPIs, and a 2-byte RTS.
    for (int done = 0; done < kCorpusInstructions;) {
        entries.push_back(kBase + static_cast<std::uint32_t>(image.size()));
        for (int i = 0; i < kPerFunction - 1; ++i, ++done) {
            const auto r = static_cast<std::uint16_t>(i % 8);
            // s is r shifted by 3 modulo 8, so ADD never adds a register to itself.
            const auto s = static_cast<std::uint16_t>((i + 3) % 8);
            switch (i % 7) {
            // i & 0x7F keeps the MOVEQ immediate in 0..127.
            case 0: put16(image, static_cast<std::uint16_t>(0x7000 | r << 9 | (i & 0x7F))); break;  // MOVEQ
            case 1: put16(image, static_cast<std::uint16_t>(0xD080 | r << 9 | s)); break;           // ADD.L Ds,Dr
            case 2: put16(image, static_cast<std::uint16_t>(0x3018 | r << 9)); break;               // MOVE.W (A0)+,Dr
            case 3: put16(image, static_cast<std::uint16_t>(0xE588 | r)); break;                    // LSL.L #2,Dr
            case 4:                                                                                 // CMPI.L #16,Dr
                put16(image, static_cast<std::uint16_t>(0x0C80 | r));
                put16(image, 0);
                put16(image, 16);
                break;
            // Displacement 2 skips exactly the one-word MOVE.L that always follows, because case 6
            // comes next within every function.
            case 5: put16(image, 0x6602); break;                                   // BNE.S +2
            default: put16(image, static_cast<std::uint16_t>(0x22C0 | r)); break;  // MOVE.L Dr,(A1)+
            }
        }
        put16(image, 0x4E75);
        ++done;
    }
    return image;
}

// Builds one module from the prelude and every function's body; a failed materialization throws,
// which aborts the benchmark.
std::string module_text(const std::vector<std::uint8_t>& image, const std::vector<std::uint32_t>& entries) {
    std::string module(tolmo::qz_m68k_prelude);
    const M68kLocalDerivationLimits limits{1024, 4096, {}};
    for (std::uint32_t entry : entries) {
        M68kMaterializedProgram program;
        M68kLocalDerivation derivation;
        std::string error;
        if (!materialize_m68k_from_entry(image, entry, program, derivation, error, limits)) {
            throw std::runtime_error(error);
        }
        module += tolmo::local_aot::function_only(program.source, program.function_name);
    }
    return module;
}

void BM_EmitAndCompile5000Instructions(benchmark::State& state) {
    std::vector<std::uint32_t> entries;
    const std::vector<std::uint8_t> image = corpus_image(entries);
    // The folder carries the process id so concurrent runs do not share one output file.
    const auto folder = std::filesystem::temp_directory_path() / ("tolmo-bench-m68k-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    tolmo::local_aot::TccApi tcc = tolmo::local_aot::load_tcc();
    std::size_t bytes = 0;
    // Each iteration emits and compiles the whole module again, so the time covers both steps.
    for (auto _ : state) {
        const std::string module = module_text(image, entries);
        tolmo::local_aot::compile_module(tcc, module, folder / "corpus.so");
        bytes = module.size();
    }
    tolmo::local_aot::release_tcc(tcc);
    std::filesystem::remove_all(folder);
    // source_bytes reports the module size from the last iteration.
    state.counters["source_bytes"] = static_cast<double>(bytes);
    // kIsIterationInvariantRate multiplies the count by the iterations and divides by the elapsed
    // time, giving instructions per second.
    state.counters["instructions/s"] =
        benchmark::Counter(kCorpusInstructions, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EmitAndCompile5000Instructions)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EmitOnly5000Instructions(benchmark::State& state) {
    std::vector<std::uint32_t> entries;
    const std::vector<std::uint8_t> image = corpus_image(entries);
    for (auto _ : state) {
        // DoNotOptimize keeps the emitted text from being discarded, so only emission is timed
        // here.
        benchmark::DoNotOptimize(module_text(image, entries));
    }
}
BENCHMARK(BM_EmitOnly5000Instructions)->Unit(benchmark::kMillisecond);

// Flat memory for the loop: only the return address on the stack is ever read.
std::vector<std::uint8_t> g_memory(1u << 24);
// Addresses are masked to 24 bits, matching g_memory's 16 MiB, so every 32-bit address stays in
// range.
std::uint8_t r8(void*, std::uint32_t a) {
    return g_memory[a & 0xFFFFFF];
}
// Words and longs are assembled big-endian from single-byte reads.
std::uint16_t r16(void*, std::uint32_t a) {
    return static_cast<std::uint16_t>(r8(nullptr, a) << 8 | r8(nullptr, a + 1));
}
std::uint32_t r32(void*, std::uint32_t a) {
    return std::uint32_t{r16(nullptr, a)} << 16 | r16(nullptr, a + 2);
}
void w8(void*, std::uint32_t a, std::uint8_t v) {
    g_memory[a & 0xFFFFFF] = v;
}
void w16(void*, std::uint32_t a, std::uint16_t v) {
    w8(nullptr, a, static_cast<std::uint8_t>(v >> 8));
    w8(nullptr, a + 1, static_cast<std::uint8_t>(v));
}
void w32(void*, std::uint32_t a, std::uint32_t v) {
    w16(nullptr, a, static_cast<std::uint16_t>(v >> 16));
    w16(nullptr, a + 2, static_cast<std::uint16_t>(v));
}
int check(void*, std::uint32_t, std::uint32_t, std::uint32_t) {
    return QZ_BUS_ACCESS_WRITE;
}

void BM_TightLoopInstructionsPerSecond(benchmark::State& state) {
    std::ifstream in(std::string(TOLMO_FIXTURE_DIR) + "/m68k/emitter_shapes.bin", std::ios::binary);
    const std::vector<std::uint8_t> image(std::istreambuf_iterator<char>(in), {});
    constexpr std::uint32_t kLoop = kBase + 0x40 * 19;
    M68kMaterializedProgram program;
    M68kLocalDerivation derivation;
    std::string error;
    // Failure to derive the loop skips this benchmark with the error text instead of aborting the
    // run.
    if (!materialize_m68k_from_entry(image, kLoop, program, derivation, error, {64, 4096, {}})) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto folder =
        std::filesystem::temp_directory_path() / ("tolmo-bench-m68k-loop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    tolmo::local_aot::TccApi tcc = tolmo::local_aot::load_tcc();
    // Compilation and loading happen once, before the timed loop, so iterations measure only the
    // running of translated code.
    tolmo::local_aot::compile_module(tcc, program.source, folder / "loop.so");
    tolmo::local_aot::release_tcc(tcc);
    tolmo::local_aot::load_aot_runtime();
    const auto function = tolmo::local_aot::load_symbol<QzM68kFunction>(
        tolmo::local_aot::open_module(folder / "loop.so"), program.function_name);

    // The bus hands the translated code the flat-memory accessors above.
    QzBusApi bus{QZ_ABI_VERSION, sizeof(QzBusApi), 0, nullptr, r8, r16, r32, w8, w16, w32, check};
    constexpr std::uint32_t kPasses = 0x10000;  // DBF from 0xFFFF
    std::uint64_t instructions = 0;
    for (auto _ : state) {
        QzCpu68k cpu{};
        cpu.abi_version = QZ_ABI_VERSION;
        cpu.struct_size = sizeof(QzCpu68k);
        cpu.sr = 0x2700;
        // d[0] = 0xFFFF is the DBF counter behind kPasses; a[7] points at a stack slot holding
        // 0x00ABCDE0, the return address the final RTS pops.
        cpu.d[0] = 0xFFFF;
        cpu.a[7] = 0xFF0000;
        w32(nullptr, cpu.a[7], 0x00ABCDE0);
        cpu.pc = kLoop;
        QzYieldEvent yield{};
        // The iteration fails if the function reports any status other than OK or stops anywhere
        // but the pushed return address.
        if (function(&cpu, &bus, &yield) != QZ_STATUS_OK || cpu.pc != 0x00ABCDE0) {
            state.SkipWithError("the loop did not return");
            break;
        }
        // Counts four instructions for each of the 0x10000 passes plus one more.
        instructions += 4ull * kPasses + 1;
    }
    std::filesystem::remove_all(folder);
    // kIsRate divides the accumulated count by the elapsed time.
    state.counters["instructions/s"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TightLoopInstructionsPerSecond)->Unit(benchmark::kMillisecond);

}  // namespace
