/*
 * Drives run_sh2_until through Sh2RunFixture against the fixture cartridge's small SH-2 programs.
 * Each test checks the result code, the registers written back into NativeSh2State, which blocks
 * the run compiled into the dispatch table (probed with resolve_sh2 under an image key), and the
 * exact exception text. A run starts at its argument, tests the until PC first, and compiles
 * missing blocks lazily; it stops at the until PC, a block-end boundary, an exit from the image,
 * or an error. The bus's causal-sync context and function slots must hold their prior values after
 * every run, including failing runs and runs nested inside a comm service hook.
 */
#include "machine/sh2_run_loop.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "sh2_run_test_support.hpp"

namespace tolmo::local_aot::testing {
namespace {

using Sh2RunLoop = Sh2RunFixture;

TEST_F(Sh2RunLoop, RunsSdramCodeUntilTheReturnAndCompilesBlocksOnTheWay) {
    // The sum loop adds R1 into R0 while counting R1 down, so 5 gives 5+4+3+2+1 = 15 and leaves R1
    // at 0.
    state.r[1] = 5;
    // Tables start empty, and the SDRAM address kSumLoop (0x06000100) is keyed as cartridge offset
    // 0x20100.
    ASSERT_EQ(resolve_sh2(Sh2Image::rom_sdram, 0x20100), nullptr);
    EXPECT_EQ(run(kSumLoop), Sh2RunResult::until_reached);
    EXPECT_EQ(state.r[0], 15u);
    EXPECT_EQ(state.r[1], 0u);
    // The run stops with pc on the until address, which here is the return pad that PR points at.
    EXPECT_EQ(state.pc, kReturnPad);
    // Every block met was compiled lazily into the table, under its cartridge key.
    EXPECT_NE(resolve_sh2(Sh2Image::rom_sdram, 0x20100), nullptr);
    EXPECT_NE(resolve_sh2(Sh2Image::rom_sdram, 0x20102), nullptr);
    EXPECT_NE(resolve_sh2(Sh2Image::rom_sdram, 0x20108), nullptr);

    // A second run finds them all in the table.
    state.r[1] = 3;
    // With R1 = 3 the same blocks give 3+2+1 = 6.
    EXPECT_EQ(run(kSumLoop), Sh2RunResult::until_reached);
    EXPECT_EQ(state.r[0], 6u);
}

TEST_F(Sh2RunLoop, WritesBackTheRegisterBlockOnlyAndTakesThePcFromTheArgument) {
    // This pc is overwritten, because the start address comes only from the argument.
    state.pc = 0x12345678;
    state.r[1] = 2;
    // These three non-register fields are set to odd values so the expectations can show they
    // survive the run untouched while instruction_count moves.
    state.native_routine_mode = 2;
    state.command02_opponent_index = 0x34;
    state.opponent_coarse_cull_enable = 7;
    EXPECT_EQ(run(kSumLoop), Sh2RunResult::until_reached);
    EXPECT_EQ(state.r[0], 3u);
    EXPECT_GT(state.instruction_count, 0u);
    EXPECT_EQ(state.native_routine_mode, 2u);
    EXPECT_EQ(state.command02_opponent_index, 0x34u);
    EXPECT_EQ(state.opponent_coarse_cull_enable, 7u);
}

TEST_F(Sh2RunLoop, SdramCodeRunsFromTheBlockTheInitialDataLoadNames) {
    // This cartridge's initial data load names another source, so the same SDRAM start maps to a
    // different cartridge key.
    use_cartridge("sh2src.32x");
    state.pr = 0x06000010;
    // PR is set to the until PC so the program's return ends the run.
    EXPECT_EQ(run(0x06000000, 0x06000010), Sh2RunResult::until_reached);
    EXPECT_EQ(state.r[0], 42u);
    // 0x06000000 resolves under 0x24000 here, and nothing is compiled under 0x20000, the key the
    // default cartridge would give.
    EXPECT_NE(resolve_sh2(Sh2Image::rom_sdram, 0x24000), nullptr);
    EXPECT_EQ(resolve_sh2(Sh2Image::rom_sdram, 0x20000), nullptr);
}

TEST_F(Sh2RunLoop, ImageZeroLeavesForOnchipCodeAndForTheTransformProgramsSdramCopy) {
    // Until 0 is never reached, so only leaving the image ends these runs; pc holds the first
    // address outside image 0.
    EXPECT_EQ(run(kJumpOnchip, 0), Sh2RunResult::left_image);
    EXPECT_EQ(state.pc, 0xC0000010u);
    // The transform program's SDRAM copy at 0x06008000 counts as outside image 0 as well.
    EXPECT_EQ(run(kJumpTransform, 0), Sh2RunResult::left_image);
    EXPECT_EQ(state.pc, 0x06008000u);
    // A start PC outside the image is reported before any block runs.
    EXPECT_EQ(run(0x06008010, kReturnPad), Sh2RunResult::left_image);
    EXPECT_EQ(state.pc, 0x06008010u);
    // The until test comes first: an on-chip until PC is reached, not left for.
    EXPECT_EQ(run(0xC0000010, 0xC0000010), Sh2RunResult::until_reached);
}

TEST_F(Sh2RunLoop, OnchipImagesRunUnderTheirKeysAndReturnToSdram) {
    // The transform program runs from its on-chip addresses, and each entry leaves its own value
    // in R2.
    EXPECT_EQ(run(0xC0000000, kReturnPad, Sh2Image::transform_program), Sh2RunResult::until_reached);
    EXPECT_EQ(state.r[2], 7u);
    EXPECT_EQ(run(0xC0000010, kReturnPad, Sh2Image::transform_program), Sh2RunResult::until_reached);
    EXPECT_EQ(state.r[2], 8u);
    // The SDRAM copy of the transform program is the same code under the same key.
    EXPECT_EQ(run(0x06008010, kReturnPad, Sh2Image::transform_program), Sh2RunResult::until_reached);
    EXPECT_EQ(state.r[2], 8u);
    EXPECT_NE(resolve_sh2(Sh2Image::transform_program, 0x10), nullptr);

    // use_cartridge copies the raster bytes over the first kRasterLength bytes of image 2, so the
    // overlay's entry at 0xC0000000 gives 9 instead of 7.
    EXPECT_EQ(run(0xC0000000, kReturnPad, Sh2Image::raster_overlay), Sh2RunResult::until_reached);
    EXPECT_EQ(state.r[2], 9u);
    // Cartridge address kTransformSource + 0x10 lies past the eight replaced bytes, so the overlay
    // runs the transform code there and R2 is 8.
    EXPECT_EQ(run(0x28010, kReturnPad, Sh2Image::raster_overlay), Sh2RunResult::until_reached);
    EXPECT_EQ(state.r[2], 8u);
}

TEST_F(Sh2RunLoop, OnchipImagesHandTheKeyToTheBlock) {
    // An exhausted budget makes the block return at once, leaving `pc` as the loop stored it.
    state.instruction_budget = 1;
    // Both the on-chip address and its SDRAM copy reach the block as key 0x10.
    EXPECT_EQ(failure(0xC0000010, 0, Sh2Image::transform_program), "local SH2 AOT block failed");
    EXPECT_EQ(state.pc, 0x10u);
    EXPECT_EQ(failure(0x06008010, 0, Sh2Image::transform_program), "local SH2 AOT block failed");
    EXPECT_EQ(state.pc, 0x10u);
    // Image 0 hands over the guest PC.
    EXPECT_EQ(failure(kSumLoop, 0), "local SH2 AOT block failed");
    EXPECT_EQ(state.pc, kSumLoop);
}

TEST_F(Sh2RunLoop, SdramStartInTheRasterImageIsLookedUpUnderItsOwnAddress) {
    // The raster overlay does not translate this SDRAM start into a cartridge key, so the failure
    // message names the raw address.
    EXPECT_EQ(
        failure(0x06000100, 0, Sh2Image::raster_overlay).rfind("lazy SH2 materialization failed at 0x06000100: ", 0),
        0u);
}

TEST_F(Sh2RunLoop, StartAtTheUntilPcRunsNoBlock) {
    // For every image, a start equal to the until PC returns at once, even at an on-chip address.
    for (const Sh2Image image : {Sh2Image::rom_sdram, Sh2Image::transform_program, Sh2Image::raster_overlay}) {
        EXPECT_EQ(run(0xC0000004, 0xC0000004, image), Sh2RunResult::until_reached);
        EXPECT_EQ(state.pc, 0xC0000004u);
    }
    EXPECT_EQ(run(kSumLoop, kSumLoop), Sh2RunResult::until_reached);
    // No block ran, so none was compiled.
    EXPECT_EQ(resolve_sh2(Sh2Image::rom_sdram, 0x20100), nullptr);
}

TEST_F(Sh2RunLoop, BoundaryStopsAfterTheBlockThatEndsThere) {
    // The first block of the sum loop ends with its backward branch to the loop head, which the
    // compiled block names by its cartridge key.
    state.r[1] = 4;
    // 0x20102 is the cartridge key of the loop head, so the run stops after one pass: R1 goes from
    // 4 to 3 and R0 becomes 4.
    EXPECT_EQ(run(kSumLoop, kReturnPad, Sh2Image::rom_sdram, Sh2Boundary::block_end, 0x20102),
              Sh2RunResult::boundary_reached);
    EXPECT_EQ(state.r[1], 3u);
    EXPECT_EQ(state.r[0], 4u);
}

TEST_F(Sh2RunLoop, BlockGuard) {
    // The spin loop runs one block per R1 and one more to return.
    state.r[1] = kSh2BlockGuard - 2;
    EXPECT_EQ(run(kSpin), Sh2RunResult::until_reached);

    // Guard - 1 needs guard blocks. The run throws even though the last block already brought pc
    // to the return pad.
    state.r[1] = kSh2BlockGuard - 1;
    EXPECT_EQ(failure(kSpin), "local SH2 AOT exceeded block guard");
    EXPECT_EQ(state.pc, kReturnPad);

    // The same run with a block-end boundary at the return pad ends as boundary_reached, so the
    // boundary is met where the until PC was not.
    state.r[1] = kSh2BlockGuard - 1;
    EXPECT_EQ(run(kSpin, kReturnPad, Sh2Image::rom_sdram, Sh2Boundary::block_end, kReturnPad),
              Sh2RunResult::boundary_reached);
}

TEST_F(Sh2RunLoop, WithoutUntilOrBoundaryARunEndsOnlyByError) {
    state.r[1] = 1;
    // The return pad branches to itself for ever.
    EXPECT_EQ(failure(kSumLoop, 0), "local SH2 AOT exceeded block guard");
    EXPECT_EQ(state.r[0], 1u);
}

TEST_F(Sh2RunLoop, FailuresWriteTheRegistersBackAndRestoreTheCausalSlots) {
    int marker = 0;
    // A captureless lambda converts to a plain function pointer, and the unary plus below forces
    // that conversion for the comparison.
    auto sentinel_sync = [](void*, NativeSh2State&) {};
    bus->causal_sync_context = &marker;
    bus->causal_sync = sentinel_sync;

    // A bus exception inside a block: the block completes, then the first exception is thrown.
    state.r[0] = 0x77;
    // The fault program first sets R0 to 0 and R2 to 9, then ends at the return pad. The values
    // below show the whole block ran before its exception surfaced.
    EXPECT_EQ(failure(kReadFault), "SH2 read16 crosses runtime SDRAM at 0x0603ffff");
    EXPECT_EQ(state.r[0], 0u);
    EXPECT_EQ(state.r[2], 9u);
    EXPECT_EQ(state.pc, kReturnPad);
    // The slots installed before the run are back after the failure.
    EXPECT_EQ(bus->causal_sync_context, &marker);
    EXPECT_EQ(bus->causal_sync, +sentinel_sync);

    // Lazy compilation fails for an odd address.
    state.r[3] = 0;
    // 0x06000101 maps to odd key 0x20101, which cannot be compiled; pc is left at the start and
    // the message names the key.
    const std::string odd = failure(0x06000101);
    EXPECT_EQ(odd.rfind("lazy SH2 materialization failed at 0x00020101: ", 0), 0u) << odd;
    EXPECT_EQ(state.pc, 0x06000101u);
    EXPECT_EQ(bus->causal_sync_context, &marker);

    // Not initialised: nothing is touched.
    g_initialized = false;
    state.pc = 0xABCD;
    EXPECT_EQ(failure(kSumLoop), "local AOT is not initialized");
    EXPECT_EQ(state.pc, 0xABCDu);
    EXPECT_EQ(bus->causal_sync_context, &marker);
}

// ---- Nested runs from a bus hook ----

struct NestedRun {
    // Records what a nested run sees of the bus's causal-sync slots before and after it runs.
    Sh2SdramBus* bus = nullptr;
    NativeSh2State* inner = nullptr;
    std::uint32_t start = 0;
    bool rethrow = false;
    void* context_before = nullptr;
    Sh2SdramBus::CausalSync sync_before = nullptr;
    void* context_after = nullptr;
    Sh2SdramBus::CausalSync sync_after = nullptr;
    std::string inner_failure;
    int calls = 0;

