/*
 * Builds C source text for 68K effective-address access; it writes no guest state itself. Reads
 * emit a `uint32_t` temporary loaded through `bus->readN` or taken masked from a register. Writes
 * emit `bus->writeN` with a cast to the width's type, or a register assignment that merges into
 * the register's untouched bits. A -(An) operand emits its register decrement first and is then
 * accessed as plain (An). An (An)+ operand emits its increment after the access, so the access
 * uses the old address. The read-modify-write pair splits this: the read half decrements and
 * captures the address, and the write half reuses that address and then increments.
 */
#include "aot/m68k_operand_access.hpp"

#include <cstdio>

namespace tolmo::bootstrap {
namespace {

using Operand = M68kDerivedOperand;

// Lets each check report and return in one statement, as in `return fail(error, "...")`.
bool fail(std::string& error, const char* message) {
    error = message;
    return false;
}

bool valid_width(std::uint8_t width) {
    return width == 8 || width == 16 || width == 32;
}

// A byte pushed or popped through A7 moves it by a whole word, so that the stack stays aligned.
std::uint32_t step_of(const Operand& operand, std::uint8_t width) {
    // Example: a byte through A7 steps by 2 and through A3 by 1; a word steps by 2 and a long by
    // 4.
    if (width == 8) {
        return operand.reg == 7 ? 2 : 1;
    }
    return width / 8;
}

// For example, ("a", 3) gives "cpu->a[3]".
std::string reg_text(const char* file, unsigned n) {
    return std::string("cpu->") + file + "[" + std::to_string(n) + "]";
}

// For example, (7, "-=", 2) appends " cpu->a[7]-=2u;".
void append_step(std::string& out, unsigned reg, const char* op, std::uint32_t step) {
    out += " cpu->a[" + std::to_string(reg) + "]" + op + std::to_string(step) + "u;";
}

}  // namespace

// The 16-byte buffer holds "0x", eight digits, "u" and the terminator (12 bytes); 0x1234 becomes
// "0x00001234u".
std::string m68k_literal(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08Xu", static_cast<unsigned>(value));
    return text;
}

// Any width other than 8 or 16 gets the 32-bit form, so callers must check the width first.
std::string_view m68k_width_mask(std::uint8_t width) {
    return width == 8 ? "0xFFu" : width == 16 ? "0xFFFFu" : "0xFFFFFFFFu";
}

std::string_view m68k_width_sign(std::uint8_t width) {
    return width == 8 ? "0x80u" : width == 16 ? "0x8000u" : "0x80000000u";
}

std::string_view m68k_width_type(std::uint8_t width) {
    return width == 8 ? "uint8_t" : width == 16 ? "uint16_t" : "uint32_t";
}

// Absolute and status-register kinds, and PC-relative displacement and index bases, use
// operand.value directly as the address literal. Address-register kinds emit register arithmetic.
bool m68k_address_expression(const Operand& operand, std::string& expression, std::string& error) {
    switch (operand.kind) {
    case Operand::kAddressIndirect:
        if (operand.reg > 7) {
            return fail(error, "68K operand has invalid address register");
        }
        expression = reg_text("a", operand.reg);
        return true;
    case Operand::kAbsolute:
    case Operand::kStatusRegister: expression = m68k_literal(operand.value); return true;
    case Operand::kDisplacement:
        if (operand.pc_relative) {
            expression = m68k_literal(operand.value);
            return true;
        }
        if (operand.reg > 7) {
            return fail(error, "68K displacement operand has invalid base register");
        }
        // Unsigned arithmetic: the sum wraps at 32 bits like the processor's, and stays defined C.
        expression =
            "(" + reg_text("a", operand.reg) + " + (uint32_t)(int32_t)" + std::to_string(operand.displacement) + ")";
        return true;
    case Operand::kIndexed: {
        std::string base;
        if (operand.pc_relative) {
            base = m68k_literal(operand.value);
        } else {
            if (operand.reg > 7) {
                return fail(error, "68K indexed operand has invalid base register");
            }
            base = reg_text("a", operand.reg);
        }
        if (operand.index_reg > 7) {
            return fail(error, "68K indexed operand has invalid index register");
        }
        std::string index = reg_text(operand.index_is_address ? "a" : "d", operand.index_reg);
        // A word-sized index uses only the low 16 bits, sign-extended: a low word of 0xFFFE adds
        // 0xFFFFFFFE, that is -2.
        if (!operand.index_long) {
            index = "((uint32_t)(int32_t)(int16_t)(" + index + " & 0xFFFFu))";
        }
        expression = "(" + base + " + (uint32_t)(int32_t)" + std::to_string(operand.displacement) + " + " + index + ")";
        return true;
    }
    default: return fail(error, "68K operand kind is not addressable");
    }
}

namespace {

// The memory read of kinds 3, 5, 6 and 7 (a -(An) operand arrives here as its (An) form).
bool read_memory(std::string& out, const Operand& operand, std::uint8_t width, std::string_view name,
                 std::string& error) {
    std::string address;
    if (!m68k_address_expression(operand, address, error)) {
        return false;
    }
    out += " uint32_t ";
    out += name;
    out += "=(uint32_t)bus->read" + std::to_string(width) + "(bus->context," + address + ");";
    // The step is emitted after the read, so the read uses the register's value before the
    // increment.
    if (operand.kind == Operand::kAddressIndirect && operand.post_increment) {
        append_step(out, operand.reg, "+=", step_of(operand, width));
    }
    return true;
}

bool write_memory(std::string& out, const Operand& operand, std::uint8_t width, std::string_view value,
                  std::string& error) {
    std::string address;
    if (!m68k_address_expression(operand, address, error)) {
        return false;
    }
    out += " bus->write" + std::to_string(width) + "(bus->context," + address + ",(";
    out += m68k_width_type(width);
    out += ")(";
    out += value;
    out += "));";
    if (operand.kind == Operand::kAddressIndirect && operand.post_increment) {
        append_step(out, operand.reg, "+=", step_of(operand, width));
    }
    return true;
}

// Clearing post_increment keeps the memory helpers from emitting a second step for an operand
// whose register the caller has already adjusted.
Operand as_indirect(const Operand& operand) {
    Operand plain = operand;
    plain.kind = Operand::kAddressIndirect;
    plain.post_increment = false;
    return plain;
}

// Narrow writes keep the register's upper bits. Writing 0xAB at byte width into d0 = 0x12345678
// leaves 0x123456AB.
bool write_data_register(std::string& out, const Operand& operand, std::uint8_t width, std::string_view value,
                         std::string& error) {
    if (operand.reg > 7) {
        return fail(error, "68K data-register destination is invalid");
    }
    const std::string reg = reg_text("d", operand.reg);
    out += " " + reg + "=";
    if (width == 32) {
        out += value;
    } else {
        out += "(" + reg + (width == 16 ? "&0xFFFF0000u)|((" : "&0xFFFFFF00u)|((");
        out += value;
        out += width == 16 ? ")&0xFFFFu)" : ")&0xFFu)";
    }
    out += ";";
    return true;
}

}  // namespace

// The value is masked to the width, so a byte read of d0 = 0x12345678 yields 0x78. A byte read of
// an address register is rejected.
bool m68k_read_operand(std::string& out, const Operand& operand, std::uint8_t width, std::string_view name,
                       std::string& error) {
    if (!valid_width(width)) {
        return fail(error, "68K operand read has invalid width");
    }
    const std::string mask(m68k_width_mask(width));
    switch (operand.kind) {
    case Operand::kImmediate:
        out += " uint32_t ";
        out += name;
        out += "=" + m68k_literal(operand.value) + "&" + mask + ";";
        return true;
    case Operand::kDataRegister:
        if (operand.reg > 7) {
            return fail(error, "68K data-register operand is invalid");
        }
        out += " uint32_t ";
        out += name;
        out += "=" + reg_text("d", operand.reg) + "&" + mask + ";";
        return true;
    case Operand::kAddressRegister:
        if (operand.reg > 7 || width == 8) {
            return fail(error, "68K address-register operand read is invalid");
        }
        out += " uint32_t ";
        out += name;
        out += "=" + reg_text("a", operand.reg) + "&" + mask + ";";
        return true;
    case Operand::kPreDecrement:
        if (operand.reg > 7) {
            return fail(error, "68K predecrement operand is invalid");
        }
        // The decrement is emitted before the read, so the read uses the decremented register.
        append_step(out, operand.reg, "-=", step_of(operand, width));
        return read_memory(out, as_indirect(operand), width, name, error);
    default: return read_memory(out, operand, width, name, error);
    }
}

bool m68k_write_operand(std::string& out, const Operand& operand, std::uint8_t width, std::string_view value,
                        std::string& error) {
    if (!valid_width(width)) {
        return fail(error, "68K operand write has invalid width");
    }
    switch (operand.kind) {
    case Operand::kDataRegister: return write_data_register(out, operand, width, value, error);
    case Operand::kAddressRegister:
        if (operand.reg > 7 || width != 32) {
            return fail(error, "68K address-register destination is invalid");
        }
        out += " " + reg_text("a", operand.reg) + "=";
        out += value;
        out += ";";
        return true;
    case Operand::kStatusRegister:
        // operand.value chooses the form. Value 0 at byte width replaces only the low byte and
        // keeps the high byte. Value 1 at word width replaces all 16 bits. Every other combination
        // fails.
        if (operand.value == 0 && width == 8) {
            out += " cpu->sr=(uint16_t)((cpu->sr&0xFF00u)|((";
            out += value;
            out += ")&0xFFu));";
            return true;
        }
        if (operand.value == 1 && width == 16) {
            out += " cpu->sr=(uint16_t)((";
            out += value;
            out += ")&0xFFFFu);";
            return true;
        }
        return fail(error, "68K status-register destination is invalid");
    case Operand::kPreDecrement:
        if (operand.reg > 7) {
            return fail(error, "68K predecrement destination is invalid");
        }
        append_step(out, operand.reg, "-=", step_of(operand, width));
        return write_memory(out, as_indirect(operand), width, value, error);
    default: return write_memory(out, operand, width, value, error);
    }
}

// A data register goes straight to a normal read. A pre-decrement is applied here, once, and then
// treated as (An). The address expression goes into the temporary `address_name`, so the write
// half does not recompute it after registers change. No post-increment is emitted here, even
// though `memory` keeps the flag.
bool m68k_read_rmw_operand(std::string& out, const Operand& operand, std::uint8_t width, std::string_view name,
                           std::string_view address_name, std::string& error) {
    Operand memory = operand;
    switch (operand.kind) {
    case Operand::kDataRegister: return m68k_read_operand(out, operand, width, name, error);
    case Operand::kPreDecrement:
        if (operand.reg > 7) {
            return fail(error, "68K RMW predecrement register is invalid");
        }
        append_step(out, operand.reg, "-=", step_of(operand, width));
        memory = as_indirect(operand);
        break;
    case Operand::kAddressIndirect:
    case Operand::kAbsolute:
    case Operand::kDisplacement:
    case Operand::kIndexed: break;
    default: return fail(error, "68K RMW destination is not a writable memory/data operand");
    }
    std::string address;
    if (!m68k_address_expression(memory, address, error)) {
        return false;
    }
    if (!valid_width(width)) {
        return fail(error, "68K RMW operand read has invalid width");
    }
    out += " uint32_t ";
    out += address_name;
    out += "=" + address + "; uint32_t ";
    out += name;
    out += "=(uint32_t)bus->read" + std::to_string(width) + "(bus->context,";
    out += address_name;
    out += ");";
    return true;
}

// The write half accepts pre-decrement without stepping again, because the read half already did.
// The post-increment comes last, so for a byte (A7)+ the read and the write hit the same captured
// address, and only then is " cpu->a[7]+=2u;" emitted.
bool m68k_write_rmw_operand(std::string& out, const Operand& operand, std::uint8_t width, std::string_view value,
                            std::string_view address_name, std::string& error) {
    switch (operand.kind) {
    case Operand::kDataRegister: return m68k_write_operand(out, operand, width, value, error);
    case Operand::kAddressIndirect:
    case Operand::kPreDecrement:
    case Operand::kAbsolute:
    case Operand::kDisplacement:
    case Operand::kIndexed: break;
    default: return fail(error, "68K RMW destination is not a writable memory/data operand");
    }
    if (!valid_width(width)) {
        return fail(error, "68K RMW operand write has invalid width");
    }
    out += " bus->write" + std::to_string(width) + "(bus->context,";
    out += address_name;
    out += ",(";
    out += m68k_width_type(width);
    out += ")(";
    out += value;
    out += "));";
    if (operand.kind == Operand::kAddressIndirect && operand.post_increment) {
        if (operand.reg > 7) {
            return fail(error, "68K RMW postincrement register is invalid");
        }
        append_step(out, operand.reg, "+=", step_of(operand, width));
    }
    return true;
}

}  // namespace tolmo::bootstrap
