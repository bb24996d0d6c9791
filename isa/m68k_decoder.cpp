#include "isa/m68k_decoder.hpp"

#include <array>
#include <cstdio>
#include <iterator>

#include "base/byte_order.hpp"

namespace tolmo::bootstrap {
namespace {

using Operand = M68kDerivedOperand;
using Instruction = M68kDerivedInstruction;

// Reads the big-endian word at guest address `address` when both of its bytes lie in the image.
bool read_word(std::span<const std::uint8_t> image, std::uint32_t base, std::uint64_t address, std::uint16_t& word) {
    if (address < base) {
        return false;
    }
    const std::uint64_t offset = address - base;
    if (offset + 2 > image.size()) {
        return false;
    }
    word = load_be16(image.data() + offset);
    return true;
}

// The same for the big-endian long at `address`: all four bytes must lie in the image.
bool read_long(std::span<const std::uint8_t> image, std::uint32_t base, std::uint64_t address, std::uint32_t& value) {
    if (address < base) {
        return false;
    }
    const std::uint64_t offset = address - base;
    if (offset + 4 > image.size()) {
        return false;
    }
    value = load_be32(image.data() + offset);
    return true;
}

std::uint32_t sign_extend_word(std::uint16_t word) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(word)));
}

bool data_alterable(std::uint32_t mode, std::uint32_t reg) {
    return mode == 0 || (mode >= 2 && mode <= 6) || (mode == 7 && reg <= 1);
}

bool control_mode(std::uint32_t mode, std::uint32_t reg) {
    return mode == 2 || mode == 5 || mode == 6 || (mode == 7 && reg <= 3);
}

Operand data_register(std::uint32_t reg, std::uint8_t width) {
    Operand operand;
    operand.kind = Operand::kDataRegister;
    operand.reg = static_cast<std::uint8_t>(reg & 7);
    operand.width = width;
    return operand;
}

Operand address_register(std::uint32_t reg) {
    Operand operand;
    operand.kind = Operand::kAddressRegister;
    operand.reg = static_cast<std::uint8_t>(reg & 7);
    operand.width = 32;
    return operand;
}

Operand immediate(std::uint32_t value, std::uint8_t width) {
    Operand operand;
    operand.kind = Operand::kImmediate;
    operand.value = value;
    operand.width = width;
    return operand;
}

Operand status_register(std::uint32_t selector, std::uint8_t width) {
    Operand operand;
    operand.kind = Operand::kStatusRegister;
    operand.value = selector;
    operand.width = width;
    return operand;
}

Operand register_list(std::uint16_t mask, std::uint8_t width) {
    Operand operand;
    operand.kind = Operand::kRegisterList;
    operand.value = mask;
    operand.width = width;
    return operand;
}

std::uint8_t size_from_field(std::uint32_t field) {
    return field == 0 ? 8 : (field == 1 ? 16 : 32);
}

// The count of ADDQ, SUBQ and the immediate shifts: 0 encodes 8.
std::uint32_t quick_count(std::uint32_t rx) {
    return rx == 0 ? 8 : rx;
}

std::string unsupported_message(std::uint16_t opcode, std::uint32_t pc) {
    char text[96];
    std::snprintf(text, sizeof text, "unsupported 68K opcode 0x%04X at 0x%08X during local derivation",
                  static_cast<unsigned>(opcode), static_cast<unsigned>(pc));
    return text;
}

}  // namespace

