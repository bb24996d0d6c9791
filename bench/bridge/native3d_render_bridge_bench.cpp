// The render bridge sees every vertex, ring record and framebuffer store of a frame while the game's
// SH-2 code runs: one busy race frame of 4 000 model vertices in 300 transform batches, each followed
// by its projection result, then 800 ring records of 25 rasterizer stores each (20 000 writes).
// Argument: 0 with both capture flags off (the native renderer alone), 1 with full observation.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "bridge/native3d_render_bridge.hpp"

namespace {

using tolmo::Native3dRenderBridge;

// 4000 vertices are spread over 300 batches, and 800 ring records of 25 writes each make 20000
// raster writes.
constexpr int kVertices = 4000;
constexpr int kBatches = 300;
constexpr int kRingRecords = 800;
constexpr int kWritesPerRecord = 25;

struct Frame {
    std::vector<tolmo::Native3dPreprojectionEvent> vertices;
    std::vector<tolmo::Native3dProjectionResultEvent> results;
    std::vector<std::array<std::uint8_t, 64>> records;
    std::vector<tolmo::Native3dRasterWriteEvent> writes;
    std::array<std::uint8_t, 24> builder_words{};
    tolmo::Native3dBuilderVertexIdentity identity{};
};

// All events are built once before timing, so the loop measures only the bridge's observe calls.
Frame race_frame() {
    Frame f;
    int made = 0;
    for (int b = 0; b < kBatches; ++b) {
        // 100 batches of 14 vertices and 200 of 13.
        const int count =
            b < kVertices - kBatches * (kVertices / kBatches) ? kVertices / kBatches + 1 : kVertices / kBatches;
        // Batch models sit 0x400 apart, so batch 2's header is at 0x02100800. Vertex i lies 4 + 6i
        // bytes past its header.
        const std::uint32_t model = 0x02100000u + 0x400u * static_cast<std::uint32_t>(b);
        for (int i = 0; i < count; ++i, ++made) {
            tolmo::Native3dPreprojectionEvent e;
            // Every third batch gets present 1 and the rest 2. The invocation kind cycles through
            // 0 to 3.
            e.present = b % 3 == 0 ? 1 : 2;
            e.loader_provenance = 0x0601;
            e.invocation_kind = static_cast<std::uint8_t>(b % 4);
            e.vertex_address = model + 4 + 6u * static_cast<std::uint32_t>(i);
            e.vertex_list_header_address = model;
            e.vertex_count = static_cast<std::uint16_t>(count);
            // Output records are 16 bytes apart and restart at 0x06030000 in each batch. The
            // result event copies the vertex's address so the two can be paired.
            e.output_record_address = 0x06030000u + 16u * static_cast<std::uint32_t>(i);
            e.matrix_address = 0x06004000u;
            e.r5 = 0x06004030u;
            e.r14 = 0x06005000u;
            // Coordinates come from the running vertex count, so each vertex differs. Vertex 1000
            // gets x -2000, y 3000 and z -1000.
            e.x = static_cast<std::int16_t>(made * 7 - 9000);
            e.y = static_cast<std::int16_t>(made * 3);
            e.z = static_cast<std::int16_t>(-made);
            for (int w = 0; w < 12; ++w) e.matrix[w] = 0x10000u * static_cast<std::uint32_t>(b + w);
            f.vertices.push_back(e);

            tolmo::Native3dProjectionResultEvent r;
            r.output_record_address = e.output_record_address;
            r.words[0] = static_cast<std::uint32_t>(made) << 12;
            r.words[1] = static_cast<std::uint32_t>(made) << 10;
            r.words[2] = 0x80000u + static_cast<std::uint32_t>(made);
            r.pending_value = 0x01000000u;
            // The upper half holds made & 0xFF and the lower half made & 0x1FF. For made 300 this
            // is 44 << 16 | 300.
            r.screen_halfwords =
                static_cast<std::uint32_t>(made & 0xFF) << 16 | static_cast<std::uint32_t>(made & 0x1FF);
            f.results.push_back(r);
        }
    }
    for (int k = 0; k < kRingRecords; ++k) {
        std::array<std::uint8_t, 64> record{};
        // Byte i of record k is (k + i) truncated to 8 bits.
        for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(k + i);
        f.records.push_back(record);
        // Ring addresses cycle through 64 slots of 64 bytes. The slot address is stored in each
        // write's kind field, and the timed loop reads it back from there.
        const std::uint32_t address = 0x06020000u + 64u * static_cast<std::uint32_t>(k % 64);
        for (int w = 0; w < kWritesPerRecord; ++w) {
            tolmo::Native3dRasterWriteEvent e;
            e.kind = address;
            // Write addresses step by 97 per record plus the write's index, so 0x04000200 + k * 97
            // + w.
            e.address = 0x04000200u + static_cast<std::uint32_t>(k * 97 + w);
            e.writer_pc = 0xC0000120u;
            e.r14 = 0x06007000u;
            e.bank = 1;
            e.value = static_cast<std::uint8_t>(k);
            f.writes.push_back(e);
        }
    }
    // Only the valid flag is set, and the identity's other fields stay zero.
    f.identity.valid = 1;
    return f;
}

void BM_RenderBridgeFrame(benchmark::State& state) {
    const Frame frame = race_frame();
    Native3dRenderBridge bridge{};
    // One argument drives both capture flags: 0 turns statistics and raster capture off, and 1
    // turns both on.
    bridge.collect_statistics = state.range(0) != 0;
    bridge.capture_raster_writes = state.range(0) != 0;
    std::uint64_t frame_id = 0;
    for (auto _ : state) {
        // The frame id grows each iteration, so each iteration opens a new frame.
        bridge.begin_frame(++frame_id);
        // Each vertex is followed directly by its projection result, in the order the two vectors
        // were built.
        for (std::size_t i = 0; i < frame.vertices.size(); ++i) {
            bridge.observe_preprojection_vertex(frame.vertices[i]);
            bridge.observe_projection_result(frame.results[i]);
        }
        for (int k = 0; k < kRingRecords; ++k) {
            // The record's ring address is taken from the kind field of the first of its 25
            // writes.
            const std::uint32_t address = frame.writes[static_cast<std::size_t>(k) * kWritesPerRecord].kind;
            // For each record, the builder input comes before the projected ring record, and that
            // record's 25 raster writes follow.
            bridge.observe_builder_input(0x0600F000u, 0x06000300u, 0x06000400u, frame.identity,
                                         frame.builder_words.data(), frame.builder_words.size());
            bridge.observe_projected_ring(address, frame.records[static_cast<std::size_t>(k)].data(), 64, 1,
                                          0x0600F000u, 0x06000300u, 0x06000400u, frame.identity,
                                          frame.builder_words.data(), frame.builder_words.size());
            for (int w = 0; w < kWritesPerRecord; ++w) {
                bridge.observe_raster_write(frame.writes[static_cast<std::size_t>(k) * kWritesPerRecord + w]);
            }
        }
        benchmark::DoNotOptimize(bridge.batches.data());
        benchmark::ClobberMemory();
    }
    // This check runs once, after the loop, on the last frame. A batch or vertex count other than
    // 300 and 4000 marks the run as failed.
    if (bridge.batches.size() != kBatches || bridge.preprojection_vertices.size() != kVertices) {
        state.SkipWithError("frame did not form the intended batches");
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // One iteration counts 2·4000 + 2·800 + 800·25 = 29600 observed items.
    state.SetItemsProcessed(state.iterations() * (2 * kVertices + 2 * kRingRecords + kRingRecords * kWritesPerRecord));
}
BENCHMARK(BM_RenderBridgeFrame)->ArgName("observe")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
