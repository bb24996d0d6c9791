// Generated SH-2 blocks built by the TCC binding, loaded and run against a small in-test bus.
#include "aot/sh2_c_emitter.hpp"
#include "aot/sh2_image_materializer.hpp"
#include "aot/module_loader.hpp"
#include "aot/tcc_binding.hpp"
#include "aot_runtime/qz_interface.h"
#include "base/hex_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using tolmo::bootstrap::Sh2MaterializedProgram;

// Big-endian guest memory with a log of every access.
struct TestBus {
    std::map<std::uint32_t, std::uint8_t> bytes;
    std::vector<std::string> log;
    const QzCpuSh2* cpu = nullptr;
    std::vector<std::uint32_t> access_pcs;

    // Assembles `size` bytes big-endian: bytes 12 34 give 0x1234. A byte that was never set reads
    // 0, because map::operator[] inserts it.
    std::uint32_t get(std::uint32_t address, unsigned size) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < size; ++i) value = (value << 8) | bytes[address + i];
        return value;
    }
    void set(std::uint32_t address, std::uint32_t value, unsigned size) {
        for (unsigned i = 0; i < size; ++i)
            bytes[address + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    }
    // Records cpu->pc at each access so tests can check which pc the generated code had stored
    // before calling the bus. The cpu pointer must be set before any access.
    std::uint32_t read(std::uint32_t address, unsigned size) {
        access_pcs.push_back(cpu->pc);
        const std::uint32_t value = get(address, size);
        // Log entries look like "r32 6004" or "w32 6FFC=F3", with hex written without leading
        // zeros.
        log.push_back("r" + std::to_string(size * 8) + " " + tolmo::upper_hex(address));
        return value;
    }
    void write(std::uint32_t address, std::uint32_t value, unsigned size) {
        access_pcs.push_back(cpu->pc);
        set(address, value, size);
        log.push_back("w" + std::to_string(size * 8) + " " + tolmo::upper_hex(address) + "=" + tolmo::upper_hex(value));
    }
};

extern "C" {
// C-linkage trampolines that go into QzBusApi; the generated code passes api.context back, which
// the fixture sets to its TestBus.
std::uint8_t test_read8(void* c, std::uint32_t a) {
    return static_cast<std::uint8_t>(static_cast<TestBus*>(c)->read(a, 1));
}
std::uint16_t test_read16(void* c, std::uint32_t a) {
    return static_cast<std::uint16_t>(static_cast<TestBus*>(c)->read(a, 2));
}
std::uint32_t test_read32(void* c, std::uint32_t a) {
    return static_cast<TestBus*>(c)->read(a, 4);
}
void test_write8(void* c, std::uint32_t a, std::uint8_t v) {
    static_cast<TestBus*>(c)->write(a, v, 1);
}
void test_write16(void* c, std::uint32_t a, std::uint16_t v) {
    static_cast<TestBus*>(c)->write(a, v, 2);
}
void test_write32(void* c, std::uint32_t a, std::uint32_t v) {
    static_cast<TestBus*>(c)->write(a, v, 4);
}
}

class Sh2Execution : public ::testing::Test {
protected:
    // Fills the ABI version and size fields of the CPU and bus structures, and wires the bus back
    // to the CPU so access pcs can be logged.
    Sh2Execution() {
        cpu.abi_version = QZ_ABI_VERSION;
        cpu.struct_size = QZ_CPU_SH2_SIZE;
        bus.cpu = &cpu;
        api.abi_version = QZ_ABI_VERSION;
        api.struct_size = QZ_BUS_API_SIZE;
        api.context = &bus;
        api.read8 = test_read8;
        api.read16 = test_read16;
        api.read32 = test_read32;
        api.write8 = test_write8;
        api.write16 = test_write16;
        api.write32 = test_write32;
        char folder[] = "/tmp/tolmo-sh2-exec-XXXXXX";
        // A unique folder per fixture holds the compiled modules; the destructor removes it.
        if (::mkdtemp(folder) != nullptr) work = folder;
    }

    ~Sh2Execution() override {
        // Loaded modules are closed before their files are deleted.
        tolmo::local_aot::close_loaded_modules();
        std::error_code ec;
        if (!work.empty()) std::filesystem::remove_all(work, ec);
    }

