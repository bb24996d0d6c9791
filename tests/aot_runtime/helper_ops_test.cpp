/*
 * Checks the 68K runtime helpers against expected results. Flag-setting operations are written as
 * tables of FlagCase entries. run_flag_cases runs each entry on a fresh CPU whose status register
 * starts at sr_before, then compares the returned value and the whole status register. Condition
 * codes and DBcc are checked directly. The three operations that touch memory (exception entry,
 * subroutine call and return) run against FakeBus, whose call log shows which checks and accesses
 * happened and in what order, and whether a failing operation left both the CPU and the bus
 * untouched.
 */
#include "aot_runtime/qz_interface.h"
#include "fake_bus.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using tolmo::testing::FakeBus;
using tolmo::testing::make_cpu68k;

// These are the status register bits as the tests use them: the five condition flags in the low
// byte, plus S. Exception entry sets S, and S selects whether a[7] is mirrored into ssp or usp.
constexpr uint16_t C = 0x01, V = 0x02, Z = 0x04, N = 0x08, X = 0x10, S = 0x2000;

// run performs the operation and returns its result, or 0 for flag-only operations. sr_after is
// compared with the whole register, so upper bits that must survive belong to the expectation.
struct FlagCase {
    const char* what;
    std::function<uint32_t(QzCpu68k*)> run;
    uint16_t sr_before;
    uint32_t result;
    uint16_t sr_after;
};

void run_flag_cases(const std::vector<FlagCase>& cases) {
    for (const FlagCase& c : cases) {
        // A new CPU for every case keeps flags left by one case from leaking into the next.
        QzCpu68k cpu = make_cpu68k();
        cpu.sr = c.sr_before;
        uint32_t result = c.run(&cpu);
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(cpu.sr, c.sr_after) << c.what << std::hex << " sr=0x" << cpu.sr;
    }
}

