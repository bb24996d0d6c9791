/*
 * Runs compiled SH-2 blocks one at a time on a local interface structure built from the state.
 * Before each block the loop turns the PC into a table key and checks the until, image-exit and
 * cull-override conditions. It then finds the block in the dispatch view or compiles it, calls it,
 * and checks for a kept bus exception, a failure status, the override return, the boundary and the
 * guard.
 */
#include "machine/sh2_run_loop.hpp"

#include <stdexcept>

#include "aot/recompiler_init.hpp"
#include "aot/recompiler_state.hpp"
#include "machine/sh2_bus_callbacks.hpp"
#include "aot/sh2_dispatch.hpp"

namespace tolmo::local_aot {

namespace {

constexpr std::uint32_t kOnchipBase = 0xC0000000u;
constexpr std::uint32_t kOnchipSize = 0x1000u;
constexpr std::uint32_t kSdramBase = 0x06000000u;
constexpr std::uint32_t kSdramWindow = 0x400000u;

// Read from the bus at call time, so keys reflect the load destination the bus holds when the run
// starts.
Sh2KeyRule key_rule(const Sh2SdramBus& bus) {
    Sh2KeyRule rule;
    rule.load_source = NativeSh2State::sdram_image_source_ref();
    rule.load_destination = bus.initial_data_load.destination;
    rule.transform_source = sh2_image_source_pc(Sh2Image::transform_program);
    rule.transform_length = sh2_image_size(Sh2Image::transform_program);
    return rule;
}

// Writes the registers back when the run leaves, however it leaves.
struct WriteBack {
    const QzCpuSh2& cpu;
    NativeSh2State& state;
    ~WriteBack() { from_c_cpu(cpu, state); }
};

}  // namespace

CausalStateScope<Sh2SdramBus>::CausalStateScope(Sh2SdramBus& bus, QzCpuSh2& live)
    : bus_(bus), previous_context_(bus.causal_sync_context), previous_sync_(bus.causal_sync) {
    bus.causal_sync_context = &live;
    bus.causal_sync = &CausalStateScope::sync;
}

CausalStateScope<Sh2SdramBus>::~CausalStateScope() {
    bus_.causal_sync_context = previous_context_;
    bus_.causal_sync = previous_sync_;
}

void CausalStateScope<Sh2SdramBus>::sync(void* live, NativeSh2State& state) {
    if (live != nullptr) from_c_cpu(*static_cast<const QzCpuSh2*>(live), state);
}

std::uint32_t sh2_run_key(Sh2Image image, std::uint32_t pc, const Sh2SdramBus& bus) {
    return sh2_block_key(image, pc, key_rule(bus));
}

template <>
Sh2RunResult run_sh2_until<Sh2SdramBus>(NativeSh2State& state, Sh2SdramBus& bus, std::uint32_t start_pc,
                                        std::uint32_t until_pc, Sh2Boundary boundary, std::uint32_t boundary_pc,
                                        Sh2Image image) {
    if (!initialized()) throw std::runtime_error("local AOT is not initialized");

    QzCpuSh2 cpu = to_c_cpu(state, start_pc);
    BusCallbackContext<Sh2SdramBus> context;
    context.bus = &bus;
    context.pc_source = &cpu.pc;
    const QzBusApi api = make_bus_api(context);
    QzYieldEvent yield{};
    // Declared before the scope, so the slots are restored before the registers are written back;
    // both happen before any exception leaves.
    WriteBack write_back{cpu, state};
    CausalStateScope<Sh2SdramBus> scope(bus, cpu);

    const Sh2KeyRule rule = key_rule(bus);
    const std::uint32_t transform_source = rule.transform_source;
    const std::uint32_t transform_length = rule.transform_length;
    const bool until_enabled = until_pc != 0;
    // Computed even with until disabled; until_enabled keeps a zero until_pc from stopping a run
    // whose key happens to match.
    const std::uint32_t until_key = sh2_block_key(image, until_pc, rule);
    const bool rom_image = image == Sh2Image::rom_sdram;
    // The scene runtime sets the flag between runs, never while one runs: it is read once.
    const bool coarse_cull_watch = rom_image && bus.native3d_unlimited_dynamic_visibility();
    Sh2DispatchView view = sh2_dispatch_view(image);

    bool override_armed = false;
    std::uint32_t override_pc = 0;
    // Counts down once per executed block, so at most 2000001 blocks run before the throw.
    std::uint32_t guard = kSh2BlockGuard;
    for (;;) {
        const std::uint32_t pc = cpu.pc;
        const std::uint32_t key = sh2_block_key(image, pc, rule);
        // The until test comes before the block runs, so the block at until_pc is never executed
        // by this run.
        if (until_enabled && key == until_key) return Sh2RunResult::until_reached;
        if (rom_image) {
            // Windows are tested as pc - base < size, which also rejects pc below base because the
            // difference wraps: pc 0x05FFFFFE gives 0xFFFFFFFE, far above 0x400000.
            const bool sdram_in_transform = pc - kSdramBase < kSdramWindow && key - transform_source < transform_length;
            if (sdram_in_transform || pc - kOnchipBase < kOnchipSize) return Sh2RunResult::left_image;
            if (coarse_cull_watch) {
                std::uint32_t field_offset = 0;
                // For a coarse-cull entry key, the signed long at r4 plus the returned offset is
                // read; a positive value arms the override for the return address in pr.
                if (bus.native3d_opponent_coarse_cull_entry(key, &field_offset) != 0) {
                    const auto field = static_cast<std::int32_t>(bus.read32(cpu.r[4] + field_offset));
                    if (field > 0) {
                        override_armed = true;
                        override_pc = cpu.pr;
                    }
                }
            }
        }

        QzSh2Function block = nullptr;
        // Slots hold one block per two-byte key step from view.base, so key base+0x10 gives slot
        // 8; an odd offset, a key below base or a slot past count falls back to resolving.
        if (key >= view.base) {
            const std::uint32_t offset = key - view.base;
            if ((offset & 1u) == 0 && offset / 2 < view.count) block = view.slots[offset / 2];
        }
        if (block == nullptr) {
            block = resolve_sh2_or_materialize(image, key);
            view = sh2_dispatch_view(image);
        }
        // Outside the ROM image the block is entered with pc set to its key.
        if (!rom_image) cpu.pc = key;

        yield = QzYieldEvent{QZ_ABI_VERSION, QZ_YIELD_EVENT_SIZE, 0, 0, 0};
        const int status = block(&cpu, &api, &yield);
        // The kept bus exception is rethrown before the status check, so the caller sees the bus's
        // own exception type.
        if (context.first_error) std::rethrow_exception(context.first_error);
        if (status != QZ_STATUS_OK) throw std::runtime_error("local SH2 AOT block failed");
        // When control comes back to the armed return address, the T bit (SR bit 0) is cleared
        // once and the override disarms.
        if (override_armed && cpu.pc == override_pc) {
            cpu.sr &= ~1u;
            override_armed = false;
        }
        if (boundary != Sh2Boundary::none && cpu.pc == boundary_pc) return Sh2RunResult::boundary_reached;
        if (--guard == 0) throw std::runtime_error("local SH2 AOT exceeded block guard");
    }
}

}  // namespace tolmo::local_aot
