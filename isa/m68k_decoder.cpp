#include "isa/m68k_decoder.hpp"

#include <cstdio>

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
    Instruction& in = instruction;

    const std::uint32_t line = op >> 12;
    const std::uint32_t hi = op >> 8;
    const std::uint32_t mode = (op >> 3) & 7;
    const std::uint32_t reg = op & 7;
    const std::uint32_t rx = (op >> 9) & 7;
    const std::uint32_t opmode = (op >> 6) & 7;
    const std::uint32_t size_field = (op >> 6) & 3;
    const std::uint32_t cc = (op >> 8) & 15;
    std::uint32_t cursor = pc + 2;

    // Decodes the effective address of (m, r) at `width` into operand slot `slot`.
    auto ea = [&](int slot, std::uint32_t m, std::uint32_t r, std::uint8_t width) {
        return decode_m68k_effective_address(image, base, pc, cursor, m, r, width, in.operands[slot], error);
    };
    auto unsupported = [&] {
        error = unsupported_message(op, pc);
        return false;
    };
    auto finish = [&] {
        in.length = static_cast<std::uint8_t>(cursor - pc);
        return true;
    };

    // 1. ORI, ANDI, EORI to CCR and to SR.
    if (op == 0x003C || op == 0x023C || op == 0x0A3C || op == 0x007C || op == 0x027C || op == 0x0A7C) {
        std::uint16_t word = 0;
        if (!read_word(image, base, std::uint64_t{pc} + 2, word)) {
            error = "truncated 68K immediate status-register operation";
            return false;
        }
        in.family = Instruction::kImmediateAlu;
        in.alu_op = hi == 0x00 ? 3 : (hi == 0x02 ? 2 : 4);
        in.operand_count = 2;
        if ((op & 0x00C0) == 0) {
            in.size = 8;
            in.operands[0] = immediate(word & 0xFFu, 8);
            in.operands[1] = status_register(0, 8);
        } else {
            in.size = 16;
            in.operands[0] = immediate(word, 16);
            in.operands[1] = status_register(1, 16);
        }
        cursor = pc + 4;
        return finish();
    }

    // 2. Immediate ALU: ORI, ANDI, SUBI, ADDI, EORI, CMPI.
    if ((hi == 0x00 || hi == 0x02 || hi == 0x04 || hi == 0x06 || hi == 0x0A || hi == 0x0C) && size_field != 3 &&
        mode != 1 && data_alterable(mode, reg)) {
        switch (hi) {
        case 0x00: in.alu_op = 3; break;
        case 0x02: in.alu_op = 2; break;
        case 0x04: in.alu_op = 1; break;
        case 0x06: in.alu_op = 0; break;
        case 0x0A: in.alu_op = 4; break;
        case 0x0C: in.alu_op = 5; break;
        default: error = "internal 68K immediate ALU family error"; return false;
        }
        in.family = Instruction::kImmediateAlu;
        in.size = size_from_field(size_field);
        in.operand_count = 2;
        if (!ea(0, 7, 4, in.size) || !ea(1, mode, reg, in.size)) {
            return false;
        }
        return finish();
    }

    // 3. SBCD and ABCD between data registers.
    if ((op & 0xB1F8) == 0x8100) {
        in.family = Instruction::kDecimal;
        in.alu_op = line == 0xC ? 0 : 1;
        in.size = 8;
        in.operand_count = 2;
        in.operands[0] = data_register(reg, 8);
        in.operands[1] = data_register(rx, 8);
        return finish();
    }

    // 4. EXG between data registers.
    if ((op & 0xF1F8) == 0xC140) {
        in.family = Instruction::kExchange;
        in.size = 32;
        in.operand_count = 2;
        in.operands[0] = data_register(reg, 32);
        in.operands[1] = data_register(rx, 32);
        return finish();
    }

    // 5. SUB, CMP/EOR, ADD and their address forms.
    if (line == 0x9 || line == 0xB || line == 0xD) {
        std::uint8_t by_line = 0;
        switch (line) {
        case 0x9: by_line = 1; break;
        case 0xB: by_line = 5; break;
        case 0xD: by_line = 0; break;
        default: error = "internal 68K binary ALU family error"; return false;
        }
        if (opmode == 3 || opmode == 7) {
            if (mode == 7 && reg > 4) {
                error = "68K address-ALU source effective address is invalid";
                return false;
            }
            in.family = Instruction::kAddressAlu;
            in.size = opmode == 3 ? 16 : 32;
            in.alu_op = by_line;
            in.operand_count = 2;
            if (!ea(0, mode, reg, in.size)) {
                return false;
            }
            in.operands[1] = address_register(rx);
            return finish();
        }
        in.family = Instruction::kBinaryAlu;
        in.size = size_from_field(size_field);
        in.operand_count = 2;
        if (opmode <= 2) {
            in.alu_op = by_line;
            if (!ea(0, mode, reg, in.size)) {
                return false;
            }
            in.operands[1] = data_register(rx, in.size);
            return finish();
        }
        if (line == 0xB && mode == 0) {
            in.alu_op = 4;
            in.operands[0] = data_register(rx, in.size);
            in.operands[1] = data_register(reg, in.size);
            return finish();
        }
        if (mode == 0 || mode == 1 || (mode == 7 && reg >= 2)) {
            return unsupported();
        }
        in.alu_op = line == 0xB ? 4 : by_line;
        in.operands[0] = data_register(rx, in.size);
        if (!ea(1, mode, reg, in.size)) {
            return false;
        }
        return finish();
    }

    // 6. OR, DIVU/DIVS, AND, MULU/MULS.
    if (line == 0x8 || line == 0xC) {
        if (opmode == 3 || opmode == 7) {
            if (mode == 1 || (mode == 7 && reg > 4)) {
                error = "68K multiply/divide source effective address is invalid";
                return false;
            }
            in.family = Instruction::kMultiplyDivide;
            if (line == 0xC) {
                in.muldiv_op = opmode == 3 ? 0 : 1;
            } else {
                in.muldiv_op = opmode == 3 ? 2 : 3;
            }
            in.size = 16;
            in.operand_count = 2;
            if (!ea(0, mode, reg, 16)) {
                return false;
            }
            in.operands[1] = data_register(rx, 32);
            return finish();
        }
        in.family = Instruction::kBinaryAlu;
        in.alu_op = line == 0xC ? 2 : 3;
        in.size = size_from_field(size_field);
        in.operand_count = 2;
        if (opmode <= 2) {
            if (!ea(0, mode, reg, in.size)) {
                return false;
            }
            in.operands[1] = data_register(rx, in.size);
            return finish();
        }
        if (mode == 0 || mode == 1 || (mode == 7 && reg >= 2)) {
            return unsupported();
        }
        in.operands[0] = data_register(rx, in.size);
        if (!ea(1, mode, reg, in.size)) {
            return false;
        }
        return finish();
    }

    // 7. MOVE and MOVEA.
    if (line == 0x1 || line == 0x2 || line == 0x3) {
        const std::uint8_t size = line == 0x1 ? 8 : (line == 0x2 ? 32 : 16);
        in.size = size;
        in.operand_count = 2;
        if (line != 0x1 && opmode == 1) {
            if (mode == 7 && reg > 4) {
                error = "68K MOVEA source effective address is invalid";
                return false;
            }
            in.family = Instruction::kMoveAddress;
            if (!ea(0, mode, reg, size)) {
                return false;
            }
            in.operands[1] = address_register(rx);
            return finish();
        }
        if ((line == 0x1 && mode == 1) || (mode == 7 && reg > 4)) {
            error = "68K MOVE source effective address is invalid";
            return false;
        }
        if (opmode == 1 || (opmode == 7 && rx >= 2)) {
            error = "68K MOVE destination effective address is not writable";
            return false;
        }
        in.family = Instruction::kMove;
        if (!ea(0, mode, reg, size) || !ea(1, opmode, rx, size)) {
            return false;
        }
        return finish();
    }

    // 8. MOVE from SR.
    if ((op & 0xFFC0) == 0x40C0) {
        if (!data_alterable(mode, reg)) {
            error = "68K MOVE from SR destination is invalid";
            return false;
        }
        in.family = Instruction::kMoveStatus;
        in.size = 16;
        in.operand_count = 2;
        in.operands[0] = status_register(1, 16);
        if (!ea(1, mode, reg, 16)) {
            return false;
        }
        return finish();
    }

    // 9. MOVE to CCR, MOVE to SR.
    if ((op & 0xFFC0) == 0x44C0 || (op & 0xFFC0) == 0x46C0) {
        if (mode == 1 || (mode == 7 && reg > 4)) {
            error = "68K MOVE to status-register source is invalid";
            return false;
        }
        in.family = Instruction::kMoveStatus;
        in.size = 16;
        in.operand_count = 2;
        if (!ea(0, mode, reg, 16)) {
            return false;
        }
        in.operands[1] = (op & 0xFFC0) == 0x44C0 ? status_register(0, 8) : status_register(1, 16);
        return finish();
    }

    // 10. ADDQ, SUBQ, Scc (DBcc falls to its own case below).
    if (line == 0x5) {
        if (size_field != 3) {
            if ((size_field == 0 && mode == 1) || (mode == 7 && reg >= 2)) {
                error = "68K ADDQ/SUBQ destination is invalid";
                return false;
            }
            in.family = Instruction::kQuickAlu;
            in.alu_op = (op >> 8) & 1;
            in.size = size_from_field(size_field);
            in.operand_count = 2;
            in.operands[0] = immediate(quick_count(rx), in.size);
            if (!ea(1, mode, reg, in.size)) {
                return false;
            }
            return finish();
        }
        if (mode != 1) {
            if (!data_alterable(mode, reg)) {
                error = "68K Scc destination is invalid";
                return false;
            }
            in.family = Instruction::kSetCondition;
            in.condition = static_cast<std::uint8_t>(cc);
            in.size = 8;
            in.operand_count = 1;
            if (!ea(0, mode, reg, 8)) {
                return false;
            }
            return finish();
        }
    }

    // 11. CLR, as MOVE of the immediate 0.
    if (hi == 0x42 && size_field != 3) {
        if (!data_alterable(mode, reg)) {
            error = "68K CLR destination is invalid";
            return false;
        }
        in.family = Instruction::kMove;
        in.size = size_from_field(size_field);
        in.operand_count = 2;
        in.operands[0] = immediate(0, in.size);
        if (!ea(1, mode, reg, in.size)) {
            return false;
        }
        return finish();
    }

    // 12. MOVE USP.
    if ((op & 0xFFF0) == 0x4E60) {
        in.family = Instruction::kMoveUsp;
        in.size = 32;
        in.operand_count = 2;
        in.operands[0] = address_register(reg);
        in.operands[1] = status_register((op >> 3) & 1, 32);
        return finish();
    }

    // 13. NOP.
    if (op == 0x4E71) {
        in.family = Instruction::kNop;
        return finish();
    }

    // 14. TST, as CMP of the immediate 0.
    if (hi == 0x4A && size_field != 3) {
        if (!data_alterable(mode, reg)) {
            error = "68K TST effective address is invalid";
            return false;
        }
        in.family = Instruction::kBinaryAlu;
        in.alu_op = 5;
        in.size = size_from_field(size_field);
        in.operand_count = 2;
        in.operands[0] = immediate(0, in.size);
        if (!ea(1, mode, reg, in.size)) {
            return false;
        }
        return finish();
    }

    // 15. NEG, NOT.
    if ((hi == 0x44 || hi == 0x46) && size_field != 3) {
        if (!data_alterable(mode, reg)) {
            error = "68K unary destination is invalid";
            return false;
        }
        in.family = Instruction::kUnary;
        in.unary_op = hi == 0x44 ? 0 : 1;
        in.size = size_from_field(size_field);
        in.operand_count = 1;
        if (!ea(0, mode, reg, in.size)) {
            return false;
        }
        return finish();
    }

    // 16. EXT and MOVEM.
    if ((op & 0xFB80) == 0x4880) {
        const bool to_registers = (op & 0x0400) != 0;
        const std::uint8_t width = (op & 0x0040) != 0 ? 32 : 16;
        if (mode == 0 && !to_registers) {
            in.family = Instruction::kExtend;
            in.size = width;
            in.operand_count = 1;
            in.operands[0] = data_register(reg, width);
            return finish();
        }
        if (mode == 0 || mode == 1) {
            return unsupported();
        }
        const bool valid = to_registers ? (mode == 2 || mode == 3 || mode == 5 || mode == 6 || (mode == 7 && reg <= 3))
                                        : (mode == 2 || mode == 4 || mode == 5 || mode == 6 || (mode == 7 && reg <= 1));
        if (!valid) {
            error = "68K MOVEM effective address/direction combination is invalid";
            return false;
        }
        std::uint16_t mask = 0;
        if (!read_word(image, base, std::uint64_t{pc} + 2, mask)) {
            error = "truncated MOVEM register mask during local derivation";
            return false;
        }
        in.family = Instruction::kMovem;
        in.size = width;
        in.operand_count = 2;
        cursor = pc + 4;
        const int ea_slot = to_registers ? 0 : 1;
        if (!ea(ea_slot, mode, reg, width)) {
            return false;
        }
        in.operands[1 - ea_slot] = register_list(mask, width);
        return finish();
    }

    // 17. SWAP.
    if ((op & 0xFFF8) == 0x4840) {
        in.family = Instruction::kSwap;
        in.size = 32;
        in.operand_count = 1;
        in.operands[0] = data_register(reg, 32);
        return finish();
    }

    // 18. Register shifts and rotates.
    if (line == 0xE) {
        if (size_field == 3) {
            return unsupported();
        }
        const std::uint32_t type = (op >> 3) & 3;
        const std::uint32_t left = (op >> 8) & 1;
        if (type == 2 && left == 0) {
            error = "68K ROXR register shift remains unsupported";
            return false;
        }
        in.family = Instruction::kShift;
        switch (type) {
        case 0: in.shift_op = static_cast<std::uint8_t>(left); break;
        case 1: in.shift_op = static_cast<std::uint8_t>(2 + left); break;
        case 3: in.shift_op = static_cast<std::uint8_t>(4 + left); break;
        default: in.shift_op = 6; break;
        }
        in.size = size_from_field(size_field);
        in.operand_count = 2;
        in.operands[0] = (op & 0x0020) != 0 ? data_register(rx, 32) : immediate(quick_count(rx), 32);
        in.operands[1] = data_register(reg, in.size);
        return finish();
    }

    // 19. LEA.
    if ((op & 0xF1C0) == 0x41C0) {
        if (!control_mode(mode, reg)) {
            error = "68K LEA source effective address is invalid";
            return false;
        }
        in.family = Instruction::kLea;
        in.size = 32;
        in.operand_count = 2;
        if (!ea(0, mode, reg, 32)) {
            return false;
        }
        in.operands[1] = address_register(rx);
        return finish();
    }

    // 20. BTST, BCHG, BCLR, BSET, static and dynamic.
    if (hi == 0x08 || (op & 0xF100) == 0x0100) {
        const auto bit_op = static_cast<std::uint8_t>(size_field);
        const bool valid = mode != 1 && (mode != 7 || reg <= (bit_op == 0 ? 3u : 1u));
        if (!valid) {
            error = "68K bit-operation effective address is invalid";
            return false;
        }
        const std::uint8_t width = mode == 0 ? 32 : 8;
        in.family = Instruction::kBitOperation;
        in.bit_op = bit_op;
        in.size = width;
        in.operand_count = 2;
        if (hi == 0x08) {
            std::uint16_t bit_number = 0;
            if (!read_word(image, base, std::uint64_t{pc} + 2, bit_number)) {
                error = "truncated immediate bit number during local derivation";
                return false;
            }
            in.operands[0] = immediate(bit_number, 32);
            cursor = pc + 4;
        } else {
            in.operands[0] = data_register(rx, 32);
        }
        if (!ea(1, mode, reg, width)) {
            return false;
        }
        return finish();
    }

    // 21. BRA, BSR, Bcc.
    if (line == 0x6) {
        std::uint32_t displacement =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(op & 0xFF)));
        if ((op & 0xFF) == 0) {
            std::uint16_t word = 0;
            if (!read_word(image, base, std::uint64_t{pc} + 2, word)) {
                error = cc == 1 ? "truncated 68K BSR displacement" : "truncated 68K branch displacement";
                return false;
            }
            displacement = sign_extend_word(word);
            cursor = pc + 4;
        }
        in.has_target = true;
        in.target = pc + 2 + displacement;
        if (cc == 1) {
            in.family = Instruction::kCall;
            in.control = Instruction::kControlCall;
            in.target_external = true;
        } else {
            in.family = Instruction::kBranch;
            in.condition = static_cast<std::uint8_t>(cc);
            in.control = Instruction::kControlBranch;
        }
        return finish();
    }

    // 22. JSR d16(PC).
    if (op == 0x4EBA) {
        std::uint16_t word = 0;
        if (!read_word(image, base, std::uint64_t{pc} + 2, word)) {
            error = "truncated JSR disp16(PC) during local derivation";
            return false;
        }
        in.family = Instruction::kCall;
        in.control = Instruction::kControlCall;
        in.has_target = true;
        in.target = pc + 2 + sign_extend_word(word);
        cursor = pc + 4;
        return finish();
    }

    // 23. JSR abs.L.
    if (op == 0x4EB9) {
        std::uint32_t target = 0;
        if (!read_long(image, base, std::uint64_t{pc} + 2, target)) {
            error = "truncated JSR absolute.L during local derivation";
            return false;
        }
        in.family = Instruction::kCall;
        in.control = Instruction::kControlCall;
        in.has_target = true;
        in.target = target;
        cursor = pc + 6;
        return finish();
    }

    // 24. JSR through any other effective address: the callee is only known at run time.
    if ((op & 0xFFC0) == 0x4E80) {
        if (!control_mode(mode, reg)) {
            error = "68K JSR control effective address is invalid";
            return false;
        }
        in.family = Instruction::kCall;
        in.control = Instruction::kControlCall;
        in.target_external = true;
        in.size = 32;
        in.operand_count = 1;
        if (!ea(0, mode, reg, 32)) {
            return false;
        }
        return finish();
    }

    // 25. JMP: never a static target, the emitter reads it from the operand.
    if ((op & 0xFFC0) == 0x4EC0) {
        if (!control_mode(mode, reg)) {
            error = "68K JMP control effective address is invalid";
            return false;
        }
        in.family = Instruction::kJump;
        in.control = Instruction::kControlJump;
        in.size = 32;
        in.operand_count = 1;
        if (!ea(0, mode, reg, 32)) {
            return false;
        }
        return finish();
    }

    // 26. MOVEQ: the byte is kept as encoded; the emitter sign-extends it.
    if ((op & 0xF100) == 0x7000) {
        in.family = Instruction::kMoveQuick;
        in.size = 32;
        in.operand_count = 2;
        in.operands[0] = immediate(op & 0xFFu, 8);
        in.operands[1] = data_register(rx, 32);
        return finish();
    }

    // 27. DBcc.
    if ((op & 0xF0F8) == 0x50C8) {
        std::uint16_t word = 0;
        if (!read_word(image, base, std::uint64_t{pc} + 2, word)) {
            error = "truncated DBcc during local derivation";
            return false;
        }
        in.family = Instruction::kDecrementBranch;
        in.condition = static_cast<std::uint8_t>(cc);
        in.control = Instruction::kControlBranch;
        in.has_target = true;
        in.target = pc + 2 + sign_extend_word(word);
        in.size = 16;
        in.operand_count = 1;
        in.operands[0] = data_register(reg, 16);
        cursor = pc + 4;
        return finish();
    }

    // 28. RTE.
    if (op == 0x4E73) {
        in.family = Instruction::kReturnFromException;
        in.control = Instruction::kControlReturn;
        return finish();
    }

    // 29. RTS.
    if (op == 0x4E75) {
        in.family = Instruction::kReturn;
        in.control = Instruction::kControlReturn;
        return finish();
    }

    return unsupported();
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
