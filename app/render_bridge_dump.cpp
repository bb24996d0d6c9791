/*
 * Turns one tick's render bridge capture and paint-order record into JSON lines, one per captured
 * item, each starting with its kind and frame. append_render_bridge_dump first writes the captured
 * vertices, batches, dynamic models, non-ring writes, the first raster writes and the ring
 * records. It then rebuilds the scene from the ring records, runs the opponent and world passes
 * over it, and tallies the raster writes per ring index. The scene primitive lines come from the
 * record's own scene list when it has one, else from the rebuilt scene, followed by the
 * paint-order summary, the prepared draws and the draw events. write_render_bridge_dump builds all
 * of this text first and writes it to the file in one call.
 */
#include "app/render_bridge_dump.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <unordered_map>

#include "app/json_object.hpp"
#include "scene/native3d_reference_renderer.hpp"
#include "bridge/native3d_scene_reconstruction.hpp"
#include "scene/native_retail_scene.hpp"

namespace tolmo {

namespace {

using Bridge = Native3dRenderBridge;

// The first raster writes of the frame are written out as samples; all of them are tallied.
constexpr std::size_t kRasterSamples = 16;
// Vertex arrays are read at most this far, whatever vertex count a record claims.
constexpr std::size_t kMaxPrimitiveVertices = 4;

// The raster writes of one publication index: how many, and how many of each value byte.
struct RasterTally {
    // writes counts every tallied write and values[v] counts those whose value is v, so the values
    // sum to writes.
    std::uint32_t writes = 0;
    std::array<std::uint32_t, 256> values{};
};
using RasterTallies = std::unordered_map<std::uint32_t, RasterTally>;

// Every dump line starts with its kind and the tick's frame.
class DumpLine {
public:
    // The constructor writes kind and frame first, so every line begins with them. The line stays
    // open until end() is called.
    DumpLine(std::string& out, std::string_view kind, std::uint32_t frame) : o_(out) {
        o_.str("kind", kind);
        o_.u("frame", frame);
    }
    JsonObject& operator*() { return o_; }
    JsonObject* operator->() { return &o_; }
    // close_line ends the object and the line; each writer calls it after its last member.
    void end() { o_.close_line(); }

private:
    JsonObject o_;
};

void vertex_line(std::string& out, std::uint32_t frame, std::size_t index, const Bridge::PreprojectionVertex& v) {
    DumpLine l(out, "vertex", frame);
    l->u("index", index);
    l->u("transform_entry", v.transform_entry);
    l->u("source_address", v.source_address);
    l->u("projected_vertex_address", v.projected_vertex_address);
    l->u("loader_target", v.loader_target);
    l->u("matrix_address", v.matrix_address);
    l->u("scratch_address", v.scratch_address);
    l->u("context_address", v.context_address);
    l->s("x", v.x);
    l->s("y", v.y);
    l->s("z", v.z);
    l->s("center_x", v.center_x);
    l->s("center_y", v.center_y);
    l->s("projection_scale", v.projection_scale);
    JsonArray matrix = l->array("matrix");
    // Matrix words are written as their unsigned 32-bit patterns, so negative entries appear as
    // large numbers.
    for (const std::int32_t word : v.matrix) matrix.u(static_cast<std::uint32_t>(word));
    matrix.close();
    l->b("has_projected_result", v.has_projected_result);
    l->s("view_x", v.view_x);
    l->s("view_y", v.view_y);
    l->s("view_z", v.view_z);
    l->s("screen_x", v.screen_x);
    l->s("screen_y", v.screen_y);
    l->u("batch_id", v.batch_id);
    l.end();
}

void batch_line(std::string& out, std::uint32_t frame, std::size_t index, const Bridge::TransformBatch& b) {
    DumpLine l(out, "batch", frame);
    l->u("index", index);
    l->u("stable_id", b.stable_id);
    l->str("class", Bridge::source_class_name(b.source_class));
    l->u("transform_entry", b.transform_entry);
    l->u("context", b.context);
    l->u("loader", b.loader);
    l->u("source_begin", b.source_begin);
    l->u("source_end", b.source_end);
    l->u("projected_begin", b.projected_begin);
    l->u("projected_end", b.projected_end);
    l->u("first_vertex", b.first_vertex);
    l->u("vertex_count", b.vertex_count);
    l->u("model_root", b.model_root);
    l->u("model_vertex_count", b.model_vertex_count);
    // The flag is written as a boolean, with any nonzero value meaning true.
    l->b("command02_opponent", b.command02_opponent != 0);
    l->u("command02_opponent_index", b.command02_opponent_index);
    l->u("command02_opponent_component", b.command02_opponent_component);
    l->u("command02_model_root", b.command02_model_root);
    l.end();
}

void dynamic_model_line(std::string& out, std::uint32_t frame, std::size_t index,
                        const Bridge::DynamicModelSnapshot& m) {
    // The box starts inverted at the int16 extremes. A model without vertices therefore keeps
    // [32767, 32767, 32767, -32768, -32768, -32768].
    std::array<std::int16_t, 6> bbox{32767, 32767, 32767, -32768, -32768, -32768};
    for (const RetailModelVertex& v : m.vertices) {
        bbox[0] = std::min(bbox[0], v.x);
        bbox[1] = std::min(bbox[1], v.y);
        bbox[2] = std::min(bbox[2], v.z);
        bbox[3] = std::max(bbox[3], v.x);
        bbox[4] = std::max(bbox[4], v.y);
        bbox[5] = std::max(bbox[5], v.z);
    }
    DumpLine l(out, "dynamic_model", frame);
    l->u("index", index);
    l->u("model_root", m.model_root);
    l->u("detail_model_root", m.detail_model_root);
    l->u("vertex_count", m.vertex_count);
    l->u("primitive_count", m.primitives.size());
    JsonArray box = l->array("source_bbox");
    for (const std::int16_t value : bbox) box.s(value);
    box.close();
    JsonArray commands = l->array("commands");
    for (const RetailModelPrimitive& p : m.primitives) {
        // Each command object is closed before the next one is opened in the array.
        JsonObject c = commands.object();
        c.u("offset", p.offset);
        c.u("opcode", p.opcode);
        c.u("attribute", p.attribute);
        c.u("palette", p.palette);
        c.u("count", p.count);
        c.close();
    }
    commands.close();
    l.end();
}

// The framebuffer address of a raster write and the writer's program counter and registers.
void writer_members(JsonObject& o, const Bridge::RasterWrite& w) {
    o.u("address", w.address);
    o.u("writer_pc", w.writer_pc);
    o.u("writer_pr", w.writer_pr);
    o.u("writer_r8", w.writer_r8);
    o.u("writer_r9", w.writer_r9);
}

void non_ring_write_line(std::string& out, std::uint32_t frame, std::size_t index, const Bridge::RasterWrite& w) {
    DumpLine l(out, "non_ring_write", frame);
    l->u("index", index);
    writer_members(*l, w);
    // Non-ring writes add r14 and its type to the members they share with raster samples.
    l->u("writer_r14", w.writer_r14);
    l->u("writer_r14_type", w.writer_r14_type);
    l->u("producer_bank", w.producer_bank);
    l->u("value", w.value);
    l.end();
}

void raster_sample_line(std::string& out, std::uint32_t frame, std::size_t index, const Bridge::RasterWrite& w) {
    DumpLine l(out, "raster_sample", frame);
    l->u("index", index);
    l->u("record", w.record);
    writer_members(*l, w);
    l->u("producer_bank", w.producer_bank);
    l->u("value", w.value);
    l.end();
}

void ring_line(std::string& out, std::uint32_t frame, std::size_t index, const Bridge::ProjectedRingRecord& r) {
    // The builder identity holds its own vertex count; entries beyond it are not part of it.
    const Native3dBuilderVertexIdentity& id = r.identity;
    // A claimed count of 6 lists only 4 entries, while a count of 2 lists 2.
    const std::size_t vertices = std::min<std::size_t>(id.vertex_count, kMaxPrimitiveVertices);
    DumpLine l(out, "ring", frame);
    l->u("index", index);
    l->u("address", r.address);
    l->u("producer_bank", r.producer_bank);
    l->u("builder_source", r.builder_source);
    l->u("builder_return_pc", r.builder_return_pc);
    l->u("builder_writer_pc", r.builder_writer_pc);
    JsonArray projected = l->array("builder_projected_vertices");
    for (std::size_t i = 0; i < vertices; ++i) projected.u(id.source[i]);
    projected.close();
    JsonArray view = l->array("builder_view_vertices");
    for (std::size_t i = 0; i < vertices; ++i) {
        JsonObject v = view.object();
        // slot_valid bytes become booleans, and word0 to word2 are read as signed 32-bit
        // coordinates.
        v.b("valid", id.slot_valid[i] != 0);
        v.s("x", static_cast<std::int32_t>(id.word0[i]));
        v.s("y", static_cast<std::int32_t>(id.word1[i]));
        v.s("z", static_cast<std::int32_t>(id.word2[i]));
        v.u("packed_xy", id.vertex_pointer[i]);
        v.close();
    }
    view.close();
    JsonArray builder = l->array("builder_words");
    // builder_words is listed for half its size, one entry per builder_word(i), so an odd last
    // byte is not listed. The ring words below follow the same rule.
    for (std::size_t i = 0; i < r.builder_words.size() / 2; ++i) builder.s(r.builder_word(i));
    builder.close();
    JsonArray words = l->array("words");
    for (std::size_t i = 0; i < r.ring_record.size() / 2; ++i) words.s(r.ring_word(i));
    words.close();
    l.end();
}

void opponent_visibility_line(std::string& out, std::uint32_t frame, const OpponentVisibilityStats& s) {
    DumpLine l(out, "opponent_visibility", frame);
    l->u("models", s.models);
    l->u("batches", s.batches);
    l->u("decoded", s.decoded);
    l->u("present", s.present);
    l->u("behind", s.behind);
    l->u("backface", s.backface);
    l->u("invalid", s.invalid);
    l->u("supplemental", s.supplemental);
    l->u("detail_promoted_batches", s.detail_promoted_batches);
    l->u("detail_replaced_primitives", s.detail_replaced_primitives);
    l.end();
}

void projection_validation_line(std::string& out, std::uint32_t frame, const Native3dProjectionValidation& p) {
    DumpLine l(out, "projection_validation", frame);
    l->u("samples", p.samples);
    l->u("matches", p.matches);
    l->u("mismatches", p.mismatches);
    l->u("pipeline1", p.pipeline1);
    l->u("command02", p.command02);
    l->u("unsupported", p.unsupported);
    l.end();
}

const char* topology_name(std::uint8_t topology) {
    switch (topology) {
    // Only 3 and 4 have names; every other topology byte is "unknown".
    case 3: return "triangle";
    case 4: return "quad";
    default: return "unknown";
    }
}

const char* discard_reason_name(std::uint8_t reason) {
    static constexpr const char* kNames[] = {"none", "not_presentable", "no_projection_scale", "clipped_away",
                                             "not_emitted"};
    // Reasons past the table's five names come out as "unknown" instead of indexing past the
    // table.
    return reason < std::size(kNames) ? kNames[reason] : "unknown";
}

const char* clip_result_name(const Native3dPaintOrderPipelinePrimitive* entry) {
    // Null means the primitive has no matching pipeline entry, because the pipeline list does not
    // line up with the listed primitives.
    if (entry == nullptr) return "unavailable";
    if (!entry->emitted) return "discarded";
    return entry->near_clipped ? "near_clipped" : "unchanged";
}

void scene_primitive_line(std::string& out, std::uint32_t frame, std::size_t index, const Native3dScenePrimitive& p,
                          const Native3dPaintOrderPipelinePrimitive* entry, const RasterTallies& tallies,
                          const std::array<std::uint16_t, 256>& palette) {
    const std::string_view source_class = Bridge::source_class_name(p.source_class);
    const std::size_t vertices = std::min<std::size_t>(p.vertex_count, kMaxPrimitiveVertices);
    // Tallies are keyed by ring index and looked up here by publication index. A primitive with no
    // raster writes gets 0 writes and an empty value-count object.
    const auto tally = tallies.find(p.publication_index);
    const RasterTally* raster = tally != tallies.end() ? &tally->second : nullptr;

    DumpLine l(out, "scene_primitive", frame);
    l->u("index", index);
    l->u("primitive_id", p.primitive_id);
    // correlation_id carries the same value as primitive_id.
    l->u("correlation_id", p.primitive_id);
    l->str("origin", native3d_primitive_origin_name(p.origin));
    l->u("model_root", p.model_root);
    l->str("family", source_class);
    l->u("retail_correlated_primitive_id", p.retail_correlated_primitive_id);
    l->u("ring_record", p.ring_record);
    l->u("builder_source", p.builder_source);
    l->u("painter_order", p.painter_order);
    l->u("retail_live_painter_order", p.retail_live_painter_order);
    l->s("presentation_center_x", p.presentation_center_x);
    l->s("presentation_center_y", p.presentation_center_y);
    l->b("presentation_center_derived", p.presentation_center_derived);
    l->u("control", p.control);
    l->u("attribute", p.attribute);
    l->u("palette", p.palette);
    // The colour word that the primitive's palette index selects in `palette`, which is the
    // runtime's mars_cram.
    l->u("cram_value", palette[p.palette]);
    l->str("topology", topology_name(p.topology));
    l->str("source_class", source_class);
    l->u("batch_id", p.batch_id);
    // The vertex count written is the capped one, so it matches the lengths of the two vertex
    // arrays below.
    l->u("vertex_count", vertices);
    l->u("correlated_vertices", p.correlated_vertices);
    l->b("fully_correlated_3d", p.fully_correlated_3d);
    l->b("source_class_conflict", p.source_class_conflict);
    l->b("ring_drawable", p.display.drawable);
    l->b("native_presentable", native3d_presentable_primitive(p));
    // Screen-world fills never report depth; other classes report it only when the primitive is
    // fully correlated in 3D.
    l->b("depth_available", p.source_class != Bridge::SourceClass::screen_world_fill && p.fully_correlated_3d);
    l->b("pipeline_diagnostic_valid", entry != nullptr);
    // Without a pipeline entry, every pipeline field falls back: emitted is false, the names are
    // "unavailable" and the counts are 0.
    l->b("emitted", entry != nullptr && entry->emitted);
    l->str("clip_result", clip_result_name(entry));
    l->str("discard_reason", entry != nullptr ? discard_reason_name(entry->discard_reason) : "unavailable");
    l->u("submitted_vertices", entry != nullptr ? static_cast<std::uint32_t>(entry->submitted_vertices) : 0u);
    l->u("first_draw", entry != nullptr ? entry->first_draw : 0);
    l->u("draw_count", entry != nullptr ? entry->draw_count : 0);
    l->b("presentation_supplemental", p.presentation_supplemental);
    l->b("retail_catalog_thin_coverage", p.retail_catalog_thin_coverage);
    l->b("extended_range_eligible", p.extended_range_eligible);
    l->general("coincident_detail_view_lift", p.coincident_detail_view_lift);
    l->b("alternate_raster", p.alternate_raster);
    l->u("publication_index", p.publication_index);
    l->u("producer_bank", p.producer_bank);
    l->u("raster_writes", raster != nullptr ? raster->writes : 0u);
    {
        JsonObject counts = l->object("raster_value_counts");
        if (raster != nullptr) {
            for (std::size_t value = 0; value < raster->values.size(); ++value) {
                // Only values that occurred are listed, as members named by the decimal value,
                // such as "17": 3.
                if (raster->values[value] == 0) continue;
                // Four chars hold any index below 256 in decimal. The name has no terminator, so
                // the view takes its length from to_chars.
                char name[4];
                const auto end = std::to_chars(name, name + sizeof name, value).ptr;
                counts.u(std::string_view(name, static_cast<std::size_t>(end - name)), raster->values[value]);
            }
        }
        counts.close();
    }
    JsonArray identity = l->array("builder_view_identity");
    for (std::size_t i = 0; i < vertices; ++i) {
        JsonObject v = identity.object();
        v.b("valid", p.builder_view_valid[i]);
        v.s("x", p.builder_view_x[i]);
        v.s("y", p.builder_view_y[i]);
        v.s("z", p.builder_view_z[i]);
        v.close();
    }
    identity.close();
    JsonArray list = l->array("vertices");
    for (std::size_t i = 0; i < vertices; ++i) {
        const Native3dSceneVertex& sv = p.vertices[i];
        JsonObject v = list.object();
        v.s("px", sv.px);
        v.s("py", sv.py);
        v.s("x", sv.x);
        v.s("y", sv.y);
        v.s("z", sv.z);
        v.s("view_x", sv.view_x);
        v.s("view_y", sv.view_y);
        v.s("view_z", sv.view_z);
        v.s("projection_scale", sv.projection_scale);
        v.s("center_x", sv.center_x);
        v.s("center_y", sv.center_y);
        v.u("transform_entry", sv.transform_entry);
        v.u("loader_target", sv.loader_target);
        v.u("source_address", sv.source_address);
        v.u("projected_vertex_address", sv.projected_vertex_address);
        v.b("correlated", sv.correlated);
        v.b("ambiguous", sv.ambiguous);
        v.close();
    }
    list.close();
    l.end();
}

void paint_order_line(std::string& out, std::uint32_t frame, std::size_t scene_primitives, std::size_t reconstructed,
                      const Native3dPaintOrderDiagnostics& d) {
    DumpLine l(out, "paint_order_diagnostics", frame);
    l->u("scene_primitives", scene_primitives);
    // The first count is that of the listed primitives, the second that of the scene rebuilt from
    // the ring records. They differ when the record supplied its own list.
    l->u("reconstructed_scene_primitives", reconstructed);
    l->u("pipeline_primitives", d.pipeline_primitives.size());
    l->u("prepared_draws", d.prepared_draws.size());
    l->u("draw_events", d.draw_events.size());
    JsonArray output = l->array("output");
    output.u(d.output_width);
    output.u(d.output_height);
    output.close();
    JsonArray viewport = l->array("viewport");
    for (const std::uint32_t value : d.viewport) viewport.u(value);
    viewport.close();
    l->general("horizontal_ndc_scale", d.horizontal_ndc_scale);
    // This is the same size test that decides whether the scene primitive lines carry pipeline
    // entries.
    l->b("scene_match", scene_primitives == d.pipeline_primitives.size());
    l.end();
}

std::uint64_t primitive_id_at(std::span<const Native3dScenePrimitive> scene, std::uint64_t index) {
    // An index past the list yields 0 instead of failing.
    return index < scene.size() ? scene[static_cast<std::size_t>(index)].primitive_id : 0;
}

void prepared_draw_line(std::string& out, std::uint32_t frame, const Native3dPaintOrderPreparedDraw& d,
                        std::span<const Native3dScenePrimitive> scene) {
    DumpLine l(out, "prepared_draw", frame);
    l->u("primitive_index", d.primitive_index);
    l->u("primitive_id", primitive_id_at(scene, d.primitive_index));
    l->u("draw_index", d.draw_index);
    l->str("topology", d.fan ? "triangle_fan" : "triangles");
    JsonArray list = l->array("vertices");
    for (const Native3dPaintOrderPreparedVertex& pv : d.vertices) {
        JsonObject v = list.object();
        v.s("view_x", pv.view_x);
        v.s("view_y", pv.view_y);
        v.s("projection_scale", pv.projection_scale);
        v.s("center_x", pv.center_x);
        v.s("center_y", pv.center_y);
        v.general("projected_x", pv.projected_x);
        v.general("projected_y", pv.projected_y);
        v.u("use_subpixel", pv.use_subpixel);
        v.s("screen_center_x", pv.screen_center_x);
        v.s("screen_center_y", pv.screen_center_y);
        v.general("depth_ndc", pv.depth_ndc);
        v.close();
    }
    list.close();
    l.end();
}

void draw_order_line(std::string& out, std::uint32_t frame, const Native3dPaintOrderDrawEvent& e,
                     std::span<const Native3dScenePrimitive> scene) {
    DumpLine l(out, "draw_order", frame);
    l->u("primitive_index", e.primitive_index);
    l->u("primitive_id", primitive_id_at(scene, e.primitive_index));
    l->u("draw_index", e.draw_index);
    l->u("final_draw_order", e.final_draw_order);
    l->str("stage", native3d_paint_order_stage_name(e.stage));
    l->b("depth_test", e.depth_test);
    l->b("depth_write", e.depth_write);
    l->b("color_write", e.color_write);
    l->b("stencil_write", e.stencil_write);
    l->b("stencil_test", e.stencil_test);
    l.end();
}

}  // namespace

// append_render_bridge_dump reaches both scene passes only through these pointers, so another
// RenderBridgeDumpPasses value changes what runs over the rebuilt scene.
RenderBridgeDumpPasses RenderBridgeDumpPasses::real() {
    return {&extend_opponent_visibility_scene, &extend_world_visibility_scene};
}

RenderBridgeDumpSource render_bridge_dump_source(std::uint32_t frame, const NativeRetailSceneRuntime& runtime,
                                                 const Native3dPaintOrderDiagnostics& paint_order) {
    // car_detail and draw_distance later choose the opponent policy, and draw_distance is also
    // handed to the world pass.
    return RenderBridgeDumpSource{.frame = frame,
                                  .bridge = runtime.bridge,
                                  .paint_order = paint_order,
                                  .catalog = runtime.catalog,
                                  .car_detail = runtime.opponent_detail_level,
                                  .draw_distance = runtime.world_visibility_mode,
                                  .palette = runtime.state.mars_cram};
}

void append_render_bridge_dump(std::string& out, const RenderBridgeDumpSource& source,
                               const RenderBridgeDumpPasses& passes) {
    const Bridge& br = source.bridge;
    const std::uint32_t frame = source.frame;
    for (std::size_t i = 0; i < br.preprojection_vertices.size(); ++i) {
        vertex_line(out, frame, i, br.preprojection_vertices[i]);
    }
    for (std::size_t i = 0; i < br.batches.size(); ++i) batch_line(out, frame, i, br.batches[i]);
    for (std::size_t i = 0; i < br.dynamic_models.size(); ++i) dynamic_model_line(out, frame, i, br.dynamic_models[i]);
    for (std::size_t i = 0; i < br.non_ring_writes.size(); ++i)
        non_ring_write_line(out, frame, i, br.non_ring_writes[i]);
    // Only the first kRasterSamples writes get their own lines; all of them are still tallied
    // below.
    const std::size_t samples = std::min(br.ring_raster_writes.size(), kRasterSamples);
    for (std::size_t i = 0; i < samples; ++i) raster_sample_line(out, frame, i, br.ring_raster_writes[i]);
    for (std::size_t i = 0; i < br.ring_records.size(); ++i) ring_line(out, frame, i, br.ring_records[i]);

    // The scene is rebuilt from the capture for every dump, even when the record below brings its
    // own primitive list.
    Native3dSceneFrame scene = build_native3d_scene_frame(br.ring_records, br.preprojection_vertices, br.batches, true);
    OpponentDetailPolicy policy;
    // The opponent pass runs, and its line is written, only when opponent_detail_policy accepts
    // the detail and distance settings.
    if (opponent_detail_policy(source.car_detail, source.draw_distance, policy)) {
        const OpponentVisibilityStats stats =
            passes.opponent(br.dynamic_models, br.preprojection_vertices, br.batches, scene, policy);
        opponent_visibility_line(out, frame, stats);
    }
    // Without ring records the world pass is skipped.
    if (!br.ring_records.empty()) passes.world(source.catalog, source.draw_distance, br.batches, scene, true);
    const Native3dProjectionValidation projection = validate_native3d_projection(br.preprojection_vertices);
    RasterTallies tallies;
    for (const Bridge::RasterWrite& w : br.ring_raster_writes) {
        // Writes without a ring index, marked -1, are not tallied.
        if (w.ring_index == -1) continue;
        RasterTally& tally = tallies[static_cast<std::uint32_t>(w.ring_index)];
        ++tally.writes;
        ++tally.values[w.value];
    }
    // The projection line is written after any opponent line and before the scene primitives,
    // which keeps the line order fixed.
    projection_validation_line(out, frame, projection);

    const Native3dPaintOrderDiagnostics& record = source.paint_order;
    // A non-empty scene list in the record is listed in preference to the rebuilt scene. The
    // prepared draws and draw events below look up primitive ids in the same list.
    const std::span<const Native3dScenePrimitive> list =
        record.scene_primitives.empty() ? std::span<const Native3dScenePrimitive>(scene.primitives)
                                        : std::span<const Native3dScenePrimitive>(record.scene_primitives);
    // The pipeline entries belong to the list only when there is one for every primitive.
    const bool with_pipeline = record.pipeline_primitives.size() == list.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Entries are matched by position: entry i belongs to primitive i.
        const Native3dPaintOrderPipelinePrimitive* entry = with_pipeline ? &record.pipeline_primitives[i] : nullptr;
        scene_primitive_line(out, frame, i, list[i], entry, tallies, source.palette);
    }
    paint_order_line(out, frame, list.size(), scene.primitives.size(), record);
    for (const Native3dPaintOrderPreparedDraw& d : record.prepared_draws) prepared_draw_line(out, frame, d, list);
    for (const Native3dPaintOrderDrawEvent& e : record.draw_events) draw_order_line(out, frame, e, list);
}

void write_render_bridge_dump(std::FILE* file, const RenderBridgeDumpSource& source,
                              const RenderBridgeDumpPasses& passes) {
    std::string out;
    try {
        append_render_bridge_dump(out, source, passes);
    } catch (...) {
        // The lines before the failure stay in the file; the failure itself is what the stream reports.
        std::fwrite(out.data(), 1, out.size(), file);
        std::fflush(file);
        throw;
    }
    // The dump is written only after it was fully built, so a failure while building leaves just
    // the lines before it in the file.
    if (std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fflush(file) != 0) {
        throw std::runtime_error("cannot write --render-bridge-dump output");
    }
}

}  // namespace tolmo
