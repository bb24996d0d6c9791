#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/byte_order.hpp"
#include "machine/aot_sh2_bus.hpp"
#include "retail/retail_car_asset.hpp"

namespace tolmo {

// Per-frame capture of the game's SH-2 3D pipeline. The SH-2 bus and the built-in SH-2 routines
// raise observation events while the game's SH-2 code runs; the scene runtime's hooks hand them to
// the bridge, which keeps them as plain records for the readers that run after the frame's SH-2
// work: the scene reconstruction, the owner map, the frame step and the visibility extension.
//
// The bus's records carry the bus's own field names; each is mapped onto the bridge's names in one
// place, where the bridge takes it (`preprojection_vertex`, `observe_projection_result`,
// `raster_write`).
//
// No constructor of its own: the owner value-initialises it, sets the two capture flags and calls
// `begin_frame` before every frame. Written on the driver's thread only, no lock; readers use the
// lists between the end of a frame's capture and the next `begin_frame`.
class Native3dRenderBridge {
public:
    // Class of a captured primitive. Capture never produces screen_world_fill; the scene
    // reconstruction assigns it to screen fills.
    enum class SourceClass : std::uint8_t {
        unknown = 0,
        track_world = 1,
        player_vehicle = 2,
        opponent_vehicle = 3,
        auxiliary = 4,
        menu_preview_3d = 5,
        screen_world_fill = 6,
    };

    static constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
    static constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
    static constexpr std::uint32_t kNoRingRecord = 0xFFFFFFFFu;
    static constexpr std::uint64_t kRingRecordSize = 64;
    static constexpr std::uint64_t kBuilderWordsSize = 24;

    // One display-ring record as the game published it.
    struct ProjectedRingRecord {
        std::uint32_t publication_index = 0;  // ring records before it this frame
        std::uint32_t address = 0;            // guest address of the 64-byte record
        std::uint8_t producer_bank = 0;       // framebuffer bank being drawn
        std::uint32_t builder_source = 0;     // vertex-builder slot the record was built from
        std::uint32_t builder_return_pc = 0;
        std::uint32_t builder_writer_pc = 0;
        Native3dBuilderVertexIdentity identity{};
        std::array<std::uint8_t, kBuilderWordsSize> builder_words{};
        bool has_builder_words = false;
        std::array<std::uint8_t, kRingRecordSize> ring_record{};  // guest (big-endian) bytes

        // Signed word i (in host order) of the ring record and of the builder words.
        std::int16_t ring_word(std::size_t i) const { return load_be_s16(ring_record.data() + 2 * i); }
        std::int16_t builder_word(std::size_t i) const { return load_be_s16(builder_words.data() + 2 * i); }
    };

    // One builder input (kept only with statistics; nothing reads it but `begin_frame`).
    struct BuilderInputRecord {
        std::uint32_t index = 0;
        std::uint32_t builder_source = 0;
        std::uint32_t builder_return_pc = 0;
        std::uint32_t builder_writer_pc = 0;
        Native3dBuilderVertexIdentity identity{};
        std::array<std::uint8_t, kBuilderWordsSize> builder_words{};
    };

    // One model vertex just before the game projected it: the preprojection event under the
    // bridge's names (with the class the hook settled in `source`), then the projection result the
    // game stored for it and the batch it joined.
    struct PreprojectionVertex {
        std::uint8_t origin = 0;  // 1 the game's on-chip loader, 0 or 2 the built-in command-02 loader
        std::uint8_t loader_shift_valid = 0;
        std::uint8_t loader_shift = 0;  // total left shift of a loaded word (6 and 11 occur)
        std::uint8_t source = 0;        // proposed SourceClass, 0 when the raiser did not know
        std::uint32_t transform_entry = 0;
        std::uint32_t source_address = 0;        // three big-endian s16
        std::uint32_t candidate_model_root = 0;  // source_address - 4 when a vertex count sits there
        std::uint16_t model_vertex_count = 0;
        std::uint32_t projected_vertex_address = 0;  // output slot; 16 bytes per vertex
        std::uint32_t loader_target = 0;
        std::uint32_t matrix_address = 0;
        std::uint32_t scratch_address = 0;
        std::uint32_t context_address = 0;
        std::int16_t x = 0;
        std::int16_t y = 0;
        std::int16_t z = 0;
        std::int16_t center_x = 0;
        std::int16_t center_y = 0;
        std::int32_t projection_scale = 0;  // 0 when unknown
        bool command02_opponent = false;
        std::uint8_t command02_opponent_index = 0;      // 0..14, 255 none
        std::uint8_t command02_opponent_component = 0;  // 0..2, 255 none
        std::uint32_t command02_model_root = 0;
        std::array<std::int32_t, 12> matrix{};  // 16.16, in the word order of Sh2Matrix3x4
        bool has_projected_result = false;
        std::int32_t view_x = 0;
        std::int32_t view_y = 0;
        std::int32_t view_z = 0;
        std::int16_t screen_x = 0;
        std::int16_t screen_y = 0;
        std::uint64_t batch_id = 0;  // stable_id of the batch it joined
    };

