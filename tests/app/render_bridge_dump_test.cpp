// The render-bridge dump: hand-built captures and paint-order records in this process for what the
// fixture cannot show, and the program's dump of the fixture's race scene, whose first frame (73)
// captures twelve projected car vertices, three ring records and the opponent car's live models.
#include "app/render_bridge_dump.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/boot_stream_setup.hpp"
#include "app/stream_loop.hpp"
#include "json_reader.hpp"
#include "base/rom_image.hpp"
#include "program_runner.hpp"
#include "support/native_scene_fixture.hpp"

namespace {

using tolmo::Native3dPaintOrderDiagnostics;
using tolmo::Native3dRenderBridge;
using tolmo::Native3dScenePrimitive;
using tolmo::OpponentDetailLevel;
using tolmo::OpponentVisibilityStats;
using tolmo::RenderBridgeDumpPasses;
using tolmo::WorldVisibilityMode;
using tolmo_test::JsonReader;
using tolmo_test::JsonValue;
using tolmo_test::ProgramResult;

using Keys = std::vector<std::string>;

// The race scene's first frame; the golden file holds exactly this tick's dump lines.
constexpr std::uint32_t kRaceSceneFrame = 73;
const std::string kGolden = TOLMO_SOURCE_DIR "/tests/app/golden/render_bridge_dump_frame73.jsonl";

// A function-local static, so the fixture ROM is read once per test process and shared by every
// Tick.
const tolmo::RomImage& fixture_image() {
    static const tolmo::RomImage image = tolmo::RomImage::from_file(tolmo_test::fixture_rom());
    return image;
}

// Loaded once from the fixture image; every Tick::source hands it to the dump, so it must outlive
// all of them.
const tolmo::RetailWorldCatalog& fixture_catalog() {
    static const tolmo::RetailWorldCatalog catalog = tolmo::RetailWorldCatalog::load_from_rom(fixture_image().bytes());
    return catalog;
}

// The passes of a test: they record how often they ran and with which policy, and change nothing.
struct RecordingPasses {
    int opponent_calls = 0;
    int world_calls = 0;
    tolmo::OpponentDetailPolicy policy;
    // The values 1 to 10 are all different, so each opponent_visibility member can be traced to
    // one field: "models", the third key, must read 1, and "detail_replaced_primitives", the
    // twelfth, must read 10.
    OpponentVisibilityStats stats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

    // Both lambdas capture this, so the RecordingPasses must outlive the returned passes and every
    // dump that uses them.
    RenderBridgeDumpPasses passes() {
        RenderBridgeDumpPasses p;
        // Stores the policy it was given, so a test can compare the depth limits and the
        // supplement flag the dump chose for a detail level and draw distance.
        p.opponent = [this](auto, auto, auto, tolmo::Native3dSceneFrame&, tolmo::OpponentDetailPolicy given) {
            ++opponent_calls;
            policy = given;
            return stats;
        };
        p.world = [this](const tolmo::RetailWorldCatalog&, WorldVisibilityMode, auto, tolmo::Native3dSceneFrame&,
                         bool diagnostics) {
            // The dump must always ask the world pass for its diagnostics.
            EXPECT_TRUE(diagnostics);
            ++world_calls;
            return tolmo::WorldVisibilityStats{};
        };
        return p;
    }
};

// One tick's capture and paint-order record, built by hand.
struct Tick {
    // Frame 9 is what every hand-built line must carry in "frame".
    std::uint32_t frame = 9;
    Native3dRenderBridge bridge{};
    Native3dPaintOrderDiagnostics record;
    std::array<std::uint16_t, 256> palette{};
    OpponentDetailLevel car_detail = OpponentDetailLevel::off;
    WorldVisibilityMode draw_distance = WorldVisibilityMode::original;

