// The Z80 audio upload entry and the logo's PWM stream: on the fixture cartridge, on upload shapes
// (tests/fixtures/m68k/z80_upload_shapes.s) and on patched copies of the cartridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/runtime_state.hpp"
#include "machine/vdp_ports.hpp"
#include "retail/retail_rom_data_internal.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/m68k_fixture_code.hpp"
#include "tests/retail/rom_patch.hpp"

namespace {

using namespace tolmo::retail_rom;
using tolmo::RetailPwmStream;
using tolmo::testing::error_text;
using Bytes = std::vector<std::uint8_t>;

using tolmo::testing::copy_bytes;
using tolmo::testing::put16;
using tolmo::testing::put32;

const Bytes& fixture() {
    return tolmo::testing::fixture_image();
}

std::string upload_text(const Bytes& image) {
    return error_text<std::runtime_error>([&] {
        char text[32];
        std::snprintf(text, sizeof text, "entry 0x%X", derive_z80_audio_upload_entry(image));
        throw std::runtime_error(text);
    });
}

std::string pwm_text(const Bytes& image) {
    return error_text<std::runtime_error>([&] {
        const RetailPwmStream pwm = derive_retail_pwm_stream(image);
        char text[96];
        std::snprintf(text, sizeof text, "source 0x%X count %u control 0x%X cycle 0x%X", pwm.source_offset,
                      pwm.sample_count, pwm.control, pwm.cycle);
        throw std::runtime_error(text);
    });
}

TEST(RetailSoundEntries, FixtureUploadEntryAndPwmStream) {
    // tests/fixtures/cartridge/README.md: the upload routine at $885000, the PWM start in the SH-2
    // block naming 256 samples at 0x30000.
    EXPECT_EQ(derive_z80_audio_upload_entry(fixture()), 0x885000u);
    const RetailPwmStream pwm = derive_retail_pwm_stream(fixture());
    EXPECT_EQ(pwm.source_offset, 0x30000u);
    EXPECT_EQ(pwm.sample_count, 256u);
    EXPECT_EQ(pwm.control, 0x0105u);
    EXPECT_EQ(pwm.cycle, 0x0417u);
}

TEST(RetailSoundEntries, FixtureUploadRunsAsRecompiledCode) {
    // The upload is a root of the recompiled 68K module: run against the bus it leaves the driver's
    // code at Z80 $0000 and its tables at $1000 (README.md), and the bus finds the DAC driver there.
    const std::uint32_t entry = derive_z80_audio_upload_entry(fixture());
    tolmo::testing::FixtureCode code(fixture(), {entry}, 0x881420);
    code.install();
    tolmo::RuntimeState state;
    tolmo::VdpPortBus bus(state, {{0, fixture().data(), fixture().size(), true}});
    tolmo::Native68kState regs;
    regs.a[7] = 0xFFFF00;
    regs.sr = 0x2700;
    tolmo::local_aot::run_m68k_continuation(regs, bus, entry, true);
    EXPECT_TRUE(std::equal(bus.z80_area.begin(), bus.z80_area.begin() + 43, fixture().begin() + 0x5100));
    EXPECT_TRUE(
        std::equal(bus.z80_area.begin() + 0x1000, bus.z80_area.begin() + 0x1000 + 294, fixture().begin() + 0x5200));
    EXPECT_EQ(bus.z80_area[43], 0u);
    EXPECT_EQ(bus.read8(0xFFF100), 1u);
    bus.derive_z80_dac_driver_layout();
    EXPECT_EQ(bus.dac_command_cell, 0x1F00u);
    EXPECT_EQ(bus.dac_page_cell, 0x1F02u);
    EXPECT_EQ(bus.dac_delta_table, 0x1100u);
    EXPECT_EQ(bus.dac_bank_cell, 0x1F01u);
    EXPECT_EQ(bus.dac_pointer_table, 0x1110u);
}

TEST(RetailSoundEntries, UploadShapes) {
    std::ifstream in(std::string(TOLMO_FIXTURE_DIR) + "/m68k/z80_upload_shapes.bin", std::ios::binary);
    const Bytes shapes(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(shapes.size(), 0x1680u);
    // An image holding only the named 0x200-byte slots of the shapes, at their own offsets.
    const auto only = [&](std::initializer_list<std::uint32_t> slots) {
        Bytes image(0x2000, 0);
        for (const std::uint32_t slot : slots) {
            const std::size_t at = slot - kCodeBase;
            const std::size_t end = std::min<std::size_t>(at + 0x200, shapes.size());
            std::copy(shapes.begin() + static_cast<std::ptrdiff_t>(at),
                      shapes.begin() + static_cast<std::ptrdiff_t>(end),
                      image.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return image;
    };
    const std::string none = "68K Z80 audio upload entry was not found";
    struct Case {
        std::initializer_list<std::uint32_t> slots;
        std::string expected;
    };
    const Case cases[] = {
        {{0x880200}, "entry 0x880200"},  // CLR.W holds the reset; bus released before the reset
        {{0x880400}, "entry 0x880400"},  // a release at s+39; Z80 $1FFF is still Z80 RAM
        {{0x880600}, none},              // a release at s+40
        {{0x880800}, none},              // both loops to one Z80 address
        {{0x880A00}, none},              // fewer than 15 instructions from the LEA
        {{0x880C00}, none},              // the closure cannot be decoded
        {{0x880E00}, none},              // $A02000 is past Z80 RAM
        {{0x881000}, none},              // the DBRA counts another register than the loop loaded
        {{0x881200}, none},              // the reset store writes 1
        {{0x881400}, none},              // the first LEA names no Work-RAM address
        {{0x881600}, none},              // the bus is never released
        {{0x880200, 0x880400}, "68K Z80 audio upload entry is structurally ambiguous"},
        {{0x880200, 0x880600}, "entry 0x880200"},
    };
    for (const Case& c : cases) EXPECT_EQ(upload_text(only(c.slots)), c.expected) << std::hex << *c.slots.begin();

    // Images too small to hold a LEA abs.L and the next word.
    EXPECT_EQ(upload_text(Bytes(7, 0)), none);
    EXPECT_EQ(upload_text(Bytes{0x41, 0xF9, 0x00, 0xFF, 0xF1, 0x00, 0x4E, 0x75}), none);
}

TEST(RetailSoundEntries, PwmRules) {
    // Offsets of the fixture's PWM start (tests/fixtures/cartridge/README.md): the ten-word sequence
    // at 0x29040 with its literals at 0x29054-0x29067, the start routine at 0x29080-0x29097.
    constexpr std::size_t kSequence = 0x29040;
    constexpr std::size_t kSamples = 0x29058;
    constexpr std::size_t kCount = 0x2905C;
    constexpr std::size_t kStartAt = 0x29060;
    constexpr std::size_t kNext = 0x29064;
    constexpr std::size_t kStart = 0x29080;
    const std::string found = "source 0x30000 count 256 control 0x105 cycle 0x417";
    const std::string none = "retail PWM setup was not found";
    const std::string ambiguous = "retail PWM setup is structurally ambiguous";

    // A second sequence (and start routine) 0x1000 further on, in free space of the loaded block.
    const auto twice = [&](auto&& change) {
        Bytes image = fixture();
        copy_bytes(image, kSequence, kSequence + 0x1000, 0x58);
        put32(image, kStartAt + 0x1000, 0x0600A080);
        change(image);
        return image;
    };
    struct Case {
        const char* what;
        Bytes image;
        std::string expected;
    };
    const auto patched = [&](std::size_t at, std::uint32_t value, bool word = false) {
        Bytes image = fixture();
        if (word)
            put16(image, at, static_cast<std::uint16_t>(value));
        else
            put32(image, at, value);
        return image;
    };
    const Case cases[] = {
        {"the same stream twice", twice([](Bytes&) {}), found},
        {"another count", twice([&](Bytes& i) { put32(i, kCount + 0x1000, 255); }), ambiguous},
        {"another source", twice([&](Bytes& i) { put32(i, kSamples + 0x1000, 0x02030002); }), ambiguous},
        {"another control", twice([&](Bytes& i) { put16(i, kStart + 0x100E, 0x0104); }), ambiguous},
        {"another cycle", twice([&](Bytes& i) { put16(i, kStart + 0x1010, 0x0418); }), ambiguous},
        {"source at the cache-through address", patched(kSamples, 0x22030000), none},
        {"bit 30 of the source is cleared", patched(kSamples, 0x42030000), found},
        {"source past the image", patched(kSamples, 0x02040000), none},
        {"count 0", patched(kCount, 0), none},
        {"samples up to the image end", patched(kCount, 0x8000),
         "source 0x30000 count 32768 control 0x105 cycle 0x417"},
        {"samples past the image end", patched(kCount, 0x8001), none},
        {"start routine outside the loaded block", patched(kStartAt, 0x06010080), none},
        {"continuation at the end of SDRAM", patched(kNext, 0x0603FFFE), found},
        {"continuation past SDRAM", patched(kNext, 0x06040000), none},
        {"another control register", patched(kStart + 0x14, 0x20004032), none},
        {"the cycle stored through another register", patched(kStart + 8, 0x8121, true), none},
        {"the first word is no push of PR", patched(kSequence, 0x4F12, true), none},
        {"the samples loaded into R2", patched(kSequence + 2, 0xD205, true), none},
        {"a MARS header reading past the image", patched(0x3DC, 0x20001), "MARS initial data load reads past the ROM"},
    };
    for (const Case& c : cases) EXPECT_EQ(pwm_text(c.image), c.expected) << c.what;

    // The literals are taken from the image offsets themselves: a sequence two bytes off its
    // alignment reads other longs and is no stream.
    Bytes shifted = fixture();
    copy_bytes(shifted, kSequence, kSequence + 0x1002, 0x58);
    put32(shifted, kSequence, 0);  // the original gone
    EXPECT_EQ(pwm_text(shifted), none);
}

}  // namespace
