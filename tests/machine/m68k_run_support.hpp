// Hand-written 68K closures compiled by the TCC binding, a dispatch table over them and a recording
// 68K-side bus: enough to drive the 68K run loop, the V-INT dispatcher and the main loop without the
// 68K emitter.
#pragma once

#include "aot/m68k_continuation.hpp"
#include "aot/module_loader.hpp"
#include "aot/recompiler_init.hpp"
#include "aot/tcc_binding.hpp"
#include "base/hex_text.hpp"
#include "machine/memory_bus.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace tolmo::testing {

// Puts hand-made 68K tables in place of an initialisation, and afterwards leaves the recompiler
// uninitialised, so that a later initialize loads everything again.
inline void install_m68k_code(std::uint32_t base, const std::vector<QzM68kFunction>& slots,
                              std::uint32_t host_wait_pc) {
    local_aot::g_m68k.base = base;
    local_aot::g_m68k.slots = slots;
    local_aot::g_runtime_profile.host_wait_pc = host_wait_pc;
    local_aot::g_rom_sha = "test tables";
    local_aot::g_initialized = true;
}

inline void uninstall_m68k_code() {
    local_aot::g_m68k = {};
    local_aot::g_runtime_profile.host_wait_pc = 0;
    local_aot::g_rom_sha.clear();
    local_aot::g_initialized = false;
}

// The interface structures as generated code sees them, and two guest-stack helpers. The function
// names avoid the helper prefix, so the modules need no helper library.
inline constexpr const char* kClosurePrelude = R"C(
typedef unsigned char u8; typedef unsigned short u16; typedef unsigned int u32; typedef unsigned long long u64;
typedef struct { u32 abi_version, struct_size; u64 capabilities; u32 d[8]; u32 a[8]; u32 pc, usp, ssp;
                 u16 sr; u8 stopped, reserved0; u64 instruction_count, instruction_budget; } QzCpu68k;
typedef struct { u32 abi_version, struct_size; u64 capabilities; void* context;
                 u8 (*read8)(void*, u32); u16 (*read16)(void*, u32); u32 (*read32)(void*, u32);
                 void (*write8)(void*, u32, u8); void (*write16)(void*, u32, u16); void (*write32)(void*, u32, u32);
                 int (*check_access)(void*, u32, u32, u32); } QzBusApi;
typedef struct { u32 abi_version, struct_size, reason, flags; u64 detail; } QzYieldEvent;
static void push32(QzCpu68k* c, const QzBusApi* b, u32 v) { c->a[7] -= 4; b->write32(b->context, c->a[7], v); }
static void rts(QzCpu68k* c, const QzBusApi* b) { c->pc = b->read32(b->context, c->a[7]); c->a[7] += 4; }
#define CLOSURE(name) int name(QzCpu68k* cpu, const QzBusApi* bus, QzYieldEvent* y)
)C";

// Closures compiled into one module, placed in a dispatch table by guest PC.
class ClosureTable {
public:
    // `closures`: guest PC -> C function name defined in `source`.
    ClosureTable(const std::string& source, const std::map<std::uint32_t, std::string>& closures,
                 std::uint32_t host_wait_pc) {
        char folder[] = "/tmp/tolmo-m68k-run-XXXXXX";
        if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
        work_ = folder;
        const std::string text = std::string(kClosurePrelude) + source;
        const std::filesystem::path file = work_ / "closures.so";
        local_aot::TccApi tcc = local_aot::load_tcc();
        local_aot::compile_module(tcc, text, file);
        local_aot::release_tcc(tcc);
        void* module = local_aot::open_module(file);
        base_ = closures.begin()->first;
        slots_.assign((closures.rbegin()->first - base_) / 2 + 1, nullptr);
        for (const auto& [pc, name] : closures)
            slots_[(pc - base_) / 2] = local_aot::load_symbol<QzM68kFunction>(module, name);
        host_wait_pc_ = host_wait_pc;
    }
    ~ClosureTable() {
        uninstall_m68k_code();
        local_aot::close_loaded_modules();
        std::error_code ignored;
        std::filesystem::remove_all(work_, ignored);
    }
    ClosureTable(const ClosureTable&) = delete;
    ClosureTable& operator=(const ClosureTable&) = delete;

    void install() const { install_m68k_code(base_, slots_, host_wait_pc_); }

    local_aot::M68kCodeView view() const {
        return local_aot::M68kCodeView{true, base_, slots_.data(), slots_.size(), host_wait_pc_};
    }

private:
    std::filesystem::path work_;
    std::uint32_t base_ = 0;
    std::vector<QzM68kFunction> slots_;
    std::uint32_t host_wait_pc_ = 0;
};

// Big-endian guest memory (24-bit addresses) that logs every call in order; an access to an address
// listed in `faults` throws that text.
class RecordingBus : public MemoryBus {
public:
    std::uint8_t read8(std::uint32_t address) const override { return static_cast<std::uint8_t>(read(address, 1)); }
    std::uint16_t read16(std::uint32_t address) const override { return static_cast<std::uint16_t>(read(address, 2)); }
    std::uint32_t read32(std::uint32_t address) const override { return read(address, 4); }
    void write8(std::uint32_t address, std::uint8_t value) override { write(address, value, 1); }
    void write16(std::uint32_t address, std::uint16_t value) override { write(address, value, 2); }
    void write32(std::uint32_t address, std::uint32_t value) override { write(address, value, 4); }
    void set_vblank(bool in_vblank) override {
        vblank = in_vblank;
        log.push_back(in_vblank ? "vblank on" : "vblank off");
    }
    std::uint32_t vint_state_address() const override { return vint_address; }
    std::uint16_t vint_wait_command() const override { return wait_command; }

    std::uint32_t peek(std::uint32_t address, unsigned size) const {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < size; ++i) {
            const auto it = bytes.find((address + i) & 0xFFFFFFu);
            value = (value << 8) | (it == bytes.end() ? 0u : it->second);
        }
        return value;
    }
    void poke(std::uint32_t address, std::uint32_t value, unsigned size) {
        for (unsigned i = 0; i < size; ++i)
            bytes[(address + i) & 0xFFFFFFu] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    }

    std::map<std::uint32_t, std::uint8_t> bytes;
    std::map<std::uint32_t, std::string> faults;
    mutable std::vector<std::string> log;
    std::uint32_t vint_address = 0;
    std::uint16_t wait_command = 0;
    bool vblank = false;

private:
    std::uint32_t read(std::uint32_t address, unsigned size) const {
        log.push_back("r" + std::to_string(size * 8) + " " + upper_hex(address & 0xFFFFFFu));
        fault(address);
        return peek(address, size);
    }
    void write(std::uint32_t address, std::uint32_t value, unsigned size) {
        log.push_back("w" + std::to_string(size * 8) + " " + upper_hex(address & 0xFFFFFFu) + "=" + upper_hex(value));
        fault(address);
        poke(address, value, size);
    }
    void fault(std::uint32_t address) const {
        const auto it = faults.find(address & 0xFFFFFFu);
        if (it != faults.end()) throw std::runtime_error(it->second);
    }
};

}  // namespace tolmo::testing
