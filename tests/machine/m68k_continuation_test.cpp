// The 68K run loop over hand-written closures: host calls, continuations, the V-blank wait, every
// way out of compiled code, and bus exceptions kept away from generated frames.
#include "aot/bus_callbacks.hpp"
#include "aot/m68k_continuation.hpp"
#include "tests/machine/m68k_run_support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tolmo::Native68kState;
using tolmo::local_aot::run_m68k_continuation;
using tolmo::nativegen_scene_runtime::Native68kVblankYield;
using tolmo::testing::ClosureTable;
using tolmo::testing::RecordingBus;

// The reserved PC that a host call pushes as its return address; reaching it ends the run. The
// push log below shows its value, BFFFFE.
constexpr std::uint32_t kReturn = QZ_M68K_HOST_RETURN_PC;
// No closure sits at this PC; the run loop treats a jump here as the V-blank wait.
constexpr std::uint32_t kWait = 0x1200;
constexpr std::uint32_t kStack = 0xFFFF00;

// Guest routines, one closure each (PC in the name):
//  1000 stores D0 at $FF0000 and returns           1100 calls the wait at 1200, continues at 1106
//  1106 sets D1 and returns                         1300 moves the return address down and returns
//  1400 jumps to the odd address 1401               1402 jumps below the table, to 0800
//  1500 reads two faulting addresses, sets D3, returns
//  1600 reports an execution error                  1700 counts D0 and loops on itself until
//                                                        1 000 001 calls, then returns
//  1800 reads a byte through a PC-taking bus
const char* const kSource = R"C(
CLOSURE(c1000) { bus->write16(bus->context, 0xFF0000, (u16)cpu->d[0]); cpu->instruction_count += 2; rts(cpu, bus); return 0; }
CLOSURE(c1100) { push32(cpu, bus, 0x1106); cpu->pc = 0x1200; return 0; }
CLOSURE(c1106) { cpu->d[1] = 0x55; rts(cpu, bus); return 0; }
CLOSURE(c1300) { u32 r = bus->read32(bus->context, cpu->a[7]); push32(cpu, bus, r); rts(cpu, bus); return 0; }
CLOSURE(c1400) { cpu->pc = 0x1401; return 0; }
CLOSURE(c1402) { cpu->pc = 0x0800; return 0; }
CLOSURE(c1500) {
    cpu->d[2] = bus->read16(bus->context, 0xDEAD00) + 7u;
    cpu->d[4] = bus->read32(bus->context, 0xBEEF00) + 9u;
    bus->write16(bus->context, 0xFF0010, 0x1234);
    cpu->d[3] = 0x99; rts(cpu, bus); return 0; }
CLOSURE(c1600) { cpu->d[5] = 1; return 4; }
CLOSURE(c1700) { cpu->d[0] += 1; cpu->pc = cpu->d[0] == 1000001u ? 0x00BFFFFE : 0x1700; return 0; }
CLOSURE(c1800) { cpu->d[6] = bus->read8(bus->context, 0xA15120); rts(cpu, bus); return 0; }
)C";

// Compiles the closures once per test. Runs pass table.view() explicitly, so nothing is installed
// globally. The CPU starts in supervisor mode (SR $2700) with A7 and SSP both at kStack.
class M68kRun : public ::testing::Test {
protected:
    M68kRun()
        : table(kSource,
                {{0x1000, "c1000"},
                 {0x1100, "c1100"},
                 {0x1106, "c1106"},
                 {0x1300, "c1300"},
                 {0x1400, "c1400"},
                 {0x1402, "c1402"},
                 {0x1500, "c1500"},
                 {0x1600, "c1600"},
                 {0x1700, "c1700"},
                 {0x1800, "c1800"}},
                kWait) {
        state.a[7] = kStack;
        state.ssp = kStack;
        state.sr = 0x2700;
    }

    // The default bus type is RecordingBus. `other` lets a test run on another bus type, such as
    // PcBus, which then becomes the template argument.
    template <class Bus = RecordingBus>
    void run(std::uint32_t pc, bool host_call, Bus* other = nullptr) {
        if (other != nullptr)
            run_m68k_continuation(state, *other, pc, host_call, table.view());
        else
            run_m68k_continuation(state, bus, pc, host_call, table.view());
    }

