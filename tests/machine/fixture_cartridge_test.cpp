#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "cartridge_digest.h"
#include "base/supported_rom.hpp"

// Test builds see the fixture cartridge as the supported revision.
TEST(FixtureCartridge, IsTheSupportedRevisionOfTestBuilds) {
    EXPECT_EQ(tolmo::supported_rom_sha256_hex(), TOLMO_FIXTURE_CARTRIDGE_SHA256);
    std::ifstream in(TOLMO_FIXTURE_DIR "/cartridge.32x", std::ios::binary);
    std::vector<unsigned char> bytes(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(bytes.size(), 0x40000u);
    EXPECT_EQ(bytes[0x3D4 + 1], 0x02);  // initial data load source 0x00020000
    EXPECT_EQ(bytes[6], 0x05);          // reset PC 0x00000500, the reset flow
    EXPECT_EQ(bytes[7], 0x00);
}

TEST(FixtureCartridge, StandaloneSourcesAreAssembled) {
    std::ifstream in(TOLMO_FIXTURE_DIR "/m68k/smoke.bin", std::ios::binary);
    std::vector<unsigned char> bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0x70, 0x01, 0x4E, 0x75}));
}
