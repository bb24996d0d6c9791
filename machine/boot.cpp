/*
 * Rebuilds the state the game's reset code leaves behind without running that code. The run-time
 * memories are cleared, the VDP registers and a few Work RAM slots are set from the parsed retail
 * data, and the game's own table-copy routine can be run as recompiled code on a GameDataBus.
 * run_init_sequence drives the steps in order: it parses the ROM data when none is given, clears
 * the COMM words, applies the state, runs the copy and patches the scheduler last.
 */
#include "machine/boot.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "aot/bus_callbacks.hpp"
#include "base/byte_order.hpp"
#include "aot/m68k_continuation.hpp"
#include "machine/game_data.hpp"
#include "machine/mars_links.hpp"
#include "base/rom_image.hpp"
#include "machine/runtime_state.hpp"
#include "machine/scheduler68k.hpp"
#include "base/supported_rom.hpp"
#include "retail/retail_rom_data.hpp"

namespace tolmo {

namespace {

// The V-INT command paired with the boot handler; apply_adapter_init returns it and
// run_init_sequence passes it, as 16 bits, to the scheduler patch.
constexpr std::uint16_t kBootVintCommand = 4;

}  // namespace

// Reads the vectors and the checksum from the big-endian vector table and header in the first 512
// bytes; $70 and $78 are the 68K level-4 and level-6 autovector slots. Odd PC or vector values are
// refused, while the stack pointer is not checked.
RomHeader parse_rom_header(std::span<const std::uint8_t> rom) {
    if (rom.size() < 512) throw std::runtime_error("ROM image shorter than vector+header block");
    RomHeader header;
    header.initial_ssp = load_be32(rom.data());
    header.initial_pc = load_be32(rom.data() + 4);
    header.hint_vector = load_be32(rom.data() + 0x70);
    header.vint_vector = load_be32(rom.data() + 0x78);
    header.checksum = load_be16(rom.data() + 0x18E);
    if (((header.initial_pc | header.hint_vector | header.vint_vector) & 1u) != 0)
        throw std::runtime_error("ROM header contains an unaligned 68K vector");
    return header;
}

std::pair<std::uint32_t, std::uint32_t> apply_adapter_init(RuntimeState& state, const RetailRomData& rom_data) {
    const std::vector<std::uint8_t>& table = rom_data.boot_vdp_registers;
    // The register-1 shadow below needs the second entry; a table without it is no boot table.
    if (table.size() < 2) throw std::runtime_error("VDP boot table has fewer than two entries");

    state.work_ram.fill(0);
    state.reserved_words16.fill(0);
    std::fill(state.vram.begin(), state.vram.end(), 0);
    std::fill(state.framebuffers.begin(), state.framebuffers.end(), 0);
    ++state.video_revision;
    state.md_cram.fill(0);
    state.md_vsram.fill(0);
    state.mars_cram.fill(0);
    state.reserved_words32.fill(0);
    state.framebuffer_select = 0;
    // Checked only here, with the memories already cleared: the set-up is not transactional and the
    // callers discard a state whose set-up failed.
    if (table.size() > state.md_vdp_registers.size()) throw std::logic_error("VDP boot table exceeds md_vdp_registers");
    for (std::size_t i = 0; i < table.size(); ++i) state.md_vdp_registers[i] = table[i];

    // The shadow holds the control word that sets register 1, $8100 plus the boot value: a table
    // byte of $74 gives $8174.
    state.write_work16(rom_data.vdp_register1_shadow_slot, static_cast<std::uint16_t>(0x8100u + table[1]));
    state.write_work16(rom_data.vint_state_slot, 0);
    state.write_work32(rom_data.scene_handler_slot, rom_data.boot_handler);

    state.scheduler_latch = 0;
    state.boot_marker = RuntimeState::kBootMarker;
    state.scheduler_phase = 0;
    state.scene = 0;
    state.scene_tick = 0;
    state.input = 0;
    state.previous_input = 0;
    state.tick = 0;
    return {rom_data.boot_handler, kBootVintCommand};
}

// The whole image is mapped as one cartridge segment, so the routine sees it at $000000 and in the
// $800000 and $880000 windows. Its writes reach the state through the bus, which lives only for
// this call.
void bulk_table_copy(RuntimeState& state, const RomImage& image, std::uint32_t routine) {
    image.require_source_rom(supported_rom_sha256_hex());
    const std::span<const std::uint8_t> bytes = image.bytes();
    GameDataBus bus(state, {GameDataRomSegment{0, bytes.data(), bytes.size(), true}});
    Native68kState registers;
    local_aot::run_m68k_continuation(registers, bus, routine, true);
}

void publish_sh2_boot_handshake(CommLink& comm) {
    comm.words[0] = 0x4D5F;
    comm.words[1] = 0x4F4B;
    comm.words[2] = 0x535F;
    comm.words[3] = 0x4F4B;
    comm.write_count += 4;
}

InitSequenceResult run_init_sequence(RuntimeState& state, const InitSequenceOptions& options) {
    // Holds the data parsed here so that rom_data can point into it for the rest of the call.
    std::optional<RetailRomData> parsed;
    const RetailRomData* rom_data = options.rom_data;
    if (rom_data == nullptr) {
        if (options.rom.empty()) throw std::runtime_error("init sequence requires cartridge ROM data");
        parsed = RetailRomData::parse(options.rom);
        rom_data = &*parsed;
    }
    std::uint32_t reset_pc = 0;
    // Without ROM bytes the reset PC stays 0. With them, a short header or odd vector throws here,
    // before apply_adapter_init touches the state.
    if (!options.rom.empty()) reset_pc = parse_rom_header(options.rom).initial_pc;
    if (options.comm != nullptr) {
        std::fill(options.comm->words, options.comm->words + 4, std::uint16_t{0});
        // Eight bytes for the four cleared words, counted like the 68K side's COMM stores.
        options.comm->write_count += 8;
    }
    const auto [handler, command] = apply_adapter_init(state, *rom_data);
    if (options.image != nullptr) bulk_table_copy(state, *options.image, rom_data->bulk_table_copy_entry);

    InitSequenceResult result;
    result.scheduler_handler = handler;
    result.initial_vint_command = command;
    result.reset_pc = reset_pc;
    result.install_handler_pc = rom_data->boot_handoff_pc;
    // The scheduler is patched only after the table copy has run.
    if (options.scheduler != nullptr) options.scheduler->patch(handler, static_cast<std::uint16_t>(command));
    return result;
}

}  // namespace tolmo
