// One guest frame of the game's 68K main loop: advance the tick, run the current scene handler
// through the handler its owner binds, then play the V-INT, checking at every step that the game
// kept the V-INT command protocol.
#pragma once

#include <cstdint>

#include "machine/scheduler68k.hpp"
#include "machine/vint_runtime.hpp"

namespace tolmo {

class MemoryBus;
class RuntimeState;
struct RetailRomData;

class NativeMainLoop {
public:
    using Handler = void (*)(void* context, MemoryBus& bus, RuntimeState& state, std::uint32_t input);

    struct FrameResult {
        std::uint32_t handler = 0;  // the scene handler of this frame
        std::uint32_t input = 0;
        std::uint64_t vint = 0;  // the dispatcher's outcome word
    };

    NativeMainLoop(MemoryBus& bus, RuntimeState& state, const RetailRomData& rom_data);
    NativeMainLoop(const NativeMainLoop&) = delete;
    NativeMainLoop& operator=(const NativeMainLoop&) = delete;

    // Once; the handler may leave through Native68kVblankYield, and is then responsible for resuming
    // the interrupted scene handler in a later frame.
    void bind(void* context, Handler handler);
    void patch(std::uint32_t handler, std::uint16_t command);
    FrameResult run_frame(std::uint32_t input);

    const Scheduler68k& scheduler() const { return scheduler_; }
    const NativeVintDispatcher& dispatcher() const { return dispatcher_; }

private:
    std::uint64_t play_vint();

    MemoryBus& bus_;
    RuntimeState& state_;
    Scheduler68k scheduler_;
    NativeVintDispatcher dispatcher_;
    std::uint32_t next_command_address_ = 0;
    std::uint32_t vint_command_address_ = 0;
    void* handler_context_ = nullptr;
    Handler handler_ = nullptr;
};

}  // namespace tolmo