    // A run of consecutive vertices captured under one transform.
    struct TransformBatch {
        std::uint64_t stable_id = 0;  // the same model drawn from the same place keeps it across frames
        SourceClass source_class = SourceClass::unknown;
        std::uint8_t origin = 0;
        std::uint8_t loader_shift_valid = 0;
        std::uint8_t loader_shift = 0;
        std::uint32_t transform_entry = 0;
        std::uint32_t context = 0;
        std::uint32_t loader = 0;
        std::uint32_t source_begin = 0;
        std::uint32_t source_end = 0;  // source_address of the latest vertex
        std::uint32_t candidate_model_root = 0;
        std::uint32_t model_root = 0;  // candidate_model_root while the batch holds exactly the model
        std::uint16_t model_vertex_count = 0;
        std::uint32_t projected_begin = 0;
        std::uint32_t projected_end = 0;
        std::uint32_t first_vertex = 0;  // index in preprojection_vertices
        std::uint32_t vertex_count = 0;
        std::uint8_t command02_opponent = 0;
        std::uint8_t command02_opponent_index = 0;
        std::uint8_t command02_opponent_component = 0;
        std::uint32_t command02_model_root = 0;
        std::array<std::int32_t, 12> matrix{};
    };

    // A part of an opponent car placed relative to its body.
    struct OpponentModelPart {
        std::uint32_t model_address = 0;  // SDRAM address of the part's model
        std::int32_t offset_x = 0;
        std::int32_t offset_y = 0;
        std::int32_t offset_z = 0;
    };

    // This frame's copy of a model the game keeps in SH-2 SDRAM.
    struct DynamicModelSnapshot {
        std::uint32_t model_root = 0;
        std::uint32_t detail_model_root = 0;  // next more detailed version, 0 when none
        std::vector<OpponentModelPart> parts;
        std::uint16_t vertex_count = 0;
        std::vector<RetailModelVertex> vertices;
        std::vector<RetailModelPrimitive> primitives;
    };

    // One framebuffer store of the game's rasterizer.
    struct RasterWrite {
        std::uint32_t record = 0;  // ring record being rasterized, 0 outside ring rasterization
        std::uint32_t address = 0;
        std::uint32_t writer_pc = 0;
        std::uint32_t writer_pr = 0;
        std::uint32_t writer_r8 = 0;
        std::uint32_t writer_r9 = 0;
        std::uint32_t writer_r14 = 0;
        std::uint8_t writer_r14_type = 0;
        std::uint8_t producer_bank = 0;
        std::uint8_t value = 0;
        std::int32_t ring_index = -1;  // publication_index of its ring record, -1 when none
    };

    // A framebuffer store outside ring rasterization (a screen fill).
    struct FramebufferFill {
        std::uint32_t address = 0;
        std::uint8_t producer_bank = 0;
        std::uint32_t writer_r14 = 0;
        std::uint8_t value = 0;
    };

    std::uint64_t frame_id = 0;
    // Statistics (kept only with collect_statistics).
    std::uint32_t records = 0;
    std::uint32_t first_address = 0;
    std::uint32_t last_address = 0;
    std::uint64_t fnv1a64 = 0;
    std::uint32_t pre_vertices = 0;
    std::uint32_t pre_with_result = 0;
    std::uint32_t loader_shift6 = 0;
    std::uint32_t loader_shift11 = 0;
    std::uint32_t first_pre_source = 0;
    std::uint32_t last_pre_source = 0;
    std::uint32_t first_pre_dst = 0;
    std::uint32_t last_pre_dst = 0;
    std::int16_t pre_min_x = 0;
    std::int16_t pre_max_x = 0;
    std::int16_t pre_min_y = 0;
    std::int16_t pre_max_y = 0;
    std::int16_t pre_min_z = 0;
    std::int16_t pre_max_z = 0;
    std::uint64_t pre_fnv1a64 = 0;
    std::uint32_t transform_batches = 0;
    std::uint32_t track_world_batches = 0;
    std::uint32_t player_vehicle_batches = 0;
    std::uint32_t opponent_vehicle_batches = 0;
    std::uint32_t auxiliary_batches = 0;
    std::uint32_t menu_preview_batches = 0;
    std::uint32_t unknown_batches = 0;
    // Raster counters (kept only with capture_raster_writes).
    std::uint32_t raster_writes = 0;
    std::uint32_t non_ring_framebuffer_writes = 0;
    std::uint32_t raster_unmatched = 0;
    std::vector<BuilderInputRecord> builder_inputs;  // statistics
    std::vector<DynamicModelSnapshot> dynamic_models;
    std::vector<ProjectedRingRecord> ring_records;
    std::vector<PreprojectionVertex> preprojection_vertices;
    std::vector<TransformBatch> batches;
    std::vector<RasterWrite> ring_raster_writes;  // capture_raster_writes
    std::vector<RasterWrite> non_ring_writes;     // capture_raster_writes
    std::vector<FramebufferFill> framebuffer_fills;
    bool capture_raster_writes = false;
    bool collect_statistics = false;
    std::uint32_t last_ring_index = 0;  // kNoRingRecord when the frame has none yet

