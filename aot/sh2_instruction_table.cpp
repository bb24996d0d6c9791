/*
 * Holds the SH-2 decode table and the helpers that turn one instruction word into C text. Each row
 * pairs a mask and match with the instruction's name, operand form, cycle costs, control-transfer
 * kind and an emitter. sh2_decode finds the first matching row through a 65536-entry byte index
 * built on first use, then pulls register numbers and the displacement out of the word as the
 * row's form says. The emitters either append C statements to the context's output, setting
 * `needs` flags for the bus reads they use, or, for control-transfer rows, only fill in
 * `c.control`. sh2_translatable is meant to be asked before a row's emitter runs: it rejects rows
 * with no emitter and PC-relative literals that lie outside the supplied image, and the
 * literal-load emitters read the image without a bounds check of their own.
 */
#include "aot/sh2_instruction_table.hpp"

#include "base/byte_order.hpp"

#include <array>
#include <string>

namespace tolmo::bootstrap::sh2_c {
namespace {

using Context = Sh2EmitContext;
using F = Sh2Form;
using C = Sh2Condition;

// Plain decimal text with no suffix; callers add the "u" themselves, so a register number 12
// becomes "12" and then "12u" in the emitted C.
std::string dec(std::uint32_t value) {
    return std::to_string(value);
}

// Every emitter that writes a whole statement goes through this, so all of them end up in the same
// output buffer, `c.out`.
void line(Context& c, std::string_view text) {
    emit_statement(c.out, text);
}

// The C text naming register n; emitters use it both as a value and as the target of an assignment
// or compound assignment, so it has to be an lvalue expression.
std::string rn(const Context& c) {
    return register_text(c.op.n);
}

// Same as rn for field m; for F::m rows the decoder fills m from bits 8 to 11, so this still names
// the instruction's only register.
std::string rm(const Context& c) {
    return register_text(c.op.m);
}

// Widens an 8-bit displacement or immediate to 32 bits by copying bit 7 upward: 0xFE becomes
// 0xFFFFFFFE (-2), 0x7F stays 0x7F.
std::uint32_t sign_extend8(std::uint32_t value) {
    return (value & 0x80u) != 0u ? (value | 0xFFFFFF00u) : value;
}

// The 12-bit variant for BRA and BSR, copying bit 11: 0xFFF becomes 0xFFFFFFFF (-1), 0x7FF stays
// 0x7FF.
std::uint32_t sign_extend12(std::uint32_t value) {
    return (value & 0x800u) != 0u ? (value | 0xFFFFF000u) : value;
}

// Emitters shared by several rows.
void nothing(Context&) {}

// Only records the target; no C text is emitted here. The arithmetic wraps modulo 2^32, so a
// negative displacement subtracts: with pc 0x1000 and d 0xFFE (-2) the target is 0x1000 + 4 - 4 =
// 0x1000, a branch to itself.
void branch(Context& c) {
    c.control.target = c.pc + 4u + sign_extend12(c.op.d) * 2u;
}

// branch_if_t is true for BT and BT/S and false for BF and BF/S, as the row's condition column
// says. The displacement is 8 bits and counts words: pc 0x200 with d 0x10 gives 0x200 + 4 + 0x20 =
// 0x224.
void conditional_branch(Context& c) {
    c.control.branch_if_t = c.op.row->condition == C::t_set;
    c.control.target = c.pc + 4u + sign_extend8(c.op.d) * 2u;
}

// Records Rm as the source of the target and sets add_pc, so the target is formed from Rm together
// with the PC rather than from Rm alone.
void far_branch(Context& c) {  // BRAF, BSRF
    c.control.reg = c.op.m;
    c.control.add_pc = true;
}

// Records Rm and leaves add_pc as it was, so the target is Rm's value alone, unlike BRAF and BSRF.
void register_jump(Context& c) {  // JMP, JSR
    c.control.reg = c.op.m;
}

// MOV.x Rm,@-Rn of `bytes`.
void push(Context& c, unsigned bytes) {
    // The register is decremented before the write, so the data lands at the new address: with Rn
    // 0x100 and 4 bytes it is stored at 0xFC and Rn ends at 0xFC.
    line(c, rn(c) + " -= " + dec(bytes) + "u;");
    emit_bus_write(c.out, c.needs, 8u * bytes, rn(c), rm(c));
}

// MOV.x @Rm+,Rn of `bytes`. With Rn the address register itself, the loaded value is the result:
// the processor does not increment a register it has just loaded.
void pop(Context& c, unsigned bytes) {
    // Loads into Rn from the old Rm, sign-extending byte and word loads (the last argument is true
    // unless the size is 4), then steps Rm past the data. Loading first and incrementing second is
    // what lets the read use the address before the increment.
    emit_bus_read(c.out, c.needs, 8u * bytes, c.op.n, rm(c), bytes != 4);
    if (c.op.m != c.op.n) line(c, rm(c) + " += " + dec(bytes) + "u;");
}

// STS.L x,@-Rn
void push_long(Context& c, std::string_view value) {
    // The same pre-decrement as push, for a 32-bit value that is C text naming a control register
    // rather than a general register.
    line(c, rn(c) + "-=4u;");
    emit_bus_write(c.out, c.needs, 32, rn(c), value);
}

// LDS.L @Rm+,x
void pop_long(Context& c, std::string_view target) {
    // Reads with bus->read32 directly instead of through emit_bus_read, so it has to set
    // needs.read32 itself; the read uses Rm before the "+=4u" that follows it in the same emitted
    // line.
    line(c, "cpu->" + std::string(target) + " = bus->read32(bus->context," + rm(c) + "); " + rm(c) + "+=4u;");
    c.needs.read32 = true;
}

// The displacement is scaled by the access size: d 0x10 with scale 4 gives "cpu->gbr+64u", with
// scale 1 "cpu->gbr+16u".
std::string gbr_address(const Context& c, unsigned scale) {
    return "cpu->gbr+" + dec(c.op.d * scale) + "u";
}

// "0x", `digits` upper-case hexadecimal digits and "u".
std::string literal_hex(std::uint32_t value, int digits) {
    // Used for 8-bit immediates (2 digits) and 16-bit literals (4 digits), so the emitted constant
    // shows the width of the field it came from.
    return "0x" + upper_hex_digits(value, digits) + "u";
}

// Columns: mask, match, mnemonic, operands, form, cycles, cycles when taken, control kind,
// condition, delay slot, call, PC-relative literal bytes, emitter. Instructions without an emitter
// are listed for their cost and their names. An emitter of a PC-relative load reads the literal from
// the code image as the block is translated and compiles it in as a constant: a later write to the
// literal pool is not seen by the compiled block.
// clang-format off
constexpr Sh2Row kRows[] = {
    // 0000
    {0xFFFF, 0x0008, "CLRT", "", F::none, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "cpu->sr &= ~1u;"); }},
    {0xFFFF, 0x0009, "NOP", "", F::none, 1, 1, kControlNone, C::always, false, false, 0, nothing},
    {0xFFFF, 0x000B, "RTS", "", F::none, 2, 2, kControlReturn, C::always, true, false, 0, nothing},
    {0xFFFF, 0x0018, "SETT", "", F::none, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "cpu->sr |= 1u;"); }},
    {0xFFFF, 0x0019, "DIV0U", "", F::none, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xFFFF, 0x001B, "SLEEP", "", F::none, 3, 3, kControlSleep, C::always, false, false, 0,
     [](Context& c) { line(c, "cpu->sleeping=1u;"); }},
    {0xFFFF, 0x0028, "CLRMAC", "", F::none, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "cpu->mach=0u; cpu->macl=0u;"); }},
    {0xFFFF, 0x002B, "RTE", "", F::none, 4, 4, kControlException, C::always, true, false, 0, nothing},
    {0xF0FF, 0x0002, "STC", "SR,Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " = cpu->sr;"); }},
    {0xF0FF, 0x0012, "STC", "GBR,Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " = cpu->gbr;"); }},
    {0xF0FF, 0x0022, "STC", "VBR,Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " = cpu->vbr;"); }},
    {0xF0FF, 0x000A, "STS", "MACH,Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " = cpu->mach;"); }},
    {0xF0FF, 0x001A, "STS", "MACL,Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " = cpu->macl;"); }},
    {0xF0FF, 0x002A, "STS", "PR,Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " = cpu->pr;"); }},
    {0xF0FF, 0x0029, "MOVT", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " = qz_sh2_t(cpu)?1u:0u;"); }},
    {0xF0FF, 0x0003, "BSRF", "Rm", F::m, 2, 2, kControlRegister, C::always, true, true, 0, far_branch},
    {0xF0FF, 0x0023, "BRAF", "Rm", F::m, 2, 2, kControlRegister, C::always, true, false, 0, far_branch},
    {0xF00F, 0x0004, "MOV.B", "Rm,@(R0,Rn)", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_write(c.out, c.needs, 8, "cpu->r[0]+" + rn(c), rm(c)); }},
    {0xF00F, 0x0005, "MOV.W", "Rm,@(R0,Rn)", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_write(c.out, c.needs, 16, "cpu->r[0]+" + rn(c), rm(c)); }},
    {0xF00F, 0x0006, "MOV.L", "Rm,@(R0,Rn)", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_write(c.out, c.needs, 32, "cpu->r[0]+" + rn(c), rm(c)); }},
    {0xF00F, 0x0007, "MUL.L", "Rm,Rn", F::nm, 2, 2, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "cpu->macl = " + rm(c) + " * " + rn(c) + ";"); }},
    {0xF00F, 0x000C, "MOV.B", "@(R0,Rm),Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_read(c.out, c.needs, 8, c.op.n, "cpu->r[0]+" + rm(c), true); }},
    {0xF00F, 0x000D, "MOV.W", "@(R0,Rm),Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_read(c.out, c.needs, 16, c.op.n, "cpu->r[0]+" + rm(c), true); }},
    {0xF00F, 0x000E, "MOV.L", "@(R0,Rm),Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_read(c.out, c.needs, 32, c.op.n, "cpu->r[0]+" + rm(c), false); }},
    {0xF00F, 0x000F, "MAC.L", "@Rm+,@Rn+", F::nm, 3, 3, kControlNone, C::always, false, false, 0,
     [](Context& c) {
         // Passes register numbers instead of register text so the helper can read both operands
         // and advance both registers itself; the read32 flag is set because that helper reads
         // through the bus.
         line(c, "qz_sh2_mac_long(cpu,bus," + dec(c.op.m) + "u," + dec(c.op.n) + "u);");
         c.needs.read32 = true;
     }},
    // 0001
    {0xF000, 0x1000, "MOV.L", "Rm,@(disp,Rn)", F::nmd, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_write(c.out, c.needs, 32, rn(c) + "+" + dec(c.op.d * 4u) + "u", rm(c)); }},
    // 0010
    {0xF00F, 0x2000, "MOV.B", "Rm,@Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_write(c.out, c.needs, 8, rn(c), rm(c)); }},
    {0xF00F, 0x2001, "MOV.W", "Rm,@Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_write(c.out, c.needs, 16, rn(c), rm(c)); }},
    {0xF00F, 0x2002, "MOV.L", "Rm,@Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_write(c.out, c.needs, 32, rn(c), rm(c)); }},
    {0xF00F, 0x2004, "MOV.B", "Rm,@-Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { push(c, 1); }},
    {0xF00F, 0x2005, "MOV.W", "Rm,@-Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { push(c, 2); }},
    {0xF00F, 0x2006, "MOV.L", "Rm,@-Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { push(c, 4); }},
    {0xF00F, 0x2007, "DIV0S", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xF00F, 0x2008, "TST", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_set_t(cpu,(" + rn(c) + " & " + rm(c) + ")==0u);"); }},
    {0xF00F, 0x2009, "AND", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " &= " + rm(c) + ";"); }},
    {0xF00F, 0x200A, "XOR", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xF00F, 0x200B, "OR", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " |= " + rm(c) + ";"); }},
    {0xF00F, 0x200C, "CMP/STR", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xF00F, 0x200D, "XTRCT", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " = (" + rm(c) + "<<16u) | (" + rn(c) + ">>16u);"); }},
    {0xF00F, 0x200E, "MULU.W", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xF00F, 0x200F, "MULS.W", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) {
         // Each operand is cut to its low 16 bits and sign-extended before the multiply, so the
         // product is the signed 16 by 16 result; only MACL is written, MACH is left alone.
         line(c,
              "cpu->macl = (uint32_t)((int32_t)(int16_t)" + rm(c) + " * (int32_t)(int16_t)" + rn(c) + ");");
     }},
    // 0011
    {0xF00F, 0x3000, "CMP/EQ", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_set_t(cpu," + rn(c) + "==" + rm(c) + ");"); }},
    {0xF00F, 0x3002, "CMP/HS", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_set_t(cpu," + rn(c) + ">=" + rm(c) + ");"); }},
    {0xF00F, 0x3003, "CMP/GE", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_set_t(cpu,(int32_t)" + rn(c) + " >= (int32_t)" + rm(c) + ");"); }},
    {0xF00F, 0x3004, "DIV1", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xF00F, 0x3005, "DMULU.L", "Rm,Rn", F::nm, 2, 2, kControlNone, C::always, false, false, 0, nullptr},
    {0xF00F, 0x3006, "CMP/HI", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xF00F, 0x3007, "CMP/GT", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_set_t(cpu,(int32_t)" + rn(c) + " > (int32_t)" + rm(c) + ");"); }},
    {0xF00F, 0x3008, "SUB", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " -= " + rm(c) + ";"); }},
    {0xF00F, 0x300A, "SUBC", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_subc(cpu," + dec(c.op.n) + "u," + dec(c.op.m) + "u);"); }},
    {0xF00F, 0x300B, "SUBV", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xF00F, 0x300C, "ADD", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " += " + rm(c) + ";"); }},
    {0xF00F, 0x300D, "DMULS.L", "Rm,Rn", F::nm, 2, 2, kControlNone, C::always, false, false, 0,
     [](Context& c) {
         // The full signed 64-bit product is split: the high 32 bits go to MACH and the low 32 to
         // MACL. Both operands are read before either MAC register is written.
         line(c, "{ int64_t p=(int64_t)(int32_t)" + rm(c) + "*(int64_t)(int32_t)" + rn(c) +
                     "; cpu->mach=(uint32_t)((uint64_t)p>>32u); cpu->macl=(uint32_t)p; }");
     }},
    {0xF00F, 0x300E, "ADDC", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xF00F, 0x300F, "ADDV", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    // 0100
    {0xF0FF, 0x4000, "SHLL", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_shift_left1(cpu," + dec(c.op.n) + "u);"); }},
    {0xF0FF, 0x4020, "SHAL", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_shift_left1(cpu," + dec(c.op.n) + "u);"); }},
    {0xF0FF, 0x4001, "SHLR", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_shift_right1(cpu," + dec(c.op.n) + "u);"); }},
    {0xF0FF, 0x4021, "SHAR", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_shift_arithmetic_right1(cpu," + dec(c.op.n) + "u);"); }},
    {0xF0FF, 0x4004, "ROTL", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xF0FF, 0x4005, "ROTR", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xF0FF, 0x4024, "ROTCL", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_rotcl(cpu," + dec(c.op.n) + "u);"); }},
    {0xF0FF, 0x4025, "ROTCR", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xF0FF, 0x4010, "DT", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "--" + rn(c) + "; qz_sh2_set_t(cpu," + rn(c) + "==0u);"); }},
    {0xF0FF, 0x4011, "CMP/PZ", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_set_t(cpu,(int32_t)" + rn(c) + ">=0);"); }},
    {0xF0FF, 0x4015, "CMP/PL", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_set_t(cpu,(int32_t)" + rn(c) + ">0);"); }},
    {0xF0FF, 0x4008, "SHLL2", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " <<= 2u;"); }},
    {0xF0FF, 0x4018, "SHLL8", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " <<= 8u;"); }},
    {0xF0FF, 0x4028, "SHLL16", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " <<= 16u;"); }},
    {0xF0FF, 0x4009, "SHLR2", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " >>= 2u;"); }},
    {0xF0FF, 0x4019, "SHLR8", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " >>= 8u;"); }},
    {0xF0FF, 0x4029, "SHLR16", "Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " >>= 16u;"); }},
    {0xF0FF, 0x4002, "STS.L", "MACH,@-Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { push_long(c, "cpu->mach"); }},
    {0xF0FF, 0x4012, "STS.L", "MACL,@-Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { push_long(c, "cpu->macl"); }},
    {0xF0FF, 0x4022, "STS.L", "PR,@-Rn", F::n, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { push_long(c, "cpu->pr"); }},
    {0xF0FF, 0x4003, "STC.L", "SR,@-Rn", F::n, 2, 2, kControlNone, C::always, false, false, 0, nullptr},
    {0xF0FF, 0x4013, "STC.L", "GBR,@-Rn", F::n, 2, 2, kControlNone, C::always, false, false, 0, nullptr},
    {0xF0FF, 0x4023, "STC.L", "VBR,@-Rn", F::n, 2, 2, kControlNone, C::always, false, false, 0, nullptr},
    {0xF0FF, 0x4006, "LDS.L", "@Rm+,MACH", F::m, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { pop_long(c, "mach"); }},
    {0xF0FF, 0x4016, "LDS.L", "@Rm+,MACL", F::m, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { pop_long(c, "macl"); }},
    {0xF0FF, 0x4026, "LDS.L", "@Rm+,PR", F::m, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { pop_long(c, "pr"); }},
    {0xF0FF, 0x4007, "LDC.L", "@Rm+,SR", F::m, 3, 3, kControlNone, C::always, false, false, 0, nullptr},
    {0xF0FF, 0x4017, "LDC.L", "@Rm+,GBR", F::m, 3, 3, kControlNone, C::always, false, false, 0, nullptr},
    {0xF0FF, 0x4027, "LDC.L", "@Rm+,VBR", F::m, 3, 3, kControlNone, C::always, false, false, 0, nullptr},
    {0xF0FF, 0x400A, "LDS", "Rm,MACH", F::m, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "cpu->mach = " + rm(c) + ";"); }},
    {0xF0FF, 0x401A, "LDS", "Rm,MACL", F::m, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "cpu->macl = " + rm(c) + ";"); }},
    {0xF0FF, 0x402A, "LDS", "Rm,PR", F::m, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "cpu->pr = " + rm(c) + ";"); }},
    {0xF0FF, 0x400E, "LDC", "Rm,SR", F::m, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "cpu->sr = " + rm(c) + ";"); }},
    {0xF0FF, 0x401E, "LDC", "Rm,GBR", F::m, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "cpu->gbr = " + rm(c) + ";"); }},
    {0xF0FF, 0x402E, "LDC", "Rm,VBR", F::m, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "cpu->vbr = " + rm(c) + ";"); }},
    {0xF0FF, 0x400B, "JSR", "@Rm", F::m, 2, 2, kControlRegister, C::always, true, true, 0, register_jump},
    {0xF0FF, 0x402B, "JMP", "@Rm", F::m, 2, 2, kControlRegister, C::always, true, false, 0, register_jump},
    {0xF0FF, 0x401B, "TAS.B", "@Rn", F::n, 4, 4, kControlNone, C::always, false, false, 0, nullptr},
    {0xF00F, 0x400F, "MAC.W", "@Rm+,@Rn+", F::nm, 3, 3, kControlNone, C::always, false, false, 0,
     [](Context& c) {
         // Like MAC.L, but the helper reads 16-bit values, so read16 is the flag to set.
         line(c, "qz_sh2_mac_word(cpu,bus," + dec(c.op.m) + "u," + dec(c.op.n) + "u);");
         c.needs.read16 = true;
     }},
    // 0101
    {0xF000, 0x5000, "MOV.L", "@(disp,Rm),Rn", F::nmd, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) {
         // The 4-bit displacement counts longwords: d 3 addresses Rm + 12.
         emit_bus_read(c.out, c.needs, 32, c.op.n, rm(c) + "+" + dec(c.op.d * 4u) + "u", false);
     }},
    // 0110
    {0xF00F, 0x6000, "MOV.B", "@Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_read(c.out, c.needs, 8, c.op.n, rm(c), true); }},
    {0xF00F, 0x6001, "MOV.W", "@Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_read(c.out, c.needs, 16, c.op.n, rm(c), true); }},
    {0xF00F, 0x6002, "MOV.L", "@Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_read(c.out, c.needs, 32, c.op.n, rm(c), false); }},
    {0xF00F, 0x6003, "MOV", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " = " + rm(c) + ";"); }},
    {0xF00F, 0x6004, "MOV.B", "@Rm+,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { pop(c, 1); }},
    {0xF00F, 0x6005, "MOV.W", "@Rm+,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { pop(c, 2); }},
    {0xF00F, 0x6006, "MOV.L", "@Rm+,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { pop(c, 4); }},
    {0xF00F, 0x6007, "NOT", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xF00F, 0x6008, "SWAP.B", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) {
         // Rm is copied to v first, so the result is right even when Rn and Rm are the same
         // register. Only the low two bytes trade places: 0x11223344 becomes 0x11224433.
         line(c, "{ uint32_t v=" + rm(c) + "; " + rn(c) +
                     "=(v&0xFFFF0000u)|((v>>8u)&0xFFu)|((v&0xFFu)<<8u); }");
     }},
    {0xF00F, 0x6009, "SWAP.W", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "{ uint32_t v=" + rm(c) + "; " + rn(c) + "=(v>>16u)|(v<<16u); }"); }},
    {0xF00F, 0x600A, "NEGC", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xF00F, 0x600B, "NEG", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " = 0u - " + rm(c) + ";"); }},
    {0xF00F, 0x600C, "EXTU.B", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " = " + rm(c) + " & 0xFFu;"); }},
    {0xF00F, 0x600D, "EXTU.W", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " = " + rm(c) + " & 0xFFFFu;"); }},
    {0xF00F, 0x600E, "EXTS.B", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xF00F, 0x600F, "EXTS.W", "Rm,Rn", F::nm, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " = qz_sh2_sign16(" + rm(c) + ");"); }},
    // 0111
    {0xF000, 0x7000, "ADD", "#imm,Rn", F::ni, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " += " + hex32(sign_extend8(c.op.d)) + ";"); }},
    // 1000
    {0xFF00, 0x8000, "MOV.B", "R0,@(disp,Rn)", F::nd4, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_write(c.out, c.needs, 8, rn(c) + "+" + dec(c.op.d) + "u", "cpu->r[0]"); }},
    {0xFF00, 0x8100, "MOV.W", "R0,@(disp,Rn)", F::nd4, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) {
         // The 4-bit displacement counts words, so d 5 addresses Rn + 10; the stored value always
         // comes from R0.
         emit_bus_write(c.out, c.needs, 16, rn(c) + "+" + dec(c.op.d * 2u) + "u", "cpu->r[0]");
     }},
    {0xFF00, 0x8400, "MOV.B", "@(disp,Rm),R0", F::md, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_read(c.out, c.needs, 8, 0, rm(c) + "+" + dec(c.op.d) + "u", true); }},
    {0xFF00, 0x8500, "MOV.W", "@(disp,Rm),R0", F::md, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_read(c.out, c.needs, 16, 0, rm(c) + "+" + dec(c.op.d * 2u) + "u", true); }},
    {0xFF00, 0x8800, "CMP/EQ", "#imm,R0", F::i8, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_set_t(cpu,cpu->r[0]==" + hex32(sign_extend8(c.op.d)) + ");"); }},
    {0xFF00, 0x8900, "BT", "label", F::d8, 1, 3, kControlConditional, C::t_set, false, false, 0,
     conditional_branch},
    {0xFF00, 0x8B00, "BF", "label", F::d8, 1, 3, kControlConditional, C::t_clear, false, false, 0,
     conditional_branch},
    {0xFF00, 0x8D00, "BT/S", "label", F::d8, 2, 2, kControlConditional, C::t_set, true, false, 0,
     conditional_branch},
    {0xFF00, 0x8F00, "BF/S", "label", F::d8, 2, 2, kControlConditional, C::t_clear, true, false, 0,
     conditional_branch},
    // 1001
    {0xF000, 0x9000, "MOV.W", "@(disp,PC),Rn", F::nd8, 1, 1, kControlNone, C::always, false, false, 2,
     [](Context& c) {
         // The literal is read big-endian from the image when the block is translated, at the
         // literal address less image_base; sh2_translatable has to have accepted this word and pc
         // first, since nothing here checks the range.
         const std::uint32_t value =
             load_be16(c.image.data() + (sh2_literal_address(c.op, c.pc) - c.image_base));
         // The literal is compiled in as a 16-bit constant and sign-extended by qz_sh2_sign16 in
         // the generated code, so 0x8000 loads as 0xFFFF8000.
         line(c, rn(c) + " = qz_sh2_sign16(" + literal_hex(value, 4) + ");");
     }},
    // 1010, 1011
    {0xF000, 0xA000, "BRA", "label", F::d12, 2, 2, kControlBranch, C::always, true, false, 0, branch},
    {0xF000, 0xB000, "BSR", "label", F::d12, 2, 2, kControlBranch, C::always, true, true, 0, branch},
    // 1100
    {0xFF00, 0xC000, "MOV.B", "R0,@(disp,GBR)", F::d8, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_write(c.out, c.needs, 8, gbr_address(c, 1), "cpu->r[0]"); }},
    {0xFF00, 0xC100, "MOV.W", "R0,@(disp,GBR)", F::d8, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_write(c.out, c.needs, 16, gbr_address(c, 2), "cpu->r[0]"); }},
    {0xFF00, 0xC200, "MOV.L", "R0,@(disp,GBR)", F::d8, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_write(c.out, c.needs, 32, gbr_address(c, 4), "cpu->r[0]"); }},
    {0xFF00, 0xC300, "TRAPA", "#imm", F::i8, 8, 8, kControlTrap, C::always, false, false, 0,
     [](Context& c) { c.control.trap_vector = static_cast<std::uint8_t>(c.op.d); }},
    {0xFF00, 0xC400, "MOV.B", "@(disp,GBR),R0", F::d8, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_read(c.out, c.needs, 8, 0, gbr_address(c, 1), true); }},
    {0xFF00, 0xC500, "MOV.W", "@(disp,GBR),R0", F::d8, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_read(c.out, c.needs, 16, 0, gbr_address(c, 2), true); }},
    {0xFF00, 0xC600, "MOV.L", "@(disp,GBR),R0", F::d8, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { emit_bus_read(c.out, c.needs, 32, 0, gbr_address(c, 4), false); }},
    {0xFF00, 0xC700, "MOVA", "@(disp,PC),R0", F::d8, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) {
         // The address is taken from pc + 4 rounded down to a multiple of 4, plus four times the
         // displacement, then shifted by runtime_base. With pc 0x102 and d 3: (0x106 & ~3) + 12 =
         // 0x110, which becomes 0xC0000110 for a runtime base of 0xC0000000. The result is fixed
         // at translation time.
         line(c, "cpu->r[0] = " + hex32(c.runtime_base + ((c.pc + 4u) & ~3u) + 4u * c.op.d) + ";");
     }},
    {0xFF00, 0xC800, "TST", "#imm,R0", F::i8, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "qz_sh2_set_t(cpu,(cpu->r[0]&" + literal_hex(c.op.d, 2) + ")==0u);"); }},
    {0xFF00, 0xC900, "AND", "#imm,R0", F::i8, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "cpu->r[0] &= " + literal_hex(c.op.d, 2) + ";"); }},
    {0xFF00, 0xCA00, "XOR", "#imm,R0", F::i8, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
    {0xFF00, 0xCB00, "OR", "#imm,R0", F::i8, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, "cpu->r[0] |= " + literal_hex(c.op.d, 2) + ";"); }},
    {0xFF00, 0xCC00, "TST.B", "#imm,@(R0,GBR)", F::i8, 3, 3, kControlNone, C::always, false, false, 0,
     nullptr},
    {0xFF00, 0xCD00, "AND.B", "#imm,@(R0,GBR)", F::i8, 3, 3, kControlNone, C::always, false, false, 0,
     nullptr},
    {0xFF00, 0xCE00, "XOR.B", "#imm,@(R0,GBR)", F::i8, 3, 3, kControlNone, C::always, false, false, 0,
     nullptr},
    {0xFF00, 0xCF00, "OR.B", "#imm,@(R0,GBR)", F::i8, 3, 3, kControlNone, C::always, false, false, 0,
     nullptr},
    // 1101
    {0xF000, 0xD000, "MOV.L", "@(disp,PC),Rn", F::nd8, 1, 1, kControlNone, C::always, false, false, 4,
     [](Context& c) {
         // Same range precondition as the MOV.W literal load; the four bytes are read big-endian
         // from the image and compiled in unchanged.
         const std::uint32_t value =
             load_be32(c.image.data() + (sh2_literal_address(c.op, c.pc) - c.image_base));
         // The constant is emitted as a full 32-bit hex value, so no sign extension is needed at
         // run time.
         line(c, rn(c) + " = " + hex32(value) + ";");
     }},
    // 1110
    {0xF000, 0xE000, "MOV", "#imm,Rn", F::ni, 1, 1, kControlNone, C::always, false, false, 0,
     [](Context& c) { line(c, rn(c) + " = " + hex32(sign_extend8(c.op.d)) + ";"); }},
    // Every other word: no instruction.
    {0x0000, 0x0000, "", "", F::none, 1, 1, kControlNone, C::always, false, false, 0, nullptr},
};
// clang-format on