    // Turns a run into text: "yield" for the V-blank yield, which is caught first, the message of
    // any other exception, and an empty string on a normal return.
    std::string error_of(std::uint32_t pc, bool host_call) {
        try {
            run(pc, host_call);
        } catch (const Native68kVblankYield&) {
            return "yield";
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    ClosureTable table;
    RecordingBus bus;
    Native68kState state;
};

// Trace: kReturn is pushed at $FFFEFC, the closure stores D0 and its rts pops kReturn, so A7 is
// back at kStack. The count of 2 comes from the closure alone, and the budget is left unchanged.
TEST_F(M68kRun, HostCallReturnsWithTheStackBalanced) {
    state.d[0] = 0xABCD;
    state.instruction_budget = 500;
    run(0x1000, true);
    EXPECT_EQ(bus.peek(0xFF0000, 2), 0xABCDu);
    EXPECT_EQ(state.pc, kReturn);
    EXPECT_EQ(state.a[7], kStack);
    EXPECT_EQ(state.instruction_count, 2u);
    EXPECT_EQ(state.instruction_budget, 500u);
    // The pushed return address is the reserved one, below the caller's stack pointer.
    EXPECT_EQ(bus.peek(kStack - 4, 4), kReturn);
    EXPECT_EQ(bus.log.front(), "w32 FFFEFC=BFFFFE");
}

TEST_F(M68kRun, HostCallPushGoesToTheStackOfTheCurrentMode) {
    state.sr = 0x0000;
    state.usp = 0;
    run(0x1000, true);
    // The push moved USP, the pop moved A7 back (the closure leaves USP as the push set it).
    EXPECT_EQ(state.usp, kStack - 4);
    EXPECT_EQ(state.ssp, kStack);
    EXPECT_EQ(state.a[7], kStack);
}

// A host call aimed at the return address itself is refused, and so is a call with an odd stack
// pointer ($FFFF01), before any push.
TEST_F(M68kRun, HostCallFrameRefusals) {
    EXPECT_EQ(error_of(kReturn, true), "local 68K host call could not create return frame");
    state.a[7] = kStack + 1;
    bus.log.clear();
    EXPECT_EQ(error_of(0x1000, true), "local 68K host call could not create return frame");
    EXPECT_TRUE(bus.log.empty());  // nothing pushed
    EXPECT_EQ(state.a[7], kStack + 1);
}

// c1300 copies the return address and pushes it again, then its rts pops one copy. PC reaches
// kReturn, but A7 is $FFFEFC rather than the entry $FFFF00, so the call is refused.
TEST_F(M68kRun, UnbalancedReturnIsRefused) {
    EXPECT_EQ(error_of(0x1300, true), "local 68K host call returned with an invalid stack");
    EXPECT_EQ(state.pc, kReturn);
    EXPECT_EQ(state.a[7], kStack - 4);
}

// In decimal: $1401 = 5121 (odd), $800 = 2048 (below the table base $1000), $1002 = 4098 (a slot
// with no closure), $1802 = 6146 (past the last slot, $1800).
TEST_F(M68kRun, EscapesFromCompiledCodeNameThePcInDecimal) {
    EXPECT_EQ(error_of(0x1400, true), "local 68K host call escaped compiled code at PC=5121");
    EXPECT_EQ(state.pc, 0x1401u);
    EXPECT_EQ(error_of(0x1402, true), "local 68K host call escaped compiled code at PC=2048");
    EXPECT_EQ(error_of(0x1002, false), "local 68K host call escaped compiled code at PC=4098");  // empty slot
    EXPECT_EQ(error_of(0x1802, false), "local 68K host call escaped compiled code at PC=6146");  // past the table
}

// Without a host call, starting at kReturn ends at once: no closure runs and the bus sees no
// access.
TEST_F(M68kRun, ContinuationAtTheReturnAddressRunsNothing) {
    state.d[3] = 7;
    run(kReturn, false);
    EXPECT_EQ(state.pc, kReturn);
    EXPECT_EQ(state.d[3], 7u);
    EXPECT_EQ(state.a[7], kStack);
    EXPECT_TRUE(bus.log.empty());
}

// c1600 returns status 4. Its D5 is still copied back, and the pushed return frame stays on the
// stack.
TEST_F(M68kRun, ClosureStatusFailureWritesTheStateBack) {
    EXPECT_EQ(error_of(0x1600, true), "local 68K host call failed");
    EXPECT_EQ(state.d[5], 1u);
    EXPECT_EQ(state.a[7], kStack - 4);
}

// c1700 starts from D0 = 0 and loops on itself. On call 1 000 001 it jumps to kReturn ($00BFFFFE),
// yet the guard still throws.
TEST_F(M68kRun, ClosureGuardStopsTheMillionAndFirstCallEvenWhenItReturned) {
    EXPECT_EQ(error_of(0x1700, false), "local 68K host call exceeded closure guard");
    EXPECT_EQ(state.d[0], 1000001u);
    EXPECT_EQ(state.pc, kReturn);
}

TEST_F(M68kRun, BusExceptionSurfacesAfterTheClosureWithItsRegisters) {
    // Both reads fail, but only the first message is reported.
    bus.faults[0xDEAD00] = "first fault";
    bus.faults[0xBEEF00] = "second fault";
    EXPECT_EQ(error_of(0x1500, true), "first fault");
    // The block ran to its end: failed reads gave 0, later accesses still reached the bus.
    EXPECT_EQ(state.d[2], 7u);
    EXPECT_EQ(state.d[4], 9u);
    EXPECT_EQ(state.d[3], 0x99u);
    EXPECT_EQ(bus.peek(0xFF0010, 2), 0x1234u);
    EXPECT_EQ(state.pc, kReturn);
}

// The host call's own push of the return frame hits the fault, and that exception comes out
// unchanged.
TEST_F(M68kRun, ExceptionOfTheReturnFramePushIsRethrown) {
    bus.faults[kStack - 4] = "stack unmapped";
    EXPECT_EQ(error_of(0x1000, true), "stack unmapped");
}

// c1100 pushes $1106 and jumps to kWait. The run loop pops $1106, stores wait command 4 in the
// V-INT slot and throws the yield carrying that PC.
TEST_F(M68kRun, WaitIdiomYieldsWithTheResumePcAndPublishesTheCommand) {
    bus.vint_address = 0xFFF000;
    bus.wait_command = 4;
    try {
        run(0x1100, true);
        FAIL() << "no yield";
    } catch (const Native68kVblankYield& yield) {
        EXPECT_EQ(yield.resume_pc, 0x1106u);
        EXPECT_STREQ(yield.what(), "native 68K yielded for retail VBlank");
    }
    EXPECT_EQ(bus.peek(0xFFF000, 2), 4u);
    EXPECT_EQ(state.pc, 0x1106u);
    EXPECT_EQ(state.a[7], kStack - 4);  // only the host call's return address is left
    EXPECT_EQ(state.ssp, kStack - 4);
    // The next frame resumes there and the resumed code ends the original host call.
    run(0x1106, false);
    EXPECT_EQ(state.d[1], 0x55u);
    EXPECT_EQ(state.pc, kReturn);
    EXPECT_EQ(state.a[7], kStack);
}

// Calling the wait directly pops the pushed kReturn as the resume PC, so the stack is back at its
// entry value.
TEST_F(M68kRun, HostCallOfTheWaitItselfYieldsToTheReturnAddress) {
    bus.vint_address = 0xFFF000;
    bus.wait_command = 4;
    try {
        run(kWait, true);
        FAIL() << "no yield";
    } catch (const Native68kVblankYield& yield) {
        EXPECT_EQ(yield.resume_pc, kReturn);
    }
    EXPECT_EQ(state.a[7], kStack);
}

// With a zero wait command the run fails with this text. The resume address has already been
// popped, and the slot is left unwritten.
TEST_F(M68kRun, WaitWithoutVintSlotFailsAfterThePop) {
    bus.vint_address = 0xFFF000;
    bus.wait_command = 0;
    EXPECT_EQ(error_of(0x1100, true), "V-INT state address is not configured");
    EXPECT_EQ(state.pc, 0x1106u);
    EXPECT_EQ(state.a[7], kStack - 4);
    EXPECT_EQ(bus.peek(0xFFF000, 2), 0u);
}

// An uninitialised view is refused before anything is pushed or changed.
TEST_F(M68kRun, NotInitializedLeavesTheStateUntouched) {
    tolmo::local_aot::M68kCodeView none = table.view();
    none.initialized = false;
    state.d[0] = 3;
    try {
        run_m68k_continuation(state, bus, 0x1000, true, none);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "local AOT is not initialized");
    }
    EXPECT_EQ(state.a[7], kStack);
    EXPECT_TRUE(bus.log.empty());
}

// A bus that attributes byte reads to the reading instruction.
struct PcBus {
    std::uint8_t read8(std::uint32_t, std::uint32_t pc) {
        pcs.push_back(pc);
        return 0x4D;
    }
    std::uint16_t read16(std::uint32_t) { return 0; }
    // Only whole words written by write32 can be read back. at() throws for any other address, so
    // the host call's push and the rts pop must use the same address.
    std::uint32_t read32(std::uint32_t address) { return stack.at(address); }
    void write8(std::uint32_t, std::uint8_t) {}
    void write16(std::uint32_t, std::uint16_t) {}
    void write32(std::uint32_t address, std::uint32_t value) { stack[address] = value; }
    std::uint32_t vint_state_address() const { return 0; }
    std::uint16_t vint_wait_command() const { return 0; }
    std::vector<std::uint32_t> pcs;
    std::map<std::uint32_t, std::uint32_t> stack;
};

TEST_F(M68kRun, ByteReadsOfAPcBusCarryTheLiveProgramCounter) {
    PcBus pc_bus;
    run(0x1800, true, &pc_bus);
    EXPECT_EQ(state.d[6], 0x4Du);
    EXPECT_EQ(pc_bus.pcs, std::vector<std::uint32_t>{0x1800});
}

// Every probe is allowed, even one of 4 bytes at $FFFFFFFF.
TEST(BusCallbacks, CheckAccessAllowsEverything) {
    tolmo::local_aot::BusCallbackContext<RecordingBus> record;
    for (std::uint32_t flags :
         {0u, unsigned{QZ_BUS_ACCESS_EXECUTABLE_MAPPING_PROBE}, unsigned{QZ_BUS_ACCESS_SCHEDULER_PROBE}})
        EXPECT_EQ(tolmo::local_aot::cb_check_access<RecordingBus>(&record, 0xFFFFFFFFu, 4, flags), 1);
}

// Both faulting accesses return 0 instead of throwing, and only the first error is kept. The log
// still lists all three accesses, because RecordingBus logs before it checks for faults.
TEST(BusCallbacks, TableHeaderAndFirstErrorKept) {
    RecordingBus bus;
    bus.faults[0x10] = "one";
    bus.faults[0x20] = "two";
    tolmo::local_aot::BusCallbackContext<tolmo::MemoryBus> record{&bus, nullptr, nullptr};
    const QzBusApi api = tolmo::local_aot::make_bus_api(record);
    EXPECT_EQ(api.abi_version, QZ_ABI_VERSION);
    EXPECT_EQ(api.struct_size, 80u);
    EXPECT_EQ(api.capabilities, 1u);
    EXPECT_EQ(api.read16(api.context, 0x10), 0u);
    api.write32(api.context, 0x20, 5);
    EXPECT_EQ(api.read8(api.context, 0x30), 0u);
    ASSERT_TRUE(record.first_error);
    try {
        std::rethrow_exception(record.first_error);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "one");
    }
    EXPECT_EQ(bus.log, (std::vector<std::string>{"r16 10", "w32 20=5", "r8 30"}));
}

