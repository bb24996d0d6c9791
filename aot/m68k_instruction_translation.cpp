/*
 * Turns one derived 68K data-processing instruction into C source appended to `out`. The generated
 * code works on `cpu` (registers d, a, sr, usp) and on `bus` (read/write callbacks given
 * bus->context). translate_m68k_data_instruction picks one emitter by family. Each emitter checks
 * operand count, widths and kinds; on a mismatch it stores a message in `error` and returns false,
 * and any text already appended stays in `out`. Operand access goes through the m68k_read/write
 * helpers, and flags are computed by QZ_M68K_* macros and qz_runtime_m68k_* functions. Most
 * emitted statements are wrapped in braces, so names such as src or alu_result can repeat from one
 * instruction to the next.
 */
#include "aot/m68k_instruction_translation.hpp"

#include "aot/m68k_operand_access.hpp"

namespace tolmo::bootstrap {
namespace {

using Instruction = M68kDerivedInstruction;
using Operand = M68kDerivedOperand;

// Returns false so that emitters can write `return fail(...)`.
bool fail(std::string& error, const char* message) {
    error = message;
    return false;
}

// Widths are in bits: byte, word, long.
bool valid_width(std::uint8_t width) {
    return width == 8 || width == 16 || width == 32;
}

// The reg <= 7 check keeps generated indices within d[0..7]; the same holds for a[] below.
bool is_data_register(const Operand& operand) {
    return operand.kind == Operand::kDataRegister && operand.reg <= 7;
}

bool is_address_register(const Operand& operand) {
    return operand.kind == Operand::kAddressRegister && operand.reg <= 7;
}

// Builds text such as "cpu->d[3]".
std::string reg(const char* file, unsigned n) {
    return std::string("cpu->") + file + "[" + std::to_string(n) + "]";
}

std::string d(unsigned n) {
    return reg("d", n);
}
std::string a(unsigned n) {
    return reg("a", n);
}

// These give the width's mask and sign-bit literals, which the flag macros take in that order
// (compare the explicit 0xFFFFFFFFu,0x80000000u in address_alu).
std::string mask_of(std::uint8_t width) {
    return std::string(m68k_width_mask(width));
}
std::string sign_of(std::uint8_t width) {
    return std::string(m68k_width_sign(width));
}

// Enters the exception `vector` with `return_pc` stacked and leaves the function for its handler.
std::string enter_exception_text(std::uint32_t vector, std::uint32_t return_pc, const char* status,
                                 const char* first = "") {
    // The generated block calls the runtime, returns its status when it is not OK, and otherwise
    // returns OK. Code after this point in the function therefore never runs once the exception is
    // entered. `first` is emitted before the call, e.g. a flag update.
    return std::string("{") + first + "int " + status + "=qz_runtime_m68k_enter_exception(cpu,bus," +
           std::to_string(vector) + "u," + m68k_literal(return_pc) + ");if(" + status + "!=QZ_STATUS_OK)return " +
           status + ";return QZ_STATUS_OK;}";
}

// The source is read into `src` before the destination is written, so the source's address side
// effects happen first. QZ_M68K_MOVE sets the flags and yields the stored value.
bool move(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 2 || !valid_width(in.size)) {
        return fail(error, "68K MOVE derived operand shape is invalid");
    }
    out += "    {";
    if (!m68k_read_operand(out, in.operands[0], in.size, "src", error)) {
        return false;
    }
    out += " uint32_t moved;QZ_M68K_MOVE(cpu,src," + mask_of(in.size) + "," + sign_of(in.size) + ",moved);";
    if (!m68k_write_operand(out, in.operands[1], in.size, "moved", error)) {
        return false;
    }
    out += " }\n";
    return true;
}

// MOVEA needs an address-register destination and a word or long size.
bool move_address(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 2 || (in.size != 16 && in.size != 32) || !is_address_register(in.operands[1])) {
        return fail(error, "68K MOVEA derived operand shape is invalid");
    }
    out += "    {";
    if (!m68k_read_operand(out, in.operands[0], in.size, "movea_src", error)) {
        return false;
    }
    const unsigned n = in.operands[1].reg;
    // A word MOVEA sign-extends into the full register, e.g. 0x8000 becomes 0xFFFF8000. No flags
    // are touched.
    out += " " + a(n) + (in.size == 16 ? "=(uint32_t)(int32_t)(int16_t)(uint16_t)movea_src; }\n" : "=movea_src; }\n");
    return true;
}

