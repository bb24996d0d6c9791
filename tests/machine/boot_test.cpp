// The start-up sequence: header checks, the adapter set-up applied to the state, and the game's
// table-copy routine run over the game-data bus (here a hand-written closure over the fixture image).
#include "machine/boot.hpp"
#include "machine/mars_links.hpp"
#include "base/rom_image.hpp"
#include "machine/runtime_state.hpp"
#include "machine/scheduler68k.hpp"
#include "retail/retail_rom_data.hpp"
#include "tests/machine/m68k_run_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tolmo::InitSequenceOptions;
using tolmo::RuntimeState;

// Retail data with the given VDP boot table; the tests read the shadow slot 0xFFF010 and the
// handler slot 0xFFF020 back from Work RAM after set-up.
tolmo::RetailRomData rom_data(std::vector<std::uint8_t> vdp) {
    tolmo::RetailRomData data;
    data.boot_vdp_registers = std::move(vdp);
    data.vdp_register1_shadow_slot = 0xFFF010;
    data.vint_state_slot = 0xFFF000;
    data.scene_handler_slot = 0xFFF020;
    data.boot_handler = 0x00881234;
    data.boot_handoff_pc = 0x00880400;
    data.bulk_table_copy_entry = 0x00888000;
    return data;
}

// A 512-byte header: bytes 0-3 give the initial SSP 0x00FFFF00, bytes 4-7 the initial PC 0x3F0,
// and 0x18E-0x18F the checksum 0xBEEF; 511 bytes is already refused.
std::vector<std::uint8_t> header_image() {
    std::vector<std::uint8_t> rom(512, 0);
    rom[0] = 0x00, rom[1] = 0xFF, rom[2] = 0xFF, rom[3] = 0x00;
    rom[6] = 0x03, rom[7] = 0xF0;
    rom[0x18E] = 0xBE, rom[0x18F] = 0xEF;
    return rom;
}

// Returns the message of a std::exception thrown by the action, or an empty string when nothing is
// thrown; other exception types pass through.
std::string error_of(auto&& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

TEST(Boot, HeaderFieldsAndRefusals) {
    std::vector<std::uint8_t> rom = header_image();
    const tolmo::RomHeader header = tolmo::parse_rom_header(rom);
    EXPECT_EQ(header.initial_ssp, 0x00FFFF00u);
    EXPECT_EQ(header.initial_pc, 0x3F0u);
    EXPECT_EQ(header.checksum, 0xBEEFu);
    EXPECT_EQ(error_of([&] { tolmo::parse_rom_header(std::span(rom).first(511)); }),
              "ROM image shorter than vector+header block");
    // Offsets 7, 0x73 and 0x7B are the low bytes of the longs at 4, 0x70 and 0x78, so setting bit
    // 0 makes each of those vectors odd.
    for (std::size_t offset : {std::size_t{7}, std::size_t{0x73}, std::size_t{0x7B}}) {
        std::vector<std::uint8_t> odd = rom;
        odd[offset] |= 1;
        EXPECT_EQ(error_of([&] { tolmo::parse_rom_header(odd); }), "ROM header contains an unaligned 68K vector");
    }
    // Byte 3 is the low byte of the initial SSP, which may be odd without a refusal.
    rom[3] = 1;  // the stack pointer is not checked
    EXPECT_NO_THROW(tolmo::parse_rom_header(rom));
}

TEST(Boot, AdapterInitLeavesTheStateAtTheBootScene) {
    RuntimeState state;
    state.work_ram[5] = 1;
    state.vram[7] = 2;
    state.md_cram[3] = 3;
    state.tick = 9;
    state.scene = 4;
    // Filled with 0x77 so registers beyond the boot table can be seen to be left alone.
    state.md_vdp_registers.fill(0x77);
    const std::uint64_t revision = state.video_revision;
    std::vector<std::uint8_t> table(10);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(0x10 + i);
    // Entries are 0x10 + i except entry 1, so register 9 expects 0x19 and register 1 expects 0x64,
    // which the shadow slot holds as 0x8164.
    table[1] = 0x64;
    tolmo::Scheduler68k scheduler;
    tolmo::CommLink comm;
    // Preset to 0xAAAA so the test can tell that words 0-3 are cleared and word 4 is not.
    for (std::uint16_t& word : comm.words) word = 0xAAAA;
    const tolmo::RetailRomData data = rom_data(table);
    InitSequenceOptions options;
    options.rom_data = &data;
    options.comm = &comm;
    options.scheduler = &scheduler;
    const tolmo::InitSequenceResult result = tolmo::run_init_sequence(state, options);

    EXPECT_EQ(result.scheduler_handler, 0x00881234u);
    EXPECT_EQ(result.initial_vint_command, 4u);
    // options.rom is unset, so no header is parsed and the reset PC stays 0.
    EXPECT_EQ(result.reset_pc, 0u);  // no header without the bytes
    EXPECT_EQ(result.install_handler_pc, 0x00880400u);
    EXPECT_EQ(scheduler.handler, 0x00881234u);
    EXPECT_EQ(scheduler.command, 4u);
    // The set-up raises the video revision by exactly one.
    EXPECT_EQ(state.video_revision, revision + 1);
    EXPECT_EQ(state.tick, 0u);
    EXPECT_EQ(state.scene, 0u);
    EXPECT_EQ(state.vram[7], 0u);
    EXPECT_EQ(state.md_cram[3], 0u);
    EXPECT_EQ(state.md_vdp_registers[1], 0x64u);
    EXPECT_EQ(state.md_vdp_registers[9], 0x19u);
    EXPECT_EQ(state.md_vdp_registers[10], 0x77u);  // beyond the table: kept
    EXPECT_EQ(state.read_work16(0xFFF010), 0x8164u);
    EXPECT_EQ(state.read_work32(0xFFF020), 0x00881234u);
    EXPECT_EQ(state.work_ram[5], 0u);
    EXPECT_EQ(comm.words[0] | comm.words[1] | comm.words[2] | comm.words[3], 0u);
    EXPECT_EQ(comm.words[4], 0xAAAAu);
    EXPECT_EQ(comm.write_count, 8u);
}

TEST(Boot, BootTableSizesOutsideTwoToTwentyFourAreRefused) {
    RuntimeState state;
    const tolmo::RetailRomData full = rom_data(std::vector<std::uint8_t>(24, 0x11));
    EXPECT_NO_THROW(tolmo::apply_adapter_init(state, full));
    EXPECT_EQ(state.md_vdp_registers[23], 0x11u);
    // Size 24 fills up to register 23; sizes 0, 1 and 25 each fail with a non-empty message.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{25}}) {
        const tolmo::RetailRomData data = rom_data(std::vector<std::uint8_t>(size, 0x11));
        EXPECT_FALSE(error_of([&] { tolmo::apply_adapter_init(state, data); }).empty()) << size;
    }
    const tolmo::RetailRomData long_table = rom_data(std::vector<std::uint8_t>(25, 0));
    EXPECT_THROW(tolmo::apply_adapter_init(state, long_table), std::logic_error);
}

