// The SH-2 side of the generated code's bus table: the callbacks of `Sh2SdramBus` and the
// conversions between the host's SH-2 registers and the interface structure.
//
// The SH-2 bus attributes every access to the instruction that makes it (its recognisers look at
// the code around that PC), so these callbacks pass the live `pc` of the running structure: every
// access goes through the bus's inline answers first (SDRAM, on-chip memory, the framebuffer and the
// cartridge's cache-through window, stores only while no hook watches them) and through its
// PC-carrying forms otherwise. Exceptions are kept exactly as for every other bus type
// (bus_callbacks.hpp).
#pragma once

#include <cstdint>

#include "aot/bus_callbacks.hpp"
#include "aot_runtime/qz_interface.h"
#include "machine/aot_sh2_bus.hpp"
#include "machine/native_sh2_state.hpp"

namespace tolmo::local_aot {

template <>
std::uint8_t cb_read8<Sh2SdramBus>(void* context, std::uint32_t address) noexcept;
template <>
std::uint16_t cb_read16<Sh2SdramBus>(void* context, std::uint32_t address) noexcept;
template <>
std::uint32_t cb_read32<Sh2SdramBus>(void* context, std::uint32_t address) noexcept;
template <>
void cb_write8<Sh2SdramBus>(void* context, std::uint32_t address, std::uint8_t value) noexcept;
template <>
void cb_write16<Sh2SdramBus>(void* context, std::uint32_t address, std::uint16_t value) noexcept;
template <>
void cb_write32<Sh2SdramBus>(void* context, std::uint32_t address, std::uint32_t value) noexcept;

// The processor structure of a run: the register block of `state` with `pc` = `start_pc`, the
// cycle count and budget 0 (no limit; from_c_cpu does not read the count back).
QzCpuSh2 to_c_cpu(const NativeSh2State& state, std::uint32_t start_pc);
// Copies the register block back; nothing after `instruction_budget` is touched.
void from_c_cpu(const QzCpuSh2& cpu, NativeSh2State& state);

}  // namespace tolmo::local_aot