// For status operands, `value` 1 selects the whole SR and 0 its condition-code byte, as the masks
// below show. MOVE from status accepts only the full SR.
bool move_status(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 2 || in.size != 16) {
        return fail(error, "68K status MOVE derived operand shape is invalid");
    }
    const Operand& src = in.operands[0];
    const Operand& dst = in.operands[1];
    if (src.kind == Operand::kStatusRegister) {
        if (src.value != 1 || dst.kind == Operand::kStatusRegister) {
            return fail(error, "68K MOVE from status-register operands are invalid");
        }
        out += "    { uint32_t status_value=(uint32_t)cpu->sr;";
        if (!m68k_write_operand(out, dst, 16, "status_value", error)) {
            return false;
        }
        out += " }\n";
        return true;
    }
    if (dst.kind != Operand::kStatusRegister || dst.value > 1) {
        return fail(error, "68K MOVE to status-register destination is invalid");
    }
    out += "    {";
    if (!m68k_read_operand(out, src, 16, "status_value", error)) {
        return false;
    }
    // Only the bits the 68000 implements can be set: T, S, the mask and X N Z V C.
    out += dst.value == 1 ? " cpu->sr=(uint16_t)(status_value&0xA71Fu);"
                          : " cpu->sr=(uint16_t)((cpu->sr&0xFF00u)|(status_value&0x1Fu));";
    out += " }\n";
    return true;
}

// A status operand with `value` 0 copies An to USP; with `value` 1 it copies USP to An.
bool move_usp(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 2 || !is_address_register(in.operands[0]) ||
        in.operands[1].kind != Operand::kStatusRegister || in.operands[1].value > 1) {
        return fail(error, "68K MOVE USP derived operand shape is invalid");
    }
    // A privilege violation stacks the address of the faulting instruction itself, not of the next.
    out += "    if((cpu->sr&0x2000u)==0u)" + enter_exception_text(8, in.pc, "exception_status") + "\n";
    const unsigned n = in.operands[0].reg;
    out += in.operands[1].value == 0 ? "    cpu->usp=" + a(n) + ";\n" : "    " + a(n) + "=cpu->usp;\n";
    return true;
}

// alu_op 0, 1 and 5 give ADDA, SUBA and CMPA. A word source is sign-extended before the 32-bit
// operation. ADDA and SUBA change no flags; CMPA compares all 32 bits.
bool address_alu(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 2 || (in.size != 16 && in.size != 32) || !is_address_register(in.operands[1]) ||
        (in.alu_op != 0 && in.alu_op != 1 && in.alu_op != 5)) {
        return fail(error, "68K address-ALU derived operand shape is invalid");
    }
    out += "    {";
    if (!m68k_read_operand(out, in.operands[0], in.size, "address_alu_src", error)) {
        return false;
    }
    out += in.size == 16 ? " uint32_t address_alu_value=(uint32_t)(int32_t)(int16_t)(uint16_t)address_alu_src;"
                         : " uint32_t address_alu_value=address_alu_src;";
    const std::string an = a(in.operands[1].reg);
    if (in.alu_op == 5) {
        out += " QZ_M68K_CMP(cpu," + an + ",address_alu_value,0xFFFFFFFFu,0x80000000u);";
    } else {
        out += " " + an + "=(uint32_t)(" + an + (in.alu_op == 0 ? "+" : "-") + "address_alu_value);";
    }
    out += " }\n";
    return true;
}

// LEA stores the operand's computed address into An without reading memory.
bool lea(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 2 || !is_address_register(in.operands[1])) {
        return fail(error, "68K LEA derived operand shape is invalid");
    }
    std::string address;
    if (!m68k_address_expression(in.operands[0], address, error)) {
        return false;
    }
    out += "    " + a(in.operands[1].reg) + "=" + address + ";\n";
    return true;
}

