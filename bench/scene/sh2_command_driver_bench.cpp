// The SH-2 command drivers on the fixture cartridge: a 68K COMM poll while command 02 waits for its
// DREQ transfer (both flow scans rerun), a command 03 round trip, and the slave's render loop through
// the real SH-2 bus (SDRAM, framebuffer and on-chip reads) in guest SH-2 instructions per second.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/rom_image.hpp"
#include "scene/native_retail_scene.hpp"
#include "support/fixture_cartridge.hpp"

namespace {

using tolmo::NativeRetailSceneRuntime;

using tolmo::testing::fixture_cartridge;

std::unique_ptr<NativeRetailSceneRuntime> make_runtime() {
    return std::make_unique<NativeRetailSceneRuntime>(
        fixture_cartridge(), 0, false, tolmo::Native3dRendererMode::retail, tolmo::Native3dBackendPreference::reference,
        tolmo::WorldVisibilityMode::original, true);
}

void BM_CommPollWhileCommand02Waits(benchmark::State& state) {
    const auto runtime = make_runtime();
    runtime->bus.write16(0xA15110, 4);
    runtime->bus.write16(0xA15106, 4);
    runtime->bus.write16(0xA15120, 0x0102);
    runtime->service_comm();  // prepares and yields at the DREQ wait
    for (auto _ : state) {
        runtime->service_comm();
        benchmark::DoNotOptimize(runtime->master_command_active);
    }
    if (runtime->cmd02_resume != 1) state.SkipWithError("command 02 is not waiting");
}
BENCHMARK(BM_CommPollWhileCommand02Waits);

void BM_Command03RoundTrip(benchmark::State& state) {
    const auto runtime = make_runtime();
    for (auto _ : state) {
        runtime->bus.write16(0xA15120, 0x0103);
        benchmark::DoNotOptimize(runtime->bus.read16(0xA15122));
    }
    if (runtime->comm.words[0] != 0x0003) state.SkipWithError("command 03 did not answer");
}
BENCHMARK(BM_Command03RoundTrip);

void BM_SlaveRenderLoop(benchmark::State& state) {
    const auto runtime = make_runtime();
    // The render command, bootstrapped from the slave's wait read, then one drawn frame per step.
    runtime->bus.write16(0xA15124, 0x0100);
    runtime->sh2_bus.current_processor = 1;
    (void)runtime->sh2_bus.read8(0x20004024, runtime->rom_data.slave_dispatch.comm_wait);
    runtime->sh2_bus.current_processor = 0;
    if (runtime->slave_render_active != 1) {
        state.SkipWithError("the render loop did not start");
        return;
    }
    std::uint64_t instructions = 0;
    for (auto _ : state) {
        runtime->comm.words[6] = 1;
        const std::uint64_t before = runtime->slave.instruction_count;
        runtime->poll_slave_render();
        instructions += runtime->slave.instruction_count - before;
    }
    state.counters["sh2_instructions_per_second"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
    state.counters["instructions_per_step"] =
        benchmark::Counter(static_cast<double>(instructions) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SlaveRenderLoop);

}  // namespace
