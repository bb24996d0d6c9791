// On-chip routines and load provenance of the SH-2 bus, on the fixture cartridge: its resident
// engine block (image offset 0x21000, 402 longs) and its framed call (SDRAM 0x06000220).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "machine/aot_sh2_bus.hpp"
#include "machine/native_sh2_state.hpp"

namespace tolmo {
namespace {

constexpr std::uint32_t kResident = 0x21000;
constexpr std::uint32_t kResidentLongs = 402;
constexpr std::uint32_t kOnchip = 0xC0000000;

std::vector<std::uint8_t> fixture_cartridge() {
    std::ifstream in(TOLMO_FIXTURE_DIR "/cartridge.32x", std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t rom_long(const std::vector<std::uint8_t>& rom, std::uint32_t offset) {
    return (std::uint32_t{rom[offset]} << 24) | (std::uint32_t{rom[offset + 1]} << 16) |
           (std::uint32_t{rom[offset + 2]} << 8) | rom[offset + 3];
}

class Sh2BusOnchip : public ::testing::Test {
protected:
    void SetUp() override { load(fixture_cartridge()); }
    void TearDown() override { NativeSh2State::sdram_image_source_ref() = 0; }

    void load(std::vector<std::uint8_t> image) {
        rom = std::move(image);
        ASSERT_EQ(rom.size(), 0x40000u);
        NativeSh2State::sdram_image_source_ref() = 0x20000;
        bus = std::make_unique<Sh2SdramBus>();
        bus->load_rom(rom.data(), rom.size());
    }

    // The game's copy of the resident engine: longs from its cartridge block to on-chip memory.
    void copy_longs(std::uint32_t first, std::uint32_t count) {
        for (std::uint32_t i = first; i < first + count; ++i)
            bus->write32(kOnchip + 4 * i, rom_long(rom, kResident + 4 * i), 0);
    }

    const Sh2SdramBus::OnchipEngineState& engine() const { return bus->onchip_engine[0]; }

    std::vector<std::uint8_t> rom;
    std::unique_ptr<Sh2SdramBus> bus;
};

TEST_F(Sh2BusOnchip, TheFourHundredAndSecondCopiedLongActivatesTheEngine) {
    copy_longs(0, kResidentLongs - 1);
    EXPECT_FALSE(bus->onchip_resident_engine_active());
    EXPECT_EQ(engine().copy_run_length, kResidentLongs - 1);
    copy_longs(kResidentLongs - 1, 1);
    EXPECT_TRUE(bus->onchip_resident_engine_active());
    EXPECT_EQ(engine().longest_copy_run, kResidentLongs);

    // Another processor's on-chip memory is its own.
    bus->current_processor = 1;
    EXPECT_FALSE(bus->onchip_resident_engine_active());
}

TEST_F(Sh2BusOnchip, AByteWriteInTheMiddleResetsTheRun) {
    copy_longs(0, 200);
    bus->write8(kOnchip + 0x900, 0x11, 0);
    EXPECT_EQ(engine().copy_run_length, 0u);
    EXPECT_EQ(bus->onchip_byte_write_count, 1u);
    EXPECT_EQ(bus->last_onchip_byte_write, kOnchip + 0x900);
    copy_longs(200, kResidentLongs - 200);
    EXPECT_FALSE(bus->onchip_resident_engine_active());

    // A long out of sequence ends the run too; a word write as well.
    copy_longs(0, 10);
    bus->write32(kOnchip + 0x100, 0, 0);
    EXPECT_EQ(engine().copy_run_length, 0u);
    copy_longs(0, 10);
    bus->write16(kOnchip + 0x28, 0, 0);
    EXPECT_EQ(engine().copy_tracking, 0u);
}

TEST_F(Sh2BusOnchip, RasterOverlayFlag) {
    bus->write8(kOnchip, 0x12, 0);
    EXPECT_EQ(engine().raster_overlay, 1u);
    copy_longs(0, kResidentLongs);
    EXPECT_EQ(engine().raster_overlay, 0u);
    EXPECT_TRUE(bus->onchip_resident_engine_active());
    bus->mark_onchip_raster_overlay();
    EXPECT_EQ(engine().raster_overlay, 1u);
    EXPECT_FALSE(bus->onchip_resident_engine_active());
    bus->write32(kOnchip, 0, 0);
    EXPECT_EQ(engine().raster_overlay, 0u);
}

TEST_F(Sh2BusOnchip, ResidentSourceIsFoundWhenTheBlockOccursOnce) {
    EXPECT_EQ(bus->discover_onchip_resident_source_pc(), 0u);  // no copy run yet
    copy_longs(0, kResidentLongs);
    EXPECT_EQ(bus->discover_onchip_resident_source_pc(), kResident);

    // The same bytes twice in the loaded block: ambiguous.
    std::vector<std::uint8_t> twice = rom;
    std::copy_n(rom.begin() + kResident, 4 * kResidentLongs, twice.begin() + 0x2A000);
    load(twice);
    copy_longs(0, kResidentLongs);
    EXPECT_EQ(bus->discover_onchip_resident_source_pc(), 0u);
    NativeSh2State state;
    try {
        bus->execute_onchip_resident_entry(state, 0);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unable to resolve resident on-chip SH2 source from the user ROM");
    }
}

TEST_F(Sh2BusOnchip, LoaderProvenanceSumsTheShiftsOfTheLoadedRegister) {
    copy_longs(0, kResidentLongs);
    // MOV.W @R1+,R2; SHLL8 R2; SHLL2 R2; ADD R3,R2
    EXPECT_EQ(bus->onchip_loader_provenance(kOnchip + 0x30), 0x0A01u);
    EXPECT_EQ(bus->onchip_loader_provenance(0x30), 0x0A01u);       // an on-chip offset as it stands
    EXPECT_EQ(bus->onchip_loader_provenance(kOnchip + 0x32), 0u);  // SHLL8 is no load

    struct Case {
        std::uint16_t words[4];
        std::uint32_t expected;
    };
    const Case cases[] = {
        {{0x6215, 0x323C, 0x0009, 0x0009}, 0},       // the load alone
        {{0x6215, 0x4200, 0x0009, 0x0009}, 0x0101},  // SHLL
        {{0x6215, 0x4228, 0x4228, 0x4228}, 0x3001},  // 48
        {{0x6215, 0x4318, 0x0009, 0x0009}, 0},       // shift of another register
        {{0x6216, 0x4218, 0x0009, 0x0009}, 0},       // MOV.L, not MOV.W
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 4; ++i) bus->write16(kOnchip + 0x800 + 2 * i, c.words[i], 0);
        EXPECT_EQ(bus->onchip_loader_provenance(kOnchip + 0x800), c.expected) << std::hex << c.words[1];
    }
    // Sixteen SHLL16: a sum above 255.
    for (int i = 0; i < 17; ++i) bus->write16(kOnchip + 0x900 + 2 * i, i == 0 ? 0x6215 : 0x4228, 0);
    EXPECT_EQ(bus->onchip_loader_provenance(kOnchip + 0x900), 0u);
    EXPECT_EQ(bus->onchip_loader_provenance(kOnchip + 0xFFE), 0u);
}

TEST_F(Sh2BusOnchip, LoaderSourcesAndRoutinesOfCopiedCode) {
    copy_longs(0, kResidentLongs);
    EXPECT_EQ(bus->onchip_loader_source_for_entry(kOnchip + 0x10), kResident + 0x10);
    EXPECT_EQ(bus->cached_onchip_loader_source_for_entry(kOnchip + 0x10), kResident + 0x10);
    EXPECT_EQ(bus->onchip_loader_source_valid[0][0x10 / 2], 1u);
    EXPECT_EQ(bus->onchip_loader_source_for_entry(kOnchip), 0u);  // no loader pattern there

    const auto loader = bus->onchip_routine_for_source(kResident + 0x10);
    EXPECT_EQ(loader.kind, 2u);
    EXPECT_EQ(loader.onchip_offset, 0x10u);
    const auto plain = bus->onchip_routine_for_source(kResident);
    EXPECT_EQ(plain.kind, 1u);
    EXPECT_EQ(plain.onchip_offset, 0u);
    EXPECT_EQ(bus->onchip_routine_for_source(0x20000).kind, 0u);  // bytes not in on-chip memory
    EXPECT_EQ(bus->onchip_routine_for_source(0x10).kind, 0u);     // outside the loaded block

    // A word written at offset 20 invalidates the loader entries 4-20 and every routine slot.
    for (std::uint32_t offset = 0; offset < 0x30; offset += 2)
        bus->cached_onchip_loader_source_for_entry(kOnchip + offset);
    bus->write16(kOnchip + 20, 0x1234, 0);
    for (std::uint32_t offset = 0; offset < 0x30; offset += 2)
        EXPECT_EQ(bus->onchip_loader_source_valid[0][offset / 2], offset >= 4 && offset <= 20 ? 0u : 1u) << offset;
    for (const auto& slot : bus->onchip_routine_cache[0]) EXPECT_EQ(slot.valid, 0u);
    EXPECT_EQ(bus->onchip_routine_for_source(kResident + 0x10).kind, 0u);  // its bytes changed

    bus->invalidate_onchip_loader_source_cache(0x28, 0);
    EXPECT_EQ(bus->onchip_loader_source_valid[0][0x28 / 2], 1u);
    bus->invalidate_onchip_loader_source_cache(0x28, 2);
    EXPECT_EQ(bus->onchip_loader_source_valid[0][0x28 / 2], 0u);
    EXPECT_EQ(bus->onchip_loader_source_valid[0][0x18 / 2], 0u);  // 0x28 - 15 rounds down to 0x18
    EXPECT_EQ(bus->onchip_loader_source_valid[0][0x16 / 2], 1u);
}

TEST_F(Sh2BusOnchip, CallProvenanceOfAFramedCall) {
    // The caller at SDRAM 0x06000220 (cartridge 0x20220) calls through R2 at 0x0600022E.
    const auto call = bus->initial_load_call_provenance(0x06000232);
    EXPECT_EQ(call.caller_entry, 0x20220u);
    EXPECT_EQ(call.call_address, 0x2022Eu);
    EXPECT_EQ(call.call_register, 2u);
    EXPECT_EQ(call.argument_flag, 1u);  // MOV.L @(4,R14),R3
    EXPECT_EQ(bus->initial_load_call_computed[(0x20232 - 0x20000) / 2], 1u);
    EXPECT_EQ(bus->initial_load_call_provenance(0x20232).call_address, 0x2022Eu);

    // No JSR before the return address: the empty record, cached as well.
    const auto none = bus->initial_load_call_provenance(0x06000104);
    EXPECT_EQ(none.call_register, 0xFFu);
    EXPECT_EQ(bus->initial_load_call_computed[0x104 / 2], 1u);
    EXPECT_EQ(bus->initial_load_call_provenance(0x10000).call_register, 0xFFu);  // outside the block

    // The table base 0x26001000 loses its cache-through bit; records of 24 bytes, elements of 4.
    std::uint32_t record = 99, element = 99;
    EXPECT_TRUE(
        bus->initial_load_call_record_identity(0x06000232, 0x06001000 + 2 * 24 + 8, 10, 24, 4, 6, &record, &element));
    EXPECT_EQ(record, 2u);
    EXPECT_EQ(element, 2u);
    EXPECT_FALSE(bus->initial_load_call_record_identity(0x06000232, 0x06001000 + 10 * 24, 10, 24, 4, 6, &record,
                                                        &element));  // past the last record
    EXPECT_FALSE(bus->initial_load_call_record_identity(0x06000232, 0x06001000 + 6, 10, 24, 4, 6, &record,
                                                        &element));  // between elements
    EXPECT_FALSE(bus->initial_load_call_record_identity(0x06000232, 0x06001000 + 20, 10, 24, 4, 5, &record,
                                                        &element));  // element 5 of 5
    EXPECT_FALSE(bus->initial_load_call_record_identity(0x06000232, 0x06000FFC, 10, 24, 4, 6, &record,
                                                        &element));  // below the base
    EXPECT_FALSE(bus->initial_load_call_record_identity(0x06000232, 0x06001000, 0, 24, 4, 6, &record, &element));
    EXPECT_FALSE(bus->initial_load_call_record_identity(0x06000232, 0x06001000, 10, 24, 4, 6, nullptr, &element));
    EXPECT_FALSE(bus->initial_load_call_record_identity(0x06000104, 0x06001000, 10, 24, 4, 6, &record, &element));
}

TEST_F(Sh2BusOnchip, WithoutTheRingHookNoWriterPcIsKept) {
    bus->write32(0x06001000, 0x12345678, 0x20222);
    for (const std::uint32_t pc : bus->sdram_writer_pcs) ASSERT_EQ(pc, 0u);
    void (*publish)(void*, std::uint32_t, const std::uint8_t*, std::uint64_t, std::uint8_t, std::uint32_t,
                    std::uint32_t, std::uint32_t, const Native3dBuilderVertexIdentity&, const std::uint8_t*,
                    std::uint64_t) = [](void*, std::uint32_t, const std::uint8_t*, std::uint64_t, std::uint8_t,
                                        std::uint32_t, std::uint32_t, std::uint32_t,
                                        const Native3dBuilderVertexIdentity&, const std::uint8_t*, std::uint64_t) {};
    bus->ring_publication_hook.function = publish;
    bus->write16(0x06001002, 0x1234, 0x20224);
    bus->write8(0x06001005, 0x12, 0x20226);
    EXPECT_EQ(bus->sdram_writer_pcs[0x1001], 0u);
    EXPECT_EQ(bus->sdram_writer_pcs[0x1002], 0x20224u);
    EXPECT_EQ(bus->sdram_writer_pcs[0x1003], 0x20224u);
    EXPECT_EQ(bus->sdram_writer_pcs[0x1004], 0u);
    EXPECT_EQ(bus->sdram_writer_pcs[0x1005], 0x20226u);
}

}  // namespace
}  // namespace tolmo