// Register-list bits 0-7 name d0-d7 and bits 8-15 name a0-a7.
std::string list_register(unsigned i) {
    return i < 8 ? d(i) : a(i - 8);
}

bool movem(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 2 || (in.size != 16 && in.size != 32)) {
        return fail(error, "68K MOVEM derived operand shape is invalid");
    }
    const std::string width = std::to_string(in.size);
    const std::string step = in.size == 16 ? "2u;" : "4u;";
    const std::string type(m68k_width_type(in.size));
    // A register list in the second operand means memory to registers. Registers load in ascending
    // list order, and a word load sign-extends into the full register, data registers included.
    if (in.operands[1].kind == Operand::kRegisterList) {
        const Operand& src = in.operands[0];
        const std::uint32_t mask = in.operands[1].value;
        if (src.kind == Operand::kPreDecrement) {
            return fail(error, "68K MOVEM memory-to-registers cannot use predecrement");
        }
        const bool post = src.kind == Operand::kAddressIndirect && src.post_increment;
        if (post && src.reg > 7) {
            return fail(error, "68K MOVEM postincrement base register is invalid");
        }
        std::string address;
        if (!m68k_address_expression(src, address, error)) {
            return false;
        }
        out += "    { uint32_t movem_addr=" + address + "; uint32_t movem_value=0u;";
        for (unsigned i = 0; i < 16; ++i) {
            if ((mask >> i & 1u) == 0) {
                continue;
            }
            out += " movem_value=(uint32_t)bus->read" + width + "(bus->context,movem_addr);";
            out += " " + list_register(i) +
                   (in.size == 16 ? "=(uint32_t)(int32_t)(int16_t)(uint16_t)movem_value;" : "=movem_value;");
            out += " movem_addr+=" + step;
        }
        // Postincrement writes the final address back. For example, a long transfer of mask 0x0003
        // from (a0)+ fills d0 and d1, then advances a0 by 8.
        if (post) {
            out += " " + a(src.reg) + "=movem_addr;";
        }
        out += " }\n";
        return true;
    }
    if (in.operands[0].kind != Operand::kRegisterList) {
        return fail(error, "68K MOVEM register-list operand is missing");
    }
    const std::uint32_t mask = in.operands[0].value;
    const Operand& dst = in.operands[1];
    // In predecrement mode the mask is bit-reversed: bit 0 is a7 and bit 15 is d0. The loop
    // therefore runs r from 15 down, using bit 15-r. Each store first decrements the base, so d0
    // ends at the lowest address. The base register itself stores its value from before the
    // instruction.
    if (dst.kind == Operand::kPreDecrement) {
        if (dst.reg > 7) {
            return fail(error, "68K MOVEM predecrement base register is invalid");
        }
        const std::string base = a(dst.reg);
        out += "    { uint32_t movem_base_initial=" + base + ";";
        for (int r = 15; r >= 0; --r) {
            if ((mask >> (15 - r) & 1u) == 0) {
                continue;
            }
            const std::string value = static_cast<unsigned>(r) == dst.reg + 8u
                                          ? "movem_base_initial"
                                          : list_register(static_cast<unsigned>(r));
            out += " " + base + "-=" + step;
            out += " bus->write" + width + "(bus->context," + base + ",(" + type + ")(" + value + "));";
        }
        out += " }\n";
        return true;
    }
    std::string address;
    if (!m68k_address_expression(dst, address, error)) {
        return false;
    }
    // Other destination modes store in ascending list order and leave the base register unchanged.
    out += "    { uint32_t movem_addr=" + address + ";";
    for (unsigned i = 0; i < 16; ++i) {
        if ((mask >> i & 1u) == 0) {
            continue;
        }
        out += " bus->write" + width + "(bus->context,movem_addr,(" + type + ")(" + list_register(i) + "));";
        out += " movem_addr+=" + step;
    }
    out += " }\n";
    return true;
}

// Scc writes 0xFF when the condition holds and 0 otherwise, always as a byte.
bool set_condition(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 1 || in.size != 8) {
        return fail(error, "68K Scc derived operand shape is invalid");
    }
    out += "    { uint32_t scc_value=qz_runtime_m68k_condition(cpu," + std::to_string(in.condition) + "u)?0xFFu:0u;";
    if (!m68k_write_operand(out, in.operands[0], 8, "scc_value", error)) {
        return false;
    }
    out += " }\n";
    return true;
}