    // The designated initializers must follow the declaration order of RenderBridgeDumpSource; the
    // catalog always comes from the fixture ROM.
    tolmo::RenderBridgeDumpSource source() const {
        return {.frame = frame,
                .bridge = bridge,
                .paint_order = record,
                .catalog = fixture_catalog(),
                .car_detail = car_detail,
                .draw_distance = draw_distance,
                .palette = palette};
    }
    // Dumps one tick into a string, parses every line as JSON and checks that any output ends in a
    // newline; an empty dump gives an empty vector.
    std::vector<JsonValue> lines(const RenderBridgeDumpPasses& passes) const {
        std::string out;
        tolmo::append_render_bridge_dump(out, source(), passes);
        std::vector<JsonValue> parsed;
        for (const std::string& line : tolmo_test::split_lines(out)) parsed.push_back(JsonReader::parse(line));
        EXPECT_TRUE(out.empty() || out.back() == '\n');
        return parsed;
    }
};

// Keeps the lines of one kind in dump order, so index 0 is the first line of that kind.
std::vector<JsonValue> of_kind(const std::vector<JsonValue>& lines, const std::string& kind) {
    std::vector<JsonValue> out;
    for (const JsonValue& l : lines)
        if (l["kind"].text == kind) out.push_back(l);
    return out;
}

std::vector<std::string> kinds(const std::vector<JsonValue>& lines) {
    std::vector<std::string> out;
    for (const JsonValue& l : lines) out.push_back(l["kind"].text);
    return out;
}

// A ring record of a quad with palette 2, published at `index`.
Native3dRenderBridge::ProjectedRingRecord ring(std::uint32_t index) {
    Native3dRenderBridge::ProjectedRingRecord r;
    r.publication_index = index;
    r.address = 0x06010000u + 64 * index;
    r.builder_source = 0x06001000u + index;
    r.has_builder_words = true;
    const std::int16_t words[12] = {0, 0x0200, -10, -10, 10, -10, 10, 10, -10, 10, 0, 0};
    // Each signed word is split big-endian, high byte first: -10 is 0xFFF6, stored as 0xFF then
    // 0xF6.
    for (int i = 0; i < 12; ++i) {
        r.builder_words[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(words[i]) >> 8);
        r.builder_words[2 * i + 1] = static_cast<std::uint8_t>(words[i]);
    }
    // With bytes 0 and 1 set to 0x80 0x01 and byte 63 to 0xFE, the record's 32 signed words read
    // -32767, thirty zeros and 254, as the ring test expects.
    r.ring_record[0] = 0x80;
    r.ring_record[1] = 0x01;
    r.ring_record[63] = 0xFE;
    // Three vertices over four slots: only sources 0x06002000, 0x06002010 and 0x06002020 are
    // listed, with x values 0, -100 and -200.
    r.identity.vertex_count = 3;
    r.identity.valid = 1;
    for (int i = 0; i < 4; ++i) {
        r.identity.source[i] = 0x06002000u + 16u * static_cast<std::uint32_t>(i);
        r.identity.word0[i] = static_cast<std::uint32_t>(-100 * i);
        r.identity.word1[i] = 7;
        r.identity.word2[i] = 0x10000;
        r.identity.vertex_pointer[i] = 0xFFF60010u;
        // Slot 1 is marked invalid, so the second builder view vertex prints "valid":false.
        r.identity.slot_valid[i] = i != 1;
    }
    return r;
}

// ring_index links the write to a ring record's publication index; -1 leaves it unlinked.
Native3dRenderBridge::RasterWrite raster(std::int32_t ring_index, std::uint8_t value) {
    Native3dRenderBridge::RasterWrite w;
    w.record = 0x06010000u;
    w.address = 0x04000200u;
    w.ring_index = ring_index;
    w.value = value;
    return w;
}

// Topology 4 is named "quad" and comes with four vertices.
Native3dScenePrimitive primitive(std::uint64_t id) {
    Native3dScenePrimitive p;
    p.primitive_id = id;
    p.topology = 4;
    p.vertex_count = 4;
    return p;
}

// Every kind once or more, in a tick whose scene list comes from the paint-order record.
Tick full_tick() {
    Tick t;
    t.car_detail = OpponentDetailLevel::high;
    Native3dRenderBridge& b = t.bridge;
    b.preprojection_vertices.resize(2);
    // The negative translations -2000 and -800 come out unsigned in the dump, as 4294965296 and
    // 4294966496.
    b.preprojection_vertices[0].matrix = {0x10000, 0, 0, -2000, 0, 0x10000, 0, -800, 0, 0, 0x10000, 8000};
    b.batches.resize(1);
    b.dynamic_models.resize(1);
    b.non_ring_writes.resize(2);
    for (int i = 0; i < 3; ++i) b.ring_raster_writes.push_back(raster(0, 5));
    b.ring_records = {ring(0), ring(1)};
    t.record.scene_primitives = {primitive(11), primitive(12)};
    t.record.pipeline_primitives.resize(2);
    t.record.prepared_draws.resize(1);
    t.record.prepared_draws[0].vertices.resize(3);
    t.record.draw_events.resize(2);
    return t;
}

// Each table is the exact member order of one line kind; keys() is compared with ==, so a
// reordered, missing or extra member fails.
const Keys kVertexKeys = {"kind",
                          "frame",
                          "index",
                          "transform_entry",
                          "source_address",
                          "projected_vertex_address",
                          "loader_target",
                          "matrix_address",
                          "scratch_address",
                          "context_address",
                          "x",
                          "y",
                          "z",
                          "center_x",
                          "center_y",
                          "projection_scale",
                          "matrix",
                          "has_projected_result",
                          "view_x",
                          "view_y",
                          "view_z",
                          "screen_x",
                          "screen_y",
                          "batch_id"};
const Keys kBatchKeys = {"kind",
                         "frame",
                         "index",
                         "stable_id",
                         "class",
                         "transform_entry",
                         "context",
                         "loader",
                         "source_begin",
                         "source_end",
                         "projected_begin",
                         "projected_end",
                         "first_vertex",
                         "vertex_count",
                         "model_root",
                         "model_vertex_count",
                         "command02_opponent",
                         "command02_opponent_index",
                         "command02_opponent_component",
                         "command02_model_root"};
const Keys kDynamicModelKeys = {"kind",         "frame",           "index",       "model_root", "detail_model_root",
                                "vertex_count", "primitive_count", "source_bbox", "commands"};
const Keys kNonRingKeys = {"kind",      "frame",     "index",      "address",         "writer_pc",     "writer_pr",
                           "writer_r8", "writer_r9", "writer_r14", "writer_r14_type", "producer_bank", "value"};
const Keys kRasterSampleKeys = {"kind",      "frame",     "index",     "record",        "address", "writer_pc",
                                "writer_pr", "writer_r8", "writer_r9", "producer_bank", "value"};
const Keys kRingKeys = {"kind",
                        "frame",
                        "index",
                        "address",
                        "producer_bank",
                        "builder_source",
                        "builder_return_pc",
                        "builder_writer_pc",
                        "builder_projected_vertices",
                        "builder_view_vertices",
                        "builder_words",
                        "words"};
const Keys kOpponentKeys = {"kind",
                            "frame",
                            "models",
                            "batches",
                            "decoded",
                            "present",
                            "behind",
                            "backface",
                            "invalid",
                            "supplemental",
                            "detail_promoted_batches",
                            "detail_replaced_primitives"};
const Keys kProjectionKeys = {"kind",       "frame",     "samples",   "matches",
                              "mismatches", "pipeline1", "command02", "unsupported"};
const Keys kScenePrimitiveKeys = {"kind",
                                  "frame",
                                  "index",
                                  "primitive_id",
                                  "correlation_id",
                                  "origin",
                                  "model_root",
                                  "family",
                                  "retail_correlated_primitive_id",
                                  "ring_record",
                                  "builder_source",
                                  "painter_order",
                                  "retail_live_painter_order",
                                  "presentation_center_x",
                                  "presentation_center_y",
                                  "presentation_center_derived",
                                  "control",
                                  "attribute",
                                  "palette",
                                  "cram_value",
                                  "topology",
                                  "source_class",
                                  "batch_id",
                                  "vertex_count",
                                  "correlated_vertices",
                                  "fully_correlated_3d",
                                  "source_class_conflict",
                                  "ring_drawable",
                                  "native_presentable",
                                  "depth_available",
                                  "pipeline_diagnostic_valid",
                                  "emitted",
                                  "clip_result",
                                  "discard_reason",
                                  "submitted_vertices",
                                  "first_draw",
                                  "draw_count",
                                  "presentation_supplemental",
                                  "retail_catalog_thin_coverage",
                                  "extended_range_eligible",
                                  "coincident_detail_view_lift",
                                  "alternate_raster",
                                  "publication_index",
                                  "producer_bank",
                                  "raster_writes",
                                  "raster_value_counts",
                                  "builder_view_identity",
                                  "vertices"};
// Members of each entry in a scene_primitive's "vertices" array, which has no kind or frame of its
// own.
const Keys kSceneVertexKeys = {"px",
                               "py",
                               "x",
                               "y",
                               "z",
                               "view_x",
                               "view_y",
                               "view_z",
                               "projection_scale",
                               "center_x",
                               "center_y",
                               "transform_entry",
                               "loader_target",
                               "source_address",
                               "projected_vertex_address",
                               "correlated",
                               "ambiguous"};
const Keys kPaintOrderKeys = {"kind",
                              "frame",
                              "scene_primitives",
                              "reconstructed_scene_primitives",
                              "pipeline_primitives",
                              "prepared_draws",
                              "draw_events",
                              "output",
                              "viewport",
                              "horizontal_ndc_scale",
                              "scene_match"};
const Keys kPreparedDrawKeys = {"kind",       "frame",    "primitive_index", "primitive_id",
                                "draw_index", "topology", "vertices"};
// Members of each entry in a prepared_draw's "vertices" array.
const Keys kPreparedVertexKeys = {"view_x",          "view_y",          "projection_scale", "center_x",
                                  "center_y",        "projected_x",     "projected_y",      "use_subpixel",
                                  "screen_center_x", "screen_center_y", "depth_ndc"};
const Keys kDrawOrderKeys = {
    "kind",  "frame",      "primitive_index", "primitive_id", "draw_index",    "final_draw_order",
    "stage", "depth_test", "depth_write",     "color_write",  "stencil_write", "stencil_test"};

// ---- In process ----

TEST(RenderBridgeDump, KindsComeInOrderWithTheirMembers) {
    const Tick t = full_tick();
    RecordingPasses recording;
    const std::vector<JsonValue> lines = t.lines(recording.passes());
    const Keys expected_kinds = {"vertex",
                                 "vertex",
                                 "batch",
                                 "dynamic_model",
                                 "non_ring_write",
                                 "non_ring_write",
                                 "raster_sample",
                                 "raster_sample",
                                 "raster_sample",
                                 "ring",
                                 "ring",
                                 "opponent_visibility",
                                 "projection_validation",
                                 "scene_primitive",
                                 "scene_primitive",
                                 "paint_order_diagnostics",
                                 "prepared_draw",
                                 "draw_order",
                                 "draw_order"};
    // Kinds must come in this fixed order, with all lines of a kind together.
    EXPECT_EQ(kinds(lines), expected_kinds);
    const std::map<std::string, const Keys*> members = {{"vertex", &kVertexKeys},
                                                        {"batch", &kBatchKeys},
                                                        {"dynamic_model", &kDynamicModelKeys},
                                                        {"non_ring_write", &kNonRingKeys},
                                                        {"raster_sample", &kRasterSampleKeys},
                                                        {"ring", &kRingKeys},
                                                        {"opponent_visibility", &kOpponentKeys},
                                                        {"projection_validation", &kProjectionKeys},
                                                        {"scene_primitive", &kScenePrimitiveKeys},
                                                        {"paint_order_diagnostics", &kPaintOrderKeys},
                                                        {"prepared_draw", &kPreparedDrawKeys},
                                                        {"draw_order", &kDrawOrderKeys}};
    // Starts at 0 for each kind, so the third raster_sample must carry index 2; kinds with no
    // "index" member are skipped.
    std::map<std::string, std::uint64_t> next_index;
    for (const JsonValue& l : lines) {
        const std::string& kind = l["kind"].text;
        EXPECT_EQ(l.keys(), *members.at(kind)) << kind;
        EXPECT_EQ(l["frame"].u(), 9u);
        if (l.has("index")) {
            EXPECT_EQ(l["index"].u(), next_index[kind]++) << kind;
        }
    }
    // One call of each pass per dump; the world pass runs here because the tick has ring records.
    EXPECT_EQ(recording.opponent_calls, 1);
    EXPECT_EQ(recording.world_calls, 1);

    const std::vector<JsonValue> vertices = of_kind(lines, "vertex");
    std::vector<std::uint64_t> matrix;
    for (const JsonValue& w : vertices[0]["matrix"].items) matrix.push_back(w.u());
    EXPECT_EQ(matrix,
              (std::vector<std::uint64_t>{65536, 0, 0, 4294965296u, 0, 65536, 0, 4294966496u, 0, 0, 65536, 8000}));
    // The primitive's vertex count of 4 gives four vertex objects.
    const JsonValue scene = of_kind(lines, "scene_primitive")[0];
    EXPECT_EQ(scene["vertices"].items.size(), 4u);
    EXPECT_EQ(scene["vertices"].items[0].keys(), kSceneVertexKeys);
    EXPECT_EQ(scene["builder_view_identity"].items[0].keys(), (Keys{"valid", "x", "y", "z"}));
    EXPECT_EQ(of_kind(lines, "prepared_draw")[0]["vertices"].items[0].keys(), kPreparedVertexKeys);
    const JsonValue opponent = of_kind(lines, "opponent_visibility")[0];
    // Key i from index 2 on must hold i - 1, matching the stats 1 to 10 the recording pass
    // returns.
    for (std::size_t i = 2; i < kOpponentKeys.size(); ++i) EXPECT_EQ(opponent[kOpponentKeys[i]].u(), i - 1);
}

// The ring line: the builder's vertices up to its own count, its 24 input bytes as 12 words and the
// 64-byte record as 32 words, big-endian and signed.
TEST(RenderBridgeDump, RingLineWritesTheBuilderAndTheRecordWords) {
    Tick t;
    t.bridge.ring_records = {ring(0)};
    RecordingPasses recording;
    // The tick has no vertices, batches, models or writes, so the ring line comes first; only that
    // line is kept.
    const std::string out = [&] {
        std::string text;
        tolmo::append_render_bridge_dump(text, t.source(), recording.passes());
        return text.substr(0, text.find('\n') + 1);
    }();
    // 100728832 is 0x06010000, and 4294311952 is the vertex pointer 0xFFF60010 printed unsigned.
    EXPECT_EQ(out,
              "{\"kind\":\"ring\",\"frame\":9,\"index\":0,\"address\":100728832,\"producer_bank\":0,"
              "\"builder_source\":100667392,\"builder_return_pc\":0,\"builder_writer_pc\":0,"
              "\"builder_projected_vertices\":[100671488,100671504,100671520],\"builder_view_vertices\":["
              "{\"valid\":true,\"x\":0,\"y\":7,\"z\":65536,\"packed_xy\":4294311952},"
              "{\"valid\":false,\"x\":-100,\"y\":7,\"z\":65536,\"packed_xy\":4294311952},"
              "{\"valid\":true,\"x\":-200,\"y\":7,\"z\":65536,\"packed_xy\":4294311952}],"
              "\"builder_words\":[0,512,-10,-10,10,-10,10,10,-10,10,0,0],"
              "\"words\":[-32767,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,254]}\n");
    // The world pass still runs once for one ring record with an empty paint-order record.
    EXPECT_EQ(recording.world_calls, 1);
}

// Of more than 16 raster writes only the first 16 are samples, yet every linked one is tallied, by
// its publication index and value; unlinked writes (-1) count nowhere.
TEST(RenderBridgeDump, RasterSamplesStopAtSixteenAndTalliesCountAll) {
    Tick t;
    t.bridge.ring_records = {ring(0), ring(1)};
    // Twelve writes of value 3 and then eight of 17, all linked to publication 0, plus one
    // unlinked write.
    for (int i = 0; i < 20; ++i) t.bridge.ring_raster_writes.push_back(raster(0, i < 12 ? 3 : 17));
    t.bridge.ring_raster_writes.push_back(raster(-1, 3));
    // Moving write 19 to publication 1 leaves publication 0 with 19 writes: twelve of 3 and seven
    // of 17.
    t.bridge.ring_raster_writes[19].ring_index = 1;
    RecordingPasses recording;
    const std::vector<JsonValue> lines = t.lines(recording.passes());
    const std::vector<JsonValue> samples = of_kind(lines, "raster_sample");
    ASSERT_EQ(samples.size(), 16u);
    // Writes 12 to 19 carry 17, so the sixteenth sample, index 15, already reads 17.
    EXPECT_EQ(samples.back()["index"].u(), 15u);
    EXPECT_EQ(samples.back()["value"].u(), 17u);
    const std::vector<JsonValue> scene = of_kind(lines, "scene_primitive");
    ASSERT_EQ(scene.size(), 2u);  // the driver's own frame: one primitive per ring record
    EXPECT_EQ(scene[0]["publication_index"].u(), 0u);
    EXPECT_EQ(scene[0]["raster_writes"].u(), 19u);
    // The keys come in numeric order, "3" before "17", not in string order.
    EXPECT_EQ(scene[0]["raster_value_counts"].keys(), (Keys{"3", "17"}));
    EXPECT_EQ(scene[0]["raster_value_counts"]["3"].u(), 12u);
    EXPECT_EQ(scene[0]["raster_value_counts"]["17"].u(), 7u);
    EXPECT_EQ(scene[1]["raster_writes"].u(), 1u);
    // A publication index without writes: 0 and an empty object.
    Tick quiet;
    quiet.bridge.ring_records = {ring(0)};
    const JsonValue none = of_kind(quiet.lines(recording.passes()), "scene_primitive")[0];
    EXPECT_EQ(none["raster_writes"].u(), 0u);
    EXPECT_TRUE(none["raster_value_counts"].members.empty());
    EXPECT_EQ(none["raster_value_counts"].kind, JsonValue::Kind::object);
}

// The visibility passes give the primitives they add publication index 0xFFFFFFFF, which is -1 read
// unsigned; an unlinked raster write (-1) still counts against none of them. The supplement comes
// from the real opponent pass over an opponent car the game drew none of, with the supplement on.
TEST(RenderBridgeDump, UnlinkedRasterWriteLeavesSupplementsUntallied) {
    // One address serves as the snapshot's model root, the draw's model root and its vertex
    // address.
    constexpr std::uint32_t kCoarse = 0x06010000;
    tolmo::testing::OpponentCarScene car;
    car.snapshots = {tolmo::testing::car_snapshot(tolmo::testing::kWorldCarCoarse, kCoarse)};
    tolmo::testing::OpponentCarDraw draw;
    draw.matrix = tolmo::testing::placement_matrix(0.0, 20.0, 0x8000, -0x20000, 0x700000);
    draw.model_root = kCoarse;
    draw.vertex_address = kCoarse;
    tolmo::testing::add_opponent_car(car, draw);
    Tick t;
    // From the policy table, low detail runs the opponent pass under balanced draw distance and
    // turns the supplement on.
    t.car_detail = OpponentDetailLevel::low;
    t.draw_distance = WorldVisibilityMode::balanced;
    t.bridge.dynamic_models = car.snapshots;
    t.bridge.preprojection_vertices = car.vertices;
    t.bridge.batches = car.batches;
    t.bridge.ring_raster_writes = {raster(-1, 3)};
    // The real passes are used here, so the supplemental primitives come from the library's own
    // opponent pass.
    const std::vector<JsonValue> lines = t.lines(RenderBridgeDumpPasses::real());
    ASSERT_EQ(of_kind(lines, "raster_sample").size(), 1u);
    const std::vector<JsonValue> opponent = of_kind(lines, "opponent_visibility");
    ASSERT_EQ(opponent.size(), 1u);
    const std::vector<JsonValue> scene = of_kind(lines, "scene_primitive");
    ASSERT_FALSE(scene.empty());
    // There are no ring records, so every scene primitive is one the opponent pass added, and
    // their count matches its "supplemental" member.
    EXPECT_EQ(scene.size(), opponent[0]["supplemental"].u());
    for (const JsonValue& p : scene) {
        EXPECT_EQ(p["publication_index"].u(), 0xFFFFFFFFu);
        EXPECT_TRUE(p["presentation_supplemental"].boolean);
        EXPECT_EQ(p["raster_writes"].u(), 0u);
        EXPECT_EQ(p["raster_value_counts"].kind, JsonValue::Kind::object);
        EXPECT_TRUE(p["raster_value_counts"].members.empty());
    }
}

TEST(RenderBridgeDump, ModelSnapshotsGiveTheirBoxAndCommands) {
    Tick t;
    Native3dRenderBridge::DynamicModelSnapshot empty;
    // With no vertices the box keeps its starting extremes, 32767 for each minimum and -32768 for
    // each maximum.
    empty.model_root = 0x06020000u;
    Native3dRenderBridge::DynamicModelSnapshot model;
    model.vertex_count = 3;
    // Minimum then maximum per axis: x runs from -5 to 4, y from -7 to 2 and z from -3 to 9,
    // giving [-5,-7,-3,4,2,9].
    model.vertices = {{-5, 2, 9}, {4, -7, 1}, {0, 0, -3}};
    tolmo::RetailModelPrimitive command;
    command.offset = 6;
    // Printed in decimal: opcode 0x21 as 33, attribute 0x0A03 as 2563, palette 0x0A as 10.
    command.opcode = 0x21;
    command.attribute = 0x0A03;
    command.palette = 0x0A;
    command.count = 3;
    model.primitives = {command};
    t.bridge.dynamic_models = {empty, model};
    RecordingPasses recording;
    std::string out;
    tolmo::append_render_bridge_dump(out, t.source(), recording.passes());
    const std::vector<std::string> lines = tolmo_test::split_lines(out);
    EXPECT_EQ(lines[0],
              "{\"kind\":\"dynamic_model\",\"frame\":9,\"index\":0,\"model_root\":100794368,\"detail_model_root\":0,"
              "\"vertex_count\":0,\"primitive_count\":0,"
              "\"source_bbox\":[32767,32767,32767,-32768,-32768,-32768],\"commands\":[]}");
    EXPECT_EQ(lines[1],
              "{\"kind\":\"dynamic_model\",\"frame\":9,\"index\":1,\"model_root\":0,\"detail_model_root\":0,"
              "\"vertex_count\":3,\"primitive_count\":1,\"source_bbox\":[-5,-7,-3,4,2,9],"
              "\"commands\":[{\"offset\":6,\"opcode\":33,\"attribute\":2563,\"palette\":10,\"count\":3}]}");
}

// The opponent pass runs, and its line is written, only when the detail level's policy is enabled.
TEST(RenderBridgeDump, OpponentPolicyFollowsDetailLevelAndDrawDistance) {
    using L = OpponentDetailLevel;
    using M = WorldVisibilityMode;
    // The value the table expects for a depth limit at levels that set none in that step.
    constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::min();
    struct Case {
        L level;
        M mode;
        bool runs;
        std::int32_t one_step, two_step;
        bool supplement;
    };
    // Off never runs the pass, and low runs only under balanced, detail or maximum; at every level
    // that runs, the supplement is on exactly under balanced, detail and maximum.
    const Case cases[] = {
        {L::off, M::original, false, 0, 0, false},
        {L::off, M::maximum, false, 0, 0, false},
        {L::low, M::original, false, 0, 0, false},
        {L::low, M::extended, false, 0, 0, false},
        {L::low, M::balanced, true, kNone, kNone, true},
        {L::low, M::detail, true, kNone, kNone, true},
        {L::low, M::maximum, true, kNone, kNone, true},
        {L::medium, M::original, true, 0x006E0000, kNone, false},
        {L::medium, M::balanced, true, 0x006E0000, kNone, true},
        {L::high, M::extended, true, 0x7FFFFFFF, 0x3C0000, false},
        {L::high, M::detail, true, 0x7FFFFFFF, 0x3C0000, true},
        {L::ultra, M::original, true, 0x7FFFFFFF, 0x7FFFFFFF, false},
        {L::ultra, M::maximum, true, 0x7FFFFFFF, 0x7FFFFFFF, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(tolmo::opponent_detail_level_name(c.level)) + " / " +
                     tolmo::world_visibility_mode_name(c.mode));
        Tick t;
        t.car_detail = c.level;
        t.draw_distance = c.mode;
        RecordingPasses recording;
        const std::vector<JsonValue> lines = t.lines(recording.passes());
        EXPECT_EQ(of_kind(lines, "opponent_visibility").size(), c.runs ? 1u : 0u);
        EXPECT_EQ(recording.opponent_calls, c.runs ? 1 : 0);
        if (c.runs) {
            EXPECT_EQ(recording.policy.one_step_depth_limit, c.one_step);
            EXPECT_EQ(recording.policy.two_step_depth_limit, c.two_step);
            EXPECT_EQ(recording.policy.supplement, c.supplement);
        }
        // No ring records: no world pass.
        EXPECT_EQ(recording.world_calls, 0);
    }
}

// The scene list: the paint-order record's when it has primitives, else the driver's own frame; the
// pipeline entries only when the two lists have the same size.
TEST(RenderBridgeDump, SceneListAndPipelineEntries) {
    RecordingPasses recording;
    Tick own;
    // Three ring records and an empty scene list in the paint-order record, so the scene list is
    // rebuilt from the driver's own frame.
    own.bridge.ring_records = {ring(0), ring(1), ring(2)};
    own.record.pipeline_primitives.resize(2);  // left from nothing: ignored
    std::vector<JsonValue> lines = own.lines(recording.passes());
    std::vector<JsonValue> scene = of_kind(lines, "scene_primitive");
    ASSERT_EQ(scene.size(), 3u);
    for (const JsonValue& p : scene) {
        // Two pipeline entries against three primitives do not pair up, so every primitive gets
        // the "unavailable" defaults.
        EXPECT_FALSE(p["pipeline_diagnostic_valid"].boolean);
        EXPECT_FALSE(p["emitted"].boolean);
        EXPECT_EQ(p["clip_result"].text, "unavailable");
        EXPECT_EQ(p["discard_reason"].text, "unavailable");
        EXPECT_EQ(p["submitted_vertices"].u(), 0u);
        EXPECT_EQ(p["first_draw"].u(), 0u);
        EXPECT_EQ(p["draw_count"].u(), 0u);
    }
    JsonValue summary = of_kind(lines, "paint_order_diagnostics")[0];
    EXPECT_EQ(summary["scene_primitives"].u(), 3u);
    EXPECT_EQ(summary["reconstructed_scene_primitives"].u(), 3u);
    EXPECT_EQ(summary["pipeline_primitives"].u(), 2u);
    // The scene list has three entries and the pipeline list two, and scene_match is false here.
    EXPECT_FALSE(summary["scene_match"].boolean);

    // A copy of own, so the three ring records stay and "reconstructed_scene_primitives" still
    // counts 3.
    Tick drawn = own;
    drawn.record.scene_primitives = {primitive(5), primitive(6)};
    // Gives the second primitive an emitted, near-clipped entry with discard reason 0, submitted
    // count -3, first draw 7 and draw count 2.
    drawn.record.pipeline_primitives[1] = {1, true, true, true, -3, 7, 2, 0};
    drawn.record.output_width = 1280;
    drawn.record.output_height = 720;
    drawn.record.viewport = {160, 0, 960, 720};
    drawn.record.horizontal_ndc_scale = 0.75f;
    lines = drawn.lines(recording.passes());
    scene = of_kind(lines, "scene_primitive");
    ASSERT_EQ(scene.size(), 2u);
    EXPECT_EQ(scene[0]["primitive_id"].u(), 5u);
    EXPECT_EQ(scene[1]["correlation_id"].u(), 6u);
    EXPECT_TRUE(scene[1]["pipeline_diagnostic_valid"].boolean);
    EXPECT_TRUE(scene[1]["emitted"].boolean);
    EXPECT_EQ(scene[1]["clip_result"].text, "near_clipped");
    EXPECT_EQ(scene[1]["discard_reason"].text, "none");
    // -3 is printed as 2^32 - 3.
    EXPECT_EQ(scene[1]["submitted_vertices"].u(), 4294967293u);  // kept unsigned
    EXPECT_EQ(scene[1]["first_draw"].u(), 7u);
    EXPECT_EQ(scene[1]["draw_count"].u(), 2u);
    summary = of_kind(lines, "paint_order_diagnostics")[0];
    // Cuts out only the summary line, so it can be compared as exact text.
    const std::string text = [&] {
        std::string out;
        tolmo::append_render_bridge_dump(out, drawn.source(), recording.passes());
        const std::size_t at = out.find("{\"kind\":\"paint_order_diagnostics\"");
        return out.substr(at, out.find('\n', at) - at);
    }();
    // With two scene primitives and two pipeline entries, scene_match is now true; floats print
    // without trailing zeros, as in 0.75.
    EXPECT_EQ(text,
              "{\"kind\":\"paint_order_diagnostics\",\"frame\":9,\"scene_primitives\":2,"
              "\"reconstructed_scene_primitives\":3,\"pipeline_primitives\":2,\"prepared_draws\":0,\"draw_events\":0,"
              "\"output\":[1280,720],\"viewport\":[160,0,960,720],\"horizontal_ndc_scale\":0.75,\"scene_match\":true}");
}

// Clip results and discard reasons of a pipeline entry, and topology codes of a primitive.
TEST(RenderBridgeDump, PrimitiveCodesAreNamed) {
    // An entry that is not emitted reads "discarded" whatever near_clipped says; reasons 1 to 4
    // have names, 0 reads "none", and 5 and 255 read "unknown".
    struct Entry {
        bool emitted, near_clipped;
        std::uint8_t reason;
        const char* clip;
        const char* discard;
    };
    const Entry entries[] = {
        {true, false, 0, "unchanged", "none"},
        {true, true, 0, "near_clipped", "none"},
        {false, false, 1, "discarded", "not_presentable"},
        {false, true, 2, "discarded", "no_projection_scale"},
        {false, false, 3, "discarded", "clipped_away"},
        {false, false, 4, "discarded", "not_emitted"},
        {false, false, 5, "discarded", "unknown"},
        {true, false, 255, "unchanged", "unknown"},
    };
    // Cycled by i modulo 6 over eight entries, so entries 6 and 7 reuse topologies 3 and 4; only 3
    // and 4 have names.
    const std::pair<std::uint8_t, const char*> topologies[] = {{3, "triangle"}, {4, "quad"},    {0, "unknown"},
                                                               {2, "unknown"},  {5, "unknown"}, {255, "unknown"}};
    Tick t;
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        Native3dScenePrimitive p = primitive(100 + i);
        p.topology = topologies[i % std::size(topologies)].first;
        t.record.scene_primitives.push_back(p);
        tolmo::Native3dPaintOrderPipelinePrimitive e;
        e.emitted = entries[i].emitted;
        e.near_clipped = entries[i].near_clipped;
        e.discard_reason = entries[i].reason;
        t.record.pipeline_primitives.push_back(e);
    }
    RecordingPasses recording;
    const std::vector<JsonValue> scene = of_kind(t.lines(recording.passes()), "scene_primitive");
    ASSERT_EQ(scene.size(), std::size(entries));
    for (std::size_t i = 0; i < scene.size(); ++i) {
        EXPECT_EQ(scene[i]["clip_result"].text, entries[i].clip) << i;
        EXPECT_EQ(scene[i]["discard_reason"].text, entries[i].discard) << i;
        EXPECT_EQ(scene[i]["topology"].text, topologies[i % std::size(topologies)].second) << i;
    }
}

