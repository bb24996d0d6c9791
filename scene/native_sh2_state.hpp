#pragma once

#include <cstdint>

namespace tolmo {

// One SH-2 processor as the host keeps it between runs of recompiled code: the register block, then
// the scene runtime's working state for that processor.
struct NativeSh2State {
    // Register block; the run loops copy exactly these fields to and from the generated-code structure.
    std::uint32_t r[16] = {};
    std::uint32_t pc = 0;
    std::uint32_t pr = 0;
    std::uint32_t gbr = 0;
    std::uint32_t vbr = 0;
    std::uint32_t mach = 0;
    std::uint32_t macl = 0;
    std::uint32_t sr = 0;
    bool sleeping = false;
    std::uint64_t instruction_count = 0;
    std::uint64_t instruction_budget = 0;

    // Working state of the built-in on-chip routine. Mode 2 is the one in which the SH-2 bus observes
    // preprojections and a pending projection takes the live R3.
    std::uint32_t native_routine_mode = 0;
    std::uint8_t model_invocation_active = 0;
    std::uint16_t model_ids = 0;
    std::uint32_t model_address = 0;
    // Non-zero lets the run loop force the opponent coarse-cull routine's answer.
    std::uint8_t opponent_coarse_cull_enable = 0;

    // The cartridge offset from which the initial data load filled SDRAM, one per process: whoever
    // loads the SH-2 bus stores it here first, and the bus maps SDRAM code addresses back to the
    // cartridge with it.
    static std::uint32_t& sdram_image_source_ref();
};

}  // namespace tolmo
