// The vertical interrupt, played by the host instead of emulated: the game selects its V-INT work by
// writing a command word (a byte offset into its table of 22 routines) into a Work RAM slot, and the
// dispatcher runs the selected routine as recompiled code, clears the command and counts the frame as
// the game's own interrupt handler would.
#pragma once

#include <array>
#include <cstdint>

namespace tolmo {

class MemoryBus;
struct RetailRomData;

class NativeVintDispatcher {
public:
    static constexpr std::size_t kRoutineCount = 22;

    explicit NativeVintDispatcher(const RetailRomData& rom_data);

    // One V-INT. The outcome: 0 when the slot was empty and nothing ran, else 1 | command << 16 |
    // routine address << 32. Failures of the routine pass through with the slot already cleared and
    // the frame counter unchanged.
    std::uint64_t run(MemoryBus& bus) const;

    std::array<std::uint32_t, kRoutineCount> handlers{};
    std::uint32_t command_address = 0;
    std::uint32_t frame_counter_address = 0;
    std::uint32_t initial_stack = 0;
    std::uint16_t wait_command = 0;
    std::uint16_t persistent_command = 0;
};

}  // namespace tolmo