// The fields a primitive line derives: the palette colour, depth availability, presentability and
// the vertex arrays cut at the vertex count.
TEST(RenderBridgeDump, PrimitiveLineDerivedFields) {
    Tick t;
    // The dump looks up the primitive's palette index in the tick's palette, so palette 7 yields
    // cram_value 0x7C1F.
    t.palette[7] = 0x7C1F;
    Native3dScenePrimitive fill = primitive(1);
    fill.palette = 7;
    fill.fully_correlated_3d = true;
    fill.source_class = Native3dRenderBridge::SourceClass::screen_world_fill;
    fill.origin = tolmo::Native3dPrimitiveOrigin::retail_screen_fill;
    Native3dScenePrimitive car = primitive(2);
    car.fully_correlated_3d = true;
    car.source_class = Native3dRenderBridge::SourceClass::opponent_vehicle;
    car.vertex_count = 3;
    car.topology = 3;
    // Four builder view slots against a vertex count of 3: only the first three appear in
    // builder_view_identity.
    car.builder_view_valid = {true, false, true, true};
    car.builder_view_x = {-1, 2, 3, 4};
    car.vertices[2].view_z = -65536;
    car.vertices[2].correlated = true;
    Native3dScenePrimitive wide = primitive(3);
    wide.vertex_count = 9;  // never more than the four stored vertices
    t.record.scene_primitives = {fill, car, wide};
    RecordingPasses recording;
    const std::vector<JsonValue> scene = of_kind(t.lines(recording.passes()), "scene_primitive");
    ASSERT_EQ(scene.size(), 3u);
    EXPECT_EQ(scene[0]["cram_value"].u(), 0x7C1Fu);
    EXPECT_EQ(scene[0]["origin"].text, "retail_screen_fill");
    EXPECT_EQ(scene[0]["family"].text, "screen_world_fill");
    EXPECT_FALSE(scene[0]["depth_available"].boolean);
    // Compared against the library's own presentability test instead of a fixed value.
    EXPECT_EQ(scene[0]["native_presentable"].boolean, tolmo::native3d_presentable_primitive(fill));
    EXPECT_TRUE(scene[1]["depth_available"].boolean);
    EXPECT_EQ(scene[1]["source_class"].text, "opponent_vehicle");
    EXPECT_EQ(scene[1]["vertices"].items.size(), 3u);
    EXPECT_EQ(scene[1]["vertices"].items[2]["view_z"].s(), -65536);
    EXPECT_TRUE(scene[1]["vertices"].items[2]["correlated"].boolean);
    ASSERT_EQ(scene[1]["builder_view_identity"].items.size(), 3u);
    EXPECT_FALSE(scene[1]["builder_view_identity"].items[1]["valid"].boolean);
    EXPECT_EQ(scene[1]["builder_view_identity"].items[0]["x"].s(), -1);
    EXPECT_EQ(scene[2]["vertex_count"].u(), 4u);
    EXPECT_EQ(scene[2]["vertices"].items.size(), 4u);
}

