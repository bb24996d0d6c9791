// The opponent coarse-cull override of the run loop: with unlimited dynamic visibility on, a call of
// the game's coarse-cull routine on a record whose tested field is positive returns with T = 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "machine/sh2_run_loop.hpp"
#include "sh2_run_test_support.hpp"

namespace tolmo::local_aot::testing {
namespace {

constexpr std::uint32_t kRecord = 0x06020000;  // R4: a record outside the loaded block
constexpr std::uint32_t kField = kRecord + 8;  // the routine's MOV.L @(2,R4)

// Counts the plain long reads of the tested field: generated code reads through the callbacks,
// so only the run loop's own look at the field comes here.
class FieldWatchingBus : public Sh2SdramBus {
public:
    using Sh2SdramBus::read32;
    std::uint32_t read32(std::uint32_t address) override {
        if (address == kField) ++field_reads;
        return Sh2SdramBus::read32(address);
    }
    bool native3d_unlimited_dynamic_visibility() const override {
        ++flag_queries;
        return Sh2SdramBus::native3d_unlimited_dynamic_visibility();
    }
    int field_reads = 0;
    mutable int flag_queries = 0;
};

struct CullCase {
    const char* name;
    bool unlimited;
    std::uint8_t enable;
    bool live_attached;
    std::int32_t field;
    std::uint32_t routine;
    bool expected_t;
    int expected_field_reads;
};

class Sh2CoarseCull : public Sh2RunFixture {
protected:
    void SetUp() override {
        Sh2RunFixture::SetUp();
        auto watching = std::make_unique<FieldWatchingBus>();
        watching->load_rom(rom.data(), rom.size());
        watched = watching.get();
        bus = std::move(watching);
    }

    bool run_cull(const CullCase& c) {
        bus->unlimited_dynamic_visibility = c.unlimited;
        bus->live_state[0] = c.live_attached ? &state : nullptr;
        state.opponent_coarse_cull_enable = c.enable;
        bus->write32(kField, static_cast<std::uint32_t>(c.field));
        state.r[4] = kRecord;
        state.sr = 0;
        watched->field_reads = 0;
        EXPECT_EQ(run(c.routine), Sh2RunResult::until_reached) << c.name;
        return (state.sr & 1u) != 0;
    }

    FieldWatchingBus* watched = nullptr;
};

TEST_F(Sh2CoarseCull, ForcesTheAnswerOnlyWhenEveryConditionHolds) {
    const CullCase cases[] = {
        {"positive field, all on", true, 1, true, 5, kCoarseCull, false, 1},
        {"largest positive field", true, 1, true, 0x7FFFFFFF, kCoarseCull, false, 1},
        {"zero field", true, 1, true, 0, kCoarseCull, false, 1},
        {"negative field", true, 1, true, -3, kCoarseCull, false, 1},
        {"visibility flag off", false, 1, true, 5, kCoarseCull, true, 0},
        {"enable byte clear", true, 0, true, 5, kCoarseCull, true, 0},
        {"no live state", true, 1, false, 5, kCoarseCull, true, 0},
        {"SHLL16 of the tested register", true, 1, true, 5, kNearCull, true, 0},
    };
    for (const CullCase& c : cases) {
        EXPECT_EQ(run_cull(c), c.expected_t) << c.name;
        EXPECT_EQ(watched->field_reads, c.expected_field_reads) << c.name;
    }
}

TEST_F(Sh2CoarseCull, EntryInsideTheRoutineIsNoCall) {
    // One instruction in, the four head words no longer start at the block's key.
    const CullCase c{"inside", true, 1, true, 5, kCoarseCull + 2, true, 0};
    state.r[1] = 5;
    EXPECT_TRUE(run_cull(c));
    EXPECT_EQ(watched->field_reads, 0);
}

TEST_F(Sh2CoarseCull, FlagOffMakesNoQuery) {
    const CullCase off{"off", false, 1, true, 5, kCoarseCull, true, 0};
    watched->flag_queries = 0;
    EXPECT_TRUE(run_cull(off));
    EXPECT_GT(watched->flag_queries, 0);
    EXPECT_EQ(watched->field_reads, 0);
}

}  // namespace
}  // namespace tolmo::local_aot::testing
