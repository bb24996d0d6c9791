// The SH-2 instruction set as one table: each row names an encoding (mask and match), its assembler
// form, its cost, how it transfers control and the function that writes its C text. One decode
// gives the row and the operand fields of a word; the emitter, the cost statements, the block-end
// search and the SH-2 bus's code recognisers read that record. 30 of the rows (XOR, ADDC, DIV1,
// MULU.W, ROTL, TAS.B, the GBR byte forms, ... and the row of words that are no instruction) have
// no emitter, and their words are refused as unsupported.
//
// The costs are compiled into every block, but the program's runs start the cycle count and budget
// at 0 and never read them back (machine/sh2_bus_callbacks.cpp): nothing is limited or timed by them.
//
// Not every reader of SH-2 code asks the table. The ROM searches of retail/retail_rom_sh2_layouts.cpp
// and retail/retail_rom_sound.cpp, the command driver's scans (scene/native_sh2_command_driver.cpp)
// and, beside their decodes, the bus's recognisers (machine/aot_sh2_bus.cpp,
// machine/aot_sh2_bus_onchip.cpp, machine/aot_sh2_bus_observation.cpp) compare raw words: a change to
// an encoding here has to be made there by hand.
#pragma once

#include "aot/sh2_c_emitter.hpp"

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace tolmo::bootstrap::sh2_c {

// Where a row's operand fields sit in the word (the instruction formats of the SH-2 manual):
// n and m name registers, d a displacement, i an immediate.
enum class Sh2Form : std::uint8_t {
    none,  // xxxx xxxx xxxx xxxx
    n,     // xxxx nnnn xxxx xxxx
    m,     // xxxx mmmm xxxx xxxx
    nm,    // xxxx nnnn mmmm xxxx
    md,    // xxxx xxxx mmmm dddd
    nd4,   // xxxx xxxx nnnn dddd
    nmd,   // xxxx nnnn mmmm dddd
    d8,    // xxxx xxxx dddd dddd
    d12,   // xxxx dddd dddd dddd
    nd8,   // xxxx nnnn dddd dddd
    i8,    // xxxx xxxx iiii iiii
    ni,    // xxxx nnnn iiii iiii
};

// The condition under which a conditional branch is taken.
enum class Sh2Condition : std::uint8_t { always, t_set, t_clear };

struct Sh2Decoded;
struct Sh2EmitContext;

// Writes the statements of one instruction; called only once the word is known translatable.
using Sh2Emitter = void (*)(Sh2EmitContext&);

struct Sh2Row {
    std::uint16_t mask = 0;
    std::uint16_t match = 0;
    std::string_view mnemonic;  // "MOV.W"
    std::string_view operands;  // "@Rm+,Rn", in the manual's notation; empty without operands
    Sh2Form form = Sh2Form::none;
    std::uint8_t cycles = 1;        // the cost compiled in; for a conditional branch, when not taken
    std::uint8_t taken_cycles = 1;  // the cost when a conditional branch is taken
    std::uint8_t control = kControlNone;
    Sh2Condition condition = Sh2Condition::always;
    bool delay_slot = false;      // the next instruction runs before the transfer
    bool call = false;            // the transfer stores the return address in PR
    std::uint8_t pc_literal = 0;  // bytes of a PC-relative literal the instruction loads
    Sh2Emitter emit = nullptr;    // null: the recompiler does not translate the instruction
};

// One instruction word decoded: its row (a catch-all row with no mnemonic for a word no instruction
// has) and the fields of the row's form, unsigned as encoded; fields the form lacks are 0.
struct Sh2Decoded {
    const Sh2Row* row = nullptr;
    std::uint16_t word = 0;
    std::uint8_t n = 0;
    std::uint8_t m = 0;
    std::uint16_t d = 0;  // displacement or immediate

    // Whether the word is the instruction written "MNEMONIC OPERANDS" ("MOV.W @Rm+,Rn", "RTS").
    bool is(std::string_view instruction) const;
};

// What an emitter writes with: the decoded word and where it sits.
struct Sh2EmitContext {
    const Sh2Decoded& op;
    std::uint32_t pc;
    std::span<const std::uint8_t> image;
    std::uint32_t image_base;
    std::uint32_t runtime_base;
    std::ostream& out;
    Needs& needs;
    Control& control;
};

Sh2Decoded sh2_decode(std::uint16_t word);

// The rows in table order, the catch-all last.
std::span<const Sh2Row> sh2_rows();

// The image address a row with a PC-relative literal loads it from.
std::uint64_t sh2_literal_address(const Sh2Decoded& op, std::uint32_t pc);

// Whether emit_opcode translates the word at `pc`; if not, sets `error` to its refusal: an
// instruction the recompiler does not translate, or a literal outside the image.
bool sh2_translatable(const Sh2Decoded& op, std::uint32_t pc, std::span<const std::uint8_t> image,
                      std::uint32_t image_base, std::string& error);

}  // namespace tolmo::bootstrap::sh2_c
