/*
 * Collects, frame by frame, what the guest's SH-2 render pipeline reports through the bus:
 * projected ring records, builder inputs, per-vertex preprojection events, projection results,
 * raster writes, framebuffer fills and dynamic model snapshots. begin_frame must run before each
 * frame's events, because every list and counter is cumulative until it empties them.
 * Preprojection vertices are appended in arrival order and grouped into transform batches: a
 * vertex joins the last batch only when it carries the same provenance and matrix and sits one
 * stride past the batch's end. Later projection results and raster writes are matched back to
 * those vertices and to the latest ring record. collect_statistics gates counts, address ranges
 * and two running FNV-1a digests, one over ring records and one over preprojection vertices;
 * capture_raster_writes gates the per-write records.
 */
#include "bridge/native3d_render_bridge.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tolmo {

namespace {

// Narrow values enter a digest zero-extended to 32 bits.
constexpr std::uint32_t widen(std::int16_t v) {
    // Goes through uint16 so a negative value is not sign-extended: -1 becomes 0xFFFF (65535), not
    // 0xFFFFFFFF, and the digest sees only the 16 stored bits.
    return static_cast<std::uint16_t>(v);
}

}  // namespace

std::string_view Native3dRenderBridge::source_class_name(SourceClass source) {
    static constexpr std::array<std::string_view, 7> kNames{
        "unknown",   "track_world",     "player_vehicle",    "opponent_vehicle",
        "auxiliary", "menu_preview_3d", "screen_world_fill",
    };
    const auto index = static_cast<std::size_t>(source);
    // Any enum value past the table, for example 7, is named "unknown" rather than read out of
    // bounds.
    return index < kNames.size() ? kNames[index] : kNames[0];
}

void Native3dRenderBridge::begin_frame(std::uint64_t id) {
    // clear() keeps the lists' capacity, so a steady frame allocates nothing after the first.
    builder_inputs.clear();
    dynamic_models.clear();
    ring_records.clear();
    preprojection_vertices.clear();
    batches.clear();
    ring_raster_writes.clear();
    non_ring_writes.clear();
    framebuffer_fills.clear();
    frame_id = id;
    // With ring_records emptied, raster writes match nothing until observe_projected_ring stores
    // this frame's first record.
    last_ring_index = kNoRingRecord;
    records = 0;
    first_address = 0;
    last_address = 0;
    pre_vertices = 0;
    pre_with_result = 0;
    loader_shift6 = 0;
    loader_shift11 = 0;
    first_pre_source = 0;
    last_pre_source = 0;
    first_pre_dst = 0;
    last_pre_dst = 0;
    transform_batches = 0;
    track_world_batches = 0;
    player_vehicle_batches = 0;
    opponent_vehicle_batches = 0;
    auxiliary_batches = 0;
    menu_preview_batches = 0;
    unknown_batches = 0;
    raster_writes = 0;
    non_ring_framebuffer_writes = 0;
    raster_unmatched = 0;
    // Min starts at the int16 maximum and max at the int16 minimum, so the first vertex sets both;
    // a frame with no vertices leaves min above max.
    pre_min_x = pre_min_y = pre_min_z = 0x7FFF;
    pre_max_x = pre_max_y = pre_max_z = -32768;
    fnv1a64 = kFnvOffsetBasis;
    pre_fnv1a64 = kFnvOffsetBasis;
}

