// Translation of one decoded 68K data-processing instruction (every family but the branch, call,
// jump, loop and return families, which the emitter translates itself) into the C statements that
// reproduce its effect on the registers, the status register and the bus.
#pragma once

#include <string>

#include "isa/m68k_decoder.hpp"

namespace tolmo::bootstrap {

// Whether `family` is one that translate_m68k_data_instruction handles (0 to 19 and 23).
bool m68k_is_data_family(std::uint8_t family);

// Appends the instruction's statements to `out`. Fails with the family's message when the decoded
// shape does not fit the family, or with the operand functions' own messages.
bool translate_m68k_data_instruction(std::string& out, const M68kDerivedInstruction& instruction, std::string& error);

}  // namespace tolmo::bootstrap