TEST(HelperOps, ArithmeticAndLogic) {
    // Each builder captures operands and size by value and returns the closure that FlagCase::run
    // expects. The size is in bits, and the cases show that 24 and 0 behave as 32.
    auto add = [](uint32_t a, uint32_t b, uint32_t s) {
        return [=](QzCpu68k* c) { return qz_runtime_m68k_add(c, a, b, s); };
    };
    auto sub = [](uint32_t a, uint32_t b, uint32_t s) {
        return [=](QzCpu68k* c) { return qz_runtime_m68k_sub(c, a, b, s); };
    };
    // CMP yields no value, so its closure returns 0 to match the case's expected result.
    auto cmp = [](uint32_t a, uint32_t b, uint32_t s) {
        return [=](QzCpu68k* c) {
            qz_runtime_m68k_cmp(c, a, b, s);
            return 0u;
        };
    };
    // Worked cases. ADD.B 7F+01 gives 0x80, a negative sum of two positives, so N and V. The
    // masking case cuts 0x1234FF and 0xAB01 to FF and 01, so it carries to 0 just like FF+01. ADD
    // with size 0 returns 0x10000 without flags, so the value is not truncated. OR.B of 0x100 and
    // 0x200 masks to 0 and sets Z. MOVEQ uses only the low byte, so 0x1FE sign-extends to
    // 0xFFFFFFFE. SWAP of 0x80001234 gives 0x12348000, and N follows bit 31 of the result, not of
    // the input.
    run_flag_cases({
        {"ADD.B 7F+01", add(0x7F, 0x01, 8), 0, 0x80, N | V},
        {"ADD.B FF+01", add(0xFF, 0x01, 8), 0, 0x00, X | Z | C},
        {"ADD.B masks operands", add(0x1234FF, 0xAB01, 8), 0, 0x00, X | Z | C},
        {"ADD.W 8000+8000", add(0x8000, 0x8000, 16), 0, 0x0000, X | Z | V | C},
        {"ADD.L carry out of bit 31", add(0xFFFFFFFF, 0x2, 32), 0, 0x1, X | C},
        {"ADD size 24 acts as long", add(0x7FFFFFFF, 0x1, 24), 0, 0x80000000, N | V},
        {"ADD size 0 acts as long", add(0xFFFF, 0x1, 0), 0, 0x10000, 0},
        {"ADD keeps system byte", add(1, 1, 8), S | 0x0700 | X, 2, S | 0x0700},
        {"SUB.B 00-01", sub(0x00, 0x01, 8), 0, 0xFF, X | N | C},
        {"SUB.W 8000-0001", sub(0x8000, 0x0001, 16), 0, 0x7FFF, V},
        {"SUB.L equal", sub(0x12345678, 0x12345678, 32), X | N, 0, Z},
        {"CMP.B keeps X set", cmp(0x00, 0x01, 8), X, 0, X | N | C},
        {"CMP.L keeps X clear", cmp(0x80000000, 0x1, 32), 0, 0, V},
        {"AND.W", [](QzCpu68k* c) { return qz_runtime_m68k_and(c, 0xF0F0, 0x8F00, 16); }, X | V | C, 0x8000, X | N},
        {"OR.B", [](QzCpu68k* c) { return qz_runtime_m68k_or(c, 0x100, 0x200, 8); }, 0, 0, Z},
        {"EOR.L", [](QzCpu68k* c) { return qz_runtime_m68k_xor(c, 0xFFFFFFFF, 0x7FFFFFFF, 32); }, 0, 0x80000000, N},
        {"MOVE.B", [](QzCpu68k* c) { return qz_runtime_m68k_move(c, 0x1280, 8); }, X | Z | V | C, 0x80, X | N},
        {"MOVEQ negative", [](QzCpu68k* c) { return qz_runtime_m68k_moveq(c, 0x1FE); }, 0, 0xFFFFFFFE, N},
        {"MOVEQ zero", [](QzCpu68k* c) { return qz_runtime_m68k_moveq(c, 0x100); }, N, 0, Z},
        {"TST.W",
         [](QzCpu68k* c) {
             // Only the low 16 bits count: 0x18000 tests as 0x8000, so N is set and the earlier C
             // is cleared.
             qz_runtime_m68k_tst(c, 0x18000, 16);
             return 0u;
         },
         C, 0, N},
        {"logic flags .L",
         [](QzCpu68k* c) {
             // Zero as a long sets Z and clears N and V, while X keeps its earlier value.
             qz_runtime_m68k_logic_flags(c, 0, 32);
             return 0u;
         },
         X | N | V, 0, X | Z},
        {"SWAP", [](QzCpu68k* c) { return qz_runtime_m68k_swap(c, 0x80001234); }, V | C, 0x12348000, 0},
        {"SWAP negative", [](QzCpu68k* c) { return qz_runtime_m68k_swap(c, 0x0000FFFF); }, 0, 0xFFFF0000, N},
    });
}

TEST(HelperOps, PackedDecimal) {
    // Both builders work on one byte holding two BCD digits, and the X flag enters as an extra
    // one.
    auto abcd = [](uint32_t a, uint32_t b) { return [=](QzCpu68k* c) { return qz_runtime_m68k_abcd8(c, a, b); }; };
    auto sbcd = [](uint32_t a, uint32_t b) { return [=](QzCpu68k* c) { return qz_runtime_m68k_sbcd8(c, a, b); }; };
    // 99+01 is 100 in BCD, so the result is 00 with X and C. On a zero result Z stays as it was;
    // otherwise it is cleared, as 19+00 with X shows by giving 20 and clearing Z. 45+45 gives 90,
    // whose top bit sets N. SBCD 00-00 with X set subtracts that 1 and borrows to 99.
    run_flag_cases({
        {"ABCD 99+01 keeps Z set", abcd(0x99, 0x01), Z, 0x00, X | Z | C},
        {"ABCD 99+01 keeps Z clear", abcd(0x99, 0x01), 0, 0x00, X | C},
        {"ABCD 45+45", abcd(0x45, 0x45), Z | V, 0x90, N},
        {"ABCD adds X", abcd(0x19, 0x00), X | Z, 0x20, 0},
        {"ABCD 50+50", abcd(0x50, 0x50), 0, 0x00, X | C},
        {"SBCD 00-01", sbcd(0x00, 0x01), 0, 0x99, X | N | C},
        {"SBCD 00-00 with X", sbcd(0x00, 0x00), X | Z, 0x99, X | N | C},
        {"SBCD 42-13", sbcd(0x42, 0x13), Z, 0x29, 0},
        {"SBCD equal keeps Z", sbcd(0x37, 0x37), Z, 0x00, Z},
    });
}