void Native3dRenderBridge::observe_projected_ring(std::uint32_t ring_address, const std::uint8_t* record,
                                                  std::uint64_t length, std::uint8_t bank, std::uint32_t builder_source,
                                                  std::uint32_t builder_return_pc, std::uint32_t builder_writer_pc,
                                                  const Native3dBuilderVertexIdentity& identity,
                                                  const std::uint8_t* builder_words, std::uint64_t builder_length) {
    // The ring record is required and must be exactly kRingRecordSize bytes; the builder words
    // further down are optional.
    if (record == nullptr || length != kRingRecordSize) {
        throw std::runtime_error("Native3dRenderBridge requires one complete 0x40-byte ring record");
    }
    ProjectedRingRecord& ring = ring_records.emplace_back();
    // The publication index is the record's position in ring_records, starting at 0; raster writes
    // refer to records by this index.
    ring.publication_index = static_cast<std::uint32_t>(ring_records.size() - 1);
    ring.address = ring_address;
    // Only the bank's low bit is kept, so a bank of 3 is stored as 1.
    ring.producer_bank = bank & 1u;
    ring.builder_source = builder_source;
    ring.builder_return_pc = builder_return_pc;
    ring.builder_writer_pc = builder_writer_pc;
    ring.identity = identity;
    // Builder words shorter than kBuilderWordsSize are not copied, leaving has_builder_words
    // false, so they also stay out of the digest below.
    if (builder_words != nullptr && builder_length >= kBuilderWordsSize) {
        std::memcpy(ring.builder_words.data(), builder_words, kBuilderWordsSize);
        ring.has_builder_words = true;
    }
    std::memcpy(ring.ring_record.data(), record, kRingRecordSize);
    last_ring_index = ring.publication_index;
    // The record is kept whether or not statistics are on; only the counts and the digest depend
    // on collect_statistics.
    if (!collect_statistics) return;

    if (records == 0) first_address = ring_address;
    last_address = ring_address;
    ++records;
    // The digest chains from one record to the next, so the same records published in another
    // order give another value.
    std::uint64_t h = fnv1a64;
    h = hash_u32(h, ring.address);
    h = hash_u32(h, ring.builder_source);
    h = hash_u32(h, ring.identity.valid);
    h = hash_byte(h, ring.producer_bank);
    if (ring.has_builder_words) {
        for (std::uint8_t b : ring.builder_words) h = hash_byte(h, b);
    }
    for (std::uint8_t b : ring.ring_record) h = hash_byte(h, b);
    fnv1a64 = h;
}

void Native3dRenderBridge::observe_builder_input(std::uint32_t builder_source, std::uint32_t builder_return_pc,
                                                 std::uint32_t builder_writer_pc,
                                                 const Native3dBuilderVertexIdentity& identity,
                                                 const std::uint8_t* builder_words, std::uint64_t builder_length) {
    // Unlike ring records, builder inputs are stored only while statistics are collected and only
    // with complete builder words.
    if (!collect_statistics || builder_words == nullptr || builder_length < kBuilderWordsSize) return;
    BuilderInputRecord& input = builder_inputs.emplace_back();
    input.index = static_cast<std::uint32_t>(builder_inputs.size() - 1);
    input.builder_source = builder_source;
    input.builder_return_pc = builder_return_pc;
    input.builder_writer_pc = builder_writer_pc;
    input.identity = identity;
    std::memcpy(input.builder_words.data(), builder_words, kBuilderWordsSize);
}

// The one place where the bus's preprojection record meets the bridge's names. The bus reports the
// loader provenance as one halfword (recognised flag in the low byte, total shift in the high byte)
// and the model context as one halfword of ids (record index low, component high).
Native3dRenderBridge::PreprojectionVertex Native3dRenderBridge::preprojection_vertex(
    const Native3dPreprojectionEvent& event) {
    PreprojectionVertex v;
    v.origin = event.present;
    // For example, provenance 0x0B01 gives a valid flag of 1 and a shift of 11.
    v.loader_shift_valid = static_cast<std::uint8_t>(event.loader_provenance & 0xFFu);
    v.loader_shift = static_cast<std::uint8_t>(event.loader_provenance >> 8);
    v.source = event.invocation_kind;
    v.transform_entry = event.record_size;
    v.source_address = event.vertex_address;
    v.candidate_model_root = event.vertex_list_header_address;
    v.model_vertex_count = event.vertex_count;
    v.projected_vertex_address = event.output_record_address;
    v.loader_target = event.routine_rom_source;
    v.matrix_address = event.matrix_address;
    v.scratch_address = event.r5;
    v.context_address = event.r14;
    v.x = event.x;
    v.y = event.y;
    v.z = event.z;
    v.center_x = event.center_x;
    v.center_y = event.center_y;
    v.projection_scale = event.projection_scale;
    v.command02_opponent = event.model_invocation_active != 0;
    // For example, model_ids 0x0203 gives opponent index 3 and component 2.
    v.command02_opponent_index = static_cast<std::uint8_t>(event.model_ids & 0xFFu);
    v.command02_opponent_component = static_cast<std::uint8_t>(event.model_ids >> 8);
    v.command02_model_root = event.model_address;
    // The matrix words are reinterpreted as signed 32-bit values, which continues_batch then
    // compares whole.
    for (std::size_t i = 0; i < v.matrix.size(); ++i) v.matrix[i] = static_cast<std::int32_t>(event.matrix[i]);
    return v;
}

