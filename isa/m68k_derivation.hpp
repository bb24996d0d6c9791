#pragma once

// Local control-flow derivation of 68K code: the instructions reachable from one entry by fall-through
// and static branch targets, bounded in count and address span. Subroutine calls and computed jumps are
// not followed; every edge that leaves the derivation is flagged on its instruction so that the caller
// can treat the far end as an entry of its own.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "isa/m68k_decoder.hpp"

namespace tolmo::bootstrap {

// The 68K address at which the 32X maps the cartridge.
inline constexpr std::uint32_t kM68kCartridgeBase = 0x880000;

struct M68kLocalDerivationLimits {
    std::uint64_t max_instruction_count = 0;  // must not be 0
    std::uint32_t max_span = 0;               // highest end minus lowest start, bytes; at least 2
    std::span<const std::uint32_t> stop_pcs;  // static targets that are never followed
};

struct M68kLocalDerivation {
    std::uint32_t entry = 0;
    std::uint32_t end = 0;                             // exclusive end of the highest derived instruction
    std::vector<M68kDerivedInstruction> instructions;  // sorted by pc, each pc once
};

// Derives from `entry` in the image whose first byte lies at guest address `base`. Clears both outputs
// first. On failure returns false with the message in `error`; entry and end are then 0 and the
// instruction list is not meaningful.
bool derive_m68k_local_control_flow_image(std::span<const std::uint8_t> image, std::uint32_t base, std::uint32_t entry,
                                          M68kLocalDerivation& derivation, std::string& error,
                                          M68kLocalDerivationLimits limits);

// The same for the cartridge image at kM68kCartridgeBase.
bool derive_m68k_local_control_flow(std::span<const std::uint8_t> image, std::uint32_t entry,
                                    M68kLocalDerivation& derivation, std::string& error,
                                    M68kLocalDerivationLimits limits);

}  // namespace tolmo::bootstrap
