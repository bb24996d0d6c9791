/*
 * Checks the 68K instruction decoder against assembled fixtures. Each supported form in
 * decoder_forms is decoded at its own 16-byte slot, and its rendered description is compared with
 * a hand-built expected instruction. Each bad or cut-short encoding in decoder_refusals must fail
 * with one exact error message. Further tests check that decoding never reads past either end of
 * the image, and call the effective-address decoder directly to check width handling and how it
 * moves its cursor. The operand builders set only the fields each addressing mode uses and leave
 * the rest at their defaults.
 */
#include <gtest/gtest.h>

#include "isa/m68k_decoder.hpp"
#include "isa/m68k_test_support.hpp"

namespace tolmo::bootstrap {
namespace {

using test::describe;
using test::read_m68k_fixture;
using Op = M68kDerivedOperand;
using In = M68kDerivedInstruction;

// Data-register operand. width is the number of bits the instruction works on: 16 for a word
// operation on d0, and 32 for the destination of MULS/DIVU and for a shift-count register.
Op dn(std::uint8_t reg, std::uint8_t width) {
    return {.kind = Op::kDataRegister, .reg = reg, .width = width};
}
// Address-register operand. width defaults to 32; only addq.w #8,a0 and sub.w a1,d0 below pass 16.
Op an(std::uint8_t reg, std::uint8_t width = 32) {
    return {.kind = Op::kAddressRegister, .reg = reg, .width = width};
}
// Plain (An) indirect, with the post_increment flag left clear.
Op ind(std::uint8_t reg, std::uint8_t width) {
    return {.kind = Op::kAddressIndirect, .reg = reg, .width = width};
}
// Post-increment shares the kind kAddressIndirect with ind() and differs only by the
// post_increment flag. Pre-decrement has its own kind, kPreDecrement.
Op postinc(std::uint8_t reg, std::uint8_t width) {
    return {.kind = Op::kAddressIndirect, .reg = reg, .width = width, .post_increment = true};
}
Op predec(std::uint8_t reg, std::uint8_t width) {
    return {.kind = Op::kPreDecrement, .reg = reg, .width = width};
}
// address is the value after extension, so an abs.W word of 0x8000 is expected as 0xFFFF8000.
Op absolute(std::uint32_t address, std::uint8_t width) {
    return {.kind = Op::kAbsolute, .value = address, .width = width};
}
// Register plus 16-bit displacement. d is signed, as in -2(a6).
Op disp(std::uint8_t reg, std::int32_t d, std::uint8_t width) {
    return {.kind = Op::kDisplacement, .displacement = d, .reg = reg, .width = width};
}
// PC-relative displacement: value carries the base address and reg stays 0. The lea -2(pc) case
// expects that base to equal the instruction's own pc, at(10).
Op pcrel(std::uint32_t address, std::int32_t d, std::uint8_t width) {
    return {.kind = Op::kDisplacement, .value = address, .displacement = d, .width = width, .pc_relative = true};
}
// Indexed mode: base register reg, displacement d and index register index. index_is_address picks
// an address index register and index_long the .l index size, as in a3.l.
Op indexed(std::uint8_t reg, std::int32_t d, std::uint8_t index, bool index_is_address, bool index_long,
           std::uint8_t width) {
    return {.kind = Op::kIndexed,
            .displacement = d,
            .reg = reg,
            .index_reg = index,
            .width = width,
            .index_is_address = index_is_address,
            .index_long = index_long};
}
// PC-indexed variant. value holds the extension-word address, which both cases below give as the
// instruction's pc plus 2.
Op pc_indexed(std::uint32_t extension_address, std::int32_t d, std::uint8_t index, bool index_is_address,
              bool index_long, std::uint8_t width) {
    return {.kind = Op::kIndexed,
            .value = extension_address,
            .displacement = d,
            .index_reg = index,
            .width = width,
            .pc_relative = true,
            .index_is_address = index_is_address,
            .index_long = index_long};
}
// value is the immediate as encoded, not sign-extended: muls.w #-3 expects 0xFFFD at width 16, and
// moveq #-128 expects 0x80 at width 8.
Op imm(std::uint32_t value, std::uint8_t width) {
    return {.kind = Op::kImmediate, .value = value, .width = width};
}
// mask is the MOVEM mask word as encoded, so its bit order follows the mode. For -(sp),
// d0-d7/a0-a6 set bits 1 to 15, giving 0xFFFE. For (sp)+, d2, d3 and a2 set bits 2, 3 and 10,
// giving 0x040C.
Op regs(std::uint32_t mask, std::uint8_t width) {
    return {.kind = Op::kRegisterList, .value = mask, .width = width};
}
// Selects a control register. In these cases 0 is CCR at width 8 and 1 is SR at width 16, while
// MOVE USP uses 0 when writing USP and 1 when reading it.
Op status(std::uint32_t selector, std::uint8_t width) {
    return {.kind = Op::kStatusRegister, .value = selector, .width = width};
}

// decoder_forms.s: slot N at 0x880100 + 16 * N.
constexpr std::uint32_t kFormsBase = 0x880100;
// Start address of a slot: slot 2 sits at 0x880100 + 32 = 0x880120, so the bra.w target at(2) +
// 0x12 is 0x880132.
constexpr std::uint32_t at(int slot) {
    return kFormsBase + 16 * static_cast<std::uint32_t>(slot);
}

// One expected decoding for one fixture slot, labelled by text.
struct FormCase {
    int slot;
    const char* text;
    In expected;  // pc and opcode are taken from the fixture
    // Expected result of m68k_instruction_continues. It is false only for rts, bra.w, the two jmp
    // forms and rte in this table, and true for every other case, conditional branches and calls
    // included.
    bool continues;
};

// A field left out of an expected instruction must equal its default. Calls with a static target
// differ in target_external: bsr.s and bsr.w expect it set, jsr abs.L and jsr d16(pc) do not, and
// jsr (a0) sets it with no target. Some forms map onto other families: clr is a kMove of imm(0),
// and tst is kBinaryAlu with alu_op 5, like cmp, with an imm(0) source. exg d1,d2 expects d2
// first.
const FormCase kForms[] = {
    {0, "rts", {.length = 2, .family = In::kReturn, .control = In::kControlReturn}, false},
    {1,
     "moveq #-128,d0: the byte as encoded",
     {.length = 2, .size = 32, .operand_count = 2, .family = In::kMoveQuick, .operands = {imm(0x80, 8), dn(0, 32)}},
     true},
    {2,
     "bra.w",
     {.length = 4, .family = In::kBranch, .control = In::kControlBranch, .target = at(2) + 0x12, .has_target = true},
     false},
    {3,
     "bne.s",
     {.length = 2,
      .condition = 6,
      .family = In::kBranch,
      .control = In::kControlBranch,
      .target = at(3) + 4,
      .has_target = true},
     true},
    {4,
     "bsr.s to itself",
     {.length = 2,
      .family = In::kCall,
      .control = In::kControlCall,
      .target = at(4),
      .has_target = true,
      .target_external = true},
     true},
    {5,
     "jmp abs.L: no static target",
     {.length = 6,
      .size = 32,
      .operand_count = 1,
      .family = In::kJump,
      .control = In::kControlJump,
      .operands = {absolute(0x880200, 32)}},
     false},
    {6,
     "btst #3,abs.L",
     {.length = 8,
      .size = 8,
      .operand_count = 2,
      .family = In::kBitOperation,
      .operands = {imm(3, 32), absolute(0xA15120, 8)}},
     true},
    {7,
     "movem.w abs.L,d0-d1",
     {.length = 8,
      .size = 16,
      .operand_count = 2,
      .family = In::kMovem,
      .operands = {absolute(0xFF8000, 16), regs(0x0003, 16)}},
     true},
    {8,
     "move.w #imm,d0",
     {.length = 4, .size = 16, .operand_count = 2, .family = In::kMove, .operands = {imm(0x1234, 16), dn(0, 16)}},
     true},
    {9,
     "movea.w abs.W,a1: sign-extended address",
     {.length = 4,
      .size = 16,
      .operand_count = 2,
      .family = In::kMoveAddress,
      .operands = {absolute(0xFFFF8000, 16), an(1)}},
     true},
    {10,
     "lea -2(pc),a0",
     {.length = 4, .size = 32, .operand_count = 2, .family = In::kLea, .operands = {pcrel(at(10), -2, 32), an(0)}},
     true},
    {11,
     "lsr.l #1,d0",
     {.length = 2,
      .size = 32,
      .operand_count = 2,
      .family = In::kShift,
      .shift_op = 2,
      .operands = {imm(1, 32), dn(0, 32)}},
     true},
    {12,
     "ori #imm,sr",
     {.length = 4,
      .size = 16,
      .operand_count = 2,
      .family = In::kImmediateAlu,
      .alu_op = 3,
      .operands = {imm(0x0700, 16), status(1, 16)}},
     true},
    {13,
     "andi.b #imm,ccr",
     {.length = 4,
      .size = 8,
      .operand_count = 2,
      .family = In::kImmediateAlu,
      .alu_op = 2,
      .operands = {imm(0xFE, 8), status(0, 8)}},
     true},
    {14,
     "addi.l #imm,d16(a2)",
     {.length = 8,
      .size = 32,
      .operand_count = 2,
      .family = In::kImmediateAlu,
      .operands = {imm(0x12345678, 32), disp(2, 0x10, 32)}},
     true},
    {15,
     "sbcd d1,d2",
     {.length = 2,
      .size = 8,
      .operand_count = 2,
      .family = In::kDecimal,
      .alu_op = 1,
      .operands = {dn(1, 8), dn(2, 8)}},
     true},
    {16,
     "abcd d3,d4",
     {.length = 2,
      .size = 8,
      .operand_count = 2,
      .family = In::kDecimal,
      .alu_op = 0,
      .operands = {dn(3, 8), dn(4, 8)}},
     true},
    {17,
     "exg d1,d2",
     {.length = 2, .size = 32, .operand_count = 2, .family = In::kExchange, .operands = {dn(2, 32), dn(1, 32)}},
     true},
    {18,
     "adda.w d1,a2",
     {.length = 2,
      .size = 16,
      .operand_count = 2,
      .family = In::kAddressAlu,
      .alu_op = 0,
      .operands = {dn(1, 16), an(2)}},
     true},
    {19,
     "cmpa.l (a0)+,a1",
     {.length = 2,
      .size = 32,
      .operand_count = 2,
      .family = In::kAddressAlu,
      .alu_op = 5,
      .operands = {postinc(0, 32), an(1)}},
     true},
    {20,
     "sub.b d1,-(a2)",
     {.length = 2,
      .size = 8,
      .operand_count = 2,
      .family = In::kBinaryAlu,
      .alu_op = 1,
      .operands = {dn(1, 8), predec(2, 8)}},
     true},
    {21,
     "eor.w d3,d4",
     {.length = 2,
      .size = 16,
      .operand_count = 2,
      .family = In::kBinaryAlu,
      .alu_op = 4,
      .operands = {dn(3, 16), dn(4, 16)}},
     true},
    {22,
     "add.l 4(a0,d1.w),d2",
     {.length = 4,
      .size = 32,
      .operand_count = 2,
      .family = In::kBinaryAlu,
      .operands = {indexed(0, 4, 1, false, false, 32), dn(2, 32)}},
     true},
    {23,
     "and.w -8(pc,a3.l),d0",
     {.length = 4,
      .size = 16,
      .operand_count = 2,
      .family = In::kBinaryAlu,
      .alu_op = 2,
      .operands = {pc_indexed(at(23) + 2, -8, 3, true, true, 16), dn(0, 16)}},
     true},
    {24,
     "muls.w #-3,d5",
     {.length = 4,
      .size = 16,
      .operand_count = 2,
      .family = In::kMultiplyDivide,
      .muldiv_op = 1,
      .operands = {imm(0xFFFD, 16), dn(5, 32)}},
     true},
    {25,
     "divu.w d1,d2",
     {.length = 2,
      .size = 16,
      .operand_count = 2,
      .family = In::kMultiplyDivide,
      .muldiv_op = 2,
      .operands = {dn(1, 16), dn(2, 32)}},
     true},
    {26,
     "or.l d0,(a1)",
     {.length = 2,
      .size = 32,
      .operand_count = 2,
      .family = In::kBinaryAlu,
      .alu_op = 3,
      .operands = {dn(0, 32), ind(1, 32)}},
     true},
    {27,
     "move.l a0,usp",
     {.length = 2, .size = 32, .operand_count = 2, .family = In::kMoveUsp, .operands = {an(0), status(0, 32)}},
     true},
    {28,
     "move.l usp,a1",
     {.length = 2, .size = 32, .operand_count = 2, .family = In::kMoveUsp, .operands = {an(1), status(1, 32)}},
     true},
    {29,
     "move.w sr,d0",
     {.length = 2, .size = 16, .operand_count = 2, .family = In::kMoveStatus, .operands = {status(1, 16), dn(0, 16)}},
     true},
    {30,
     "move.w #imm,sr",
     {.length = 4,
      .size = 16,
      .operand_count = 2,
      .family = In::kMoveStatus,
      .operands = {imm(0x2700, 16), status(1, 16)}},
     true},
    {31,
     "move.w d0,ccr",
     {.length = 2, .size = 16, .operand_count = 2, .family = In::kMoveStatus, .operands = {dn(0, 16), status(0, 8)}},
     true},
    {32,
     "addq.w #8,a0",
     {.length = 2,
      .size = 16,
      .operand_count = 2,
      .family = In::kQuickAlu,
      .alu_op = 0,
      .operands = {imm(8, 16), an(0, 16)}},
     true},
    {33,
     "subq.l #1,d0",
     {.length = 2,
      .size = 32,
      .operand_count = 2,
      .family = In::kQuickAlu,
      .alu_op = 1,
      .operands = {imm(1, 32), dn(0, 32)}},
     true},
    {34,
     "seq d0",
     {.length = 2, .size = 8, .operand_count = 1, .condition = 7, .family = In::kSetCondition, .operands = {dn(0, 8)}},
     true},
    {35,
     "dbra d1,self",
     {.length = 4,
      .size = 16,
      .operand_count = 1,
      .condition = 1,
      .family = In::kDecrementBranch,
      .control = In::kControlBranch,
      .operands = {dn(1, 16)},
      .target = at(35),
      .has_target = true},
     true},
    {36,
     "clr.w (a0)",
     {.length = 2, .size = 16, .operand_count = 2, .family = In::kMove, .operands = {imm(0, 16), ind(0, 16)}},
     true},
    {37,
     "tst.l d16(a1)",
     {.length = 4,
      .size = 32,
      .operand_count = 2,
      .family = In::kBinaryAlu,
      .alu_op = 5,
      .operands = {imm(0, 32), disp(1, 0x10, 32)}},
     true},
    {38,
     "neg.b d0",
     {.length = 2, .size = 8, .operand_count = 1, .family = In::kUnary, .unary_op = 0, .operands = {dn(0, 8)}},
     true},
    {39,
     "not.l d7",
     {.length = 2, .size = 32, .operand_count = 1, .family = In::kUnary, .unary_op = 1, .operands = {dn(7, 32)}},
     true},
    {40,
     "ext.w d1",
     {.length = 2, .size = 16, .operand_count = 1, .family = In::kExtend, .operands = {dn(1, 16)}},
     true},
    {41,
     "ext.l d2",
     {.length = 2, .size = 32, .operand_count = 1, .family = In::kExtend, .operands = {dn(2, 32)}},
     true},
    {42, "swap d3", {.length = 2, .size = 32, .operand_count = 1, .family = In::kSwap, .operands = {dn(3, 32)}}, true},
    {43,
     "movem.l d0-d7/a0-a6,-(sp): mask as encoded",
     {.length = 4, .size = 32, .operand_count = 2, .family = In::kMovem, .operands = {regs(0xFFFE, 32), predec(7, 32)}},
     true},
    {44, "nop", {.length = 2, .family = In::kNop}, true},
    {45,
     "jsr abs.L",
     {.length = 6, .family = In::kCall, .control = In::kControlCall, .target = 0x880300, .has_target = true},
     true},
    {46,
     "jsr d16(pc)",
     {.length = 4, .family = In::kCall, .control = In::kControlCall, .target = at(46) + 0x20, .has_target = true},
     true},
    {47,
     "jsr (a0): callee unknown",
     {.length = 2,
      .size = 32,
      .operand_count = 1,
      .family = In::kCall,
      .control = In::kControlCall,
      .operands = {ind(0, 32)},
      .target_external = true},
     true},
    {48, "rte", {.length = 2, .family = In::kReturnFromException, .control = In::kControlReturn}, false},
    {49,
     "roxl.w d1,d2",
     {.length = 2,
      .size = 16,
      .operand_count = 2,
      .family = In::kShift,
      .shift_op = 6,
      .operands = {dn(1, 32), dn(2, 16)}},
     true},
    {50,
     "asr.b #3,d0",
     {.length = 2,
      .size = 8,
      .operand_count = 2,
      .family = In::kShift,
      .shift_op = 0,
      .operands = {imm(3, 32), dn(0, 8)}},
     true},
    {51,
     "asl.w d4,d5",
     {.length = 2,
      .size = 16,
      .operand_count = 2,
      .family = In::kShift,
      .shift_op = 1,
      .operands = {dn(4, 32), dn(5, 16)}},
     true},
    {52,
     "ror.l #2,d6",
     {.length = 2,
      .size = 32,
      .operand_count = 2,
      .family = In::kShift,
      .shift_op = 4,
      .operands = {imm(2, 32), dn(6, 32)}},
     true},
    {53,
     "rol.b #8,d7: count field 0",
     {.length = 2,
      .size = 8,
      .operand_count = 2,
      .family = In::kShift,
      .shift_op = 5,
      .operands = {imm(8, 32), dn(7, 8)}},
     true},
    {54,
     "lsl.w #4,d1",
     {.length = 2,
      .size = 16,
      .operand_count = 2,
      .family = In::kShift,
      .shift_op = 3,
      .operands = {imm(4, 32), dn(1, 16)}},
     true},
    {55,
     "bset d1,(a0)",
     {.length = 2,
      .size = 8,
      .operand_count = 2,
      .family = In::kBitOperation,
      .bit_op = 3,
      .operands = {dn(1, 32), ind(0, 8)}},
     true},
    {56,
     "bclr #5,d0",
     {.length = 4,
      .size = 32,
      .operand_count = 2,
      .family = In::kBitOperation,
      .bit_op = 2,
      .operands = {imm(5, 32), dn(0, 32)}},
     true},
    {57,
     "cmpi.b #imm,(a0)",
     {.length = 4,
      .size = 8,
      .operand_count = 2,
      .family = In::kImmediateAlu,
      .alu_op = 5,
      .operands = {imm(0x7F, 8), ind(0, 8)}},
     true},
    {58,
     "bsr.w",
     {.length = 4,
      .family = In::kCall,
      .control = In::kControlCall,
      .target = at(58) + 0x100,
      .has_target = true,
      .target_external = true},
     true},
    {59,
     "lea d16(a3),a4",
     {.length = 4, .size = 32, .operand_count = 2, .family = In::kLea, .operands = {disp(3, 0x12, 32), an(4)}},
     true},
    {60,
     "move.b -2(a6),(a5)+",
     {.length = 4, .size = 8, .operand_count = 2, .family = In::kMove, .operands = {disp(6, -2, 8), postinc(5, 8)}},
     true},
    {61,
     "bgt.w backwards",
     {.length = 4,
      .condition = 14,
      .family = In::kBranch,
      .control = In::kControlBranch,
      .target = at(61) - 0x100,
      .has_target = true},
     true},
    {62,
     "jmp d8(pc,d0.w)",
     {.length = 4,
      .size = 32,
      .operand_count = 1,
      .family = In::kJump,
      .control = In::kControlJump,
      .operands = {pc_indexed(at(62) + 2, 4, 0, false, false, 32)}},
     false},
    {63,
     "movem.l (sp)+,d2-d3/a2",
     {.length = 4,
      .size = 32,
      .operand_count = 2,
      .family = In::kMovem,
      .operands = {postinc(7, 32), regs(0x040C, 32)}},
     true},
    {64,
     "eori.w #imm,d6",
     {.length = 4,
      .size = 16,
      .operand_count = 2,
      .family = In::kImmediateAlu,
      .alu_op = 4,
      .operands = {imm(0x8001, 16), dn(6, 16)}},
     true},
    {65,
     "sub.w a1,d0",
     {.length = 2,
      .size = 16,
      .operand_count = 2,
      .family = In::kBinaryAlu,
      .alu_op = 1,
      .operands = {an(1, 16), dn(0, 16)}},
     true},
    {66,
     "add.l #imm,d1",
     {.length = 6, .size = 32, .operand_count = 2, .family = In::kBinaryAlu, .operands = {imm(0x10000, 32), dn(1, 32)}},
     true},
    {67,
     "cmp.b (a0),d3",
     {.length = 2,
      .size = 8,
      .operand_count = 2,
      .family = In::kBinaryAlu,
      .alu_op = 5,
      .operands = {ind(0, 8), dn(3, 8)}},
     true},
    {68,
     "and.l d2,abs.L",
     {.length = 6,
      .size = 32,
      .operand_count = 2,
      .family = In::kBinaryAlu,
      .alu_op = 2,
      .operands = {dn(2, 32), absolute(0xFFFE00, 32)}},
     true},
};

// Decodes each slot at its own pc. The expected instruction is completed with that pc and the
// opcode word read from the image, and the rendered decoding must match it field for field.
TEST(M68kDecoder, DecodesEachSupportedForm) {
    const std::vector<std::uint8_t> image = read_m68k_fixture("decoder_forms");
    // At least 68 full slots of 16 bytes, that is 1088 bytes, must be present.
    ASSERT_GE(image.size(), 16u * 68);
    for (const FormCase& form : kForms) {
        // The form text labels any failure, since many slots share one family.
        SCOPED_TRACE(form.text);
        const std::uint32_t pc = at(form.slot);
        In expected = form.expected;
        expected.pc = pc;
        // The opcode is the slot's first word, high byte first: the bytes at offset pc - 0x880100
        // and the one after it.
        expected.opcode = static_cast<std::uint16_t>((image[pc - kFormsBase] << 8) | image[pc - kFormsBase + 1]);
        In decoded;
        std::string error;
        // pc is an absolute address and kFormsBase places image[0]; a failed decode prints the
        // decoder's error text.
        ASSERT_TRUE(decode_m68k_instruction(image, kFormsBase, pc, decoded, error)) << error;
        EXPECT_EQ(describe(decoded), describe(expected));
        EXPECT_EQ(m68k_instruction_continues(decoded), form.continues);
    }
}

// decoder_refusals.s, linked at 0x880A00: slot N at 0x880A02 + 16 * N.
constexpr std::uint32_t kRefusalsBase = 0x880A00;

// One bad encoding, identified by the error text the decoder must return.
struct RefusalCase {
    int slot;
    std::size_t keep;  // bytes of the slot left in the image; 0 keeps the whole fixture
    // The exact expected string. Addresses in it use eight hex digits: slot 1 at 0x880A00 + 2 + 16
    // is written 0x00880A12.
    const char* message;
};

// Slot 0 with keep 1 leaves half an opcode word; with keep 2 it leaves the whole opcode but none
// of the extension word it needs. Entries with keep 0 fail on their encoding alone. Slot 41 lies
// at 0x880A02 + 16 * 41 = 0x880C92, the address its message names.
const RefusalCase kRefusals[] = {
    {0, 1, "truncated 68K opcode during local derivation"},
    {0, 2, "truncated 68K immediate status-register operation"},
    {1, 0, "unsupported 68K opcode 0x4E40 at 0x00880A12 during local derivation"},
    {2, 2, "truncated 68K displacement effective address"},
    {3, 3, "truncated 68K indexed effective address"},
    {4, 2, "truncated 68K absolute.W effective address"},
    {5, 4, "truncated 68K absolute.L effective address"},
    {6, 2, "truncated 68K PC-relative effective address"},
    {7, 2, "truncated 68K PC-indexed effective address"},
    {8, 2, "truncated 68K immediate effective address"},
    {9, 3, "truncated 68K immediate effective address"},
    {10, 4, "truncated 68K long immediate effective address"},
    {11, 4, "truncated 68K displacement effective address"},
    {12, 0, "unsupported 68K mode-7 effective address"},
    {13, 0, "68K address-ALU source effective address is invalid"},
    {14, 0, "68K multiply/divide source effective address is invalid"},
    {15, 0, "68K MOVEA source effective address is invalid"},
    {16, 0, "68K MOVE source effective address is invalid"},
    {17, 0, "68K MOVE destination effective address is not writable"},
    {18, 0, "68K MOVE destination effective address is not writable"},
    {19, 0, "68K MOVE from SR destination is invalid"},
    {20, 0, "68K MOVE to status-register source is invalid"},
    {21, 0, "68K ADDQ/SUBQ destination is invalid"},
    {22, 0, "68K Scc destination is invalid"},
    {23, 0, "68K CLR destination is invalid"},
    {24, 0, "68K TST effective address is invalid"},
    {25, 0, "68K unary destination is invalid"},
    {26, 0, "68K MOVEM effective address/direction combination is invalid"},
    {27, 0, "68K MOVEM effective address/direction combination is invalid"},
    {28, 2, "truncated MOVEM register mask during local derivation"},
    {29, 0, "68K ROXR register shift remains unsupported"},
    {30, 0, "68K LEA source effective address is invalid"},
    {31, 0, "68K bit-operation effective address is invalid"},
    {32, 0, "68K bit-operation effective address is invalid"},
    {33, 2, "truncated immediate bit number during local derivation"},
    {34, 2, "truncated 68K BSR displacement"},
    {35, 2, "truncated 68K branch displacement"},
    {36, 2, "truncated JSR disp16(PC) during local derivation"},
    {37, 4, "truncated JSR absolute.L during local derivation"},
    {38, 0, "68K JSR control effective address is invalid"},
    {39, 0, "68K JMP control effective address is invalid"},
    {40, 2, "truncated DBcc during local derivation"},
    {41, 0, "unsupported 68K opcode 0xB348 at 0x00880C92 during local derivation"},
};

TEST(M68kDecoder, RefusesWithTheMessageOfEachFault) {
    const std::vector<std::uint8_t> fixture = read_m68k_fixture("decoder_refusals");
    // Slot 41's opcode ends at offset 2 + 656 + 2 = 660, which is 16 * 41 + 4, so every slot's
    // opcode word lies inside the fixture.
    ASSERT_GE(fixture.size(), 16u * 41 + 4);
    for (const RefusalCase& refusal : kRefusals) {
        SCOPED_TRACE(refusal.slot);
        // Slots start 2 bytes into the fixture, so slot N is at offset 2 + 16 * N, matching the
        // addresses 0x880A02 + 16 * N.
        const std::size_t offset = 2 + 16 * static_cast<std::size_t>(refusal.slot);
        std::span<const std::uint8_t> image(fixture);
        if (refusal.keep != 0) {
            // Cuts the span right after the kept bytes, so the decoder must run out of data. Slot
            // 4 with keep 2 ends at offset 66 + 2 = 68, which drops the abs.W word.
            image = image.first(offset + refusal.keep);
        }
        In decoded;
        std::string error;
        EXPECT_FALSE(decode_m68k_instruction(image, kRefusalsBase, kRefusalsBase + static_cast<std::uint32_t>(offset),
                                             decoded, error));
        // The whole string is compared, so a changed wording or address format fails here.
        EXPECT_EQ(error, refusal.message);
    }
}

// pc two bytes below the base and pc exactly at the image end both lie outside the image. Both
// must report a truncated opcode rather than read there.
TEST(M68kDecoder, ReadsNothingOutsideTheImage) {
    const std::vector<std::uint8_t> image = read_m68k_fixture("decoder_forms");
    In decoded;
    std::string error;
    EXPECT_FALSE(decode_m68k_instruction(image, kFormsBase, kFormsBase - 2, decoded, error));
    EXPECT_EQ(error, "truncated 68K opcode during local derivation");
    error.clear();
    // end is the first address past the image, base plus size.
    const auto end = kFormsBase + static_cast<std::uint32_t>(image.size());
    EXPECT_FALSE(decode_m68k_instruction(image, kFormsBase, end, decoded, error));
    EXPECT_EQ(error, "truncated 68K opcode during local derivation");
}

// The two numbers after cursor are the mode and register fields, as the later d16(a2) call shows
// with mode 5 and register 2. Mode 7 register 4 is an immediate whose byte count follows the
// operation width, and a width of 12 is refused.
TEST(M68kDecoder, EffectiveAddressImmediateNeedsAnOperationWidth) {
    const std::vector<std::uint8_t> image = read_m68k_fixture("decoder_forms");
    std::uint32_t cursor = at(8) + 2;
    Op operand;
    std::string error;
    EXPECT_FALSE(decode_m68k_effective_address(image, kFormsBase, at(8), cursor, 7, 4, 12, operand, error));
    EXPECT_EQ(error, "68K immediate effective address has invalid width");
    error.clear();
    // Mode 7 register 5 is refused even with a valid width of 16.
    EXPECT_FALSE(decode_m68k_effective_address(image, kFormsBase, at(8), cursor, 7, 5, 16, operand, error));
    EXPECT_EQ(error, "unsupported 68K mode-7 effective address");
}

// The cursor starts after the opcode word, and each call moves it past the extension words it
// used. This is how one instruction's immediate and displacement are read in order.
TEST(M68kDecoder, EffectiveAddressAdvancesTheCursorPastItsWords) {
    const std::vector<std::uint8_t> image = read_m68k_fixture("decoder_forms");
    // addi.l #$12345678,$10(a2): the immediate's two words, then the displacement word.
    std::uint32_t cursor = at(14) + 2;
    Op operand;
    std::string error;
    // A 32-bit immediate takes two words, moving the cursor from at(14) + 2 to at(14) + 6.
    ASSERT_TRUE(decode_m68k_effective_address(image, kFormsBase, at(14), cursor, 7, 4, 32, operand, error));
    EXPECT_EQ(cursor, at(14) + 6);
    // d16(a2) reads one more word, ending at at(14) + 8, the instruction's full length of 8 bytes.
    ASSERT_TRUE(decode_m68k_effective_address(image, kFormsBase, at(14), cursor, 5, 2, 32, operand, error));
    EXPECT_EQ(cursor, at(14) + 8);
    // Only the second call's operand is checked: 0x10 from a2 at width 32.
    EXPECT_EQ(describe(operand), describe(disp(2, 0x10, 32)));
}

}  // namespace
}  // namespace tolmo::bootstrap
