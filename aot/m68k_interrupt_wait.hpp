#pragma once

// The game waits for the vertical interrupt with one fixed idiom: store a command word in work RAM,
// lower the interrupt mask, spin until the interrupt handler clears the word. Recompiled code must not
// spin, so every occurrence is found by its bytes; the recompiler stops derivations at them and lets
// the host perform the wait.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tolmo::runtime {

// One occurrence of the idiom.
struct M68kInterruptWaitBoundary {
    std::uint32_t start = 0;          // the MOVE.W #command,(state).W
    std::uint32_t loop_pc = 0;        // the polling TST.W, start + 10
    std::uint32_t state_address = 0;  // the polled abs.W address, sign-extended
    std::uint16_t command = 0;
    std::uint16_t status_register = 0;
    bool ends_with_rts = false;  // else a short branch backwards follows
};

}  // namespace tolmo::runtime

namespace tolmo::bootstrap {

// Lists every occurrence in the image whose first byte lies at guest address `base`, in ascending
// address order; data is scanned too. Clears both outputs first. The only failure is an odd base.
bool derive_m68k_interrupt_wait_boundaries(std::span<const std::uint8_t> image, std::uint32_t base,
                                           std::vector<runtime::M68kInterruptWaitBoundary>& boundaries,
                                           std::string& error);

}  // namespace tolmo::bootstrap