// Prepared draws and draw events name the scene-list primitive at their index, 0 beyond the list,
// and the stage by its name, "unknown" from 19 on.
TEST(RenderBridgeDump, DrawsNameTheirPrimitiveAndStage) {
    Tick t;
    t.record.scene_primitives = {primitive(70), primitive(71)};
    tolmo::Native3dPaintOrderPreparedDraw inside;
    // Index 1 names the second scene primitive (id 71); the other draw's index 2 lies past the
    // two-entry list and so names id 0.
    inside.primitive_index = 1;
    inside.draw_index = 4;
    // A fan prints "triangle_fan"; the default prepared draw prints "triangles".
    inside.fan = true;
    tolmo::Native3dPaintOrderPreparedDraw beyond;
    beyond.primitive_index = 2;
    t.record.prepared_draws = {inside, beyond};
    const std::pair<std::uint8_t, const char*> stages[] = {{0, "painter_global"},
                                                           {9, "unanchored_extra_depth"},
                                                           {10, "retail_authored_painter"},
                                                           {18, "world_live_depth_clip"},
                                                           {19, "unknown"},
                                                           {255, "unknown"}};
    for (std::size_t i = 0; i < std::size(stages); ++i) {
        tolmo::Native3dPaintOrderDrawEvent e;
        // Events 0 and 1 fall inside the scene list and name ids 70 and 71; events 2 to 5 name 0.
        e.primitive_index = i;
        e.final_draw_order = 10 + i;
        e.stage = stages[i].first;
        e.depth_test = i == 0;
        e.stencil_test = true;
        t.record.draw_events.push_back(e);
    }
    RecordingPasses recording;
    const std::vector<JsonValue> lines = t.lines(recording.passes());
    const std::vector<JsonValue> prepared = of_kind(lines, "prepared_draw");
    ASSERT_EQ(prepared.size(), 2u);
    EXPECT_EQ(prepared[0]["primitive_id"].u(), 71u);
    EXPECT_EQ(prepared[0]["topology"].text, "triangle_fan");
    EXPECT_EQ(prepared[1]["primitive_id"].u(), 0u);
    EXPECT_EQ(prepared[1]["topology"].text, "triangles");
    EXPECT_TRUE(prepared[1]["vertices"].items.empty());
    const std::vector<JsonValue> draws = of_kind(lines, "draw_order");
    ASSERT_EQ(draws.size(), std::size(stages));
    for (std::size_t i = 0; i < draws.size(); ++i) {
        EXPECT_EQ(draws[i]["stage"].text, stages[i].second) << i;
        EXPECT_EQ(draws[i]["primitive_id"].u(), i < 2 ? 70u + i : 0u) << i;
        EXPECT_EQ(draws[i]["final_draw_order"].u(), 10u + i);
        EXPECT_EQ(draws[i]["depth_test"].boolean, i == 0);
        EXPECT_TRUE(draws[i]["stencil_test"].boolean);
    }
}

