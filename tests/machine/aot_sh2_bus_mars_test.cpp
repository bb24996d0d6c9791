/*
 * Tests the bus's MARS register block against shared storage taken from a RuntimeState: video
 * registers, palette, framebuffer auto-fill and the COMM words. The fixture points the bus at the
 * state's framebuffers and palette and at a local video block, so each test can inspect the bytes
 * an access leaves behind. A second fixture installs logging hooks for the slave COMM handshake.
 * It checks which reads and writes run them, and that a hook neither runs inside itself nor stays
 * busy after a throw.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/aot_sh2_bus.hpp"
#include "machine/aot_sh2_bus_test_support.hpp"
#include "machine/mars_links.hpp"
#include "machine/runtime_state.hpp"

namespace {

using sh2bus_test::error_text;
using tolmo::CommLink;
using tolmo::RuntimeState;
using tolmo::Sh2BusHook;
using tolmo::Sh2SdramBus;

struct Sh2BusMarsTest : ::testing::Test {
    std::unique_ptr<Sh2SdramBus> bus = std::make_unique<Sh2SdramBus>();
    RuntimeState state;
    std::uint8_t video_block[256] = {};
    CommLink comm;

    void SetUp() override {
        bus->shared_framebuffer = state.framebuffers.data();
        bus->shared_framebuffer_size = state.framebuffers.size();
        bus->framebuffer_select = &state.framebuffer_select;
        bus->shared_palette = state.mars_cram.data();
        bus->shared_palette_words = state.mars_cram.size();
        bus->shared_video_registers = video_block;
        bus->shared_video_registers_size = sizeof video_block;
        bus->comm = &comm;
    }
    std::uint16_t fb_word(std::size_t bank, std::uint32_t word) const {
        // Banks are kFramebufferSize bytes apart, and each pixel word is stored high byte first.
        const std::size_t offset = bank * RuntimeState::kFramebufferSize + 2 * word;
        return static_cast<std::uint16_t>((state.framebuffers[offset] << 8) | state.framebuffers[offset + 1]);
    }
};

TEST_F(Sh2BusMarsTest, VideoRegistersLiveInTheSharedBlockAndFsTakesEffectAtOnce) {
    // Video registers from 0x4100 on sit at offset 0x80 of the shared block, so 0x410A is block
    // bytes 0x8A and 0x8B. The low bit of the word sets framebuffer_select straight away.
    bus->write16(0x410A, 0x0001);
    EXPECT_EQ(state.framebuffer_select, 1u);
    EXPECT_EQ(video_block[0x8B], 0x01u);
    bus->write16(0x04000000, 0x1234);  // FS = 1: the first bank
    EXPECT_EQ(fb_word(0, 0), 0x1234u);
    // Only bit 0 of the low byte counts, so 0x0100 clears the select.
    bus->write16(0x410A, 0x0100);
    EXPECT_EQ(state.framebuffer_select, 0u);
    EXPECT_EQ(bus->read16(0x410A), 0x0100u);
    EXPECT_EQ(bus->read32(0x410A), 0x01000000u);
    // A word read at the odd address 0x410B returns block byte 0x8B in the high half. It reads 0
    // here, then 0x5A00 once the byte is changed directly.
    EXPECT_EQ(bus->read16(0x410B), 0x0000u);
    video_block[0x8B] = 0x5A;
    EXPECT_EQ(bus->read16(0x410B), 0x5A00u);
    EXPECT_EQ(bus->read8(0x2000410B), 0x5Au);

    bus->write32(0x4100, 0x01020304);
    EXPECT_EQ(video_block[0x80], 0x01u);
    EXPECT_EQ(bus->read32(0x4100), 0x01020304u);

    // Without the shared block the bus's own register image holds them.
    bus->shared_video_registers_size = 0;
    bus->write8(0x4101, 0x99);
    EXPECT_EQ(bus->mars_registers[0x81], 0x99u);
    EXPECT_EQ(bus->read8(0x4101), 0x99u);
    EXPECT_EQ(video_block[0x81], 0x02u);
}

TEST_F(Sh2BusMarsTest, PaletteWordsByByteWordAndLong) {
    // Palette word n sits at 0x4200 + 2n, so 0x43FC and 0x43FE are entries 254 and 255. Bytes
    // combine high byte first.
    bus->write16(0x4200, 0x7C1F);
    EXPECT_EQ(state.mars_cram[0], 0x7C1Fu);
    bus->write8(0x4203, 0x22);
    bus->write8(0x4202, 0x11);
    EXPECT_EQ(state.mars_cram[1], 0x1122u);
    bus->write32(0x43FC, 0xAAAABBBB);
    EXPECT_EQ(state.mars_cram[254], 0xAAAAu);
    EXPECT_EQ(state.mars_cram[255], 0xBBBBu);
    EXPECT_EQ(bus->read32(0x4200), 0x7C1F1122u);
    EXPECT_EQ(bus->read8(0x43FF), 0xBBu);
    // With no shared palette words the bus writes its own palette, and the shared one keeps
    // 0x7C1F.
    bus->shared_palette_words = 0;
    bus->write16(0x4200, 0x0F0F);
    EXPECT_EQ(bus->own_palette[0], 0x0F0Fu);
    EXPECT_EQ(state.mars_cram[0], 0x7C1Fu);
}

TEST_F(Sh2BusMarsTest, AutoFillStaysOnItsLine) {
    // A length of 3 fills 4 words. The start address wraps in its low byte only: 0x12FE, 0x12FF,
    // 0x1200, 0x1201. That leaves 0x1300 untouched, and the start register then reads 0x1202.
    bus->write16(0x4104, 3);
    bus->write16(0x4106, 0x12FE);
    bus->write16(0x4108, 0xABCD);  // FS = 0: the second bank
    for (std::uint32_t word : {0x12FEu, 0x12FFu, 0x1200u, 0x1201u}) EXPECT_EQ(fb_word(1, word), 0xABCDu) << word;
    EXPECT_EQ(fb_word(1, 0x1202), 0u);
    EXPECT_EQ(fb_word(1, 0x1300), 0u);
    EXPECT_EQ(bus->read16(0x4106), 0x1202u);
    EXPECT_EQ(bus->read16(0x4108), 0xABCDu);
    EXPECT_EQ(bus->auto_fill_count, 1u);

    bus->write16(0x4104, 0);
    // The long puts 0x0040 in the start register and 0x0011 in the data register. A fill starts
    // only from a store aimed at 0x4108.
    bus->write32(0x4106, 0x00400011);  // start and data; the long is not at the data register
    EXPECT_EQ(bus->auto_fill_count, 1u);
    // The high word fills one word at 0x40, and the low word is written to the register at 0x410A.
    bus->write32(0x4108, 0x00220000);  // a long at the data register fills, and also writes FB control
    EXPECT_EQ(bus->auto_fill_count, 2u);
    EXPECT_EQ(fb_word(1, 0x40), 0x0022u);
    EXPECT_EQ(fb_word(1, 0x41), 0u);
    EXPECT_EQ(bus->read16(0x4106), 0x0041u);
    bus->write8(0x4109, 0x33);  // bytes never fill
    EXPECT_EQ(bus->auto_fill_count, 2u);
}

TEST_F(Sh2BusMarsTest, AutoFillRefusesToLeaveTheFramebuffer) {
    std::vector<std::uint8_t> small(RuntimeState::kFramebufferSize + 0x100, 0);
    bus->shared_framebuffer = small.data();
    bus->shared_framebuffer_size = small.size();
    // 256 words start at word 0x70 of bank 1, but storage ends 0x100 bytes into that bank. Words
    // 0x70 to 0x7F fit, and word 0x80 is refused.
    bus->write16(0x4104, 0x00FF);
    bus->write16(0x4106, 0x0070);
    EXPECT_EQ(error_text<std::out_of_range>([&] { bus->write16(0x4108, 0x0707); }),
              "MARS SH2 auto-fill crosses framebuffer");
    // The stores made before the refusal stay.
    EXPECT_EQ(small[RuntimeState::kFramebufferSize + 0xFE], 0x07u);
}

struct HookLog {
    std::vector<std::string> calls;
    std::function<void()> action;
};

// The name is a template argument, so each hook gets its own plain function that fits a function
// pointer. It logs the name, then runs the optional action.
template <const char* Name>
void record(void* context) {
    auto* log = static_cast<HookLog*>(context);
    log->calls.push_back(Name);
    if (log->action) log->action();
}

constexpr char kService[] = "service";
constexpr char kAtWait[] = "at-wait";
constexpr char kRequest[] = "request";
constexpr char kStart[] = "start";
constexpr char kRender[] = "render";

struct Sh2BusSlaveHookTest : Sh2BusMarsTest {
    HookLog log;
    void SetUp() override {
        Sh2BusMarsTest::SetUp();
        // Each hook holds a context, a function and a busy flag that starts false.
        bus->slave_comm_service_hook = {&log, &record<kService>, false};
        bus->slave_comm_service_at_wait_hook = {&log, &record<kAtWait>, false};
        bus->slave_comm_request_hook = {&log, &record<kRequest>, false};
        bus->slave_command_start_hook = {&log, &record<kStart>, false};
        bus->slave_render_at_wait_hook = {&log, &record<kRender>, false};
        // A read of COMM2 from this pc runs the at-wait hook instead of the service.
        bus->slave_comm_wait_pc = 0x06000ABC;
    }
};

TEST_F(Sh2BusSlaveHookTest, Comm2ReadsRunTheServiceFirst) {
    EXPECT_EQ(bus->read16(0x4024), 0u);  // COMM2 zero: nothing runs
    EXPECT_TRUE(log.calls.empty());

    comm.words[2] = 0x0300;
    log.action = [&] {
        comm.words[2] = 0x0000;
        comm.words[3] = 0x7777;
    };
    // Only the at-wait hook runs, and the value returned is read after it, so the hook's store of
    // 0 is seen.
    EXPECT_EQ(bus->read16_slow(0x20004024, 0x06000ABC), 0u);  // value after the hook
    EXPECT_EQ(log.calls, (std::vector<std::string>{kAtWait}));
    log.calls.clear();
    log.action = nullptr;

    comm.words[2] = 0x0300;
    struct Read {
        std::function<std::uint32_t()> read;
        std::uint32_t expected;
        bool calls;
    };
    // The service runs when an access covers COMM2's high byte at 0x4024. That means a byte at
    // 0x4024, a word at the odd 0x4025, a long at 0x4024, or a slow read from any other pc. A long
    // at 0x4022 spans COMM1 and COMM2 yet runs nothing.
    const Read reads[] = {
        {[&] { return bus->read8(0x4024); }, 0x03, true},
        {[&] { return bus->read8(0x4025); }, 0x00, false},
        {[&] { return bus->read16(0x4025); }, 0x0300, true},
        {[&] { return bus->read32(0x4024); }, 0x03007777, true},
        {[&] { return bus->read32(0x4022); }, 0x00000300, false},
        {[&] { return bus->read16(0x4026); }, 0x7777, false},
        {[&] { return bus->read16_slow(0x4024, 0x06000ABE); }, 0x0300, true},
    };
    for (const Read& r : reads) {
        log.calls.clear();
        EXPECT_EQ(r.read(), r.expected);
        EXPECT_EQ(log.calls, r.calls ? std::vector<std::string>{kService} : std::vector<std::string>{});
    }

    // A service that reads COMM2 itself runs once.
    log.calls.clear();
    // The busy flag stops the nested read from running the service a second time.
    log.action = [&] { bus->read16(0x4024); };
    bus->read16(0x4024);
    EXPECT_EQ(log.calls, (std::vector<std::string>{kService}));
}

TEST_F(Sh2BusSlaveHookTest, Comm2WritesWithACommandByteCallTheRequestHook) {
    struct Write {
        std::function<void()> write;
        int requests;
    };
    // The request hook runs only when a store leaves a nonzero command byte, the high byte of
    // COMM2. A word of 0x00FF does not, 0x0100 does, and a byte to 0x4025 does not.
    const Write writes[] = {
        {[&] { bus->write16(0x4024, 0x00FF); }, 0},     {[&] { bus->write16(0x4024, 0x0100); }, 1},
        {[&] { bus->write16(0x4025, 0x0100); }, 1},     {[&] { bus->write8(0x4024, 0x01); }, 1},
        {[&] { bus->write8(0x4024, 0x00); }, 0},        {[&] { bus->write8(0x4025, 0x01); }, 0},
        {[&] { bus->write32(0x4024, 0x00FFFFFF); }, 0}, {[&] { bus->write32(0x4024, 0x01000000); }, 1},
        {[&] { bus->write16(0x4020, 0x0100); }, 0},
    };
    for (const Write& w : writes) {
        log.calls.clear();
        w.write();
        EXPECT_EQ(static_cast<int>(log.calls.size()), w.requests);
    }
    // The last COMM2 store was the long 0x01000000, which left COMM2 at 0x0100 and COMM3 at 0.
    EXPECT_EQ(comm.words[2], 0x0100u);
    EXPECT_EQ(comm.words[3], 0x0000u);

    // The request hook sees the stored value.
    log.action = [&] { EXPECT_EQ(comm.words[2], 0x0355u); };
    bus->write16(0x4024, 0x0355);
}

TEST_F(Sh2BusSlaveHookTest, CommWordsByByteAndLong) {
    bus->write8(0x4021, 0x34);
    bus->write8(0x4020, 0x12);
    EXPECT_EQ(comm.words[0], 0x1234u);
    bus->write32(0x402C, 0xAAAABBBB);
    EXPECT_EQ(comm.words[6], 0xAAAAu);
    EXPECT_EQ(comm.words[7], 0xBBBBu);
    // A long at COMM7 would spill past the last COMM word, so neither half is stored. A long read
    // there returns COMM7 in the high half and 0 below it.
    bus->write32(0x402E, 0x11112222);  // COMM7: the second word has nowhere to go, nothing is stored
    EXPECT_EQ(comm.words[6], 0xAAAAu);
    EXPECT_EQ(comm.words[7], 0xBBBBu);
    EXPECT_EQ(bus->read32(0x402E), 0xBBBB0000u);
    EXPECT_EQ(bus->read32(0x402C), 0xAAAABBBBu);
    EXPECT_EQ(comm.write_count, 0u);  // the SH-2 side does not count
}

TEST_F(Sh2BusSlaveHookTest, StartAndRenderAtWaitRunOnlyForTheMaster) {
    // current_processor 1 is the slave, and both calls do nothing there.
    bus->current_processor = 1;
    bus->service_slave_comm_start();
    bus->service_slave_render_at_wait();
    EXPECT_TRUE(log.calls.empty());
    bus->current_processor = 0;
    bus->service_slave_comm_start();
    bus->service_slave_render_at_wait();
    EXPECT_EQ(log.calls, (std::vector<std::string>{kStart, kRender}));
}

TEST_F(Sh2BusSlaveHookTest, AThrowingHookIsReadyAgainAfterwards) {
    comm.words[2] = 0x0100;
    log.action = [] { throw std::runtime_error("slave failed"); };
    EXPECT_EQ(error_text<std::runtime_error>([&] { bus->read16(0x4024); }), "slave failed");
    // busy is cleared even though the hook threw, so the next COMM2 read runs the service again.
    EXPECT_FALSE(bus->slave_comm_service_hook.busy);
    log.action = nullptr;
    log.calls.clear();
    bus->read16(0x4024);
    EXPECT_EQ(log.calls, (std::vector<std::string>{kService}));
}

}  // namespace
