// The fixture cartridge's own frame and boot routines, recompiled: its scene handler waits for
// V-blank every frame and is resumed the next, its V-INT routine runs from the 22-entry table, and its
// bulk table copy fills Work RAM during the start-up sequence.
#include "machine/boot.hpp"
#include "machine/native_main_loop.hpp"
#include "base/rom_image.hpp"
#include "machine/runtime_state.hpp"
#include "retail/retail_rom_data.hpp"
#include "tests/machine/m68k_run_support.hpp"
#include "tests/support/m68k_fixture_code.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using tolmo::Native68kState;
using tolmo::nativegen_scene_runtime::Native68kVblankYield;

constexpr std::uint32_t kSceneHandler = 0x888000;
constexpr std::uint32_t kResume = 0x88800C;  // after the JSR to the wait
constexpr std::uint32_t kWait = 0x881420;
constexpr std::uint32_t kTableCopy = 0x888300;
constexpr std::uint32_t kVintTable = 0x8100;  // image offset
constexpr std::uint32_t kBootVdpTable = 0x8480;
constexpr std::uint32_t kStack = 0xFFFF00;

std::uint32_t be32(const std::vector<std::uint8_t>& image, std::size_t offset) {
    return std::uint32_t{image[offset]} << 24 | std::uint32_t{image[offset + 1]} << 16 |
           std::uint32_t{image[offset + 2]} << 8 | image[offset + 3];
}

// The analysis's values for the fixture, with the frame-loop scene handler at $888000 in place of the
// boot scene it finds, so that the frames below run that handler.
tolmo::RetailRomData fixture_rom_data(const std::vector<std::uint8_t>& image) {
    tolmo::RetailRomData data;
    data.initial_ssp = be32(image, 0);
    for (std::size_t i = 0; i < 22; ++i) data.vint_handlers[i] = be32(image, kVintTable + 4 * i);
    data.vint_state_slot = 0xFFF000;
    data.vint_wait_command = 4;
    data.frame_counter_slot = 0xFFF004;
    data.scheduler_command_slot = 0xFFF008;
    data.vdp_register1_shadow_slot = 0xFFF010;
    data.scene_handler_slot = 0xFFF020;
    data.boot_handler = kSceneHandler;
    data.bulk_table_copy_entry = kTableCopy;
    data.boot_vdp_registers.assign(image.begin() + kBootVdpTable, image.begin() + kBootVdpTable + 24);
    return data;
}

class FixtureFrames : public ::testing::Test {
protected:
    FixtureFrames()
        : image(tolmo::testing::read_fixture_cartridge()),
          code(image, {kSceneHandler, kResume, 0x888200, 0x888202, kTableCopy}, kWait),
          data(fixture_rom_data(image)),
          loop(bus, state, data) {
        code.install();
        bus.vint_address = data.vint_state_slot;
        bus.wait_command = data.vint_wait_command;
    }

    // The scene runtime's part: resume a saved continuation, else host-call the scene handler.
    static void dispatch(void* context, tolmo::MemoryBus& bus, tolmo::RuntimeState&, std::uint32_t) {
        auto& self = *static_cast<FixtureFrames*>(context);
        try {
            if (self.resume) {
                const std::uint32_t pc = *self.resume;
                self.resume.reset();
                tolmo::local_aot::run_m68k_continuation(self.regs, bus, pc, false);
            } else {
                self.regs = Native68kState{};
                self.regs.a[5] = 0x00C00004;
                self.regs.a[6] = 0x00C00000;
                self.regs.a[7] = self.data.initial_ssp;
                self.regs.sr = 0x2700;
                tolmo::local_aot::run_m68k_continuation(self.regs, bus, self.loop.scheduler().handler, true);
            }
        } catch (const Native68kVblankYield& yield) {
            self.resume = yield.resume_pc;
            throw;
        }
    }

    std::vector<std::uint8_t> image;
    tolmo::testing::FixtureCode code;
    tolmo::testing::RecordingBus bus;
    tolmo::RuntimeState state;
    tolmo::RetailRomData data;
    tolmo::NativeMainLoop loop;
    Native68kState regs;
    std::optional<std::uint32_t> resume;
};

TEST_F(FixtureFrames, SceneHandlerWaitsEveryFrameAndResumesTheNext) {
    ASSERT_EQ(data.initial_ssp, kStack);
    loop.bind(this, &FixtureFrames::dispatch);
    loop.patch(kSceneHandler, 4);
    constexpr std::uint32_t kFrames = 5;
    for (std::uint32_t frame = 1; frame <= kFrames; ++frame) {
        const tolmo::NativeMainLoop::FrameResult result = loop.run_frame(frame);
        EXPECT_EQ(result.handler, kSceneHandler);
        EXPECT_EQ(result.vint, 0x0088820200040001u) << frame;
        ASSERT_TRUE(resume.has_value());
        EXPECT_EQ(*resume, kResume);
        // Only the host call's return address stays on the stack while the handler waits.
        EXPECT_EQ(regs.a[7], kStack - 4);
    }
    EXPECT_EQ(bus.peek(0xFF8100, 2), kFrames);      // before each wait
    EXPECT_EQ(bus.peek(0xFF8102, 2), kFrames - 1);  // after each resumption
    EXPECT_EQ(bus.peek(0xFF8104, 2), kFrames);      // the V-INT routine of command 4
    EXPECT_EQ(bus.peek(0xFFF004, 4), kFrames);
    EXPECT_EQ(bus.peek(0xFFF000, 2), 0u);
    EXPECT_FALSE(loop.scheduler().returned);
}

TEST_F(FixtureFrames, InitSequenceRunsTheTableCopyAndIsRepeatable) {
    const tolmo::RomImage rom = tolmo::RomImage::from_bytes(image);
    auto boot = [&] {
        tolmo::RuntimeState fresh(rom);
        tolmo::InitSequenceOptions options;
        options.rom = rom.bytes();
        options.rom_data = &data;
        options.image = &rom;
        const tolmo::InitSequenceResult result = tolmo::run_init_sequence(fresh, options);
        EXPECT_EQ(result.reset_pc, 0x500u);
        EXPECT_EQ(result.scheduler_handler, kSceneHandler);
        return fresh;
    };
    const tolmo::RuntimeState booted = boot();
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(booted.work_ram[0x8200 + i], image[0x8400 + i]) << i;
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(booted.work_ram[0x8300 + i], image[0x8420 + i]) << i;
    EXPECT_EQ(booted.work_ram[0x8220], 0u);
    EXPECT_EQ(booted.md_vdp_registers[23], 0x80u);
    EXPECT_EQ(booted.read_work16(0xFFF010), 0x8114u);
    EXPECT_EQ(booted.read_work32(0xFFF020), kSceneHandler);
    EXPECT_EQ(boot().canonical_sha256(), booted.canonical_sha256());
}

}  // namespace
