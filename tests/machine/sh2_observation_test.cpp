// The 3D-pipeline observation events of the SH-2 bus, raised by assembled SH-2 code of the fixture
// cartridge running through the run loop.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "sh2_run_test_support.hpp"

namespace tolmo::local_aot::testing {
namespace {

// Addresses of assembled routines in the fixture cartridge's SDRAM code; the bus reports their
// writer PCs and query PCs as cartridge offsets, so 0x06000460 here appears as 0x20460 below.
constexpr std::uint32_t kBuilderInput = 0x06000400;
constexpr std::uint32_t kRingPublish = 0x06000410;
constexpr std::uint32_t kStatusPoll = 0x06000430;
constexpr std::uint32_t kYieldSub = 0x0600044C;
constexpr std::uint32_t kYieldReturn = 0x06000446;
constexpr std::uint32_t kStoreForms = 0x06000460;
// On-chip routines of the transform program; they exist only after load_transform_program and are
// run with Sh2Image::transform_program.
constexpr std::uint32_t kPreproject = 0xC0000020;
constexpr std::uint32_t kShiftLoader = 0xC0000030;
constexpr std::uint32_t kVertexSlot = 0xC0000040;
constexpr std::uint32_t kCopy16 = 0xC0000050;

// Collects every event the bus hooks pass on; each static callback casts its void* context back to
// the Recorder installed by install_all_hooks.
struct Recorder {
    std::vector<Native3dRasterWriteEvent> raster;
    std::vector<Native3dPreprojectionEvent> preprojections;
    std::vector<Native3dProjectionResultEvent> results;
    // One builder input call, with the record bytes copied into the vector so they can be checked
    // after the run.
    struct Builder {
        std::uint32_t record, return_address, tag;
        Native3dBuilderVertexIdentity identity;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Builder> builders;
    struct Ring {
        std::uint32_t ring;
        std::uint8_t bank;
        std::uint32_t builder, builder_return, builder_tag;
        std::uint32_t kind_during;  // the bus's raster kind override while the hook runs
    };
    std::vector<Ring> rings;
    // Number of slave render-at-wait calls, counted across all runs of a test.
    int render_waits = 0;
    // Set in SetUp; on_render_wait needs it to read the bus's raster kind override at the moment
    // of the wait.
    Sh2SdramBus* bus = nullptr;

    static void on_raster(void* c, const Native3dRasterWriteEvent& e) {
        static_cast<Recorder*>(c)->raster.push_back(e);
    }
    static void on_preprojection(void* c, const Native3dPreprojectionEvent& e) {
        static_cast<Recorder*>(c)->preprojections.push_back(e);
    }
    static void on_result(void* c, const Native3dProjectionResultEvent& e) {
        static_cast<Recorder*>(c)->results.push_back(e);
    }
    static void on_builder(void* c, std::uint32_t record, std::uint32_t return_address, std::uint32_t tag,
                           const Native3dBuilderVertexIdentity& identity, const std::uint8_t* bytes,
                           std::uint64_t size) {
        static_cast<Recorder*>(c)->builders.push_back({record, return_address, tag, identity, {bytes, bytes + size}});
    }
    // Every published ring must be 64 bytes; kind_during starts at 0 and is filled in by a later
    // render wait.
    static void on_ring(void* c, std::uint32_t ring, const std::uint8_t*, std::uint64_t size, std::uint8_t bank,
                        std::uint32_t builder, std::uint32_t builder_return, std::uint32_t builder_tag,
                        const Native3dBuilderVertexIdentity&, const std::uint8_t*, std::uint64_t) {
        auto& self = *static_cast<Recorder*>(c);
        EXPECT_EQ(size, 64u);
        self.rings.push_back({ring, bank, builder, builder_return, builder_tag, 0});
    }
    static void on_render_wait(void* c) {
        auto& self = *static_cast<Recorder*>(c);
        ++self.render_waits;
        // The override is stored on the newest ring only, so a wait before any publication is
        // counted but changes no ring.
        if (!self.rings.empty()) self.rings.back().kind_during = self.bus->raster_kind_override;
    }
};

class Sh2Observation : public Sh2RunFixture {
protected:
    // Gives processor 0 a live state, so the bus can read the running processor's registers, as
    // the mode-2 result does with R3.
    void SetUp() override {
        Sh2RunFixture::SetUp();
        recorder.bus = bus.get();
        bus->live_state[0] = &state;
    }

