// The 68K C emitter: one local derivation of 68K code becomes the text of one C function that runs
// the guest instructions against the processor structure and bus table of the generated-code
// interface, and returns to the host run loop whenever control leaves the derived set.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "isa/m68k_derivation.hpp"

namespace tolmo::bootstrap {

struct M68kMaterializedProgram {
    std::uint32_t entry_pc = 0;
    std::uint32_t end_pc = 0;
    std::string function_name;                // qz_runtime_m68k_xxxxxxxx, the exported symbol
    std::string source;                       // the complete module text: prelude, then the function
    std::vector<std::uint16_t> opcode_words;  // every derived instruction's opcode word, in PC order
};

// Derives the local control flow from `entry` over the cartridge image (at 0x880000) within
// `limits`, then materializes it. Both outputs are reset first; on failure returns false with the
// message in `error`, and the outputs are not to be used.
bool materialize_m68k_from_entry(std::span<const std::uint8_t> image, std::uint32_t entry,
                                 M68kMaterializedProgram& program, M68kLocalDerivation& derivation, std::string& error,
                                 M68kLocalDerivationLimits limits);

// The emitter proper, for a derivation over the image whose first byte lies at guest address
// `base` (the cartridge's 0x880000 in the program; test harnesses place code elsewhere).
bool materialize_m68k_derived_image(std::span<const std::uint8_t> image, std::uint32_t base,
                                    const M68kLocalDerivation& derivation, M68kMaterializedProgram& program,
                                    std::string& error);

}  // namespace tolmo::bootstrap