// The set-up is not transactional: the memories are cleared before the register table is looked at,
// and a table too long for the registers stops it there, before any register or Work RAM slot is set.
TEST(Boot, TooLongBootTableFailsAfterTheMemoriesAreCleared) {
    // Every field set here is one the set-up either clears or, for the tick, would reset on
    // success.
    RuntimeState state;
    state.work_ram[5] = 1;
    state.vram[7] = 2;
    state.framebuffers[9] = 3;
    state.md_cram[3] = 4;
    state.framebuffer_select = 1;
    state.tick = 6;
    state.md_vdp_registers.fill(0x77);
    const std::uint64_t revision = state.video_revision;
    const tolmo::RetailRomData data = rom_data(std::vector<std::uint8_t>(25, 0x11));
    try {
        tolmo::apply_adapter_init(state, data);
        ADD_FAILURE() << "a 25-entry table was accepted";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "VDP boot table exceeds md_vdp_registers");
    }
    EXPECT_EQ(state.work_ram[5], 0u);
    EXPECT_EQ(state.vram[7], 0u);
    EXPECT_EQ(state.framebuffers[9], 0u);
    EXPECT_EQ(state.md_cram[3], 0u);
    EXPECT_EQ(state.framebuffer_select, 0u);
    // The memories and the revision change even though the set-up then fails.
    EXPECT_EQ(state.video_revision, revision + 1);
    // The table is rejected before any register is written, so the 0x77 fill survives at both
    // ends.
    EXPECT_EQ(state.md_vdp_registers[0], 0x77u);
    EXPECT_EQ(state.md_vdp_registers[23], 0x77u);
    EXPECT_EQ(state.read_work32(0xFFF020), 0u);
    // On success the tick ends at 0; here it keeps 6, so the tick is reset after the table check.
    EXPECT_EQ(state.tick, 6u);
}

// With default options there is no rom_data, and the sequence refuses to start.
TEST(Boot, SequenceNeedsRomData) {
    RuntimeState state;
    EXPECT_EQ(error_of([&] { tolmo::run_init_sequence(state, InitSequenceOptions{}); }),
              "init sequence requires cartridge ROM data");
    const std::vector<std::uint8_t> rom = header_image();
    const tolmo::RetailRomData data = rom_data({0, 1});
    InitSequenceOptions options;
    options.rom = rom;
    options.rom_data = &data;
    // Given the header bytes, the reset PC is the header's initial PC 0x3F0.
    EXPECT_EQ(tolmo::run_init_sequence(state, options).reset_pc, 0x3F0u);

    // Given bytes are checked even beside analysed data, before the COMM words or the state change.
    const std::vector<std::uint8_t> short_rom(rom.begin(), rom.begin() + 511);
    // The COMM word, its write count and the tick of a separate state are the witnesses that the
    // length check runs first.
    tolmo::CommLink comm;
    comm.words[0] = 0x1234;
    RuntimeState untouched;
    untouched.tick = 7;
    options.rom = short_rom;
    options.comm = &comm;
    EXPECT_EQ(error_of([&] { tolmo::run_init_sequence(untouched, options); }),
              "ROM image shorter than vector+header block");
    EXPECT_EQ(comm.words[0], 0x1234u);
    EXPECT_EQ(comm.write_count, 0u);
    EXPECT_EQ(untouched.tick, 7u);
}

