/*
 * Drives the retail logo PWM stream on the VDP port bus fixture. start_retail_logo_pwm checks the
 * source range against mapped ROM and arms the stream. Each service_retail_pwm_frame call, made
 * directly or from render_audio_frame, first waits out logo_pwm_delay and then copies sample pairs
 * from ROM into the PWM bytes at offsets 0x30-0x37 of mars_registers. Progress lives in
 * logo_pwm_source, logo_pwm_remaining and the leftover logo_pwm_clock, which carries part of a
 * pair's time into the next frame; tests that zero the delay reach playback on the first call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "machine/vdp_port_bus_fixture.hpp"

namespace {

using tolmo::testing::error_text;
using LogoPwm = tolmo::testing::VdpPortBusTest;

constexpr std::uint32_t kSource = 0x010000;

// Copies the eight PWM bytes, offsets 0x30 through 0x37, so a test can compare them as one vector.
std::vector<std::uint8_t> pwm_registers(const tolmo::VdpPortBus& bus) {
    return {bus.mars_registers.begin() + 0x30, bus.mars_registers.begin() + 0x38};
}

TEST_F(LogoPwm, SourceMustLieInRom) {
    // A count of zero is refused with the same out-of-ROM text as an overrun.
    EXPECT_EQ(error_text<std::runtime_error>([&] { bus->start_retail_logo_pwm(kSource, 0, 0x0105, 1000); }),
              "retail logo PWM source is outside mapped ROM");
    // The last pair would pass the end of the 2 MiB cartridge.
    EXPECT_EQ(error_text<std::runtime_error>([&] { bus->start_retail_logo_pwm(0x1FFFF0, 9, 0x0105, 1000); }),
              "retail logo PWM source is outside mapped ROM");
    EXPECT_FALSE(bus->logo_pwm_active);
    // Eight pairs from 0x1FFFF0 take 16 bytes and end exactly at 0x200000; the nine above would
    // need up to 0x200002.
    bus->start_retail_logo_pwm(0x1FFFF0, 8, 0x0105, 1000);
    EXPECT_TRUE(bus->logo_pwm_active);
}

TEST_F(LogoPwm, StreamWaitsTwelveFramesThenPlaysAtTheCycleRate) {
    bus->start_retail_logo_pwm(kSource, 1000, 0x0105, 1000);
    for (int frame = 1; frame <= 12; ++frame) {
        bus->service_retail_pwm_frame();
        ASSERT_EQ(bus->audio.pwm_writes, 0u) << frame;
        ASSERT_EQ(pwm_registers(*bus), std::vector<std::uint8_t>(8, 0)) << frame;
    }

    // 23 010 000 / (1000 x 60) = 383.5 pairs; the half pair waits for the next frame.
    bus->service_retail_pwm_frame();
    // Four byte writes for the control and cycle words come once, then four byte writes per pair.
    EXPECT_EQ(bus->audio.pwm_writes, 4u + 4u * 383u);
    EXPECT_EQ(bus->logo_pwm_remaining, 1000u - 383u);
    EXPECT_EQ(bus->logo_pwm_source, kSource + 2 * 383);
    // The 30 000 left over is 23 010 000 minus 383 × 60 000, kept for the next frame.
    EXPECT_EQ(bus->logo_pwm_clock, 30000u);
    EXPECT_TRUE(bus->mmio_writes.empty());
    // The registers hold the last pair played, index 382, each sample byte shifted left by two and
    // split into a high and a low byte.
    const std::uint8_t left = image.at(kSource + 2 * 382);
    const std::uint8_t right = image.at(kSource + 2 * 382 + 1);
    EXPECT_EQ(pwm_registers(*bus),
              (std::vector<std::uint8_t>{0x01, 0x05, 0x03, 0xE8, std::uint8_t(left >> 6), std::uint8_t(left << 2),
                                         std::uint8_t(right >> 6), std::uint8_t(right << 2)}));
    EXPECT_EQ(bus->audio.pwm_left_samples.size(), 383u);

    bus->service_retail_pwm_frame();
    // With the carried 30 000 the second frame has 23 040 000, exactly 384 pairs, so the clock
    // returns to zero.
    EXPECT_EQ(bus->logo_pwm_remaining, 1000u - 383u - 384u);
    EXPECT_EQ(bus->logo_pwm_clock, 0u);
    // Control and cycle are written once only.
    EXPECT_EQ(bus->audio.pwm_writes, 4u + 4u * (383u + 384u));
}

TEST_F(LogoPwm, StreamEndsWithItsLastPair) {
    bus->start_retail_logo_pwm(kSource, 800, 0x0105, 1000);  // 383 + 384 + 33 pairs
    // Twelve waiting frames plus two playing frames use 767 pairs, so the last 33 are still
    // pending until the fifteenth call.
    for (int frame = 0; frame < 14; ++frame) bus->service_retail_pwm_frame();
    EXPECT_TRUE(bus->logo_pwm_active);
    bus->service_retail_pwm_frame();
    EXPECT_FALSE(bus->logo_pwm_active);
    EXPECT_EQ(bus->logo_pwm_remaining, 0u);
    // The source has advanced two bytes per pair, 1600 bytes for 800 pairs.
    EXPECT_EQ(bus->logo_pwm_source, kSource + 1600);
    const std::uint64_t writes = bus->audio.pwm_writes;
    bus->service_retail_pwm_frame();
    EXPECT_EQ(bus->audio.pwm_writes, writes);
}

TEST_F(LogoPwm, CycleZeroDrainsInOneFrame) {
    bus->start_retail_logo_pwm(kSource, 5000, 0x0105, 0);
    // Zeroing the delay lets the first call play, and with cycle 0 every remaining pair is written
    // in that one call.
    bus->logo_pwm_delay = 0;
    bus->service_retail_pwm_frame();
    EXPECT_FALSE(bus->logo_pwm_active);
    EXPECT_EQ(bus->logo_pwm_remaining, 0u);
    EXPECT_EQ(bus->audio.pwm_writes, 4u + 4u * 5000u);
}

TEST_F(LogoPwm, StreamLeavingRomStopsWithAnError) {
    bus->start_retail_logo_pwm(kSource, 10, 0x0105, 1000);
    bus->logo_pwm_delay = 0;
    // With no ROM segments the first pair read fails, and the failure must also leave the stream
    // inactive.
    bus->rom_segments.clear();
    EXPECT_EQ(error_text<std::runtime_error>([&] { bus->service_retail_pwm_frame(); }),
              "retail logo PWM stream crossed ROM map");
    EXPECT_FALSE(bus->logo_pwm_active);
}

// The Z80 driver's shapes and one sample for command 1, as in the game's upload.
void upload_minimal_driver(tolmo::VdpPortBus& bus) {
    const std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> pieces = {
        {0x0100, {0x3A, 0x00, 0x1C, 0xB7, 0xCA, 0x00, 0x01}},
        {0x0110, {0x3A, 0x01, 0x1C, 0xF6, 0x10, 0x57, 0x1A}},
        {0x0120, {0xDD, 0x21, 0x00, 0x1D}},
        {0x0130, {0x23, 0x7E, 0x32, 0x02, 0x1C}},
        {0x0140, {0x3D, 0x21, 0x00, 0x1E, 0x4F, 0x06, 0x00, 0x09, 0x09}},
        {0x1D00, {0x10, 0x20, 0x30, 0x40, 0xF0, 0xE0, 0xD0, 0xC0, 0x10, 0x20, 0x30, 0x40, 0xF0, 0xE0, 0xD0, 0xC0}},
        {0x1E00, {0x00, 0x1F}},
        {0x1F00, {0x08, 0x05, 0x00, 0x04, 0x00, 0x80}},
    };
    // Copies each piece into the Z80 area at its offset, then fills 0x1000-0x10FF so each byte
    // equals its own index.
    for (const auto& [at, bytes] : pieces) std::copy(bytes.begin(), bytes.end(), bus.z80_area.begin() + at);
    for (int level = 0; level < 256; ++level) bus.z80_area[0x1000 + level] = static_cast<std::uint8_t>(level);
}

TEST_F(LogoPwm, AudioFrameMixesTheDacAndPwmStreams) {
    upload_minimal_driver(*bus);
    // The DAC layout is derived from the uploaded bytes, so the upload has to come first.
    bus->derive_z80_dac_driver_layout();
    bus->start_retail_logo_pwm(kSource, 1000, 0x0105, 1000);
    bus->logo_pwm_delay = 0;
    bus->z80_area[0x1C00] = 1;

    // One mixed frame must advance both the Z80 DAC model and the PWM stream, the latter by the
    // same 383 pairs as a first playing frame.
    const std::vector<std::int16_t> mixed = bus->render_audio_frame();
    ASSERT_EQ(mixed.size(), 1600u);
    EXPECT_TRUE(std::any_of(mixed.begin(), mixed.end(), [](std::int16_t s) { return s != 0; }));
    EXPECT_GT(bus->audio.z80_dac_samples, 0u);
    EXPECT_EQ(bus->logo_pwm_remaining, 1000u - 383u);
    EXPECT_EQ(bus->audio.frame, 1u);
}

TEST_F(LogoPwm, FrameWithoutMixLeavesEverythingAsItWas) {
    upload_minimal_driver(*bus);
    bus->derive_z80_dac_driver_layout();
    bus->start_retail_logo_pwm(kSource, 1000, 0x0105, 1000);
    bus->z80_area[0x1C00] = 1;
    // The delay is left in place, so the snapshot starts after one rendered frame with the PWM
    // stream still waiting.
    bus->render_audio_frame();

    // Gathers every piece of state a frame could touch, so one equality shows the unmixed advance
    // changed none of it.
    const auto snapshot = [this] {
        return std::make_tuple(bus->z80_area, bus->mars_registers, bus->dac_playing, bus->dac_clock, bus->dac_address,
                               bus->dac_remaining, bus->dac_level, bus->logo_pwm_delay, bus->logo_pwm_active,
                               bus->logo_pwm_clock, bus->logo_pwm_source, bus->audio.frame, bus->audio.dac_samples,
                               bus->audio.pwm_left_samples, bus->audio.z80_dac_samples);
    };
    const auto before = snapshot();
    bus->advance_audio_frame_without_mix();
    EXPECT_TRUE(snapshot() == before);
}

}  // namespace
