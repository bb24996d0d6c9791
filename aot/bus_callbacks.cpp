/*
 * Converts between the host's Native68kState and the interface's QzCpu68k field by field, so that
 * a run can start from the host registers and write its result back into them.
 */
#include "aot/bus_callbacks.hpp"

#include <algorithm>
#include <iterator>

namespace tolmo::local_aot {

// Builds the header from the current ABI version and size. It clears capabilities and the reserved
// word, so every run starts with no capability bits, whatever the previous run left in its own
// structure.
QzCpu68k to_c_cpu(const Native68kState& state) {
    QzCpu68k cpu{};
    cpu.abi_version = QZ_ABI_VERSION;
    cpu.struct_size = QZ_CPU_68K_SIZE;
    cpu.capabilities = 0;
    std::copy(std::begin(state.d), std::end(state.d), cpu.d);
    std::copy(std::begin(state.a), std::end(state.a), cpu.a);
    cpu.pc = state.pc;
    cpu.usp = state.usp;
    cpu.ssp = state.ssp;
    cpu.sr = state.sr;
    cpu.stopped = state.stopped ? 1 : 0;
    cpu.reserved0 = 0;
    cpu.instruction_count = state.instruction_count;
    cpu.instruction_budget = state.instruction_budget;
    return cpu;
}

// Copies back only the registers, the stop flag and the counters. The header, capabilities and
// reserved fields of `cpu` have no host counterpart and are dropped.
void from_c_cpu(const QzCpu68k& cpu, Native68kState& state) {
    std::copy(std::begin(cpu.d), std::end(cpu.d), state.d);
    std::copy(std::begin(cpu.a), std::end(cpu.a), state.a);
    state.pc = cpu.pc;
    state.usp = cpu.usp;
    state.ssp = cpu.ssp;
    state.sr = cpu.sr;
    state.stopped = cpu.stopped != 0;
    state.instruction_count = cpu.instruction_count;
    state.instruction_budget = cpu.instruction_budget;
}

}  // namespace tolmo::local_aot
