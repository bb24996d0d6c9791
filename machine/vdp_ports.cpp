/*
 * Decodes the 68K bus of a Mega Drive with a 32X. Every address is first cut to 24 bits and then
 * tested region by region in a fixed order, so device windows shadow ROM. Byte reads go through
 * read_byte, and words and longs are assembled from it big-endian. Writes split wide values into
 * bytes or words as each region needs, log every device write but not work RAM stores, and throw
 * out_of_range where no region claims the address. Misaligned wide accesses throw
 * invalid_argument.
 */
#include "machine/vdp_ports.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "base/byte_order.hpp"
#include "base/hex_text.hpp"
#include "machine/game_data.hpp"
#include "machine/mars_links.hpp"
#include "machine/runtime_state.hpp"

namespace tolmo {

namespace {

// The 68K drives 24 address lines, and every entry point reduces its address with this mask first.
constexpr std::uint32_t kAddressMask = 0xFFFFFF;
constexpr std::uint32_t kWorkRamStart = 0xFF0000;
constexpr std::uint32_t kMarsRegistersStart = 0xA15100;
constexpr std::uint32_t kMarsRegistersEnd = 0xA151FF;
constexpr std::uint32_t kPaletteStart = 0xA15200;
constexpr std::uint32_t kPaletteEnd = 0xA153FF;
// The framebuffer window is two halves, 0x840000-0x85FFFF and 0x860000-0x87FFFF, that address the
// same bank bytes and differ only in how 16-bit writes treat zero bytes.
constexpr std::uint32_t kFramebufferStart = 0x840000;
constexpr std::uint32_t kFramebufferOverwriteEnd = 0x85FFFF;
constexpr std::uint32_t kFramebufferEnd = 0x87FFFF;
constexpr std::uint32_t kZ80Start = 0xA00000;
constexpr std::uint32_t kZ80End = 0xA0FFFF;
constexpr std::uint32_t kIoStart = 0xA10000;
constexpr std::uint32_t kIoEnd = 0xA112FF;
constexpr std::uint32_t kPsgPort = 0xC00011;
constexpr std::uint32_t kVdpData = 0xC00000;
constexpr std::uint32_t kVdpControl = 0xC00004;
// One bank is 0x20000 bytes, matching the 0x1FFFF offset mask in framebuffer_byte.
constexpr std::uint32_t kFramebufferBytes = 131072;

bool in_work_ram(std::uint32_t a) {
    return a >= kWorkRamStart;
}
bool in_mars_registers(std::uint32_t a) {
    return a >= kMarsRegistersStart && a <= kMarsRegistersEnd;
}
bool in_palette(std::uint32_t a) {
    return a >= kPaletteStart && a <= kPaletteEnd;
}
bool in_framebuffer(std::uint32_t a) {
    return a >= kFramebufferStart && a <= kFramebufferEnd;
}
bool in_z80(std::uint32_t a) {
    return a >= kZ80Start && a <= kZ80End;
}
bool in_io(std::uint32_t a) {
    return a >= kIoStart && a <= kIoEnd;
}
bool in_md_system(std::uint32_t a) {
    return in_z80(a) || in_io(a) || a == kPsgPort;
}

[[noreturn]] void outside(const char* operation, std::uint32_t address, std::uint32_t value) {
    throw std::out_of_range(std::string("VDP port bus ") + operation + " outside modelled address space at 0x" +
                            lower_hex(address) + " value=0x" + lower_hex(value));
}

}  // namespace

VdpPortBus::VdpPortBus(RuntimeState& state_, std::vector<VdpRomSegment> segments)
    : state(state_), rom_segments(std::move(segments)) {}

const std::uint8_t* VdpPortBus::rom_at(std::uint32_t address, std::uint64_t length) const {
    return detail::find_rom_bytes(rom_segments, address, length);
}

void VdpPortBus::log_write(std::uint8_t width, std::uint32_t address, std::uint32_t value) {
    // When full, the oldest 2^19 entries go, leaving 2^19 before the new entry is appended.
    if (mmio_writes.size() >= mmio_write_limit) {
        mmio_writes.erase(mmio_writes.begin(), mmio_writes.begin() + static_cast<std::ptrdiff_t>(mmio_write_limit / 2));
    }
    mmio_writes.push_back(MmioWrite{width, address, value});
}

// The window shows the framebuffer the 32X side is not displaying.
std::uint8_t& VdpPortBus::framebuffer_byte(std::uint32_t address) const {
    // framebuffer_select 0 picks bank 1 at offset 131072 and 1 picks bank 0; only bit 0 counts.
    const std::size_t number = 1u - (state.framebuffer_select & 1u);
    return state.framebuffers.at(number * kFramebufferBytes + (address & 0x1FFFFu));
}

void VdpPortBus::write_palette8(std::uint32_t address, std::uint8_t value) {
    // Palette entries are big-endian words: address 0xA15203 is entry 1 and, being odd, replaces
    // its low byte.
    std::uint16_t& entry = state.mars_cram.at((address - kPaletteStart) / 2);
    if ((address & 1u) == 0) {
        entry = static_cast<std::uint16_t>((entry & 0x00FFu) | (value << 8));
    } else {
        entry = static_cast<std::uint16_t>((entry & 0xFF00u) | value);
    }
}

// Zero bytes are transparent: they never overwrite what the framebuffer holds.
void VdpPortBus::write_framebuffer8(std::uint32_t address, std::uint8_t value) {
    if (value != 0) framebuffer_byte(address) = value;
}

// The lower half of the window overwrites; the upper half skips zero bytes.
void VdpPortBus::write_framebuffer16(std::uint32_t address, std::uint16_t value) {
    const auto high = static_cast<std::uint8_t>(value >> 8);
    const auto low = static_cast<std::uint8_t>(value);
    // For example, 0x0A00 at 0x860000 stores only 0x0A at offset 0 and keeps the byte at offset 1,
    // while the same value at 0x840000 writes both bytes.
    if (address <= kFramebufferOverwriteEnd) {
        framebuffer_byte(address) = high;
        framebuffer_byte(address + 1) = low;
    } else {
        write_framebuffer8(address, high);
        write_framebuffer8(address + 1, low);
    }
}

std::uint8_t VdpPortBus::read_byte(std::uint32_t a) const {
    // Order matters where ranges touch: ROM is looked up only after every device window, and the
    // four VDP port bytes read 0 only when no ROM segment covers them.
    if (in_work_ram(a)) return state.read_work8(a);
    if (in_mars_registers(a)) return read_mars_system8(a - kMarsRegistersStart);
    if (in_palette(a)) {
        const std::uint16_t entry = state.mars_cram.at((a - kPaletteStart) / 2);
        return static_cast<std::uint8_t>((a & 1u) == 0 ? entry >> 8 : entry);
    }
    if (in_framebuffer(a)) return framebuffer_byte(a);
    if (in_md_system(a)) return read_md_system8(a);
    if (const std::uint8_t* rom = rom_at(a, 1)) return *rom;
    if (a == 0xC00000 || a == 0xC00001 || a == 0xC00004 || a == 0xC00005) return 0;
    throw std::out_of_range("VDP port bus read8 outside modelled address space: " + std::to_string(a));
}

std::uint8_t VdpPortBus::read8(std::uint32_t address) const {
    return read_byte(address & kAddressMask);
}

std::uint8_t VdpPortBus::read8(std::uint32_t address, std::uint32_t /*pc*/) const {
    return read_byte(address & kAddressMask);
}

// Words and longs are built from byte decodes, so one access may join two regions and a COMM word
// runs the COMM read hook once per byte.
std::uint16_t VdpPortBus::read16(std::uint32_t address) const {
    const std::uint32_t a = address & kAddressMask;
    if ((a & 1u) != 0) throw std::invalid_argument("unaligned VDP read16");
    const std::uint8_t bytes[2] = {read_byte(a), read_byte((a + 1) & kAddressMask)};
    return load_be16(bytes);
}

std::uint32_t VdpPortBus::read32(std::uint32_t address) const {
    const std::uint32_t a = address & kAddressMask;
    if ((a & 1u) != 0) throw std::invalid_argument("unaligned VDP read32");
    std::uint8_t bytes[4];
    // A long at 0xFFFFFE reads 0xFFFFFE and 0xFFFFFF, then wraps to 0x000000 and 0x000001.
    for (std::uint32_t i = 0; i < 4; ++i) bytes[i] = read_byte((a + i) & kAddressMask);
    return load_be32(bytes);
}

void VdpPortBus::write8(std::uint32_t address, std::uint8_t value) {
    const std::uint32_t a = address & kAddressMask;
    if (in_work_ram(a)) {
        // This is a one-shot clamp: while armed, the first byte above 63 stored at
        // byte_mask_address keeps only its low six bits (0x45 becomes 0x05) and disarms it, and
        // values up to 63 leave it armed.
        if (byte_mask_armed && a == byte_mask_address && value > 63) {
            value &= 63;
            byte_mask_armed = false;
        }
        state.write_work8(a, value);
        return;
    }
    if (in_mars_registers(a)) {
        log_write(1, a, value);
        write_mars_system8(a - kMarsRegistersStart, value);
    } else if (in_palette(a)) {
        log_write(1, a, value);
        write_palette8(a, value);
    } else if (in_framebuffer(a)) {
        log_write(1, a, value);
        write_framebuffer8(a, value);
    } else if (in_md_system(a)) {
        log_write(1, a, value);
        write_md_system8(a, value);
    } else {
        // Only the regions above take byte writes; any other address, the VDP ports included,
        // throws.
        outside("write8", a, value);
    }
}

void VdpPortBus::write16(std::uint32_t address, std::uint16_t value) {
    const std::uint32_t a = address & kAddressMask;
    if ((a & 1u) != 0) throw std::invalid_argument("unaligned VDP write16");
    const auto high = static_cast<std::uint8_t>(value >> 8);
    const auto low = static_cast<std::uint8_t>(value);
    if (in_work_ram(a)) {
        state.write_work16(a, value);
        return;
    }
    if (a == kVdpData) {
        log_write(2, a, value);
        md_data16(value);
    } else if (a == kVdpControl) {
        log_write(2, a, value);
        md_control16(value);
    } else if (in_mars_registers(a)) {
        log_write(2, a, value);
        const std::uint32_t offset = a - kMarsRegistersStart;
        // With a DREQ link, the FIFO offset sends the whole word into the link's FIFO instead of
        // two register bytes; without one it is stored like any other register.
        if (dreq != nullptr && offset == MarsDreqLink::fifo_offset) {
            dreq->push_fifo_word(value);
        } else {
            write_mars_system8(offset, high);
            write_mars_system8(offset + 1, low);
        }
    } else if (in_palette(a)) {
        log_write(2, a, value);
        state.mars_cram.at((a - kPaletteStart) / 2) = value;
    } else if (in_framebuffer(a)) {
        log_write(2, a, value);
        write_framebuffer16(a, value);
    } else if (in_md_system(a)) {
        log_write(2, a, value);
        // The word is split into two byte writes, high byte at the even address, so each byte runs
        // its own controller or audio side effect.
        write_md_system8(a, high);
        write_md_system8(a + 1, low);
    } else {
        outside("write16", a, value);
    }
}

void VdpPortBus::write32(std::uint32_t address, std::uint32_t value) {
    const std::uint32_t a = address & kAddressMask;
    if ((a & 1u) != 0) throw std::invalid_argument("unaligned VDP write32");
    const auto high = static_cast<std::uint16_t>(value >> 16);
    const auto low = static_cast<std::uint16_t>(value);
    if (in_work_ram(a)) {
        state.write_work32(a, value);
        return;
    }
    if (a == kVdpData) {
        log_write(4, a, value);
        // A long to a VDP port is two 16-bit port accesses, high word first.
        md_data16(high);
        md_data16(low);
    } else if (a == kVdpControl) {
        log_write(4, a, value);
        md_control16(high);
        md_control16(low);
    } else if (in_mars_registers(a)) {
        // A long at 0xA151FE would run past 0xA151FF into the palette, so it is refused before
        // anything is logged.
        if (a == kMarsRegistersEnd - 1) outside("write32", a, value);
        log_write(4, a, value);
        const std::uint32_t offset = a - kMarsRegistersStart;
        if (dreq != nullptr && offset == MarsDreqLink::fifo_offset) {
            dreq->push_fifo_word(high);
            dreq->push_fifo_word(low);
        } else {
            for (std::uint32_t i = 0; i < 4; ++i) {
                write_mars_system8(offset + i, static_cast<std::uint8_t>(value >> (24 - 8 * i)));
            }
        }
    } else if (in_palette(a)) {
        // Likewise, a long at 0xA153FE would need palette entry 256, past the window.
        if (a == kPaletteEnd - 1) outside("write32", a, value);
        log_write(4, a, value);
        const std::uint32_t entry = (a - kPaletteStart) / 2;
        state.mars_cram.at(entry) = high;
        state.mars_cram.at(entry + 1) = low;
    } else if (in_framebuffer(a)) {
        // 0xA87FFFE is not it; 0x87FFFE is refused for the same reason. Otherwise each word
        // follows its own half's rule, so a long at 0x85FFFE overwrites with its high word and
        // skips zero bytes in its low word at 0x860000.
        if (a == kFramebufferEnd - 1) outside("write32", a, value);
        log_write(4, a, value);
        write_framebuffer16(a, high);
        write_framebuffer16(a + 2, low);
    } else if (in_z80(a) || in_io(a)) {
        if (a == kZ80End - 1 || a == kIoEnd - 1) outside("write32", a, value);
        log_write(4, a, value);
        for (std::uint32_t i = 0; i < 4; ++i) {
            write_md_system8(a + i, static_cast<std::uint8_t>(value >> (24 - 8 * i)));
        }
    } else {
        outside("write32", a, value);
    }
}

std::uint8_t VdpPortBus::read_md_system8(std::uint32_t a) const {
    // Tested before the Z80 array because these four addresses lie inside it; bytes written there
    // go to the audio model and are never read back.
    if (a >= 0xA04000 && a <= 0xA04003) return 0;  // the FM chip is never busy
    if (in_z80(a)) return z80_area[a - kZ80Start];
    // Controller data ports are answered by the controller model ahead of io_area, so bytes stored
    // at these addresses are not read back.
    if (a == 0xA10003) return read_controller_data(0);
    if (a == 0xA10005) return read_controller_data(1);
    if (a == 0xA11100) return 0;  // the 68K always owns the Z80 bus
    if (in_io(a)) return io_area[a - kIoStart];
    if (a == kPsgPort) return psg_latch;
    throw std::out_of_range("MD system read outside modelled address space");
}

void VdpPortBus::write_md_system8(std::uint32_t a, std::uint8_t value) {
    if (a >= 0xA04000 && a <= 0xA04003) {
        audio.write_fm_port(a, value);
    } else if (in_z80(a)) {
        z80_area[a - kZ80Start] = value;
    } else if (in_io(a)) {
        // The byte is stored first, then the controller model sees data writes; writes to 0xA10009
        // and 0xA1000B pass only the port, the value staying in io_area.
        io_area[a - kIoStart] = value;
        if (a == 0xA10003) write_controller_data(0, value);
        if (a == 0xA10005) write_controller_data(1, value);
        if (a == 0xA10009) write_controller_control(0);
        if (a == 0xA1000B) write_controller_control(1);
    } else if (a == kPsgPort) {
        psg_latch = value;
        audio.write_psg(value);
    } else {
        throw std::out_of_range("MD system write outside modelled address space");
    }
}

}  // namespace tolmo