bool decode_m68k_effective_address(std::span<const std::uint8_t> image, std::uint32_t base, std::uint32_t pc,
                                   std::uint32_t& cursor, std::uint32_t mode, std::uint32_t reg, std::uint8_t width,
                                   M68kDerivedOperand& operand, std::string& error) {
    operand = M68kDerivedOperand{};
    operand.width = width;
    const auto reg8 = static_cast<std::uint8_t>(reg & 7);
    std::uint16_t word = 0;
    switch (mode) {
    case 0:
        operand.kind = Operand::kDataRegister;
        operand.reg = reg8;
        return true;
    case 1:
        operand.kind = Operand::kAddressRegister;
        operand.reg = reg8;
        return true;
    case 2:
        operand.kind = Operand::kAddressIndirect;
        operand.reg = reg8;
        return true;
    case 3:
        operand.kind = Operand::kAddressIndirect;
        operand.reg = reg8;
        operand.post_increment = true;
        return true;
    case 4:
        operand.kind = Operand::kPreDecrement;
        operand.reg = reg8;
        return true;
    case 5:
        if (!read_word(image, base, cursor, word)) {
            error = "truncated 68K displacement effective address";
            return false;
        }
        operand.kind = Operand::kDisplacement;
        operand.reg = reg8;
        operand.displacement = static_cast<std::int16_t>(word);
        cursor += 2;
        return true;
    case 6:
        if (!read_word(image, base, cursor, word)) {
            error = "truncated 68K indexed effective address";
            return false;
        }
        operand.kind = Operand::kIndexed;
        operand.reg = reg8;
        break;
    case 7:
        switch (reg) {
        case 0:
            if (!read_word(image, base, cursor, word)) {
                error = "truncated 68K absolute.W effective address";
                return false;
            }
            operand.kind = Operand::kAbsolute;
            operand.value = sign_extend_word(word);
            cursor += 2;
            return true;
        case 1: {
            std::uint32_t value = 0;
            if (!read_long(image, base, cursor, value)) {
                error = "truncated 68K absolute.L effective address";
                return false;
            }
            operand.kind = Operand::kAbsolute;
            operand.value = value;
            cursor += 4;
            return true;
        }
        case 2:
            if (!read_word(image, base, cursor, word)) {
                error = "truncated 68K PC-relative effective address";
                return false;
            }
            operand.kind = Operand::kDisplacement;
            operand.pc_relative = true;
            operand.displacement = static_cast<std::int16_t>(word);
            operand.value = cursor + sign_extend_word(word);
            cursor += 2;
            return true;
        case 3:
            if (!read_word(image, base, cursor, word)) {
                error = "truncated 68K PC-indexed effective address";
                return false;
            }
            operand.kind = Operand::kIndexed;
            operand.pc_relative = true;
            operand.value = cursor;
            break;
        case 4:
            operand.kind = Operand::kImmediate;
            if (width == 8 || width == 16) {
                if (!read_word(image, base, cursor, word)) {
                    error = "truncated 68K immediate effective address";
                    return false;
                }
                operand.value = width == 8 ? (word & 0xFFu) : word;
                cursor += 2;
                return true;
            }
            if (width == 32) {
                std::uint32_t value = 0;
                if (!read_long(image, base, cursor, value)) {
                    error = "truncated 68K long immediate effective address";
                    return false;
                }
                operand.value = value;
                cursor += 4;
                return true;
            }
            error = "68K immediate effective address has invalid width";
            return false;
        default: error = "unsupported 68K mode-7 effective address"; return false;
        }
        break;
    default: error = "unsupported 68K mode-7 effective address"; return false;
    }
    // The indexed forms, d8(An,Xn) and d8(PC,Xn): brief extension word, bits 8-10 ignored.
    operand.displacement = static_cast<std::int8_t>(word & 0xFF);
    operand.index_reg = static_cast<std::uint8_t>((word >> 12) & 7);
    operand.index_is_address = (word & 0x8000) != 0;
    operand.index_long = (word & 0x0800) != 0;
    cursor += 2;
    return true;
}
namespace {

// One instruction being decoded: its opcode fields, where the next extension word lies, and where the
// record and any message go. Every family function fills `in` and returns finish(), or returns false
// with the message in `error`.
struct Decoding {
    std::span<const std::uint8_t> image;
    std::uint32_t base;
    std::uint32_t pc;
    std::uint16_t op;
    Instruction& in;
    std::string& error;
    std::uint32_t cursor = pc + 2;

    std::uint32_t line() const { return op >> 12; }
    std::uint32_t hi() const { return op >> 8; }
    std::uint32_t mode() const { return (op >> 3) & 7; }
    std::uint32_t reg() const { return op & 7; }
    std::uint32_t rx() const { return (op >> 9) & 7; }
    std::uint32_t opmode() const { return (op >> 6) & 7; }
    std::uint32_t size_field() const { return (op >> 6) & 3; }
    std::uint32_t cc() const { return (op >> 8) & 15; }