void Native3dRenderBridge::observe_preprojection_vertex(const Native3dPreprojectionEvent& event) {
    PreprojectionVertex mapped = preprojection_vertex(event);
    // The vertex is mapped once and used both to test the run and to open a batch, so the two
    // always see the same fields.
    if (batches.empty() || !continues_batch(batches.back(), mapped)) start_batch(mapped);
    TransformBatch& batch = batches.back();
    // The vertex carries its batch's id before it is copied into the list, because the stored copy
    // is what later consumers read.
    mapped.batch_id = batch.stable_id;
    const PreprojectionVertex& vertex = preprojection_vertices.emplace_back(mapped);

    batch.source_end = vertex.source_address;
    batch.projected_end = vertex.projected_vertex_address;
    const std::uint32_t n = ++batch.vertex_count;
    // model_root is confirmed only when the count reaches the reported model_vertex_count exactly
    // and a candidate exists; going past it clears the root. Example: a candidate with 4 vertices
    // gives model_root after the 4th vertex, and a 5th resets it to 0. Below the count it keeps
    // the 0 set by start_batch.
    if (batch.candidate_model_root != 0 && n == batch.model_vertex_count) {
        batch.model_root = batch.candidate_model_root;
    } else if (n > batch.model_vertex_count) {
        batch.model_root = 0;
    }
    if (!collect_statistics) return;

    // The first source and destination addresses are taken from the frame's first vertex only; the
    // last ones follow every vertex.
    if (pre_vertices == 0) {
        first_pre_source = vertex.source_address;
        first_pre_dst = vertex.projected_vertex_address;
    }
    last_pre_source = vertex.source_address;
    last_pre_dst = vertex.projected_vertex_address;
    ++pre_vertices;
    // Only shifts of 6 and 11 are counted, and only when the valid flag is nonzero.
    if (vertex.loader_shift_valid != 0) {
        if (vertex.loader_shift == 6) ++loader_shift6;
        if (vertex.loader_shift == 11) ++loader_shift11;
    }
    pre_min_x = std::min(pre_min_x, vertex.x);
    pre_max_x = std::max(pre_max_x, vertex.x);
    pre_min_y = std::min(pre_min_y, vertex.y);
    pre_max_y = std::max(pre_max_y, vertex.y);
    pre_min_z = std::min(pre_min_z, vertex.z);
    pre_max_z = std::max(pre_max_z, vertex.z);
    std::uint64_t h = pre_fnv1a64;
    h = hash_u32(h, vertex.origin);
    h = hash_u32(h, vertex.source_address);
    h = hash_u32(h, vertex.projected_vertex_address);
    h = hash_u32(h, vertex.loader_shift_valid);
    h = hash_u32(h, vertex.loader_shift);
    h = hash_u32(h, vertex.matrix_address);
    h = hash_u32(h, vertex.scratch_address);
    h = hash_u32(h, vertex.context_address);
    h = hash_u32(h, widen(vertex.x));
    h = hash_u32(h, widen(vertex.y));
    h = hash_u32(h, widen(vertex.z));
    h = hash_u32(h, widen(vertex.center_x));
    h = hash_u32(h, widen(vertex.center_y));
    h = hash_u32(h, static_cast<std::uint32_t>(vertex.projection_scale));
    for (std::int32_t word : vertex.matrix) h = hash_u32(h, static_cast<std::uint32_t>(word));
    pre_fnv1a64 = h;
}

