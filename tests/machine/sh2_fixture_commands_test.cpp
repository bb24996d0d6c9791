// The fixture cartridge's SH-2 command code run through the run loop: the master's start reaches its
// poll loop with the transform program in on-chip RAM, a master command returns to the poll loop's
// return point, and the slave's start reaches its indexed dispatcher, whose raster command loads the
// raster overlay and waits in the COMM wait routine.
#include <gtest/gtest.h>

#include <cstdint>

#include "sh2_run_test_support.hpp"

namespace tolmo::local_aot::testing {
namespace {

// tests/fixtures/cartridge/README.md.
constexpr std::uint32_t kMasterStart = 0x06000000;
constexpr std::uint32_t kCommandPoll = 0x06000020;
constexpr std::uint32_t kMasterReturn = 0x06000034;
constexpr std::uint32_t kSlaveStart = 0x06000080;
constexpr std::uint32_t kSlaveLoop = 0x06009406;
constexpr std::uint32_t kCommWait = 0x0600949E;

using Sh2FixtureCommands = Sh2RunFixture;

TEST_F(Sh2FixtureCommands, MasterStartCopiesTheTransformProgramAndReachesItsPoll) {
    EXPECT_EQ(run(kMasterStart, kCommandPoll), Sh2RunResult::until_reached);
    for (std::uint32_t i = 0; i < 0x100; i += 4) {
        const std::uint32_t expected = std::uint32_t{rom[0x28000 + i]} << 24 | std::uint32_t{rom[0x28001 + i]} << 16 |
                                       std::uint32_t{rom[0x28002 + i]} << 8 | rom[0x28003 + i];
        EXPECT_EQ(bus->read32(0xC0000000 + i), expected) << i;
    }
    EXPECT_EQ(state.r[3], 0u);  // the count ran out

    // Command 4 in COMM0 (a non-zero first byte, then the command): its handler stores the
    // command's number and returns to the poll loop.
    bus->write16(0x20004020, 0x0104);
    EXPECT_EQ(run(kCommandPoll, kMasterReturn), Sh2RunResult::until_reached);
    EXPECT_EQ(bus->read32(0x0603F004), 4u);
}

TEST_F(Sh2FixtureCommands, SlaveStartReachesItsDispatcher) {
    EXPECT_EQ(run(kSlaveStart, kSlaveLoop), Sh2RunResult::until_reached);
    EXPECT_EQ(state.r[15], 0x06040000u);

    // Command 8 in COMM2's first byte: the raster set-up copies the raster overlay into on-chip RAM
    // and waits in the COMM wait routine until the byte is 0.
    bus->write16(0x20004024, 0x0800);
    EXPECT_EQ(run(kSlaveLoop, kCommWait), Sh2RunResult::until_reached);
    EXPECT_EQ(bus->read32(0xC0000000), std::uint32_t{rom[0x28800]} << 24 | std::uint32_t{rom[0x28801]} << 16 |
                                           std::uint32_t{rom[0x28802]} << 8 | rom[0x28803]);
}

}  // namespace
}  // namespace tolmo::local_aot::testing