// bit_op 0 to 3 give BTST, BCHG, BCLR and BSET. The bit number is taken modulo 32 for the long
// (register) form and modulo 8 for the byte form. Z reflects the tested bit before any change.
bool bit_operation(std::string& out, const Instruction& in, std::string& error) {
    const Operand& number = in.operands[0];
    if (in.operand_count != 2 || (in.size != 8 && in.size != 32) || in.bit_op > 3 ||
        (number.kind != Operand::kImmediate && !is_data_register(number))) {
        return fail(error, "68K bit-operation derived operand shape is invalid");
    }
    out += "    {";
    if (!m68k_read_operand(out, number, 32, "bit_number", error)) {
        return false;
    }
    out += std::string(" uint32_t bit_index=bit_number&") + (in.size == 32 ? "31u;" : "7u;");
    out += " uint32_t bit_mask=1u<<bit_index;";
    const char* z_test =
        " if((bit_value&bit_mask)==0u)cpu->sr|=0x0004u;else cpu->sr=(uint16_t)(cpu->sr&(uint16_t)~0x0004u);";
    // BTST only reads, so it needs no read-modify-write pairing.
    if (in.bit_op == 0) {
        if (!m68k_read_operand(out, in.operands[1], in.size, "bit_value", error)) {
            return false;
        }
        out += z_test;
        out += " }\n";
        return true;
    }
    // The rmw read and write share `bit_address`, so the result is stored where the value was
    // read.
    if (!m68k_read_rmw_operand(out, in.operands[1], in.size, "bit_value", "bit_address", error)) {
        return false;
    }
    out += z_test;
    out += in.bit_op == 1   ? " uint32_t bit_result=bit_value^bit_mask;"
           : in.bit_op == 2 ? " uint32_t bit_result=bit_value&~bit_mask;"
                            : " uint32_t bit_result=bit_value|bit_mask;";
    if (!m68k_write_rmw_operand(out, in.operands[1], in.size, "bit_result", "bit_address", error)) {
        return false;
    }
    out += " }\n";
    return true;
}

// alu_op 0-4 pick ADD, SUB, AND, OR and XOR through `macros`; 5 is CMP, which reads both operands
// and writes nothing. Data-register destinations use plain reads and writes; other destinations
// use the rmw pair with `alu_addr`.
bool binary_alu(std::string& out, const Instruction& in, const char* shape_message, const char* family_message,
                std::string& error) {
    if (in.operand_count != 2 || !valid_width(in.size)) {
        return fail(error, shape_message);
    }
    if (in.alu_op > 5) {
        return fail(error, family_message);
    }
    const std::string mask = mask_of(in.size);
    const std::string sign = sign_of(in.size);
    const Operand& dst = in.operands[1];
    out += "    {";
    if (!m68k_read_operand(out, in.operands[0], in.size, "alu_src", error)) {
        return false;
    }
    if (in.alu_op == 5) {
        if (!m68k_read_operand(out, dst, in.size, "alu_dst", error)) {
            return false;
        }
        out += " QZ_M68K_CMP(cpu,alu_dst,alu_src," + mask + "," + sign + ");";
        out += " }\n";
        return true;
    }
    const bool plain = dst.kind == Operand::kDataRegister;
    if (plain ? !m68k_read_operand(out, dst, in.size, "alu_dst", error)
              : !m68k_read_rmw_operand(out, dst, in.size, "alu_dst", "alu_addr", error)) {
        return false;
    }
    static const char* const macros[] = {"QZ_M68K_ADD", "QZ_M68K_SUB", "QZ_M68K_AND", "QZ_M68K_OR", "QZ_M68K_XOR"};
    out += std::string(" uint32_t alu_result;") + macros[in.alu_op] + "(cpu,alu_dst,alu_src," + mask + "," + sign +
           ",alu_result);";
    if (plain ? !m68k_write_operand(out, dst, in.size, "alu_result", error)
              : !m68k_write_rmw_operand(out, dst, in.size, "alu_result", "alu_addr", error)) {
        return false;
    }
    out += " }\n";
    return true;
}

