/*
 * Implements the host-call frame helpers, the message of the V-blank yield, and the snapshot of
 * the recompiler's 68K tables. The run loop calls begin_m68k_host_call before its first function
 * and inspect_m68k_host_call after reaching the host return PC. The frame written by the first
 * call is the only state the two share.
 */
#include "aot/m68k_continuation.hpp"

#include "aot/recompiler_init.hpp"

namespace tolmo::runtime {

namespace {

// The ABI version must match exactly, but the structure may be larger than the known size.
bool header_ok(std::uint32_t version, std::uint32_t size, std::uint32_t least) {
    return version == QZ_ABI_VERSION && size >= least;
}

}  // namespace

QzStatus begin_m68k_host_call(QzCpu68k* cpu, const QzBusApi* bus, std::uint32_t target, std::uint32_t return_pc,
                              M68kHostCallFrame* frame) {
    if (bus == nullptr || frame == nullptr || cpu == nullptr) return QZ_STATUS_INVALID_ARGUMENT;
    if (!header_ok(cpu->abi_version, cpu->struct_size, QZ_CPU_68K_SIZE) ||
        !header_ok(bus->abi_version, bus->struct_size, QZ_BUS_API_SIZE))
        return QZ_STATUS_ABI_MISMATCH;
    if (bus->write32 == nullptr) return QZ_STATUS_MISSING_CALLBACK;
    // An odd A7 is refused, and so is a target equal to the return PC.
    if (target == return_pc || (cpu->a[7] & 1u) != 0) return QZ_STATUS_INVALID_ARGUMENT;
    const std::uint32_t entry_sp = cpu->a[7];
    const std::uint32_t slot = entry_sp - 4;
    // The push is checked only when the bus advertises check_access. A check that does not deny
    // lets it proceed.
    if ((bus->capabilities & QZ_BUS_CAPABILITY_CHECK_ACCESS) != 0) {
        if (bus->check_access == nullptr) return QZ_STATUS_MISSING_CALLBACK;
        if (bus->check_access(bus->context, slot, 4, QZ_BUS_ACCESS_WRITE) == QZ_BUS_ACCESS_DENIED)
            return QZ_STATUS_EXECUTION_ERROR;
    }
    bus->write32(bus->context, slot, return_pc);
    cpu->a[7] = slot;
    // SR bit 0x2000 decides whether SSP or USP mirrors the new A7.
    if ((cpu->sr & 0x2000u) != 0)
        cpu->ssp = slot;
    else
        cpu->usp = slot;
    cpu->pc = target;
    frame->return_pc = return_pc;
    frame->entry_sp = entry_sp;
    return QZ_STATUS_OK;
}

QzStatus inspect_m68k_host_call(const QzCpu68k* cpu, const M68kHostCallFrame& frame, bool* returned) {
    if (cpu == nullptr || returned == nullptr) return QZ_STATUS_INVALID_ARGUMENT;
    if (!header_ok(cpu->abi_version, cpu->struct_size, QZ_CPU_68K_SIZE)) return QZ_STATUS_ABI_MISMATCH;
    *returned = false;
    // Reaching the return PC with a different stack pointer is reported as an execution error; any
    // other PC only leaves `*returned` false.
    if (cpu->pc == frame.return_pc) {
        if (cpu->a[7] != frame.entry_sp) return QZ_STATUS_EXECUTION_ERROR;
        *returned = true;
    }
    return QZ_STATUS_OK;
}

}  // namespace tolmo::runtime

namespace tolmo::nativegen_scene_runtime {

const char* Native68kVblankYield::what() const noexcept {
    return "native 68K yielded for retail VBlank";
}

}  // namespace tolmo::nativegen_scene_runtime

namespace tolmo::local_aot {

// Reads the dispatch table and the wait PC once, so one run keeps a consistent view even if the
// tables change later.
M68kCodeView current_m68k_code() {
    const M68kDispatchView view = m68k_dispatch_view();
    return M68kCodeView{initialized(), view.base, view.slots, view.count, m68k_host_wait_pc()};
}

}  // namespace tolmo::local_aot
