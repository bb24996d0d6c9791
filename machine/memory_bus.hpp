#pragma once

#include <cstdint>

namespace tolmo {

// A 68K-side bus: every access of recompiled 68K code, of the V-INT dispatcher and of the start-up
// sequence goes through one. Addresses are 32-bit values of which only the low 24 bits are decoded;
// values are big-endian as the 68K sees them, passed as host integers. Failures are exceptions out of
// the access.
class MemoryBus {
public:
    virtual ~MemoryBus() = default;

    virtual std::uint8_t read8(std::uint32_t address) const = 0;
    virtual std::uint16_t read16(std::uint32_t address) const = 0;
    virtual std::uint32_t read32(std::uint32_t address) const = 0;
    virtual void write8(std::uint32_t address, std::uint8_t value) = 0;
    virtual void write16(std::uint32_t address, std::uint16_t value) = 0;
    virtual void write32(std::uint32_t address, std::uint32_t value) = 0;

    // A per-frame flag of the scene runtime; buses that do not carry it answer false.
    virtual bool native3d_unlimited_dynamic_visibility() const { return false; }
    // Called with true right before the V-INT handler runs and with false right after (also when it
    // fails); a bus that models a V-blank status bit raises it for that window.
    virtual void set_vblank(bool in_vblank) { (void)in_vblank; }
    // Work RAM address of the game's V-INT command word, and the command its V-blank wait publishes.
    virtual std::uint32_t vint_state_address() const { return 0; }
    virtual std::uint16_t vint_wait_command() const { return 0; }

protected:
    MemoryBus() = default;
    MemoryBus(const MemoryBus&) = default;
    MemoryBus& operator=(const MemoryBus&) = default;
};

}  // namespace tolmo