TEST(HelperOps, ShiftsAndRotates) {
    using Op = uint32_t (*)(QzCpu68k*, uint32_t, uint32_t, uint32_t);
    // Binds one of the shift or rotate helpers, which take value, count and size in that order.
    auto op = [](Op f, uint32_t v, uint32_t n, uint32_t s) { return [=](QzCpu68k* c) { return f(c, v, n, s); }; };
    // C and X take the last bit shifted out. LSR.L 0x80000000 by 32 ends with bit 31 out, so C and
    // X are set; by 33 the last bit out is 0. A count of 64 acts as 0, and a zero count clears C
    // and keeps X. ASL sets V when the sign changes during the shift, as 0x40000000 by 40 does.
    // ROXL rotates through X, so a byte and X form a 9-bit ring that 9 steps restore. ROR.L by 63
    // equals a rotate left by 1, turning 1 into 2.
    run_flag_cases({
        {"ASL.L by 40", op(qz_runtime_m68k_asl, 0x40000000, 40, 32), X | C, 0, Z | V},
        {"ASL.B sign change", op(qz_runtime_m68k_asl, 0x40, 1, 8), 0, 0x80, N | V},
        {"ASL.W carry", op(qz_runtime_m68k_asl, 0xC000, 1, 16), 0, 0x8000, X | N | C},
        {"ASR.B 80 by 9", op(qz_runtime_m68k_asr, 0x80, 9, 8), 0, 0xFF, X | N | C},
        {"ASR.W 4000 by 63", op(qz_runtime_m68k_asr, 0x4000, 63, 16), X, 0, Z},
        {"ASR count 64 is 0", op(qz_runtime_m68k_asr, 0x81, 64, 8), X | C, 0x81, X | N},
        {"LSR by 0 keeps X, clears C", op(qz_runtime_m68k_lsr, 0x8001, 0, 16), X | C | V, 0x8001, X | N},
        {"LSR.B by 1", op(qz_runtime_m68k_lsr, 0x81, 1, 8), 0, 0x40, X | C},
        {"LSR.L by 32", op(qz_runtime_m68k_lsr, 0x80000000, 32, 32), 0, 0, X | Z | C},
        {"LSR.L by 33 empties", op(qz_runtime_m68k_lsr, 0x80000000, 33, 32), X, 0, Z},
        {"LSL.W by 16", op(qz_runtime_m68k_lsl, 0x0001, 16, 16), 0, 0, X | Z | C},
        {"LSL.B by 63", op(qz_runtime_m68k_lsl, 0xFF, 63, 8), X | C, 0, Z},
        {"LSL.L by 1", op(qz_runtime_m68k_lsl, 0x40000000, 1, 32), 0, 0x80000000, N},
        {"ROL.B", op(qz_runtime_m68k_rol, 0x81, 1, 8), X, 0x03, X | C},
        {"ROL.W by 16 is whole turn", op(qz_runtime_m68k_rol, 0x8001, 16, 16), 0, 0x8001, N | C},
        {"ROL by 0 clears C keeps X", op(qz_runtime_m68k_rol, 0x01, 0, 8), X | C, 0x01, X},
        {"ROR.B", op(qz_runtime_m68k_ror, 0x01, 1, 8), 0, 0x80, N | C},
        {"ROR.L by 63", op(qz_runtime_m68k_ror, 0x1, 63, 32), 0, 0x2, 0},
        {"ROXL by 0 copies X to C", op(qz_runtime_m68k_roxl, 0x00, 0, 8), X, 0x00, X | Z | C},
        {"ROXL by 0 with X clear", op(qz_runtime_m68k_roxl, 0x80, 0, 8), C, 0x80, N},
        {"ROXL.B shifts X in", op(qz_runtime_m68k_roxl, 0x80, 1, 8), X, 0x01, X | C},
        {"ROXL.B 9 steps is whole ring", op(qz_runtime_m68k_roxl, 0x5A, 9, 8), X, 0x5A, X | C},
        {"ROXL.W by 17", op(qz_runtime_m68k_roxl, 0x1234, 17, 16), 0, 0x1234, 0},
    });
}