// A stopped value of 2 reads as true and comes back as 1. to_c_cpu fills in the header itself: the
// ABI version, size 112 and no capabilities.
TEST(BusCallbacks, CpuConversionsRoundTrip) {
    QzCpu68k cpu{};
    for (int i = 0; i < 8; ++i) {
        cpu.d[i] = 0x100u + static_cast<std::uint32_t>(i);
        cpu.a[i] = 0x200u + static_cast<std::uint32_t>(i);
    }
    cpu.pc = 0x1234;
    cpu.usp = 0x11;
    cpu.ssp = 0x22;
    cpu.sr = 0x2704;
    cpu.stopped = 2;
    cpu.instruction_count = 77;
    cpu.instruction_budget = 88;
    Native68kState state;
    tolmo::local_aot::from_c_cpu(cpu, state);
    EXPECT_TRUE(state.stopped);
    const QzCpu68k back = tolmo::local_aot::to_c_cpu(state);
    EXPECT_EQ(back.abi_version, QZ_ABI_VERSION);
    EXPECT_EQ(back.struct_size, 112u);
    EXPECT_EQ(back.capabilities, 0u);
    EXPECT_EQ(back.stopped, 1u);
    QzCpu68k expected = cpu;
    expected.abi_version = QZ_ABI_VERSION;
    expected.struct_size = 112;
    expected.stopped = 1;
    EXPECT_EQ(std::memcmp(&back, &expected, sizeof back), 0);
}

