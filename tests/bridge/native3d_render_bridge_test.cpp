/*
 * Tests Native3dRenderBridge, which collects one frame of rendering events: preprojection
 * vertices, the projection results for them, 64-byte projected ring records, raster writes and
 * dynamic model snapshots. Consecutive vertices are grouped into transform batches, and each
 * projection result is matched back to a vertex through its output slot. Each test gets its bridge
 * from fresh_bridge, which sets the two flags and then calls begin_frame. begin_frame empties
 * every list and resets every counter and digest but keeps the flags. What the native renderer
 * needs is always recorded; counters and FNV-1a 64 digests are kept only with collect_statistics,
 * and raster write lists only with capture_raster_writes.
 */
#include "bridge/native3d_render_bridge.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_text.hpp"

namespace tolmo {
namespace {

using Bridge = Native3dRenderBridge;
using SourceClass = Bridge::SourceClass;

// vertex_event puts vertex 0 four bytes past this header, so vertex i sits at kModel + 4 + 6*i;
// vertex 2 is kModel + 16, the last source in the statistics test.
constexpr std::uint32_t kModel = 0x02010000;  // vertex list header of a cartridge model
// Vertex i writes to kSlots + 16*i, so vertex 2 lands at kSlots + 32 and two models started at
// index 0 share kSlots.
constexpr std::uint32_t kSlots = 0x06003000;  // first output slot

// A vertex of the built-in loader's path as the bus raises it: vertices of one model are 6 bytes
// apart and land in output slots 16 bytes apart.
Native3dPreprojectionEvent vertex_event(std::uint32_t index, std::uint32_t first = kModel + 4,
                                        std::uint32_t first_slot = kSlots) {
    // Every vertex built here has the same origin, loader provenance, context and matrix, so two
    // consecutive indices continue one batch unless a test edits a field. Provenance 0x0601 counts
    // toward loader_shift6 in the statistics tests.
    Native3dPreprojectionEvent e;
    e.present = 2;
    e.loader_provenance = 0x0601;
    e.vertex_address = first + 6 * index;
    e.output_record_address = first_slot + 16 * index;
    e.r14 = 0x06005000;
    // Sets words 0, 5 and 10 to 0x10000 and the rest to zero. Read as three rows of four, that is
    // the diagonal.
    for (int i = 0; i < 12; ++i) e.matrix[i] = (i % 5 == 0) ? 0x10000u : 0u;
    return e;
}

// Builds the result the bus raises when the projection of one output slot finishes. A scale of 0
// is the default and does not overwrite a vertex's scale.
Native3dProjectionResultEvent result_for(std::uint32_t slot, std::int32_t view_z, std::int16_t sx, std::int16_t sy,
                                         std::uint32_t scale = 0) {
    Native3dProjectionResultEvent r;
    r.output_record_address = slot;
    // The later expectations read words[1] back as view y 0x20000 and words[2] as the signed view
    // z.
    r.words[0] = 0xFFFF0000u;  // view x -1.0
    r.words[1] = 0x00020000u;
    r.words[2] = static_cast<std::uint32_t>(view_z);
    r.pending_value = scale;
    // Each half is cast to uint16 first so a negative sx is not sign-extended over sy. For
    // example, sx -3 and sy 100 pack to 0x0064FFFD.
    r.screen_halfwords = (std::uint32_t{static_cast<std::uint16_t>(sy)} << 16) | static_cast<std::uint16_t>(sx);
    return r;
}

// The flags are set before begin_frame(1), and begin_frame keeps them, as the reset test checks.
// The bridge is returned by value.
Bridge fresh_bridge(bool statistics, bool raster) {
    Bridge bridge{};
    bridge.collect_statistics = statistics;
    bridge.capture_raster_writes = raster;
    bridge.begin_frame(1);
    return bridge;
}

// The byte values wrap modulo 256. Seed 0x40 gives 0x40..0x7F, and seed 0xC1 wraps after 0xFF back
// to 0x00.
std::array<std::uint8_t, 64> ring_bytes(std::uint8_t seed) {
    std::array<std::uint8_t, 64> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
    return bytes;
}

// The seed is the address's low byte, so records at 0x06008000 and 0x06008040 get different
// contents. The 24 zero builder bytes are exactly the amount that sets has_builder_words.
void publish(Bridge& bridge, std::uint32_t address, std::uint8_t bank = 0) {
    const auto bytes = ring_bytes(static_cast<std::uint8_t>(address));
    const std::array<std::uint8_t, 24> words{};
    bridge.observe_projected_ring(address, bytes.data(), bytes.size(), bank, 0x0600F000, 0x2000, 0x3000,
                                  Native3dBuilderVertexIdentity{}, words.data(), words.size());
}

// The ring record address goes into kind. A kind of 0 makes the bridge treat the write as a
// framebuffer fill, not as a ring write.
Native3dRasterWriteEvent raster_event(std::uint32_t record, std::uint32_t address, std::uint8_t value) {
    Native3dRasterWriteEvent e;
    e.kind = record;
    e.address = address;
    e.writer_pc = 0xC0000100;
    e.writer_pr = 0x06000200;
    e.r8 = 8;
    e.r9 = 9;
    e.r14 = 0x06007000;
    e.byte_at_r14 = 0x22;
    e.bank = 1;
    e.value = value;
    return e;
}

// Checks each bus field against the bridge field it lands in, on both the vertex and its new
// batch. Statistics and raster capture are off, so only the renderer data is involved.
TEST(RenderBridge, MapsTheBusPreprojectionRecordOntoTheBridgeNames) {
    Native3dPreprojectionEvent e;
    e.present = 2;
    e.loader_provenance = 0x0B01;  // recognised, shift 11
    e.invocation_kind = 3;
    e.record_size = 0x00000128;
    e.vertex_address = 0x02010006;
    e.vertex_list_header_address = 0x02010002;
    e.vertex_count = 12;
    e.output_record_address = 0x06003010;
    e.routine_rom_source = 0x00012340;
    e.matrix_address = 0x06004000;
    e.r5 = 0x06004030;
    e.r14 = 0x06005000;
    e.x = -2;
    e.y = 3;
    e.z = -4;
    e.center_x = 160;
    e.center_y = 112;
    e.projection_scale = -5;
    e.model_invocation_active = 1;
    e.model_ids = 0x0204;  // record index 4 (low byte), component 2 (high byte)
    e.model_address = 0x06010000;
    for (int i = 0; i < 12; ++i) e.matrix[i] = 0xFFFF0000u + static_cast<std::uint32_t>(i);

    // Even with both flags off, the vertex and its batch are recorded.
    Bridge bridge = fresh_bridge(false, false);
    bridge.observe_preprojection_vertex(e);
    ASSERT_EQ(bridge.preprojection_vertices.size(), 1u);
    const Bridge::PreprojectionVertex& v = bridge.preprojection_vertices[0];
    EXPECT_EQ(v.origin, 2);
    EXPECT_EQ(v.loader_shift_valid, 1);
    EXPECT_EQ(v.loader_shift, 11);
    EXPECT_EQ(v.source, 3);
    EXPECT_EQ(v.transform_entry, 0x128u);
    EXPECT_EQ(v.source_address, 0x02010006u);
    EXPECT_EQ(v.candidate_model_root, 0x02010002u);
    EXPECT_EQ(v.model_vertex_count, 12);
    EXPECT_EQ(v.projected_vertex_address, 0x06003010u);
    EXPECT_EQ(v.loader_target, 0x12340u);
    EXPECT_EQ(v.matrix_address, 0x06004000u);
    EXPECT_EQ(v.scratch_address, 0x06004030u);
    EXPECT_EQ(v.context_address, 0x06005000u);
    EXPECT_EQ(v.x, -2);
    EXPECT_EQ(v.y, 3);
    EXPECT_EQ(v.z, -4);
    EXPECT_EQ(v.center_x, 160);
    EXPECT_EQ(v.center_y, 112);
    EXPECT_EQ(v.projection_scale, -5);
    EXPECT_TRUE(v.command02_opponent);
    EXPECT_EQ(v.command02_opponent_index, 4);
    EXPECT_EQ(v.command02_opponent_component, 2);
    EXPECT_EQ(v.command02_model_root, 0x06010000u);
    // The matrix words are read back as signed values, so 0xFFFF0000 + i comes out as -65536 + i.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(v.matrix[i], -65536 + i) << i;
    EXPECT_FALSE(v.has_projected_result);

    ASSERT_EQ(bridge.batches.size(), 1u);
    const Bridge::TransformBatch& b = bridge.batches[0];
    EXPECT_EQ(v.batch_id, b.stable_id);
    EXPECT_EQ(b.source_class, SourceClass::opponent_vehicle);
    EXPECT_EQ(b.origin, 2);
    EXPECT_EQ(b.loader_shift_valid, 1);
    EXPECT_EQ(b.loader_shift, 11);
    EXPECT_EQ(b.transform_entry, 0x128u);
    EXPECT_EQ(b.context, 0x06005000u);
    EXPECT_EQ(b.loader, 0x12340u);
    EXPECT_EQ(b.source_begin, 0x02010006u);
    // With a single vertex the batch begins and ends at the same source and slot.
    EXPECT_EQ(b.source_end, 0x02010006u);
    EXPECT_EQ(b.candidate_model_root, 0x02010002u);
    // A candidate root of a 12-vertex model is not taken as model_root while the batch holds one
    // vertex; the model root test shows the count must match.
    EXPECT_EQ(b.model_root, 0u);
    EXPECT_EQ(b.model_vertex_count, 12);
    EXPECT_EQ(b.projected_begin, 0x06003010u);
    EXPECT_EQ(b.projected_end, 0x06003010u);
    EXPECT_EQ(b.first_vertex, 0u);
    EXPECT_EQ(b.vertex_count, 1u);
    EXPECT_EQ(b.command02_opponent, 1);
    EXPECT_EQ(b.command02_opponent_index, 4);
    EXPECT_EQ(b.command02_opponent_component, 2);
    EXPECT_EQ(b.command02_model_root, 0x06010000u);
    // The batch keeps the matrix of its vertices; a changed matrix would have started a new batch.
    EXPECT_EQ(b.matrix, v.matrix);
}

// The second vertex follows a first vertex at index 0; each row says what differs about it.
TEST(RenderBridge, BatchContinuationRules) {
    // edit changes the second vertex, and continues says whether it should join the batch of
    // vertex 0.
    struct Case {
        const char* name;
        std::function<void(Native3dPreprojectionEvent&)> edit;
        bool continues;
    };
    // Source steps: the gap-4 row subtracts 2 from the normal step of 6, the gap-12 row adds 6,
    // and "same source again" gives a step of 0. Slot steps: the step-32 row adds 16 to the normal
    // 16, and the step-8 row subtracts 8. Only steps of exactly 6 and 16 continue. Class,
    // transform entry, loader target, candidate root and model count may all differ without
    // splitting the batch.
    const Case cases[] = {
        {"next vertex of the model", [](auto&) {}, true},
        {"other class, entry, loader and root",
         [](auto& e) {
             e.invocation_kind = 3;
             e.record_size = 7;
             e.routine_rom_source = 9;
             e.vertex_list_header_address = 0x1234;
             e.vertex_count = 5;
         },
         true},
        {"matrix change", [](auto& e) { e.matrix[11] += 1; }, false},
        {"source gap 4", [](auto& e) { e.vertex_address -= 2; }, false},
        {"source gap 12", [](auto& e) { e.vertex_address += 6; }, false},
        {"same source again", [](auto& e) { e.vertex_address -= 6; }, false},
        {"slot step 32", [](auto& e) { e.output_record_address += 16; }, false},
        {"slot step 8", [](auto& e) { e.output_record_address -= 8; }, false},
        {"other context", [](auto& e) { e.r14 += 0x40; }, false},
        {"other origin", [](auto& e) { e.present = 0; }, false},
        {"loader shift not recognised", [](auto& e) { e.loader_provenance = 0x0600; }, false},
        {"other loader shift", [](auto& e) { e.loader_provenance = 0x0B01; }, false},
        {"drawn for an opponent record", [](auto& e) { e.model_invocation_active = 1; }, false},
        {"other opponent record", [](auto& e) { e.model_ids = 0x0001; }, false},
        {"other opponent component", [](auto& e) { e.model_ids = 0x0100; }, false},
        {"other model given to the draw routine", [](auto& e) { e.model_address = 0x06010000; }, false},
    };
    // Each row gets its own fresh bridge, so no batch leaks from one case into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge = fresh_bridge(true, false);
        bridge.observe_preprojection_vertex(vertex_event(0));
        Native3dPreprojectionEvent second = vertex_event(1);
        c.edit(second);
        // continues_batch is asked before the second vertex is observed, and the batch count
        // afterwards must agree with its answer.
        EXPECT_EQ(bridge.continues_batch(bridge.batches.back(), second), c.continues);
        bridge.observe_preprojection_vertex(second);

        ASSERT_EQ(bridge.batches.size(), c.continues ? 1u : 2u);
        // transform_batches counts here because the bridge was made with statistics on.
        EXPECT_EQ(bridge.transform_batches, c.continues ? 1u : 2u);
        const Bridge::TransformBatch& last = bridge.batches.back();
        EXPECT_EQ(last.first_vertex, c.continues ? 0u : 1u);
        EXPECT_EQ(last.vertex_count, c.continues ? 2u : 1u);
        // Either way the newest batch ends at the second vertex. Its start stays at vertex 0 only
        // when the batch continued.
        EXPECT_EQ(last.source_end, second.vertex_address);
        EXPECT_EQ(last.projected_end, second.output_record_address);
        EXPECT_EQ(last.source_begin, c.continues ? kModel + 4 : second.vertex_address);
        // The second vertex carries the stable_id of the batch it ended up in, old or new.
        EXPECT_EQ(bridge.preprojection_vertices[1].batch_id, last.stable_id);
    }
}

// Steps are computed modulo 2^32. Source 0xFFFFFFFC + 6 wraps to 0x2 and slot 0xFFFFFFF8 + 16
// wraps to 0x8, and the second vertex still continues the batch.
TEST(RenderBridge, BatchAddressesWrapAt32Bits) {
    Bridge bridge = fresh_bridge(false, false);
    bridge.observe_preprojection_vertex(vertex_event(0, 0xFFFFFFFC, 0xFFFFFFF8));
    bridge.observe_preprojection_vertex(vertex_event(1, 0xFFFFFFFC, 0xFFFFFFF8));
    ASSERT_EQ(bridge.batches.size(), 1u);
    EXPECT_EQ(bridge.batches[0].source_end, 0x2u);
    EXPECT_EQ(bridge.batches[0].projected_end, 0x8u);
}

// model_root is the candidate root only while the batch's vertex count equals the model's count
// word. With count 3 it appears after the third vertex and is cleared by the fourth.
TEST(RenderBridge, ModelRootHoldsOnlyWhileTheBatchCoversTheModel) {
    struct Case {
        const char* name;
        std::uint32_t candidate;
        std::uint16_t count;
        std::array<std::uint32_t, 4> roots;  // model_root after each of four vertices
    };
    const Case cases[] = {
        {"count word 3", kModel, 3, {0, 0, kModel, 0}},
        {"count word 1", kModel, 1, {kModel, 0, 0, 0}},
        {"no candidate root", 0, 3, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge = fresh_bridge(false, false);
        // All four vertices continue one batch, so model_root is checked as that single batch
        // grows.
        for (std::uint32_t i = 0; i < 4; ++i) {
            Native3dPreprojectionEvent e = vertex_event(i);
            e.vertex_list_header_address = c.candidate;
            e.vertex_count = c.count;
            bridge.observe_preprojection_vertex(e);
            ASSERT_EQ(bridge.batches.size(), 1u);
            EXPECT_EQ(bridge.batches[0].model_root, c.roots[i]) << "after vertex " << i;
        }
    }
}

// invocation_kind 1 to 5 map to the five named classes; 0 and any value above 5 seen here (6 and
// 7) give unknown.
TEST(RenderBridge, SourceClassesAndTheirCounters) {
    Bridge bridge = fresh_bridge(true, false);
    const std::uint8_t proposed[] = {0, 1, 2, 3, 4, 5, 6, 7, 1};
    const SourceClass expected[] = {
        SourceClass::unknown,          SourceClass::track_world, SourceClass::player_vehicle,
        SourceClass::opponent_vehicle, SourceClass::auxiliary,   SourceClass::menu_preview_3d,
        SourceClass::unknown,          SourceClass::unknown,     SourceClass::track_world};
    for (std::size_t i = 0; i < std::size(proposed); ++i) {
        // Sources 0x100 apart break the step-6 rule, so each of the nine vertices opens its own
        // batch and gets counted.
        Native3dPreprojectionEvent e = vertex_event(0, 0x02020000 + 0x100 * static_cast<std::uint32_t>(i));
        e.invocation_kind = proposed[i];
        EXPECT_EQ(Bridge::classify_source(e), expected[i]) << int{proposed[i]};
        bridge.observe_preprojection_vertex(e);
        EXPECT_EQ(bridge.batches.back().source_class, expected[i]) << int{proposed[i]};
        // The vertex keeps the raw invocation_kind, while its batch keeps the derived class.
        EXPECT_EQ(bridge.preprojection_vertices.back().source, proposed[i]);
    }
    EXPECT_EQ(bridge.transform_batches, 9u);
    // Kind 1 appears twice, so track_world counts two batches.
    EXPECT_EQ(bridge.unknown_batches, 3u);  // 0, 6 and 7
    EXPECT_EQ(bridge.track_world_batches, 2u);
    EXPECT_EQ(bridge.player_vehicle_batches, 1u);
    EXPECT_EQ(bridge.opponent_vehicle_batches, 1u);
    EXPECT_EQ(bridge.auxiliary_batches, 1u);
    EXPECT_EQ(bridge.menu_preview_batches, 1u);
}

// Vertex 0 and vertex 2 both use kSlots, from two batches; vertex 1 uses kSlots + 16.
TEST(RenderBridge, ProjectionResultsFillTheNewestWaitingVertexOfTheirSlot) {
    Bridge bridge = fresh_bridge(true, false);
    // Two models drawn into the same output slots: the slot's vertex appears twice.
    bridge.observe_preprojection_vertex(vertex_event(0, 0x02020004));
    bridge.observe_preprojection_vertex(vertex_event(1, 0x02020004));
    // A source of 0x02030004 is not 6 bytes after vertex 1, so this vertex starts the second
    // batch.
    Native3dPreprojectionEvent known_scale = vertex_event(0, 0x02030004);
    known_scale.projection_scale = 0x1234;
    bridge.observe_preprojection_vertex(known_scale);
    ASSERT_EQ(bridge.batches.size(), 2u);

    const auto& v = bridge.preprojection_vertices;
    // The first result for kSlots goes to the newest vertex of that slot still without a result,
    // which is v[2], not v[0].
    bridge.observe_projection_result(result_for(kSlots, 0x50000, -3, 100, 0x777));
    EXPECT_FALSE(v[0].has_projected_result);
    ASSERT_TRUE(v[2].has_projected_result);
    EXPECT_EQ(v[2].view_x, -65536);
    EXPECT_EQ(v[2].view_y, 0x20000);
    EXPECT_EQ(v[2].view_z, 0x50000);
    EXPECT_EQ(v[2].screen_x, -3);
    EXPECT_EQ(v[2].screen_y, 100);
    EXPECT_EQ(v[2].projection_scale, 0x1234);  // a known scale stays

    // v[2] already has a result, so the next result for the same slot falls to v[0].
    bridge.observe_projection_result(result_for(kSlots, 0x60000, 7, -8, 0x777));
    ASSERT_TRUE(v[0].has_projected_result);
    EXPECT_EQ(v[0].view_z, 0x60000);
    EXPECT_EQ(v[0].screen_x, 7);
    EXPECT_EQ(v[0].screen_y, -8);
    EXPECT_EQ(v[0].projection_scale, 0x777);  // an unknown scale takes the result's
    EXPECT_EQ(v[2].view_z, 0x50000);

    // A third result for the slot and one for a slot nobody uses match nothing.
    const std::uint64_t digest = bridge.pre_fnv1a64;
    bridge.observe_projection_result(result_for(kSlots, 0x70000, 1, 1, 0x999));
    bridge.observe_projection_result(result_for(kSlots + 0x400, 0x70000, 1, 1, 0x999));
    EXPECT_EQ(v[0].view_z, 0x60000);
    EXPECT_EQ(v[2].view_z, 0x50000);
    EXPECT_FALSE(v[1].has_projected_result);
    EXPECT_EQ(bridge.pre_with_result, 2u);
    EXPECT_EQ(bridge.pre_fnv1a64, digest);

    // A zero result scale leaves an unknown vertex scale unknown.
    bridge.observe_projection_result(result_for(kSlots + 16, 0x80000, 2, 2, 0));
    EXPECT_TRUE(v[1].has_projected_result);
    EXPECT_EQ(v[1].projection_scale, 0);
}

// observe_projected_ring accepts only a non-null record of exactly 64 bytes. Anything else throws,
// and neither the list nor the counter records the attempt.
TEST(RenderBridge, RingRecordMustBeOneComplete64ByteRecord) {
    const std::vector<std::uint8_t> bytes(65, 0xAA);
    const Native3dBuilderVertexIdentity identity{};
    const struct {
        const char* name;
        const std::uint8_t* data;
        std::uint64_t length;
    } cases[] = {{"63 bytes", bytes.data(), 63}, {"65 bytes", bytes.data(), 65}, {"null record", nullptr, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge = fresh_bridge(true, true);
        // The expected text is compared with what error_text returns for the throwing call.
        EXPECT_EQ(testing::error_text<std::runtime_error>([&] {
                      bridge.observe_projected_ring(0x06008000, c.data, c.length, 0, 0, 0, 0, identity, nullptr, 0);
                  }),
                  "Native3dRenderBridge requires one complete 0x40-byte ring record");
        EXPECT_TRUE(bridge.ring_records.empty());
        EXPECT_EQ(bridge.records, 0u);
    }
}

// Builder words are kept only when at least 24 bytes arrive with a non-null pointer. Of 30 bytes,
// the first 24 are kept.
TEST(RenderBridge, RingRecordKeepsItsBytesBuilderWordsAndBank) {
    Bridge bridge = fresh_bridge(false, false);
    const auto bytes = ring_bytes(0x10);
    std::array<std::uint8_t, 30> builder{};
    for (std::size_t i = 0; i < builder.size(); ++i) builder[i] = static_cast<std::uint8_t>(0xC0 + i);
    Native3dBuilderVertexIdentity identity{};
    identity.valid = 1;
    identity.source[2] = 0x06003020;
    identity.vertex_count = 3;

    // Passes bank 3, which comes back as producer_bank 1. The bank 2 of the next call comes back
    // as 0.
    bridge.observe_projected_ring(0x06008000, bytes.data(), 64, 3, 0x0600F000, 0x2000, 0x3000, identity, builder.data(),
                                  builder.size());
    // 23 builder bytes are one short, so this record has no builder words.
    bridge.observe_projected_ring(0x06008040, bytes.data(), 64, 2, 0, 0, 0, identity, builder.data(), 23);
    // A null pointer with a length of 24 also gives no builder words.
    bridge.observe_projected_ring(0x06008080, bytes.data(), 64, 0, 0, 0, 0, identity, nullptr, 24);
    ASSERT_EQ(bridge.ring_records.size(), 3u);
    const Bridge::ProjectedRingRecord& r = bridge.ring_records[0];
    EXPECT_EQ(r.publication_index, 0u);
    EXPECT_EQ(r.address, 0x06008000u);
    EXPECT_EQ(r.producer_bank, 1);
    EXPECT_EQ(r.builder_source, 0x0600F000u);
    EXPECT_EQ(r.builder_return_pc, 0x2000u);
    EXPECT_EQ(r.builder_writer_pc, 0x3000u);
    EXPECT_EQ(r.identity.valid, 1);
    EXPECT_EQ(r.identity.source[2], 0x06003020u);
    EXPECT_TRUE(r.has_builder_words);
    EXPECT_EQ(r.builder_words[0], 0xC0);
    // Index 23 is the last of the 24 bytes kept from the 30 passed.
    EXPECT_EQ(r.builder_words[23], 0xC0 + 23);
    EXPECT_EQ(r.ring_record, bytes);
    EXPECT_EQ(bridge.ring_records[1].publication_index, 1u);
    EXPECT_EQ(bridge.ring_records[1].producer_bank, 0);
    EXPECT_FALSE(bridge.ring_records[1].has_builder_words);  // shorter than 24 bytes
    EXPECT_FALSE(bridge.ring_records[2].has_builder_words);  // no builder bytes at all
    // publication_index counts the records of the frame from 0, and last_ring_index holds the
    // newest one.
    EXPECT_EQ(bridge.last_ring_index, 2u);
}

// A ring write is linked only when it names the newest published record. Anything else gets index
// -1 and counts as unmatched.
TEST(RenderBridge, RasterWritesLinkOnlyToTheLatestRingRecord) {
    Bridge bridge = fresh_bridge(false, true);
    // No record has been published yet, so even a valid record address cannot be linked.
    bridge.observe_raster_write(raster_event(0x06008000, 0x04000100, 1));  // before any record
    publish(bridge, 0x06008000);
    bridge.observe_raster_write(raster_event(0x06008000, 0x04000101, 2));
    publish(bridge, 0x06008040);
    bridge.observe_raster_write(raster_event(0x06008040, 0x04000102, 3));
    // 0x06008000 is no longer the newest record once 0x06008040 is published.
    bridge.observe_raster_write(raster_event(0x06008000, 0x04000103, 4));  // an earlier record
    // Kind 0 sends this write to non_ring_writes and framebuffer_fills, not to ring_raster_writes.
    bridge.observe_raster_write(raster_event(0, 0x04000104, 5));           // a fill

    // The unmatched ring writes stay in the list with index -1; only the fill is kept out.
    ASSERT_EQ(bridge.ring_raster_writes.size(), 4u);
    const std::int32_t indices[] = {-1, 0, 1, -1};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(bridge.ring_raster_writes[i].ring_index, indices[i]) << i;
    EXPECT_EQ(bridge.raster_writes, 4u);
    // The two unmatched writes are the one before any record and the one naming the older record.
    EXPECT_EQ(bridge.raster_unmatched, 2u);

    const Bridge::RasterWrite& w = bridge.ring_raster_writes[1];
    EXPECT_EQ(w.record, 0x06008000u);
    EXPECT_EQ(w.address, 0x04000101u);
    EXPECT_EQ(w.writer_pc, 0xC0000100u);
    EXPECT_EQ(w.writer_pr, 0x06000200u);
    EXPECT_EQ(w.writer_r8, 8u);
    EXPECT_EQ(w.writer_r9, 9u);
    EXPECT_EQ(w.writer_r14, 0x06007000u);
    EXPECT_EQ(w.writer_r14_type, 0x22);
    EXPECT_EQ(w.producer_bank, 1);
    EXPECT_EQ(w.value, 2);

    ASSERT_EQ(bridge.non_ring_writes.size(), 1u);
    EXPECT_EQ(bridge.non_ring_writes[0].ring_index, -1);
    EXPECT_EQ(bridge.non_ring_writes[0].address, 0x04000104u);
    // The fill counts here and not in raster_writes, which stays at 4.
    EXPECT_EQ(bridge.non_ring_framebuffer_writes, 1u);
    ASSERT_EQ(bridge.framebuffer_fills.size(), 1u);
    const Bridge::FramebufferFill& f = bridge.framebuffer_fills[0];
    EXPECT_EQ(f.address, 0x04000104u);
    EXPECT_EQ(f.producer_bank, 1);
    EXPECT_EQ(f.writer_r14, 0x06007000u);
    EXPECT_EQ(f.value, 5);
}

// One frame of every kind of event, captured with each combination of the two flags.
TEST(RenderBridge, FlagsChooseWhatBeyondTheRenderersNeedsIsKept) {
    const RetailModelVertex vertices[] = {{1, 2, 3}};
    const RetailModelPrimitive primitives[] = {RetailModelPrimitive{}};
    const std::array<std::uint8_t, 24> words{};
    for (int flags = 0; flags < 4; ++flags) {
        const bool statistics = (flags & 1) != 0;
        const bool raster = (flags & 2) != 0;
        SCOPED_TRACE("statistics " + std::to_string(statistics) + ", raster " + std::to_string(raster));
        Bridge bridge = fresh_bridge(statistics, raster);
        bridge.observe_builder_input(0x0600F000, 0x2000, 0x3000, Native3dBuilderVertexIdentity{}, words.data(), 24);
        publish(bridge, 0x06008000);
        Native3dPreprojectionEvent e = vertex_event(0);
        e.x = 5;
        bridge.observe_preprojection_vertex(e);
        bridge.observe_projection_result(result_for(kSlots, 0x10000, 1, 1));
        bridge.observe_raster_write(raster_event(0x06008000, 0x04000000, 1));
        bridge.observe_raster_write(raster_event(0, 0x04000001, 2));
        // Snapshot of root 0x06020000 with one vertex and one primitive, which meets the rules for
        // being accepted.
        bridge.observe_dynamic_model_snapshot(0x06020000, 1, vertices, primitives, 0);

        // What the native renderer needs is always kept.
        EXPECT_EQ(bridge.ring_records.size(), 1u);
        EXPECT_EQ(bridge.preprojection_vertices.size(), 1u);
        EXPECT_TRUE(bridge.preprojection_vertices[0].has_projected_result);
        EXPECT_EQ(bridge.batches.size(), 1u);
        // Framebuffer fills are kept even with raster capture off; only the two raster write lists
        // depend on that flag.
        EXPECT_EQ(bridge.framebuffer_fills.size(), 1u);
        EXPECT_EQ(bridge.dynamic_models.size(), 1u);
        EXPECT_EQ(bridge.last_ring_index, 0u);

        EXPECT_EQ(bridge.builder_inputs.size(), statistics ? 1u : 0u);
        EXPECT_EQ(bridge.records, statistics ? 1u : 0u);
        EXPECT_EQ(bridge.first_address, statistics ? 0x06008000u : 0u);
        EXPECT_EQ(bridge.pre_vertices, statistics ? 1u : 0u);
        EXPECT_EQ(bridge.pre_with_result, statistics ? 1u : 0u);
        EXPECT_EQ(bridge.loader_shift6, statistics ? 1u : 0u);
        EXPECT_EQ(bridge.transform_batches, statistics ? 1u : 0u);
        EXPECT_EQ(bridge.unknown_batches, statistics ? 1u : 0u);
        EXPECT_EQ(bridge.first_pre_source, statistics ? kModel + 4 : 0u);
        // With statistics off the extremes keep their reset values, 0x7FFF and -32768.
        EXPECT_EQ(bridge.pre_min_x, statistics ? 5 : 0x7FFF);
        EXPECT_EQ(bridge.pre_max_x, statistics ? 5 : -32768);
        // With statistics off both digests stay at the FNV offset basis.
        EXPECT_EQ(bridge.fnv1a64 != Bridge::kFnvOffsetBasis, statistics);
        EXPECT_EQ(bridge.pre_fnv1a64 != Bridge::kFnvOffsetBasis, statistics);

        EXPECT_EQ(bridge.ring_raster_writes.size(), raster ? 1u : 0u);
        EXPECT_EQ(bridge.non_ring_writes.size(), raster ? 1u : 0u);
        EXPECT_EQ(bridge.raster_writes, raster ? 1u : 0u);
        EXPECT_EQ(bridge.non_ring_framebuffer_writes, raster ? 1u : 0u);
    }
}

// Fills every list and moves counters off zero, then checks that begin_frame(42) undoes it all.
TEST(RenderBridge, BeginFrameEmptiesTheListsAndResetsTheCounters) {
    Bridge bridge = fresh_bridge(true, true);
    const RetailModelVertex vertices[] = {{1, 2, 3}};
    const RetailModelPrimitive primitives[] = {RetailModelPrimitive{}};
    const std::array<std::uint8_t, 24> words{};
    bridge.observe_builder_input(1, 2, 3, Native3dBuilderVertexIdentity{}, words.data(), 24);
    publish(bridge, 0x06008000);
    Native3dPreprojectionEvent e = vertex_event(0);
    e.x = -7;
    e.loader_provenance = 0x0B01;
    bridge.observe_preprojection_vertex(e);
    bridge.observe_raster_write(raster_event(0x06008040, 0x04000000, 1));
    bridge.observe_raster_write(raster_event(0, 0x04000001, 2));
    bridge.observe_dynamic_model_snapshot(0x06020000, 1, vertices, primitives, 0);

    // The flags survive begin_frame; only per-frame data is reset.
    bridge.begin_frame(42);
    EXPECT_EQ(bridge.frame_id, 42u);
    EXPECT_TRUE(bridge.collect_statistics);
    EXPECT_TRUE(bridge.capture_raster_writes);
    // After the reset last_ring_index is all ones, the value that stands before the first
    // publication, whose index is 0.
    EXPECT_EQ(bridge.last_ring_index, 0xFFFFFFFFu);
    EXPECT_TRUE(bridge.builder_inputs.empty());
    EXPECT_TRUE(bridge.dynamic_models.empty());
    EXPECT_TRUE(bridge.ring_records.empty());
    EXPECT_TRUE(bridge.preprojection_vertices.empty());
    EXPECT_TRUE(bridge.batches.empty());
    EXPECT_TRUE(bridge.ring_raster_writes.empty());
    EXPECT_TRUE(bridge.non_ring_writes.empty());
    EXPECT_TRUE(bridge.framebuffer_fills.empty());
    const std::uint32_t counters[] = {
        bridge.records,
        bridge.first_address,
        bridge.last_address,
        bridge.pre_vertices,
        bridge.pre_with_result,
        bridge.loader_shift6,
        bridge.loader_shift11,
        bridge.first_pre_source,
        bridge.last_pre_source,
        bridge.first_pre_dst,
        bridge.last_pre_dst,
        bridge.transform_batches,
        bridge.track_world_batches,
        bridge.player_vehicle_batches,
        bridge.opponent_vehicle_batches,
        bridge.auxiliary_batches,
        bridge.menu_preview_batches,
        bridge.unknown_batches,
        bridge.raster_writes,
        bridge.non_ring_framebuffer_writes,
        bridge.raster_unmatched,
    };
    // Every counter, and the first and last addresses, return to zero.
    for (std::uint32_t counter : counters) EXPECT_EQ(counter, 0u);
    EXPECT_EQ(bridge.pre_min_x, 0x7FFF);
    EXPECT_EQ(bridge.pre_min_y, 0x7FFF);
    EXPECT_EQ(bridge.pre_min_z, 0x7FFF);
    EXPECT_EQ(bridge.pre_max_x, -32768);
    EXPECT_EQ(bridge.pre_max_y, -32768);
    EXPECT_EQ(bridge.pre_max_z, -32768);
    // Both digests restart from the FNV-1a 64 offset basis.
    EXPECT_EQ(bridge.fnv1a64, 0xcbf29ce484222325u);
    EXPECT_EQ(bridge.pre_fnv1a64, 0xcbf29ce484222325u);
}

// The three vertices continue one batch, and each counter and extreme is checked against values
// worked out from the inputs.
TEST(RenderBridge, PreprojectionStatistics) {
    Bridge bridge = fresh_bridge(true, false);
    const std::int16_t xs[] = {4, -9, 2};
    const std::uint16_t provenance[] = {0x0601, 0x0B01, 0x0600};  // shift 6, shift 11, not recognised
    for (std::uint32_t i = 0; i < 3; ++i) {
        Native3dPreprojectionEvent e = vertex_event(i);
        e.x = xs[i];
        // y is the negation of x, so the ys are -4, 9 and -2, giving a minimum of -4 and a maximum
        // of 9. z runs 0, 100, 200.
        e.y = static_cast<std::int16_t>(-xs[i]);
        e.z = static_cast<std::int16_t>(100 * i);
        e.loader_provenance = provenance[i];
        bridge.observe_preprojection_vertex(e);
    }
    EXPECT_EQ(bridge.pre_vertices, 3u);
    // Provenance 0x0600 counts toward neither shift counter.
    EXPECT_EQ(bridge.loader_shift6, 1u);
    EXPECT_EQ(bridge.loader_shift11, 1u);
    EXPECT_EQ(bridge.first_pre_source, kModel + 4);
    EXPECT_EQ(bridge.last_pre_source, kModel + 16);
    EXPECT_EQ(bridge.first_pre_dst, kSlots);
    EXPECT_EQ(bridge.last_pre_dst, kSlots + 32);
    EXPECT_EQ(bridge.pre_min_x, -9);
    EXPECT_EQ(bridge.pre_max_x, 4);
    EXPECT_EQ(bridge.pre_min_y, -4);
    EXPECT_EQ(bridge.pre_max_y, 9);
    EXPECT_EQ(bridge.pre_min_z, 0);
    EXPECT_EQ(bridge.pre_max_z, 200);
}

// Pins the exact digests and batch identity for one ring record, one vertex and one projection
// result, so any change to what is hashed or its order shows up here.
TEST(RenderBridge, DigestsAndBatchIdentityOfAFixedSequence) {
    Bridge bridge = fresh_bridge(true, false);
    std::array<std::uint8_t, 64> record{};
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i * 3);
    std::array<std::uint8_t, 24> builder{};
    for (std::size_t i = 0; i < builder.size(); ++i) builder[i] = static_cast<std::uint8_t>(i);
    Native3dBuilderVertexIdentity identity{};
    identity.valid = 1;
    identity.source[0] = 0x12345678;  // copied, not hashed
    bridge.observe_projected_ring(0x06001000, record.data(), 64, 3, 0x06002000, 0x1234, 0x5678, identity,
                                  builder.data(), 24);

    Native3dPreprojectionEvent e;
    e.present = 2;
    e.loader_provenance = 0x0601;
    e.invocation_kind = 1;
    e.record_size = 0x100;
    e.vertex_address = 0x02010006;
    e.vertex_list_header_address = 0x02010002;
    e.vertex_count = 3;
    e.output_record_address = 0x06003000;
    e.routine_rom_source = 0x2000;
    e.matrix_address = 0x06004000;
    e.r5 = 0x06004030;
    e.r14 = 0x06005000;
    e.x = -2;
    e.y = 3;
    e.z = -32768;
    e.center_x = 160;
    e.center_y = -1;
    e.projection_scale = -5;
    e.model_invocation_active = 1;
    e.model_ids = 0x0204;
    e.model_address = 0x06010000;
    for (int i = 0; i < 12; ++i) e.matrix[i] = static_cast<std::uint32_t>(i - 6);
    bridge.observe_preprojection_vertex(e);
    // Taken before the result, so the two values show that a matched result hashes its screen x
    // and y into pre_fnv1a64.
    const std::uint64_t pre_before_result = bridge.pre_fnv1a64;
    bridge.observe_projection_result(result_for(0x06003000, 0x10000, -3, 100));

    // Worked out by hand from the FNV-1a 64 rules: each value most significant byte first, narrow
    // values zero-extended to 32 bits (x -2 as 0x0000FFFE, the opponent flag as 1).
    //   ring:   address, builder source, identity valid byte (u32), bank byte 1, the 24 builder
    //           bytes 0..23, the 64 record bytes 3i
    //   vertex: origin 2, source, slot, shift valid 1, shift 6, matrix address, scratch, context,
    //           x, y, z, centre x, centre y, scale, the 12 matrix words -6..5; then screen x, y
    //   batch:  origin 2, context, 1, 6, first source, opponent 1, index 4, component 2, model root
    EXPECT_EQ(bridge.fnv1a64, 0x72ab0e5f7f4e4731u);
    EXPECT_EQ(pre_before_result, 0x22c4cb6bb3825cbbu);
    EXPECT_EQ(bridge.pre_fnv1a64, 0x2f846a83ef786857u);
    EXPECT_EQ(bridge.batches[0].stable_id, 0xe826731e5b65739bu);
    // stable_batch_id depends only on the event and the batch's first source address. Called
    // directly, it must equal the id stored on the batch and on its vertex.
    EXPECT_EQ(Bridge::stable_batch_id(e, 0x02010006), 0xe826731e5b65739bu);
    EXPECT_EQ(bridge.preprojection_vertices[0].batch_id, 0xe826731e5b65739bu);

    // The matrix and the class stay out of the identity; the first source address does not.
    Native3dPreprojectionEvent moved = e;
    moved.matrix[0] = 0x7FFF0000;
    moved.invocation_kind = 2;
    EXPECT_EQ(Bridge::stable_batch_id(moved, 0x02010006), 0xe826731e5b65739bu);
    EXPECT_NE(Bridge::stable_batch_id(e, 0x0201000C), 0xe826731e5b65739bu);
}

// hash_byte mixes in one byte; hash_u32 feeds four bytes, most significant first.
TEST(RenderBridge, HashSteps) {
    // FNV-1a 64 of "a" and of "abcd" are published check values; hash_u32 feeds the high byte first.
    EXPECT_EQ(Bridge::hash_byte(Bridge::kFnvOffsetBasis, 'a'), 0xaf63dc4c8601ec8cu);
    EXPECT_EQ(Bridge::hash_u32(Bridge::kFnvOffsetBasis, 0x61626364u), 0xfc179f83ee0724ddu);
}

// A snapshot needs a non-zero root, a non-zero count, at least one primitive and exactly count
// vertices. Each refused case breaks one of these.
TEST(RenderBridge, SnapshotsAreTakenOncePerModelAndRefusedWhenInconsistent) {
    const std::vector<RetailModelVertex> three = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    RetailModelPrimitive triangle;
    triangle.count = 3;
    triangle.indices = {0, 16, 32, 0};
    const std::vector<RetailModelPrimitive> primitives = {triangle};
    const struct {
        const char* name;
        std::uint32_t root;
        std::uint16_t count;
        std::span<const RetailModelVertex> vertices;
        std::span<const RetailModelPrimitive> primitives;
    } refused[] = {
        {"zero count", 0x06020000, 0, {}, primitives},
        {"no primitives", 0x06020000, 3, three, {}},
        {"zero root", 0, 3, three, primitives},
        {"fewer vertices than the count", 0x06020000, 4, three, primitives},
        {"more vertices than the count", 0x06020000, 2, three, primitives},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Bridge bridge = fresh_bridge(false, false);
        bridge.observe_dynamic_model_snapshot(c.root, c.count, c.vertices, c.primitives, 0);
        EXPECT_TRUE(bridge.dynamic_models.empty());
    }

    Bridge bridge = fresh_bridge(false, false);
    // This snapshot keeps its first vertices; later offers for the same root do not replace them.
    bridge.observe_dynamic_model_snapshot(0x06020000, 3, three, primitives, 0);
    ASSERT_EQ(bridge.dynamic_models.size(), 1u);
    // A second offer of the same root fills only a missing detail link; the first copy stays.
    const std::vector<RetailModelVertex> other = {{9, 9, 9}, {9, 9, 9}, {9, 9, 9}};
    // The snapshot has no detail root yet, so 0x06021000 fills it. The other vertices are ignored.
    bridge.observe_dynamic_model_snapshot(0x06020000, 3, other, primitives, 0x06021000);
    // The detail root is already set, so 0x06022000 does not replace it.
    bridge.observe_dynamic_model_snapshot(0x06020000, 3, other, primitives, 0x06022000);
    ASSERT_EQ(bridge.dynamic_models.size(), 1u);
    const Bridge::DynamicModelSnapshot& s = bridge.dynamic_models[0];
    EXPECT_EQ(s.model_root, 0x06020000u);
    EXPECT_EQ(s.detail_model_root, 0x06021000u);
    EXPECT_EQ(s.vertex_count, 3);
    EXPECT_EQ(s.vertices, three);
    EXPECT_EQ(s.primitives, primitives);
    EXPECT_TRUE(s.parts.empty());

    // A different root adds a second snapshot, even with the same vertex values.
    bridge.observe_dynamic_model_snapshot(0x06030000, 3, other, primitives, 0);
    EXPECT_EQ(bridge.dynamic_models.size(), 2u);
}

// A non-zero detail root replaces the known one, a zero root keeps it, a non-empty parts list
// replaces the parts, and an empty list keeps them. A root with no snapshot changes nothing.
TEST(RenderBridge, DetailLinksReplacePartsOnlyWithANonEmptyList) {
    const std::vector<RetailModelVertex> one = {{1, 2, 3}};
    const std::vector<RetailModelPrimitive> primitives = {RetailModelPrimitive{}};
    Bridge bridge = fresh_bridge(false, false);
    bridge.observe_dynamic_model_snapshot(0x06020000, 1, one, primitives, 0x06021000);
    const Bridge::DynamicModelSnapshot& s = bridge.dynamic_models[0];

    const std::vector<Bridge::OpponentModelPart> parts = {{0x06024000, 1, -2, 3}, {0x06025000, -4, 5, -6}};
    // Two parts, each a model address with x, y and z offsets.
    bridge.link_dynamic_model_detail(0x06020000, 0, parts);
    EXPECT_EQ(s.detail_model_root, 0x06021000u);  // a zero link keeps the known one
    ASSERT_EQ(s.parts.size(), 2u);
    EXPECT_EQ(s.parts[1].model_address, 0x06025000u);
    EXPECT_EQ(s.parts[1].offset_x, -4);
    EXPECT_EQ(s.parts[1].offset_y, 5);
    EXPECT_EQ(s.parts[1].offset_z, -6);

    // The non-zero root replaces 0x06021000 even though one was already linked, unlike a repeated
    // snapshot offer.
    bridge.link_dynamic_model_detail(0x06020000, 0x06023000, {});
    EXPECT_EQ(s.detail_model_root, 0x06023000u);
    EXPECT_EQ(s.parts.size(), 2u);  // an empty list leaves the parts

    const std::vector<Bridge::OpponentModelPart> single = {{0x06026000, 0, 0, 0}};
    bridge.link_dynamic_model_detail(0x06020000, 0, single);
    ASSERT_EQ(s.parts.size(), 1u);
    EXPECT_EQ(s.parts[0].model_address, 0x06026000u);

    // Root 0x06020002 has no snapshot, so neither the count nor the known detail root changes.
    bridge.link_dynamic_model_detail(0x06020002, 0x06029000, parts);  // no snapshot of this root
    EXPECT_EQ(bridge.dynamic_models.size(), 1u);
    EXPECT_EQ(s.detail_model_root, 0x06023000u);
}

}  // namespace
}  // namespace tolmo