// Floats in six significant digits, and null where JSON has no number for the value.
TEST(RenderBridgeDump, FloatsUseSixDigitsAndNonFiniteIsNull) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Six significant digits: 123456.7 rounds to 123457, 1234567 turns to 1.23457e+06, and NaN and
    // both infinities print null.
    const std::pair<float, const char*> values[] = {{1.0f, "1"},           {0.75f, "0.75"}, {1e-05f, "1e-05"},
                                                    {123456.7f, "123457"}, {-2.5f, "-2.5"}, {1234567.0f, "1.23457e+06"},
                                                    {0.0f, "0"},           {nan, "null"},   {inf, "null"},
                                                    {-inf, "null"}};
    Tick t;
    for (const auto& [value, text] : values) {
        Native3dScenePrimitive p = primitive(1);
        p.coincident_detail_view_lift = value;
        t.record.scene_primitives.push_back(p);
        tolmo::Native3dPaintOrderPreparedDraw d;
        d.vertices.resize(1);
        d.vertices[0].projected_x = value;
        // The negated values cover -0 and -NaN as well, and each line must still parse.
        d.vertices[0].projected_y = -value;
        d.vertices[0].depth_ndc = value;
        t.record.prepared_draws.push_back(d);
    }
    t.record.horizontal_ndc_scale = nan;
    RecordingPasses recording;
    std::string out;
    tolmo::append_render_bridge_dump(out, t.source(), recording.passes());
    std::size_t scene = 0, prepared = 0;
    for (const std::string& line : tolmo_test::split_lines(out)) {
        const JsonValue v = JsonReader::parse(line);  // every line stays JSON
        if (v["kind"].text == "scene_primitive") {
            const char* text = values[scene++].second;
            // The trailing "," fixes the whole token, so "1" cannot match the start of a longer
            // number.
            EXPECT_NE(line.find(std::string("\"coincident_detail_view_lift\":") + text + ","), std::string::npos)
                << line;
        } else if (v["kind"].text == "prepared_draw") {
            const char* text = values[prepared++].second;
            EXPECT_NE(line.find(std::string("\"projected_x\":") + text + ","), std::string::npos) << line;
            // depth_ndc is the last member of a prepared vertex, so its value is followed by "}".
            EXPECT_NE(line.find(std::string("\"depth_ndc\":") + text + "}"), std::string::npos) << line;
        } else if (v["kind"].text == "paint_order_diagnostics") {
            EXPECT_EQ(v["horizontal_ndc_scale"].kind, JsonValue::Kind::null);
        }
    }
    EXPECT_EQ(scene, std::size(values));
    EXPECT_EQ(prepared, std::size(values));
}

