// Which 68K code of the cartridge is recompiled: every closure grown from a root that the cartridge
// names (its exception vectors and the routines the ROM analysis finds), and from every place where
// a closure's control flow leaves it (BSR callees, cut branches and continuations, table and register
// dispatch targets), until no new root appears. All of it becomes one module, one function a closure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isa/m68k_derivation.hpp"
#include "base/rom_image.hpp"
#include "retail/retail_rom_data.hpp"

namespace tolmo::local_aot {

// One root of the 68K module with the code derived from it.
struct M68kDerivedClosure {
    std::uint32_t root = 0;
    bootstrap::M68kLocalDerivation derivation;
};

// The closures in the order their roots were handled (first in, first out). With `produce_source`
// and a non-null `source`, appends the module's C text: one prelude, then one function a closure.
// Records the host wait PC in the run-time profile. Fails with a runtime error naming the root that
// cannot be derived or materialized; the ROM analysis's errors pass through.
std::vector<M68kDerivedClosure> derive_m68k(const RomImage& image, bool produce_source, std::string* source);

// The same with a record the caller has prepared instead of the ROM analysis's.
std::vector<M68kDerivedClosure> derive_m68k(const RomImage& image, const RetailRomData& rom, bool produce_source,
                                            std::string* source);

}  // namespace tolmo::local_aot