    // Materializes the block at `entry` of an image holding `words` there (the rest NOP), compiles
    // it and runs it once with `cpu.pc` at the entry.
    int run(std::uint32_t entry, const std::vector<std::uint16_t>& words, std::uint32_t options = 1) {
        // The padding is 2-byte NOPs (0x0009 big-endian), so any code after `words` decodes as
        // NOP.
        std::vector<std::uint8_t> image(entry + 2 * words.size() + 64, 0);
        for (std::size_t i = 0; i + 1 < image.size(); i += 2) image[i + 1] = 0x09;
        for (std::size_t i = 0; i < words.size(); ++i) {
            image[entry + 2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
            image[entry + 2 * i + 1] = static_cast<std::uint8_t>(words[i]);
        }
        Sh2MaterializedProgram program;
        std::string error;
        EXPECT_TRUE(tolmo::bootstrap::materialize_sh2_image_from_entry(image, 0, entry, program, error,
                                                                       static_cast<QzYieldReason>(0), 0, options))
            << error;
        // A counter makes each build's file name unique, so every run within a test loads its own
        // module.
        const std::filesystem::path file = work / (program.symbol + "-" + std::to_string(modules++) + ".so");
        tolmo::local_aot::TccApi tcc = tolmo::local_aot::load_tcc();
        tolmo::local_aot::compile_module(tcc, program.source, file);
        tolmo::local_aot::release_tcc(tcc);
        void* module = tolmo::local_aot::open_module(file);
        yield = QzYieldEvent{};
        yield.abi_version = QZ_ABI_VERSION;
        yield.struct_size = QZ_YIELD_EVENT_SIZE;
        // 77 marks the yield event as untouched, so a test can see whether the block overwrote the
        // reason.
        yield.reason = 77;
        // Only pc is reset per run; registers, SR and the instruction and cycle counts carry over
        // between runs of one test.
        cpu.pc = entry;
        return tolmo::local_aot::load_symbol<QzSh2Function>(module, program.symbol)(&cpu, &api, &yield);
    }

    // T is bit 0 of SR; the MAC tests set bit 1 (S) directly with sr = 2.
    void set_t(bool t) { cpu.sr = (cpu.sr & ~1u) | (t ? 1u : 0u); }
    bool t() const { return (cpu.sr & 1u) != 0; }

    QzCpuSh2 cpu{};
    TestBus bus;
    QzBusApi api{};
    QzYieldEvent yield{};
    std::filesystem::path work;
    unsigned modules = 0;
};

constexpr std::uint16_t kNop = 0x0009;
constexpr std::uint16_t kRts = 0x000B;

TEST_F(Sh2Execution, BsrSetsPrBeforeItsDelaySlot) {
    // BSR with displacement 0x10 targets 0x100 + 4 + 2 * 0x10 = 0x124 and sets PR to 0x104. STS
    // PR,R0 in the slot already sees 0x104. Both instructions count, and the reason is overwritten
    // from 77 to 0.
    ASSERT_EQ(run(0x100, {0xB010, 0x002A}), QZ_STATUS_OK);  // BSR; STS PR,R0
    EXPECT_EQ(cpu.r[0], 0x104u);
    EXPECT_EQ(cpu.pr, 0x104u);
    EXPECT_EQ(cpu.pc, 0x124u);
    EXPECT_EQ(cpu.instruction_count, 2u);
    EXPECT_EQ(yield.reason, 0u);
}

TEST_F(Sh2Execution, ConditionalDelayedBranchesSampleTBeforeTheSlot) {
    struct Case {
        std::uint16_t branch, slot;
        bool t_before;
        std::uint32_t pc_after;
    };
    // Displacement 4 targets 0x200 + 4 + 8 = 0x20C; not taken, execution resumes after the slot at
    // 0x204. The branch decision uses T before the slot, while T after the run is whatever the
    // slot set.
    const Case cases[] = {
        {0x8D04, 0x0008, true, 0x20C},   // BT/S taken, slot CLRT
        {0x8D04, 0x0018, false, 0x204},  // BT/S not taken, slot SETT
        {0x8F04, 0x0018, false, 0x20C},  // BF/S taken, slot SETT
        {0x8F04, 0x0008, true, 0x204},   // BF/S not taken, slot CLRT
    };
    for (const Case& c : cases) {
        set_t(c.t_before);
        ASSERT_EQ(run(0x200, {c.branch, c.slot}), QZ_STATUS_OK);
        EXPECT_EQ(cpu.pc, c.pc_after) << std::hex << c.branch << " " << c.slot;
        EXPECT_EQ(t(), c.slot == 0x0018);
    }
}

TEST_F(Sh2Execution, ConditionalBranchesWithoutSlot) {
    set_t(true);
    // BT with displacement 5 targets 0x300 + 4 + 10 = 0x30E. The block ends at the branch, so the
    // MOV after it never runs.
    ASSERT_EQ(run(0x300, {0x8905, 0xE101}), QZ_STATUS_OK);  // BT; MOV #1,R1 not part of the block
    EXPECT_EQ(cpu.pc, 0x30Eu);
    EXPECT_EQ(cpu.r[1], 0u);
    set_t(true);
    ASSERT_EQ(run(0x300, {0x8B05}), QZ_STATUS_OK);  // BF
    // Not taken with T set, BF falls through to 0x302. The count of 2 is one BT plus one BF,
    // because the count carries over between runs.
    EXPECT_EQ(cpu.pc, 0x302u);
    EXPECT_EQ(cpu.instruction_count, 2u);
}

TEST_F(Sh2Execution, RegisterTransfersReadTheirRegisterBeforeTheSlot) {
    cpu.r[1] = 0x4000;
    // JSR takes 0x4000 from R1 before the slot zeroes R1.
    ASSERT_EQ(run(0x400, {0x410B, 0xE100}), QZ_STATUS_OK);  // JSR @R1; MOV #0,R1
    EXPECT_EQ(cpu.pc, 0x4000u);
    EXPECT_EQ(cpu.pr, 0x404u);
    EXPECT_EQ(cpu.r[1], 0u);
    cpu.r[2] = 0x20;
    // BRAF adds R2 to pc + 4: 0x404 + 0x20 = 0x424.
    ASSERT_EQ(run(0x400, {0x0223, kNop}), QZ_STATUS_OK);  // BRAF R2
    EXPECT_EQ(cpu.pc, 0x424u);
    cpu.r[2] = 0xFFFFFFF0u;
    // BSRF with R2 = -0x10 gives 0x404 - 0x10 = 0x3F4, with PR set to the return address 0x404.
    ASSERT_EQ(run(0x400, {0x0203, kNop}), QZ_STATUS_OK);  // BSRF R2
    EXPECT_EQ(cpu.pc, 0x3F4u);
    EXPECT_EQ(cpu.pr, 0x404u);
    cpu.r[3] = 0x8000;
    ASSERT_EQ(run(0x400, {0x432B, kNop}), QZ_STATUS_OK);  // JMP @R3
    EXPECT_EQ(cpu.pc, 0x8000u);
}

TEST_F(Sh2Execution, RtsReadsPrAfterTheSlot) {
    cpu.pr = 0x1111;
    cpu.r[1] = 0x2222;
    // The new PR loaded in the slot is the one RTS jumps to.
    ASSERT_EQ(run(0x500, {kRts, 0x412A}), QZ_STATUS_OK);  // RTS; LDS R1,PR
    EXPECT_EQ(cpu.pc, 0x2222u);
}

TEST_F(Sh2Execution, RtePopsPcThenSr) {
    cpu.r[15] = 0x6000;
    bus.set(0x6004, 0x12345678, 4);
    bus.set(0x6008, 0x000000F1, 4);
    // The slot moves R15 to 0x6004 first. Then PC is popped from 0x6004 and SR from 0x6008,
    // leaving R15 = 0x6000 + 4 + 8.
    ASSERT_EQ(run(0x600, {0x002B, 0x7F04}), QZ_STATUS_OK);  // RTE; ADD #4,R15 in the slot
    EXPECT_EQ(cpu.pc, 0x12345678u);
    EXPECT_EQ(cpu.sr, 0xF1u);
    EXPECT_EQ(cpu.r[15], 0x6000u + 4u + 8u);
    // The slot ran before the stack was read.
    EXPECT_EQ(bus.log, (std::vector<std::string>{"r32 6004", "r32 6008"}));
}

TEST_F(Sh2Execution, TrapaPushesSrThenTheReturnAddress) {
    cpu.r[15] = 0x7000;
    cpu.sr = 0x000000F3;
    cpu.vbr = 0x9000;
    // The vector for #34 is at VBR + 4 * 34 = 0x9088.
    bus.set(0x9000 + 4 * 34, 0xABCD0000, 4);
    ASSERT_EQ(run(0x700, {0xE501, 0xC322}), QZ_STATUS_OK);  // MOV #1,R5; TRAPA #34
    EXPECT_EQ(cpu.pc, 0xABCD0000u);
    EXPECT_EQ(cpu.r[15], 0x6FF8u);
    // SR goes to R15 - 4 = 0x6FFC, then the return address 0x704 (TRAPA at 0x702 plus 2) goes to
    // 0x6FF8. The vector is read last.
    EXPECT_EQ(bus.log, (std::vector<std::string>{"w32 6FFC=F3", "w32 6FF8=704", "r32 9088"}));
    EXPECT_EQ(cpu.r[5], 1u);
}

TEST_F(Sh2Execution, SleepStopsOnTheNextInstruction) {
    // SLEEP at 0x802 ends the block with pc at 0x804, so the MOV #2,R2 after it does not run.
    ASSERT_EQ(run(0x800, {0xE107, 0x001B, 0xE202}), QZ_STATUS_OK);
    EXPECT_EQ(cpu.sleeping, 1u);
    EXPECT_EQ(cpu.pc, 0x804u);
    EXPECT_EQ(cpu.r[1], 7u);
    EXPECT_EQ(cpu.r[2], 0u);
}

TEST_F(Sh2Execution, MacWordSaturatesMaclAndFlagsMach) {
    // MAC.W @R1+,@R2+ twice with S set, then once without overflow.
    cpu.sr = 2u;
    cpu.r[1] = 0x1000;
    cpu.r[2] = 0x2000;
    bus.set(0x1000, 0x7FFF, 2);
    bus.set(0x2000, 0x7FFF, 2);
    bus.set(0x1002, 0x0002, 2);
    bus.set(0x2002, 0x0003, 2);
    cpu.macl = 0x7FFF0000u;
    cpu.mach = 0xABCD0000u;
    // 0x7FFF * 0x7FFF = 0x3FFF0001, and added to 0x7FFF0000 it passes 0x7FFFFFFF. With S set, MACL
    // clamps there and bit 0 of MACH is set.
    ASSERT_EQ(run(0x900, {0x412F, kRts, kNop}), QZ_STATUS_OK);
    EXPECT_EQ(cpu.macl, 0x7FFFFFFFu);
    EXPECT_EQ(cpu.mach, 0xABCD0001u);
    EXPECT_EQ(cpu.r[1], 0x1002u);
    EXPECT_EQ(cpu.r[2], 0x2002u);
    EXPECT_EQ(bus.log, (std::vector<std::string>{"r16 1000", "r16 2000"}));  // Rn (R1) first, then Rm
    cpu.macl = 0;
    // R1 and R2 now point at 2 and 3, so MACL becomes 6; this time bit 0 of MACH ends up clear.
    ASSERT_EQ(run(0x900, {0x412F, kRts, kNop}), QZ_STATUS_OK);
    EXPECT_EQ(cpu.macl, 6u);
    EXPECT_EQ(cpu.mach, 0xABCD0000u);
    // Negative clamp.
    cpu.r[1] = 0x1000;
    cpu.r[2] = 0x2000;
    bus.set(0x1000, 0x8000, 2);
    bus.set(0x2000, 0x7FFF, 2);
    cpu.macl = 0x80000000u;
    // -0x8000 * 0x7FFF = 0xC0008000; added to 0x80000000 it falls below the 32-bit minimum and
    // clamps to 0x80000000.
    ASSERT_EQ(run(0x900, {0x412F, kRts, kNop}), QZ_STATUS_OK);
    EXPECT_EQ(cpu.macl, 0x80000000u);
    EXPECT_EQ(cpu.mach, 0xABCD0001u);
    // S clear: a 64-bit accumulation that carries into MACH.
    cpu.sr = 0;
    cpu.r[1] = 0x1000;
    cpu.r[2] = 0x2000;
    bus.set(0x1000, 0x0002, 2);
    bus.set(0x2000, 0x0003, 2);
    cpu.mach = 0;
    cpu.macl = 0xFFFFFFFEu;
    // 2 * 3 added to the 64-bit 0x00000000FFFFFFFE gives 0x1_00000004, which splits into MACH 1
    // and MACL 4.
    ASSERT_EQ(run(0x900, {0x412F, kRts, kNop}), QZ_STATUS_OK);
    EXPECT_EQ(cpu.mach, 1u);
    EXPECT_EQ(cpu.macl, 4u);
}

TEST_F(Sh2Execution, MacLongSaturatesAt48Bits) {
    cpu.sr = 2u;
    cpu.r[1] = 0x1000;
    cpu.r[2] = 0x2000;
    bus.set(0x1000, 0x7FFFFFFF, 4);
    bus.set(0x2000, 0x7FFFFFFF, 4);
    // 0x7FFFFFFF squared is 0x3FFFFFFF00000001, which with S set clamps to the 48-bit maximum
    // 0x00007FFF_FFFFFFFF. The operand named first in the word (R2 here) is read first.
    ASSERT_EQ(run(0xA00, {0x021F, kRts, kNop}), QZ_STATUS_OK);  // MAC.L @R1+,@R2+
    EXPECT_EQ(cpu.mach, 0x00007FFFu);
    EXPECT_EQ(cpu.macl, 0xFFFFFFFFu);
    EXPECT_EQ(cpu.r[1], 0x1004u);
    EXPECT_EQ(cpu.r[2], 0x2004u);
    EXPECT_EQ(bus.log, (std::vector<std::string>{"r32 2000", "r32 1000"}));
    // Negative saturation.
    cpu.r[1] = 0x1000;
    cpu.r[2] = 0x2000;
    bus.set(0x1000, 0x80000000u, 4);
    bus.set(0x2000, 0x7FFFFFFF, 4);
    cpu.mach = 0;
    cpu.macl = 0;
    // -0x80000000 * 0x7FFFFFFF lies below the 48-bit minimum and clamps to 0xFFFF8000_00000000.
    ASSERT_EQ(run(0xA00, {0x021F, kRts, kNop}), QZ_STATUS_OK);
    EXPECT_EQ(cpu.mach, 0xFFFF8000u);
    EXPECT_EQ(cpu.macl, 0u);
    // S clear: the full 64-bit product.
    cpu.sr = 0;
    cpu.r[1] = 0x1000;
    cpu.r[2] = 0x2000;
    cpu.mach = 0;
    cpu.macl = 0;
    // The same operands unsaturated give -2^62 + 2^31 = 0xC0000000_80000000.
    ASSERT_EQ(run(0xA00, {0x021F, kRts, kNop}), QZ_STATUS_OK);
    EXPECT_EQ(cpu.mach, 0xC0000000u);
    EXPECT_EQ(cpu.macl, 0x80000000u);
    // One register for both operands: read, advance, read again.
    cpu.r[3] = 0x3000;
    bus.set(0x3000, 3, 4);
    bus.set(0x3004, 5, 4);
    cpu.mach = 0;
    cpu.macl = 0;
    // With both operands in R3, the block reads 3 at 0x3000, advances, then reads 5 at 0x3004,
    // giving 15 with R3 advanced by 8.
    ASSERT_EQ(run(0xA00, {0x033F, kRts, kNop}), QZ_STATUS_OK);  // MAC.L @R3+,@R3+
    EXPECT_EQ(cpu.macl, 15u);
    EXPECT_EQ(cpu.r[3], 0x3008u);
}

// Register-only instructions: initial registers and T, one word, expected registers and T.
struct AluCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* what;
    std::uint16_t word;
    std::uint32_t r1, r2;
    bool t_in;
    std::uint32_t r1_out, r2_out;
    bool t_out;
};