TEST(Boot, HandshakeWords) {
    tolmo::CommLink comm;
    tolmo::publish_sh2_boot_handshake(comm);
    // Words 0-1 and 2-3 each form one long, high word first; the four words take four COMM writes.
    EXPECT_EQ((std::uint32_t{comm.words[0]} << 16) | comm.words[1], 0x4D5F4F4Bu);
    EXPECT_EQ((std::uint32_t{comm.words[2]} << 16) | comm.words[3], 0x535F4F4Bu);
    EXPECT_EQ(comm.write_count, 4u);
}

// A table-copy routine in the shape of the game's: ROM longs into Work RAM, then VRAM through the
// VDP ports. 8000 copies the cartridge header text; 8100 strays to the 32X registers.
const char* const kCopySource = R"C(
CLOSURE(copy) {
    u32 i;
    for (i = 0; i < 4; ++i) bus->write32(bus->context, 0xFF8000 + 4 * i, bus->read32(bus->context, 0x100 + 4 * i));
    bus->write32(bus->context, 0xC00004, 0x40000000);  /* VRAM write at 0 */
    for (i = 0; i < 4; ++i) bus->write16(bus->context, 0xC00000, bus->read16(bus->context, 0x120 + 2 * i));
    cpu->instruction_count += 14; rts(cpu, bus); return 0; }
CLOSURE(stray) { bus->write16(bus->context, 0xA15120, 1); bus->write16(bus->context, 0xA15122, 2); rts(cpu, bus); return 0; }
)C";

// The closure table binds 0x888000 to copy and 0x888100 to stray and is installed before any run;
// members are built in declaration order, so table and image come before data.
class TableCopy : public ::testing::Test {
protected:
    TableCopy()
        : table(kCopySource, {{0x888000, "copy"}, {0x888100, "stray"}}, 0),
          image(tolmo::RomImage::from_file(TOLMO_FIXTURE_DIR "/cartridge.32x")) {
        table.install();
    }

    // Each call runs the whole init sequence on a new state built from the fixture image, so two
    // calls can be compared.
    RuntimeState fresh() const {
        RuntimeState state(image);
        InitSequenceOptions options;
        options.rom = image.bytes();
        options.rom_data = &data;
        options.image = &image;
        tolmo::run_init_sequence(state, options);
        return state;
    }

    tolmo::testing::ClosureTable table;
    tolmo::RomImage image;
    // rom_data sets bulk_table_copy_entry to 0x888000, so by default the copy closure runs.
    tolmo::RetailRomData data = rom_data({0x04, 0x14});
};

TEST_F(TableCopy, FillsWorkRamAndVramAndIsRepeatable) {
    const RuntimeState state = fresh();
    const auto rom = image.bytes();
    // The copy closure moves four longs from ROM 0x100 to 0xFF8000, which the test reads at Work
    // RAM index 0x8000.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(state.work_ram[0x8000 + i], rom[0x100 + i]) << i;
    // Four words read from ROM 0x120 go through the data port after a VRAM write at 0, giving the
    // first 8 VRAM bytes.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(state.vram[i], rom[0x120 + i]) << i;
    // A second, independent run must yield the same canonical digest.
    EXPECT_EQ(fresh().canonical_sha256(), state.canonical_sha256());
}

TEST_F(TableCopy, StrayingRoutineFailsWithTheFirstGameDataMessage) {
    // The stray closure writes 0xA15120 first; the error names only that write, so the run stops
    // there.
    data.bulk_table_copy_entry = 0x888100;
    const std::string error = error_of([&] { fresh(); });
    // rfind with position 0 only matches at the start, so this checks the prefix.
    EXPECT_EQ(error.rfind("Game/Data ", 0), 0u) << error;
    EXPECT_EQ(error, "Game/Data word write at $a15120");
}

TEST_F(TableCopy, OnlyTheSupportedImageRunsTheRoutine) {
    std::vector<std::uint8_t> bytes(image.bytes().begin(), image.bytes().end());
    // One flipped bit at 0x200 is enough for the identity check to refuse the image before the
    // routine runs.
    bytes[0x200] ^= 1;
    const tolmo::RomImage other = tolmo::RomImage::from_bytes(bytes);
    RuntimeState state;
    EXPECT_EQ(error_of([&] { tolmo::bulk_table_copy(state, other, 0x888000); }),
              "cartridge ROM identity does not match the supported revision");
}

}  // namespace
