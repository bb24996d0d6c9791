/*
 * Builds a RetailRomData record from a cartridge image. The file has bounds-checked big-endian
 * readers, helpers that classify decoded 68000 operands and instructions, and parse steps that
 * call the derive_ and find_ routines and copy their results into the record. RetailRomData::parse
 * runs the steps in a fixed order. The boot step's handoff feeds the later steps, and some calls
 * read record fields that earlier steps have passed through. The readers throw std::runtime_error
 * on any access past the image. scene_name and the handler tests map a handler address back to the
 * scene it belongs to.
 */
#include "retail/retail_rom_data.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/byte_order.hpp"
#include "isa/m68k_derivation.hpp"
#include "retail/retail_rom_data_internal.hpp"

namespace tolmo {
namespace retail_rom {

std::uint8_t read_u8(Image image, std::uint64_t offset) {
    if (offset >= image.size()) throw std::runtime_error(kReadPastImage);
    return image[offset];
}

std::uint16_t read_be16(Image image, std::uint64_t offset) {
    // The first test stops size - offset from wrapping. With a 5-byte image, offset 3 reads bytes
    // 3 and 4, and offset 4 throws.
    if (offset > image.size() || image.size() - offset < 2) throw std::runtime_error(kReadPastImage);
    return load_be16(image.data() + offset);
}

std::uint32_t read_be32(Image image, std::uint64_t offset) {
    if (offset > image.size() || image.size() - offset < 4) throw std::runtime_error(kReadPastImage);
    return load_be32(image.data() + offset);
}

bool is_code_address(Image image, std::uint64_t address) {
    // Only the start address is checked against the image; it must be even and at or above
    // kCodeBase.
    return address >= kCodeBase && address - kCodeBase < image.size() && (address & 1) == 0;
}

std::uint32_t data_address_image_offset(std::uint32_t address) {
    const std::uint32_t m = masked(address);
    // For masked values 0x880000..0x8FFFFF it subtracts 0x880000 (0x880100 gives 0x100). Other
    // values with bit 23 set lose only that bit (0x900100 gives 0x100100), and the rest pass
    // unchanged.
    if (m >= 0x880000 && m <= 0x8FFFFF) return m - 0x880000;
    if ((m & 0x800000) != 0) return m - 0x800000;
    return m;
}

bool decode_closure(Image image, std::uint32_t entry, FlowLimits limits, std::uint32_t base, Closure& closure,
                    std::string& error) {
    bootstrap::M68kLocalDerivationLimits decoder_limits;
    decoder_limits.max_instruction_count = limits.max_instructions;
    decoder_limits.max_span = limits.max_span;
    bootstrap::M68kLocalDerivation derivation;
    if (!bootstrap::derive_m68k_local_control_flow_image(image, base, entry, derivation, error, decoder_limits)) {
        // On failure the closure is emptied, so callers never see a partial instruction list; the
        // message stays in error.
        closure.clear();
        return false;
    }
    closure = std::move(derivation.instructions);
    return true;
}

// Same decode as closure_or_throw, but failure gives nullopt and the message is dropped.
std::optional<Closure> try_closure(Image image, std::uint32_t entry, FlowLimits limits, std::uint32_t base) {
    Closure closure;
    std::string error;
    if (!decode_closure(image, entry, limits, base, closure, error)) return std::nullopt;
    return closure;
}

Closure closure_or_throw(Image image, std::uint32_t entry, FlowLimits limits, const std::string& prefix,
                         std::uint32_t base) {
    Closure closure;
    std::string error;
    // The caller's prefix goes before the decoder's message.
    if (!decode_closure(image, entry, limits, base, closure, error)) throw std::runtime_error(prefix + error);
    return closure;
}

const Instruction* next_instruction(const Closure& closure, std::size_t index) {
    // Adding in 64 bits keeps pc + length from wrapping at the top of the address space.
    const std::uint64_t next = std::uint64_t{closure[index].pc} + closure[index].length;
    // Sorted by address; an instruction decoded from inside this one may sit between them.
    const auto found = std::lower_bound(closure.begin() + static_cast<std::ptrdiff_t>(index) + 1, closure.end(), next,
                                        [](const Instruction& in, std::uint64_t pc) { return in.pc < pc; });
    // Only an instruction that starts exactly where this one ends counts; a gap gives nullptr.
    return found != closure.end() && found->pc == next ? &*found : nullptr;
}

std::optional<std::int64_t> pc_indexed_address(const Operand& op) {
    // Accepts only a PC-relative indexed operand with index_is_address clear. The sum is 64-bit,
    // so it may be negative or exceed 32 bits.
    if (op.kind != Operand::kIndexed || !op.pc_relative || op.index_is_address) return std::nullopt;
    return std::int64_t{op.value} + op.displacement;
}

std::optional<std::uint32_t> full_absolute(const Operand& op) {
    if (!is_absolute(op)) return std::nullopt;
    return op.value;
}

std::optional<std::uint32_t> masked_absolute(const Operand& op) {
    if (!is_absolute(op)) return std::nullopt;
    return masked(op.value);
}

// The Work RAM test is applied to the masked address here and to the raw value in full_work_ram.
std::optional<std::uint32_t> masked_work_ram(const Operand& op) {
    const auto address = masked_absolute(op);
    if (!address || !is_work_ram(*address)) return std::nullopt;
    return address;
}

std::optional<std::uint32_t> full_work_ram(const Operand& op) {
    const auto address = full_absolute(op);
    if (!address || !is_work_ram(*address)) return std::nullopt;
    return address;
}

bool touches_masked_absolute(const Instruction& in, std::uint32_t address) {
    // The source needs at least one operand and the destination two. A nullopt never equals the
    // address.
    if (has_operands(in, 1) && masked_absolute(source(in)) == address) return true;
    return has_operands(in, 2) && masked_absolute(destination(in)) == address;
}

std::optional<std::uint32_t> call_target(const Instruction& in) {
    // Only call-flow instructions with a decoded target give a value.
    if (!is_call_flow(in) || !in.has_target) return std::nullopt;
    return in.target;
}

void parse_vint_steps(Image image, RetailRomData& record) {
    record.initial_ssp = read_be32(image, 0);  // also refuses an image under 4 bytes

    const VintRuntimeLayout vint = derive_vint_runtime_layout(image);
    record.vint_state_slot = vint.state_slot;
    record.frame_counter_slot = vint.frame_counter_slot;
    // 22 handler longs, 4 bytes apart from table_offset; read_be32 throws if the table runs past
    // the image.
    for (std::size_t i = 0; i < 22; ++i) record.vint_handlers[i] = read_be32(image, vint.table_offset + 4 * i);

    const std::uint32_t commands = derive_vint_commands(image, record.vint_state_slot);
    // The derived long packs two commands: low half wait, high half persistent.
    record.vint_wait_command = static_cast<std::uint16_t>(commands & 0xFFFF);
    record.vint_persistent_command = static_cast<std::uint16_t>(commands >> 16);
}

BootSceneHandoff parse_boot_step(Image image, RetailRomData& record) {
    BootSceneHandoff handoff = derive_boot_scene_handoff(image);
    record.vdp_register1_shadow_slot = handoff.vdp_register1_shadow_slot;
    record.boot_handler = handoff.boot_handler;
    record.scene_handler_slot = handoff.scene_handler_slot;
    record.boot_vdp_registers = handoff.vdp_registers;
    // Returned so the entry-point and scene steps can use the same handoff.
    return handoff;
}

void parse_entry_point_steps(Image image, const BootSceneHandoff& handoff, RetailRomData& record) {
    record.scheduler_command_slot = find_scheduler_command_slot(image, handoff);
    record.boot_handoff_pc = handoff.handoff_pc;
    record.z80_guarded_call_entry = find_z80_guarded_call_entry(image);
    record.z80_audio_upload_entry = derive_z80_audio_upload_entry(image);
    record.bulk_table_copy_entry = find_bulk_table_copy_entry(image);
    record.input_bootstrap_entry = find_input_bootstrap_entry(image);
    // These three entry points are found above, so those lookups must run before this table is
    // derived.
    const std::uint32_t scene_table_entries[] = {record.input_bootstrap_entry, record.z80_guarded_call_entry,
                                                 record.z80_audio_upload_entry};
    record.scene_vdp_registers = derive_mapped_vdp_register_table(image, scene_table_entries);
    record.entity_table_base = find_entity_table_base(image);
    const RetailPwmStream pwm = derive_retail_pwm_stream(image);
    record.pwm_source_offset = pwm.source_offset;
    record.pwm_sample_count = pwm.sample_count;
    record.pwm_control = pwm.control;
    record.pwm_cycle = pwm.cycle;
}

void parse_scene_steps(Image image, const BootSceneHandoff& handoff, RetailRomData& record) {
    // derive_scene_handler_graph gets the record before the calls below, which read handler fields
    // such as title_attract_handler and mode_select_handler, so these calls keep this order.
    derive_scene_handler_graph(image, handoff, record);
    find_title_attract_input_slots(image, derive_scene_state_targets(image, record.title_attract_handler), record);
    record.menu_row_slot = derive_menu_row_slot(image, handoff, record.mode_select_handler);
    record.menu_option_state_slot = find_menu_option_state_slot(image, record);
    record.camera_state_dispatch_handler = find_camera_state_dispatch_handler(image, record);
    record.difficulty_slot = find_difficulty_slot(image, record);
    record.transmission_slot = find_transmission_slot(image, record);
    record.car_select_handler = find_car_select_handler(image, record);
    record.course_select_handler = derive_course_select_scene_handler(image, handoff, record);
}

}  // namespace retail_rom

RetailRomData RetailRomData::parse(std::span<const std::uint8_t> image) {
    using namespace retail_rom;
    RetailRomData record;
    parse_vint_steps(image, record);
    const BootSceneHandoff handoff = parse_boot_step(image, record);
    parse_entry_point_steps(image, handoff, record);
    parse_scene_steps(image, handoff, record);
    record.transform_overlay = derive_transform_overlay_layout(image);
    record.master_dispatch = derive_master_command_dispatch_layout(image);
    record.slave_dispatch = derive_slave_command_dispatch_layout(image);
    // Reads slave_dispatch, so it must come after the line that derives it.
    record.raster_overlay = derive_raster_overlay_layout(image, record.slave_dispatch);
    return record;
}

const char* RetailRomData::scene_name(std::uint32_t pc) const {
    // Address 0 is answered before the table, so it never reaches the comparisons.
    if (pc == 0) return "none";
    // A member that is 0 never matches: pc is not 0 here. The first name wins when two members agree.
    const std::pair<std::uint32_t, const char*> named[] = {
        {boot_handler, "boot_init"},          {logos_handler, "logos"},
        {demo_reset_handler, "demo_reset"},   {title_attract_handler, "demo_32x"},
        {mode_select_handler, "mode_select"}, {camera_state_dispatch_handler, "camera_state_dispatch"},
        {car_select_handler, "car_select"},   {course_select_handler, "course_select"},
        {race_init_handler, "race_init"},
    };
    // Named handlers are checked first, then race_handlers, then scene_handlers. A pc equal to
    // race_init_handler reads "race_init" even if race_handlers also lists it.
    for (const auto& [handler, name] : named)
        if (handler == pc) return name;
    if (is_race_scene_handler(pc)) return "race";
    if (std::find(scene_handlers.begin(), scene_handlers.end(), pc) != scene_handlers.end()) return "scene_handler";
    return "unknown_native_handler";
}

bool RetailRomData::is_race_scene_handler(std::uint32_t pc) const {
    // Linear search; an empty list matches nothing.
    return std::find(race_handlers.begin(), race_handlers.end(), pc) != race_handlers.end();
}

bool RetailRomData::is_title_attract_scene_handler(std::uint32_t pc) const {
    // The 0 test keeps an unset handler from matching pc 0.
    return title_attract_handler != 0 && title_attract_handler == pc;
}

}  // namespace tolmo
