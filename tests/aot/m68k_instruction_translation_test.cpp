// Data-processing translations executed after compilation, for the cases the single-step vectors
// do not pin down on their own, and the refusals of malformed decoded shapes.
#include "aot/m68k_instruction_translation.hpp"

#include <gtest/gtest.h>

#include "aot/m68k_emit_support.hpp"

namespace tolmo::bootstrap::test {
namespace {

// Compiles one shape per run call and executes it against fixture-owned state. cpu_ is rebuilt by
// shape_cpu on every call, while builder_ and bus_ stay the same objects for the whole test. The
// assertions read cpu_, bus_ and yield_ after the call returns.
class M68kTranslationRun : public ::testing::Test {
protected:
    // Runs the shape in `slot` (its own derivation) from a supervisor-mode processor prepared by
    // `setup`; returns the status.
    template <typename Setup>
    int run(unsigned slot, Setup setup) {
        // Compiles before building the processor. setup runs after shape_cpu, so the registers it
        // assigns override the state shape_cpu prepared for the slot.
        const QzM68kFunction f = builder_.compile(shape_program(shape_slot(slot)));
        cpu_ = shape_cpu(bus_, shape_slot(slot));
        setup(cpu_);
        // Cleared on each run so a test can check that this run reported no yield, as the
        // divide-by-zero test does with reason 0.
        yield_ = {};
        // The compiled function gets the processor, the bus callbacks and the yield record. Its
        // return is the status the tests compare with QZ_STATUS_OK, even when the run entered an
        // exception vector.
        return f(&cpu_, bus_.api(), &yield_);
    }
    int run(unsigned slot) {
        // No setup: the slot runs from exactly the state shape_cpu prepared.
        return run(slot, [](QzCpu68k&) {});
    }