// A pass that fails propagates; the lines before it are in the file, nothing after it.
TEST(RenderBridgeDump, FailedPassKeepsTheLinesBeforeIt) {
    const tolmo_test::TempDir dir(TOLMO_TEST_OUTPUT_DIR);
    Tick t = full_tick();
    // Each run makes one pass throw and keeps the other recording.
    for (const bool opponent : {true, false}) {
        SCOPED_TRACE(opponent ? "opponent pass" : "world pass");
        RecordingPasses recording;
        RenderBridgeDumpPasses passes = recording.passes();
        if (opponent) {
            passes.opponent = [](auto, auto, auto, auto&, auto) -> OpponentVisibilityStats {
                throw std::runtime_error("opponent pass failed");
            };
        } else {
            passes.world = [](auto&, auto, auto, auto&, bool) -> tolmo::WorldVisibilityStats {
                throw std::runtime_error("world pass failed");
            };
        }
        const std::string path = dir.file(opponent ? "opponent.jsonl" : "world.jsonl");
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // The exception leaves the dump call, and the lines written before it stay in the file.
        EXPECT_THROW(tolmo::write_render_bridge_dump(file, t.source(), passes), std::runtime_error);
        const std::string text = tolmo_test::read_text_file(path);  // there before the file is closed
        std::fclose(file);
        std::vector<std::string> got;
        for (const std::string& line : tolmo_test::split_lines(text))
            got.push_back(JsonReader::parse(line)["kind"].text);
        // Lines come before the failing pass: a throwing opponent pass stops the dump right after
        // the ring lines, and a throwing world pass stops it after the opponent_visibility line.
        Keys want = {"vertex",         "vertex",         "batch",         "dynamic_model",
                     "non_ring_write", "non_ring_write", "raster_sample", "raster_sample",
                     "raster_sample",  "ring",           "ring"};
        if (!opponent) want.push_back("opponent_visibility");
        EXPECT_EQ(got, want);
    }
    // Whole ticks append one after the other.
    const std::string path = dir.file("two.jsonl");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    RecordingPasses recording;
    // Two ticks written to one file, frame 9 and then frame 10.
    tolmo::write_render_bridge_dump(file, t.source(), recording.passes());
    t.frame = 10;
    tolmo::write_render_bridge_dump(file, t.source(), recording.passes());
    std::fclose(file);
    std::string first, second;
    t.frame = 9;
    tolmo::append_render_bridge_dump(first, t.source(), recording.passes());
    t.frame = 10;
    tolmo::append_render_bridge_dump(second, t.source(), recording.passes());
    // The file must be exactly the two appended strings one after the other, with nothing added
    // between or after the ticks.
    EXPECT_EQ(tolmo_test::read_text_file(path), first + second);
}