// The class, transform entry, loader target and candidate root do not take part: a model drawn in
// one run keeps one batch even when those are reported differently along the way.
bool Native3dRenderBridge::continues_batch(const TransformBatch& batch, const PreprojectionVertex& vertex) const {
    // Contiguity is required as well as equal provenance: the next vertex must sit 6 bytes past
    // the batch's last source address and 16 bytes past its last projected address. Example: a
    // batch ending at source 0x06000010 and output 0x06010020 is continued only by a vertex at
    // 0x06000016 writing to 0x06010030. The sums wrap in 32 bits through the casts.
    return vertex.origin == batch.origin && vertex.context_address == batch.context &&
           vertex.loader_shift_valid == batch.loader_shift_valid && vertex.loader_shift == batch.loader_shift &&
           static_cast<std::uint8_t>(vertex.command02_opponent) == batch.command02_opponent &&
           vertex.command02_opponent_index == batch.command02_opponent_index &&
           vertex.command02_opponent_component == batch.command02_opponent_component &&
           vertex.command02_model_root == batch.command02_model_root && vertex.matrix == batch.matrix &&
           vertex.source_address == static_cast<std::uint32_t>(batch.source_end + 6u) &&
           vertex.projected_vertex_address == static_cast<std::uint32_t>(batch.projected_end + 16u);
}

void Native3dRenderBridge::start_batch(const PreprojectionVertex& vertex) {
    TransformBatch& batch = batches.emplace_back();
    // The id is hashed from the opening vertex and its source address, so the batch keeps the id
    // of its first vertex.
    batch.stable_id = stable_batch_id(vertex, vertex.source_address);
    batch.source_class = classify_source(vertex);
    batch.origin = vertex.origin;
    batch.loader_shift_valid = vertex.loader_shift_valid;
    batch.loader_shift = vertex.loader_shift;
    batch.transform_entry = vertex.transform_entry;
    batch.context = vertex.context_address;
    batch.loader = vertex.loader_target;
    batch.source_begin = batch.source_end = vertex.source_address;
    batch.candidate_model_root = vertex.candidate_model_root;
    // The root stays 0 until observe_preprojection_vertex sees the candidate's full vertex count.
    batch.model_root = 0;
    batch.model_vertex_count = vertex.model_vertex_count;
    batch.projected_begin = batch.projected_end = vertex.projected_vertex_address;
    // This is the index the triggering vertex gets, because start_batch runs before that vertex is
    // appended.
    batch.first_vertex = static_cast<std::uint32_t>(preprojection_vertices.size());
    // The count starts at 0 because observe_preprojection_vertex increments it for the opening
    // vertex too.
    batch.vertex_count = 0;
    batch.command02_opponent = static_cast<std::uint8_t>(vertex.command02_opponent);
    batch.command02_opponent_index = vertex.command02_opponent_index;
    batch.command02_opponent_component = vertex.command02_opponent_component;
    batch.command02_model_root = vertex.command02_model_root;
    batch.matrix = vertex.matrix;
    if (!collect_statistics) return;

    ++transform_batches;
    switch (batch.source_class) {
    case SourceClass::track_world: ++track_world_batches; break;
    case SourceClass::player_vehicle: ++player_vehicle_batches; break;
    case SourceClass::opponent_vehicle: ++opponent_vehicle_batches; break;
    case SourceClass::auxiliary: ++auxiliary_batches; break;
    case SourceClass::menu_preview_3d: ++menu_preview_batches; break;
    // Unknown sources and any other class, such as screen_world_fill, are counted as unknown.
    default: ++unknown_batches; break;
    }
}