TEST(HelperOps, ConditionTable) {
    // Entry 0 and entry 15 as given; cc wraps at 16.
    QzCpu68k cpu = make_cpu68k();
    uint32_t bits0 = 0, bits15 = 0;
    // With 0x2700, N, Z, V and C are all clear, so every even code holds and the mask is 0x5555.
    // With 0x270F all four are set, giving 0x9AA9, which is true for codes 0, 3, 5, 7, 9, 11, 12
    // and 15.
    for (uint32_t cc = 0; cc < 16; ++cc) {
        cpu.sr = 0x2700;
        bits0 |= static_cast<uint32_t>(qz_runtime_m68k_condition(&cpu, cc)) << cc;
        cpu.sr = 0x270F;
        bits15 |= static_cast<uint32_t>(qz_runtime_m68k_condition(&cpu, cc)) << cc;
    }
    EXPECT_EQ(bits0, 0x5555u);
    EXPECT_EQ(bits15, 0x9AA9u);
    cpu.sr = 0;
    EXPECT_EQ(qz_runtime_m68k_condition(&cpu, 16), 1);
    EXPECT_EQ(qz_runtime_m68k_condition(&cpu, 17), 0);
    // Every entry against the 68000 definitions.
    for (uint32_t nzvc = 0; nzvc < 16; ++nzvc) {
        // The loop index packs the flags in status-register order, N in bit 3 down to C in bit 0,
        // so it can be written into sr directly.
        bool n = nzvc & 8, z = nzvc & 4, v = nzvc & 2, c = nzvc & 1;
        bool expected[16] = {true, false, !c && !z, c || z, !c,     c,      !z,           z,
                             !v,   v,     !n,       n,      n == v, n != v, !z && n == v, z || n != v};
        // X is set in every pattern, so a condition that read X would differ from the table.
        cpu.sr = static_cast<uint16_t>(X | nzvc);
        for (uint32_t cc = 0; cc < 16; ++cc)
            EXPECT_EQ(qz_runtime_m68k_condition(&cpu, cc), expected[cc] ? 1 : 0) << "nzvc " << nzvc << " cc " << cc;
    }
}

TEST(HelperOps, Dbcc) {
    struct Case {
        uint16_t sr;
        uint32_t cc, dn_before;
        int taken;
        uint32_t dn_after;
    } cases[] = {
        {0, 1, 0xABCD0000, 0, 0xABCDFFFF},  // false condition, counter wraps to -1: falls through
        {0, 1, 0xABCD0002, 1, 0xABCD0001},  // false condition, counter still >= 0: loops
        {0, 1, 0x0000FFFF, 1, 0x0000FFFE}, {0, 0, 0x00000005, 0, 0x00000005},  // condition true: register untouched
        {Z, 7, 0x00000000, 0, 0x00000000},                                     // DBEQ with Z set
        {0, 7, 0x12340001, 1, 0x12340000},
    };
    // DBcc returns 1 when the branch is taken. A true condition leaves the register alone.
    // Otherwise only the low word is decremented and the upper word is kept, and the branch is
    // taken unless the word wrapped to 0xFFFF. For example, 0xABCD0000 becomes 0xABCDFFFF and
    // falls through, while 0x0000FFFF becomes 0x0000FFFE and loops. The status register never
    // changes.
    for (const Case& c : cases) {
        QzCpu68k cpu = make_cpu68k();
        cpu.sr = c.sr;
        uint32_t dn = c.dn_before;
        EXPECT_EQ(qz_runtime_m68k_dbcc(&cpu, c.cc, &dn), c.taken) << std::hex << c.dn_before;
        EXPECT_EQ(dn, c.dn_after) << std::hex << c.dn_before;
        EXPECT_EQ(cpu.sr, c.sr);
    }
}