static_assert(std::size(kRows) <= 256, "the decode index holds row numbers in a byte");

// The first row that matches each word.
const std::array<std::uint8_t, 65536>& row_index() {
    // Built once, on the first call, and kept for the rest of the process; it takes 64 KiB, one
    // row number per possible instruction word.
    static const std::array<std::uint8_t, 65536> index = [] {
        std::array<std::uint8_t, 65536> built{};
        // Every one of the 65536 words is decoded here, so a later lookup is a single array
        // access.
        for (std::uint32_t word = 0; word < 65536; ++word) {
            // The search stops at the first match, so row order decides which row wins when masks
            // overlap. The mask-0 row at the end matches every word, which guarantees the loop
            // ends: 0x0009 stops at NOP (row 1), while an unlisted word runs to that last row.
            std::size_t row = 0;
            while ((word & kRows[row].mask) != kRows[row].match) ++row;
            // The row number fits in a byte because of the static_assert on the table's size.
            built[word] = static_cast<std::uint8_t>(row);
        }
        return built;
    }();
    return index;
}

}  // namespace

// Matches text of the form "MNEMONIC OPERANDS" with exactly one space, written with the table's
// own operand placeholders: "MOV.L @Rm+,Rn" matches that row, but "MOV.L @R1+,R2" does not.
bool Sh2Decoded::is(std::string_view instruction) const {
    const std::string_view mnemonic = row->mnemonic;
    // A mismatch on the mnemonic part rejects at once; this also covers text shorter than the
    // mnemonic, since substr then yields the shorter string.
    if (instruction.substr(0, mnemonic.size()) != mnemonic) return false;
    instruction.remove_prefix(mnemonic.size());
    // A row with no operands matches only its mnemonic exactly: "RTS" yes, "RTS " or "RTSX" no.
    if (row->operands.empty()) return instruction.empty();
    // The rest has to be one space followed by the operand text and nothing else, so "MOV.L
    // @Rm+,Rn" with two spaces fails the size check.
    return instruction.size() == row->operands.size() + 1 && instruction[0] == ' ' &&
           instruction.substr(1) == row->operands;
}