TEST_F(Sh2Execution, ArithmeticShiftsAndRotates) {
    // A few worked cases. SUBC R2,R1 with 0 - 0xFFFFFFFF - 1 wraps to 0 with a borrow. XTRCT takes
    // the low half of R2 and the high half of R1: 0x4444 then 0x1111. The SHLLn and SHLRn rows
    // keep T as it came in.
    const AluCase cases[] = {
        {.what = "SUBC borrow in",
         .word = 0x312A,
         .r1 = 0,
         .r2 = 0,
         .t_in = true,
         .r1_out = 0xFFFFFFFFu,
         .r2_out = 0,
         .t_out = true},
        {.what = "SUBC no borrow",
         .word = 0x312A,
         .r1 = 5,
         .r2 = 3,
         .t_in = true,
         .r1_out = 1,
         .r2_out = 3,
         .t_out = false},
        {.what = "SUBC max",
         .word = 0x312A,
         .r1 = 0,
         .r2 = 0xFFFFFFFFu,
         .t_in = true,
         .r1_out = 0,
         .r2_out = 0xFFFFFFFFu,
         .t_out = true},
        {.what = "SUBC R1,R1",
         .word = 0x311A,
         .r1 = 7,
         .r2 = 0,
         .t_in = true,
         .r1_out = 0xFFFFFFFFu,
         .r2_out = 0,
         .t_out = true},
        {.what = "DT to zero",
         .word = 0x4110,
         .r1 = 1,
         .r2 = 0,
         .t_in = false,
         .r1_out = 0,
         .r2_out = 0,
         .t_out = true},
        {.what = "DT from zero",
         .word = 0x4110,
         .r1 = 0,
         .r2 = 0,
         .t_in = true,
         .r1_out = 0xFFFFFFFFu,
         .r2_out = 0,
         .t_out = false},
        {.what = "SHLL",
         .word = 0x4100,
         .r1 = 0x80000001u,
         .r2 = 0,
         .t_in = false,
         .r1_out = 2,
         .r2_out = 0,
         .t_out = true},
        {.what = "SHAL",
         .word = 0x4120,
         .r1 = 0x40000000u,
         .r2 = 0,
         .t_in = true,
         .r1_out = 0x80000000u,
         .r2_out = 0,
         .t_out = false},
        {.what = "SHLR",
         .word = 0x4101,
         .r1 = 0x80000003u,
         .r2 = 0,
         .t_in = false,
         .r1_out = 0x40000001u,
         .r2_out = 0,
         .t_out = true},
        {.what = "SHAR",
         .word = 0x4121,
         .r1 = 0x80000002u,
         .r2 = 0,
         .t_in = true,
         .r1_out = 0xC0000001u,
         .r2_out = 0,
         .t_out = false},
        {.what = "ROTCL",
         .word = 0x4124,
         .r1 = 0x80000000u,
         .r2 = 0,
         .t_in = true,
         .r1_out = 1,
         .r2_out = 0,
         .t_out = true},
        {.what = "ROTCL T clear",
         .word = 0x4124,
         .r1 = 0x40000001u,
         .r2 = 0,
         .t_in = false,
         .r1_out = 0x80000002u,
         .r2_out = 0,
         .t_out = false},
        {.what = "SHLL2",
         .word = 0x4108,
         .r1 = 0xC0000001u,
         .r2 = 0,
         .t_in = true,
         .r1_out = 4,
         .r2_out = 0,
         .t_out = true},
        {.what = "SHLL8",
         .word = 0x4118,
         .r1 = 0x12345678u,
         .r2 = 0,
         .t_in = false,
         .r1_out = 0x34567800u,
         .r2_out = 0,
         .t_out = false},
        {.what = "SHLL16",
         .word = 0x4128,
         .r1 = 0x12345678u,
         .r2 = 0,
         .t_in = false,
         .r1_out = 0x56780000u,
         .r2_out = 0,
         .t_out = false},
        {.what = "SHLR2",
         .word = 0x4109,
         .r1 = 0x80000003u,
         .r2 = 0,
         .t_in = false,
         .r1_out = 0x20000000u,
         .r2_out = 0,
         .t_out = false},
        {.what = "SHLR8",
         .word = 0x4119,
         .r1 = 0x12345678u,
         .r2 = 0,
         .t_in = true,
         .r1_out = 0x00123456u,
         .r2_out = 0,
         .t_out = true},
        {.what = "SHLR16",
         .word = 0x4129,
         .r1 = 0x12345678u,
         .r2 = 0,
         .t_in = false,
         .r1_out = 0x00001234u,
         .r2_out = 0,
         .t_out = false},
        {.what = "CMP/GE",
         .word = 0x3123,
         .r1 = 0xFFFFFFFFu,
         .r2 = 0,
         .t_in = true,
         .r1_out = 0xFFFFFFFFu,
         .r2_out = 0,
         .t_out = false},
        {.what = "CMP/HS",
         .word = 0x3122,
         .r1 = 0xFFFFFFFFu,
         .r2 = 0,
         .t_in = false,
         .r1_out = 0xFFFFFFFFu,
         .r2_out = 0,
         .t_out = true},
        {.what = "CMP/PZ",
         .word = 0x4111,
         .r1 = 0x80000000u,
         .r2 = 0,
         .t_in = true,
         .r1_out = 0x80000000u,
         .r2_out = 0,
         .t_out = false},
        {.what = "CMP/PL", .word = 0x4115, .r1 = 1, .r2 = 0, .t_in = false, .r1_out = 1, .r2_out = 0, .t_out = true},
        {.what = "XTRCT",
         .word = 0x212D,
         .r1 = 0x11112222u,
         .r2 = 0x33334444u,
         .t_in = false,
         .r1_out = 0x44441111u,
         .r2_out = 0x33334444u,
         .t_out = false},
        {.what = "SWAP.B",
         .word = 0x6128,
         .r1 = 0,
         .r2 = 0x11223344u,
         .t_in = false,
         .r1_out = 0x11224433u,
         .r2_out = 0x11223344u,
         .t_out = false},
        {.what = "EXTS.W",
         .word = 0x612F,
         .r1 = 0,
         .r2 = 0x00018000u,
         .t_in = false,
         .r1_out = 0xFFFF8000u,
         .r2_out = 0x00018000u,
         .t_out = false},
        {.what = "NEG",
         .word = 0x612B,
         .r1 = 0,
         .r2 = 5,
         .t_in = false,
         .r1_out = 0xFFFFFFFBu,
         .r2_out = 5,
         .t_out = false},
        {.what = "MOVT", .word = 0x0129, .r1 = 9, .r2 = 0, .t_in = true, .r1_out = 1, .r2_out = 0, .t_out = true},
    };
    // Each case runs the word, then RTS and NOP. Only R1, R2 and T are compared, so the return to
    // PR does not matter.
    for (const AluCase& c : cases) {
        SCOPED_TRACE(c.what);
        cpu.r[1] = c.r1;
        cpu.r[2] = c.r2;
        set_t(c.t_in);
        ASSERT_EQ(run(0xB00, {c.word, kRts, kNop}), QZ_STATUS_OK);
        EXPECT_EQ(cpu.r[1], c.r1_out);
        EXPECT_EQ(cpu.r[2], c.r2_out);
        EXPECT_EQ(t(), c.t_out);
    }
}

