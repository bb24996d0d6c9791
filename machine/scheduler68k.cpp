/*
 * Holds the 68K main loop's scene handler and V-INT command. patch checks and stores both. step
 * throws until both are set, and unless a command is pending it opens a run and hands out the
 * handler. handler_returned closes that run and gives out the command, throwing on a second call
 * with no step between.
 */
#include "machine/scheduler68k.hpp"

#include <stdexcept>

namespace tolmo {

void Scheduler68k::patch(std::uint32_t new_handler, std::uint16_t new_command) {
    if (new_handler == 0 || (new_handler & 1u) != 0) throw std::runtime_error("68K scheduler handler is invalid");
    if (new_command == 0 || (new_command & 3u) != 0)
        throw std::runtime_error("68K scheduler command is not a V-INT table offset");
    handler = new_handler;
    command = new_command;
}

Scheduler68kStep Scheduler68k::step(std::uint16_t pending_command) {
    if (handler == 0 || command == 0) throw std::runtime_error("68K scheduler is not initialized");
    if (pending_command != 0) return Scheduler68kStep{true, 0};
    returned = false;
    return Scheduler68kStep{false, handler};
}

void Scheduler68k::handler_returned(std::uint16_t& out_command) {
    if (returned) throw std::runtime_error("68K scheduler handler returned twice");
    out_command = command;
    returned = true;
}

}  // namespace tolmo
