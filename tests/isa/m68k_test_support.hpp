/*
 * Helpers shared by the 68K decoder and derivation tests. One loads a raw binary fixture from the
 * fixture directory. The others turn derived operands and instructions into one line of text, so a
 * failed comparison prints every field.
 */
#pragma once

// Shared by the 68K decoder and derivation tests: assembled fixtures and readable records.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "isa/m68k_decoder.hpp"
#include "support/hex_text.hpp"

namespace tolmo::bootstrap::test {

// The path is TOLMO_FIXTURE_DIR + "/m68k/" + name + ".bin". A file that cannot be opened gives an
// empty vector rather than an error, so callers that need bytes must check the size.
inline std::vector<std::uint8_t> read_m68k_fixture(const std::string& name) {
    std::ifstream in(std::string(TOLMO_FIXTURE_DIR) + "/m68k/" + name + ".bin", std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Eight upper-case digits.
inline std::string hex32(std::uint32_t value) {
    return testing::padded_upper_hex(value, 8);
}

// Enum and byte fields go through int so they print as numbers, not characters. Each of the four
// flags adds a short tag only when set, so operands that differ in one flag still give different
// text.
inline std::string describe(const M68kDerivedOperand& o) {
    std::ostringstream out;
    out << "{kind " << int(o.kind) << " value " << hex32(o.value) << " disp " << o.displacement << " reg " << int(o.reg)
        << " index " << int(o.index_reg) << " width " << int(o.width) << (o.post_increment ? " +" : "")
        << (o.pc_relative ? " pc" : "") << (o.index_is_address ? " xa" : "") << (o.index_long ? " xl" : "") << "}";
    return out.str();
}

// Every field, so that a comparison of two descriptions compares the whole record.
inline std::string describe(const M68kDerivedInstruction& in) {
    std::ostringstream out;
    out << "pc " << hex32(in.pc) << " op " << hex32(in.opcode) << " len " << int(in.length) << " size " << int(in.size)
        << " count " << int(in.operand_count) << " cc " << int(in.condition) << " family " << int(in.family) << " alu "
        << int(in.alu_op) << " unary " << int(in.unary_op) << " bit " << int(in.bit_op) << " shift " << int(in.shift_op)
        << " muldiv " << int(in.muldiv_op) << " control " << int(in.control) << " src " << describe(in.operands[0])
        << " dst " << describe(in.operands[1]) << " target " << hex32(in.target) << (in.has_target ? " has-target" : "")
        << (in.target_external ? " target-ext" : "") << (in.fallthrough_external ? " fall-ext" : "");
    return out.str();
}

}  // namespace tolmo::bootstrap::test