    // builder_ compiles the programs; bus_ is the memory they read and write and that the tests
    // inspect afterwards.
    ModuleBuilder builder_;
    FlatBus bus_;
    // cpu_ holds the registers after each run; yield_ receives any yield the compiled code
    // reports.
    QzCpu68k cpu_{};
    QzYieldEvent yield_{};
};

// Two long registers are pushed by predecrement, and the higher register goes to the higher
// address. A6 lands at 0xFF7000 - 4 and D0 at 0xFF7000 - 8, and A6 ends at 0xFF6FF8. The A6 value
// stored is 0xFF7000, the base before any decrement.
TEST_F(M68kTranslationRun, MovemPredecrementStoresTheBaseAsItWas) {
    ASSERT_EQ(run(8,
                  [](QzCpu68k& cpu) {
                      cpu.d[0] = 0x11111111;
                      cpu.a[6] = 0xFF7000;
                  }),
              QZ_STATUS_OK);
    EXPECT_EQ(bus_.get32(0xFF6FFC), 0xFF7000u);  // A6 first, at the highest address
    EXPECT_EQ(bus_.get32(0xFF6FF8), 0x11111111u);
    EXPECT_EQ(cpu_.a[6], 0xFF6FF8u);
}

// Four words are loaded into D0, D1, A0 and A2 in that order: 0x8001 becomes 0xFFFF8001 and 0xFFFE
// becomes 0xFFFFFFFE. The word 0x9003 loaded into A0 is then replaced by the postincremented
// address 0xFF1000 + 4 * 2 = 0xFF1008. SR comes out as it went in.
TEST_F(M68kTranslationRun, MovemWordLoadsSignExtendIntoEveryRegister) {
    bus_.put16(0xFF1000, 0x8001);
    bus_.put16(0xFF1002, 0x0002);
    bus_.put16(0xFF1004, 0x9003);
    bus_.put16(0xFF1006, 0xFFFE);
    ASSERT_EQ(run(9,
                  [](QzCpu68k& cpu) {
                      cpu.d[0] = 0x12345678;
                      cpu.d[1] = 0x12345678;
                      cpu.a[0] = 0xFF1000;
                      cpu.sr = 0x271F;
                  }),
              QZ_STATUS_OK);
    EXPECT_EQ(cpu_.d[0], 0xFFFF8001u);
    EXPECT_EQ(cpu_.d[1], 0x00000002u);
    EXPECT_EQ(cpu_.a[0], 0xFF1008u);  // the final address, not the loaded word
    EXPECT_EQ(cpu_.a[2], 0xFFFFFFFEu);
    EXPECT_EQ(cpu_.sr, 0x271Fu);
}

TEST_F(M68kTranslationRun, QuickArithmeticOnAddressRegistersLeavesTheFlags) {
    // Only the address-register forms, so that the flags come out as they went in.
    const QzM68kFunction f = builder_.compile(linear_program(shape_slot(10), shape_slot(10) + 4));
    cpu_ = shape_cpu(bus_, shape_slot(10));
    // A1 is 0xFFFF, so the word-size add carries into bit 16. A2 starts at 4 and ends at
    // 0xFFFFFFFC, which is -4.
    cpu_.a[1] = 0x0000FFFF;
    cpu_.a[2] = 0x00000004;
    // 0x270A has N and V set and the other condition bits clear; the expectation below checks that
    // both survive the address-register forms.
    cpu_.sr = 0x270A;
    ASSERT_EQ(f(&cpu_, bus_.api(), &yield_), QZ_STATUS_OK);
    EXPECT_EQ(cpu_.a[1], 0x00010000u);  // ADDQ.W to An changes all 32 bits
    EXPECT_EQ(cpu_.a[2], 0xFFFFFFFCu);
    EXPECT_EQ(cpu_.sr, 0x270Au);
    // linear_program ends at slot + 4, so this run stops after the first four bytes of the slot.
    EXPECT_EQ(cpu_.pc, shape_slot(10) + 4);

    // The whole slot this time: the low word 0xFFFF wraps to 0 and the upper word 0x1234 is kept.
    // The carry out gives X and C, the zero result gives Z, and N and V stay clear, 0x15.
    ASSERT_EQ(run(10, [](QzCpu68k& cpu) { cpu.d[3] = 0x1234FFFF; }), QZ_STATUS_OK);
    EXPECT_EQ(cpu_.d[3], 0x12340000u);  // to Dn only the low word
    EXPECT_EQ(cpu_.sr & 0x1Fu, 0x15u);  // X, Z and C
}

// D1's low word 0xFFFF is -1, so the quotient is 2147483648, beyond 16 bits and beyond a signed
// 32-bit range as well. D0 must stay 0x80000000, and the run must finish normally at kOuterReturn.
// The input SR 0x2711 has X and C set.
TEST_F(M68kTranslationRun, DivsOverflowInSixtyFourBitsSetsOnlyV) {
    ASSERT_EQ(run(11,
                  [](QzCpu68k& cpu) {
                      cpu.d[0] = 0x80000000;
                      cpu.d[1] = 0x0000FFFF;
                      cpu.sr = 0x2711;
                  }),
              QZ_STATUS_OK);
    EXPECT_EQ(cpu_.d[0], 0x80000000u);
    EXPECT_EQ(cpu_.sr, 0x2712u);  // V set, C cleared as the 68000 does, X kept
    EXPECT_EQ(cpu_.pc, kOuterReturn);
}

// The largest quotients that fit are stored; one past them only sets V (C cleared, N and Z kept) and
// leaves the register as it was.
TEST_F(M68kTranslationRun, DivisionAtTheQuotientLimits) {
    // The dividend goes into D0 and the divisor into D1's low word; d0 and sr are the expected
    // results. When the quotient fits, D0 holds the remainder in its high word and the quotient in
    // its low word. DIVU 0x0001FFFF / 2 gives 0xFFFF remainder 1, so D0 reads 0x0001FFFF again.
    struct Case {
        unsigned slot;  // 11 DIVS, 12 DIVU
        std::uint32_t dividend;
        std::uint16_t divisor;
        std::uint32_t d0;
        std::uint16_t sr;
    };
    // Expected SR values from an input of 0x2715. 0x2716 is X, Z and V, the overflow case. 0x2710
    // is X alone, for a positive quotient. 0x2718 is X and N, for a quotient with bit 15 set such
    // as 0xFFFF or -32768 (0x8000).
    const Case cases[] = {
        {12, 0x0000FFFF, 1, 0x0000FFFF, 0x2718},       // 0xFFFF fits: N from bit 15, V and C cleared
        {12, 0x0001FFFF, 2, 0x0001FFFF, 0x2718},       // 0xFFFF remainder 1
        {12, 0x00010000, 1, 0x00010000, 0x2716},       // 0x10000: V only
        {11, 0x00007FFF, 1, 0x00007FFF, 0x2710},       // 32767 fits
        {11, 0xFFFF8001, 0xFFFF, 0x00007FFF, 0x2710},  // -32767 / -1
        {11, 0x00008000, 1, 0x00008000, 0x2716},       // 32768 overflows
        {11, 0xFFFF8000, 1, 0x00008000, 0x2718},       // -32768 fits
        {11, 0x00008000, 0xFFFF, 0x00008000, 0x2718},  // 32768 / -1
        {11, 0xFFFF7FFF, 1, 0xFFFF7FFF, 0x2716},       // -32769 overflows
        {11, 0xFFFF8000, 0xFFFF, 0xFFFF8000, 0x2716},  // -32768 / -1 is 32768
    };
    for (const Case& c : cases) {
        // Names the failing case in the output, since every case shares one assertion site.
        SCOPED_TRACE(::testing::Message()
                     << (c.slot == 11 ? "DIVS " : "DIVU ") << std::hex << c.dividend << " / " << c.divisor);
        ASSERT_EQ(run(c.slot,
                      [&c](QzCpu68k& cpu) {
                          cpu.d[0] = c.dividend;
                          // The 0xABCD upper half must be ignored: only D1's low word is the
                          // divisor.
                          cpu.d[1] = 0xABCD0000u | c.divisor;
                          cpu.sr = 0x2715;  // X, Z and C in; an overflow keeps Z
                      }),
                  QZ_STATUS_OK);
        EXPECT_EQ(cpu_.d[0], c.d0);
        EXPECT_EQ(cpu_.sr, c.sr);
        // Every case, overflow included, completes at kOuterReturn without taking an exception.
        EXPECT_EQ(cpu_.pc, kOuterReturn);
    }
}

// D1's low word is 0, so the divide traps. Vector 5, at address 5 * 4 = 20, holds the handler
// 0x123456, which becomes the new PC.
TEST_F(M68kTranslationRun, DivuByZeroEntersVectorFiveWithTheNextInstruction) {
    bus_.put32(5 * 4, 0x00123456);
    ASSERT_EQ(run(12,
                  [](QzCpu68k& cpu) {
                      cpu.d[0] = 100;
                      cpu.d[1] = 0xFFFF0000;
                      cpu.sr = 0x2701;
                  }),
              QZ_STATUS_OK);
    EXPECT_EQ(cpu_.pc, 0x123456u);
    // A six-byte frame: the SR word at the new A7 and the return PC as a long two bytes above it.
    EXPECT_EQ(cpu_.a[7], kStack - 10);
    EXPECT_EQ(bus_.get16(kStack - 10), 0x2700u);  // C cleared before stacking
    // The stacked PC is the address after the DIVU, slot + 2.
    EXPECT_EQ(bus_.get32(kStack - 8), shape_slot(12) + 2);
    // D0 is left as it was and no yield is reported; the status is still OK.
    EXPECT_EQ(cpu_.d[0], 100u);
    EXPECT_EQ(yield_.reason, 0u);
}

// SR 0 puts the processor in user mode, so MOVE USP raises vector 8, whose handler address sits at
// 8 * 4 = 32.
TEST_F(M68kTranslationRun, MoveUspIsPrivileged) {
    bus_.put32(8 * 4, 0x00222222);
    ASSERT_EQ(run(13,
                  [](QzCpu68k& cpu) {
                      cpu.sr = 0x0000;
                      cpu.a[7] = kStack - 4;
                      cpu.usp = 0;
                      // The switch to supervisor mode saves A7 (kStack - 4) into USP and loads A7
                      // from this SSP. It then pushes the six-byte frame, leaving A7 at 0xFFA000 -
                      // 6.
                      cpu.ssp = 0xFFA000;
                      cpu.a[0] = 0x1234;
                  }),
              QZ_STATUS_OK);
    EXPECT_EQ(cpu_.pc, 0x222222u);
    EXPECT_EQ(cpu_.usp, kStack - 4);  // the user stack pointer saved, nothing of the MOVE done
    EXPECT_EQ(cpu_.a[7], 0xFFA000u - 6);
    // A privilege violation returns to the faulting instruction itself.
    EXPECT_EQ(bus_.get32(0xFFA000 - 4), shape_slot(13));
    // The stacked SR is the user-mode value 0x0000 from before the switch.
    EXPECT_EQ(bus_.get16(0xFFA000 - 6), 0x0000u);

    // Same slot from the default supervisor state: the move completes and copies A0 into USP.
    ASSERT_EQ(run(13, [](QzCpu68k& cpu) { cpu.a[0] = 0x1234; }), QZ_STATUS_OK);
    EXPECT_EQ(cpu_.usp, 0x1234u);
    EXPECT_EQ(cpu_.pc, kOuterReturn);
}

// Starts from 0x001F. ORI #0x0700 gives 0x071F. ANDI #0xF4 leaves CCR 0x14, giving 0x0714. EORI
// #0xFF gives 0x14 ^ 0xFF = 0xEB, and the expected 0x070B shows that only the low five CCR bits
// are kept, 0x0B.
TEST_F(M68kTranslationRun, ImmediateFormsToSrAndCcrWithoutPrivilegeCheck) {
    ASSERT_EQ(run(14,
                  [](QzCpu68k& cpu) {
                      cpu.sr = 0x001F;
                      cpu.usp = kStack - 4;
                  }),
              QZ_STATUS_OK);
    // ORI #0x0700 raises the mask in user mode; ANDI #0xF4 then EORI #0xFF on the CCR.
    EXPECT_EQ(cpu_.sr, 0x070Bu);
}

// CLR.W zeroes the word 0xBEEF at A0. From 0x271B it sets Z, clears N, V and C, and keeps X. The
// MOVEA.W that follows sign-extends a word with bit 15 set into A2 and leaves the flags alone.
TEST_F(M68kTranslationRun, ClearTestMoveaAndBitTest) {
    bus_.put16(0xFF3000, 0xBEEF);
    ASSERT_EQ(run(15,
                  [](QzCpu68k& cpu) {
                      cpu.a[0] = 0xFF3000;
                      cpu.sr = 0x271B;
                  }),
              QZ_STATUS_OK);
    EXPECT_EQ(bus_.get16(0xFF3000), 0u);
    EXPECT_EQ(cpu_.sr, 0x2714u);  // Z; N, V and C cleared; X kept; MOVEA.W leaves them
    EXPECT_EQ(cpu_.a[2], 0xFFFF8000u);

    // Byte 0x80 has bit 7 set, so the test from 0x2713 yields N alone with X kept, 0x2718.
    bus_.put8(0xFF3100, 0x80);
    ASSERT_EQ(run(16,
                  [](QzCpu68k& cpu) {
                      cpu.a[1] = 0xFF3100;
                      cpu.sr = 0x2713;
                  }),
              QZ_STATUS_OK);
    EXPECT_EQ(cpu_.sr, 0x2718u);

    // 0xF7 has only bit 3 clear and 0x08 has only bit 3 set. Z set for the first byte and clear
    // for the second shows that bit 3 of the byte at A3 is the one tested.
    for (const auto& [byte, sr] : {std::pair<std::uint8_t, std::uint16_t>{0xF7, 0x2704}, {0x08, 0x2700}}) {
        bus_.put8(0xFF3200, byte);
        ASSERT_EQ(run(17, [](QzCpu68k& cpu) { cpu.a[3] = 0xFF3200; }), QZ_STATUS_OK);
        EXPECT_EQ(cpu_.sr, sr) << int(byte);
    }
}

using Instruction = M68kDerivedInstruction;
using Operand = M68kDerivedOperand;

// Operand builders: each sets one kind and its one field and leaves the rest at their defaults.
Operand data(std::uint8_t reg) {
    Operand o;
    o.kind = Operand::kDataRegister;
    o.reg = reg;
    return o;
}

Operand address(std::uint8_t reg) {
    Operand o;
    o.kind = Operand::kAddressRegister;
    o.reg = reg;
    return o;
}

Operand immediate(std::uint32_t value) {
    Operand o;
    o.kind = Operand::kImmediate;
    o.value = value;
    return o;
}

// The selector picks the register: 0 addresses the CCR and 1 the whole SR, as the refusal cases
// below rely on.
Operand status(std::uint32_t selector) {
    Operand o;
    o.kind = Operand::kStatusRegister;
    o.value = selector;
    return o;
}

// Copies the operands into the fixed array in list order and sets operand_count from the list's
// size; every list here has one or two entries.
Instruction instruction(std::uint8_t family, std::uint8_t size, std::initializer_list<Operand> operands) {
    Instruction in;
    in.family = family;
    in.size = size;
    in.operand_count = static_cast<std::uint8_t>(operands.size());
    std::size_t i = 0;
    for (const Operand& o : operands) {
        in.operands[i++] = o;
    }
    return in;
}

// Each instruction is malformed in one way, and translation must refuse it with the exact message.
// Among them are a quick immediate of 9 (the 68000 quick range is 1 to 8) and a byte-size quick on
// an address register. Others are a word-size operation on the CCR selector, data register 9 as a
// shift count, and alu_op, shift_op or unary_op values outside the families the translator
// accepts.
TEST(M68kTranslation, ShapeRefusals) {
    Instruction bad_alu = instruction(Instruction::kBinaryAlu, 16, {data(1), data(2)});
    bad_alu.alu_op = 6;
    Instruction bad_immediate = instruction(Instruction::kImmediateAlu, 16, {immediate(1), data(2)});
    bad_immediate.alu_op = 7;
    Instruction sr_add = instruction(Instruction::kImmediateAlu, 16, {immediate(1), status(1)});
    sr_add.alu_op = 0;
    Instruction ccr_word = instruction(Instruction::kImmediateAlu, 16, {immediate(1), status(0)});
    ccr_word.alu_op = 3;
    Instruction quick_byte_an = instruction(Instruction::kQuickAlu, 8, {immediate(1), address(1)});
    Instruction quick_nine = instruction(Instruction::kQuickAlu, 16, {immediate(9), data(1)});
    Instruction shift_op = instruction(Instruction::kShift, 16, {immediate(1), data(1)});
    shift_op.shift_op = 7;
    Instruction shift_count = instruction(Instruction::kShift, 16, {data(9), data(1)});
    Instruction movem_none = instruction(Instruction::kMovem, 32, {data(1), data(2)});
    Instruction unary_op = instruction(Instruction::kUnary, 16, {data(1)});
    unary_op.unary_op = 2;
    const struct {
        Instruction in;
        const char* message;
    } cases[] = {
        {instruction(Instruction::kMove, 12, {data(1), data(2)}), "68K MOVE derived operand shape is invalid"},
        {instruction(Instruction::kMoveAddress, 8, {data(1), address(2)}),
         "68K MOVEA derived operand shape is invalid"},
        {instruction(Instruction::kMoveStatus, 8, {status(1), data(2)}),
         "68K status MOVE derived operand shape is invalid"},
        {instruction(Instruction::kMoveStatus, 16, {status(0), data(2)}),
         "68K MOVE from status-register operands are invalid"},
        {instruction(Instruction::kMoveStatus, 16, {status(1), status(1)}),
         "68K MOVE from status-register operands are invalid"},
        {instruction(Instruction::kMoveStatus, 16, {data(1), data(2)}),
         "68K MOVE to status-register destination is invalid"},
        {instruction(Instruction::kMoveUsp, 32, {data(1), status(0)}), "68K MOVE USP derived operand shape is invalid"},
        {instruction(Instruction::kAddressAlu, 16, {data(1), data(2)}),
         "68K address-ALU derived operand shape is invalid"},
        {instruction(Instruction::kLea, 32, {data(1), data(2)}), "68K LEA derived operand shape is invalid"},
        {movem_none, "68K MOVEM register-list operand is missing"},
        {instruction(Instruction::kSetCondition, 16, {data(1)}), "68K Scc derived operand shape is invalid"},
        {instruction(Instruction::kBitOperation, 16, {data(1), data(2)}),
         "68K bit-operation derived operand shape is invalid"},
        {bad_immediate, "68K immediate ALU semantic family is invalid"},
        {sr_add, "68K immediate status-register operation is invalid"},
        {ccr_word, "68K immediate status-register operation is invalid"},
        {bad_alu, "68K binary ALU semantic family is invalid"},
        {quick_byte_an, "68K quick address-register operation is invalid"},
        {quick_nine, "68K quick ALU derived operand shape is invalid"},
        {instruction(Instruction::kDecimal, 8, {data(1), address(2)}),
         "68K decimal BCD derived operand shape is invalid"},
        {instruction(Instruction::kExchange, 32, {data(1), address(2)}), "68K EXG derived operand shape is invalid"},
        {instruction(Instruction::kNop, 0, {data(1)}), "68K NOP derived operand shape is invalid"},
        {unary_op, "68K unary ALU semantic family is invalid"},
        {instruction(Instruction::kExtend, 8, {data(1)}), "68K EXT derived operand shape is invalid"},
        {instruction(Instruction::kSwap, 16, {data(1)}), "68K SWAP derived operand shape is invalid"},
        {shift_op, "68K shift semantic family is invalid"},
        {shift_count, "68K shift count register is invalid"},
        {instruction(Instruction::kMultiplyDivide, 32, {data(1), data(2)}),
         "68K multiply/divide derived operand shape is invalid"},
        {instruction(Instruction::kMoveQuick, 32, {data(1), data(2)}), "68K MOVEQ derived operand shape is invalid"},
    };
    // Fresh out and error per case, so one refusal's message cannot carry into the next
    // comparison.
    for (const auto& c : cases) {
        std::string out, error;
        EXPECT_FALSE(translate_m68k_data_instruction(out, c.in, error)) << c.message;
        EXPECT_EQ(error, c.message);
    }
}

// The list 0x0003 names two registers, so the refusal comes from the predecrement source alone. On
// the 68000, memory-to-register MOVEM never takes predecrement.
TEST(M68kTranslation, MovemMemoryToRegistersRefusesPredecrement) {
    Operand list;
    list.kind = Operand::kRegisterList;
    list.value = 0x0003;
    Operand pre;
    pre.kind = Operand::kPreDecrement;
    pre.reg = 1;
    std::string out, error;
    EXPECT_FALSE(translate_m68k_data_instruction(out, instruction(Instruction::kMovem, 32, {pre, list}), error));
    EXPECT_EQ(error, "68K MOVEM memory-to-registers cannot use predecrement");
}

}  // namespace
}  // namespace tolmo::bootstrap::test