// The real passes on the real rebuild of a hand-built capture.
TEST(RenderBridgeDump, RealPassesRunOnTheDriversOwnFrame) {
    Tick t = full_tick();
    // Clearing the paint-order record makes the dump rebuild the scene list from the two ring
    // records.
    t.record = {};
    const std::vector<JsonValue> lines = t.lines(RenderBridgeDumpPasses::real());
    // The real opponent pass runs because full_tick asks for high car detail.
    EXPECT_EQ(of_kind(lines, "opponent_visibility").size(), 1u);
    EXPECT_EQ(of_kind(lines, "scene_primitive").size(), 2u);
    EXPECT_EQ(of_kind(lines, "projection_validation").size(), 1u);
}

// ---- The program ----

ProgramResult run_dump(std::vector<std::string> args, std::size_t frames) {
    // Fixed boot-stream options go first; each test's own options follow them.
    args.insert(args.begin(),
                {"boot-stream", "--rom", tolmo_test::fixture_rom(), "--no-rgb", "--no-audio", "--renderer",
                 "native-gpu", "--native3d-backend", "reference", "--native3d-player-subpixel-detail", "medium"});
    std::string input;
    // One mask line "0" per tick the program should run.
    for (std::size_t i = 0; i < frames; ++i) input += "0\n";
    return tolmo_test::run_fixture_build_with_input(args, input);
}

// The order in which the dump writes its kinds; one tick may skip kinds but never go back.
const Keys kPartOrder = {"vertex",
                         "batch",
                         "dynamic_model",
                         "non_ring_write",
                         "raster_sample",
                         "ring",
                         "opponent_visibility",
                         "projection_validation",
                         "scene_primitive",
                         "paint_order_diagnostics",
                         "prepared_draw",
                         "draw_order"};