// The three bus operations check the structures in a fixed order and never touch the bus after a
// failed check.
TEST(HelperOps, BusOperationValidation) {
    using Call = std::function<int(QzCpu68k*, const QzBusApi*)>;
    // Every operation meets every damaged setup. The same vector and stack contents let each of
    // them succeed when nothing is damaged.
    const Call operations[] = {
        [](QzCpu68k* c, const QzBusApi* b) { return qz_runtime_m68k_enter_exception(c, b, 5, 0x1000); },
        [](QzCpu68k* c, const QzBusApi* b) { return qz_runtime_m68k_jsr(c, b, 0x2000, 0x1000); },
        [](QzCpu68k* c, const QzBusApi* b) { return qz_runtime_m68k_rts(c, b); },
    };
    // Expected statuses follow the check order: a null pointer gives 1, a version or size gives 2,
    // a missing callback gives 3 and an odd stack pointer gives 4. When faults combine, the
    // earlier check decides. A bad CPU size reports 2 even with a null bus, and a bad bus version
    // reports 2 before a missing read8.
    struct Case {
        const char* what;
        std::function<void(QzCpu68k&, QzBusApi&, bool&, bool&)> damage;
        int status;
    } cases[] = {
        {"cpu null", [](QzCpu68k&, QzBusApi&, bool& no_cpu, bool&) { no_cpu = true; }, 1},
        {"cpu version", [](QzCpu68k& c, QzBusApi&, bool&, bool&) { c.abi_version = 0x00010001; }, 2},
        {"cpu size 111", [](QzCpu68k& c, QzBusApi&, bool&, bool&) { c.struct_size = 111; }, 2},
        {"cpu size 111 beats null bus",
         [](QzCpu68k& c, QzBusApi&, bool&, bool& no_bus) {
             c.struct_size = 111;
             no_bus = true;
         },
         2},
        {"bus null", [](QzCpu68k&, QzBusApi&, bool&, bool& no_bus) { no_bus = true; }, 1},
        {"bus version", [](QzCpu68k&, QzBusApi& b, bool&, bool&) { b.abi_version = 0x00010001; }, 2},
        {"bus size 79", [](QzCpu68k&, QzBusApi& b, bool&, bool&) { b.struct_size = 79; }, 2},
        {"bus version beats missing read",
         [](QzCpu68k&, QzBusApi& b, bool&, bool&) {
             b.abi_version = 0;
             b.read8 = nullptr;
         },
         2},
        {"read16 missing", [](QzCpu68k&, QzBusApi& b, bool&, bool&) { b.read16 = nullptr; }, 3},
        {"write8 missing", [](QzCpu68k&, QzBusApi& b, bool&, bool&) { b.write8 = nullptr; }, 3},
        {"check_access required",
         [](QzCpu68k&, QzBusApi& b, bool&, bool&) {
             // Bit 1 claims the check_access capability, so claiming it while leaving the pointer
             // null counts as a missing callback.
             b.capabilities = 1;
             b.check_access = nullptr;
         },
         3},
        {"odd stack", [](QzCpu68k& c, QzBusApi&, bool&, bool&) { c.a[7] = 0x1001; }, 4},
        {"larger structures accepted",
         [](QzCpu68k& c, QzBusApi& b, bool&, bool&) {
             // Both sizes exceed those the layout test pins (112 and 80), so structures longer
             // than the runtime's own are accepted.
             c.struct_size = 200;
             b.struct_size = 96;
         },
         0},
    };
    for (const Call& operation : operations) {
        for (const Case& c : cases) {
            FakeBus bus;
            // Vector 5 at 0x14 points to 0x4000, and the long at the stack top is 0x3000.
            // Exception entry and JSR therefore have a target, and RTS has a return address.
            bus.poke(0x14, 0x00004000, 4);
            bus.poke(0x1000, 0x00003000, 4);
            QzCpu68k cpu = make_cpu68k();
            // Supervisor mode, with a7 equal to ssp, even and high enough for a 6-byte frame.
            cpu.sr = S;
            cpu.a[7] = cpu.ssp = 0x1000;
            bool no_cpu = false, no_bus = false;
            // The copy is what the damage edits. Its context still points at bus, so any callback
            // would show up in bus.calls.
            QzBusApi api = bus.api;
            c.damage(cpu, api, no_cpu, no_bus);
            QzCpu68k before = cpu;
            int status = operation(no_cpu ? nullptr : &cpu, no_bus ? nullptr : &api);
            EXPECT_EQ(status, c.status) << c.what;
            // A failed call must not have reached the bus, and the CPU must match its earlier
            // state byte for byte.
            if (status != 0) {
                EXPECT_TRUE(bus.calls.empty()) << c.what;
                EXPECT_EQ(std::memcmp(&before, &cpu, sizeof cpu), 0) << c.what;
            }
        }
    }
}