    // Decodes the effective address of (m, r) at `width` into operand slot `slot`.
    bool ea(int slot, std::uint32_t m, std::uint32_t r, std::uint8_t width) {
        return decode_m68k_effective_address(image, base, pc, cursor, m, r, width, in.operands[slot], error);
    }
    // The word after the opcode, for the forms whose extension word is no effective address; on
    // success the cursor lies past it.
    bool extension_word(std::uint16_t& word, const char* truncated) {
        if (!read_word(image, base, std::uint64_t{pc} + 2, word)) return fail(truncated);
        cursor = pc + 4;
        return true;
    }
    bool fail(const char* message) {
        error = message;
        return false;
    }
    bool unsupported() {
        error = unsupported_message(op, pc);
        return false;
    }
    bool finish() {
        in.length = static_cast<std::uint8_t>(cursor - pc);
        return true;
    }
    // The effective address of bits 0-5, whose extension words come last, into slot `slot`; then
    // finish().
    bool finish_with_ea(int slot, std::uint8_t width) { return ea(slot, mode(), reg(), width) && finish(); }
};

// ORI, ANDI, EORI to CCR and to SR.
bool decode_status_immediate(Decoding& d) {
    std::uint16_t word = 0;
    if (!d.extension_word(word, "truncated 68K immediate status-register operation")) return false;
    d.in.family = Instruction::kImmediateAlu;
    d.in.alu_op = d.hi() == 0x00 ? 3 : (d.hi() == 0x02 ? 2 : 4);
    d.in.operand_count = 2;
    if ((d.op & 0x00C0) == 0) {
        d.in.size = 8;
        d.in.operands[0] = immediate(word & 0xFFu, 8);
        d.in.operands[1] = status_register(0, 8);
    } else {
        d.in.size = 16;
        d.in.operands[0] = immediate(word, 16);
        d.in.operands[1] = status_register(1, 16);
    }
    return d.finish();
}

// ORI, ANDI, SUBI, ADDI, EORI, CMPI: the ALU operation by bits 9-11.
bool decode_immediate_alu(Decoding& d) {
    static constexpr std::uint8_t kAluOp[8] = {3, 2, 1, 0, 0, 4, 5, 0};
    d.in.alu_op = kAluOp[d.hi() >> 1];
    d.in.family = Instruction::kImmediateAlu;
    d.in.size = size_from_field(d.size_field());
    d.in.operand_count = 2;
    return d.ea(0, 7, 4, d.in.size) && d.finish_with_ea(1, d.in.size);
}

// The immediate ALU takes a data-alterable destination at byte, word or long size; every other
// word of its lines belongs to a later row.
bool immediate_alu_fits(std::uint16_t op) {
    const std::uint32_t mode = (op >> 3) & 7;
    return ((op >> 6) & 3) != 3 && mode != 1 && data_alterable(mode, op & 7);
}

// SBCD and ABCD between data registers.
bool decode_decimal(Decoding& d) {
    d.in.family = Instruction::kDecimal;
    d.in.alu_op = d.line() == 0xC ? 0 : 1;
    d.in.size = 8;
    d.in.operand_count = 2;
    d.in.operands[0] = data_register(d.reg(), 8);
    d.in.operands[1] = data_register(d.rx(), 8);
    return d.finish();
}

// EXG between data registers.
bool decode_exchange(Decoding& d) {
    d.in.family = Instruction::kExchange;
    d.in.size = 32;
    d.in.operand_count = 2;
    d.in.operands[0] = data_register(d.reg(), 32);
    d.in.operands[1] = data_register(d.rx(), 32);
    return d.finish();
}

// The binary forms of lines 8, 9, B, C and D at byte, word or long size: <ea> to Dn for the opmodes
// 0-2, Dn to <ea> for 4-6. In the second direction the register modes encode other instructions
// (ADDX, SUBX, CMPM, ABCD, SBCD, EXG) and a PC-relative or immediate destination does not exist.
bool decode_binary_alu(Decoding& d, std::uint8_t to_register_op, std::uint8_t to_memory_op) {
    d.in.family = Instruction::kBinaryAlu;
    d.in.size = size_from_field(d.size_field());
    d.in.operand_count = 2;
    if (d.opmode() <= 2) {
        d.in.alu_op = to_register_op;
        if (!d.ea(0, d.mode(), d.reg(), d.in.size)) return false;
        d.in.operands[1] = data_register(d.rx(), d.in.size);
        return d.finish();
    }
    if (d.mode() == 0 || d.mode() == 1 || (d.mode() == 7 && d.reg() >= 2)) return d.unsupported();
    d.in.alu_op = to_memory_op;
    d.in.operands[0] = data_register(d.rx(), d.in.size);
    return d.finish_with_ea(1, d.in.size);
}

// SUB, CMP/EOR, ADD and their address forms SUBA, CMPA, ADDA.
bool decode_arithmetic(Decoding& d) {
    const std::uint8_t by_line = d.line() == 0x9 ? 1 : (d.line() == 0xB ? 5 : 0);
    if (d.opmode() == 3 || d.opmode() == 7) {
        if (d.mode() == 7 && d.reg() > 4) return d.fail("68K address-ALU source effective address is invalid");
        d.in.family = Instruction::kAddressAlu;
        d.in.size = d.opmode() == 3 ? 16 : 32;
        d.in.alu_op = by_line;
        d.in.operand_count = 2;
        if (!d.ea(0, d.mode(), d.reg(), d.in.size)) return false;
        d.in.operands[1] = address_register(d.rx());
        return d.finish();
    }
    // EOR Dn,Dn: on line B the Dn-to-<ea> direction takes a data register as its destination.
    if (d.line() == 0xB && d.opmode() > 2 && d.mode() == 0) {
        d.in.family = Instruction::kBinaryAlu;
        d.in.size = size_from_field(d.size_field());
        d.in.operand_count = 2;
        d.in.alu_op = 4;
        d.in.operands[0] = data_register(d.rx(), d.in.size);
        d.in.operands[1] = data_register(d.reg(), d.in.size);
        return d.finish();
    }
    return decode_binary_alu(d, by_line, d.line() == 0xB ? 4 : by_line);
}

// OR, DIVU/DIVS, AND, MULU/MULS.
bool decode_logic_multiply(Decoding& d) {
    if (d.opmode() == 3 || d.opmode() == 7) {
        if (d.mode() == 1 || (d.mode() == 7 && d.reg() > 4))
            return d.fail("68K multiply/divide source effective address is invalid");
        d.in.family = Instruction::kMultiplyDivide;
        if (d.line() == 0xC)
            d.in.muldiv_op = d.opmode() == 3 ? 0 : 1;
        else
            d.in.muldiv_op = d.opmode() == 3 ? 2 : 3;
        d.in.size = 16;
        d.in.operand_count = 2;
        if (!d.ea(0, d.mode(), d.reg(), 16)) return false;
        d.in.operands[1] = data_register(d.rx(), 32);
        return d.finish();
    }
    const std::uint8_t alu_op = d.line() == 0xC ? 2 : 3;
    return decode_binary_alu(d, alu_op, alu_op);
}

// MOVE and MOVEA: the size by line, the destination in bits 6-11 with mode and register swapped.
bool decode_move(Decoding& d) {
    const std::uint32_t line = d.line();
    const std::uint8_t size = line == 0x1 ? 8 : (line == 0x2 ? 32 : 16);
    d.in.size = size;
    d.in.operand_count = 2;
    if (line != 0x1 && d.opmode() == 1) {
        if (d.mode() == 7 && d.reg() > 4) return d.fail("68K MOVEA source effective address is invalid");
        d.in.family = Instruction::kMoveAddress;
        if (!d.ea(0, d.mode(), d.reg(), size)) return false;
        d.in.operands[1] = address_register(d.rx());
        return d.finish();
    }
    if ((line == 0x1 && d.mode() == 1) || (d.mode() == 7 && d.reg() > 4))
        return d.fail("68K MOVE source effective address is invalid");
    if (d.opmode() == 1 || (d.opmode() == 7 && d.rx() >= 2))
        return d.fail("68K MOVE destination effective address is not writable");
    d.in.family = Instruction::kMove;
    if (!d.ea(0, d.mode(), d.reg(), size) || !d.ea(1, d.opmode(), d.rx(), size)) return false;
    return d.finish();
}

// MOVE from SR.
bool decode_move_from_sr(Decoding& d) {
    if (!data_alterable(d.mode(), d.reg())) return d.fail("68K MOVE from SR destination is invalid");
    d.in.family = Instruction::kMoveStatus;
    d.in.size = 16;
    d.in.operand_count = 2;
    d.in.operands[0] = status_register(1, 16);
    return d.finish_with_ea(1, 16);
}

// MOVE to CCR, MOVE to SR.
bool decode_move_to_status(Decoding& d) {
    if (d.mode() == 1 || (d.mode() == 7 && d.reg() > 4)) return d.fail("68K MOVE to status-register source is invalid");
    d.in.family = Instruction::kMoveStatus;
    d.in.size = 16;
    d.in.operand_count = 2;
    if (!d.ea(0, d.mode(), d.reg(), 16)) return false;
    d.in.operands[1] = (d.op & 0xFFC0) == 0x44C0 ? status_register(0, 8) : status_register(1, 16);
    return d.finish();
}

// ADDQ, SUBQ.
bool decode_quick_alu(Decoding& d) {
    if ((d.size_field() == 0 && d.mode() == 1) || (d.mode() == 7 && d.reg() >= 2))
        return d.fail("68K ADDQ/SUBQ destination is invalid");
    d.in.family = Instruction::kQuickAlu;
    d.in.alu_op = (d.op >> 8) & 1;
    d.in.size = size_from_field(d.size_field());
    d.in.operand_count = 2;
    d.in.operands[0] = immediate(quick_count(d.rx()), d.in.size);
    return d.finish_with_ea(1, d.in.size);
}

// Scc.
bool decode_set_condition(Decoding& d) {
    if (!data_alterable(d.mode(), d.reg())) return d.fail("68K Scc destination is invalid");
    d.in.family = Instruction::kSetCondition;
    d.in.condition = static_cast<std::uint8_t>(d.cc());
    d.in.size = 8;
    d.in.operand_count = 1;
    return d.finish_with_ea(0, 8);
}

// CLR, as MOVE of the immediate 0.
bool decode_clear(Decoding& d) {
    if (!data_alterable(d.mode(), d.reg())) return d.fail("68K CLR destination is invalid");
    d.in.family = Instruction::kMove;
    d.in.size = size_from_field(d.size_field());
    d.in.operand_count = 2;
    d.in.operands[0] = immediate(0, d.in.size);
    return d.finish_with_ea(1, d.in.size);
}

// MOVE USP.
bool decode_move_usp(Decoding& d) {
    d.in.family = Instruction::kMoveUsp;
    d.in.size = 32;
    d.in.operand_count = 2;
    d.in.operands[0] = address_register(d.reg());
    d.in.operands[1] = status_register((d.op >> 3) & 1, 32);
    return d.finish();
}

// NOP.
bool decode_nop(Decoding& d) {
    d.in.family = Instruction::kNop;
    return d.finish();
}

// TST, as CMP of the immediate 0.
bool decode_test(Decoding& d) {
    if (!data_alterable(d.mode(), d.reg())) return d.fail("68K TST effective address is invalid");
    d.in.family = Instruction::kBinaryAlu;
    d.in.alu_op = 5;
    d.in.size = size_from_field(d.size_field());
    d.in.operand_count = 2;
    d.in.operands[0] = immediate(0, d.in.size);
    return d.finish_with_ea(1, d.in.size);
}

// NEG, NOT.
bool decode_unary(Decoding& d) {
    if (!data_alterable(d.mode(), d.reg())) return d.fail("68K unary destination is invalid");
    d.in.family = Instruction::kUnary;
    d.in.unary_op = d.hi() == 0x44 ? 0 : 1;
    d.in.size = size_from_field(d.size_field());
    d.in.operand_count = 1;
    return d.finish_with_ea(0, d.in.size);
}

// EXT and MOVEM, which share their opcode bits: EXT is the register-to-memory direction on a data
// register.
bool decode_extend_movem(Decoding& d) {
    const bool to_registers = (d.op & 0x0400) != 0;
    const std::uint8_t width = (d.op & 0x0040) != 0 ? 32 : 16;
    const std::uint32_t mode = d.mode();
    const std::uint32_t reg = d.reg();
    if (mode == 0 && !to_registers) {
        d.in.family = Instruction::kExtend;
        d.in.size = width;
        d.in.operand_count = 1;
        d.in.operands[0] = data_register(reg, width);
        return d.finish();
    }
    if (mode == 0 || mode == 1) return d.unsupported();
    const bool valid = to_registers ? (mode == 2 || mode == 3 || mode == 5 || mode == 6 || (mode == 7 && reg <= 3))
                                    : (mode == 2 || mode == 4 || mode == 5 || mode == 6 || (mode == 7 && reg <= 1));
    if (!valid) return d.fail("68K MOVEM effective address/direction combination is invalid");
    std::uint16_t mask = 0;
    if (!d.extension_word(mask, "truncated MOVEM register mask during local derivation")) return false;
    d.in.family = Instruction::kMovem;
    d.in.size = width;
    d.in.operand_count = 2;
    const int ea_slot = to_registers ? 0 : 1;
    if (!d.ea(ea_slot, mode, reg, width)) return false;
    d.in.operands[1 - ea_slot] = register_list(mask, width);
    return d.finish();
}

// SWAP.
bool decode_swap(Decoding& d) {
    d.in.family = Instruction::kSwap;
    d.in.size = 32;
    d.in.operand_count = 1;
    d.in.operands[0] = data_register(d.reg(), 32);
    return d.finish();
}

// Register shifts and rotates; the memory forms (size field 3) are outside the subset.
bool decode_shift(Decoding& d) {
    if (d.size_field() == 3) return d.unsupported();
    const std::uint32_t type = (d.op >> 3) & 3;
    const std::uint32_t left = (d.op >> 8) & 1;
    if (type == 2 && left == 0) return d.fail("68K ROXR register shift remains unsupported");
    d.in.family = Instruction::kShift;
    switch (type) {
    case 0: d.in.shift_op = static_cast<std::uint8_t>(left); break;
    case 1: d.in.shift_op = static_cast<std::uint8_t>(2 + left); break;
    case 3: d.in.shift_op = static_cast<std::uint8_t>(4 + left); break;
    default: d.in.shift_op = 6; break;
    }
    d.in.size = size_from_field(d.size_field());
    d.in.operand_count = 2;
    d.in.operands[0] = (d.op & 0x0020) != 0 ? data_register(d.rx(), 32) : immediate(quick_count(d.rx()), 32);
    d.in.operands[1] = data_register(d.reg(), d.in.size);
    return d.finish();
}

// LEA.
bool decode_lea(Decoding& d) {
    if (!control_mode(d.mode(), d.reg())) return d.fail("68K LEA source effective address is invalid");
    d.in.family = Instruction::kLea;
    d.in.size = 32;
    d.in.operand_count = 2;
    if (!d.ea(0, d.mode(), d.reg(), 32)) return false;
    d.in.operands[1] = address_register(d.rx());
    return d.finish();
}

// BTST, BCHG, BCLR, BSET, static (the bit number in an extension word) and dynamic (in Dn).
bool decode_bit_operation(Decoding& d) {
    const auto bit_op = static_cast<std::uint8_t>(d.size_field());
    const bool valid = d.mode() != 1 && (d.mode() != 7 || d.reg() <= (bit_op == 0 ? 3u : 1u));
    if (!valid) return d.fail("68K bit-operation effective address is invalid");
    const std::uint8_t width = d.mode() == 0 ? 32 : 8;
    d.in.family = Instruction::kBitOperation;
    d.in.bit_op = bit_op;
    d.in.size = width;
    d.in.operand_count = 2;
    if (d.hi() == 0x08) {
        std::uint16_t bit_number = 0;
        if (!d.extension_word(bit_number, "truncated immediate bit number during local derivation")) return false;
        d.in.operands[0] = immediate(bit_number, 32);
    } else {
        d.in.operands[0] = data_register(d.rx(), 32);
    }
    return d.finish_with_ea(1, width);
}

// BRA, BSR, Bcc: an 8-bit displacement, or 0 and a 16-bit one in the extension word.
bool decode_branch(Decoding& d) {
    std::uint32_t displacement =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(d.op & 0xFF)));
    if ((d.op & 0xFF) == 0) {
        std::uint16_t word = 0;
        if (!d.extension_word(word,
                              d.cc() == 1 ? "truncated 68K BSR displacement" : "truncated 68K branch displacement"))
            return false;
        displacement = sign_extend_word(word);
    }
    d.in.has_target = true;
    d.in.target = d.pc + 2 + displacement;
    if (d.cc() == 1) {
        d.in.family = Instruction::kCall;
        d.in.control = Instruction::kControlCall;
        d.in.target_external = true;
    } else {
        d.in.family = Instruction::kBranch;
        d.in.condition = static_cast<std::uint8_t>(d.cc());
        d.in.control = Instruction::kControlBranch;
    }
    return d.finish();
}

