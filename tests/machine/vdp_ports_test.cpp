/*
 * Tests how VdpPortBus decodes the 68K address map: ROM mirrors, the MD VDP and PSG ports, the Z80
 * and I/O areas, the MARS palette and framebuffer windows, and work RAM. Reads and writes must be
 * aligned, and writes outside the map or across the end of a block fail as a whole. Other tests
 * cover the one-shot byte mask on work RAM, the bounded log of device writes and configuration
 * values read through the MemoryBus base.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "machine/vdp_port_bus_fixture.hpp"

namespace {

using tolmo::MmioWrite;
using tolmo::VdpPortBus;
using tolmo::testing::error_text;
using VdpMap = tolmo::testing::VdpPortBusTest;

TEST_F(VdpMap, VdpPortsReadZeroThroughBytesAndWordsOnly) {
    // Only the first two bytes of each VDP port can be read, and they read as zero; 0xC00002 is
    // not modelled.
    for (std::uint32_t a : {0xC00000u, 0xC00001u, 0xC00004u, 0xC00005u}) EXPECT_EQ(bus->read8(a), 0) << a;
    EXPECT_EQ(bus->read16(0xC00000), 0);
    EXPECT_EQ(bus->read16(0xC00004), 0);
    // Read failures print the address in decimal: 12582914 is 0xC00002.
    EXPECT_EQ(error_text<std::out_of_range>([&] { bus->read8(0xC00002); }),
              "VDP port bus read8 outside modelled address space: 12582914");
    // A long read fails at its third byte.
    EXPECT_EQ(error_text<std::out_of_range>([&] { bus->read32(0xC00004); }),
              "VDP port bus read8 outside modelled address space: 12582918");
    EXPECT_EQ(error_text<std::invalid_argument>([&] { bus->read16(0xC00001); }), "unaligned VDP read16");
    EXPECT_EQ(error_text<std::invalid_argument>([&] { bus->read32(0xFF0003); }), "unaligned VDP read32");
}

TEST_F(VdpMap, RomReadsUseTheCartridgeMirrors) {
    EXPECT_EQ(bus->read8(0x000123), image[0x123]);
    EXPECT_EQ(bus->read8(0x880123), image[0x123]);
    EXPECT_EQ(bus->read8(0x900123), image[0x100123]);
    EXPECT_EQ(bus->read8(0x123, 0x00001000), image[0x123]);
    EXPECT_EQ(bus->read16(0x000100), (image[0x100] << 8) | image[0x101]);
    EXPECT_EQ(bus->read32(0x800100),
              (std::uint32_t{image[0x100]} << 24) | (image[0x101] << 16) | (image[0x102] << 8) | image[0x103]);
}

TEST_F(VdpMap, WritesOutsideTheMapFailWithHexTexts) {
    // Byte writes to the VDP data port and any write to ROM are refused; write failures print the
    // address in hex, unlike reads.
    EXPECT_EQ(error_text<std::out_of_range>([&] { bus->write8(0xC00000, 0); }),
              "VDP port bus write8 outside modelled address space at 0xc00000 value=0x0");
    EXPECT_EQ(error_text<std::out_of_range>([&] { bus->write8(0x000100, 0xAB); }),
              "VDP port bus write8 outside modelled address space at 0x100 value=0xab");
    EXPECT_EQ(error_text<std::out_of_range>([&] { bus->write16(0xC00002, 1); }),
              "VDP port bus write16 outside modelled address space at 0xc00002 value=0x1");
    // The address is reported in 24 bits, so 0x12C00008 shows as 0xc00008.
    EXPECT_EQ(error_text<std::out_of_range>([&] { bus->write32(0x12C00008, 0x1234ABCD); }),
              "VDP port bus write32 outside modelled address space at 0xc00008 value=0x1234abcd");
    EXPECT_EQ(error_text<std::invalid_argument>([&] { bus->write16(0xA15121, 1); }), "unaligned VDP write16");
    EXPECT_EQ(error_text<std::invalid_argument>([&] { bus->write32(0xA15121, 1); }), "unaligned VDP write32");
    EXPECT_TRUE(bus->mmio_writes.empty());
}

TEST_F(VdpMap, LongWritesThatWouldLeaveTheirBlockFailWhole) {
    // Each address is two bytes before the end of a mapped block, so a long write would cross it.
    const struct { std::uint32_t address; } cases[] = {{0xA151FE}, {0xA153FE}, {0x87FFFE}, {0xA0FFFE}, {0xA112FE}};
    for (const auto& c : cases) {
        char expected[96];
        std::snprintf(expected, sizeof expected,
                      "VDP port bus write32 outside modelled address space at 0x%x value=0x1234abcd", c.address);
        EXPECT_EQ(error_text<std::out_of_range>([&] { bus->write32(c.address, 0x1234ABCD); }), expected);
    }
    EXPECT_TRUE(bus->mmio_writes.empty());
    // None of those blocks was written, not even the half inside the block.
    EXPECT_EQ(state.mars_cram[255], 0);
    EXPECT_EQ(bus->z80_area[0xFFFE], 0);
    EXPECT_EQ(bus->io_area[0x12FE], 0);
    EXPECT_EQ(bus->mars_registers[0xFE], 0);

    // A long write that ends exactly at the block end is accepted.
    bus->write32(0xA153FC, 0x1234ABCD);
    EXPECT_EQ(state.mars_cram[254], 0x1234);
    EXPECT_EQ(state.mars_cram[255], 0xABCD);
    bus->write32(0xA0FFFC, 0x01020304);
    EXPECT_EQ(bus->read32(0xA0FFFC), 0x01020304u);
    bus->write32(0xA112FC, 0x05060708);
    EXPECT_EQ(bus->read32(0xA112FC), 0x05060708u);
}

TEST_F(VdpMap, PaletteEntriesAreBigEndianAsThe68kSeesThem) {
    bus->write16(0xA15202, 0x7C1F);
    EXPECT_EQ(state.mars_cram[1], 0x7C1F);
    EXPECT_EQ(bus->read8(0xA15202), 0x7C);
    EXPECT_EQ(bus->read8(0xA15203), 0x1F);
    // Byte writes reach one half of an entry: 0xA15203 is entry 1's low byte and 0xA15204 entry
    // 2's high byte.
    bus->write8(0xA15203, 0x55);
    bus->write8(0xA15204, 0x66);
    EXPECT_EQ(state.mars_cram[1], 0x7C55);
    EXPECT_EQ(state.mars_cram[2], 0x6600);
    EXPECT_EQ(bus->read32(0xA15202), 0x7C556600u);
}

TEST_F(VdpMap, FramebufferWindowShowsTheUnselectedBufferAndSkipsZeroBytes) {
    // With select 0 the window writes bank 1; after select 1 it writes bank 0.
    bus->write8(0x840000, 7);
    EXPECT_EQ(framebuffer(1, 0), 7);
    EXPECT_EQ(bus->read8(0x840000), 7);
    bus->write8(0xA1518B, 1);
    EXPECT_EQ(state.framebuffer_select, 1u);
    bus->write8(0x840000, 9);
    EXPECT_EQ(framebuffer(0, 0), 9);
    EXPECT_EQ(framebuffer(1, 0), 7);
    bus->write8(0xA1518B, 0);

    // Offset 131072 into state.framebuffers is bank 1, the bank the window writes while select is
    // 0.
    state.framebuffers[131072 + 0x10] = 0xAA;
    state.framebuffers[131072 + 0x11] = 0xBB;
    // A zero byte write is skipped, leaving 0xAA, but a zero word write stores both bytes.
    bus->write8(0x840010, 0);
    EXPECT_EQ(framebuffer(1, 0x10), 0xAA);
    bus->write16(0x840010, 0);
    EXPECT_EQ(framebuffer(1, 0x10), 0);
    EXPECT_EQ(framebuffer(1, 0x11), 0);

    // The upper half of the window overlays: only non-zero bytes land.
    state.framebuffers[131072 + 0x10] = 0xAA;
    state.framebuffers[131072 + 0x11] = 0xBB;
    bus->write16(0x860010, 0x0012);
    EXPECT_EQ(framebuffer(1, 0x10), 0xAA);
    EXPECT_EQ(framebuffer(1, 0x11), 0x12);
    EXPECT_EQ(bus->read16(0x840010), 0xAA12);

    // A long write across the halves takes each half's rule.
    state.framebuffers[131072 + 0x1FFFE] = 0x11;
    state.framebuffers[131072 + 0x1FFFF] = 0x22;
    state.framebuffers[131072 + 0x00000] = 0x33;
    state.framebuffers[131072 + 0x00001] = 0x44;
    // The word at 0x85FFFE is a lower-half write and stores its zeros; the word at 0x860000 is in
    // the upper half, so its zeros are skipped.
    bus->write32(0x85FFFE, 0x00000000);
    EXPECT_EQ(framebuffer(1, 0x1FFFE), 0);
    EXPECT_EQ(framebuffer(1, 0x1FFFF), 0);
    EXPECT_EQ(framebuffer(1, 0), 0x33);
    EXPECT_EQ(framebuffer(1, 1), 0x44);
}

TEST_F(VdpMap, Z80IoAndPsgAreas) {
    bus->write8(0xA04000, 0x28);
    // A write at 0xA04000 is counted as an FM port write instead of being stored, and that address
    // reads zero.
    EXPECT_EQ(bus->read8(0xA04000), 0);
    EXPECT_EQ(bus->z80_area[0x4000], 0);
    EXPECT_EQ(bus->audio.fm_port_writes, 1u);

    bus->write8(0xA00010, 9);
    EXPECT_EQ(bus->read8(0xA00010), 9);
    bus->write16(0xA01FFE, 0x1234);
    EXPECT_EQ(bus->z80_area[0x1FFE], 0x12);
    EXPECT_EQ(bus->z80_area[0x1FFF], 0x34);

    bus->write8(0xA11100, 1);
    // 0xA11100 keeps the written byte in io_area but reads back zero, while 0xA11101 reads back
    // its value.
    EXPECT_EQ(bus->read8(0xA11100), 0);
    EXPECT_EQ(bus->io_area[0x1100], 1);
    bus->write8(0xA11101, 5);
    EXPECT_EQ(bus->read8(0xA11101), 5);

    bus->write8(0xC00011, 0x9F);
    EXPECT_EQ(bus->psg_latch, 0x9F);
    EXPECT_EQ(bus->read8(0xC00011), 0x9F);
    EXPECT_EQ(bus->audio.psg_writes, 1u);

    // Each system accessor refuses an address outside its own area.
    EXPECT_EQ(error_text<std::out_of_range>([&] { bus->read_md_system8(0xA11300); }),
              "MD system read outside modelled address space");
    EXPECT_EQ(error_text<std::out_of_range>([&] { bus->write_md_system8(0xC00010, 0); }),
              "MD system write outside modelled address space");
}

TEST_F(VdpMap, ByteMaskClearsTheTopBitsOfOneWorkRamByteOnce) {
    bus->byte_mask_armed = true;
    bus->byte_mask_address = 0xFF1234;
    bus->write8(0xFF1233, 0xC5);
    EXPECT_EQ(state.work_ram[0x1233], 0xC5);
    bus->write8(0xFF1234, 0x3F);  // not above 63: stored as is, mask stays armed
    EXPECT_TRUE(bus->byte_mask_armed);
    bus->write8(0xFF1234, 0xC5);
    // 0xC5 with its top two bits cleared is 0x05; the mask then disarms, so the next write stores
    // 0xC5 as is.
    EXPECT_EQ(state.work_ram[0x1234], 0x05);
    EXPECT_FALSE(bus->byte_mask_armed);
    bus->write8(0xFF1234, 0xC5);
    EXPECT_EQ(state.work_ram[0x1234], 0xC5);
    // Word writes never see the mask.
    bus->byte_mask_armed = true;
    bus->write16(0xFF1234, 0xC5C5);
    EXPECT_EQ(state.work_ram[0x1234], 0xC5);
}

TEST_F(VdpMap, WorkRamThroughTheBusIsNotLogged) {
    bus->write8(0xFF0000, 1);
    bus->write16(0xFF0002, 0x0203);
    // Work RAM is decoded from the low 24 bits, so 0xFFFF0004 writes 0xFF0004.
    bus->write32(0xFFFF0004, 0x04050607);
    EXPECT_EQ(bus->read32(0xFF0004), 0x04050607u);
    EXPECT_EQ(bus->read16(0xFF0002), 0x0203);
    EXPECT_TRUE(bus->mmio_writes.empty());
}

TEST_F(VdpMap, DeviceWritesAreLoggedOncePerAccessAsIssued) {
    tolmo::CommLink comm;
    bus->comm = &comm;
    bus->write16(0xA15120, 0x0102);
    bus->write8(0xA15203, 7);
    bus->write32(0xC00004, 0x40000000);
    bus->write16(0x12840010, 0);
    ASSERT_EQ(bus->mmio_writes.size(), 4u);
    // One entry per access, holding its width, the value and the address cut to 24 bits, as
    // 0x12840010 shows.
    const MmioWrite expected[] = {{2, 0xA15120, 0x0102}, {1, 0xA15203, 7}, {4, 0xC00004, 0x40000000}, {2, 0x840010, 0}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(bus->mmio_writes[i].width, expected[i].width) << i;
        EXPECT_EQ(bus->mmio_writes[i].address, expected[i].address) << i;
        EXPECT_EQ(bus->mmio_writes[i].value, expected[i].value) << i;
    }
    // A device that fails after the decode keeps its entry.
    bus->write16(0xC00004, 0x0000);
    bus->write16(0xC00004, 0x0000);
    // Two zero control words make a code-0 command, so this data write is decoded and logged
    // before it throws, giving seven entries.
    EXPECT_THROW(bus->write16(0xC00000, 1), std::runtime_error);
    EXPECT_EQ(bus->mmio_writes.size(), 7u);
}

TEST_F(VdpMap, DeviceWriteLogStaysBoundedWhenNobodyClearsIt) {
    const std::size_t limit = VdpPortBus::mmio_write_limit;
    for (std::size_t i = 0; i <= limit; ++i) bus->write8(0xA00000 + (i & 0xFF), static_cast<std::uint8_t>(i));
    EXPECT_LE(bus->mmio_writes.size(), limit);
    // The log stays within mmio_write_limit, and the newest write is still its last entry.
    EXPECT_EQ(bus->mmio_writes.back().address, 0xA00000u + (limit & 0xFF));
    EXPECT_EQ(bus->mmio_writes.back().value, limit & 0xFF);
}

TEST_F(VdpMap, NonAccessSlots) {
    EXPECT_FALSE(bus->native3d_unlimited_dynamic_visibility());
    bus->unlimited_dynamic_visibility = true;
    bus->configured_vint_state_address = 0xFFC000;
    bus->configured_vint_wait_command = 4;
    // Read through the MemoryBus base reference, so the values come from the bus's overrides of
    // those accessors.
    const tolmo::MemoryBus& base = *bus;
    EXPECT_TRUE(base.native3d_unlimited_dynamic_visibility());
    EXPECT_EQ(base.vint_state_address(), 0xFFC000u);
    EXPECT_EQ(base.vint_wait_command(), 4);
}

}  // namespace
