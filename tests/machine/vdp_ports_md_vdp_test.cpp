/*
 * Tests the MD VDP control port at 0xC00004 and data port at 0xC00000 through the bus. Two control
 * words form a command whose access code and address choose VRAM, CRAM or VSRAM; register writes
 * update state.md_vdp_registers and the video revision. A command with the DMA bit set copies from
 * the bus, arms a VRAM fill that the next data word completes, or is refused. The fixture helpers
 * build register-write words and read VRAM words big-endian.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "machine/vdp_port_bus_fixture.hpp"

namespace {

using tolmo::testing::error_text;

struct MdVdpPorts : tolmo::testing::VdpPortBusTest {
    void control(std::uint16_t word) { bus->write16(0xC00004, word); }
    void data(std::uint16_t word) { bus->write16(0xC00000, word); }
    // Builds the control word 0x8000 | number << 8 | value, which the port takes as a register
    // write.
    void reg(std::uint32_t number, std::uint8_t value) {
        control(static_cast<std::uint16_t>(0x8000 | (number << 8) | value));
    }
    std::uint16_t vram_word(std::uint32_t address) const {
        return static_cast<std::uint16_t>((state.vram[address] << 8) | state.vram[address + 1]);
    }
};

TEST_F(MdVdpPorts, TwoWordCommandsSelectTheTarget) {
    control(0x4000);
    // 0x4000 then 0x0000 is a VRAM write at address 0, and with register 15 at zero each data word
    // advances the address by two.
    control(0x0000);
    data(0x1234);
    EXPECT_EQ(state.vram[0], 0x12);
    EXPECT_EQ(state.vram[1], 0x34);
    EXPECT_EQ(bus->md_vdp_address, 2u);

    control(0xC000);
    control(0x0000);
    data(0x0EEE);
    EXPECT_EQ(state.md_cram[0], 0x0EEE);

    // Address bits 14-15 come from the second word; bits 2-3 of it are ignored.
    control(0x4002);
    control(0x001F);
    // 0x4002 gives address 0x0002 and code 1, and the second word's low two bits, 3, add 0xC000;
    // its bit 4 adds 4 to the code, giving 5.
    EXPECT_EQ(bus->md_vdp_address, 0xC002u);
    EXPECT_EQ(bus->md_vdp_code, 0x05);

    control(0x4000);
    control(0x0010);
    data(0x1234);
    EXPECT_EQ(state.md_vsram[0], 0x1234);
    control(0x4050);
    control(0x0010);
    // Address 0x50 is byte 80, word 40, one past the 40-word VSRAM.
    EXPECT_EQ(error_text<std::out_of_range>([&] { data(1); }), "MD VDP VSRAM write outside 40-word RAM");

    control(0x0000);
    control(0x0000);
    EXPECT_EQ(error_text<std::runtime_error>([&] { data(1); }), "MD VDP data write with non-write access code 0");
}

TEST_F(MdVdpPorts, OddVramAddressesAreNotSwapped) {
    control(0x4001);
    control(0x0000);
    data(0xABCD);
    EXPECT_EQ(state.vram[1], 0xAB);
    EXPECT_EQ(state.vram[2], 0xCD);
    // At 0xFFFF the high byte lands at 0xFFFF and the low byte wraps to 0x0000; the address then
    // wraps to 1.
    control(0x7FFF);
    control(0x0003);
    data(0x5566);
    EXPECT_EQ(state.vram[0xFFFF], 0x55);
    EXPECT_EQ(state.vram[0x0000], 0x66);
    EXPECT_EQ(bus->md_vdp_address, 1u);
}

TEST_F(MdVdpPorts, AutoIncrementZeroAdvancesByTwo) {
    reg(15, 0);
    control(0x4000);
    control(0x0000);
    data(1);
    data(2);
    EXPECT_EQ(bus->md_vdp_address, 4u);
    EXPECT_EQ(vram_word(2), 2);
    reg(15, 0x80);
    data(3);
    // With register 15 at 0x80 the step becomes 0x80, so 4 goes to 0x84.
    EXPECT_EQ(bus->md_vdp_address, 0x84u);
}

TEST_F(MdVdpPorts, RegisterWritesDropAPendingFirstWord) {
    const std::uint64_t revision = state.video_revision;
    reg(5, 0x6C);
    EXPECT_EQ(state.md_vdp_registers[5], 0x6C);
    EXPECT_EQ(state.video_revision, revision + 1);

    control(0x4000);
    // Register 24 stores nothing and leaves the revision alone, but the write still cancels the
    // pending first word.
    reg(24, 0x12);
    EXPECT_FALSE(bus->md_control_pending);
    EXPECT_EQ(state.video_revision, revision + 1);
    for (std::uint32_t n = 0; n < 24; ++n) {
        if (n != 5) {
            EXPECT_EQ(state.md_vdp_registers[n], 0) << n;
        }
    }
    // The next control word is a first word again.
    control(0xC000);
    EXPECT_TRUE(bus->md_control_pending);
    control(0x0000);
    EXPECT_EQ(bus->md_vdp_code, 3);
}

TEST_F(MdVdpPorts, LongWriteIsACompleteCommand) {
    bus->write32(0xC00004, 0x40000000);
    EXPECT_FALSE(bus->md_control_pending);
    EXPECT_EQ(bus->md_vdp_code, 1);
    EXPECT_EQ(bus->md_vdp_address, 0u);
}

TEST_F(MdVdpPorts, DataStoresAdvanceTheVideoRevision) {
    control(0x4000);
    control(0x0000);
    const std::uint64_t revision = state.video_revision;
    // A long data write counts as two word stores.
    bus->write32(0xC00000, 0x11223344);
    EXPECT_EQ(state.video_revision, revision + 2);
}

TEST_F(MdVdpPorts, MemoryToVramDmaReadsThroughTheBus) {
    for (std::uint32_t i = 0; i < 8; ++i) state.work_ram[0x100 + i] = static_cast<std::uint8_t>(0xA0 + i);
    // Bit 0x10 of register 1 enables DMA; registers 19 and 20 hold the word count 4, and registers
    // 21 to 23 the source address shifted right by one.
    reg(1, 0x14);
    reg(15, 2);
    reg(19, 4);
    reg(20, 0);
    const std::uint32_t source_words = 0xFF0100 >> 1;
    reg(21, source_words & 0xFF);
    reg(22, (source_words >> 8) & 0xFF);
    reg(23, (source_words >> 16) & 0x7F);
    control(0x4000 | 0x0200);
    // Second word 0x0080 marks the command as DMA, so four words are copied at once from 0xFF0100
    // to VRAM 0x200, stepping by two.
    control(0x0080);
    EXPECT_EQ(vram_word(0x200), 0xA0A1);
    EXPECT_EQ(vram_word(0x206), 0xA6A7);
    EXPECT_EQ(bus->md_vdp_address, 0x208u);
    const std::uint32_t after = (0xFF0108 >> 1);
    // Afterwards the count reads zero and the source registers hold 0xFF0108 shifted right by one,
    // just past the copied bytes.
    EXPECT_EQ(state.md_vdp_registers[19], 0);
    EXPECT_EQ(state.md_vdp_registers[20], 0);
    EXPECT_EQ(state.md_vdp_registers[21], after & 0xFF);
    EXPECT_EQ(state.md_vdp_registers[22], (after >> 8) & 0xFF);
    EXPECT_EQ(state.md_vdp_registers[23], (after >> 16) & 0x7F);
}

TEST_F(MdVdpPorts, DmaFromCommRunsTheReadHookPerByte) {
    tolmo::CommLink comm;
    comm.words[0] = 0x0102;
    comm.words[1] = 0x0304;
    bus->comm = &comm;
    int calls = 0;
    bus->comm_read_context = &calls;
    bus->comm_read_hook = [](void* context) { ++*static_cast<int*>(context); };
    reg(1, 0x10);
    reg(19, 2);
    reg(20, 0);
    reg(21, (0xA15120 >> 1) & 0xFF);
    reg(22, (0xA15120 >> 9) & 0xFF);
    reg(23, (0xA15120 >> 17) & 0x7F);
    control(0xC000);
    control(0x0080);
    EXPECT_EQ(state.md_cram[0], 0x0102);
    EXPECT_EQ(state.md_cram[1], 0x0304);
    // Two words are four bytes read through the bus, and each byte runs the COMM read hook once.
    EXPECT_EQ(calls, 4);
}

TEST_F(MdVdpPorts, DmaThatFailsPartWayKeepsItsRegisters) {
    reg(1, 0x10);
    reg(19, 4);
    reg(20, 0);
    // The last two words of the cartridge, then nothing mapped.
    reg(21, (0x1FFFFC >> 1) & 0xFF);
    reg(22, (0x1FFFFC >> 9) & 0xFF);
    reg(23, (0x1FFFFC >> 17) & 0x7F);
    control(0x4000);
    // The third word would be read at 0x200000, outside the modelled map, so the DMA throws after
    // storing two words.
    EXPECT_EQ(error_text<std::out_of_range>([&] { control(0x0080); }),
              "VDP port bus read8 outside modelled address space: 2097152");
    EXPECT_EQ(vram_word(0), (image[0x1FFFFC] << 8) | image[0x1FFFFD]);
    EXPECT_EQ(vram_word(2), (image[0x1FFFFE] << 8) | image[0x1FFFFF]);
    // The count and source registers keep their starting values after the failure.
    EXPECT_EQ(state.md_vdp_registers[19], 4);
    EXPECT_EQ(state.md_vdp_registers[21], (0x1FFFFC >> 1) & 0xFF);
}

TEST_F(MdVdpPorts, ZeroVramFill) {
    for (std::uint32_t a = 0x0FFE; a < 0x100C; ++a) state.vram[a] = 0xEE;
    reg(1, 0x10);
    reg(15, 2);
    reg(19, 4);
    reg(20, 0);
    reg(23, 0x80);
    control(0x5000);
    control(0x0080);
    // The command only arms the fill; nothing is written until the next data word.
    EXPECT_TRUE(bus->md_fill_pending);
    const std::uint64_t revision = state.video_revision;
    data(0);
    // The data word writes 0x1000 and 0x1001, then zeros land on the odd bytes 0x1003, 0x1005 and
    // 0x1007, leaving the bytes between and around untouched and the address at 0x1009.
    for (std::uint32_t a = 0x0FFE; a < 0x100C; ++a) {
        const bool zeroed = a == 0x1000 || a == 0x1001 || a == 0x1003 || a == 0x1005 || a == 0x1007;
        EXPECT_EQ(state.vram[a], zeroed ? 0 : 0xEE) << std::hex << a;
    }
    EXPECT_EQ(bus->md_vdp_address, 0x1009u);
    EXPECT_EQ(state.md_vdp_registers[19], 0);
    EXPECT_EQ(state.video_revision, revision + 1);
    EXPECT_FALSE(bus->md_fill_pending);
}

TEST_F(MdVdpPorts, FillOfAnotherValueOrTargetIsRefused) {
    reg(1, 0x10);
    reg(19, 4);
    reg(23, 0x80);
    control(0x5000);
    control(0x0080);
    // A nonzero fill value is refused before anything is written, and the pending fill is cleared.
    EXPECT_EQ(error_text<std::runtime_error>([&] { data(1); }), "unvalidated non-zero/non-VRAM MD VDP DMA fill");
    EXPECT_FALSE(bus->md_fill_pending);
    EXPECT_EQ(state.vram[0x1000], 0);

    control(0xC000);
    control(0x0080);
    // A zero fill aimed at CRAM is refused as well.
    EXPECT_EQ(error_text<std::runtime_error>([&] { data(0); }), "unvalidated non-zero/non-VRAM MD VDP DMA fill");
}

TEST_F(MdVdpPorts, CopyDmaIsRefusedAndDisabledDmaIsAPlainCommand) {
    reg(1, 0x10);
    reg(23, 0xC0);
    control(0x5000);
    EXPECT_EQ(error_text<std::runtime_error>([&] { control(0x0080); }),
              "MD VDP VRAM-copy DMA reached before native validation");

    // With DMA off in register 1, the same command is a plain VRAM write at 0x1000.
    reg(1, 0x00);
    control(0x5000);
    control(0x0080);
    EXPECT_FALSE(bus->md_fill_pending);
    data(0x1234);
    EXPECT_EQ(vram_word(0x1000), 0x1234);
}

}  // namespace
