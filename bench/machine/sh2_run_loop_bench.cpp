// Blocks per second through the SH-2 run loop: the fixture cartridge's DT loop (one compiled block
// per iteration, SDRAM 0x060001A0) run from SDRAM until it returns, its blocks compiled on the
// first run and found in the dispatch table afterwards.
#include "aot/module_loader.hpp"
#include "aot/recompiler_state.hpp"
#include "aot/sh2_dispatch.hpp"
#include "machine/sh2_run_loop.hpp"
#include "machine/aot_sh2_bus.hpp"
#include "machine/native_sh2_state.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace tolmo;
using namespace tolmo::local_aot;

constexpr std::uint32_t kSpin = 0x060001A0;
constexpr std::uint32_t kReturnPad = 0x06000200;
constexpr std::uint32_t kIterations = 100000;

void run_loop_blocks(benchmark::State& bench) {
    std::ifstream in(TOLMO_FIXTURE_DIR "/cartridge.32x", std::ios::binary);
    const std::vector<std::uint8_t> rom{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    char folder[] = "/tmp/tolmo-sh2-run-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("cannot create the benchmark's cache folder");
    NativeSh2State::sdram_image_source_ref() = 0x20000;
    auto bus = std::make_unique<Sh2SdramBus>();
    bus->load_rom(rom.data(), rom.size());
    g_sh2_images[0] = rom;
    g_sh2[0] = {0, std::vector<QzSh2Function>((rom.size() + 1) / 2)};
    g_cache_dir = folder;
    g_initialized = true;

    NativeSh2State state;
    std::uint64_t blocks = 0;
    for (auto _ : bench) {
        state.r[1] = kIterations;
        state.pr = kReturnPad;
        run_sh2_until(state, *bus, kSpin, kReturnPad, Sh2Boundary::none, 0, Sh2Image::rom_sdram);
        blocks += kIterations + 1;
    }
    bench.counters["blocks_per_second"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);

    g_initialized = false;
    g_cache_dir.clear();
    g_sh2[0] = {};
    g_sh2_images[0].clear();
    close_loaded_modules();
    std::filesystem::remove_all(folder);
}

BENCHMARK(run_loop_blocks)->Unit(benchmark::kMillisecond);

}  // namespace