    // The preprojection and projection result callbacks share the single projection_hook_context,
    // so both get the recorder.
    void install_all_hooks() {
        bus->raster_write_hook = {&recorder, &Recorder::on_raster};
        bus->builder_input_hook = {&recorder, &Recorder::on_builder};
        bus->ring_publication_hook = {&recorder, &Recorder::on_ring};
        bus->projection_hook_context = &recorder;
        bus->preprojection_function = &Recorder::on_preprojection;
        bus->projection_result_function = &Recorder::on_result;
        bus->slave_render_at_wait_hook = {&recorder, &Recorder::on_render_wait, false};
    }

    // The transform program as the game has it in on-chip memory.
    void load_transform_program() {
        // Copies kTransformLength bytes from kTransformSource as big-endian halfwords, two bytes
        // per write, to on-chip RAM at 0xC0000000.
        for (std::uint32_t i = 0; i < kTransformLength; i += 2)
            bus->write16(0xC0000000u + i,
                         static_cast<std::uint16_t>((rom[kTransformSource + i] << 8) | rom[kTransformSource + i + 1]));
    }

    Recorder recorder;
};

// R1, R3 and GBR point into the framebuffer at 0x04000xxx and R0 is an index of 4, so each store
// form of the routine lands there and raises raster events.
TEST_F(Sh2Observation, EveryStoreFormSeesItsOwnInstructionAsWriterPc) {
    install_all_hooks();
    // Without this flag, raster events carry a writer PC of 0, as the next test shows.
    bus->capture_writer_context = 1;
    state.r[0] = 4;
    state.r[1] = 0x04000100;
    state.r[2] = 0x11223344;
    state.r[3] = 0x04000200;
    state.gbr = 0x04000300;
    ASSERT_EQ(run(kStoreForms), Sh2RunResult::until_reached);
    std::set<std::uint32_t> writers;
    for (const auto& event : recorder.raster) writers.insert(event.writer_pc);
    std::set<std::uint32_t> expected;
    // Sixteen halfword instructions from 0x20460 to 0x2047E; the set comparison requires each one
    // to raise at least one event and no other PC to appear.
    for (std::uint32_t pc = 0x20460; pc <= 0x2047E; pc += 2) expected.insert(pc);
    EXPECT_EQ(writers, expected);
    for (const auto& event : recorder.raster) {
        EXPECT_EQ(event.writer_pr, kReturnPad);
        EXPECT_EQ(event.bank, 0u);  // no select word
    }
}

TEST_F(Sh2Observation, AFramebufferWordRaisesOneEventPerByte) {
    install_all_hooks();
    // The third argument is not reported while capture is off: the second event still shows writer
    // PC 0.
    bus->write16(0x04000010, 0x00AB, 0x1234);
    // The halfword splits into byte events, high byte first at the lower address: 0x00AB gives
    // 0x00 at 0x04000010 and 0xAB at 0x04000011, the zero byte included in this range.
    ASSERT_EQ(recorder.raster.size(), 2u);
    EXPECT_EQ(recorder.raster[0].address, 0x04000010u);
    EXPECT_EQ(recorder.raster[0].value, 0x00u);
    EXPECT_EQ(recorder.raster[1].address, 0x04000011u);
    EXPECT_EQ(recorder.raster[1].value, 0xABu);
    EXPECT_EQ(recorder.raster[1].writer_pc, 0u);  // capture off
    // The overwrite image skips zero bytes; a cache-through address is reported without its bit.
    bus->write16(0x24020010, 0x00CD, 0);
    // Only one event is added: 0x00 at 0x24020010 is skipped, and 0x24020011 is reported as
    // 0x04020011 with 0x20000000 cleared.
    ASSERT_EQ(recorder.raster.size(), 3u);
    EXPECT_EQ(recorder.raster[2].address, 0x04020011u);
    // Inside a ring render without capture, no event.
    bus->raster_kind_override = 0x06003000;
    bus->write8(0x04000020, 0x55, 0);
    // The count stays at 3 while the override is non-zero.
    EXPECT_EQ(recorder.raster.size(), 3u);
}

// The select word is 0, yet the ring is published with bank 1, and the bank override keeps that
// value after the hook.
TEST_F(Sh2Observation, BuilderInputAndRingPublicationWithTheBankOverride) {
    install_all_hooks();
    std::uint32_t fs = 0;
    bus->framebuffer_select = &fs;
    const std::uint32_t record = 0x06010000;
    // Record bytes are 0x40 to 0x57; R1 points two bytes in, but the builder event names the
    // record's base, 0x06010000, not 0x06010002.
    for (std::uint32_t i = 0; i < 24; ++i) bus->write8(record + i, static_cast<std::uint8_t>(0x40 + i));
    state.r[1] = record + 2;
    state.r[2] = 0xC0000200;
    ASSERT_EQ(run(kBuilderInput), Sh2RunResult::until_reached);
    ASSERT_EQ(recorder.builders.size(), 1u);
    EXPECT_EQ(recorder.builders[0].record, record);
    EXPECT_EQ(recorder.builders[0].return_address, kReturnPad);
    EXPECT_EQ(recorder.builders[0].bytes.size(), 24u);
    EXPECT_EQ(recorder.builders[0].bytes[2], 0x42u);
    EXPECT_EQ(bus->last_builder_record_address, record);
    // Bytes 2 and 3 of the record, 0x42 and 0x43, reach the on-chip destination in R2.
    EXPECT_EQ(bus->read16(0xC0000200), 0x4243u);  // the word was stored as usual

    const std::uint32_t ring = 0x06003000;
    state.r[3] = ring;
    ASSERT_EQ(run(kRingPublish), Sh2RunResult::until_reached);
    ASSERT_EQ(recorder.rings.size(), 1u);
    EXPECT_EQ(recorder.rings[0].ring, ring);
    EXPECT_EQ(recorder.rings[0].bank, 1u);
    EXPECT_EQ(recorder.rings[0].builder, record);
    EXPECT_EQ(recorder.rings[0].builder_return, kReturnPad);
    EXPECT_EQ(recorder.rings[0].kind_during, ring);  // the slave renders with the override
    EXPECT_EQ(recorder.render_waits, 1);
    // The kind override is cleared once the hook returns, while the bank override remains.
    EXPECT_EQ(bus->raster_kind_override, 0u);
    EXPECT_EQ(bus->raster_bank_override, 1u);

    // The slave's identical store publishes nothing.
    bus->current_processor = 1;
    // The slave gets a live state too, so the missing ring comes from the processor number and not
    // from a missing state.
    bus->live_state[1] = &state;
    state.r[3] = ring;
    ASSERT_EQ(run(kRingPublish), Sh2RunResult::until_reached);
    EXPECT_EQ(recorder.rings.size(), 1u);
    EXPECT_EQ(recorder.render_waits, 1);
}

// No builder input hook is installed, yet the builder read still leaves its record and return
// address on the bus for the ring publication to use.
TEST_F(Sh2Observation, TheBuilderRecordIsRememberedWithoutABuilderInputHook) {
    // Only the ring publication is watched: it still names the record the builder last read.
    bus->ring_publication_hook = {&recorder, &Recorder::on_ring};
    const std::uint32_t record = 0x06010000;
    for (std::uint32_t i = 0; i < 24; ++i) bus->write8(record + i, static_cast<std::uint8_t>(0x40 + i));
    state.r[1] = record + 2;
    state.r[2] = 0xC0000200;
    ASSERT_EQ(run(kBuilderInput), Sh2RunResult::until_reached);
    EXPECT_EQ(bus->last_builder_record_address, record);
    EXPECT_EQ(bus->last_builder_return_address, kReturnPad);

    state.r[3] = 0x06003000;
    ASSERT_EQ(run(kRingPublish), Sh2RunResult::until_reached);
    ASSERT_EQ(recorder.rings.size(), 1u);
    EXPECT_EQ(recorder.rings[0].builder, record);
    EXPECT_EQ(recorder.rings[0].builder_return, kReturnPad);
}

TEST_F(Sh2Observation, BothStatusWaitFormsLetTheSlaveRender) {
    install_all_hooks();
    state.r[4] = 0x06003000;
    bus->write16(0x0600301C, 8);  // busy bit set: the loop reads once and leaves
    ASSERT_EQ(run(kStatusPoll), Sh2RunResult::until_reached);
    EXPECT_EQ(recorder.render_waits, 1);
    // 0x20430 is kStatusPoll's cartridge offset; the read is a status wait for the polled word at
    // R4 + 0x1C but not for the halfword two bytes further.
    EXPECT_TRUE(bus->native3d_status_wait_from_read(0x20430, 0x0600301C));
    EXPECT_FALSE(bus->native3d_status_wait_from_read(0x20430, 0x0600301E));

    // The builder yield: entered in the subroutine, with the master's PR after the BSR.
    state.pr = kYieldReturn;
    state.r[5] = 0x0600305C;
    state.r[6] = 0x06004000;
    // The run starts inside the subroutine with PR as the BSR's return, and the yield adds the
    // second render wait.
    ASSERT_EQ(run(kYieldSub, kYieldReturn), Sh2RunResult::until_reached);
    EXPECT_EQ(recorder.render_waits, 2);
    // With PR no longer at kYieldReturn, the same read is not taken as a yield.
    state.pr = kReturnPad;
    EXPECT_FALSE(bus->native3d_builder_yield_from_read(0x20450, 0x0600305C));

    // The status read and test with a BT that branches forward is no wait: it reads once and goes on.
    const std::uint32_t branch = 0x20430 + 4;
    ASSERT_EQ(rom[branch], 0x89u);  // BT label, backwards
    // The displacement byte has its sign bit set, so the loop branches backwards.
    ASSERT_NE(rom[branch + 1] & 0x80u, 0u);
    // The bus reads the code from this cartridge copy when answering the query, so patching it to
    // a forward displacement of 1 changes the answer without another run.
    rom[branch + 1] = 0x01;
    EXPECT_FALSE(bus->native3d_status_wait_from_read(0x20430, 0x0600301C));
}

// Mode 2 with the command02 fields set; model_ids packs component then index, 0x02 << 8 | 0x03 =
// 0x0203, and model_address is the model root unchanged.
TEST_F(Sh2Observation, PreprojectionThenOneProjectionResult) {
    install_all_hooks();
    load_transform_program();
    state.native_routine_mode = 2;
    state.command02_opponent = 1;
    state.command02_opponent_index = 0x03;
    state.command02_opponent_component = 0x02;
    state.command02_model_root = 0x02013000;
    state.r[1] = 0x02028084;  // the vertex list of the transform program's cartridge bytes
    // R7 names the loader; routine_rom_source 0x30 is kShiftLoader less 0xC0000000.
    state.r[7] = kShiftLoader;
    state.r[5] = 0x06021030;
    state.r[10] = 0x06022000;
    state.r[14] = 0x06005000;
    // A marker that the projection result must report as its pending value.
    state.r[3] = 0x0BADF00D;
    // Twelve longs 0x10000 to 0xC0000 at 0x06021000; R5 = 0x06021030 is 0x30 bytes past them, and
    // the event names 0x06021000 as the matrix, with matrix[11] = 0xC0000.
    for (std::uint32_t i = 0; i < 12; ++i) bus->write32(0x06021000 + 4 * i, 0x10000 * (i + 1));
    ASSERT_EQ(run(kPreproject, kReturnPad, Sh2Image::transform_program), Sh2RunResult::until_reached);
    ASSERT_EQ(recorder.preprojections.size(), 1u);
    const auto& pre = recorder.preprojections[0];
    EXPECT_EQ(pre.present, 1u);
    EXPECT_EQ(pre.loader_provenance, 0x0A01u);
    EXPECT_EQ(pre.invocation_kind, 3u);
    EXPECT_EQ(pre.record_size, 296u);
    EXPECT_EQ(pre.vertex_address, 0x02028084u);
    // The header is the long before the vertex: 0x02028084 - 4 = 0x02028080.
    EXPECT_EQ(pre.vertex_list_header_address, 0x02028080u);
    EXPECT_EQ(pre.vertex_count, 3u);
    EXPECT_EQ(pre.output_record_address, 0x06022000u);
    EXPECT_EQ(pre.routine_rom_source, 0x30u);
    EXPECT_EQ(pre.matrix_address, 0x06021000u);
    EXPECT_EQ(pre.r5, 0x06021030u);
    EXPECT_EQ(pre.r14, 0x06005000u);
    EXPECT_EQ(pre.x, 100);
    EXPECT_EQ(pre.y, -200);
    EXPECT_EQ(pre.z, 300);
    EXPECT_EQ(pre.model_ids, 0x0203u);
    EXPECT_EQ(pre.model_address, 0x02013000u);
    EXPECT_EQ(pre.matrix[11], 0xC0000u);
    // Pending projections are keyed by SDRAM offset: R10 0x06022000 - 0x06000000 = 0x22000.
    ASSERT_EQ(bus->pending_projections.count(0x22000), 1u);

    // Three longs and two halfwords fill the 16-byte record; the result event fires once, after
    // the halfword at 0x0602200E.
    bus->write32(0x06022000, 1);
    bus->write32(0x06022004, 2);
    bus->write32(0x06022008, 3);
    bus->write16(0x0602200C, 0x0040);
    bus->write16(0x0602200E, 0x0050);
    ASSERT_EQ(recorder.results.size(), 1u);
    EXPECT_EQ(recorder.results[0].output_record_address, 0x06022000u);
    EXPECT_EQ(recorder.results[0].words[2], 3u);
    EXPECT_EQ(recorder.results[0].pending_value, 0x0BADF00Du);  // the live R3 in mode 2
    // The halfword at +0xE forms the upper half: 0x0050 << 16 | 0x0040.
    EXPECT_EQ(recorder.results[0].screen_halfwords, 0x00500040u);
    EXPECT_EQ(bus->sdram_writer_pcs[0x22001], 0x06022000u);  // the record's tag
    // A further write raises nothing, because the pending entry was removed when the first result
    // fired.
    bus->write16(0x0602200E, 0x0060);
    EXPECT_EQ(recorder.results.size(), 1u);
    EXPECT_TRUE(bus->pending_projections.empty());
}

TEST_F(Sh2Observation, TheVertexListHeaderIsTakenOnlyFromTheCachedRomWindow) {
    install_all_hooks();
    load_transform_program();
    state.native_routine_mode = 2;
    state.r[7] = kShiftLoader;
    state.r[5] = 0x06021030;
    state.r[10] = 0x06022000;
    // The same vertex list read through the cache-through alias: same vertex, no header.
    state.r[1] = 0x22028084;
    ASSERT_EQ(run(kPreproject, kReturnPad, Sh2Image::transform_program), Sh2RunResult::until_reached);
    ASSERT_EQ(recorder.preprojections.size(), 1u);
    // The vertex address is reported with its alias bit, and the position is still read.
    EXPECT_EQ(recorder.preprojections[0].vertex_address, 0x22028084u);
    EXPECT_EQ(recorder.preprojections[0].x, 100);
    EXPECT_EQ(recorder.preprojections[0].vertex_list_header_address, 0u);
    EXPECT_EQ(recorder.preprojections[0].vertex_count, 0u);
}

TEST_F(Sh2Observation, CopiedVertexEntriesCarryTheirSourceIntoTheBuilderIdentity) {
    install_all_hooks();
    load_transform_program();
    // A projected vertex entry at 0x06022000 is tagged with its own address by the projection result.
    bus->pending_projections[0x22000] = Native3dPendingProjection{7, 0};
    bus->write32(0x06022000, 0x11111111);
    bus->write32(0x06022004, 0x22222222);
    bus->write32(0x06022008, 0x33333333);
    bus->write16(0x0602200C, 0x0606);
    bus->write16(0x0602200E, 0x0000);
    ASSERT_EQ(recorder.results.size(), 1u);

    // On-chip code copies it to 0x06023000.
    state.r[5] = 0x06022000;
    state.r[4] = 0x06023000;
    // The copy carries the source's tag: offset 0x23001 holds 0x06022000, as 0x22001 did for the
    // original.
    ASSERT_EQ(run(kCopy16, kReturnPad, Sh2Image::transform_program), Sh2RunResult::until_reached);
    EXPECT_EQ(bus->sdram_writer_pcs[0x23001], 0x06022000u);

    // Then stores the copy's last long as the pointer of vertex slot 1 of a four-vertex record.
    const std::uint32_t record = 0x06024000;
    state.r[4] = record;
    state.r[12] = 0x06023000 - 16;  // E = R12 + 16
    // R6 is the copy's last long, which the identity must report as slot 1's pointer.
    state.r[6] = bus->read32(0x0602300C);
    ASSERT_EQ(run(kVertexSlot, kReturnPad, Sh2Image::transform_program), Sh2RunResult::until_reached);
    const Native3dBuilderVertexIdentity identity = bus->native3d_builder_vertex_identity(record);
    EXPECT_EQ(identity.valid, 1u);
    EXPECT_EQ(identity.vertex_count, 4u);
    EXPECT_EQ(identity.slot_valid[1], 1u);
    EXPECT_EQ(identity.vertex_pointer[1], state.r[6]);
    EXPECT_EQ(identity.word0[1], 0x11111111u);
    EXPECT_EQ(identity.word2[1], 0x33333333u);
    EXPECT_EQ(identity.source[1], 0x06022000u);
    EXPECT_EQ(identity.slot_valid[0], 0u);
    EXPECT_EQ(bus->sdram_writer_pcs[record + 9 - 0x06000000], 0x06022000u);
    // The stored entry is the cleared record with its count and the one slot; only the query's
    // answer is marked valid.
    const Native3dBuilderVertexIdentity& stored = bus->builder_identities.at(record);
    EXPECT_EQ(stored.valid, 0u);
    EXPECT_EQ(stored.vertex_count, 4u);
    EXPECT_EQ(stored.slot_valid[1], 1u);
    EXPECT_EQ(stored.source[1], 0x06022000u);

    // Once the record's pointer changes, the stored slot no longer yields.
    bus->write32(record + 8, 0);
    // Clearing the long at record + 8 removes the match for slot 1.
    EXPECT_EQ(bus->native3d_builder_vertex_identity(record).slot_valid[1], 0u);
}

// With no hooks installed, the same store, ring and copy runs leave no writer tags, pending
// projections or identities.
TEST_F(Sh2Observation, WithoutHooksNothingIsObservedOrKept) {
    state.r[0] = 4;
    state.r[1] = 0x04000100;
    state.r[2] = 0x11223344;
    state.r[3] = 0x04000200;
    state.gbr = 0x04000300;
    ASSERT_EQ(run(kStoreForms), Sh2RunResult::until_reached);
    state.r[3] = 0x06003000;
    // A builder record is preset so the ring publication has one to name; nothing is still kept.
    bus->last_builder_record_address = 0x06010000;
    ASSERT_EQ(run(kRingPublish), Sh2RunResult::until_reached);
    load_transform_program();
    state.r[5] = 0x06022000;
    state.r[4] = 0x06023000;
    ASSERT_EQ(run(kCopy16, kReturnPad, Sh2Image::transform_program), Sh2RunResult::until_reached);
    for (const std::uint32_t pc : bus->sdram_writer_pcs) ASSERT_EQ(pc, 0u);
    EXPECT_TRUE(bus->pending_projections.empty());
    EXPECT_TRUE(bus->builder_identities.empty());
}

}  // namespace
}  // namespace tolmo::local_aot::testing
