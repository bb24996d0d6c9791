/*
 * Holds the two per-process values behind NativeSh2State's static accessors, each a function-local
 * static that starts at zero or false.
 */
#include "machine/native_sh2_state.hpp"

namespace tolmo {

std::uint32_t& NativeSh2State::sdram_image_source_ref() {
    static std::uint32_t source = 0;
    return source;
}

bool& NativeSh2State::detailed_instruction_diagnostics_ref() {
    static bool enabled = false;
    return enabled;
}

}  // namespace tolmo