    // Starts a frame: empties every list, resets counters, bounds and digests; leaves the flags.
    void begin_frame(std::uint64_t id);

    // A published ring record. Throws std::runtime_error unless `record` holds exactly 64 bytes.
    void observe_projected_ring(std::uint32_t ring_address, const std::uint8_t* record, std::uint64_t length,
                                std::uint8_t bank, std::uint32_t builder_source, std::uint32_t builder_return_pc,
                                std::uint32_t builder_writer_pc, const Native3dBuilderVertexIdentity& identity,
                                const std::uint8_t* builder_words, std::uint64_t builder_length);
    void observe_builder_input(std::uint32_t builder_source, std::uint32_t builder_return_pc,
                               std::uint32_t builder_writer_pc, const Native3dBuilderVertexIdentity& identity,
                               const std::uint8_t* builder_words, std::uint64_t builder_length);

    void observe_preprojection_vertex(const Native3dPreprojectionEvent& event);
    // Batching rules on the bus's event; each maps it once and applies the rule to the mapped vertex.
    bool continues_batch(const TransformBatch& batch, const Native3dPreprojectionEvent& event) const;
    void start_batch(const Native3dPreprojectionEvent& event);
    static SourceClass classify_source(const Native3dPreprojectionEvent& event);
    static std::uint64_t stable_batch_id(const Native3dPreprojectionEvent& event, std::uint32_t first_source_address);
    // The same rules on a vertex already under the bridge's names.
    bool continues_batch(const TransformBatch& batch, const PreprojectionVertex& vertex) const;
    void start_batch(const PreprojectionVertex& vertex);
    static SourceClass classify_source(const PreprojectionVertex& vertex);
    static std::uint64_t stable_batch_id(const PreprojectionVertex& vertex, std::uint32_t first_source_address);
    // The bus's preprojection event under the bridge's names, without a projection result.
    static PreprojectionVertex preprojection_vertex(const Native3dPreprojectionEvent& event);

    // Attaches a projection result to the newest vertex of its slot still waiting for one.
    void observe_projection_result(const Native3dProjectionResultEvent& result);

    void observe_raster_write(const Native3dRasterWriteEvent& event);
    // The bus's raster-write event under the bridge's names, not yet linked to a ring record.
    static RasterWrite raster_write(const Native3dRasterWriteEvent& event);

    // Keeps a copy of a live model, at most once per model and frame; inconsistent offers are dropped.
    void observe_dynamic_model_snapshot(std::uint32_t model_root, std::uint16_t vertex_count,
                                        std::span<const RetailModelVertex> vertices,
                                        std::span<const RetailModelPrimitive> primitives,
                                        std::uint32_t detail_model_root);
    void link_dynamic_model_detail(std::uint32_t model_root, std::uint32_t detail_model_root,
                                   std::span<const OpponentModelPart> parts);

    // "unknown" for values outside the enumeration.
    static std::string_view source_class_name(SourceClass source);

    // FNV-1a 64 steps; multi-byte values go most significant byte first.
    static constexpr std::uint64_t hash_byte(std::uint64_t h, std::uint8_t b) { return (h ^ b) * kFnvPrime; }
    static constexpr std::uint64_t hash_u32(std::uint64_t h, std::uint32_t v) {
        h = hash_byte(h, static_cast<std::uint8_t>(v >> 24));
        h = hash_byte(h, static_cast<std::uint8_t>(v >> 16));
        h = hash_byte(h, static_cast<std::uint8_t>(v >> 8));
        return hash_byte(h, static_cast<std::uint8_t>(v));
    }
};

}  // namespace tolmo
