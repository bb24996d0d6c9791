/*
 * Each SH-2 callback gets the bus from the opaque context, tries the bus's inline fast form first,
 * and falls back to the PC-carrying form with the running structure's pc. No exception crosses the
 * noexcept boundary into generated code: it is parked in the context's first_error slot, the
 * callback returns 0, and the run loop rethrows it after the block. The two conversions copy the
 * register block between the host state and the interface structure.
 */
#include "machine/sh2_bus_callbacks.hpp"

#include <algorithm>
#include <iterator>

namespace tolmo::local_aot {

namespace {

// The context must be the BusCallbackContext<Sh2SdramBus> that the run loop hands to make_bus_api;
// the cast is not checked.
Sh2SdramBus& bus_of(void* context) {
    return *static_cast<BusCallbackContext<Sh2SdramBus>*>(context)->bus;
}

std::uint32_t live_pc(void* context) {
    const auto* record = static_cast<BusCallbackContext<Sh2SdramBus>*>(context);
    return record->pc_source != nullptr ? *record->pc_source : 0u;
}

// Keeps only the first exception, and later ones in the same run are dropped. It relies on being
// called inside a catch handler, where a current exception exists.
void keep_first(void* context) noexcept {
    auto* record = static_cast<BusCallbackContext<Sh2SdramBus>*>(context);
    if (!record->first_error) record->first_error = std::current_exception();
}

}  // namespace

template <>
std::uint8_t cb_read8<Sh2SdramBus>(void* context, std::uint32_t address) noexcept {
    try {
        Sh2SdramBus& bus = bus_of(context);
        std::uint8_t value = 0;
        if (bus.read8_fast(address, value)) return value;
        return bus.read8_slow(address, live_pc(context));
    } catch (...) {
        keep_first(context);
        return 0;
    }
}

template <>
std::uint16_t cb_read16<Sh2SdramBus>(void* context, std::uint32_t address) noexcept {
    try {
        Sh2SdramBus& bus = bus_of(context);
        std::uint16_t value = 0;
        if (bus.read16_fast(address, value)) return value;
        return bus.read16_slow(address, live_pc(context));
    } catch (...) {
        keep_first(context);
        return 0;
    }
}

template <>
std::uint32_t cb_read32<Sh2SdramBus>(void* context, std::uint32_t address) noexcept {
    try {
        Sh2SdramBus& bus = bus_of(context);
        std::uint32_t value = 0;
        if (bus.read32_fast(address, value)) return value;
        return bus.read32_slow(address, live_pc(context));
    } catch (...) {
        keep_first(context);
        return 0;
    }
}

template <>
void cb_write8<Sh2SdramBus>(void* context, std::uint32_t address, std::uint8_t value) noexcept {
    try {
        Sh2SdramBus& bus = bus_of(context);
        // A false fast answer means the store was not handled inline, so the PC-carrying form
        // performs it.
        if (!bus.write8_fast(address, value)) bus.write8(address, value, live_pc(context));
    } catch (...) {
        keep_first(context);
    }
}

template <>
void cb_write16<Sh2SdramBus>(void* context, std::uint32_t address, std::uint16_t value) noexcept {
    try {
        Sh2SdramBus& bus = bus_of(context);
        if (!bus.write16_fast(address, value)) bus.write16(address, value, live_pc(context));
    } catch (...) {
        keep_first(context);
    }
}

template <>
void cb_write32<Sh2SdramBus>(void* context, std::uint32_t address, std::uint32_t value) noexcept {
    try {
        Sh2SdramBus& bus = bus_of(context);
        if (!bus.write32_fast(address, value)) bus.write32(address, value, live_pc(context));
    } catch (...) {
        keep_first(context);
    }
}

// The pc comes from start_pc, not from state.pc, so a run can begin anywhere without editing the
// state first.
QzCpuSh2 to_c_cpu(const NativeSh2State& state, std::uint32_t start_pc) {
    QzCpuSh2 cpu{};
    cpu.abi_version = QZ_ABI_VERSION;
    cpu.struct_size = QZ_CPU_SH2_SIZE;
    cpu.capabilities = 0;
    std::copy(std::begin(state.r), std::end(state.r), cpu.r);
    cpu.pc = start_pc;
    cpu.pr = state.pr;
    cpu.gbr = state.gbr;
    cpu.vbr = state.vbr;
    cpu.mach = state.mach;
    cpu.macl = state.macl;
    cpu.sr = state.sr;
    cpu.sleeping = state.sleeping ? 1 : 0;
    cpu.instruction_count = state.instruction_count;
    cpu.instruction_budget = state.instruction_budget;
    cpu.cycle_count = 0;
    cpu.cycle_budget = 0;
    return cpu;
}

// pc is taken from the structure, so after a run state.pc holds wherever execution stopped.
void from_c_cpu(const QzCpuSh2& cpu, NativeSh2State& state) {
    std::copy(std::begin(cpu.r), std::end(cpu.r), state.r);
    state.pc = cpu.pc;
    state.pr = cpu.pr;
    state.gbr = cpu.gbr;
    state.vbr = cpu.vbr;
    state.mach = cpu.mach;
    state.macl = cpu.macl;
    state.sr = cpu.sr;
    state.sleeping = cpu.sleeping != 0;
    state.instruction_count = cpu.instruction_count;
    state.instruction_budget = cpu.instruction_budget;
}

}  // namespace tolmo::local_aot
