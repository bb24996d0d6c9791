// Start-up time of the recompiler on the fixture cartridge with every 68K dispatch shape as a root:
// cold (empty cache: derive, emit, compile the 68K module) and warm (the module is cached: derive
// and load only).
#include "aot/recompiler_init.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>
#include "support/fixture_cartridge.hpp"

namespace {

using namespace tolmo;

using tolmo::testing::fixture_cartridge;

// Every handler and entry points into the fixture cartridge, so each dispatch shape becomes a
// root; four entries share 0x880800.
RetailRomData fixture_record() {
    RetailRomData rom;
    rom.scene_handlers = {0x881000, 0x881040, 0x88108C, 0x8810C0, 0x881100, 0x881140, 0x881180, 0x8811C0, 0x881200,
                          0x881240, 0x881282, 0x8812C0, 0x881600, 0x881640, 0x881680, 0x881300, 0x881400};
    rom.z80_guarded_call_entry = rom.z80_audio_upload_entry = 0x880800;
    rom.bulk_table_copy_entry = rom.input_bootstrap_entry = 0x880800;
    rom.transform_overlay = {0x20000, 0x40};
    return rom;
}

// The root is computed once per process; setenv runs on every call, and both benchmarks call this
// before any initialize.
std::filesystem::path cache_root() {
    static const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("tolmo-bench-recinit-" + std::to_string(::getpid()));
    ::setenv("TOLMO_AOT_CACHE", root.c_str(), 1);
    return root;
}

// Clears the loaded modules, the initialized flag and the recorded ROM hash, so the next
// initialize starts from an uninitialized state.
void forget() {
    local_aot::close_modules();
    local_aot::g_initialized = false;
    local_aot::g_rom_sha.clear();
}

void BM_InitializeCold(benchmark::State& state) {
    const RetailRomData rom = fixture_record();
    const auto root = cache_root();
    for (auto _ : state) {
        // The reset and cache removal are paused out of the timing, so only initialize is
        // measured.
        state.PauseTiming();
        forget();
        std::filesystem::remove_all(root);
        state.ResumeTiming();
        local_aot::initialize(fixture_cartridge(), rom);
    }
    forget();
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_InitializeCold)->Unit(benchmark::kMillisecond);

void BM_InitializeWarm(benchmark::State& state) {
    const RetailRomData rom = fixture_record();
    const auto root = cache_root();
    // A first initialize outside the timed loop fills the cache, so every timed call finds the
    // module already cached.
    forget();
    local_aot::initialize(fixture_cartridge(), rom);
    for (auto _ : state) {
        state.PauseTiming();
        forget();
        state.ResumeTiming();
        local_aot::initialize(fixture_cartridge(), rom);
    }
    forget();
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_InitializeWarm)->Unit(benchmark::kMillisecond);

}  // namespace
