// Computed jumps and calls in the game's 68K code (JSR/JMP through a register or an indexed
// PC-relative address) lead to code that the control-flow derivation cannot see. These recognisers
// find the game's table and register dispatch shapes in the instructions before such a jump and in
// the image bytes, and return the places it can reach so that they are recompiled too. Nothing
// here runs guest code; a shape that does not match gives nothing, and every returned address
// decodes as 68K code.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "isa/m68k_derivation.hpp"

namespace tolmo::local_aot {

// MOVEA.L d8(PC,Dn),An before JSR/JMP (An): the long pointers of the table. `known_roots` (the
// exception-vector roots) bound a table that data follows. Sorted ascending, no duplicates; empty
// unless at least two entries were kept.
std::vector<std::uint32_t> discover_m68k_pc_indexed_pointer_targets(std::span<const std::uint8_t> image,
                                                                    const bootstrap::M68kLocalDerivation& closure,
                                                                    std::uint64_t index,
                                                                    std::span<const std::uint32_t> known_roots);

// LEA table,Am and MOVEA.L d8(Am,Dn),An before JSR/JMP (An): the longest table's pointers in table
// order; empty unless it holds at least two.
std::vector<std::uint32_t> discover_m68k_lea_table_targets(std::span<const std::uint8_t> image,
                                                           const bootstrap::M68kLocalDerivation& closure,
                                                           std::uint64_t index);

// JMP/JSR d8(PC,Dn) into a table of BRA/RTS/RTE entries scaled by 2 or 4: the entry addresses in table
// order, plus a MOVEQ that directly follows the table; empty unless the table has two entries.
std::vector<std::uint32_t> discover_m68k_branch_table_targets(std::span<const std::uint8_t> image,
                                                              const bootstrap::M68kLocalDerivation& closure,
                                                              std::uint64_t index);

// LEA abs.L,An and ADDA.W #imm,An in the 512 bytes before JSR/JMP (An) at `pc`: the bases and
// base + offset sums that derive as whole closures. Sorted ascending, no duplicates; even one.
std::vector<std::uint32_t> discover_m68k_register_dispatch_targets(std::span<const std::uint8_t> image,
                                                                   std::uint32_t pc);

}  // namespace tolmo::local_aot