// high is bits 8 to 11 and middle bits 4 to 7. For F::m the single register comes from bits 8 to
// 11, while F::md and F::nd4 take theirs from bits 4 to 7. Fields the form does not name keep
// whatever Sh2Decoded starts with. Example: 0x6543 matches MOV Rm,Rn (0x6543 & 0xF00F = 0x6003),
// giving n 5 and m 4.
Sh2Decoded sh2_decode(std::uint16_t word) {
    Sh2Decoded op;
    op.row = &kRows[row_index()[word]];
    op.word = word;
    const auto high = static_cast<std::uint8_t>((word >> 8) & 0xFu);
    const auto middle = static_cast<std::uint8_t>((word >> 4) & 0xFu);
    switch (op.row->form) {
    case F::none: break;
    case F::n: op.n = high; break;
    case F::m: op.m = high; break;
    case F::nm: op.n = high, op.m = middle; break;
    case F::md: op.m = middle, op.d = word & 0xFu; break;
    case F::nd4: op.n = middle, op.d = word & 0xFu; break;
    case F::nmd: op.n = high, op.m = middle, op.d = word & 0xFu; break;
    case F::d8:
    // d8 and i8 both keep the low byte as it is; sign extension, where wanted, happens in the
    // emitters.
    case F::i8: op.d = word & 0xFFu; break;
    case F::d12: op.d = word & 0xFFFu; break;
    case F::nd8:
    // nd8 and ni share this layout: a register in bits 8 to 11 and an 8-bit field in the low byte.
    case F::ni: op.n = high, op.d = word & 0xFFu; break;
    }
    return op;
}

