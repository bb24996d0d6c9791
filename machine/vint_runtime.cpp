#include "machine/vint_runtime.hpp"

#include <stdexcept>

#include "aot/bus_callbacks.hpp"
#include "aot/m68k_continuation.hpp"
#include "machine/memory_bus.hpp"
#include "retail/retail_rom_data.hpp"

namespace tolmo {

NativeVintDispatcher::NativeVintDispatcher(const RetailRomData& rom_data)
    : command_address(rom_data.vint_state_slot),
      frame_counter_address(rom_data.frame_counter_slot),
      initial_stack(rom_data.initial_ssp),
      wait_command(rom_data.vint_wait_command),
      persistent_command(rom_data.vint_persistent_command) {
    for (std::size_t i = 0; i < kRoutineCount; ++i) handlers[i] = rom_data.vint_handlers[i];
}

std::uint64_t NativeVintDispatcher::run(MemoryBus& bus) const {
    const std::uint16_t command = bus.read16(command_address);
    if (command == 0) return 0;
    if ((command & 3u) != 0) throw std::runtime_error("V-INT command is not a table offset");
    if (command / 4u > kRoutineCount - 1) throw std::runtime_error("V-INT command is outside recovered table");
    const std::uint32_t routine = handlers[command / 4u];
    // Cleared before the routine runs, so that a routine which names the next command keeps it.
    bus.write16(command_address, 0);

    // Every V-INT starts from the cartridge's initial stack pointer, in supervisor mode with all
    // interrupts masked, with A5/A6 at the VDP control and data ports as the game's handler expects.
    Native68kState registers;
    registers.a[5] = 0x00C00004u;
    registers.a[6] = 0x00C00000u;
    registers.a[7] = initial_stack;
    registers.sr = 0x2700;
    local_aot::run_m68k_continuation(registers, bus, routine, true);

    bus.write32(frame_counter_address, bus.read32(frame_counter_address) + 1u);
    return 1u | (std::uint64_t{command} << 16) | (std::uint64_t{routine} << 32);
}

}  // namespace tolmo
