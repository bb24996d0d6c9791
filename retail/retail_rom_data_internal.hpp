// The structural searches behind RetailRomData::parse and the mechanics they share: bounded image
// reads, the exactly-one collector, flow decoding and the pattern tests over decoded instructions.
// Only the ROM-data sources and their tests include this header; nothing else relies on it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "isa/m68k_decoder.hpp"
#include "retail/retail_rom_data.hpp"

namespace tolmo::retail_rom {

using Image = std::span<const std::uint8_t>;
using Instruction = bootstrap::M68kDerivedInstruction;
using Operand = bootstrap::M68kDerivedOperand;
using Closure = std::vector<Instruction>;  // one decoding, sorted by address, each address once

// The 68K view of the cartridge: the code at guest address A is image byte A - kCodeBase.
inline constexpr std::uint32_t kCodeBase = 0x880000;
inline constexpr char kReadPastImage[] = "retail ROM data read exceeds cartridge image";

// ---- Reading the image ----------------------------------------------------------------------------

// Big-endian reads; every byte of the value must lie inside the image, else kReadPastImage.
std::uint8_t read_u8(Image image, std::uint64_t offset);
std::uint16_t read_be16(Image image, std::uint64_t offset);
std::uint32_t read_be32(Image image, std::uint64_t offset);

// ---- Addresses -----------------------------------------------------------------------------------

// Even, at least kCodeBase and inside the image.
bool is_code_address(Image image, std::uint64_t address);
// 0xFF0000..0xFFFFFF, as the value stands (a full-value test).
constexpr bool is_work_ram(std::uint64_t address) {
    return address >= 0xFF0000 && address <= 0xFFFFFF;
}
constexpr std::uint32_t masked(std::uint32_t address) {
    return address & 0xFFFFFF;
}
// The image offset of a 68K data address as the bulk-copy search maps it (another search may map
// its own operands differently; each says how).
std::uint32_t data_address_image_offset(std::uint32_t address);

// ---- Exactly one match ---------------------------------------------------------------------------

// Collects the candidates of one search. The same value again is accepted; a different one throws
// the search's ambiguity text at once; take() with nothing held throws its not-found text.
template <typename T>
class UniqueMatch {
public:
    UniqueMatch(const char* ambiguous, const char* not_found) : ambiguous_(ambiguous), not_found_(not_found) {}

