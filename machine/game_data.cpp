/*
 * Runs 68K code against a small address map and turns every other access into an exception. Reads
 * try the ROM segments first, then Work RAM from $FF0000 up, then the VDP control port, which
 * reads as zero. Writes go to Work RAM or to the two VDP word ports. The port state is shared by
 * control and data writes. vdp_control16 either writes a register or assembles a two-word command
 * into vdp_code and vdp_address. vdp_data16 then stores at that address and advances it.
 */
#include "machine/game_data.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/byte_order.hpp"
#include "machine/runtime_state.hpp"

namespace tolmo {

namespace {

constexpr std::uint32_t kAddressMask = 0xFFFFFF;
constexpr std::uint32_t kWorkRamStart = 0xFF0000;
constexpr std::uint32_t kVdpData = 0xC00000;
constexpr std::uint32_t kVdpControl = 0xC00004;

// The address is masked to 24 bits, so six hex digits and the terminator fit in eight bytes; a
// word read at $A15120 reports "Game/Data word read at $a15120".
[[noreturn]] void unmapped(const char* what, std::uint32_t address) {
    char text[8];
    std::snprintf(text, sizeof text, "%06x", address & kAddressMask);
    throw std::runtime_error(std::string("Game/Data ") + what + " at $" + text);
}

}  // namespace

GameDataBus::GameDataBus(RuntimeState& state_, std::vector<GameDataRomSegment> segments)
    : state(state_), rom_segments(std::move(segments)) {}

const std::uint8_t* GameDataBus::rom_at(std::uint32_t address, std::uint64_t length) const {
    return detail::find_rom_bytes(rom_segments, address & kAddressMask, length);
}

std::uint8_t GameDataBus::read8(std::uint32_t address) const {
    const std::uint32_t a = address & kAddressMask;
    if (const std::uint8_t* rom = rom_at(a, 1)) return *rom;
    if (a >= kWorkRamStart) return state.read_work8(a);
    if (a == 0xC00004 || a == 0xC00005) return 0;
    unmapped("byte read", a);
}

std::uint16_t GameDataBus::read16(std::uint32_t address) const {
    const std::uint32_t a = address & kAddressMask;
    if ((a & 1u) != 0) throw std::runtime_error("Game/Data unaligned word read");
    if (const std::uint8_t* rom = rom_at(a, 2)) return load_be16(rom);
    if (a >= kWorkRamStart) return state.read_work16(a);
    if (a == kVdpControl) return 0;
    unmapped("word read", a);
}

std::uint32_t GameDataBus::read32(std::uint32_t address) const {
    const std::uint32_t a = address & kAddressMask;
    if ((a & 1u) != 0) throw std::runtime_error("Game/Data unaligned long read");
    if (const std::uint8_t* rom = rom_at(a, 4)) return load_be32(rom);
    // The upper bound keeps all four bytes inside Work RAM: a long at $FFFFFE would run past
    // $FFFFFF.
    if (a >= kWorkRamStart && a <= 0xFFFFFC) return state.read_work32(a);
    unmapped("long read", a);
}

void GameDataBus::write8(std::uint32_t address, std::uint8_t value) {
    const std::uint32_t a = address & kAddressMask;
    if (a < kWorkRamStart) throw std::runtime_error("Game/Data unsupported byte MMIO write");
    state.write_work8(a, value);
}

void GameDataBus::write16(std::uint32_t address, std::uint16_t value) {
    const std::uint32_t a = address & kAddressMask;
    if ((a & 1u) != 0) throw std::runtime_error("Game/Data unaligned word write");
    if (a >= kWorkRamStart) {
        state.write_work16(a, value);
    } else if (a == kVdpControl) {
        vdp_control16(value);
    } else if (a == kVdpData) {
        vdp_data16(value);
    } else {
        unmapped("word write", a);
    }
}

void GameDataBus::write32(std::uint32_t address, std::uint32_t value) {
    const std::uint32_t a = address & kAddressMask;
    if ((a & 1u) != 0) throw std::runtime_error("Game/Data unaligned long write");
    const auto high = static_cast<std::uint16_t>(value >> 16);
    const auto low = static_cast<std::uint16_t>(value);
    // Refused before the Work RAM branch, for the same reason as the read bound: only two bytes
    // remain at $FFFFFE.
    if (a == 0xFFFFFE) unmapped("long write", a);
    if (a >= kWorkRamStart) {
        state.write_work32(a, value);
    } else if (a == kVdpControl) {
        // High word first, so one long write delivers a whole command: $40000000 sends $4000 and
        // then $0000, which selects a VRAM write at address 0.
        vdp_control16(high);
        vdp_control16(low);
    } else if (a == kVdpData) {
        vdp_data16(high);
        vdp_data16(low);
    } else {
        unmapped("long write", a);
    }
}

// The port logic without DMA: the copy routine run on this bus only sets registers and stores data.
void GameDataBus::vdp_control16(std::uint16_t value) {
    // Tested before the pending state, so a word of the form %10xx is always taken as a register
    // write, never as a command's second half. $8F02 sets register 15 to 2; a register number past
    // the array is ignored but still cancels a pending command.
    if ((value & 0xC000u) == 0x8000u) {
        const std::uint32_t number = (value >> 8) & 0x1Fu;
        if (number < state.md_vdp_registers.size()) {
            state.md_vdp_registers[number] = value & 0xFFu;
            ++state.video_revision;
        }
        control_pending = false;
        return;
    }
    if (!control_pending) {
        control_first = value;
        control_pending = true;
        return;
    }
    control_pending = false;
    // CD1-CD0 come from bits 15-14 of the first word and CD5-CD2 from bits 7-4 of the second. The
    // address takes A13-A0 from the first word and A15-A14 from the second. For $4000 then $0010
    // the code is 5 (VSRAM write) and the address is 0.
    vdp_code = static_cast<std::uint8_t>(((value >> 2) & 0x3Cu) | (control_first >> 14));
    vdp_address = ((value & 3u) << 14) | (control_first & 0x3FFFu);
}

void GameDataBus::vdp_data16(std::uint16_t value) {
    switch (vdp_code & 0xFu) {
    case 1:
        // Big-endian byte pair at the address; the second byte wraps at the end of the 64 KiB
        // VRAM.
        state.vram.at(vdp_address) = static_cast<std::uint8_t>(value >> 8);
        state.vram.at((vdp_address + 1) & 0xFFFFu) = static_cast<std::uint8_t>(value);
        break;
    case 3: state.md_cram.at((vdp_address >> 1) & 63u) = value; break;
    case 5: {
        const std::uint32_t index = (vdp_address >> 1) & 63u;
        // Word indices reach 63 but only 40 exist: an address of $50 gives index 40 and throws.
        if (index >= state.md_vsram.size()) {
            throw std::out_of_range("Game/Data VSRAM write outside 40-word RAM");
        }
        state.md_vsram[index] = value;
        break;
    }
    // Any code whose low four bits are not 1, 3 or 5, such as a read code, is refused.
    default:
        throw std::runtime_error("Game/Data VDP data write with non-write access code " + std::to_string(vdp_code));
    }
    ++state.video_revision;
    control_pending = false;
    const std::uint32_t step = state.md_vdp_registers[15] & 0xFFu;
    // The mask keeps vdp_address below 65 536 after each step.
    vdp_address = (vdp_address + (step == 0 ? 2u : step)) & 0xFFFFu;
}

}  // namespace tolmo
