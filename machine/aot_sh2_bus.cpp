/*
 * Models the SH-2 side of the cartridge: a pointer to the ROM, a copy of its start in cfg_sdram,
 * an SDRAM buffer filled from the header's initial data load, two on-chip memories and caches of
 * call provenance. Both loaders reset the caches and refill SDRAM before any code is read. Code
 * reads map on-chip and SDRAM addresses back to ROM offsets, so opcodes are taken from the
 * cartridge bytes of the loaded block. The cull query syncs the current processor's live state,
 * then pattern-matches a four-instruction SH-2 sequence in that block.
 */
#include "machine/aot_sh2_bus.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "aot/sh2_instruction_table.hpp"
#include "machine/native_sh2_state.hpp"

namespace tolmo {

Sh2SdramBus::Sh2SdramBus()
    : cfg_sdram(kCfgSdramSize, 0),
      sdram(kSdramSize, 0),
      sdram_writer_pcs(kSdramSize, 0),
      own_framebuffer(kFramebufferStorageSize, 0) {}

Sh2SdramBus::~Sh2SdramBus() = default;

bool Sh2SdramBus::native3d_unlimited_dynamic_visibility() const {
    return unlimited_dynamic_visibility;
}

const std::uint8_t* Sh2SdramBus::rom_at(std::uint32_t address, std::size_t length) const {
    if (rom == nullptr) return nullptr;
    // Bits 22 to 27 equal to 8 select a 4 MiB window whose low 22 bits are the ROM offset; for
    // example 0x02000100 reads offset 0x100.
    if (((address >> 22) & 0x3Fu) == 8u) {
        const std::uint64_t offset = address & 0x3FFFFFu;
        if (offset + length > rom_size) return nullptr;
        return rom + offset;
    }
    // Any other address is taken as a raw ROM offset, refused below 0x40000 or when the ROM is no
    // larger than that.
    if (rom_size <= 0x40000 || address < 0x40000u || std::uint64_t{address} + length > rom_size) return nullptr;
    return rom + address;
}

Sh2SdramBus::MarsInitialDataLoad Sh2SdramBus::parse_initial_data_load(const std::uint8_t* data, std::size_t size) {
    return parse_mars_initial_data_load(data, size);
}

void Sh2SdramBus::reset_provenance_caches() {
    std::memset(onchip_loader_source_valid, 0, sizeof onchip_loader_source_valid);
}

void Sh2SdramBus::load_rom(const std::uint8_t* data, std::size_t size) {
    if (data != nullptr) std::memcpy(cfg_sdram.data(), data, std::min<std::size_t>(size, kCfgSdramSize));
    rom = data;
    rom_size = data != nullptr ? size : 0;
    reset_provenance_caches();
    initial_data_load = parse_initial_data_load(data, size);
    // One provenance entry per halfword of the block, plus one.
    initial_load_calls.assign(initial_data_load.size / 2 + 1, CallProvenance{});
    initial_load_call_computed.assign(initial_data_load.size / 2 + 1, 0);
    for (auto& processor : onchip_routine_cache) {
        for (auto& slot : processor) slot = OnchipRoutineSlot{};
    }
    std::fill(sdram.begin(), sdram.end(), 0);
    // SDRAM is zeroed first so bytes outside the copied block never keep data from an earlier
    // load.
    if (initial_data_load.size != 0) {
        std::memcpy(sdram.data() + initial_data_load.destination, data + initial_data_load.source,
                    initial_data_load.size);
    }
}

void Sh2SdramBus::load_sdram_image(const MarsInitialDataLoad& record, const std::uint8_t* image,
                                   std::size_t image_size) {
    check_initial_data_load_fits_sdram(record);
    // This throws before any member is changed, so a short image leaves the previous load in
    // place.
    if (image_size < record.size || (image == nullptr && record.size != 0)) {
        throw std::runtime_error("SDRAM image is shorter than the header size");
    }
    initial_data_load = record;
    reset_provenance_caches();
    initial_load_calls.assign(record.size / 2 + 1, CallProvenance{});
    initial_load_call_computed.assign(record.size / 2 + 1, 0);
    for (auto& processor : onchip_routine_cache) {
        for (auto& slot : processor) slot = OnchipRoutineSlot{};
    }
    std::fill(sdram.begin(), sdram.end(), 0);
    if (record.size == 0) return;
    std::memcpy(sdram.data() + record.destination, image, record.size);
    // cfg_sdram is updated only when the source range fits it; otherwise it keeps its earlier
    // contents.
    if (std::uint64_t{record.source} + record.size <= kCfgSdramSize) {
        std::memcpy(cfg_sdram.data() + record.source, image, record.size);
    }
}

std::uint32_t Sh2SdramBus::map_code_address(std::uint32_t address) const {
    // Unsigned subtraction makes one comparison a range test, since addresses below the base wrap
    // to large values. Example: kSdramBase + destination + 0x10 maps to sdram_image_source_ref() +
    // 0x10.
    if (address - kOnchipBase < kOnchipSize) return address - kOnchipBase;
    if (address - kSdramBase < 0x400000u) {
        // The block was copied from the cartridge's source offset to its destination in SDRAM.
        return NativeSh2State::sdram_image_source_ref() + (address - kSdramBase - initial_data_load.destination);
    }
    return address;
}

bool Sh2SdramBus::inside_loaded_block(std::uint32_t mapped, std::uint32_t width) const {
    const std::uint64_t source = initial_data_load.source;
    const std::uint64_t end = source + initial_data_load.size;
    // 64-bit sums keep source + size and mapped + width from wrapping; a missing or shorter ROM
    // yields false.
    return rom != nullptr && rom_size >= end && mapped >= source && std::uint64_t{mapped} + width <= end;
}

bool Sh2SdramBus::initial_load_opcode(std::uint32_t address, std::uint16_t& out) const {
    const std::uint32_t mapped = map_code_address(address);
    if (!inside_loaded_block(mapped, 2)) return false;
    // Reads the ROM bytes, not the sdram buffer, so stores into SDRAM do not change the opcode
    // seen.
    out = load_be16(rom + mapped);
    return true;
}

bool Sh2SdramBus::code_halfword(std::uint32_t address, std::uint16_t& out) const {
    if (address - kOnchipBase < kOnchipSize) {
        const std::uint32_t offset = address - kOnchipBase;
        if (offset + 2 > kOnchipSize) return false;
        // Bit 0 of current_processor selects which of the two on-chip memories is read.
        const std::uint8_t* memory = onchip[current_processor & 1u];
        out = load_be16(memory + offset);
        return true;
    }
    return initial_load_opcode(address, out);
}

NativeSh2State* Sh2SdramBus::current_live_state() const {
    return live_state[current_processor & 1u];
}

void Sh2SdramBus::sync_live_state() const {
    NativeSh2State* state = current_live_state();
    if (state != nullptr && causal_sync != nullptr) causal_sync(causal_sync_context, *state);
}

std::uint8_t Sh2SdramBus::native3d_opponent_coarse_cull_entry(std::uint32_t block_key,
                                                              std::uint32_t* field_offset) const {
    if (field_offset == nullptr) return 0;
    NativeSh2State* state = current_live_state();
    if (state == nullptr) return 0;
    // The live state is synced before its enable byte is read, so the flag reflects the current
    // execution point.
    sync_live_state();
    if (state->opponent_coarse_cull_enable == 0 || rom == nullptr) return 0;
    // The routine is recognised in the cartridge's own code: every halfword, an on-chip address
    // included, is located in the image and must lie in the initial data load.
    std::uint16_t words[4];
    for (std::uint32_t i = 0; i < 4; ++i) {
        if (!initial_load_opcode(block_key + 2 * i, words[i])) return 0;
    }
    // MOV.L @(disp,R4),Rn ; SHLL16 Rm (m != n) ; CMP/PL Rn ; BF
    using bootstrap::sh2_c::sh2_decode;
    const auto load = sh2_decode(words[0]);
    if (!load.is("MOV.L @(disp,Rm),Rn") || load.m != 4) return 0;
    const auto shift = sh2_decode(words[1]);
    if (!shift.is("SHLL16 Rn") || shift.n == load.n) return 0;
    // The third halfword must be CMP/PL on the register loaded by the first.
    if (words[2] != (0x4015u | (load.n << 8))) return 0;
    if (!sh2_decode(words[3]).is("BF label")) return 0;
    *field_offset = load.d * 4u;
    return state->opponent_coarse_cull_enable;
}

}  // namespace tolmo