// JSR d16(PC).
bool decode_call_relative(Decoding& d) {
    std::uint16_t word = 0;
    if (!d.extension_word(word, "truncated JSR disp16(PC) during local derivation")) return false;
    d.in.family = Instruction::kCall;
    d.in.control = Instruction::kControlCall;
    d.in.has_target = true;
    d.in.target = d.pc + 2 + sign_extend_word(word);
    return d.finish();
}

// JSR abs.L.
bool decode_call_absolute(Decoding& d) {
    std::uint32_t target = 0;
    if (!read_long(d.image, d.base, std::uint64_t{d.pc} + 2, target))
        return d.fail("truncated JSR absolute.L during local derivation");
    d.in.family = Instruction::kCall;
    d.in.control = Instruction::kControlCall;
    d.in.has_target = true;
    d.in.target = target;
    d.cursor = d.pc + 6;
    return d.finish();
}

// JSR and JMP through an effective address (bit 6 tells them apart): the callee of a JSR is only
// known at run time, and a JMP never has a static target, the emitter reads it from the operand.
bool decode_indirect_transfer(Decoding& d) {
    const bool jump = (d.op & 0x0040) != 0;
    if (!control_mode(d.mode(), d.reg()))
        return d.fail(jump ? "68K JMP control effective address is invalid"
                           : "68K JSR control effective address is invalid");
    d.in.family = jump ? Instruction::kJump : Instruction::kCall;
    d.in.control = jump ? Instruction::kControlJump : Instruction::kControlCall;
    d.in.target_external = !jump;
    d.in.size = 32;
    d.in.operand_count = 1;
    return d.finish_with_ea(0, 32);
}

