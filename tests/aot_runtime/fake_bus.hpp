// A bus for the generated-code interface that keeps big-endian guest memory in a map and records
// every callback in order, so tests can check which accesses an operation made.
#pragma once

#include "aot_runtime/qz_interface.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tolmo::testing {

// Because api.context points at this object, copying is deleted. A copied QzBusApi, as tests make
// with `QzBusApi api = bus.api`, still logs into and reads from this bus.
struct FakeBus {
    // Holds one entry per byte, and a byte never written reads as zero. Addresses are uint32_t
    // arithmetic, so a 4-byte access at 0xFFFFFFFE covers FFFFFFFE, FFFFFFFF, 0 and 1.
    std::map<uint32_t, uint8_t> memory;
    // Each entry is the callback name followed by uppercase hex with no prefix or padding, e.g.
    // "write16 FFFDFA 8311". Check entries give size and flags in decimal, e.g. "check FFFDFA 6
    // 1".
    std::vector<std::string> calls;
    // Every check_access call returns this value unchanged, so a test refuses access by assigning
    // a different answer before the operation runs.
    int check_answer = QZ_BUS_ACCESS_WRITE;
    QzBusApi api{};

    explicit FakeBus(bool check_access = false) {
        api.abi_version = QZ_ABI_VERSION;
        api.struct_size = sizeof(QzBusApi);
        // The check_access capability and callback are installed only on request; otherwise the
        // capability word is 0 and the callback is null.
        api.capabilities = check_access ? QZ_BUS_CAPABILITY_CHECK_ACCESS : 0u;
        api.context = this;
        api.read8 = &read8;
        api.read16 = &read16;
        api.read32 = &read32;
        api.write8 = &write8;
        api.write16 = &write16;
        api.write32 = &write32;
        api.check_access = check_access ? &check : nullptr;
    }
    FakeBus(const FakeBus&) = delete;
    FakeBus& operator=(const FakeBus&) = delete;

    // Reads big-endian, with the first byte most significant: bytes 00 00 30 00 at 0x1000 give
    // 0x3000. Nothing is logged, so tests can inspect memory without adding to calls.
    uint32_t peek(uint32_t address, unsigned bytes) const {
        uint32_t value = 0;
        for (unsigned i = 0; i < bytes; ++i) {
            auto it = memory.find(address + i);
            value = (value << 8) | (it == memory.end() ? 0u : it->second);
        }
        return value;
    }
    // Stores in the order peek reads, so poke(0x14, 0x4000, 4) stores 00 00 40 00 at 0x14 to 0x17.
    // Nothing is logged, so setup leaves calls empty.
    void poke(uint32_t address, uint32_t value, unsigned bytes) {
        for (unsigned i = 0; i < bytes; ++i) memory[address + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    }

private:
    static FakeBus& self(void* context) { return *static_cast<FakeBus*>(context); }
    static std::string hex(uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "%X", v);
        return text;
    }
    static uint8_t read8(void* c, uint32_t a) {
        self(c).calls.push_back("read8 " + hex(a));
        return static_cast<uint8_t>(self(c).peek(a, 1));
    }
    static uint16_t read16(void* c, uint32_t a) {
        self(c).calls.push_back("read16 " + hex(a));
        return static_cast<uint16_t>(self(c).peek(a, 2));
    }
    static uint32_t read32(void* c, uint32_t a) {
        self(c).calls.push_back("read32 " + hex(a));
        return self(c).peek(a, 4);
    }
    static void write8(void* c, uint32_t a, uint8_t v) {
        self(c).calls.push_back("write8 " + hex(a) + " " + hex(v));
        self(c).poke(a, v, 1);
    }
    static void write16(void* c, uint32_t a, uint16_t v) {
        self(c).calls.push_back("write16 " + hex(a) + " " + hex(v));
        self(c).poke(a, v, 2);
    }
    static void write32(void* c, uint32_t a, uint32_t v) {
        self(c).calls.push_back("write32 " + hex(a) + " " + hex(v));
        self(c).poke(a, v, 4);
    }
    static int check(void* c, uint32_t a, uint32_t size, uint32_t flags) {
        self(c).calls.push_back("check " + hex(a) + " " + std::to_string(size) + " " + std::to_string(flags));
        return self(c).check_answer;
    }
};

// Value-initialises every register, then fills in the version and size that the bus operations
// validate. sr is 0, so the CPU starts in user mode with all flags clear.
inline QzCpu68k make_cpu68k() {
    QzCpu68k cpu{};
    cpu.abi_version = QZ_ABI_VERSION;
    cpu.struct_size = sizeof(QzCpu68k);
    return cpu;
}

}  // namespace tolmo::testing
