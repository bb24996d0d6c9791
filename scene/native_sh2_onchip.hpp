#pragma once

// Built-in entries of two on-chip SH-2 routines: the master's per-model routine at on-chip offset 0
// and the vertex loader that the transform code calls for every vertex. Each reads what the native
// renderer needs from the caller's registers and memory, raises the SH-2 bus's observation events,
// keeps the record context the bus's own observation reads, then runs the game's routine as
// recompiled on-chip code until it returns to the caller.

#include <cstdint>

#include "machine/native_sh2_state.hpp"

namespace tolmo {
class Sh2SdramBus;
}

namespace tolmo::nativegen_sh2 {

// A code address in the form image-0 code runs under: on-chip addresses become on-chip offsets,
// SDRAM addresses the cartridge offsets they were loaded from; any other address stays.
std::uint32_t image0_form(std::uint32_t value);

// Called with entry 0 when image-0 code called on-chip offset 0; the state's PC and PR already hold
// the return address. Returns with the PC at the return address.
template <class Bus>
void native_sh2_onchip_00(NativeSh2State& state, Bus& bus, std::uint32_t entry);

// Called when image-0 code called the SDRAM copy of the loader the bus recognises; `source` is the
// loader's cartridge source and `onchip_offset` where it sits in on-chip RAM. Returns with the PC at
// the return address (PR).
template <class Bus>
void native_sh2_cmd02_vertex_loader_observed(NativeSh2State& state, Bus& bus, std::uint32_t source,
                                             std::uint32_t onchip_offset);

template <>
void native_sh2_onchip_00<Sh2SdramBus>(NativeSh2State& state, Sh2SdramBus& bus, std::uint32_t entry);
template <>
void native_sh2_cmd02_vertex_loader_observed<Sh2SdramBus>(NativeSh2State& state, Sh2SdramBus& bus, std::uint32_t source,
                                                          std::uint32_t onchip_offset);

}  // namespace tolmo::nativegen_sh2
