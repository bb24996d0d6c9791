// The opponent coarse-cull entry recognised on the fixture cartridge's assembled routines: the
// routine head, its near misses, the setting byte and where the code is looked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "machine/sh2_run_loop.hpp"
#include "sh2_run_test_support.hpp"

namespace tolmo::local_aot::testing {
namespace {

constexpr std::uint32_t kBtCull = 0x06000260;
constexpr std::uint32_t kOtherCmpCull = 0x06000280;
constexpr std::uint32_t kR5Cull = 0x060002A0;
constexpr std::uint32_t kRecord = 0x06020000;

class OpponentCoarseCull : public Sh2RunFixture {
protected:
    void SetUp() override {
        Sh2RunFixture::SetUp();
        bus->live_state[0] = &state;
        state.opponent_coarse_cull_enable = 3;
    }
};

TEST_F(OpponentCoarseCull, EntryOnTheAssembledRoutines) {
    const struct {
        const char* name;
        std::uint32_t address;
        std::uint8_t setting;
        bool out_given;
        std::uint8_t expected;
    } cases[] = {
        {"MOV.L @(8,R4),R1; SHLL16 R2; CMP/PL R1; BF", kCoarseCull, 3, true, 3},
        {"SHLL16 R1: m = n", kNearCull, 3, true, 0},
        {"CMP/PL R3", kOtherCmpCull, 3, true, 0},
        {"MOV.L @(8,R5),R1", kR5Cull, 3, true, 0},
        {"BT in place of BF", kBtCull, 3, true, 0},
        {"setting byte 0", kCoarseCull, 0, true, 0},
        {"null out", kCoarseCull, 3, false, 0},
        {"one instruction in", kCoarseCull + 2, 3, true, 0},
        {"SDRAM past the initial data load", 0x06010000 + 0x1C0, 3, true, 0},
        {"cache-through alias: taken as a ROM offset", 0x260001C0, 3, true, 0},
        {"the image offset of the routine itself", 0x000201C0, 3, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.opponent_coarse_cull_enable = c.setting;
        std::uint32_t out = 0xDEAD;
        EXPECT_EQ(bus->native3d_opponent_coarse_cull_entry(c.address, c.out_given ? &out : nullptr), c.expected);
        EXPECT_EQ(out, c.expected != 0 ? 8u : 0xDEADu);
    }
}

TEST_F(OpponentCoarseCull, OnChipAddressesAreLookedForInTheImage) {
    // The routine's head in the master's on-chip RAM is not the cartridge's code: an on-chip address
    // is taken at its offset in the image, which lies outside the initial data load here.
    const std::uint16_t head[] = {0x5142, 0x4228, 0x4115, 0x8B02};
    for (std::size_t i = 0; i < 4; ++i) {
        bus->onchip[0][0x40 + 2 * i] = std::uint8_t(head[i] >> 8);
        bus->onchip[0][0x41 + 2 * i] = std::uint8_t(head[i]);
    }
    std::uint32_t out = 0;
    EXPECT_EQ(bus->native3d_opponent_coarse_cull_entry(0xC0000040, &out), 0u);
    EXPECT_EQ(bus->native3d_opponent_coarse_cull_entry(kCoarseCull, &out), 3u);
}

TEST_F(OpponentCoarseCull, RunLoopOverridesOnlyTheRoutine) {
    // Every routine tests a positive value; only the recognised one returns with T clear.
    const struct {
        const char* name;
        std::uint32_t routine;
        bool t;
    } cases[] = {
        {"coarse cull", kCoarseCull, false},
        {"SHLL16 of the tested register", kNearCull, true},
        {"CMP/PL of another register", kOtherCmpCull, true},
        {"record in R5", kR5Cull, true},
        {"BT", kBtCull, true},
    };
    bus->unlimited_dynamic_visibility = 1;
    bus->write32(kRecord + 8, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.r[3] = 7;
        state.r[4] = kRecord;
        state.r[5] = kRecord;
        state.sr = 0;
        state.pr = kReturnPad;
        ASSERT_EQ(run(c.routine), Sh2RunResult::until_reached);
        EXPECT_EQ((state.sr & 1u) != 0, c.t);
    }
}

}  // namespace
}  // namespace tolmo::local_aot::testing
