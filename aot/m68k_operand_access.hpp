// Operand access of the 68K C emitter: the statements that read, write or read-modify-write one
// decoded effective address, and the C expression of its guest address. The instruction
// translations choose temporaries and widths; these functions only know operands.
//
// Every function appends its statements to `out` without line breaks, each preceded by one blank,
// and reports a failure by returning false with the message in `error` (text already appended then
// stays; the caller abandons the whole module).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "isa/m68k_decoder.hpp"

namespace tolmo::bootstrap {

// "0x", eight upper-case hexadecimal digits, "u".
std::string m68k_literal(std::uint32_t value);

// "0xFFu", "0xFFFFu", "0xFFFFFFFFu" and "0x80u", "0x8000u", "0x80000000u" by width (8, 16, 32).
std::string_view m68k_width_mask(std::uint8_t width);
std::string_view m68k_width_sign(std::uint8_t width);
// "uint8_t", "uint16_t" or "uint32_t" by width.
std::string_view m68k_width_type(std::uint8_t width);

// The C expression of the operand's 32-bit guest address (never masked to 24 bits).
bool m68k_address_expression(const M68kDerivedOperand& operand, std::string& expression, std::string& error);

// Declares the uint32_t temporary `name` holding the operand's value at `width`, with the side
// effects of (An)+ and -(An).
bool m68k_read_operand(std::string& out, const M68kDerivedOperand& operand, std::uint8_t width, std::string_view name,
                       std::string& error);

// Stores the C expression `value` into the operand at `width`, with the side effects of (An)+ and
// -(An).
bool m68k_write_operand(std::string& out, const M68kDerivedOperand& operand, std::uint8_t width, std::string_view value,
                        std::string& error);

// The two halves of a read-modify-write: the read half captures the address once in the temporary
// `address_name` and reads through it; the write half writes through the same temporary and only
// then applies a post-increment.
bool m68k_read_rmw_operand(std::string& out, const M68kDerivedOperand& operand, std::uint8_t width,
                           std::string_view name, std::string_view address_name, std::string& error);
bool m68k_write_rmw_operand(std::string& out, const M68kDerivedOperand& operand, std::uint8_t width,
                            std::string_view value, std::string_view address_name, std::string& error);

}  // namespace tolmo::bootstrap
