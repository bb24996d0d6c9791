// The SH-2 run loop: runs the compiled blocks of one code image from a start PC, block after block,
// until the PC reaches a given address, a block ends at a boundary PC, or execution leaves the
// image. Blocks not compiled yet are compiled on the spot. While blocks run, the SH-2 bus sees the
// live registers of the running block, and the loop applies the opponent coarse-cull override of
// the extended draw distance.
#pragma once

#include <cstdint>

#include "aot/sh2_image_materializer.hpp"
#include "aot_runtime/qz_interface.h"
#include "machine/aot_sh2_bus.hpp"
#include "machine/native_sh2_state.hpp"

namespace tolmo::local_aot {

// Zero: no boundary; any other value stops a run when a block ends at the boundary PC.
enum class Sh2Boundary : std::uint8_t {
    none = 0,
    block_end = 1,
};

enum class Sh2RunResult : std::uint8_t {
    until_reached = 0,
    boundary_reached = 1,
    left_image = 2,
};

// Blocks a run executes before it gives up on a guest that never reaches its stop.
inline constexpr std::uint32_t kSh2BlockGuard = 2000001u;

template <class Bus>
class CausalStateScope;

// For the length of one run, the bus's causal-state slots hold the run's live processor structure
// and `sync`; their earlier values come back when the run ends, normally or by an exception, so a
// run nested inside a bus hook restores its outer run's values.
template <>
class CausalStateScope<Sh2SdramBus> {
public:
    CausalStateScope(Sh2SdramBus& bus, QzCpuSh2& live);
    ~CausalStateScope();
    CausalStateScope(const CausalStateScope&) = delete;
    CausalStateScope& operator=(const CausalStateScope&) = delete;

    // Copies the register block of the live structure `live` into `state`; the bus calls it in the
    // middle of a block before a recogniser reads the writing processor's registers.
    static void sync(void* live, NativeSh2State& state);

private:
    Sh2SdramBus& bus_;
    void* previous_context_;
    Sh2SdramBus::CausalSync previous_sync_;
};

// The key under which the block at guest `pc` is found in `image`'s table, with the transform range
// and the initial data load as the bus has them now.
std::uint32_t sh2_run_key(Sh2Image image, std::uint32_t pc, const Sh2SdramBus& bus);

// Runs `image` from `start_pc` (0 for `until_pc`: no until test). The state's register block is
// written back before every return and every exception after the initialisation check, `pc` as the
// processor structure holds it (a key in images 1 and 2); nothing after it is touched.
template <class Bus>
Sh2RunResult run_sh2_until(NativeSh2State& state, Bus& bus, std::uint32_t start_pc, std::uint32_t until_pc,
                           Sh2Boundary boundary, std::uint32_t boundary_pc, Sh2Image image);

// The loop exists for the SH-2 bus only.
template <>
Sh2RunResult run_sh2_until<Sh2SdramBus>(NativeSh2State& state, Sh2SdramBus& bus, std::uint32_t start_pc,
                                        std::uint32_t until_pc, Sh2Boundary boundary, std::uint32_t boundary_pc,
                                        Sh2Image image);

}  // namespace tolmo::local_aot
