// The loop that runs recompiled 68K code: from closure to closure by the guest PC, either as a host
// call (the host calls a guest subroutine and gets control back when it returns to a reserved
// address) or as a continuation of an earlier run. The game's V-blank wait subroutine is not run:
// reaching it leaves the loop with Native68kVblankYield, and the caller resumes the waiting code
// after it has played the V-INT.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "aot/bus_callbacks.hpp"
#include "aot_runtime/qz_interface.h"

namespace tolmo::runtime {

// The return address pushed for a host call and the stack pointer before the push.
struct M68kHostCallFrame {
    std::uint32_t return_pc = 0;
    std::uint32_t entry_sp = 0;
};

// Pushes `return_pc` on the guest stack through the bus table and points the processor at
// `target`. Statuses: 1 null pointer, target equal to the return PC or odd A7; 2 a header of the
// wrong version or size; 3 a missing callback; 4 the push refused by check_access; 0 done.
QzStatus begin_m68k_host_call(QzCpu68k* cpu, const QzBusApi* bus, std::uint32_t target, std::uint32_t return_pc,
                              M68kHostCallFrame* frame);

// Sets `*returned` when the processor stands at the frame's return address with the stack pointer it
// had before the call. Statuses: 1 null pointer; 2 wrong header; 4 back at the return address with
// another stack pointer; 0 otherwise.
QzStatus inspect_m68k_host_call(const QzCpu68k* cpu, const M68kHostCallFrame& frame, bool* returned);

}  // namespace tolmo::runtime

namespace tolmo::nativegen_scene_runtime {

// Guest code reached the game's V-blank wait; it continues at `resume_pc` once the V-INT has run.
class Native68kVblankYield : public std::exception {
public:
    explicit Native68kVblankYield(std::uint32_t resume) : resume_pc(resume) {}
    ~Native68kVblankYield() override = default;
    const char* what() const noexcept override;

    std::uint32_t resume_pc = 0;
};

// Stands in for the game's V-blank wait subroutine, entered by a guest subroutine call: pops the
// return address, publishes the wait command in the V-INT command slot as the game's routine does
// before it spins on that word, and leaves with the yield. The host never spins. Bus failures of
// the pop or the publication propagate as they are.
template <class Bus>
[[noreturn]] void wait_for_vblank(Native68kState& state, Bus& bus) {
    const std::uint32_t resume = bus.read32(state.a[7]);
    state.pc = resume;
    state.a[7] += 4;
    if ((state.sr & 0x2000u) != 0)
        state.ssp = state.a[7];
    else
        state.usp = state.a[7];
    const std::uint32_t address = bus.vint_state_address();
    const std::uint16_t command = bus.vint_wait_command();
    if (address != 0 && command != 0) {
        bus.write16(address, command);
        throw Native68kVblankYield(resume);
    }
    throw std::runtime_error("V-INT state address is not configured");
}

}  // namespace tolmo::nativegen_scene_runtime

namespace tolmo::local_aot {

inline constexpr std::uint32_t m68k_closure_guard = 1'000'001;

// What one run reads of the recompiler, once: whether it is ready, the 68K dispatch table (slot i
// serves the guest PC base + 2i) and the PC of the game's V-blank wait.
struct M68kCodeView {
    bool initialized = false;
    std::uint32_t base = 0;
    const QzM68kFunction* slots = nullptr;
    std::uint64_t count = 0;
    std::uint32_t host_wait_pc = 0;
};

// Runs guest code from `pc` until it reaches QZ_M68K_HOST_RETURN_PC; every other outcome throws.
// With `host_call` the code is called as a subroutine that must return with a balanced stack.
// `state` is written back before every return or throw except the first (not initialised).
template <class Bus>
void run_m68k_continuation(Native68kState& state, Bus& bus, std::uint32_t pc, bool host_call,
                           const M68kCodeView& code) {
    if (!code.initialized) throw std::runtime_error("local AOT is not initialized");

    QzCpu68k cpu = to_c_cpu(state);
    BusCallbackContext<Bus> record{&bus, nullptr, &cpu.pc};
    const QzBusApi api = make_bus_api(record);
    QzYieldEvent yield{};
    runtime::M68kHostCallFrame frame{};

    auto fail = [&](const char* text) {
        from_c_cpu(cpu, state);
        throw std::runtime_error(text);
    };
    auto rethrow_first_error = [&] {
        if (record.first_error) {
            from_c_cpu(cpu, state);
            std::rethrow_exception(record.first_error);
        }
    };

    if (host_call) {
        const QzStatus status = runtime::begin_m68k_host_call(&cpu, &api, pc, QZ_M68K_HOST_RETURN_PC, &frame);
        rethrow_first_error();
        if (status != QZ_STATUS_OK) fail("local 68K host call could not create return frame");
    } else {
        cpu.pc = pc;
        if (pc == QZ_M68K_HOST_RETURN_PC) {
            from_c_cpu(cpu, state);
            return;
        }
    }

    std::uint32_t guard = m68k_closure_guard;
    for (;;) {
        if (cpu.pc == code.host_wait_pc) {
            from_c_cpu(cpu, state);
            nativegen_scene_runtime::wait_for_vblank(state, bus);
        }
        QzM68kFunction closure = nullptr;
        if (cpu.pc >= code.base) {
            const std::uint64_t offset = cpu.pc - code.base;
            if ((offset & 1u) == 0 && offset / 2 < code.count) closure = code.slots[offset / 2];
        }
        if (closure == nullptr) {
            from_c_cpu(cpu, state);
            throw std::runtime_error("local 68K host call escaped compiled code at PC=" + std::to_string(cpu.pc));
        }
        yield = QzYieldEvent{QZ_ABI_VERSION, QZ_YIELD_EVENT_SIZE, 0, 0, 0};
        const int status = closure(&cpu, &api, &yield);
        rethrow_first_error();
        if (status != QZ_STATUS_OK) fail("local 68K host call failed");
        if (--guard == 0) fail("local 68K host call exceeded closure guard");
        if (cpu.pc == QZ_M68K_HOST_RETURN_PC) break;
    }

    if (host_call) {
        bool returned = false;
        if (runtime::inspect_m68k_host_call(&cpu, frame, &returned) != QZ_STATUS_OK || !returned)
            fail("local 68K host call returned with an invalid stack");
    }
    from_c_cpu(cpu, state);
}

}  // namespace tolmo::local_aot

namespace tolmo::local_aot {

// The recompiler's 68K tables as initialisation left them.
M68kCodeView current_m68k_code();

// A run against the recompiler's tables.
template <class Bus>
void run_m68k_continuation(Native68kState& state, Bus& bus, std::uint32_t pc, bool host_call) {
    run_m68k_continuation(state, bus, pc, host_call, current_m68k_code());
}

}  // namespace tolmo::local_aot
