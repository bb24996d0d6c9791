#pragma once
// The master's registers as the fixture cartridge's record routine leaves them at its outer caller's
// call of command 02's vertex loader (JSR @R2 at 0x29F78), with `slot` the projected vertex's output
// record (R10). The tests then run the loader, `native_sh2_cmd02_vertex_loader_observed`, with the
// loader's cartridge source 0x28000 at on-chip offset 0.

#include <cstdint>

#include "machine/native_sh2_state.hpp"

namespace tolmo::testing {

inline constexpr std::uint32_t kVertexLoaderSource = 0x28000;

inline void enter_vertex_loader_call(NativeSh2State& m, std::uint32_t slot) {
    m.pr = 0x29F7C;
    m.pc = 0x29F7C;
    m.r[2] = 0x06008000;  // the loader's SDRAM source: image offset 0x28000
    m.r[13] = 0x0603B002;
    m.r[0] = 0xFFFF0123;
    m.r[9] = 0x000100A0;
    m.r[12] = 0x00020070;
    m.r[4] = 0x0603B100;
    m.r[5] = 0x0603B200;
    m.r[10] = slot;
}

}  // namespace tolmo::testing