// Status codes as shown: 1 for a null CPU or frame, 2 for a bus table of the older size 72, 3 for
// a missing write32, or a missing check_access while capability bit 1 is set, and 4 when
// check_access refuses.
TEST(HostCallFrame, StatusCodes) {
    using tolmo::runtime::begin_m68k_host_call;
    using tolmo::runtime::inspect_m68k_host_call;
    RecordingBus bus;
    tolmo::local_aot::BusCallbackContext<tolmo::MemoryBus> record{&bus, nullptr, nullptr};
    QzBusApi api = tolmo::local_aot::make_bus_api(record);
    QzCpu68k cpu = tolmo::local_aot::to_c_cpu(Native68kState{});
    cpu.a[7] = 0x1000;
    tolmo::runtime::M68kHostCallFrame frame;
    EXPECT_EQ(begin_m68k_host_call(nullptr, &api, 0x10, kReturn, &frame), 1);
    EXPECT_EQ(begin_m68k_host_call(&cpu, &api, 0x10, kReturn, nullptr), 1);
    QzBusApi old = api;
    old.struct_size = 72;
    EXPECT_EQ(begin_m68k_host_call(&cpu, &old, 0x10, kReturn, &frame), 2);
    QzBusApi no_write = api;
    no_write.write32 = nullptr;
    EXPECT_EQ(begin_m68k_host_call(&cpu, &no_write, 0x10, kReturn, &frame), 3);
    QzBusApi no_check = api;
    no_check.check_access = nullptr;
    EXPECT_EQ(begin_m68k_host_call(&cpu, &no_check, 0x10, kReturn, &frame), 3);
    // With capabilities cleared, a missing check_access is accepted; the successful call below
    // uses this table.
    no_check.capabilities = 0;
    QzBusApi refusing = api;
    refusing.check_access = [](void*, std::uint32_t, std::uint32_t, std::uint32_t) { return 0; };
    EXPECT_EQ(begin_m68k_host_call(&cpu, &refusing, 0x10, kReturn, &frame), 4);
    EXPECT_TRUE(bus.log.empty());
    // SR is clear, so the 4-byte push moves both A7 and USP from $1000 to $FFC.
    EXPECT_EQ(begin_m68k_host_call(&cpu, &no_check, 0x10, kReturn, &frame), 0);
    EXPECT_EQ(frame.return_pc, kReturn);
    EXPECT_EQ(frame.entry_sp, 0x1000u);
    EXPECT_EQ(cpu.a[7], 0xFFCu);
    EXPECT_EQ(cpu.usp, 0xFFCu);  // SR.S clear

    bool returned = true;
    // Inspection: 0 while PC is not yet kReturn, 4 at kReturn with A7 not back at entry_sp, 0 with
    // returned set once A7 is $1000, 2 for a bad ABI version, 1 for a null CPU.
    EXPECT_EQ(inspect_m68k_host_call(&cpu, frame, &returned), 0);
    EXPECT_FALSE(returned);
    cpu.pc = kReturn;
    EXPECT_EQ(inspect_m68k_host_call(&cpu, frame, &returned), 4);
    cpu.a[7] = 0x1000;
    EXPECT_EQ(inspect_m68k_host_call(&cpu, frame, &returned), 0);
    EXPECT_TRUE(returned);
    cpu.abi_version = 1;
    EXPECT_EQ(inspect_m68k_host_call(&cpu, frame, &returned), 2);
    EXPECT_EQ(inspect_m68k_host_call(nullptr, frame, &returned), 1);
}

}  // namespace

namespace {

// After the uninstall, the overload without a view reads the global tables and refuses before
// touching the bus. The inner catch checks the text and rethrows for EXPECT_THROW.
TEST(M68kRunRecompiler, RefusesToRunBeforeInitialisation) {
    tolmo::testing::uninstall_m68k_code();
    tolmo::testing::RecordingBus bus;
    tolmo::Native68kState state;
    state.a[7] = 0xFFFF00;
    EXPECT_THROW(
        {
            try {
                tolmo::local_aot::run_m68k_continuation(state, bus, 0x1000, true);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "local AOT is not initialized");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(bus.log.empty());
}

}  // namespace