// MOVEQ: the byte is kept as encoded; the emitter sign-extends it.
bool decode_move_quick(Decoding& d) {
    d.in.family = Instruction::kMoveQuick;
    d.in.size = 32;
    d.in.operand_count = 2;
    d.in.operands[0] = immediate(d.op & 0xFFu, 8);
    d.in.operands[1] = data_register(d.rx(), 32);
    return d.finish();
}

// DBcc.
bool decode_decrement_branch(Decoding& d) {
    std::uint16_t word = 0;
    if (!d.extension_word(word, "truncated DBcc during local derivation")) return false;
    d.in.family = Instruction::kDecrementBranch;
    d.in.condition = static_cast<std::uint8_t>(d.cc());
    d.in.control = Instruction::kControlBranch;
    d.in.has_target = true;
    d.in.target = d.pc + 2 + sign_extend_word(word);
    d.in.size = 16;
    d.in.operand_count = 1;
    d.in.operands[0] = data_register(d.reg(), 16);
    return d.finish();
}

// RTE.
bool decode_return_from_exception(Decoding& d) {
    d.in.family = Instruction::kReturnFromException;
    d.in.control = Instruction::kControlReturn;
    return d.finish();
}

// RTS.
bool decode_return(Decoding& d) {
    d.in.family = Instruction::kReturn;
    d.in.control = Instruction::kControlReturn;
    return d.finish();
}

