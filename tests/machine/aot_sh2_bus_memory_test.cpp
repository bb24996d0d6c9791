/*
 * Tests the SH-2 bus's address decoding and plain memory. It covers cache-through aliases, ROM
 * windows and literal reads, framebuffer banks and the overwrite image, and on-chip memory and the
 * divider kept per processor. It also covers the access widths of the DMAC registers and the
 * errors for accesses that run past a region. Each test starts from a bus loaded with one fixed
 * image. A last test checks that the fast inline reads agree with the slow full decode.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "machine/aot_sh2_bus.hpp"
#include "machine/aot_sh2_bus_test_support.hpp"
#include "machine/runtime_state.hpp"

namespace {

using sh2bus_test::error_text;
using sh2bus_test::make_image;
using tolmo::RuntimeState;
using tolmo::Sh2SdramBus;

struct Sh2BusMemoryTest : ::testing::Test {
    // The image is 0x80000 bytes, with a block of 0x800 bytes copied from cartridge 0x1000 to
    // SDRAM offset 0x100.
    std::vector<std::uint8_t> image = make_image(0x80000, 0x1000, 0x100, 0x800);
    std::unique_ptr<Sh2SdramBus> bus = std::make_unique<Sh2SdramBus>();
    RuntimeState state;

    void SetUp() override { bus->load_rom(image.data(), image.size()); }

    void attach_framebuffers() {
        bus->shared_framebuffer = state.framebuffers.data();
        bus->shared_framebuffer_size = state.framebuffers.size();
        bus->framebuffer_select = &state.framebuffer_select;
    }
    // Builds a big-endian long from the image bytes, to compare with what the bus returns.
    std::uint32_t rom32(std::size_t offset) const {
        return (std::uint32_t{image[offset]} << 24) | (image[offset + 1] << 16) | (image[offset + 2] << 8) |
               image[offset + 3];
    }
};

TEST_F(Sh2BusMemoryTest, ConstructionLeavesEverythingEmptyButDmaor) {
    Sh2SdramBus fresh;
    // DMAOR starts at 1, so transfers are allowed. CHCR0 and memory read 0, and COMM uses the
    // bus's own block.
    EXPECT_EQ(fresh.read32(0xFFFFFFB0), 1u);
    EXPECT_EQ(fresh.read32(0xFFFFFF8C), 0u);
    EXPECT_EQ(fresh.comm, &fresh.own_comm);
    EXPECT_EQ(fresh.read32(0x06000000), 0u);
    EXPECT_EQ(fresh.read32(0x02000000), 0u);
    EXPECT_EQ(fresh.read16(0x22000000), 0u);  // no image attached
    EXPECT_FALSE(fresh.native3d_unlimited_dynamic_visibility());
}

TEST_F(Sh2BusMemoryTest, CacheThroughAliasesReachTheSameMemory) {
    // Adding 0x20000000 gives the cache-through alias of the same SDRAM.
    bus->write32(0x26000040, 0x11223344);
    EXPECT_EQ(bus->read32(0x06000040), 0x11223344u);
    bus->write16(0x06000044, 0xBEEF);
    EXPECT_EQ(bus->read16(0x26000044), 0xBEEFu);
    EXPECT_EQ(bus->read8_slow(0x26000045, 0), 0xEFu);

    bus->write16(0x20004020, 0x1234);  // COMM0 through the alias
    EXPECT_EQ(bus->comm->words[0], 0x1234u);
    EXPECT_EQ(bus->read16(0x20004020), 0x1234u);
}

TEST_F(Sh2BusMemoryTest, RomWindowsAndLiteralReads) {
    // The cache-through window reads the cartridge, 0 when the access is not wholly inside it.
    EXPECT_EQ(bus->read32(0x22000010), rom32(0x10));
    EXPECT_EQ(bus->read32(0x2207FFFC), rom32(0x7FFFC));
    // The long at 0x2207FFFE would run 2 bytes past the 0x80000-byte image, so it reads 0. The
    // word there is the image's last halfword, the low half of the long at 0x7FFFC.
    EXPECT_EQ(bus->read32(0x2207FFFE), 0u);
    EXPECT_EQ(bus->read16_slow(0x2207FFFE, 0), static_cast<std::uint16_t>(rom32(0x7FFFC)));
    // Above the boot copy, the 0x02000000 window reads the cartridge.
    EXPECT_EQ(bus->read32(0x02040000), rom32(0x40000));
    EXPECT_EQ(bus->read32(0x02100000), 0u);  // past the image
    // Anything unmapped reads the image at its own offset above 256 KiB, else 0.
    EXPECT_EQ(bus->read32(0x00050000), rom32(0x50000));
    EXPECT_EQ(bus->read32(0x00090000), 0u);

    // 0x02200010 goes through the writable boot copy; the literal read goes to the cartridge.
    bus->write32(0x02200010, 0xA5A5A5A5);
    EXPECT_EQ(bus->read8(0x02200010), 0xA5u);
    EXPECT_EQ(bus->read32(0x00000010), 0xA5A5A5A5u);
    EXPECT_EQ(bus->read_literal32(0x02200010), rom32(0x10));
    EXPECT_EQ(bus->read_literal16(0x02000012), static_cast<std::uint16_t>(rom32(0x10)));
    // The literal read of SDRAM returns the block, which came from cartridge 0x1000.
    EXPECT_EQ(bus->read_literal32(0x06000100), rom32(0x1000));  // SDRAM: as a plain read
}

TEST_F(Sh2BusMemoryTest, WritesToTheCacheThroughRomWindowAreIgnored) {
    const std::vector<std::uint8_t> before = image;
    const std::vector<std::uint8_t> cfg_before = bus->cfg_sdram;
    const std::vector<std::uint8_t> sdram_before = bus->sdram;
    bus->write8(0x22000100, 0x55);
    bus->write16(0x22000100, 0x5555);
    bus->write32(0x22000100, 0x55555555);
    bus->write32(0x02040000, 0x55555555);  // cartridge above the boot copy
    EXPECT_EQ(image, before);
    EXPECT_EQ(bus->cfg_sdram, cfg_before);
    EXPECT_EQ(bus->sdram, sdram_before);
}

TEST_F(Sh2BusMemoryTest, FramebufferBankFollowsFsAndOverwriteImageSkipsZeroBytes) {
    attach_framebuffers();
    const std::size_t second = RuntimeState::kFramebufferSize;

    // FS = 0 sends CPU accesses to the second bank at kFramebufferSize, and FS = 1 to the first.
    // 0x24000010 is the cache-through alias.
    state.framebuffer_select = 0;
    bus->write16(0x04000010, 0xABCD);
    EXPECT_EQ(state.framebuffers[second + 0x10], 0xABu);
    EXPECT_EQ(state.framebuffers[0x10], 0u);
    state.framebuffer_select = 1;
    bus->write16(0x24000010, 0x1234);
    EXPECT_EQ(state.framebuffers[0x10], 0x12u);
    EXPECT_EQ(bus->read16(0x04000010), 0x1234u);
    state.framebuffer_select = 0;
    EXPECT_EQ(bus->read16(0x04000010), 0xABCDu);

    // A zero byte never stores; a zero word below the overwrite image does.
    bus->write8(0x04000010, 0);
    EXPECT_EQ(bus->read16(0x04000010), 0xABCDu);
    bus->write16(0x04000010, 0);
    EXPECT_EQ(bus->read16(0x04000010), 0u);
    // In the overwrite image only nonzero bytes land.
    bus->write16(0x04020020, 0x7788);
    bus->write16(0x04020020, 0x0012);
    EXPECT_EQ(bus->read16(0x04020020), 0x7712u);
    EXPECT_EQ(bus->read16(0x04000020), 0x7712u);  // the same pixels as the plain image
    bus->write32(0x04020024, 0x00110022);
    EXPECT_EQ(bus->read32(0x04020024), 0x00110022u);
    // Only the high byte 0x33 is nonzero, so it alone replaces a byte of 0x00110022.
    bus->write32(0x04020024, 0x33000000);
    EXPECT_EQ(bus->read32(0x04020024), 0x33110022u);
}

TEST_F(Sh2BusMemoryTest, OwnFramebufferServesWithoutSharedStorage) {
    bus->write16(0x04000000, 0x0102);
    // With no shared storage the bus uses own_framebuffer. FS is 0, so the word lands at the start
    // of the second bank.
    EXPECT_EQ(bus->own_framebuffer[Sh2SdramBus::kFramebufferBankSize], 0x01u);
    EXPECT_EQ(bus->read16(0x04000000), 0x0102u);
}

TEST_F(Sh2BusMemoryTest, OnchipMemoryAndDividerBelongToTheCurrentProcessor) {
    // current_processor picks which processor's on-chip SRAM and divider registers an access
    // reaches.
    bus->current_processor = 0;
    bus->write32(0xC0000100, 0x11111111);
    bus->write32(0xFFFFFF00, 7);
    bus->current_processor = 1;
    EXPECT_EQ(bus->read32(0xC0000100), 0u);
    bus->write32(0xC0000100, 0x22222222);
    EXPECT_EQ(bus->read32(0xFFFFFF00), 0u);
    bus->current_processor = 0;
    EXPECT_EQ(bus->read32(0xC0000100), 0x11111111u);
    EXPECT_EQ(bus->read32(0xFFFFFF00), 7u);
    EXPECT_EQ(bus->onchip[1][0x100], 0x22u);
}

TEST_F(Sh2BusMemoryTest, DividerRegistersAnswerLongReadsOnly) {
    bus->write32(0xFFFFFF10, 0x12345678);  // DVDNTH
    // 0xFFFFFF18 reads back the same value as 0xFFFFFF10.
    EXPECT_EQ(bus->read32(0xFFFFFF18), 0x12345678u);
    EXPECT_EQ(bus->read32(0xFFFFFF10), 0x12345678u);
    bus->write32(0xFFFFFF00, 3);
    // Byte and word reads of the divider return 0, and byte and word writes are dropped, so only
    // longs reach it.
    EXPECT_EQ(bus->read8(0xFFFFFF03), 0u);
    EXPECT_EQ(bus->read16(0xFFFFFF02), 0u);
    bus->write16(0xFFFFFF00, 9);  // byte and word writes are ignored
    bus->write8(0xFFFFFF03, 9);
    EXPECT_EQ(bus->read32(0xFFFFFF00), 3u);
    bus->write32(0xFFFFFF08, 0xFF);
    // Only the low two bits of 0xFFFFFF08 are kept, so 0xFF reads back as 3. 0xFFFFFF0C holds any
    // long.
    EXPECT_EQ(bus->read32(0xFFFFFF08), 3u);
    bus->write32(0xFFFFFF0C, 0xAA);
    EXPECT_EQ(bus->read32(0xFFFFFF0C), 0xAAu);
}

TEST_F(Sh2BusMemoryTest, DmacRegistersByteWordAndLongRules) {
    bus->write32(0xFFFFFF80, 0x11223344);
    bus->write16(0xFFFFFF80, 0xAABB);
    // A word write at 0xFFFFFF80 replaces the low half of the long, and a word read there returns
    // that half. The word at 0xFFFFFF82 reads 0, a byte at 0xFFFFFF81 reads bits 16 to 23, and a
    // long at the unaligned 0xFFFFFF81 reads 0.
    EXPECT_EQ(bus->read32(0xFFFFFF80), 0x1122AABBu);
    EXPECT_EQ(bus->read16(0xFFFFFF80), 0xAABBu);
    EXPECT_EQ(bus->read16(0xFFFFFF82), 0u);
    EXPECT_EQ(bus->read8(0xFFFFFF81), 0x22u);
    EXPECT_EQ(bus->read32(0xFFFFFF81), 0u);

    bus->write32(0xFFFFFF8C, 0x12345678);
    // A long to CHCR0 keeps only its low 16 bits.
    EXPECT_EQ(bus->read32(0xFFFFFF8C), 0x5678u);
    bus->write8(0xFFFFFF8F, 0xFF);
    EXPECT_EQ(bus->read32(0xFFFFFF8C), 0x56FFu);
    bus->write8(0xFFFFFF8D, 0x01);
    // A byte to 0xFFFFFF8D sets bits 16 to 23, so 0x56FF becomes 0x156FF. The next word write
    // replaces the whole value.
    EXPECT_EQ(bus->read32(0xFFFFFF8C), 0x00156FFu & 0xFFFFFFu);
    bus->write16(0xFFFFFF8C, 0x4401);
    EXPECT_EQ(bus->read32(0xFFFFFF8C), 0x4401u);

    bus->write16(0xFFFFFFB0, 0x0000);
    EXPECT_EQ(bus->read32(0xFFFFFFB0), 0u);
    bus->write32(0xFFFFFFB0, 0x80000001);
    // DMAOR's byte read gives the long's high byte, and its word read gives the low half.
    EXPECT_EQ(bus->read8(0xFFFFFFB0), 0x80u);
    EXPECT_EQ(bus->read16(0xFFFFFFB0), 0x0001u);
    bus->write32(0xFFFFFF90, 5);  // between the channel registers: nothing
    EXPECT_EQ(bus->read32(0xFFFFFF90), 0u);
}

TEST_F(Sh2BusMemoryTest, WordAndLongAccessesPastTheEndOfARegionFailWithoutTouchingIt) {
    attach_framebuffers();
    struct Case {
        std::uint32_t address;
        const char* region;
    };
    // Each case is the last byte of a region, so a word there, or a long 2 bytes earlier, needs
    // one byte past the end. SDRAM runs 0x40000 bytes from 0x06000000. The boot copy is reached at
    // 0x00000000, 0x02000000 and 0x02200000. On-chip SRAM is 0x1000 bytes.
    const Case word_cases[] = {{0x0603FFFF, "runtime SDRAM"}, {0x0003FFFF, "CFG SDRAM"},
                               {0x0203FFFF, "CFG SDRAM"},     {0x0223FFFF, "CFG SDRAM"},
                               {0xC0000FFF, "on-chip SRAM"},  {0x0403FFFF, "framebuffer"}};
    for (const Case& c : word_cases) {
        char expected[96];
        std::snprintf(expected, sizeof expected, "SH2 read16 crosses %s at 0x%08x", c.region, c.address);
        EXPECT_EQ(error_text<std::out_of_range>([&] { bus->read16(c.address); }), expected);
        std::snprintf(expected, sizeof expected, "SH2 read32 crosses %s at 0x%08x", c.region, c.address - 2);
        EXPECT_EQ(error_text<std::out_of_range>([&] { bus->read32(c.address - 2); }), expected);
    }
    EXPECT_NO_THROW(bus->read16(0x0603FFFE));
    EXPECT_NO_THROW(bus->read32(0x0603FFFC));

    // Long writes at the last bytes of a region must leave what follows alone.
    bus->write8(0x0603FFFE, 0x11);
    bus->write8(0x0603FFFF, 0x22);
    EXPECT_THROW(bus->write32(0x0603FFFE, 0xFFFFFFFF), std::out_of_range);
    EXPECT_THROW(bus->write16(0x0603FFFF, 0xFFFF), std::out_of_range);
    EXPECT_EQ(bus->read16(0x0603FFFE), 0x1122u);
    EXPECT_THROW(bus->write32(0xC0000FFE, 0xFFFFFFFF), std::out_of_range);
    EXPECT_EQ(bus->read16(0xC0000FFE), 0u);
    EXPECT_THROW(bus->write32(0x0403FFFE, 0x01010101), std::out_of_range);
    // FS is 0, so this long at the end of the second bank must fail before it stores any byte.
    EXPECT_EQ(state.framebuffers[RuntimeState::kFramebuffersSize - 1], 0u);

    // With FS = 1 a word at the end of the first bank runs on into the second: still inside storage.
    state.framebuffer_select = 1;
    // With FS = 1 the first bank's last byte is followed by the second bank in the same storage,
    // so no error is raised.
    EXPECT_NO_THROW(bus->read16(0x0401FFFF));
}

// The inline answers of the plain reads must be those of the full decode.
TEST_F(Sh2BusMemoryTest, FastReadsAgreeWithTheFullDecode) {
    // Distinct patterns in the last 256 bytes of SDRAM and of the master's on-chip SRAM make a
    // wrong offset show up as a mismatch.
    for (std::uint32_t i = 0; i < 0x100; ++i) {
        bus->sdram[0x3FF00 + i] = static_cast<std::uint8_t>(i * 13);
        bus->onchip[0][0xF00 + i] = static_cast<std::uint8_t>(i * 29);
    }
    // The addresses include region ends, long reads that cross them, the ROM image end, the boot
    // copy windows and the cartridge windows.
    const std::uint32_t addresses[] = {0x0603FF1C, 0x0603FFFC, 0x0603FFFE, 0x2603FF10, 0xC0000F00, 0xC0000FFC,
                                       0xC0000FFE, 0x22000000, 0x2207FFFC, 0x2207FFFE, 0x22080000, 0x00000010,
                                       0x02000010, 0x02200010, 0x00050000, 0x02040000};
    for (std::uint8_t processor : {0, 1}) {
        bus->current_processor = processor;
        for (std::uint32_t address : addresses) {
            EXPECT_EQ(bus->read8(address), bus->read8_slow(address, 0)) << std::hex << address;
            std::uint16_t word = 0;
            // A fast read may decline by returning false, so only the answers it accepts are
            // compared.
            if (bus->read16_fast(address, word)) {
                EXPECT_EQ(word, bus->read16_slow(address, 0)) << std::hex << address;
            }
            std::uint32_t value = 0;
            if (bus->read32_fast(address, value)) {
                EXPECT_EQ(value, bus->read32_slow(address, 0)) << std::hex << address;
            }
        }
    }
    // The master's status-word offset and an installed preprojection hook take the full path.
    std::uint16_t word = 0;
    bus->current_processor = 0;
    // For the master, SDRAM 0x0603FF1C takes the full path and 0x0603FF1E does not. For the slave
    // both are fast.
    EXPECT_FALSE(bus->read16_fast(0x0603FF1C, word));
    EXPECT_TRUE(bus->read16_fast(0x0603FF1E, word));
    bus->current_processor = 1;
    EXPECT_TRUE(bus->read16_fast(0x0603FF1C, word));
    // Once a preprojection function is set, the fast path declines and the full read gives the
    // answer.
    bus->preprojection_function = [](void*, const tolmo::Native3dPreprojectionEvent&) {};
    EXPECT_FALSE(bus->read16_fast(0x0603FF1E, word));
    EXPECT_EQ(bus->read16(0x0603FF1E), bus->read16_slow(0x0603FF1E, 0));
}

}  // namespace
