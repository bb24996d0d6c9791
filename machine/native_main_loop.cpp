/*
 * Runs one guest frame per run_frame call. It checks that the V-INT command slot is idle, advances
 * the runtime tick, asks the scheduler for the scene handler and calls the bound handler. On a
 * normal return it publishes the next command, which is the game's own slot or the scheduler's
 * current command when that slot holds zero, and then plays the V-INT. If the handler leaves
 * through Native68kVblankYield, the frame instead requires the wait command to be published and
 * then consumed. bind must come before the first frame.
 */
#include "machine/native_main_loop.hpp"

#include <stdexcept>

#include "aot/m68k_continuation.hpp"
#include "machine/memory_bus.hpp"
#include "machine/runtime_state.hpp"
#include "retail/retail_rom_data.hpp"

namespace tolmo {

NativeMainLoop::NativeMainLoop(MemoryBus& bus, RuntimeState& state, const RetailRomData& rom_data)
    : bus_(bus),
      state_(state),
      dispatcher_(rom_data),
      next_command_address_(rom_data.scheduler_command_slot),
      vint_command_address_(rom_data.vint_state_slot) {}

void NativeMainLoop::bind(void* context, Handler handler) {
    if (handler == nullptr) throw std::invalid_argument("native main-loop handler cannot be null");
    if (handler_ != nullptr) throw std::runtime_error("native main-loop handler already bound");
    handler_context_ = context;
    handler_ = handler;
}

void NativeMainLoop::patch(std::uint32_t handler, std::uint16_t command) {
    scheduler_.patch(handler, command);
}

// The bus's V-blank flag is up exactly while a V-INT routine runs, and comes down also when it fails.
std::uint64_t NativeMainLoop::play_vint() {
    bus_.set_vblank(true);
    std::uint64_t outcome = 0;
    try {
        outcome = dispatcher_.run(bus_);
    } catch (...) {
        bus_.set_vblank(false);
        throw;
    }
    bus_.set_vblank(false);
    return outcome;
}

NativeMainLoop::FrameResult NativeMainLoop::run_frame(std::uint32_t input) {
    const std::uint16_t pending = bus_.read16(vint_command_address_);
    // A command left from the previous frame means the last V-INT did not take it; only the
    // dispatcher's persistent command may stay in the slot.
    if (pending != 0 && pending != dispatcher_.persistent_command)
        throw std::runtime_error("native main-loop frame began with unexpected pending V-INT request");
    state_.advance_tick(input);
    const Scheduler68kStep step = scheduler_.step(0);
    // The tick and the scheduler step both happen before the handler check, so an unbound loop has
    // already advanced both state objects when it throws.
    if (step.busy) throw std::runtime_error("native main-loop failed to dispatch scene");
    if (handler_ == nullptr) throw std::runtime_error("native main-loop handler is not bound");

    try {
        handler_(handler_context_, bus_, state_, input);
    } catch (const nativegen_scene_runtime::Native68kVblankYield&) {
        if (bus_.read16(vint_command_address_) != dispatcher_.wait_command)
            throw std::runtime_error("mid-handler VBlank yield did not publish command 4");
        const std::uint64_t outcome = play_vint();
        // Bit 0 of the outcome marks a consumed request and bits 16-31 carry the command consumed;
        // for example, 0x00040001 passes when wait_command is 4.
        if ((outcome & 1u) == 0 || static_cast<std::uint16_t>(outcome >> 16) != dispatcher_.wait_command)
            throw std::runtime_error("mid-handler VBlank request was not consumed");
        return FrameResult{step.handler, input, outcome};
    }

    std::uint16_t command = bus_.read16(next_command_address_);
    // A zero in the game's next-command slot falls back to the scheduler's current command.
    if (command == 0) command = scheduler_.command;
    // The scheduler records this handler's command before the same command is written to the V-INT
    // slot and the V-INT plays.
    scheduler_.patch(step.handler, command);
    scheduler_.handler_returned(command);
    bus_.write16(vint_command_address_, command);
    const std::uint64_t outcome = play_vint();
    if ((outcome & 1u) == 0) throw std::runtime_error("native V-INT did not consume frame request");
    return FrameResult{step.handler, input, outcome};
}

}  // namespace tolmo