// The size field of bits 6-7 names byte, word or long: 3 is another instruction on these lines.
bool sized(std::uint16_t op) {
    return ((op >> 6) & 3) != 3;
}

// Line 5 with size field 3 is Scc, except with mode 1, which is DBcc.
bool set_condition_fits(std::uint16_t op) {
    return ((op >> 3) & 7) != 1;
}

// One row of the opcode map: the words with (op & mask) == match, and of these the ones `fits`
// accepts when it is given, are decoded by `decode`. Rows that share words are in order of
// precedence: the first row that takes a word decodes it, and its refusal is final.
struct OpcodeRow {
    std::uint16_t mask;
    std::uint16_t match;
    bool (*fits)(std::uint16_t op);
    bool (*decode)(Decoding& d);
};

constexpr OpcodeRow kOpcodeRows[] = {
    {0xFDBF, 0x003C, nullptr, decode_status_immediate},          // ORI, ANDI to CCR and SR
    {0xFFBF, 0x0A3C, nullptr, decode_status_immediate},          // EORI to CCR and SR
    {0xF900, 0x0000, immediate_alu_fits, decode_immediate_alu},  // ORI, ANDI, SUBI, ADDI
    {0xFF00, 0x0A00, immediate_alu_fits, decode_immediate_alu},  // EORI
    {0xFF00, 0x0C00, immediate_alu_fits, decode_immediate_alu},  // CMPI
    {0xB1F8, 0x8100, nullptr, decode_decimal},                   // SBCD, ABCD Dy,Dx
    {0xF1F8, 0xC140, nullptr, decode_exchange},                  // EXG Dx,Dy
    {0xF000, 0x9000, nullptr, decode_arithmetic},                // SUB, SUBA
    {0xF000, 0xB000, nullptr, decode_arithmetic},                // CMP, CMPA, EOR
    {0xF000, 0xD000, nullptr, decode_arithmetic},                // ADD, ADDA
    {0xF000, 0x8000, nullptr, decode_logic_multiply},            // OR, DIVU, DIVS
    {0xF000, 0xC000, nullptr, decode_logic_multiply},            // AND, MULU, MULS
    {0xF000, 0x1000, nullptr, decode_move},                      // MOVE.B
    {0xF000, 0x2000, nullptr, decode_move},                      // MOVE.L, MOVEA.L
    {0xF000, 0x3000, nullptr, decode_move},                      // MOVE.W, MOVEA.W
    {0xFFC0, 0x40C0, nullptr, decode_move_from_sr},              // MOVE from SR
    {0xFFC0, 0x44C0, nullptr, decode_move_to_status},            // MOVE to CCR
    {0xFFC0, 0x46C0, nullptr, decode_move_to_status},            // MOVE to SR
    {0xF000, 0x5000, sized, decode_quick_alu},                   // ADDQ, SUBQ
    {0xF0C0, 0x50C0, set_condition_fits, decode_set_condition},  // Scc
    {0xFF00, 0x4200, sized, decode_clear},                       // CLR
    {0xFFF0, 0x4E60, nullptr, decode_move_usp},                  // MOVE USP
    {0xFFFF, 0x4E71, nullptr, decode_nop},                       // NOP
    {0xFF00, 0x4A00, sized, decode_test},                        // TST
    {0xFF00, 0x4400, sized, decode_unary},                       // NEG
    {0xFF00, 0x4600, sized, decode_unary},                       // NOT
    {0xFB80, 0x4880, nullptr, decode_extend_movem},              // EXT, MOVEM
    {0xFFF8, 0x4840, nullptr, decode_swap},                      // SWAP
    {0xF000, 0xE000, nullptr, decode_shift},                     // ASd, LSd, ROXL, ROd
    {0xF1C0, 0x41C0, nullptr, decode_lea},                       // LEA
    {0xFF00, 0x0800, nullptr, decode_bit_operation},             // BTST, BCHG, BCLR, BSET #n
    {0xF100, 0x0100, nullptr, decode_bit_operation},             // BTST, BCHG, BCLR, BSET Dn
    {0xF000, 0x6000, nullptr, decode_branch},                    // BRA, BSR, Bcc
    {0xFFFF, 0x4EBA, nullptr, decode_call_relative},             // JSR d16(PC)
    {0xFFFF, 0x4EB9, nullptr, decode_call_absolute},             // JSR abs.L
    {0xFFC0, 0x4E80, nullptr, decode_indirect_transfer},         // JSR <ea>
    {0xFFC0, 0x4EC0, nullptr, decode_indirect_transfer},         // JMP
    {0xF100, 0x7000, nullptr, decode_move_quick},                // MOVEQ
    {0xF0F8, 0x50C8, nullptr, decode_decrement_branch},          // DBcc
    {0xFFFF, 0x4E73, nullptr, decode_return_from_exception},     // RTE
    {0xFFFF, 0x4E75, nullptr, decode_return},                    // RTS
};