bool immediate_alu(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 2 || in.size == 0 || in.operands[0].kind != Operand::kImmediate) {
        return fail(error, "68K immediate ALU derived operand shape is invalid");
    }
    const Operand& dst = in.operands[1];
    // ANDI, ORI and EORI to SR or CCR are handled here (alu_op 2, 3, 4). The full-SR form needs
    // word size and the CCR form byte size.
    if (dst.kind == Operand::kStatusRegister) {
        const char* op = in.alu_op == 2 ? "&" : in.alu_op == 3 ? "|" : in.alu_op == 4 ? "^" : nullptr;
        if (op == nullptr || dst.value > 1 || (dst.value == 1 && in.size != 16) || (dst.value == 0 && in.size != 8)) {
            return fail(error, "68K immediate status-register operation is invalid");
        }
        // Only the bits the 68000 implements can be set: T, S, the mask and X N Z V C.
        if (dst.value == 1) {
            // The SR is trimmed to the 68000's implemented bits after the operation: ORI
            // #0x0700,SR gives (sr|0x0700)&0xA71F.
            out += std::string("    cpu->sr=(uint16_t)((cpu->sr ") + op + " " +
                   m68k_literal(in.operands[0].value & 0xFFFFu) + ") & 0xA71Fu);\n";
        } else {
            // The CCR form changes only the low five bits and keeps the high byte.
            out += std::string("    cpu->sr=(uint16_t)((cpu->sr & 0xFF00u) | (((cpu->sr & 0x00FFu) ") + op + " " +
                   m68k_literal(in.operands[0].value & 0xFFu) + ") & 0x001Fu));\n";
        }
        return true;
    }
    if (in.alu_op > 5) {
        return fail(error, "68K immediate ALU semantic family is invalid");
    }
    // Every other destination goes through binary_alu with this family's messages.
    return binary_alu(out, in, "68K immediate ALU derived operand shape is invalid",
                      "68K immediate ALU semantic family is invalid", error);
}

// ADDQ/SUBQ take an immediate from 1 to 8; alu_op 0 adds and 1 subtracts.
bool quick_alu(std::string& out, const Instruction& in, std::string& error) {
    const Operand& src = in.operands[0];
    if (in.operand_count != 2 || !valid_width(in.size) || src.kind != Operand::kImmediate || src.value < 1 ||
        src.value > 8 || in.alu_op > 1) {
        return fail(error, "68K quick ALU derived operand shape is invalid");
    }
    const Operand& dst = in.operands[1];
    const std::string value = m68k_literal(src.value);
    // An address-register destination changes all 32 bits whatever the size and sets no flags,
    // e.g. SUBQ.W #1,A0 still subtracts from the full register. The byte size is rejected.
    if (dst.kind == Operand::kAddressRegister) {
        if (in.size == 8 || dst.reg > 7) {
            return fail(error, "68K quick address-register operation is invalid");
        }
        const std::string an = a(dst.reg);
        out += "    " + an + "=(uint32_t)(" + an + (in.alu_op == 0 ? "+" : "-") + value + ");\n";
        return true;
    }
    const bool plain = dst.kind == Operand::kDataRegister;
    out += "    {";
    if (plain ? !m68k_read_operand(out, dst, in.size, "quick_dst", error)
              : !m68k_read_rmw_operand(out, dst, in.size, "quick_dst", "quick_addr", error)) {
        return false;
    }
    out += std::string(" uint32_t quick_result;") + (in.alu_op == 0 ? "QZ_M68K_ADD" : "QZ_M68K_SUB") +
           "(cpu,quick_dst," + value + "," + mask_of(in.size) + "," + sign_of(in.size) + ",quick_result);";
    if (plain ? !m68k_write_operand(out, dst, in.size, "quick_result", error)
              : !m68k_write_rmw_operand(out, dst, in.size, "quick_result", "quick_addr", error)) {
        return false;
    }
    out += " }\n";
    return true;
}

