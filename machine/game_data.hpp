#pragma once

#include <cstdint>
#include <vector>

#include "machine/memory_bus.hpp"

namespace tolmo {

class RuntimeState;

// One ROM window of a 68K-side bus. The bytes are not owned: the image they point into must outlive
// the bus.
struct GameDataRomSegment {
    std::uint32_t base = 0;  // 68K address of the first byte (only when !cartridge)
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    bool cartridge = false;  // answers the cartridge address ranges
};

namespace detail {

// The ROM lookup shared by both 68K-side buses: null unless one segment holds all `length` bytes at
// the (already 24-bit) address. Non-cartridge windows are tried first at their own base; cartridge
// windows see $000000, $800000 and $880000 (the first 512 KiB again) as offset 0.
template <class Segment>
const std::uint8_t* find_rom_bytes(const std::vector<Segment>& segments, std::uint32_t address, std::uint64_t length) {
    for (const Segment& segment : segments) {
        if (segment.cartridge || address < segment.base) continue;
        const std::uint64_t offset = address - segment.base;
        if (offset <= segment.size && segment.size - offset >= length) return segment.data + offset;
    }
    std::uint64_t offset = address;
    if (address >= 0x880000u && address <= 0x8FFFFFu) {
        offset = address - 0x880000u;
    } else if (address >= 0x800000u) {
        offset = address - 0x800000u;
    }
    for (const Segment& segment : segments) {
        if (!segment.cartridge) continue;
        if (offset <= segment.size && segment.size - offset >= length) return segment.data + offset;
    }
    return nullptr;
}

}  // namespace detail

// The minimal bus on which the start-up sequence runs the game's own table-copy routine: cartridge
// ROM, Work RAM and the two VDP word ports. Anything else the routine touches is a hard failure, so
// a copy routine that strays is noticed at once.
class GameDataBus : public MemoryBus {
public:
    GameDataBus(RuntimeState& state, std::vector<GameDataRomSegment> segments);

    std::uint8_t read8(std::uint32_t address) const override;
    std::uint16_t read16(std::uint32_t address) const override;
    std::uint32_t read32(std::uint32_t address) const override;
    void write8(std::uint32_t address, std::uint8_t value) override;
    void write16(std::uint32_t address, std::uint16_t value) override;
    void write32(std::uint32_t address, std::uint32_t value) override;

    const std::uint8_t* rom_at(std::uint32_t address, std::uint64_t length) const;

    // The VDP ports without DMA.
    void vdp_data16(std::uint16_t value);
    void vdp_control16(std::uint16_t value);

    RuntimeState& state;
    std::vector<GameDataRomSegment> rom_segments;
    std::uint32_t vdp_address = 0;    // always below 65 536
    std::uint16_t control_first = 0;  // first word of a pending two-word command
    std::uint8_t vdp_code = 0;        // 6-bit access code CD5-CD0
    bool control_pending = false;
};

}  // namespace tolmo