Native3dRenderBridge::SourceClass Native3dRenderBridge::classify_source(const PreprojectionVertex& vertex) {
    // Sources 1 to 5 map directly onto the enum; 0 and anything from 6 up, for example 6, become
    // unknown.
    return vertex.source >= 1 && vertex.source <= 5 ? static_cast<SourceClass>(vertex.source) : SourceClass::unknown;
}

// The matrix stays out of the identity: the same model drawn from the same place and context keeps
// its id from frame to frame while the camera moves.
std::uint64_t Native3dRenderBridge::stable_batch_id(const PreprojectionVertex& vertex,
                                                    std::uint32_t first_source_address) {
    std::uint64_t h = kFnvOffsetBasis;
    h = hash_u32(h, vertex.origin);
    h = hash_u32(h, vertex.context_address);
    h = hash_u32(h, vertex.loader_shift_valid);
    h = hash_u32(h, vertex.loader_shift);
    h = hash_u32(h, first_source_address);
    h = hash_u32(h, vertex.command02_opponent ? 1u : 0u);
    h = hash_u32(h, vertex.command02_opponent_index);
    h = hash_u32(h, vertex.command02_opponent_component);
    return hash_u32(h, vertex.command02_model_root);
}

bool Native3dRenderBridge::continues_batch(const TransformBatch& batch, const Native3dPreprojectionEvent& event) const {
    // The event overloads map through preprojection_vertex, so they classify, batch and hash
    // exactly as the vertex forms do.
    return continues_batch(batch, preprojection_vertex(event));
}

void Native3dRenderBridge::start_batch(const Native3dPreprojectionEvent& event) {
    start_batch(preprojection_vertex(event));
}

Native3dRenderBridge::SourceClass Native3dRenderBridge::classify_source(const Native3dPreprojectionEvent& event) {
    return classify_source(preprojection_vertex(event));
}

std::uint64_t Native3dRenderBridge::stable_batch_id(const Native3dPreprojectionEvent& event,
                                                    std::uint32_t first_source_address) {
    return stable_batch_id(preprojection_vertex(event), first_source_address);
}

// The bus reports the stored record as it lies in SDRAM: its first three longs are the view-space
// position, the pending value is the projection scale, and the packed halfwords hold screen x (low,
// from record + 12) and screen y (high, from record + 14).
void Native3dRenderBridge::observe_projection_result(const Native3dProjectionResultEvent& result) {
    const std::uint32_t slot = result.output_record_address;
    // The search runs from the newest vertex back, so when an output slot is reused within a
    // frame, the result goes to the latest vertex at that slot still waiting. A result with no
    // waiting vertex is dropped.
    for (auto it = preprojection_vertices.rbegin(); it != preprojection_vertices.rend(); ++it) {
        PreprojectionVertex& vertex = *it;
        if (vertex.has_projected_result || vertex.projected_vertex_address != slot) continue;
        vertex.has_projected_result = true;
        vertex.view_x = static_cast<std::int32_t>(result.words[0]);
        vertex.view_y = static_cast<std::int32_t>(result.words[1]);
        vertex.view_z = static_cast<std::int32_t>(result.words[2]);
        // For example, packed halfwords 0x00500140 give screen x 0x140 (320) and screen y 0x50
        // (80), both read as signed.
        vertex.screen_x = static_cast<std::int16_t>(result.screen_halfwords & 0xFFFFu);
        vertex.screen_y = static_cast<std::int16_t>(result.screen_halfwords >> 16);
        const auto scale = static_cast<std::int32_t>(result.pending_value);
        // The result's scale only fills in a vertex whose event reported none; a scale the event
        // already gave is kept.
        if (vertex.projection_scale == 0 && scale != 0) vertex.projection_scale = scale;
        if (collect_statistics) {
            ++pre_with_result;
            // Only matched results extend the preprojection digest, so unmatched results leave it
            // unchanged.
            pre_fnv1a64 = hash_u32(hash_u32(pre_fnv1a64, widen(vertex.screen_x)), widen(vertex.screen_y));
        }
        return;
    }
}