    void offer(const T& candidate) {
        if (held_.has_value() && !(*held_ == candidate)) throw std::runtime_error(ambiguous_);
        held_ = candidate;
    }
    bool found() const { return held_.has_value(); }
    const std::optional<T>& held() const { return held_; }
    const T& take() const {
        if (!held_.has_value()) throw std::runtime_error(not_found_);
        return *held_;
    }

private:
    const char* ambiguous_;
    const char* not_found_;
    std::optional<T> held_;
};

// ---- Flow decoding -------------------------------------------------------------------------------

struct FlowLimits {
    std::uint64_t max_instructions = 0;
    std::uint32_t max_span = 0;
};

// Decodes the closure of `entry` over the whole image with no stop addresses; `base` is kCodeBase
// except for the reset flow and the loader it reaches (base 0: addresses are image offsets).
bool decode_closure(Image image, std::uint32_t entry, FlowLimits limits, std::uint32_t base, Closure& closure,
                    std::string& error);
// The closure, or nothing when the decoding fails (a dropped candidate).
std::optional<Closure> try_closure(Image image, std::uint32_t entry, FlowLimits limits, std::uint32_t base = kCodeBase);
// The closure, or a runtime error of `prefix` followed by the decoder's text.
Closure closure_or_throw(Image image, std::uint32_t entry, FlowLimits limits, const std::string& prefix,
                         std::uint32_t base = kCodeBase);

// The instruction of the same closure at the address just after `closure[index]`, or null.
const Instruction* next_instruction(const Closure& closure, std::size_t index);

// ---- Patterns over decoded instructions -----------------------------------------------------------
// The decoder gives CLR as MOVE of #0 and TST as CMP of #0, so the family tests below see those
// forms through MOVE and CMP. A pattern of two operands needs an operand count of at least 2.

constexpr bool has_operands(const Instruction& in, unsigned count) {
    return in.operand_count >= count;
}
constexpr const Operand& source(const Instruction& in) {
    return in.operands[0];
}
constexpr const Operand& destination(const Instruction& in) {
    return in.operands[1];
}

// Operand forms.
constexpr bool is_immediate(const Operand& op) {
    return op.kind == Operand::kImmediate;
}
constexpr bool is_immediate(const Operand& op, std::uint32_t value) {
    return op.kind == Operand::kImmediate && op.value == value;
}
constexpr bool is_absolute(const Operand& op) {
    return op.kind == Operand::kAbsolute;
}
constexpr bool is_data_register(const Operand& op) {
    return op.kind == Operand::kDataRegister;
}
constexpr bool is_address_register(const Operand& op) {
    return op.kind == Operand::kAddressRegister;
}
// (An), or (An)+ when `post_increment`.
constexpr bool is_indirect(const Operand& op, bool post_increment) {
    return op.kind == Operand::kAddressIndirect && op.post_increment == post_increment;
}
// d8(PC,Dn): its effective address (base plus signed displacement, in 64 bits), else nothing.
std::optional<std::int64_t> pc_indexed_address(const Operand& op);
// An absolute operand's whole 32-bit value (full-value test: a short address stays 0xFFFFxxxx).
std::optional<std::uint32_t> full_absolute(const Operand& op);
// An absolute operand's low 24 bits (masked test), else nothing.
std::optional<std::uint32_t> masked_absolute(const Operand& op);
// An absolute operand's masked address when it lies in Work RAM, else nothing.
std::optional<std::uint32_t> masked_work_ram(const Operand& op);
// An absolute operand's whole 32-bit value when it lies in Work RAM (only the long form can).
std::optional<std::uint32_t> full_work_ram(const Operand& op);

// Families.
constexpr bool is_move(const Instruction& in) {
    return in.family == Instruction::kMove;
}
constexpr bool is_move_quick(const Instruction& in) {
    return in.family == Instruction::kMoveQuick;
}
constexpr bool is_movea(const Instruction& in) {
    return in.family == Instruction::kMoveAddress;
}
constexpr bool is_lea(const Instruction& in) {
    return in.family == Instruction::kLea;
}
constexpr bool is_status_move(const Instruction& in) {
    return in.family == Instruction::kMoveStatus;
}
constexpr bool is_bit_operation(const Instruction& in) {
    return in.family == Instruction::kBitOperation;
}
constexpr bool is_branch(const Instruction& in) {
    return in.family == Instruction::kBranch;
}
constexpr bool is_decrement_branch(const Instruction& in) {
    return in.family == Instruction::kDecrementBranch;
}
constexpr bool is_return(const Instruction& in) {
    return in.family == Instruction::kReturn;
}
constexpr bool is_jump(const Instruction& in) {
    return in.control == Instruction::kControlJump;
}
// BSR or JSR, with or without a static target.
constexpr bool is_call_flow(const Instruction& in) {
    return in.control == Instruction::kControlCall;
}

// ALU sub-operations as the decoder numbers them.
enum AluOperation : std::uint8_t { kAdd = 0, kSub = 1, kAnd = 2, kOr = 3, kEor = 4, kCmp = 5 };
// The two-operand ALU family (register and immediate forms).
constexpr bool is_alu(const Instruction& in, AluOperation op) {
    return (in.family == Instruction::kBinaryAlu || in.family == Instruction::kImmediateAlu) && in.alu_op == op;
}
constexpr bool is_addq(const Instruction& in) {
    return in.family == Instruction::kQuickAlu && in.alu_op == kAdd;
}
// DBF: the decrement-and-branch whose condition is "false".
constexpr bool is_dbf(const Instruction& in) {
    return is_decrement_branch(in) && in.condition == 1;
}
// Whether the instruction's first operand, or its second when it has two, is absolute with the given
// masked address (any family: a read or a write of that address).
bool touches_masked_absolute(const Instruction& in, std::uint32_t address);
// A call with a static target: its target, else nothing.
std::optional<std::uint32_t> call_target(const Instruction& in);

// ---- The parse's steps ---------------------------------------------------------------------------

// The reset stack pointer, the V-INT layout with its 22 handlers and the V-INT commands.
void parse_vint_steps(Image image, RetailRomData& record);
// The boot hand-off and the members taken from it; the hand-off itself goes on to later steps.
BootSceneHandoff parse_boot_step(Image image, RetailRomData& record);
// The boot and system entry points, the scene VDP table, the entity table and the PWM stream.
void parse_entry_point_steps(Image image, const BootSceneHandoff& handoff, RetailRomData& record);
// The scene-handler graph and the front end's slots and scenes, up to course select.
void parse_scene_steps(Image image, const BootSceneHandoff& handoff, RetailRomData& record);

// ---- Entry points and menu state (the searches the parse runs itself) -----------------------------

// The Work-RAM word the boot scene stores its next V-INT command into.
std::uint32_t find_scheduler_command_slot(Image image, const BootSceneHandoff& handoff);
std::uint32_t find_z80_guarded_call_entry(Image image);
std::uint32_t find_bulk_table_copy_entry(Image image);
std::uint32_t find_input_bootstrap_entry(Image image);
std::uint32_t find_entity_table_base(Image image);
// Both attract slots from the title attract's state targets, both 0 when not found; never fails.
void find_title_attract_input_slots(Image image, std::span<const std::uint32_t> targets, RetailRomData& record);
// These read the members that earlier steps filled (scene handlers, slots, the row byte).
std::uint32_t find_menu_option_state_slot(Image image, const RetailRomData& record);
std::uint32_t find_camera_state_dispatch_handler(Image image, const RetailRomData& record);
std::uint32_t find_difficulty_slot(Image image, const RetailRomData& record);
std::uint32_t find_transmission_slot(Image image, const RetailRomData& record);
std::uint32_t find_car_select_handler(Image image, const RetailRomData& record);

// ---- Derivations ---------------------------------------------------------------------------------

// V-INT handler layout and commands.
VintRuntimeLayout derive_vint_runtime_layout(Image image);
// Wait command in bits 0-15, persistent command in bits 16-31.
std::uint32_t derive_vint_commands(Image image, std::uint32_t state_slot);
// The number of table bytes a VDP register loader consumes (1..64), or 0 when the code is no loader.
std::uint64_t vdp_register_loader_count(Image image, std::uint32_t entry, std::uint32_t base, bool port_preset);
// The scene-time VDP register table loaded behind the three entries (0 entries skipped); may be empty.
std::vector<std::uint8_t> derive_mapped_vdp_register_table(Image image, std::span<const std::uint32_t> entries);

// The scene-handler graph: fills the handler list, the edges, the race handlers and the named
// handlers of `record` (expected empty and 0); throws only for a read past the image.
void derive_scene_handler_graph(Image image, const BootSceneHandoff& handoff, RetailRomData& record);

// Boot hand-off and scene-flow slots.
BootSceneHandoff derive_boot_scene_handoff(Image image);
// The state table of a state-dispatching handler, in index order; empty when it has none.
std::vector<std::uint32_t> derive_scene_state_targets(Image image, std::uint32_t handler);
// The code addresses that `entry`'s closure stores into `slot`, ascending and distinct.
std::vector<std::uint32_t> derive_handler_publications(Image image, std::uint32_t entry, std::uint32_t slot);
std::uint32_t derive_menu_row_slot(Image image, const BootSceneHandoff& handoff, std::uint32_t mode_select_handler);
std::uint32_t derive_course_select_scene_handler(Image image, const BootSceneHandoff& handoff,
                                                 const RetailRomData& record);

// Sound-driver entries.
// 0x880000 + image offset of the routine that uploads the sound driver into Z80 RAM.
std::uint32_t derive_z80_audio_upload_entry(Image image);
RetailPwmStream derive_retail_pwm_stream(Image image);

// ---- SH-2 code as raw instruction words -----------------------------------------------------------

// The MARS initial data load as the SH-2 searches see it: image offsets [source, source + size) run
// at the addresses [base, base + size), base = 0x06000000 + destination.
struct Sh2LoadedBlock {
    std::uint64_t source = 0;
    std::uint64_t size = 0;
    std::uint64_t base = 0;
    std::uint32_t master_start_pc = 0;
    std::uint32_t slave_start_pc = 0;

