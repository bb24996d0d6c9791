// Initialising the recompiler for one cartridge image: identity check, cache folder, the three SH-2
// code images with their dispatch tables, the 68K module (loaded from the cache, or derived, compiled
// and cached) with its dispatch table, and the SH-2 aggregates of the blocks earlier runs compiled.
// The state lives for the process; the lookups take no lock and belong to the driver's thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "aot/m68k_root_discovery.hpp"
#include "aot/recompiler_state.hpp"
#include "aot_runtime/qz_interface.h"
#include "base/rom_image.hpp"
#include "retail/retail_rom_data.hpp"

namespace tolmo::local_aot {

// Slot i serves the guest PC base + 2i: the function of a closure that contains that instruction.
struct M68kDispatchTable {
    std::uint32_t base = 0;
    std::vector<QzM68kFunction> slots;
};

using M68kDispatchView = DispatchView<QzM68kFunction>;

extern std::mutex g_mutex;  // held for the whole of initialize
extern M68kDispatchTable g_m68k;

// Makes the recompiler ready for `image`; a repeat for the same image does nothing. Parses the
// image's RetailRomData. Every failure leaves the recompiler uninitialised.
void initialize(const RomImage& image);

// The same with a record the caller has prepared instead of the ROM analysis's.
void initialize(const RomImage& image, const RetailRomData& rom);

bool initialized();
std::uint32_t m68k_host_wait_pc();
M68kDispatchView m68k_dispatch_view();

// The function that runs `pc`, or null when no slot serves it.
QzM68kFunction resolve_m68k(std::uint32_t pc);
bool contains_m68k(std::uint32_t pc);

// Fills g_m68k from a loaded 68K module: every instruction PC runs the first closure (in
// derivation order) that covers it, except that an entry PC always runs its own closure.
void resolve_m68k_symbols(void* module, const std::vector<M68kDerivedClosure>& closures);

// Releases every module and resets all state but the mutex, g_initialized and g_rom_sha.
void close_modules();

}  // namespace tolmo::local_aot