// The whole table, including the final catch-all row whose mnemonic is empty and whose emitter is
// null.
std::span<const Sh2Row> sh2_rows() {
    return kRows;
}

// Computed in 64 bits so an address near the top of the 32-bit range does not wrap, which lets
// sh2_translatable see a literal that runs past 0xFFFFFFFF. A word literal is pc + 4 + 2d with no
// alignment; any other size uses pc + 4 rounded down to 4: pc 0x1002 with d 1 gives 0x1004 + 4 =
// 0x1008.
std::uint64_t sh2_literal_address(const Sh2Decoded& op, std::uint32_t pc) {
    if (op.row->pc_literal == 2) return std::uint64_t{pc} + 4u + 2u * op.d;
    return std::uint64_t{(pc + 4u) & ~3u} + 4u * op.d;
}

// Must be checked before a row's emitter is called: the literal-load emitters read the image
// directly and rely on this range check. On failure the message goes to `error` and false is
// returned.
bool sh2_translatable(const Sh2Decoded& op, std::uint32_t pc, std::span<const std::uint8_t> image,
                      std::uint32_t image_base, std::string& error) {
    const Sh2Row& row = *op.row;
    // Rows listed only for their names and costs, and the catch-all row, have no emitter, so any
    // word that decodes to them stops translation here.
    if (row.emit == nullptr) {
        error = "unsupported SH-2 opcode 0x" + upper_hex_digits(op.word, 4) + " at " + hex32(pc);
        return false;
    }
    // Only rows that carry a literal size are checked; for all others pc_literal is 0 and this
    // check is skipped.
    if (row.pc_literal != 0) {
        const std::uint64_t address = sh2_literal_address(op, pc);
        // The literal has to lie wholly inside the image: with image_base 0x1000 and 0x100 bytes,
        // a 4-byte literal at 0x10FE gives 0xFE + 4 = 0x102 > 0x100 and is rejected. The
        // subtraction runs only after the first test has shown address >= image_base.
        if (address < image_base || address - image_base + row.pc_literal > image.size()) {
            error = "SH-2 " + std::string(row.mnemonic) + " literal leaves supplied code image";
            return false;
        }
    }
    // Both checks passed: the row has an emitter and any literal it reads lies inside the image.
    return true;
}

}  // namespace tolmo::bootstrap::sh2_c
