#pragma once

// The one reader of 68K machine code: turns an instruction of the cartridge's 68000 code into a
// fixed-size record that the control-flow derivation, the C emitter and the structural analysis of
// the game code all work from. Only the subset of the 68000 that the game uses is accepted; every
// other encoding is refused with a message rather than guessed at.

#include <cstdint>
#include <span>
#include <string>

namespace tolmo::bootstrap {

// One decoded effective address.
struct M68kDerivedOperand {
    enum Kind : std::uint8_t {
        kNone = 0,
        kDataRegister = 1,
        kAddressRegister = 2,
        kAddressIndirect = 3,  // (An), or (An)+ with post_increment
        kPreDecrement = 4,     // -(An)
        kAbsolute = 5,
        kDisplacement = 6,  // d16(An), or d16(PC) with pc_relative
        kIndexed = 7,       // d8(An,Xn), or d8(PC,Xn) with pc_relative
        kImmediate = 8,
        kRegisterList = 9,
        kStatusRegister = 10,
    };

    std::uint8_t kind = 0;
    // kAbsolute: the address (abs.W sign-extended); kImmediate: the zero-extended immediate;
    // kDisplacement with pc_relative: the resolved address; kIndexed with pc_relative: the address of
    // the extension word; kRegisterList: the mask as encoded; kStatusRegister: 0 CCR, 1 SR (for MOVE
    // USP the direction: 0 An to USP, 1 USP to An).
    std::uint32_t value = 0;
    std::int32_t displacement = 0;
    std::uint8_t reg = 0;
    std::uint8_t index_reg = 0;
    std::uint8_t width = 0;  // 8, 16 or 32
    bool post_increment = false;
    bool pc_relative = false;
    bool index_is_address = false;
    bool index_long = false;
};

// One decoded instruction. The family numbers are shared with the C emitter.
struct M68kDerivedInstruction {
    enum Family : std::uint8_t {
        kMove = 0,
        kMoveAddress = 1,
        kMoveStatus = 2,
        kMoveUsp = 3,
        kAddressAlu = 4,
        kLea = 5,
        kMovem = 6,
        kSetCondition = 7,
        kBitOperation = 8,
        kImmediateAlu = 9,
        kBinaryAlu = 10,
        kQuickAlu = 11,
        kDecimal = 12,
        kExchange = 13,
        kNop = 14,
        kUnary = 15,
        kExtend = 16,
        kSwap = 17,
        kShift = 18,
        kMultiplyDivide = 19,
        kBranch = 20,
        kCall = 21,
        kJump = 22,
        kMoveQuick = 23,
        kDecrementBranch = 24,
        kReturn = 25,
        kReturnFromException = 26,
    };
    enum Control : std::uint8_t {
        kControlNone = 0,
        kControlBranch = 1,
        kControlCall = 2,
        kControlJump = 3,
        kControlReturn = 4,
    };

    std::uint32_t pc = 0;
    std::uint16_t opcode = 0;
    std::uint8_t length = 0;  // bytes, opcode and extension words
    std::uint8_t size = 0;    // operation width in bits; 0 when the instruction has none
    std::uint8_t operand_count = 0;
    std::uint8_t condition = 0;  // Bcc, Scc, DBcc: bits 8-11 of the opcode
    std::uint8_t family = 0;
    std::uint8_t alu_op = 0;
    std::uint8_t unary_op = 0;
    std::uint8_t bit_op = 0;
    std::uint8_t shift_op = 3;
    std::uint8_t muldiv_op = 0;
    std::uint8_t control = 0;
    M68kDerivedOperand operands[2] = {};  // source, destination
    std::uint32_t target = 0;
    bool has_target = false;
    bool target_external = false;
    bool fallthrough_external = false;
};

// Decodes the effective address of the 3-bit `mode` and `reg` fields of the instruction at `pc`,
// reading extension words at `cursor` and advancing it past them. On failure returns false with the
// message in `error`; `operand` is then unspecified.
bool decode_m68k_effective_address(std::span<const std::uint8_t> image, std::uint32_t base, std::uint32_t pc,
                                   std::uint32_t& cursor, std::uint32_t mode, std::uint32_t reg, std::uint8_t width,
                                   M68kDerivedOperand& operand, std::string& error);

// Decodes the instruction at guest address `pc` of the image whose first byte lies at `base`.
bool decode_m68k_instruction(std::span<const std::uint8_t> image, std::uint32_t base, std::uint32_t pc,
                             M68kDerivedInstruction& instruction, std::string& error);

// Whether execution can go on at pc + length after the instruction.
bool m68k_instruction_continues(const M68kDerivedInstruction& instruction);

}  // namespace tolmo::bootstrap