TEST(HelperOps, ExceptionEntryFromUserMode) {
    // Runs once without check_access and once with it, so the same frame is checked with and
    // without the extra check entries.
    for (bool checked : {false, true}) {
        FakeBus bus(checked);
        bus.poke(5 * 4, 0x00012340, 4);
        QzCpu68k cpu = make_cpu68k();
        cpu.sr = 0x8000 | 0x0300 | X | C;  // T set, user mode
        cpu.a[7] = 0x00FF0100;
        cpu.ssp = 0x00FFFE00;
        // From user mode, a7 is saved in usp and the frame goes on the supervisor stack: 0xFFFE00
        // - 6 = 0xFFFDFA. The old SR word is stored there and the return address long at 0xFFFDFC.
        // The new SR clears T, sets S and keeps the mask and flags, so 0x8311 becomes 0x2311.
        ASSERT_EQ(qz_runtime_m68k_enter_exception(&cpu, &bus.api, 5, 0x00001234), QZ_STATUS_OK);
        EXPECT_EQ(cpu.usp, 0x00FF0100u);
        EXPECT_EQ(cpu.a[7], 0x00FFFDFAu);
        EXPECT_EQ(cpu.ssp, 0x00FFFDFAu);
        EXPECT_EQ(cpu.sr, 0x2000 | 0x0300 | X | C);
        EXPECT_EQ(cpu.pc, 0x00012340u);
        EXPECT_EQ(bus.peek(0x00FFFDFC, 4), 0x00001234u);
        EXPECT_EQ(bus.peek(0x00FFFDFA, 2), 0x8000u | 0x0300 | X | C);
        // The frame is written before the vector is read. With checks, one check for all 6 frame
        // bytes with flags 1 and one for the 4-byte vector with flags 0 come before any access.
        std::vector<std::string> expected{"write32 FFFDFC 1234", "write16 FFFDFA 8311", "read32 14"};
        if (checked) expected.insert(expected.begin(), {"check FFFDFA 6 1", "check 14 4 0"});
        EXPECT_EQ(bus.calls, expected);
    }
}

TEST(HelperOps, ExceptionEntryInSupervisorModeAndLimits) {
    FakeBus bus;
    bus.poke(8 * 4, 0x00000600, 4);
    QzCpu68k cpu = make_cpu68k();
    cpu.sr = S | 0x0700;
    cpu.a[7] = 0x1006;
    cpu.ssp = 0x5550;  // stale: the live stack pointer is a[7] in supervisor mode
    cpu.usp = 0x7770;
    // In supervisor mode the frame goes below a[7]: 0x1006 - 6 = 0x1000. ssp is rewritten to
    // match, usp is untouched, and the stacked SR is 0x2700 as it was.
    ASSERT_EQ(qz_runtime_m68k_enter_exception(&cpu, &bus.api, 8, 0x2222), QZ_STATUS_OK);
    EXPECT_EQ(cpu.a[7], 0x1000u);
    EXPECT_EQ(cpu.ssp, 0x1000u);
    EXPECT_EQ(cpu.usp, 0x7770u);
    EXPECT_EQ(cpu.pc, 0x600u);
    EXPECT_EQ(bus.peek(0x1000, 2), 0x2700u);

    // 0 and 4 leave no room for a 6-byte frame, and 7 is refused although it is above 6. Each must
    // fail before any bus call.
    for (uint32_t sp : {4u, 0u, 7u}) {
        FakeBus quiet;
        QzCpu68k low = make_cpu68k();
        low.sr = S;
        low.a[7] = sp;
        EXPECT_EQ(qz_runtime_m68k_enter_exception(&low, &quiet.api, 5, 0), QZ_STATUS_EXECUTION_ERROR) << sp;
        EXPECT_TRUE(quiet.calls.empty());
    }
    // Stack pointer 6 is the lowest that fits a frame.
    FakeBus edge;
    QzCpu68k six = make_cpu68k();
    six.sr = S;
    six.a[7] = 6;
    // 6 - 6 = 0, so the frame sits at address 0 and the call still succeeds.
    EXPECT_EQ(qz_runtime_m68k_enter_exception(&six, &edge.api, 5, 0), QZ_STATUS_OK);
    EXPECT_EQ(six.a[7], 0u);
}