TEST_F(Sh2Execution, MultipliesFillMac) {
    cpu.r[1] = 0xFFFFFFFEu;  // -2
    cpu.r[2] = 3;
    // -2 * 3 = -6 across 64 bits: MACH is all ones and MACL is 0xFFFFFFFA.
    ASSERT_EQ(run(0xC00, {0x312D, kRts, kNop}), QZ_STATUS_OK);  // DMULS.L R2,R1
    EXPECT_EQ(cpu.mach, 0xFFFFFFFFu);
    EXPECT_EQ(cpu.macl, 0xFFFFFFFAu);
    cpu.r[1] = 0x80000000u;
    cpu.r[2] = 0x80000000u;
    // 0x80000000 squared is 2^62, which lies wholly in MACH as 0x40000000.
    ASSERT_EQ(run(0xC00, {0x312D, kRts, kNop}), QZ_STATUS_OK);
    EXPECT_EQ(cpu.mach, 0x40000000u);
    EXPECT_EQ(cpu.macl, 0u);
    cpu.r[1] = 0x0001FFFFu;  // low half -1
    cpu.r[2] = 0x00000005u;
    // Only the signed low halves are multiplied: -1 * 5 = -5.
    ASSERT_EQ(run(0xC00, {0x212F, kRts, kNop}), QZ_STATUS_OK);  // MULS.W R2,R1
    EXPECT_EQ(cpu.macl, 0xFFFFFFFBu);
    cpu.r[1] = 0x10000;
    cpu.r[2] = 0x10001;
    // 0x10000 * 0x10001 = 0x1_00010000, and MACL keeps its low 32 bits, 0x10000.
    ASSERT_EQ(run(0xC00, {0x0127, kRts, kNop}), QZ_STATUS_OK);  // MUL.L R2,R1
    EXPECT_EQ(cpu.macl, 0x10000u);
}

