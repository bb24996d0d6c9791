/*
 * Tests the SH-2 bus's DREQ path. Words pushed to the port at 0x20004012 go through a MarsDreqLink
 * into the bus's sink, which either stores them through DMA channel 0 or queues them in the link's
 * FIFO. The fixture wires link and bus together, then each test programs channel 0 through its
 * registers. The tests cover destination modes, the queue limit, draining on enable or on a CHCR0
 * read, nested drains, the length counter and the trace output.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "machine/aot_sh2_bus.hpp"
#include "machine/mars_links.hpp"

namespace {

using tolmo::MarsDreqLink;
using tolmo::Sh2SdramBus;

struct Sh2BusDreqTest : ::testing::Test {
    std::unique_ptr<Sh2SdramBus> bus = std::make_unique<Sh2SdramBus>();
    MarsDreqLink link;

    // Both directions must be set: the bus finds the link through dreq, and the link calls
    // dreq_fifo_sink with the bus as context on each push.
    void SetUp() override {
        bus->dreq = &link;
        link.sink_context = bus.get();
        link.sink = &Sh2SdramBus::dreq_fifo_sink;
    }
    // Channel 0 for external requests: word size, destination incrementing.
    void program_channel(std::uint32_t destination, std::uint32_t count, std::uint16_t chcr = 0x4401) {
        bus->write32(0xFFFFFF84, destination);
        bus->write32(0xFFFFFF88, count);
        bus->write32(0xFFFFFF8C, chcr);
    }
    void push(std::uint16_t word) { bus->write16(0x20004012, word); }
};

TEST_F(Sh2BusDreqTest, WordsGoStraightToTheDestinationUntilTheCountRunsOut) {
    // Bit 2 of the DREQ control register at 0x4006 enables requests, and each test that expects a
    // transfer sets it first.
    bus->write16(0x4006, 0x0004);
    program_channel(0x06000100, 3);
    push(0x1111);
    push(0x2222);
    push(0x3333);
    EXPECT_EQ(bus->read32(0x06000100), 0x11112222u);
    EXPECT_EQ(bus->read16(0x06000104), 0x3333u);
    // Three words of 2 bytes each move DAR0 from 0x06000100 to 0x06000106. TCR0 counts 3 down to
    // 0, and CHCR0 gains bit 1, turning 0x4401 into 0x4403.
    EXPECT_EQ(bus->read32(0xFFFFFF88), 0u);
    EXPECT_EQ(bus->read32(0xFFFFFF84), 0x06000106u);
    EXPECT_EQ(bus->read32(0xFFFFFF8C), 0x4403u);
    push(0x4444);  // transfer end set: the word waits
    ASSERT_EQ(link.fifo.size(), 1u);
    EXPECT_EQ(link.fifo.front(), 0x4444u);
    EXPECT_EQ(bus->read16(0x06000106), 0u);
}

TEST_F(Sh2BusDreqTest, DestinationModesAndDisabledRequests) {
    bus->write16(0x4006, 0x0004);
    program_channel(0x06000200, 2, 0x8401);  // decrementing
    push(0xAAAA);
    push(0xBBBB);
    EXPECT_EQ(bus->read16(0x06000200), 0xAAAAu);
    // Decrementing stores the first word at the start address and then moves down by 2, so after
    // two words DAR0 is 0x06000200 - 4 = 0x060001FC.
    EXPECT_EQ(bus->read16(0x060001FE), 0xBBBBu);
    EXPECT_EQ(bus->read32(0xFFFFFF84), 0x060001FCu);

    program_channel(0x06000300, 2, 0xC401);  // invalid mode: queued instead
    push(0xCCCC);
    EXPECT_EQ(link.fifo.size(), 1u);

    link.fifo.clear();
    bus->write16(0x4006, 0x0006);  // bit 1 set: no transfer at all
    program_channel(0x06000300, 2, 0x4401);
    push(0xDDDD);
    EXPECT_TRUE(link.fifo.empty());
    EXPECT_EQ(bus->read16(0x06000300), 0u);
}

TEST_F(Sh2BusDreqTest, QueuedWordsDrainInOrderWhenTheChannelIsEnabled) {
    bus->write16(0x4006, 0x0004);
    program_channel(0x06000400, 8, 0x4400);  // not enabled yet
    for (std::uint16_t w = 1; w <= 5; ++w) push(w);
    EXPECT_EQ(link.fifo.size(), 4u);
    // Bit 15 of the control register reports that the four-word queue is full. A byte read shows
    // it as 0x80.
    EXPECT_EQ(bus->read16(0x4006) & 0x8000u, 0x8000u);
    EXPECT_EQ(bus->read8(0x4006), 0x80u);
    // A byte store to 0xFFFFFF8F reaches the low byte of CHCR0 and sets only the enable bit. The
    // bus then drains the queue into the channel at once.
    bus->write8(0xFFFFFF8F, 0x01);
    EXPECT_TRUE(link.fifo.empty());
    EXPECT_EQ(bus->read32(0x06000400), 0x00010002u);
    EXPECT_EQ(bus->read32(0x06000404), 0x00030004u);
    EXPECT_EQ(bus->read16(0x06000408), 0u);  // the fifth was dropped
    EXPECT_EQ(bus->read16(0x4006), 0x0004u);
}

// Each word stored into CHCR0 asks for a drain from inside the drain; the front word must still be
// sent once. The words are channel settings themselves: the second turns the channel off.
TEST_F(Sh2BusDreqTest, WordsStoredIntoTheChannelRegistersAreSentOnce) {
    bus->write16(0x4006, 0x0004);
    program_channel(0xFFFFFF8C, 3, 0x0400);  // fixed destination CHCR0, not enabled yet
    for (const std::uint16_t w : {0x0405, 0x0400, 0x0409}) push(w);
    ASSERT_EQ(link.fifo.size(), 3u);

    // The first queued word, 0x0405, lands in CHCR0 and keeps the channel on. The second, 0x0400,
    // lands next and turns it off, leaving TCR0 at 1 and 0x0409 still queued.
    bus->write32(0xFFFFFF8C, 0x0401);
    EXPECT_EQ(bus->chcr0, 0x0400u);
    EXPECT_EQ(bus->tcr0, 1u);
    ASSERT_EQ(link.fifo.size(), 1u);
    EXPECT_EQ(link.fifo.front(), 0x0409u);

    bus->write32(0xFFFFFF8C, 0x0401);
    EXPECT_TRUE(link.fifo.empty());
    EXPECT_EQ(bus->tcr0, 0u);
    // Enabling again sends 0x0409, the count reaches 0 and bit 1 is added: 0x0409 | 2 = 0x040B.
    // DAR0 does not move because the destination is fixed.
    EXPECT_EQ(bus->chcr0, 0x040Bu);  // the last word, with the transfer end
    EXPECT_EQ(bus->dar0, 0xFFFFFF8Cu);
}

TEST_F(Sh2BusDreqTest, ReadingChcr0DrainsWordsThatHadToWait) {
    bus->write16(0x4006, 0x0004);
    program_channel(0x06000500, 4, 0x4401);
    bus->write32(0xFFFFFFB0, 0);  // master enable off
    push(0x0102);
    EXPECT_EQ(link.fifo.size(), 1u);
    bus->dmaor = 1;  // behind the bus's back: only the read drains
    EXPECT_EQ(bus->read16(0xFFFFFF8C), 0x4401u);
    EXPECT_TRUE(link.fifo.empty());
    EXPECT_EQ(bus->read16(0x06000500), 0x0102u);
}

TEST_F(Sh2BusDreqTest, LengthEndsTheTransferAndCountZeroMeansTheFullRange) {
    bus->write16(0x4010, 0x0005);
    // Writes to the length register at 0x4010 drop the low two bits: 0x0005 reads back as 0x0004
    // and 0x1235 as 0x1234.
    EXPECT_EQ(bus->read16(0x4010), 0x0004u);
    bus->write16(0x4010, 0x1235);
    EXPECT_EQ(bus->read16(0x4010), 0x1234u);
    link.set_register16(MarsDreqLink::length_offset, 2);
    bus->write16(0x4006, 0x0005);
    program_channel(0x06000600, 0, 0x4401);
    push(0x1111);
    // A count of 0 stands for the full 24-bit range: after one word it reads 0xFFFFFF, and no
    // transfer end is flagged.
    EXPECT_EQ(bus->read32(0xFFFFFF88), 0xFFFFFFu);
    EXPECT_EQ(bus->read32(0xFFFFFF8C) & 2u, 0u);
    push(0x2222);
    EXPECT_EQ(bus->read16(0x4010), 0u);
    EXPECT_EQ(bus->read16(0x4006), 0x0001u);  // enable bit cleared, the rest kept
    push(0x3333);                             // dropped: disabled
    EXPECT_TRUE(link.fifo.empty());
    EXPECT_EQ(bus->read32(0x06000600), 0x11112222u);
    EXPECT_EQ(bus->read16(0x06000604), 0u);
}

TEST_F(Sh2BusDreqTest, TransferredWordsTakeTheFullWritePath) {
    std::vector<std::uint8_t> framebuffers(Sh2SdramBus::kFramebufferStorageSize, 0);
    bus->shared_framebuffer = framebuffers.data();
    bus->shared_framebuffer_size = framebuffers.size();
    bus->write16(0x4006, 0x0004);
    // Through the overwrite image the zero high byte of 0x00AB is not stored, so the earlier 0xFF
    // stays.
    program_channel(0x04020000, 2, 0x4401);  // the overwrite image: zero bytes are skipped
    bus->write16(0x04020000, 0xFFFF);
    push(0x00AB);
    EXPECT_EQ(bus->read16(0x04020000), 0xFFABu);
    program_channel(0x20004020, 1, 0x0401);  // COMM0 through the cache-through alias, fixed destination
    push(0x0A0B);
    EXPECT_EQ(bus->comm->words[0], 0x0A0Bu);
}

TEST_F(Sh2BusDreqTest, DreqRegisterAccessesFromTheSh2Side) {
    bus->write8(0x4007, 0xFF);
    // Only the low three bits of the control register take writes: 0xFF to the low byte reads back
    // as 0x0007, and a byte to the high byte changes nothing.
    EXPECT_EQ(bus->read16(0x4006), 0x0007u);
    bus->write8(0x4006, 0xFF);
    EXPECT_EQ(bus->read16(0x4006), 0x0007u);
    bus->write8(0x4011, 0xFF);
    bus->write8(0x4010, 0x12);
    // The length keeps its high byte and the masked low byte, so 0x12 and 0xFF read back as
    // 0x12FC.
    EXPECT_EQ(bus->read16(0x4010), 0x12FCu);
    bus->write32(0x4008, 0x01020304);
    EXPECT_EQ(bus->read32(0x4008), 0x01020304u);
    EXPECT_EQ(bus->read8(0x400B), 0x04u);
    EXPECT_EQ(bus->read32(0x4006), 0x00070102u);
    EXPECT_EQ(bus->read32(0x4010), 0x12FC0000u);
    // A byte store to the port lands only in the register image, which byte reads see. Word and
    // long reads of the port return 0.
    bus->write8(0x4012, 0x55);  // a byte to the port does not push
    EXPECT_EQ(bus->read8(0x4012), 0x55u);
    EXPECT_EQ(bus->read16(0x4012), 0u);
    EXPECT_EQ(bus->read32(0x4012), 0u);
    bus->write16(0x4001, 0x0909);  // odd: register image
    EXPECT_EQ(bus->mars_registers[1], 0x09u);
    bus->write8(0x4002, 0x33);
    EXPECT_EQ(bus->read16(0x4002), 0x3300u);
}

TEST_F(Sh2BusDreqTest, TraceLinesForPushesAndTheEndOfTheLength) {
    setenv("TOLMO_NATIVE_DREQ_TRACE", "1", 1);
    link.set_register16(MarsDreqLink::length_offset, 1);
    link.set_register16(MarsDreqLink::control_offset, 0x0006);
    ::testing::internal::CaptureStderr();
    push(0x0042);               // disabled
    bus->write8(0x4007, 0x05);  // control write
    program_channel(0x06000000, 4, 0x4401);
    // With a length of 1 this word uses it all up. The trace shows the length before the word, the
    // zero event, and the control rewrite that clears bit 2, turning 0x5 into 0x1.
    push(0x0043);  // consumed: the length runs out
    std::string text = ::testing::internal::GetCapturedStderr();
    unsetenv("TOLMO_NATIVE_DREQ_TRACE");
    EXPECT_EQ(text,
              "native-dreq-push drop-disabled value=0x42 ctrl=0x6 len=0x1 fifo=0\n"
              "native-dreq-control value=0x5\n"
              "native-dreq-consume-before len=0x1 ctrl=0x5\n"
              "native-dreq-consume-zero ctrl-before=0x5\n"
              "native-dreq-control value=0x1\n");
}

TEST_F(Sh2BusDreqTest, OnlyTheFirst150PushLinesOfTheProcessAreTraced) {
    setenv("TOLMO_NATIVE_DREQ_TRACE", "1", 1);
    ::testing::internal::CaptureStderr();
    // A fresh bus has the control register at 0, so each of the 160 pushes is dropped as disabled
    // and is a candidate for a trace line.
    for (int i = 0; i < 160; ++i) push(static_cast<std::uint16_t>(i));
    std::string text = ::testing::internal::GetCapturedStderr();
    unsetenv("TOLMO_NATIVE_DREQ_TRACE");
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) count += line.rfind("native-dreq-push drop-disabled", 0) == 0;
    EXPECT_EQ(count, 150);
}

}  // namespace
