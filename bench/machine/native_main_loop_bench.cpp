// Frames per second of the fixture cartridge's scene handler and V-INT through the main loop: each
// frame resumes the recompiled handler, which counts, waits for V-blank (leaving the run loop with the
// yield), and the dispatcher plays the V-INT routine of the wait command.
#include "aot/m68k_continuation.hpp"
#include "machine/memory_bus.hpp"
#include "machine/native_main_loop.hpp"
#include "machine/runtime_state.hpp"
#include "retail/retail_rom_data.hpp"
#include "support/m68k_fixture_code.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using tolmo::nativegen_scene_runtime::Native68kVblankYield;

// Work RAM and nothing else: all the fixture's frame code touches.
class WorkRamBus : public tolmo::MemoryBus {
public:
    // Every access keeps only the low 16 address bits, so the 0xFFxxxx work RAM addresses land in
    // the 64 KiB array: 0xFFF000 reads ram[0xF000].
    std::uint8_t read8(std::uint32_t a) const override { return ram[a & 0xFFFFu]; }
    // Words are big-endian: the byte at the lower address is the high byte.
    std::uint16_t read16(std::uint32_t a) const override {
        return static_cast<std::uint16_t>(ram[a & 0xFFFFu] << 8 | ram[(a + 1) & 0xFFFFu]);
    }
    std::uint32_t read32(std::uint32_t a) const override { return std::uint32_t{read16(a)} << 16 | read16(a + 2); }
    void write8(std::uint32_t a, std::uint8_t v) override { ram[a & 0xFFFFu] = v; }
    void write16(std::uint32_t a, std::uint16_t v) override {
        ram[a & 0xFFFFu] = static_cast<std::uint8_t>(v >> 8);
        ram[(a + 1) & 0xFFFFu] = static_cast<std::uint8_t>(v);
    }
    void write32(std::uint32_t a, std::uint32_t v) override {
        write16(a, static_cast<std::uint16_t>(v >> 16));
        write16(a + 2, static_cast<std::uint16_t>(v));
    }
    // These two match the vint_state_slot and vint_wait_command handed to the main loop's data
    // below.
    std::uint32_t vint_state_address() const override { return 0xFFF000; }
    std::uint16_t vint_wait_command() const override { return 4; }

    std::array<std::uint8_t, 65536> ram{};
};

// Carries the recompiled handler across frames: dispatch starts it fresh when nothing is pending,
// and resumes it where the last V-blank wait left it.
struct Runner {
    tolmo::Native68kState regs;
    std::optional<std::uint32_t> resume;
    std::uint32_t handler = 0;

    static void dispatch(void* context, tolmo::MemoryBus& bus, tolmo::RuntimeState&, std::uint32_t) {
        auto& self = *static_cast<Runner*>(context);
        try {
            // A pending resume point is consumed before running, so a handler that returns without
            // yielding starts over on the next dispatch.
            if (self.resume) {
                const std::uint32_t pc = *self.resume;
                self.resume.reset();
                tolmo::local_aot::run_m68k_continuation(self.regs, bus, pc, false);
            } else {
                // A fresh start clears every register, puts the stack at 0xFFFF00 (the same value
                // as initial_ssp) and sets sr to 0x2700.
                self.regs = tolmo::Native68kState{};
                self.regs.a[7] = 0xFFFF00;
                self.regs.sr = 0x2700;
                tolmo::local_aot::run_m68k_continuation(self.regs, bus, self.handler, true);
            }
        } catch (const Native68kVblankYield& yield) {
            self.resume = yield.resume_pc;
            throw;
        }
    }
};

void BM_FixtureSceneHandlerAndVintFrames(benchmark::State& state) {
    const std::vector<std::uint8_t> image = tolmo::testing::read_fixture_cartridge();
    tolmo::testing::FixtureCode code(image, {0x888000, 0x88800C, 0x888200, 0x888202}, 0x881420);
    code.install();
    tolmo::RetailRomData data;
    data.initial_ssp = 0xFFFF00;
    // Reads 22 handler addresses as big-endian 32-bit words from image offset 0x8100; handler 1
    // comes from bytes 0x8104 to 0x8107.
    for (std::size_t i = 0; i < 22; ++i)
        data.vint_handlers[i] = std::uint32_t{image[0x8100 + 4 * i]} << 24 |
                                std::uint32_t{image[0x8101 + 4 * i]} << 16 | std::uint32_t{image[0x8102 + 4 * i]} << 8 |
                                image[0x8103 + 4 * i];
    data.vint_state_slot = 0xFFF000;
    data.vint_wait_command = 4;
    data.frame_counter_slot = 0xFFF004;
    data.scheduler_command_slot = 0xFFF008;
    WorkRamBus bus;
    tolmo::RuntimeState runtime;
    tolmo::NativeMainLoop loop(bus, runtime, data);
    // The runner starts at the same address the loop patches below.
    Runner runner;
    runner.handler = 0x888000;
    loop.bind(&runner, &Runner::dispatch);
    loop.patch(0x888000, 4);
    std::uint64_t frames = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(loop.run_frame(0));
        ++frames;
    }
    // kIsRate divides the frame count by the elapsed time, giving frames per second.
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FixtureSceneHandlerAndVintFrames);

}  // namespace
