// C text of SH-2 modules: the per-instruction translation over the generated-code interface, the
// helper macros every SH-2 module carries, and the pieces from which the materializer composes a
// block's function (head, budget, cycle statements, exits). Everything here is a pure function.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace tolmo::bootstrap::sh2_c {

// Which bus callbacks the text written for one instruction calls. The caller clears the flags
// before each instruction; any set flag makes the materializer store the PC ahead of it.
struct Needs {
    bool read8 = false;
    bool read16 = false;
    bool read32 = false;
    bool write8 = false;
    bool write16 = false;
    bool write32 = false;

    bool any() const { return read8 || read16 || read32 || write8 || write16 || write32; }
};

// Control-transfer kinds of `Control::kind`.
inline constexpr std::uint8_t kControlNone = 0;
inline constexpr std::uint8_t kControlBranch = 1;       // BRA, BSR
inline constexpr std::uint8_t kControlConditional = 2;  // BT, BF, BT/S, BF/S
inline constexpr std::uint8_t kControlRegister = 3;     // BRAF, BSRF, JMP, JSR
inline constexpr std::uint8_t kControlReturn = 4;       // RTS
inline constexpr std::uint8_t kControlException = 5;    // RTE
inline constexpr std::uint8_t kControlTrap = 6;         // TRAPA
inline constexpr std::uint8_t kControlSleep = 7;        // SLEEP

// Control-transfer classification of one instruction; the member initialisers are the values
// emit_opcode sets on entry.
struct Control {
    std::uint8_t kind = 0;
    bool delayed = false;
    bool sets_pr = false;
    bool branch_if_t = true;
    std::uint32_t target = 0;
    std::int32_t reg = -1;
    bool add_pc = false;
    std::uint32_t pr_value = 0;
    std::uint8_t trap_vector = 0;
};

// "0x", eight upper-case hexadecimal digits and "u".
std::string hex32(std::uint32_t value);
// `digits` upper-case hexadecimal digits.
std::string upper_hex_digits(std::uint32_t value, int digits);
// "cpu->r[n]"
std::string register_text(unsigned n);
// One statement line: four spaces, the text, a line feed.
void emit_statement(std::ostream& out, std::string_view text);

// Translates one instruction word at `pc` (an address of the image's own space, whose byte 0 is at
// `image_base`) with its row of the instruction table. `runtime_base` is added to MOVA results only.
// On success appends the statements and fills `needs` and `control`; on an unsupported word or a
// literal outside the image appends nothing, sets `error` and returns false.
bool emit_opcode(std::uint16_t opcode, std::uint32_t pc, std::span<const std::uint8_t> image, std::uint32_t image_base,
                 std::uint32_t runtime_base, std::ostream& out, Needs& needs, Control& control, std::string& error);

// One load into R<reg> or one store, over the bus callbacks; sets the matching `needs` flag.
void emit_bus_read(std::ostream& out, Needs& needs, unsigned width, std::uint32_t reg, std::string_view address,
                   bool sign_extend);
void emit_bus_write(std::ostream& out, Needs& needs, unsigned width, std::string_view address, std::string_view value);

// The helper macro text (begins with a line feed).
void emit_helper_prelude(std::ostream& out);

// The text every SH-2 module starts with: the interface prelude followed by the helper macros.
// Functions of several blocks may share one copy of it.
const std::string& sh2_module_preamble();

// Pieces of a block's function, each a complete line or group of lines.
std::string sh2_symbol(std::uint32_t entry);                           // qz_runtime_sh2_xxxxxxxx
void emit_function_head(std::ostream& out, std::uint32_t entry);       // head and pending locals
void emit_budget(std::ostream& out, std::uint32_t instruction_count);  // the two budget lines
void emit_pc_store(std::ostream& out, std::uint32_t pc);               // "cpu->pc = 0x...u;"
// The cost of the instruction charged against the cycle budget; a conditional branch whose cost
// depends on being taken charges by the T bit. The program's runs set no budget and do not read the
// count back (machine/sh2_bus_callbacks.cpp).
void emit_cycle_statement(std::ostream& out, std::uint16_t opcode);
unsigned sh2_cycle_cost(std::uint16_t opcode);  // the row's cost; BT/BF not taken
void emit_yield_tail(std::ostream& out, std::uint32_t reason);
// The first half of a delayed transfer (kinds 1 to 5): the PR statement and the pending statement.
void emit_pending_transfer(std::ostream& out, const Control& control, std::uint32_t pc);
// The seven dispatch lines written after a delay slot.
void emit_dispatch(std::ostream& out);
void emit_conditional_exit(std::ostream& out, const Control& control, std::uint32_t pc);
void emit_trap_exit(std::ostream& out, const Control& control, std::uint32_t pc);
void emit_sleep_exit(std::ostream& out, std::uint32_t pc);
void emit_function_close(std::ostream& out, std::uint32_t end, std::uint32_t reason);

}  // namespace tolmo::bootstrap::sh2_c