    bool holds_address(std::uint64_t address) const { return address >= base && address - base < size; }
    bool holds_offset(std::uint64_t offset) const { return offset >= source && offset - source < size; }
    std::uint64_t offset_of(std::uint64_t address) const { return address - base + source; }
    std::uint64_t address_of(std::uint64_t offset) const { return offset - source + base; }
    std::uint64_t end() const { return source + size; }  // first image offset after the loaded part
};
// Reads the load from the MARS header; the header parse's own failures propagate.
Sh2LoadedBlock read_sh2_loaded_block(Image image);

// PC-relative operands of the instruction `word` at `address` (run-time address or image offset, as
// each search states): a long load's literal, a word load's literal, and the targets of the 8-bit
// (BT, BF, BF/S) and 12-bit (BRA, BSR) branches, whose displacements are signed.
constexpr std::uint64_t sh2_long_literal(std::uint64_t address, std::uint16_t word) {
    return ((address + 4) & ~std::uint64_t{3}) + 4 * std::uint64_t{word & 0xFFu};
}
constexpr std::uint64_t sh2_word_literal(std::uint64_t address, std::uint16_t word) {
    return address + 4 + 2 * std::uint64_t{word & 0xFFu};
}
constexpr std::int64_t sh2_branch8_target(std::uint64_t address, std::uint16_t word) {
    return static_cast<std::int64_t>(address) + 4 + 2 * static_cast<std::int8_t>(word & 0xFF);
}
constexpr std::int64_t sh2_branch12_target(std::uint64_t address, std::uint16_t word) {
    const std::int64_t d = (word & 0x800) != 0 ? std::int64_t{word & 0xFFF} - 0x1000 : std::int64_t{word & 0xFFF};
    return static_cast<std::int64_t>(address) + 4 + 2 * d;
}
// Register field n of 0x?n?? and m of 0x??m?.
constexpr unsigned sh2_rn(std::uint16_t word) {
    return (word >> 8) & 0xFu;
}
constexpr unsigned sh2_rm(std::uint16_t word) {
    return (word >> 4) & 0xFu;
}

// SH-2 command dispatch layouts and overlay ranges.
MasterCommandDispatchLayout derive_master_command_dispatch_layout(Image image);
SlaveCommandDispatchLayout derive_slave_command_dispatch_layout(Image image);
Sh2OverlayRange derive_transform_overlay_layout(Image image);
Sh2OverlayRange derive_raster_overlay_layout(Image image, const SlaveCommandDispatchLayout& slave);

}  // namespace tolmo::retail_rom
