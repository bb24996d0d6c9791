// Code the SH-2 bus runs through the run loop: resident on-chip engine entries run from their
// cartridge copy, and the call records of framed calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "sh2_run_test_support.hpp"

namespace tolmo::local_aot::testing {
namespace {

constexpr std::uint32_t kResident = 0x21000;
constexpr std::uint32_t kCaller = 0x06000220;

class Sh2ResidentEntry : public Sh2RunFixture {
protected:
    void copy_resident_engine() {
        for (std::uint32_t i = 0; i < 402; ++i) {
            const std::uint8_t* p = rom.data() + kResident + 4 * i;
            bus->write32(0xC0000000u + 4 * i,
                         (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3],
                         0);
        }
    }
};

TEST_F(Sh2ResidentEntry, RunsTheEntryFromItsCartridgeCopyUntilPr) {
    copy_resident_engine();
    ASSERT_TRUE(bus->onchip_resident_engine_active());
    bus->execute_onchip_resident_entry(state, 0);
    EXPECT_EQ(state.r[5], 33u);
    EXPECT_EQ(state.pc, kReturnPad);
    EXPECT_EQ(bus->onchip_engine[0].resident_source_pc, kResident);
    EXPECT_NE(resolve_sh2(Sh2Image::rom_sdram, kResident), nullptr);
}

TEST_F(Sh2ResidentEntry, AStopElsewhereFails) {
    copy_resident_engine();
    // The entry returns to PR, which the run reaches as a boundary-less stop only when it is PR:
    // an entry that leaves the image stops elsewhere.
    bus->onchip_engine[0].resident_source_pc = 0x20120 - 0x10;  // entry 0x10 is the on-chip jump
    try {
        bus->execute_onchip_resident_entry(state, 0x10);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "local SH2 subroutine stopped unexpectedly");
    }
    // A source whose entry sum overflows is no source.
    bus->onchip_engine[0].resident_source_pc = 0xFFFFFFF0u;
    try {
        bus->execute_onchip_resident_entry(state, 0x20);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unable to resolve resident on-chip SH2 source from the user ROM");
    }
}

TEST_F(Sh2ResidentEntry, FramedCallLeavesItsCallRecord) {
    bus->live_state[0] = &state;
    state.r[14] = 0x06020000;
    state.r[1] = 2;
    const std::uint32_t stack = state.r[15];
    EXPECT_EQ(run(kCaller), Sh2RunResult::until_reached);
    EXPECT_EQ(state.r[0], 3u);  // the callee summed 2 + 1
    EXPECT_EQ(state.r[15], stack);
    EXPECT_EQ(bus->call_record_count, 1u);
    EXPECT_EQ(bus->last_call_record.stack_address, stack - 8);
    EXPECT_EQ(bus->last_call_record.return_address, kReturnPad);
    EXPECT_EQ(bus->last_call_record.writer_pc, 0x20222u);
    EXPECT_EQ(bus->last_call_record.processor, 0u);
    EXPECT_EQ(bus->first_call_record_flag, 1u);
    EXPECT_EQ(bus->first_call_record.writer_pc, 0x20222u);
    EXPECT_EQ(bus->first_call_record_copy_flag, 1u);

    // Without a live state nothing is recorded.
    bus->live_state[0] = nullptr;
    state.r[1] = 1;
    EXPECT_EQ(run(kCaller), Sh2RunResult::until_reached);
    EXPECT_EQ(bus->call_record_count, 1u);
}

}  // namespace
}  // namespace tolmo::local_aot::testing