// ABCD (alu_op 0) and SBCD (alu_op 1) on data registers only. The runtime gets the low bytes, and
// its result replaces just the low byte of the destination.
bool decimal(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 2 || in.size != 8 || !is_data_register(in.operands[0]) ||
        !is_data_register(in.operands[1]) || in.alu_op > 1) {
        return fail(error, "68K decimal BCD derived operand shape is invalid");
    }
    const std::string dst = d(in.operands[1].reg);
    out += std::string("    { uint32_t bcd=") + (in.alu_op == 0 ? "qz_runtime_m68k_abcd8" : "qz_runtime_m68k_sbcd8") +
           "(cpu," + dst + "&0xFFu," + d(in.operands[0].reg) + "&0xFFu); " + dst + "=(" + dst +
           "&0xFFFFFF00u)|(bcd&0xFFu); }\n";
    return true;
}

// Only the data-register form of EXG is accepted.
bool exchange(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 2 || in.size != 32 || !is_data_register(in.operands[0]) ||
        !is_data_register(in.operands[1])) {
        return fail(error, "68K EXG derived operand shape is invalid");
    }
    const std::string first = d(in.operands[0].reg);
    const std::string second = d(in.operands[1].reg);
    out += "    { uint32_t swap=" + first + "; " + first + "=" + second + "; " + second + "=swap; }\n";
    return true;
}

bool nop(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 0) {
        return fail(error, "68K NOP derived operand shape is invalid");
    }
    // An empty statement is emitted, so NOP still produces a line.
    out += "    (void)0;\n";
    return true;
}

// unary_op 0 is NEG, emitted as 0 minus the value through the SUB macro so the flags follow
// subtraction. unary_op 1 is NOT, with logic flags on the masked complement.
bool unary(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 1 || !valid_width(in.size)) {
        return fail(error, "68K unary ALU derived operand shape is invalid");
    }
    if (in.unary_op > 1) {
        return fail(error, "68K unary ALU semantic family is invalid");
    }
    const Operand& operand = in.operands[0];
    const bool plain = operand.kind == Operand::kDataRegister;
    const std::string mask = mask_of(in.size);
    const std::string sign = sign_of(in.size);
    out += "    {";
    if (plain ? !m68k_read_operand(out, operand, in.size, "unary_value", error)
              : !m68k_read_rmw_operand(out, operand, in.size, "unary_value", "unary_addr", error)) {
        return false;
    }
    if (in.unary_op == 0) {
        out += " uint32_t unary_result;QZ_M68K_SUB(cpu,0u,unary_value," + mask + "," + sign + ",unary_result);";
    } else {
        out += " uint32_t unary_result=(~unary_value)&" + mask + ";";
        out += " QZ_M68K_LOGIC_FLAGS(cpu,unary_result," + mask + "," + sign + ");";
    }
    if (plain ? !m68k_write_operand(out, operand, in.size, "unary_result", error)
              : !m68k_write_rmw_operand(out, operand, in.size, "unary_result", "unary_addr", error)) {
        return false;
    }
    out += " }\n";
    return true;
}

bool extend(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 1 || !is_data_register(in.operands[0]) || (in.size != 16 && in.size != 32)) {
        return fail(error, "68K EXT derived operand shape is invalid");
    }
    const std::string dn = d(in.operands[0].reg);
    // EXT.W sign-extends the low byte into the low word and keeps the upper half: d0 = 0x12340080
    // becomes 0x1234FF80. EXT.L sign-extends the low word into all 32 bits.
    if (in.size == 16) {
        out += "    { uint32_t ext=(uint32_t)(uint16_t)(int16_t)(int8_t)(" + dn + "&0xFFu); " + dn + "=(" + dn +
               "&0xFFFF0000u)|(ext&0xFFFFu); QZ_M68K_LOGIC_FLAGS(cpu,ext,0xFFFFu,0x8000u); }\n";
    } else {
        out += "    { uint32_t ext=(uint32_t)(int32_t)(int16_t)(uint16_t)(" + dn + "&0xFFFFu); " + dn +
               "=ext; QZ_M68K_LOGIC_FLAGS(cpu,ext,0xFFFFFFFFu,0x80000000u); }\n";
    }
    return true;
}