// The bus's names: kind is the ring record being rasterized, the byte at R14 is the writer's R14
// type, bank the producer bank.
Native3dRenderBridge::RasterWrite Native3dRenderBridge::raster_write(const Native3dRasterWriteEvent& event) {
    RasterWrite write;
    write.record = event.kind;
    write.address = event.address;
    write.writer_pc = event.writer_pc;
    write.writer_pr = event.writer_pr;
    write.writer_r8 = event.r8;
    write.writer_r9 = event.r9;
    write.writer_r14 = event.r14;
    write.writer_r14_type = event.byte_at_r14;
    write.producer_bank = event.bank;
    write.value = event.value;
    // -1 means unmatched until observe_raster_write finds the record it belongs to.
    write.ring_index = -1;
    return write;
}

void Native3dRenderBridge::observe_raster_write(const Native3dRasterWriteEvent& event) {
    // Kind 0 is not a ring record: it is logged as a framebuffer fill every time, and as a full
    // write only when capture is on.
    if (event.kind == 0) {
        framebuffer_fills.push_back(FramebufferFill{event.address, event.bank, event.r14, event.value});
        if (capture_raster_writes) {
            non_ring_writes.push_back(raster_write(event));
            ++non_ring_framebuffer_writes;
        }
        return;
    }
    if (!capture_raster_writes) return;
    RasterWrite& write = ring_raster_writes.emplace_back(raster_write(event));
    // Only the latest ring record is being rasterized; a write naming an earlier one is stale.
    if (last_ring_index < ring_records.size() && ring_records[last_ring_index].address == write.record) {
        write.ring_index = static_cast<std::int32_t>(last_ring_index);
    } else {
        ++raster_unmatched;
    }
    ++raster_writes;
}

void Native3dRenderBridge::observe_dynamic_model_snapshot(std::uint32_t model_root, std::uint16_t vertex_count,
                                                          std::span<const RetailModelVertex> vertices,
                                                          std::span<const RetailModelPrimitive> primitives,
                                                          std::uint32_t detail_model_root) {
    // Snapshots with no vertices or primitives, a zero root, or a vertex list that disagrees with
    // vertex_count are ignored.
    if (vertex_count == 0 || primitives.empty() || model_root == 0 || vertices.size() != vertex_count) return;
    // Snapshots are unique per model root: the first one wins, and later ones can only fill in a
    // missing detail root.
    for (DynamicModelSnapshot& snapshot : dynamic_models) {
        if (snapshot.model_root != model_root) continue;
        if (snapshot.detail_model_root == 0 && detail_model_root != 0) snapshot.detail_model_root = detail_model_root;
        return;
    }
    DynamicModelSnapshot& snapshot = dynamic_models.emplace_back();
    snapshot.model_root = model_root;
    snapshot.detail_model_root = detail_model_root;
    snapshot.vertex_count = vertex_count;
    snapshot.vertices.assign(vertices.begin(), vertices.end());
    snapshot.primitives.assign(primitives.begin(), primitives.end());
}

void Native3dRenderBridge::link_dynamic_model_detail(std::uint32_t model_root, std::uint32_t detail_model_root,
                                                     std::span<const OpponentModelPart> parts) {
    // Only an existing snapshot is linked; for an unknown root the call does nothing. A zero
    // detail root or empty parts leaves the stored value as it is.
    for (DynamicModelSnapshot& snapshot : dynamic_models) {
        if (snapshot.model_root != model_root) continue;
        if (detail_model_root != 0) snapshot.detail_model_root = detail_model_root;
        if (!parts.empty()) snapshot.parts.assign(parts.begin(), parts.end());
        return;
    }
}

}  // namespace tolmo