// Lines of one tick: each is JSON that starts with "kind" and then "frame", and the kinds never go
// back in the order of the dump.
void expect_tick_lines(const std::vector<std::string>& lines, std::uint32_t frame) {
    std::size_t position = 0;
    for (const std::string& line : lines) {
        const JsonValue v = JsonReader::parse(line);
        ASSERT_GE(v.keys().size(), 2u);
        EXPECT_EQ(v.keys()[0], "kind");
        EXPECT_EQ(v.keys()[1], "frame");
        EXPECT_EQ(v["frame"].u(), frame);
        const auto at = std::find(kPartOrder.begin(), kPartOrder.end(), v["kind"].text);
        ASSERT_NE(at, kPartOrder.end()) << line;
        const auto index = static_cast<std::size_t>(at - kPartOrder.begin());
        // Equal positions are allowed, so several lines of one kind can follow each other.
        EXPECT_GE(index, position) << line;
        position = index;
    }
}

// The race scene's first frame through the program, against the golden file.
TEST(RenderBridgeDump, ProgramDumpsOnlyTheChosenFrame) {
    const tolmo_test::TempDir dir(TOLMO_TEST_OUTPUT_DIR);
    const std::string path = dir.file("d.jsonl");
    // Three ticks more than the race frame, so the program runs past frame 73 and must still dump
    // only that one.
    const ProgramResult r = run_dump({"--suppress-visual-ticks", "--render-bridge-dump", path,
                                      "--render-bridge-dump-frame", std::to_string(kRaceSceneFrame)},
                                     kRaceSceneFrame + 3);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = tolmo_test::read_text_file(path);
    const std::vector<std::string> lines = tolmo_test::split_lines(text);
    expect_tick_lines(lines, kRaceSceneFrame);
    std::vector<std::string> seen;
    for (const std::string& line : lines) {
        const std::string kind = JsonReader::parse(line)["kind"].text;
        // Collapses each run of equal kinds into one entry.
        if (seen.empty() || seen.back() != kind) seen.push_back(kind);
    }
    // This frame has no prepared_draw or draw_order lines.
    EXPECT_EQ(seen,
              (Keys{"vertex", "batch", "dynamic_model", "non_ring_write", "raster_sample", "ring",
                    "opponent_visibility", "projection_validation", "scene_primitive", "paint_order_diagnostics"}));
    EXPECT_EQ(text, tolmo_test::read_text_file(kGolden));
}

// Without a chosen frame every tick is dumped, whole and in order, and the ticks carry the bridge
// report.
TEST(RenderBridgeDump, ProgramDumpsEveryTickWithoutAFrame) {
    const tolmo_test::TempDir dir(TOLMO_TEST_OUTPUT_DIR);
    const std::string path = dir.file("d.jsonl");
    const std::size_t frames = kRaceSceneFrame + 2;
    const ProgramResult r = run_dump({"--render-bridge-dump", path}, frames);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> ticks = tolmo_test::split_lines(r.out);
    // One line more than the ticks; every line after the first must carry "render_bridge".
    ASSERT_EQ(ticks.size(), frames + 1);
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_TRUE(JsonReader::parse(ticks[i]).has("render_bridge"));

    std::map<std::uint32_t, std::vector<std::string>> by_frame;
    std::uint32_t last = 0;
    for (const std::string& line : tolmo_test::split_lines(tolmo_test::read_text_file(path))) {
        const auto frame = static_cast<std::uint32_t>(JsonReader::parse(line)["frame"].u());
        EXPECT_GE(frame, last);
        last = frame;
        by_frame[frame].push_back(line);
    }
    // Every tick writes dump lines, so there are as many distinct frames as ticks.
    ASSERT_EQ(by_frame.size(), frames);
    for (const auto& [frame, lines] : by_frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        expect_tick_lines(lines, frame);
        // Every tick has its check and its summary, whatever it captured.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("\"paint_order_diagnostics\"") != l.npos; }),
                  1);
    }
    std::string race;
    // Dumping every tick must give the race frame the same lines as dumping that frame alone.
    for (const std::string& line : by_frame[kRaceSceneFrame]) race += line + "\n";
    EXPECT_EQ(race, tolmo_test::read_text_file(kGolden));
}

// A failing pass during the dump ends the stream with its stop line; the tick's earlier lines stay.
TEST(RenderBridgeDump, FailedPassStopsTheStream) {
    const tolmo_test::TempDir dir(TOLMO_TEST_OUTPUT_DIR);
    const std::string dump = dir.file("d.jsonl");
    std::vector<std::string> args = {
        "tolmo-native", "boot-stream",          "--rom", tolmo_test::fixture_rom(),    "--no-rgb",
        "--no-audio",   "--render-bridge-dump", dump,    "--render-bridge-dump-frame", std::to_string(kRaceSceneFrame)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // Sets the run up in this process, so its world pass can be replaced before the loop starts.
    const std::unique_ptr<tolmo::BootStreamRun> run =
        tolmo::set_up_boot_stream(static_cast<int>(argv.size()), argv.data());
    run->render_bridge_dump_passes.world = [](auto&, auto, auto, auto&, bool) -> tolmo::WorldVisibilityStats {
        throw std::runtime_error("world pass failed");
    };
    const std::string input_path = dir.file("in.txt");
    {
        std::string input;
        // Three masks past frame 73, so the loop would go on if the failure did not stop it.
        for (std::uint32_t i = 0; i < kRaceSceneFrame + 3; ++i) input += "0\n";
        tolmo_test::write_file(input_path, std::vector<unsigned char>(input.begin(), input.end()));
    }
    const std::string output_path = dir.file("out.txt");
    std::FILE* in = std::fopen(input_path.c_str(), "rb");
    std::FILE* out = std::fopen(output_path.c_str(), "wb");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    // The loop still returns 0: a failing pass ends the stream with a stop line, not with an error
    // status.
    EXPECT_EQ(tolmo::run_stream_loop(*run, in, out), 0);
    std::fclose(in);
    std::fclose(out);
    const std::vector<std::string> stream = tolmo_test::split_lines(tolmo_test::read_text_file(output_path));
    // A first line, one line per tick before frame 73, and the stop line: 75 in all, the last
    // being the stop.
    ASSERT_EQ(stream.size(), 1 + kRaceSceneFrame + 1);
    const JsonValue stop = JsonReader::parse(stream.back());
    EXPECT_EQ(stop["kind"].text, "stop");
    EXPECT_EQ(stop["frame"].u(), kRaceSceneFrame);
    EXPECT_EQ(stop["reason"].text, "world pass failed");

    const std::vector<std::string> lines = tolmo_test::split_lines(tolmo_test::read_text_file(dump));
    ASSERT_FALSE(lines.empty());
    expect_tick_lines(lines, kRaceSceneFrame);
    // The dump ends at the ring lines, the last kind before the failing world pass, with no
    // opponent_visibility line in this run.
    EXPECT_EQ(JsonReader::parse(lines.back())["kind"].text, "ring");
}

}  // namespace