bool swap(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 1 || in.size != 32 || !is_data_register(in.operands[0])) {
        return fail(error, "68K SWAP derived operand shape is invalid");
    }
    const std::string dn = d(in.operands[0].reg);
    out += "    " + dn + "=qz_runtime_m68k_swap(cpu," + dn + ");\n";
    return true;
}

// Only data-register destinations are accepted. The count is an immediate or a data register, read
// at 32 bits; the helper receives the width.
bool shift(std::string& out, const Instruction& in, std::string& error) {
    const Operand& count = in.operands[0];
    if (in.operand_count != 2 || !valid_width(in.size) || !is_data_register(in.operands[1]) ||
        (count.kind != Operand::kImmediate && count.kind != Operand::kDataRegister)) {
        return fail(error, "68K shift derived operand shape is invalid");
    }
    if (count.kind == Operand::kDataRegister && count.reg > 7) {
        return fail(error, "68K shift count register is invalid");
    }
    // shift_op indexes this table: 0 asr, 1 asl, 2 lsr, 3 lsl, 4 ror, 5 rol, 6 roxl.
    static const char* const helpers[] = {"qz_runtime_m68k_asr", "qz_runtime_m68k_asl", "qz_runtime_m68k_lsr",
                                          "qz_runtime_m68k_lsl", "qz_runtime_m68k_ror", "qz_runtime_m68k_rol",
                                          "qz_runtime_m68k_roxl"};
    if (in.shift_op > 6) {
        return fail(error, "68K shift semantic family is invalid");
    }
    out += "    {";
    if (!m68k_read_operand(out, in.operands[1], in.size, "shift_value", error) ||
        !m68k_read_operand(out, count, 32, "shift_count", error)) {
        return false;
    }
    out += std::string(" uint32_t shift_result=") + helpers[in.shift_op] + "(cpu,shift_value,shift_count," +
           std::to_string(in.size) + "u);";
    if (!m68k_write_operand(out, in.operands[1], in.size, "shift_result", error)) {
        return false;
    }
    out += " }\n";
    return true;
}

// muldiv_op 0-3 give MULU, MULS, DIVU and DIVS, all with a 16-bit source.
bool multiply_divide(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 2 || in.size != 16 || !is_data_register(in.operands[1]) || in.muldiv_op > 3) {
        return fail(error, "68K multiply/divide derived operand shape is invalid");
    }
    const std::string dn = d(in.operands[1].reg);
    // Division by zero stacks the address of the next instruction (vector 5), unlike the privilege
    // violation in move_usp.
    const std::uint32_t next = in.pc + in.length;
    out += "    {";
    if (!m68k_read_operand(out, in.operands[0], 16, "muldiv_src", error)) {
        return false;
    }
    // On a division by zero and on an overflowing quotient the 68000 clears C.
    const std::string divide_by_zero =
        enter_exception_text(5, next, "div_status", "cpu->sr=(uint16_t)(cpu->sr&0xFFFEu);");
    switch (in.muldiv_op) {
    case 0:
        // MULU multiplies the low words of both operands into a 32-bit result.
        out += " " + dn + "=(uint32_t)(uint16_t)muldiv_src*(uint32_t)(uint16_t)" + dn + ";";
        out += " QZ_M68K_LOGIC_FLAGS(cpu," + dn + ",0xFFFFFFFFu,0x80000000u);";
        break;
    case 1:
        out += " " + dn + "=(uint32_t)((int32_t)(int16_t)(uint16_t)muldiv_src*(int32_t)(int16_t)(uint16_t)" + dn + ");";
        out += " QZ_M68K_LOGIC_FLAGS(cpu," + dn + ",0xFFFFFFFFu,0x80000000u);";
        break;
    case 2:
        // DIVU divides all 32 bits by the 16-bit divisor. The remainder goes in the high word and
        // the quotient in the low word: 100000 / 3 gives d = 0x00018235.
        out += " uint32_t divisor=(uint32_t)(uint16_t)muldiv_src;";
        out += " if(divisor==0u)" + divide_by_zero;
        out += " uint32_t quotient=" + dn + "/divisor;";
        out += " uint32_t remainder=" + dn + "%divisor;";
        // A quotient above 0xFFFF sets V, clears C and leaves the register unchanged, e.g.
        // 0x00100000 / 1.
        out += " if(quotient>0xFFFFu)cpu->sr=(uint16_t)((cpu->sr&0xFFFEu)|0x0002u);else{" + dn +
               "=(remainder<<16u)|(quotient&0xFFFFu);QZ_M68K_LOGIC_FLAGS(cpu,quotient,0xFFFFu,0x8000u);}";
        break;
    default:
        out += " int32_t divisor=(int32_t)(int16_t)(uint16_t)muldiv_src;";
        out += " if(divisor==0)" + divide_by_zero;
        // The 64-bit arithmetic keeps the quotient from overflowing in C for -2147483648 / -1,
        // which then fails the range test below. C truncation gives the remainder the dividend's
        // sign: -7 / 2 gives quotient -3 and remainder -1, so d = 0xFFFFFFFD.
        out += " int64_t dividend=(int64_t)(int32_t)" + dn + ";";
        out += " int64_t quotient=dividend/(int64_t)divisor;";
        out += " int64_t remainder=dividend%(int64_t)divisor;";
        out += " if(quotient<-32768||quotient>32767)cpu->sr=(uint16_t)((cpu->sr&0xFFFEu)|0x0002u);else{" + dn +
               "=((uint32_t)(uint16_t)remainder<<16u)|(uint32_t)(uint16_t)quotient;";
        out += "QZ_M68K_LOGIC_FLAGS(cpu,(uint32_t)(uint16_t)quotient,0xFFFFu,0x8000u);}";
        break;
    }
    out += " }\n";
    return true;
}