TEST_F(Sh2Execution, LoadsAndStoresSeeTheirOwnPc) {
    cpu.r[4] = 0x5000;
    cpu.r[15] = 0x6000;
    cpu.pr = 0x4444;
    // MOV #1,R0; MOV.L R0,@R4; STS.L PR,@-R15; MOV.B @R4,R1 (reads the top byte 0); RTS; NOP
    ASSERT_EQ(run(0xD00, {0xE001, 0x2402, 0x4F22, 0x6140, kRts, kNop}), QZ_STATUS_OK);
    EXPECT_EQ(bus.log, (std::vector<std::string>{"w32 5000=1", "w32 5FFC=4444", "r8 5000"}));
    // Each access sees pc equal to the address of its own instruction.
    EXPECT_EQ(bus.access_pcs, (std::vector<std::uint32_t>{0xD02, 0xD04, 0xD06}));
    EXPECT_EQ(cpu.r[15], 0x5FFCu);
    EXPECT_EQ(cpu.pc, 0x4444u);
    bus.set(0x5000, 0x80, 1);
    // The byte 0x80 is sign-extended, and the post-increment advances R4 by one byte.
    ASSERT_EQ(run(0xD00, {0x6144, kRts, kNop}), QZ_STATUS_OK);  // MOV.B @R4+,R1
    EXPECT_EQ(cpu.r[1], 0xFFFFFF80u);
    EXPECT_EQ(cpu.r[4], 0x5001u);
}

