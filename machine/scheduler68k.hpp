// Which scene handler the game's 68K main loop runs and which V-INT command goes with it, with the
// rule that each handler run ends exactly once.
#pragma once

#include <cstdint>

namespace tolmo {

struct Scheduler68kStep {
    bool busy = false;
    std::uint32_t handler = 0;
};

// A plain value (copied into visual checkpoints); zero until its first patch.
struct Scheduler68k {
    std::uint32_t handler = 0;  // 68K address of the scene handler
    std::uint16_t command = 0;  // V-INT table offset that goes with it
    bool returned = false;      // the current handler run has ended

    // Handler non-zero and even, command non-zero and a multiple of 4; nothing is stored on failure.
    void patch(std::uint32_t new_handler, std::uint16_t new_command);
    // Begins one handler run; busy (handler 0, nothing changed) while a command is pending.
    Scheduler68kStep step(std::uint16_t pending_command);
    // Ends the run and hands out the current command.
    void handler_returned(std::uint16_t& out_command);
};

}  // namespace tolmo