// The rows that can take a word of each opcode line (bits 12-15), in table order: the walk skips
// the rows of the other lines without changing which row comes first.
struct LineRows {
    std::uint8_t count = 0;
    std::uint8_t rows[20] = {};
};

constexpr std::array<LineRows, 16> kRowsByLine = [] {
    std::array<LineRows, 16> lines{};
    for (std::uint32_t line = 0; line < 16; ++line) {
        for (std::size_t i = 0; i < std::size(kOpcodeRows); ++i) {
            const OpcodeRow& row = kOpcodeRows[i];
            if (((line << 12) & row.mask) != (row.match & 0xF000u)) continue;
            LineRows& rows = lines[line];
            if (rows.count == std::size(rows.rows)) throw "too many rows on one opcode line";
            rows.rows[rows.count++] = static_cast<std::uint8_t>(i);
        }
    }
    return lines;
}();

}  // namespace

bool decode_m68k_instruction(std::span<const std::uint8_t> image, std::uint32_t base, std::uint32_t pc,
                             M68kDerivedInstruction& instruction, std::string& error) {
    std::uint16_t op = 0;
    if (!read_word(image, base, pc, op)) {
        error = "truncated 68K opcode during local derivation";
        return false;
    }
    instruction = M68kDerivedInstruction{};
    instruction.pc = pc;
    instruction.opcode = op;
    Decoding decoding{image, base, pc, op, instruction, error};
    const LineRows& rows = kRowsByLine[op >> 12];
    for (std::uint8_t i = 0; i < rows.count; ++i) {
        const OpcodeRow& row = kOpcodeRows[rows.rows[i]];
        if ((op & row.mask) == row.match && (row.fits == nullptr || row.fits(op))) return row.decode(decoding);
    }
    return decoding.unsupported();
}

bool m68k_instruction_continues(const M68kDerivedInstruction& instruction) {
    switch (instruction.family) {
    case M68kDerivedInstruction::kReturn:
    case M68kDerivedInstruction::kReturnFromException:
    case M68kDerivedInstruction::kJump: return false;
    case M68kDerivedInstruction::kBranch: return instruction.condition != 0;
    default: return true;
    }
}

}  // namespace tolmo::bootstrap