TEST_F(Sh2Execution, PcRelativeLiteralsAreFixedInTheModule) {
    // At 0xE02 (4k+2) MOV.L @(2,PC),R3 reads 0xE0C; MOV.W @(4,PC),R2 at 0xE04 reads 0xE10;
    // MOVA @(2,PC),R0 at 0xE06 gives 0xE10.
    std::vector<std::uint16_t> words = {kNop, 0xD302, 0x9204, 0xC702, kRts, kNop, 0x1234, 0x5678, 0x8001};
    // The three loads produce their values without any bus access. The word literal 0x8001 is
    // sign-extended to 0xFFFF8001.
    ASSERT_EQ(run(0xE00, words), QZ_STATUS_OK);
    EXPECT_EQ(cpu.r[3], 0x12345678u);
    EXPECT_EQ(cpu.r[2], 0xFFFF8001u);
    EXPECT_EQ(cpu.r[0], 0xE10u);
    EXPECT_TRUE(bus.log.empty());
}

TEST_F(Sh2Execution, InstructionBudgetChargesTheWholeBlockOnEntry) {
    cpu.instruction_count = 10;
    // The block has three instructions, MOV, RTS and NOP, and the whole block is charged on entry.
    // Because 10 + 3 is not below 13, the run is refused before any effect or count change.
    cpu.instruction_budget = 13;  // 10 + 3 reaches the budget: refused
    ASSERT_EQ(run(0xF00, {0xE101, kRts, kNop}), QZ_STATUS_EXECUTION_ERROR);
    EXPECT_EQ(cpu.r[1], 0u);
    EXPECT_EQ(cpu.instruction_count, 10u);
    cpu.instruction_budget = 14;
    // With budget 14 the block runs and the count goes to 13. Budget 0 puts no limit on it, and
    // the count reaches 16.
    ASSERT_EQ(run(0xF00, {0xE101, kRts, kNop}), QZ_STATUS_OK);
    EXPECT_EQ(cpu.instruction_count, 13u);
    cpu.instruction_budget = 0;
    ASSERT_EQ(run(0xF00, {0xE101, kRts, kNop}), QZ_STATUS_OK);
    EXPECT_EQ(cpu.instruction_count, 16u);
}

TEST_F(Sh2Execution, CycleBudgetStopsMidBlockWithEarlierEffectsKept) {
    cpu.r[4] = 0x5000;
    cpu.cycle_budget = 3;
    // MOV #1,R1 (1); MOV.L R1,@R4 (1); MUL.L R1,R1 (2: exceeds); RTS; NOP
    ASSERT_EQ(run(0x1000, {0xE101, 0x2412, 0x0117, kRts, kNop}, 0), QZ_STATUS_EXECUTION_ERROR);
    EXPECT_EQ(cpu.r[1], 1u);
    EXPECT_EQ(cpu.cycle_count, 2u);
    EXPECT_EQ(cpu.pc, 0x1002u);
    cpu.cycle_budget = 0;
    cpu.cycle_count = 0;
    set_t(true);
    // A taken BT costs 3 cycles, and budget 0 puts no limit on the run.
    ASSERT_EQ(run(0x1000, {0x8905}, 0), QZ_STATUS_OK);  // BT taken: 3 cycles
    EXPECT_EQ(cpu.cycle_count, 3u);
}

}  // namespace
