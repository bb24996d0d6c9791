// The Mega Drive VDP word ports of the running game's bus, with 68K-to-VDP DMA and the zero VRAM
// fill. Only the port latch lives here; registers and video memories are the RuntimeState's.

#include <stdexcept>
#include <string>

#include "machine/runtime_state.hpp"
#include "machine/vdp_ports.hpp"

namespace tolmo {

namespace {

// The step is the low byte of register 15; a zero step counts as 2, so the address never stalls.
std::uint32_t auto_increment(const RuntimeState& state) {
    const std::uint32_t step = state.md_vdp_registers[15] & 0xFFu;
    return step == 0 ? 2u : step;
}

// Registers 20 and 19 give the high and low bytes of the length in words; zero means 65536, so
// 0x01 and 0x00 give 256.
std::uint32_t dma_length(const RuntimeState& state) {
    const std::uint32_t length = ((state.md_vdp_registers[20] & 0xFFu) << 8) | (state.md_vdp_registers[19] & 0xFFu);
    return length == 0 ? 65536u : length;
}

}  // namespace

void VdpPortBus::md_advance_address() {
    md_vdp_address = (md_vdp_address + auto_increment(state)) & 0xFFFFu;
}

// A word whose top two bits are 10 writes a register; any other word is one half of a two-word
// command.
void VdpPortBus::md_control16(std::uint16_t value) {
    if ((value & 0xC000u) == 0x8000u) {
        const std::uint32_t number = (value >> 8) & 0x1Fu;
        if (number < state.md_vdp_registers.size()) {
            state.md_vdp_registers[number] = value & 0xFFu;
            ++state.video_revision;
        }
        // A register write drops a half-latched command, so the next command word starts a new
        // pair.
        md_control_pending = false;
        return;
    }
    if (!md_control_pending) {
        md_control_first = value;
        md_control_pending = true;
        return;
    }
    md_control_pending = false;
    // Code bits 5-2 come from bits 7-4 of the second word and bits 1-0 from the first word's top
    // bits: 0x4000 then 0x0080 give code 0x21, a VRAM write with DMA at address 0.
    md_vdp_code = static_cast<std::uint8_t>(((value >> 2) & 0x3Cu) | (md_control_first >> 14));
    md_vdp_address = ((value & 3u) << 14) | (md_control_first & 0x3FFFu);

    const bool dma_requested = (md_vdp_code & 0x20u) != 0;
    const bool dma_enabled = (state.md_vdp_registers[1] & 0x10u) != 0;
    if (!dma_requested || !dma_enabled) return;
    // Bits 7-6 of register 23 choose the DMA kind: 0 or 1 copies from 68K memory now, 2 waits for
    // the next data write to fill, and 3 throws.
    const std::uint32_t kind = (state.md_vdp_registers[23] >> 6) & 3u;
    if (kind < 2) {
        md_dma_memory();
    } else if (kind == 2) {
        md_fill_pending = true;
    } else {
        throw std::runtime_error("MD VDP VRAM-copy DMA reached before native validation");
    }
}

void VdpPortBus::md_data16(std::uint16_t value) {
    if (md_fill_pending) {
        md_fill_pending = false;
        const std::uint32_t length = dma_length(state);
        if ((md_vdp_code & 0xFu) != 1 || value != 0) {
            throw std::runtime_error("unvalidated non-zero/non-VRAM MD VDP DMA fill");
        }
        // Both bytes at the address are cleared, then the address moves by 1 and each loop clears
        // one byte; at 0x100 with step 2 and length 3 this clears 0x100-0x101, 0x103 and 0x105 and
        // leaves 0x107.
        state.vram.at(md_vdp_address) = 0;
        state.vram.at((md_vdp_address + 1) & 0xFFFFu) = 0;
        md_vdp_address = (md_vdp_address + 1) & 0xFFFFu;
        for (std::uint32_t i = 0; i < length; ++i) {
            state.vram.at(md_vdp_address) = 0;
            md_advance_address();
        }
        state.md_vdp_registers[19] = 0;
        state.md_vdp_registers[20] = 0;
        md_control_pending = false;
        ++state.video_revision;
        return;
    }
    md_store16(value);
    md_control_pending = false;
    md_advance_address();
}

void VdpPortBus::md_store16(std::uint16_t value) {
    // The code's low nibble picks the memory: 1 VRAM, 3 CRAM, 5 VSRAM.
    switch (md_vdp_code & 0xFu) {
    case 1:
        // The two bytes are not swapped at odd addresses.
        state.vram.at(md_vdp_address) = static_cast<std::uint8_t>(value >> 8);
        state.vram.at((md_vdp_address + 1) & 0xFFFFu) = static_cast<std::uint8_t>(value);
        break;
    case 3: state.md_cram.at((md_vdp_address >> 1) & 63u) = value; break;
    case 5: {
        const std::uint32_t index = (md_vdp_address >> 1) & 63u;
        // The index can reach 63, so the RAM's size is checked first.
        if (index >= state.md_vsram.size()) {
            throw std::out_of_range("MD VDP VSRAM write outside 40-word RAM");
        }
        state.md_vsram[index] = value;
        break;
    }
    default: throw std::runtime_error("MD VDP data write with non-write access code " + std::to_string(md_vdp_code));
    }
    ++state.video_revision;
}

// The source is read exactly as the 68K would read it, so every device rule and hook of the bus
// applies to the transfer.
void VdpPortBus::md_dma_memory() {
    auto& registers = state.md_vdp_registers;
    const std::uint32_t length = dma_length(state);
    // The registers hold a word address, and doubling it gives the 24-bit byte address; bit 7 of
    // register 23 is left out.
    std::uint32_t source =
        ((((registers[23] & 0x7Fu) << 16) | ((registers[22] & 0xFFu) << 8) | (registers[21] & 0xFFu)) * 2u) & 0xFFFFFFu;
    for (std::uint32_t i = 0; i < length; ++i) {
        md_store16(read16(source));
        md_advance_address();
        source = (source + 2) & 0xFFFFFFu;
    }
    // The length ends at zero, and the source registers point at the word after the last one read,
    // with bit 7 of register 23 kept.
    registers[19] = 0;
    registers[20] = 0;
    registers[21] = (source >> 1) & 0xFFu;
    registers[22] = (source >> 9) & 0xFFu;
    registers[23] = static_cast<std::uint16_t>((registers[23] & 0x80u) | (source >> 17));
}

}  // namespace tolmo
