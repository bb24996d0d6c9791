// The SH-2 memory map: decoding of every read and write width.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "machine/aot_sh2_bus.hpp"

namespace tolmo {

namespace {

// Addresses from here up to kRomWindowSize read straight from the ROM image at their low 22 bits,
// for example 0x22000010 → image offset 0x10. Both read_slow and write test this window before the
// 0x20000000 alias is stripped, so it takes precedence over the CFG SDRAM mirror at 0x02200000.
constexpr std::uint32_t kRomCacheThroughBase = 0x22000000u;
constexpr std::uint32_t kRomWindowSize = 0x400000u;
// Register-area offsets are taken from this base after the alias strip, so 0x00004000 and
// 0x20004000 decode to the same register.
constexpr std::uint32_t kRegisterBase = 0x4000u;
// The 256 KiB window is two 128 KiB halves: the low 17 bits pick the byte within the drawing bank,
// and kOverwriteImageBit picks the half.
constexpr std::uint32_t kFramebufferWindowSize = 0x40000u;
constexpr std::uint32_t kOverwriteImageBit = 0x20000u;

// Formats the width in bits from the byte count, so a 4-byte read prints "read32", and throws
// std::out_of_range. A message longer than the 96-byte buffer is truncated by snprintf.
[[noreturn]] void crosses(bool read, unsigned width, const char* region, std::uint32_t address) {
    char text[96];
    std::snprintf(text, sizeof text, "SH2 %s%u crosses %s at 0x%08x", read ? "read" : "write", 8 * width, region,
                  address);
    throw std::out_of_range(text);
}

// A plain memory region of the map: base address in the decoded space, backing bytes and size.
struct Region {
    // Backing bytes of the matched region; it stays null when no region matched, and read_slow
    // then falls back to rom_at.
    std::uint8_t* bytes;
    // Byte offset of the access within bytes; it is checked against the region size before any
    // load.
    std::size_t offset;
    // Region name, used only in the crosses message.
    const char* name;
};

}  // namespace

// ---- Fast paths ----

std::uint8_t Sh2SdramBus::read8(std::uint32_t address) {
    // Callers without a PC pass reader_pc 0.
    return read8(address, 0);
}

std::uint8_t Sh2SdramBus::read8(std::uint32_t address, std::uint32_t reader_pc) {
    std::uint8_t value;
    // The fast path fills value and returns true when it handled the access; otherwise the full
    // decode in read8_slow runs.
    if (read8_fast(address, value)) return value;
    return read8_slow(address, reader_pc);
}

std::uint16_t Sh2SdramBus::read16(std::uint32_t address) {
    std::uint16_t value;
    if (read16_fast(address, value)) return value;
    // reader_pc 0 also reaches observe_word_read, so PC-based pattern checks there see PC 0.
    return read16_slow(address, 0);
}

std::uint32_t Sh2SdramBus::read32(std::uint32_t address) {
    std::uint32_t value;
    if (read32_fast(address, value)) return value;
    return read32_slow(address, 0);
}

std::uint16_t Sh2SdramBus::read_literal16(std::uint32_t address) {
    if (rom != nullptr) {
        // Starting at rom_size makes offset + 2 exceed rom_size whenever neither window below
        // matches, so the read falls through to read16.
        std::uint64_t offset = rom_size;  // no window: fails the bound below
        // Unsigned wraparound makes each test a single range check: 0x02000010 gives offset 0x10,
        // while 0x01FFFFFE wraps to 0xFFFFFFFE and fails.
        if (address - 0x02000000u < 0x200000u)
            offset = address - 0x02000000u;
        else if (address - 0x02200000u < 0x400000u)
            offset = address - 0x02200000u;
        // offset is 64-bit, so offset + 2 cannot wrap. A ROM hit returns here without read16, so
        // no fast-path lookup and no word-read observation runs for it.
        if (offset + 2 <= rom_size) return load_be16(rom + offset);
    }
    return read16(address);
}

std::uint32_t Sh2SdramBus::read_literal32(std::uint32_t address) {
    if (rom != nullptr) {
        // Same window decode as read_literal16, with a 4-byte bound.
        std::uint64_t offset = rom_size;  // no window: fails the bound below
        if (address - 0x02000000u < 0x200000u)
            offset = address - 0x02000000u;
        else if (address - 0x02200000u < 0x400000u)
            offset = address - 0x02200000u;
        if (offset + 4 <= rom_size) return load_be32(rom + offset);
    }
    return read32(address);
}

std::uint8_t Sh2SdramBus::read8_slow(std::uint32_t address, std::uint32_t reader_pc) {
    return static_cast<std::uint8_t>(read_slow(address, Width::byte, reader_pc));
}

std::uint16_t Sh2SdramBus::read16_slow(std::uint32_t address, std::uint32_t reader_pc) {
    // Only word reads are observed, and the observation runs before the value is fetched. Byte and
    // long slow reads skip it.
    observe_word_read(address, reader_pc);
    return static_cast<std::uint16_t>(read_slow(address, Width::word, reader_pc));
}

std::uint32_t Sh2SdramBus::read32_slow(std::uint32_t address, std::uint32_t reader_pc) {
    return read_slow(address, Width::longword, reader_pc);
}

void Sh2SdramBus::write8(std::uint32_t address, std::uint8_t value) {
    write(address, value, Width::byte, 0);
}
void Sh2SdramBus::write16(std::uint32_t address, std::uint16_t value) {
    write(address, value, Width::word, 0);
}
void Sh2SdramBus::write32(std::uint32_t address, std::uint32_t value) {
    write(address, value, Width::longword, 0);
}

void Sh2SdramBus::write8(std::uint32_t address, std::uint8_t value, std::uint32_t writer_pc) {
    write(address, value, Width::byte, writer_pc);
}
void Sh2SdramBus::write16(std::uint32_t address, std::uint16_t value, std::uint32_t writer_pc) {
    write(address, value, Width::word, writer_pc);
}
void Sh2SdramBus::write32(std::uint32_t address, std::uint32_t value, std::uint32_t writer_pc) {
    write(address, value, Width::longword, writer_pc);
}

// ---- Framebuffer storage ----

std::uint8_t* Sh2SdramBus::framebuffer_storage() {
    // A shared framebuffer, when set, takes precedence over the bus's own storage;
    // framebuffer_storage_size uses the same test, so the pointer and size always agree.
    return shared_framebuffer != nullptr ? shared_framebuffer : own_framebuffer.data();
}

std::size_t Sh2SdramBus::framebuffer_storage_size() const {
    return shared_framebuffer != nullptr ? shared_framebuffer_size : own_framebuffer.size();
}

std::size_t Sh2SdramBus::framebuffer_bank_offset() const {
    // The SH-2 draws into the bank the display is not showing.
    const bool fs = framebuffer_select != nullptr && (*framebuffer_select & 1u) != 0;
    return fs ? 0 : kFramebufferBankSize;
}

// ---- Reads ----

std::uint32_t Sh2SdramBus::read_slow(std::uint32_t address, Width width, std::uint32_t reader_pc) {
    // The Width value is used as the byte count n for the loads and the crossing checks.
    const unsigned n = static_cast<unsigned>(width);
    if (address - kRomCacheThroughBase < kRomWindowSize) {
        const std::uint64_t offset = address & 0x3FFFFFu;
        // Reads past the image end, or with no ROM loaded, return 0 instead of throwing.
        return rom != nullptr && offset + n <= rom_size ? load_be(rom + offset, n) : 0;
    }
    if (address >= 0xFFFFFF00u) return read_peripheral(address, width);
    // Strips the cache-through alias so both views decode alike, for example 0x26000010 →
    // 0x06000010.
    if ((address & 0xF0000000u) == 0x20000000u) address &= ~0x20000000u;

    if (address - kRegisterBase < kMarsRegisterSize) return read_register_area(address, width, reader_pc);

    // The chain below takes the first match, so the order of the tests decides which region an
    // address belongs to.
    Region region{nullptr, 0, nullptr};
    std::size_t region_size = 0;
    if (address - kSdramBase < kSdramSize) {
        region = {sdram.data(), address - kSdramBase, "runtime SDRAM"};
        region_size = kSdramSize;
    } else if (address < kCfgSdramSize || address - 0x02000000u < kCfgSdramSize ||
               address - 0x02200000u < kCfgSdramSize) {
        // Picks the CFG SDRAM mirror the address lies in. With the low mirror tested first,
        // 0x02200010 gets base 0x02200000 and offset 0x10.
        const std::uint32_t base = address < kCfgSdramSize ? 0 : (address < 0x02200000u ? 0x02000000u : 0x02200000u);
        region = {cfg_sdram.data(), address - base, "CFG SDRAM"};
        region_size = kCfgSdramSize;
    } else if (address - kOnchipBase < kOnchipSize) {
        // Each processor has its own on-chip SRAM, chosen by the low bit of current_processor.
        region = {onchip[current_processor & 1u], address - kOnchipBase, "on-chip SRAM"};
        region_size = kOnchipSize;
    } else if (address - kFramebufferBase < kFramebufferWindowSize) {
        // Both halves of the window map to the same bank bytes, because only the low 17 bits are
        // kept.
        region = {framebuffer_storage(), framebuffer_bank_offset() + (address & 0x1FFFFu), "framebuffer"};
        // The bound is the whole storage, not one bank, so an access near the end of bank 0 can
        // run on into bank 1 without throwing.
        region_size = framebuffer_storage_size();
    }
    if (region.bytes != nullptr) {
        // An access that runs past its region throws rather than returning a partial value.
        if (region.offset + n > region_size) crosses(true, n, region.name, address);
        return load_be(region.bytes + region.offset, n);
    }
    // The ROM windows above the writable boot copy, and the image itself above its first 256 KiB.
    const std::uint8_t* bytes = rom_at(address, n);
    return bytes != nullptr ? load_be(bytes, n) : 0;
}

std::uint32_t Sh2SdramBus::read_register_area(std::uint32_t address, Width width, std::uint32_t reader_pc) {
    const std::uint32_t offset = address - kRegisterBase;
    const unsigned n = static_cast<unsigned>(width);

    if (offset >= 0x20 && offset < 0x30) {
        const std::uint32_t index = (offset - 0x20) / 2;
        // A service hook runs before the value is read, so a command it serves can update the COMM
        // words first. It triggers only for a byte read at 0x24, or for a word or long read whose
        // first word is COMM2.
        if (width == Width::byte ? offset == 0x24 : index == 2) service_comm2_read(reader_pc);
        const std::uint16_t* words = comm_words();
        switch (width) {
        // Big-endian layout: an even offset is the high byte of its word and an odd offset is the
        // low byte.
        case Width::byte: return (offset & 1u) ? (words[index] & 0xFFu) : (words[index] >> 8);
        case Width::word: return words[index];
        // A long read starting at COMM7 gets 0 in its low half.
        case Width::longword: return (std::uint32_t{words[index]} << 16) | (index < 7 ? words[index + 1] : 0u);
        }
    }
    // A long read at either 0x10A or 0x10B returns the status bytes from 0x10A and 0x10B in the
    // upper half and 0 in the lower half.
    if (width == Width::longword && (offset == 0x10A || offset == 0x10B)) {
        const std::uint8_t status[2] = {read_mars_video8(0x10A), read_mars_video8(0x10B)};
        return std::uint32_t{load_be16(status)} << 16;
    }
    if (offset < 0x14 && dreq != nullptr) {
        // Byte reads below offset 6 come from the register image; every other byte under 0x14
        // comes from dreq.
        if (width == Width::byte) return offset < 6 ? mars_registers[offset] : dreq->read8(offset);
        const bool odd = (offset & 1u) != 0;
        if (width == Width::word && !odd && offset >= 6) {
            // The control register at 6 returns its read form, and the word at 0x12 always reads
            // 0.
            if (offset == 6) return dreq->control_as_read();
            if (offset == 0x12) return 0;
            return dreq->register16(offset);
        }
        if (width == Width::longword && !odd) {
            if (offset == 6) return (std::uint32_t{dreq->control_as_read()} << 16) | dreq->register16(8);
            // A long read at 0x10 gives the length in the upper half; the lower half is the word
            // at 0x12, which reads 0.
            if (offset == 0x10) return std::uint32_t{dreq->length()} << 16;
            if (offset == 0x12) return 0;
            // Long reads at offsets 0, 2 and 4 also land here and take both halves from dreq. Only
            // word reads below 6 use the register image.
            return (std::uint32_t{dreq->register16(offset)} << 16) | dreq->register16(offset + 2);
        }
        // Odd addresses and the words below the control register come from the register image.
    } else if ((offset >= 0x100 && offset < 0x10C) || (offset >= 0x200 && offset < 0x400)) {
        std::uint8_t bytes[4];
        // Video registers and palette bytes are read one at a time, so a word read at 0x10A
        // gathers 0x10A and 0x10B.
        for (unsigned i = 0; i < n; ++i) bytes[i] = read_mars_video8(offset + i);
        return load_be(bytes, n);
    }
    std::uint8_t bytes[4];
    // Bytes past the end of the register image read as 0.
    for (unsigned i = 0; i < n; ++i) bytes[i] = offset + i < kMarsRegisterSize ? mars_registers[offset + i] : 0;
    return load_be(bytes, n);
}

// ---- Writes ----

void Sh2SdramBus::write(std::uint32_t address, std::uint32_t value, Width width, std::uint32_t writer_pc) {
    const unsigned n = static_cast<unsigned>(width);
    // Every long write is tracked before decoding, with the address still carrying its alias bit,
    // even when the target is ROM and the write is dropped.
    if (width == Width::longword) track_long_write(address, value, writer_pc);
    // The ROM behind the cache-through window is read-only.
    if (address - kRomCacheThroughBase < kRomWindowSize) return;
    if (address >= 0xFFFFFF00u) {
        write_peripheral(address, value, width);
        return;
    }
    if ((address & 0xF0000000u) == 0x20000000u) address &= ~0x20000000u;

    if (address - kRegisterBase < kMarsRegisterSize) {
        write_register_area(address, value, width);
        return;
    }
    if (address - kSdramBase < kSdramSize) {
        const std::uint32_t offset = address - kSdramBase;
        // A crossing write throws before any byte is stored.
        if (offset + n > kSdramSize) crosses(false, n, "runtime SDRAM", address);
        store_be(sdram.data() + offset, value, n);
        // The tracker runs after the store, so any SDRAM it inspects already holds the new value.
        track_sdram_write_after(offset, width, value, writer_pc);
        return;
    }
    if (address < kCfgSdramSize || address - 0x02000000u < kCfgSdramSize || address - 0x02200000u < kCfgSdramSize) {
        const std::uint32_t base = address < kCfgSdramSize ? 0 : (address < 0x02200000u ? 0x02000000u : 0x02200000u);
        const std::uint32_t offset = address - base;
        if (offset + n > kCfgSdramSize) crosses(false, n, "CFG SDRAM", address);
        store_be(cfg_sdram.data() + offset, value, n);
        return;
    }
    if (address - kOnchipBase < kOnchipSize) {
        const std::uint32_t offset = address - kOnchipBase;
        if (offset + n > kOnchipSize) crosses(false, n, "on-chip SRAM", address);
        // Word writes to on-chip SRAM are offered to the builder recogniser before the store
        // changes memory.
        if (width == Width::word) track_word_write(address, static_cast<std::uint16_t>(value), writer_pc);
        store_be(onchip[current_processor & 1u] + offset, value, n);
        track_onchip_write(offset, width);
        return;
    }
    if (address - kFramebufferBase < kFramebufferWindowSize) {
        // One bound check covers all n bytes before the first byte is stored.
        if (framebuffer_bank_offset() + (address & 0x1FFFFu) + n > framebuffer_storage_size()) {
            crosses(false, n, "framebuffer", address);
        }
        switch (width) {
        case Width::byte:
            // A zero byte is dropped in both halves of the window, not only in the overwrite
            // image.
            if (value != 0) {
                store_framebuffer_byte(framebuffer_bank_offset() + (address & 0x1FFFFu), address,
                                       static_cast<std::uint8_t>(value), writer_pc);
            }
            break;
        case Width::word: write_framebuffer_word(address, static_cast<std::uint16_t>(value), writer_pc); break;
        case Width::longword:
            // Split high word first, each word getting its own transparency test. 0x12340056
            // written to the overwrite image stores 0x12, 0x34 and 0x56 and skips the 0x00.
            write_framebuffer_word(address, static_cast<std::uint16_t>(value >> 16), writer_pc);
            write_framebuffer_word(address + 2, static_cast<std::uint16_t>(value), writer_pc);
            break;
        }
    }
    // Everything else, the cartridge windows included, ignores writes.
}

void Sh2SdramBus::store_framebuffer_byte(std::size_t storage_offset, std::uint32_t address, std::uint8_t value,
                                         std::uint32_t writer_pc) {
    framebuffer_storage()[storage_offset] = value;
    // The store comes first; the raster hook then gets the CPU address, overwrite bit included,
    // rather than the storage offset.
    if (raster_write_hook.function != nullptr) raise_raster_write(address, value, writer_pc);
}

void Sh2SdramBus::write_framebuffer_word(std::uint32_t address, std::uint16_t value, std::uint32_t writer_pc) {
    const std::size_t offset = framebuffer_bank_offset() + (address & 0x1FFFFu);
    if (offset + 2 > framebuffer_storage_size()) crosses(false, 2, "framebuffer", address);
    const auto high = static_cast<std::uint8_t>(value >> 8);
    const auto low = static_cast<std::uint8_t>(value);
    // In the overwrite image a zero byte is transparent: it leaves the pixel below.
    const bool overwrite = (address & kOverwriteImageBit) != 0;
    // Outside the overwrite image both bytes are always stored; inside it only nonzero bytes are.
    if (!overwrite || high != 0) store_framebuffer_byte(offset, address, high, writer_pc);
    if (!overwrite || low != 0) store_framebuffer_byte(offset + 1, address + 1, low, writer_pc);
}

void Sh2SdramBus::write_register_area(std::uint32_t address, std::uint32_t value, Width width) {
    const std::uint32_t offset = address - kRegisterBase;
    const unsigned n = static_cast<unsigned>(width);

    if (offset >= 0x20 && offset < 0x30) {
        std::uint16_t* words = comm_words();
        const std::uint32_t index = (offset - 0x20) / 2;
        bool request = false;
        switch (width) {
        case Width::byte:
            words[index] = (offset & 1u) ? static_cast<std::uint16_t>((words[index] & 0xFF00u) | value)
                                         : static_cast<std::uint16_t>((words[index] & 0x00FFu) | (value << 8));
            // A byte write raises the request only at 0x24, the high byte of COMM2, and only with
            // a nonzero value.
            request = offset == 0x24 && value != 0;
            break;
        case Width::word:
            words[index] = static_cast<std::uint16_t>(value);
            // The request needs a nonzero high byte: 0x0100 publishes, 0x00FF does not.
            request = index == 2 && value >= 0x100;
            break;
        case Width::longword:
            // The second word of a long at COMM7 would fall outside the block: nothing is stored.
            if (index < 7) {
                words[index] = static_cast<std::uint16_t>(value >> 16);
                words[index + 1] = static_cast<std::uint16_t>(value);
            }
            // A long at 0x24 puts COMM2 in its upper half, so values above 0xFFFFFF are the ones
            // with a nonzero COMM2 high byte.
            request = index == 2 && value > 0xFFFFFFu;
            break;
        }
        // The hook runs only after the words are stored, so it sees the new command.
        if (request) publish_slave_comm();
        return;
    }
    if (offset < 0x14 && dreq != nullptr) {
        const bool odd = (offset & 1u) != 0;
        // Byte and word writes below offset 6, and odd word or long writes, fall through to the
        // register image.
        if (width == Width::byte && offset >= 6) {
            dreq->write8(offset, static_cast<std::uint8_t>(value));
            return;
        }
        if (width == Width::word && !odd && offset >= 6) {
            dreq->write16(offset, static_cast<std::uint16_t>(value));
            return;
        }
        if (width == Width::longword && !odd) {
            dreq->write16(offset, static_cast<std::uint16_t>(value >> 16));
            // A long write at offset 4 covers registers 4 and 6, so it also writes the control
            // register.
            dreq->write16(offset + 2, static_cast<std::uint16_t>(value));
            return;
        }
    } else if ((offset >= 0x100 && offset < 0x10C) || (offset >= 0x200 && offset < 0x400)) {
        std::uint8_t bytes[4];
        store_be(bytes, value, n);
        for (unsigned i = 0; i < n; ++i) write_mars_video8(offset + i, bytes[i]);
        // A word or long write starting at 0x108 starts the auto fill after all its bytes are
        // stored; a long there also stores 0x10A and 0x10B.
        if (width != Width::byte && offset == 0x108) mars_auto_fill();
        return;
    }
    std::uint8_t bytes[4];
    store_be(bytes, value, n);
    for (unsigned i = 0; i < n; ++i) {
        // Bytes that would land past the register image are dropped.
        if (offset + i < kMarsRegisterSize) mars_registers[offset + i] = bytes[i];
    }
}

}  // namespace tolmo