TEST(HelperOps, RefusedAccessLeavesEverythingUnchanged) {
    // refuse_at picks which check is answered 0: the first one, or the second one.
    for (int refuse_at : {0, 1}) {
        FakeBus bus(true);
        int answers = 0;
        struct Ctx {
            FakeBus* bus;
            int* answers;
            int refuse_at;
        } ctx{&bus, &answers, refuse_at};
        QzBusApi api = bus.api;
        api.context = &ctx;
        api.check_access = [](void* c, uint32_t, uint32_t, uint32_t) {
            auto& x = *static_cast<Ctx*>(c);
            return (*x.answers)++ == x.refuse_at ? 0 : 2;  // 2 (boundary required) counts as allowed
        };
        QzCpu68k cpu = make_cpu68k();
        cpu.a[7] = 0x2000;
        cpu.ssp = 0x3000;
        QzCpu68k before = cpu;
        // Both refusals give status 5 and leave the CPU unchanged. answers equal to refuse_at + 1
        // shows that no further check is asked after the refusal.
        EXPECT_EQ(qz_runtime_m68k_enter_exception(&cpu, &api, 5, 0x100), 5);
        EXPECT_EQ(std::memcmp(&before, &cpu, sizeof cpu), 0);
        EXPECT_EQ(answers, refuse_at + 1);
    }
    FakeBus bus(true);
    bus.check_answer = QZ_BUS_ACCESS_DENIED;
    QzCpu68k cpu = make_cpu68k();
    cpu.a[7] = 0x2000;
    QzCpu68k before = cpu;
    // Every check is denied. JSR stops at the 4-byte push check at 0x1FFC and RTS at the pop check
    // at 0x2000, so the log holds only those two entries.
    EXPECT_EQ(qz_runtime_m68k_jsr(&cpu, &bus.api, 0x4000, 0x1002), 5);
    EXPECT_EQ(qz_runtime_m68k_rts(&cpu, &bus.api), 5);
    EXPECT_EQ(std::memcmp(&before, &cpu, sizeof cpu), 0);
    EXPECT_EQ(bus.calls, (std::vector<std::string>{"check 1FFC 4 1", "check 2000 4 0"}));
}

TEST(HelperOps, SubroutineCallAndReturn) {
    for (bool supervisor : {false, true}) {
        FakeBus bus(true);
        QzCpu68k cpu = make_cpu68k();
        cpu.sr = supervisor ? S : 0;
        cpu.a[7] = 2;  // any even stack pointer is accepted, also one below 4
        cpu.usp = cpu.ssp = 0x9990;
        ASSERT_EQ(qz_runtime_m68k_jsr(&cpu, &bus.api, 0x4000, 0x1002), QZ_STATUS_OK);
        // JSR pushes 4 bytes, so a7 = 2 wraps to 0xFFFFFFFE. Only the copy of the stack pointer
        // for the current mode follows a7.
        EXPECT_EQ(cpu.a[7], 0xFFFFFFFEu);
        EXPECT_EQ(supervisor ? cpu.ssp : cpu.usp, 0xFFFFFFFEu);
        EXPECT_EQ(supervisor ? cpu.usp : cpu.ssp, 0x9990u);
        EXPECT_EQ(cpu.pc, 0x4000u);
        // RTS pops the return address pushed above and brings a7, and its mode copy, back to 2.
        ASSERT_EQ(qz_runtime_m68k_rts(&cpu, &bus.api), QZ_STATUS_OK);
        EXPECT_EQ(cpu.pc, 0x1002u);
        EXPECT_EQ(cpu.a[7], 2u);
        EXPECT_EQ(supervisor ? cpu.ssp : cpu.usp, 2u);
        // Each access is preceded by its own check. FakeBus's wrapping addresses let the long at
        // 0xFFFFFFFE round-trip.
        EXPECT_EQ(bus.calls, (std::vector<std::string>{"check FFFFFFFE 4 1", "write32 FFFFFFFE 1002",
                                                       "check FFFFFFFE 4 0", "read32 FFFFFFFE"}));
    }
}

}  // namespace
