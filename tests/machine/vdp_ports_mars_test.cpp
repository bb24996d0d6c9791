/*
 * Tests the MARS register window at 0xA151xx on the VDP port bus. With a CommLink attached, COMM
 * bytes go to the link. A read hook runs before each fetched byte, and a write hook runs for
 * nonzero bytes written to the high byte of COMM0 or COMM2; busy flags keep either hook from being
 * entered again. Other tests cover the framebuffer select and vblank bit, named read-outs of VDP
 * registers and framebuffer words, PWM forwarding to the sound model, auto-fill, and the DREQ
 * registers and FIFO held in MarsDreqLink, whose trace lines DreqTrace captures from standard
 * error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/vdp_port_bus_fixture.hpp"

namespace {

using tolmo::CommLink;
using tolmo::MarsDreqLink;
using tolmo::VdpPortBus;
using tolmo::testing::error_text;

// What the scene runtime's COMM hooks saw: each call with its kind and the COMM words at that moment.
struct HookRecorder {
    // One hook call: kind is the value passed to the write hook (reads record 0), plus the COMM0
    // and COMM2 words at that moment.
    struct Call {
        std::uint64_t kind;
        std::uint16_t comm0;
        std::uint16_t comm2;
    };
    VdpPortBus* bus = nullptr;
    CommLink* comm = nullptr;
    std::vector<Call> reads;
    std::vector<Call> writes;
    // When set, each hook makes a nested bus access to COMM0, which must not call the hook again.
    bool reenter = false;
    bool fail = false;

    static void on_read(void* context) {
        auto& self = *static_cast<HookRecorder*>(context);
        self.reads.push_back({0, self.comm->words[0], self.comm->words[2]});
        if (self.reenter) self.bus->read8(0xA15120);
        if (self.fail) throw std::runtime_error("hook failed");
    }
    static void on_write(void* context, std::uint64_t kind) {
        auto& self = *static_cast<HookRecorder*>(context);
        self.writes.push_back({kind, self.comm->words[0], self.comm->words[2]});
        if (self.reenter) self.bus->write8(0xA15120, 0x44);
        if (self.fail) throw std::runtime_error("hook failed");
    }
};

struct MarsRegisters : tolmo::testing::VdpPortBusTest {
    CommLink comm;
    MarsDreqLink dreq;
    HookRecorder hooks;

    // Wires the CommLink and both hooks to the bus with this recorder as their context; a test has
    // to call it before any COMM access it expects to be hooked.
    void attach_comm() {
        bus->comm = &comm;
        hooks.bus = bus.get();
        hooks.comm = &comm;
        bus->comm_read_context = &hooks;
        bus->comm_read_hook = &HookRecorder::on_read;
        bus->comm_write_context = &hooks;
        bus->comm_write_hook = &HookRecorder::on_write;
    }
};

// Sets TOLMO_NATIVE_DREQ_TRACE for one scope and collects standard error.
class DreqTrace {
public:
    // Sets the trace variable before capture starts, so every trace line written in the scope is
    // collected.
    DreqTrace() {
        setenv("TOLMO_NATIVE_DREQ_TRACE", "", 1);
        ::testing::internal::CaptureStderr();
    }
    // Ends a capture that text() did not already collect, so a capture ends only once, then
    // removes the variable so later tests run untraced.
    ~DreqTrace() {
        if (!taken_) ::testing::internal::GetCapturedStderr();
        unsetenv("TOLMO_NATIVE_DREQ_TRACE");
    }
    DreqTrace(const DreqTrace&) = delete;
    DreqTrace& operator=(const DreqTrace&) = delete;
    std::string text() {
        taken_ = true;
        return ::testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

TEST_F(MarsRegisters, CommReadsRunTheReadHookOncePerByte) {
    attach_comm();
    comm.words[0] = 0x0100;
    comm.words[1] = 0xBEEF;
    // COMM words are stored big-endian, so 0xA15121 is the low byte of 0x0100; a word read runs
    // the hook twice and a long read four times, giving totals of 1, 3 and 7.
    EXPECT_EQ(bus->read8(0xA15121), 0x00);
    EXPECT_EQ(hooks.reads.size(), 1u);
    EXPECT_EQ(bus->read16(0xA15120), 0x0100);
    EXPECT_EQ(hooks.reads.size(), 3u);
    EXPECT_EQ(bus->read32(0xA15120), 0x0100BEEFu);
    EXPECT_EQ(hooks.reads.size(), 7u);
}

TEST_F(MarsRegisters, TheReadHookRunsBeforeTheByteIsFetched) {
    attach_comm();
    comm.words[0] = 0x0100;
    // This hook changes COMM before the fetch, so the read returns what the hook left rather than
    // the values set above.
    bus->comm_read_hook = [](void* context) {
        auto& self = *static_cast<HookRecorder*>(context);
        self.comm->words[0] = 0x0000;  // the master command completed
        self.comm->words[1] = 0x1234;
    };
    EXPECT_EQ(bus->read16(0xA15122), 0x1234);
    EXPECT_EQ(bus->read8(0xA15120), 0);
}

TEST_F(MarsRegisters, HooksAreNotReentered) {
    attach_comm();
    hooks.reenter = true;
    // The nested read inside the hook is served without a second hook call, and the busy flag is
    // cleared on return.
    bus->read8(0xA15120);
    EXPECT_EQ(hooks.reads.size(), 1u);
    EXPECT_FALSE(bus->comm_read_busy);
    // Writing 3 into COMM2's high byte calls the write hook with kind 2; the hook's nested write
    // of 0x44 to COMM0's high byte is stored without another call.
    bus->write8(0xA15124, 3);
    EXPECT_EQ(hooks.writes.size(), 1u);
    EXPECT_EQ(comm.words[0], 0x4400);  // the hook's own COMM0 write still stored
    EXPECT_FALSE(bus->comm_write_busy);
}

TEST_F(MarsRegisters, AThrowingHookClearsItsBusyFlagAndPassesTheError) {
    attach_comm();
    hooks.fail = true;
    EXPECT_EQ(error_text<std::runtime_error>([&] { bus->read8(0xA15120); }), "hook failed");
    EXPECT_FALSE(bus->comm_read_busy);
    EXPECT_EQ(error_text<std::runtime_error>([&] { bus->write16(0xA15124, 0x0355); }), "hook failed");
    EXPECT_FALSE(bus->comm_write_busy);
    // The high byte was stored before the hook ran; the low byte never was.
    EXPECT_EQ(comm.words[2], 0x0300);
    hooks.fail = false;
    bus->read8(0xA15120);
    EXPECT_EQ(hooks.reads.size(), 2u);
}

TEST_F(MarsRegisters, OnlyNonzeroCommandBytesInComm0AndComm2CallTheWriteHook) {
    attach_comm();
    const struct {
        std::uint32_t address;
        std::uint8_t value;
        int kind;  // -1: no call
    } cases[] = {
        {0xA15120, 0, -1}, {0xA15120, 1, 0},  {0xA15121, 1, -1}, {0xA15124, 3, 2},
        {0xA15122, 3, -1}, {0xA15125, 3, -1}, {0xA1512E, 9, -1},
    };
    // Only nonzero bytes written to 0xA15120 or 0xA15124 call the hook, with kind 0 or 2; zero
    // bytes, low bytes and other COMM words do not.
    for (const auto& c : cases) {
        hooks.writes.clear();
        bus->write8(c.address, c.value);
        if (c.kind < 0) {
            EXPECT_TRUE(hooks.writes.empty()) << std::hex << c.address;
        } else {
            ASSERT_EQ(hooks.writes.size(), 1u) << std::hex << c.address;
            EXPECT_EQ(hooks.writes[0].kind, static_cast<std::uint64_t>(c.kind));
        }
    }
    // write_count counts all seven byte writes, hooked or not, and with a link attached the COMM
    // bytes never reach mars_registers.
    EXPECT_EQ(comm.write_count, 7u);
    for (std::uint8_t byte : bus->mars_registers) EXPECT_EQ(byte, 0);
}

TEST_F(MarsRegisters, WordWriteCallsTheHookBetweenItsBytes) {
    attach_comm();
    comm.words[2] = 0x00AA;
    bus->write16(0xA15124, 0x0355);
    ASSERT_EQ(hooks.writes.size(), 1u);
    EXPECT_EQ(hooks.writes[0].kind, 2u);
    // The hook sees 0x03AA: the new high byte is already stored but the old low byte 0xAA is still
    // there.
    EXPECT_EQ(hooks.writes[0].comm2, 0x03AA);
    EXPECT_EQ(comm.words[2], 0x0355);
    // write_count rises per byte, two for this word and four more for the long, which splits into
    // COMM4 and COMM5.
    EXPECT_EQ(comm.write_count, 2u);
    bus->write32(0xA15128, 0x01020304);
    EXPECT_EQ(comm.write_count, 6u);
    EXPECT_EQ(comm.words[4], 0x0102);
    EXPECT_EQ(comm.words[5], 0x0304);
}

TEST_F(MarsRegisters, WithoutALinkCommIsPlainStorage) {
    int calls = 0;
    bus->comm_read_context = &calls;
    bus->comm_read_hook = [](void* context) { ++*static_cast<int*>(context); };
    bus->comm_write_context = &calls;
    bus->comm_write_hook = [](void* context, std::uint64_t) { ++*static_cast<int*>(context); };
    // Without a CommLink the hooks are set but never called, and the bytes land in mars_registers
    // at 0x20 and 0x21.
    bus->write16(0xA15120, 0x0102);
    EXPECT_EQ(bus->mars_registers[0x20], 0x01);
    EXPECT_EQ(bus->mars_registers[0x21], 0x02);
    EXPECT_EQ(bus->read16(0xA15120), 0x0102);
    EXPECT_EQ(calls, 0);
}

TEST_F(MarsRegisters, FramebufferSelectAndVblankBit) {
    bus->write8(0xA1518A, 0x05);
    bus->set_vblank(true);
    // Vblank shows as bit 7 on read without changing the stored 0x05.
    EXPECT_EQ(bus->read8(0xA1518A), 0x85);
    bus->set_vblank(false);
    EXPECT_EQ(bus->read8(0xA1518A), 0x05);
    bus->write8(0xA1518B, 3);
    // Only bit 0 of the byte at 0xA1518B picks the framebuffer: 3 selects 1, yet the full 3 reads
    // back.
    EXPECT_EQ(state.framebuffer_select, 1u);
    EXPECT_EQ(bus->read8(0xA1518B), 3);
    bus->write16(0xA1518A, 0x0002);
    // The word write puts 0x02 in the byte at 0xA1518B, whose bit 0 gives select 0.
    EXPECT_EQ(state.framebuffer_select, 0u);
}

// The read-outs by name give back what the 68K wrote: VDP register words in host order, the bitmap
// mode from register 0, and framebuffer words of the bank each write reached (the undisplayed one).
TEST_F(MarsRegisters, VdpRegistersAndFramebufferSamplesReadBackByName) {
    bus->write16(0xA15180, 0x8141);
    bus->write16(0xA15182, 0x1234);
    bus->write16(0xA1518A, 0x0000);
    EXPECT_EQ(bus->mars_vdp_register(0), 0x8141u);
    EXPECT_EQ(bus->mars_vdp_register(1), 0x1234u);
    EXPECT_EQ(bus->mars_vdp_register(64), 0u);
    EXPECT_EQ(bus->mars_bitmap_mode(), 1u);

    using Sample = tolmo::MarsFramebufferSample;
    struct Case {
        std::uint32_t select;  // the displayed bank while writing
        Sample sample;
        std::uint16_t value;
    };
    const Case cases[] = {
        {0, Sample::line0, 0x0100},       {1, Sample::line0, 0x0200},          {0, Sample::word_0x1f00, 0xA1B2},
        {1, Sample::word_0x1f00, 0xC3D4}, {0, Sample::pixel_word_line0, 0x0F}, {1, Sample::pixel_word_line0, 0xF000},
    };
    for (const Case& c : cases) {
        bus->write8(0xA1518B, static_cast<std::uint8_t>(c.select));
        // Each sample value serves as a byte offset into the 0x840000 window, and each write lands
        // in the bank opposite the select.
        bus->write16(0x840000 + static_cast<std::uint32_t>(c.sample), c.value);
    }
    for (const Case& c : cases) {
        EXPECT_EQ(bus->mars_framebuffer_word(1 - c.select, c.sample), c.value) << c.select;
    }
    EXPECT_EQ(bus->mars_framebuffer_bank(0).size(), tolmo::RuntimeState::kFramebufferSize);
    // Banks sit back to back in state.framebuffers; bank 2 is empty and its word reads as zero.
    EXPECT_EQ(bus->mars_framebuffer_bank(1).data(), state.framebuffers.data() + tolmo::RuntimeState::kFramebufferSize);
    EXPECT_TRUE(bus->mars_framebuffer_bank(2).empty());
    EXPECT_EQ(bus->mars_framebuffer_word(2, Sample::line0), 0u);
}

TEST_F(MarsRegisters, PwmBytesReachTheSoundModel) {
    bus->write16(0xA15130, 0x0105);
    bus->write8(0xA15139, 0x42);
    bus->write8(0xA1513A, 0x43);
    // Bytes at 0x30, 0x31 and 0x39 reach the sound model, while 0x3A stays only in mars_registers;
    // pwm_writes counts the three forwarded bytes.
    EXPECT_EQ(bus->audio.pwm_registers[0x30], 0x01);
    EXPECT_EQ(bus->audio.pwm_registers[0x31], 0x05);
    EXPECT_EQ(bus->audio.pwm_registers[0x39], 0x42);
    EXPECT_EQ(bus->audio.pwm_registers[0x3A], 0x00);
    EXPECT_EQ(bus->mars_registers[0x3A], 0x43);
    EXPECT_EQ(bus->audio.pwm_writes, 3u);
}

TEST_F(MarsRegisters, AutoFillWrapsWithinItsLine) {
    bus->write16(0xA15184, 2);
    bus->write16(0xA15186, 0x12FE);
    // Writing the data word starts the fill: length 2 fills three words from 0x12FE, wrapping
    // within the low byte of the address, so 0x12FE, 0x12FF and 0x1200 are set.
    bus->write16(0xA15188, 0xABCD);
    const auto word = [&](std::uint32_t w) { return (framebuffer(1, w * 2) << 8) | framebuffer(1, w * 2 + 1); };
    EXPECT_EQ(word(0x12FE), 0xABCD);
    EXPECT_EQ(word(0x12FF), 0xABCD);
    EXPECT_EQ(word(0x1200), 0xABCD);
    EXPECT_EQ(word(0x1201), 0);
    EXPECT_EQ(word(0x1300), 0);
    // The start register ends one past the last word filled, with its high byte unchanged; the
    // length keeps its value, and the fill went to bank 1, the unselected one.
    EXPECT_EQ(bus->read16(0xA15186), 0x1201);
    EXPECT_EQ(bus->read16(0xA15184), 2);
    EXPECT_EQ(framebuffer(0, 0x12FE * 2), 0);

    // A long write sets start and data, then fills the other framebuffer once selected.
    bus->write8(0xA1518B, 1);
    bus->write16(0xA15184, 0);
    // The long write's high word sets the start to 0x0010 and its low word is the data 0x0707, so
    // length 0 fills one word, bank 0 bytes 0x20 and 0x21.
    bus->write32(0xA15186, 0x00100707);
    EXPECT_EQ(framebuffer(0, 0x20), 0x07);
    EXPECT_EQ(framebuffer(0, 0x21), 0x07);
    EXPECT_EQ(framebuffer(0, 0x22), 0);
    EXPECT_EQ(bus->read16(0xA15186), 0x0011);
}

TEST_F(MarsRegisters, DreqControlAndLengthByteRules) {
    bus->dreq = &dreq;
    bus->write8(0xA15107, 0xFF);
    // Control keeps only its low three bits, and byte writes to its high byte at 0xA15106 leave it
    // unchanged.
    EXPECT_EQ(dreq.control(), 0x0007);
    bus->write8(0xA15106, 0xFF);
    EXPECT_EQ(dreq.control(), 0x0007);
    bus->write16(0xA15106, 0x8005);
    EXPECT_EQ(dreq.control(), 0x0005);
    bus->write16(0xA15110, 0x1235);
    EXPECT_EQ(dreq.length(), 0x1234);
    bus->write16(0xA15108, 0xBEEF);
    EXPECT_EQ(dreq.registers[8], 0xBE);
    EXPECT_EQ(bus->read16(0xA15108), 0xBEEF);
    EXPECT_EQ(bus->read16(0xA15110), 0x1234);
    // With a link attached, offsets 6 to 0x13 go to the link and leave mars_registers zero.
    for (std::uint32_t i = 6; i < 0x14; ++i) EXPECT_EQ(bus->mars_registers[i], 0) << i;
}

TEST_F(MarsRegisters, DreqFifoPortPushesOnlyWordsAndLongs) {
    bus->dreq = &dreq;
    bus->write8(0xA15107, 0x04);
    bus->write16(0xA15112, 0x1111);
    // A byte write at the FIFO port only updates the register copy; a word pushes one entry and a
    // long pushes two, high word first.
    bus->write8(0xA15112, 0x22);
    EXPECT_EQ(dreq.fifo.size(), 1u);
    EXPECT_EQ(dreq.registers[0x12], 0x22);
    bus->write32(0xA15112, 0x1234ABCD);
    ASSERT_EQ(dreq.fifo.size(), 3u);
    EXPECT_EQ(dreq.fifo[1], 0x1234);
    EXPECT_EQ(dreq.fifo[2], 0xABCD);
    EXPECT_EQ(bus->read8(0xA15106), 0x00);
    bus->write16(0xA15112, 0x4444);
    // The fourth queued word makes bit 7 of the control high byte read as set.
    EXPECT_EQ(bus->read8(0xA15106), 0x80);
    EXPECT_EQ(bus->read8(0xA15107), 0x04);
    ASSERT_EQ(bus->mmio_writes.size(), 5u);
    EXPECT_EQ(bus->mmio_writes[3].width, 4);
}

TEST_F(MarsRegisters, DreqRegistersTraceTheirWrites) {
    bus->dreq = &dreq;
    DreqTrace trace;
    bus->write8(0xA15107, 0x05);
    bus->write16(0xA15106, 0x0004);
    bus->write16(0xA15110, 0x0011);
    // A word write traces once per byte: the control high byte leaves 0x5, then the low byte sets
    // 0x4; the length shows 0x0 after its high byte and 0x10 after its low byte, bit 0 of 0x11
    // cleared.
    EXPECT_EQ(trace.text(),
              "native-dreq-control value=0x5\n"
              "native-dreq-control value=0x5\n"
              "native-dreq-control value=0x4\n"
              "native-dreq-length value=0x0\n"
              "native-dreq-length value=0x10\n");
}

TEST(MarsDreqLinkPush, OutcomesAndTrace) {
    MarsDreqLink link;
    DreqTrace trace;
    link.push_fifo_word(0x0001);  // disabled
    link.write16(MarsDreqLink::control_offset, 0x0004);
    link.write16(MarsDreqLink::length_offset, 0x0008);
    // Length 8 does not limit the queue: four words fit, the fifth is dropped as full, and the
    // fourth sets bit 15 in control_as_read.
    for (std::uint16_t w = 2; w <= 6; ++w) link.write16(MarsDreqLink::fifo_offset, w);
    EXPECT_EQ(link.fifo.size(), 4u);
    EXPECT_EQ(link.control_as_read(), 0x8004);
    EXPECT_EQ(trace.text(),
              "native-dreq-push drop-disabled value=0x1 ctrl=0x0 len=0x0 fifo=0\n"
              "native-dreq-control value=0x4\n"
              "native-dreq-length value=0x8\n"
              "native-dreq-push queue value=0x2 ctrl=0x4 len=0x8 fifo=1\n"
              "native-dreq-push queue value=0x3 ctrl=0x4 len=0x8 fifo=2\n"
              "native-dreq-push queue value=0x4 ctrl=0x4 len=0x8 fifo=3\n"
              "native-dreq-push queue value=0x5 ctrl=0x8004 len=0x8 fifo=4\n"
              "native-dreq-push drop-full value=0x6 ctrl=0x8004 len=0x8 fifo=4\n");
}

TEST(MarsDreqLinkPush, SinkOutcomes) {
    struct Sink {
        MarsDreqLink* link;
        bool accept;
        bool disable;
        std::vector<std::uint16_t> words;
        // Records each word and can end the transfer from inside the call by writing control 0;
        // the return value says whether it took the word.
        static bool call(void* context, std::uint16_t word) {
            auto& self = *static_cast<Sink*>(context);
            self.words.push_back(word);
            if (self.disable) self.link->write16(MarsDreqLink::control_offset, 0);
            return self.accept;
        }
    };
    MarsDreqLink link;
    Sink sink{&link, true, false, {}};
    link.sink = &Sink::call;
    link.sink_context = &sink;
    link.write16(MarsDreqLink::control_offset, 4);
    DreqTrace trace;
    link.push_fifo_word(0x10);  // consumed: no line
    sink.accept = false;
    link.push_fifo_word(0x11);  // refused: queued
    sink.disable = true;
    // The sink refused this word but also cleared control, so the link drops it instead of
    // queueing it.
    link.push_fifo_word(0x12);  // the sink ended the transfer
    EXPECT_EQ(sink.words, (std::vector<std::uint16_t>{0x10, 0x11, 0x12}));
    EXPECT_EQ(link.fifo.size(), 1u);
    EXPECT_EQ(trace.text(),
              "native-dreq-push queue value=0x11 ctrl=0x4 len=0x0 fifo=1\n"
              "native-dreq-control value=0x0\n"
              "native-dreq-push drop-after-sink value=0x12 ctrl=0x0 len=0x0 fifo=1\n");
}

TEST(MarsDreqLinkPush, TracesOnlyTheFirstPushesOfTheProcess) {
    MarsDreqLink link;
    DreqTrace trace;
    for (std::uint64_t i = 0; i < MarsDreqLink::push_trace_limit + 10; ++i) link.push_fifo_word(1);
    const std::string text = trace.text();
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    // Only an upper bound and a nonzero count are checked, so pushes traced earlier in the same
    // run cannot break the test.
    EXPECT_LE(lines, MarsDreqLink::push_trace_limit);
    EXPECT_GT(lines, 0u);
}

TEST(MarsDreqLinkWrite16, RegisterRules) {
    MarsDreqLink link;
    link.write16(0x06, 0xFFFF);
    EXPECT_EQ(link.control(), 0x0007);
    link.write16(0x10, 0x1235);
    EXPECT_EQ(link.length(), 0x1234);
    link.write16(0x0A, 0xCAFE);
    EXPECT_EQ(link.register16(0x0A), 0xCAFE);
    link.write16(0x0B, 0x1111);  // odd offsets are ignored
    link.write16(0x14, 0x1111);  // past the block
    EXPECT_EQ(link.register16(0x0A), 0xCAFE);
}

}  // namespace