bool move_quick(std::string& out, const Instruction& in, std::string& error) {
    if (in.operand_count != 2 || in.operands[0].kind != Operand::kImmediate || !is_data_register(in.operands[1])) {
        return fail(error, "68K MOVEQ derived operand shape is invalid");
    }
    // Only the immediate's low byte is passed to the macro, and its result replaces the whole data
    // register.
    out += "    { uint32_t v;QZ_M68K_MOVEQ(cpu," + m68k_literal(in.operands[0].value & 0xFFu) + ",v); " +
           d(in.operands[1].reg) + "=v; }\n";
    return true;
}

}  // namespace

// The test relies on the enum order: every family value up to kMultiplyDivide, plus kMoveQuick,
// counts as data processing.
bool m68k_is_data_family(std::uint8_t family) {
    return family <= Instruction::kMultiplyDivide || family == Instruction::kMoveQuick;
}

// Any other family (for example control flow) fails with an error instead of emitting text.
bool translate_m68k_data_instruction(std::string& out, const Instruction& in, std::string& error) {
    switch (in.family) {
    case Instruction::kMove: return move(out, in, error);
    case Instruction::kMoveAddress: return move_address(out, in, error);
    case Instruction::kMoveStatus: return move_status(out, in, error);
    case Instruction::kMoveUsp: return move_usp(out, in, error);
    case Instruction::kAddressAlu: return address_alu(out, in, error);
    case Instruction::kLea: return lea(out, in, error);
    case Instruction::kMovem: return movem(out, in, error);
    case Instruction::kSetCondition: return set_condition(out, in, error);
    case Instruction::kBitOperation: return bit_operation(out, in, error);
    case Instruction::kImmediateAlu: return immediate_alu(out, in, error);
    case Instruction::kBinaryAlu:
        return binary_alu(out, in, "68K binary ALU derived operand shape is invalid",
                          "68K binary ALU semantic family is invalid", error);
    case Instruction::kQuickAlu: return quick_alu(out, in, error);
    case Instruction::kDecimal: return decimal(out, in, error);
    case Instruction::kExchange: return exchange(out, in, error);
    case Instruction::kNop: return nop(out, in, error);
    case Instruction::kUnary: return unary(out, in, error);
    case Instruction::kExtend: return extend(out, in, error);
    case Instruction::kSwap: return swap(out, in, error);
    case Instruction::kShift: return shift(out, in, error);
    case Instruction::kMultiplyDivide: return multiply_divide(out, in, error);
    case Instruction::kMoveQuick: return move_quick(out, in, error);
    default: return fail(error, "68K instruction family is not a data-processing family");
    }
}

}  // namespace tolmo::bootstrap