    // Static with a void* context so it fits the bus hook's function slot; the context is the
    // NestedRun itself.
    static void hook(void* context) {
        auto& self = *static_cast<NestedRun*>(context);
        ++self.calls;
        self.context_before = self.bus->causal_sync_context;
        self.sync_before = self.bus->causal_sync;
        // The inner run uses its own state but the outer bus, so it swaps that bus's slots while
        // the outer run is active.
        try {
            run_sh2_until(*self.inner, *self.bus, self.start, kReturnPad, Sh2Boundary::none, 0, Sh2Image::rom_sdram);
        } catch (const std::exception& e) {
            self.inner_failure = e.what();
            self.context_after = self.bus->causal_sync_context;
            self.sync_after = self.bus->causal_sync;
            // With rethrow clear the hook swallows the error and the outer block carries on.
            if (self.rethrow) throw;
            return;
        }
        self.context_after = self.bus->causal_sync_context;
        self.sync_after = self.bus->causal_sync;
    }
};

TEST_F(Sh2RunLoop, NestedRunFromACommHookRestoresTheOuterSlots) {
    NativeSh2State inner;
    // The inner state returns to the pad after summing 3+2+1 = 6 into R0.
    inner.pr = kReturnPad;
    inner.r[1] = 3;
    NestedRun nested;
    nested.bus = bus.get();
    nested.inner = &inner;
    nested.start = kSumLoop;
    // The trailing false is passed as given in the hook's third member.
    bus->slave_comm_service_hook = {&nested, &NestedRun::hook, false};
    // Comm word 2 is what kComm2Read loads into R0, and its value also has to wake the service.
    bus->comm->words[2] = 0x1234;

    // The outer program reads comm word 2, which calls the hook once and runs the inner sum loop
    // to completion.
    EXPECT_EQ(run(kComm2Read), Sh2RunResult::until_reached);
    EXPECT_EQ(nested.calls, 1);
    EXPECT_EQ(inner.r[0], 6u);
    EXPECT_EQ(state.r[0], 0x1234u);
    EXPECT_EQ(state.r[3], 5u);
    // A non-null context inside the hook shows the outer run had installed its own slots; the
    // inner run restores exactly those.
    ASSERT_NE(nested.context_before, nullptr);
    EXPECT_EQ(nested.context_after, nested.context_before);
    EXPECT_EQ(nested.sync_after, nested.sync_before);
    // After the outer run the slots are back to the fixture's nulls.
    EXPECT_EQ(bus->causal_sync_context, nullptr);
    EXPECT_EQ(bus->causal_sync, nullptr);
}

TEST_F(Sh2RunLoop, ThrowingNestedRunRestoresTheOuterSlotsAndItsErrorReachesTheOuterCaller) {
    NativeSh2State inner;
    inner.pr = kReturnPad;
    NestedRun nested;
    nested.bus = bus.get();
    nested.inner = &inner;
    nested.start = kReadFault;
    bus->slave_comm_service_hook = {&nested, &NestedRun::hook, false};
    bus->comm->words[2] = 0x0100;  // a slave command is pending: the service runs

    // The hook swallows the inner fault, so the outer run still reaches its until PC.
    EXPECT_EQ(run(kComm2Read), Sh2RunResult::until_reached);
    EXPECT_EQ(nested.inner_failure, "SH2 read16 crosses runtime SDRAM at 0x0603ffff");
    ASSERT_NE(nested.context_before, nullptr);
    EXPECT_EQ(nested.context_after, nested.context_before);
    EXPECT_EQ(nested.sync_after, nested.sync_before);

    nested.rethrow = true;
    // With rethrow set, the inner error crosses the outer block and is thrown by the outer run
    // with unchanged text.
    EXPECT_EQ(failure(kComm2Read), "SH2 read16 crosses runtime SDRAM at 0x0603ffff");
    EXPECT_EQ(state.r[3], 5u);  // the outer block ran to its end
    EXPECT_EQ(nested.context_after, nested.context_before);
    EXPECT_EQ(bus->causal_sync_context, nullptr);
    EXPECT_EQ(bus->causal_sync, nullptr);
}

TEST_F(Sh2RunLoop, SyncCopiesTheLiveRegisterBlock) {
    QzCpuSh2 live{};
    // Distinct register values let r[15] show the copy covers all sixteen.
    for (unsigned i = 0; i < 16; ++i) live.r[i] = 100 + i;
    live.pc = 0x06000104;
    live.pr = 0x0600020C;
    live.sr = 0xF1;
    live.sleeping = 2;
    NativeSh2State copy;
    copy.native_routine_mode = 9;
    // The sync copies r, pc, pr, sr and sleeping from the live block; sleeping 2 reads as true,
    // and unrelated fields such as native_routine_mode keep their values.
    CausalStateScope<Sh2SdramBus>::sync(&live, copy);
    EXPECT_EQ(copy.r[15], 115u);
    EXPECT_EQ(copy.pc, 0x06000104u);
    EXPECT_EQ(copy.pr, 0x0600020Cu);
    EXPECT_EQ(copy.sr, 0xF1u);
    EXPECT_TRUE(copy.sleeping);
    EXPECT_EQ(copy.native_routine_mode, 9u);
}

}  // namespace
}  // namespace tolmo::local_aot::testing
