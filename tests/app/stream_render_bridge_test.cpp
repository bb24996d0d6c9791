// The "render_bridge" report of the visual ticks: the program's stream with bridge observation on,
// compared with the runtime stepped in this process with the same settings, through the fixture's
// race scene, whose first frame (73) publishes three ring records from twelve projected car vertices.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json_reader.hpp"
#include "base/rom_image.hpp"
#include "program_runner.hpp"
#include "scene/native_retail_scene.hpp"

namespace {

using tolmo::NativeRetailSceneRuntime;
using tolmo_test::JsonReader;
using tolmo_test::JsonValue;
using tolmo_test::ProgramResult;

// The race scene's first frame is used as an index into the parsed ticks. Every tick before it
// must report zero ring records.
constexpr std::size_t kRaceSceneFrame = 73;

// The report's key order is compared whole with ASSERT_EQ, so adding, removing or reordering any
// key fails the test.
const std::vector<std::string> kBridgeKeys = {"stage",
                                              "frame_id",
                                              "records",
                                              "first_address",
                                              "last_address",
                                              "fnv1a64",
                                              "pre_vertices",
                                              "pre_with_result",
                                              "loader_shift6",
                                              "loader_shift11",
                                              "first_pre_source",
                                              "last_pre_source",
                                              "first_pre_dst",
                                              "last_pre_dst",
                                              "pre_min_x",
                                              "pre_max_x",
                                              "pre_min_y",
                                              "pre_max_y",
                                              "pre_min_z",
                                              "pre_max_z",
                                              "pre_fnv1a64",
                                              "transform_batches",
                                              "track_world_batches",
                                              "player_vehicle_batches",
                                              "opponent_vehicle_batches",
                                              "auxiliary_batches",
                                              "menu_preview_batches",
                                              "unknown_batches",
                                              "raster_writes",
                                              "non_ring_framebuffer_writes",
                                              "raster_unmatched",
                                              "owner_audit",
                                              "renderer_mode",
                                              "renderer_backend",
                                              "native_scene_valid",
                                              "native_scene_owner_handler",
                                              "native_scene_owner_scene",
                                              "presentation_handler",
                                              "presentation_scene",
                                              "draw_distance",
                                              "world_visibility",
                                              "vector_decoded_records",
                                              "vector_drawable_primitives",
                                              "vector_raster_spans",
                                              "vector_projected_vertices",
                                              "vector_projection_matches",
                                              "vector_projection_mismatches",
                                              "vector_touched_pixels",
                                              "vector_fnv1a64",
                                              "reference_primitives",
                                              "reference_drawable",
                                              "scene_primitives",
                                              "scene_correlated_3d",
                                              "scene_fallback",
                                              "scene_triangles",
                                              "scene_quads",
                                              "scene_track_world",
                                              "scene_player_vehicle",
                                              "scene_opponent_vehicle",
                                              "scene_auxiliary",
                                              "scene_unknown",
                                              "projection_samples",
                                              "projection_matches",
                                              "projection_mismatches",
                                              "projection_pipeline1",
                                              "projection_command02",
                                              "projection_unsupported"};

// The key order of the nested "world_visibility" object, also compared whole.
const std::vector<std::string> kWorldKeys = {"retail_course_directory_offset",
                                             "retail_course_index",
                                             "track_provider_eligible",
                                             "live_track_matrix",
                                             "live_projection_evidence_vertices",
                                             "live_projection_default_compatible",
                                             "live_projection_override",
                                             "live_projection_numerator",
                                             "retail_track_batches",
                                             "catalog_matched_batches",
                                             "retail_track_models",
                                             "retail_catalog_primitives",
                                             "retail_handoff_primitives",
                                             "retail_nonpresentable_catalog_primitives",
                                             "catalog_models",
                                             "catalog_primitives",
                                             "behind_camera_primitives",
                                             "far_culled_primitives",
                                             "backface_culled_primitives",
                                             "backface_quantization_rescued_primitives",
                                             "backface_quantized_front_retained_primitives",
                                             "geometric_primitives",
                                             "handoff_suppressed_primitives",
                                             "retail_static_overlay_suppressed_primitives",
                                             "retail_course_geometric_agreement_primitives",
                                             "retail_course_behind_disagreement_primitives",
                                             "retail_course_far_disagreement_primitives",
                                             "retail_course_backface_disagreement_primitives",
                                             "supplemental_models",
                                             "supplemental_primitives",
                                             "farthest_view_z"};

// `frames` ticks of mask 0.
ProgramResult run_frames(std::vector<std::string> args, std::size_t frames) {
    // Prepends the subcommand, the fixture ROM and the switches that turn off RGB and audio. The
    // caller's options come after these.
    args.insert(args.begin(), {"boot-stream", "--rom", tolmo_test::fixture_rom(), "--no-rgb", "--no-audio"});
    std::string input;
    // Each "0" line on standard input is one tick with input mask 0, so the program runs exactly
    // `frames` steps.
    for (std::size_t i = 0; i < frames; ++i) input += "0\n";
    return tolmo_test::run_fixture_build_with_input(args, input);
}

std::vector<JsonValue> ticks_of(const ProgramResult& r) {
    std::vector<JsonValue> ticks;
    const std::vector<std::string> lines = tolmo_test::split_lines(r.out);
    // The first output line is skipped. Every later line is parsed as one tick object.
    for (std::size_t i = 1; i < lines.size(); ++i) ticks.push_back(JsonReader::parse(lines[i]));
    return ticks;
}

// The bridge's own statistics of the step just run, under the report's names.
std::map<std::string, std::int64_t> bridge_statistics(const NativeRetailSceneRuntime& rt) {
    const auto& b = rt.bridge;
    // Keyed by report name so the test can compare them in one loop. Every value is widened to
    // int64, which is what the signed accessor returns. The two hashes are left out and compared
    // as unsigned values instead.
    return {{"frame_id", static_cast<std::int64_t>(b.frame_id)},
            {"records", b.records},
            {"first_address", b.first_address},
            {"last_address", b.last_address},
            {"pre_vertices", b.pre_vertices},
            {"pre_with_result", b.pre_with_result},
            {"loader_shift6", b.loader_shift6},
            {"loader_shift11", b.loader_shift11},
            {"first_pre_source", b.first_pre_source},
            {"last_pre_source", b.last_pre_source},
            {"first_pre_dst", b.first_pre_dst},
            {"last_pre_dst", b.last_pre_dst},
            {"pre_min_x", b.pre_min_x},
            {"pre_max_x", b.pre_max_x},
            {"pre_min_y", b.pre_min_y},
            {"pre_max_y", b.pre_max_y},
            {"pre_min_z", b.pre_min_z},
            {"pre_max_z", b.pre_max_z},
            {"transform_batches", b.transform_batches},
            {"track_world_batches", b.track_world_batches},
            {"player_vehicle_batches", b.player_vehicle_batches},
            {"opponent_vehicle_batches", b.opponent_vehicle_batches},
            {"auxiliary_batches", b.auxiliary_batches},
            {"menu_preview_batches", b.menu_preview_batches},
            {"unknown_batches", b.unknown_batches},
            {"raster_writes", b.raster_writes},
            {"non_ring_framebuffer_writes", b.non_ring_framebuffer_writes},
            {"raster_unmatched", b.raster_unmatched}};
}

// Every tick of the stream carries the report between "cpu_pc" and "source" (no "perf" here), its
// bridge statistics are those of the same step in this process, and the race scene's first frame
// shows its capture through each of the three diagnostics.
TEST(StreamRenderBridge, ReportFollowsTheBridgeThroughTheRaceScene) {
    // The run goes two ticks past the race frame, so ticks after the first race frame are also
    // checked.
    const std::size_t frames = kRaceSceneFrame + 2;
    // Observation, native GPU renderer, reference backend and projection oracle. The in-process
    // runtime below is set up to match.
    const ProgramResult r = run_frames({"--render-bridge", "observe", "--renderer", "native-gpu", "--native3d-backend",
                                        "reference", "--native3d-projection-oracle", "on"},
                                       frames);
    ASSERT_EQ(r.status, 0) << r.err;
    // A clean run writes nothing to standard error.
    EXPECT_EQ(r.err, "");
    const std::vector<JsonValue> ticks = ticks_of(r);
    // Each input line must produce exactly one tick line.
    ASSERT_EQ(ticks.size(), frames);

    const tolmo::RomImage image = tolmo::RomImage::from_file(tolmo_test::fixture_rom());
    // Built with the same renderer mode, backend and visibility as the program's options, so step
    // i here matches tick i of the stream.
    NativeRetailSceneRuntime rt(image, 8000000, true, tolmo::Native3dRendererMode::native_gpu,
                                tolmo::Native3dBackendPreference::reference, tolmo::WorldVisibilityMode::original,
                                false);
    // Matches "--native3d-projection-oracle on". Without it the vector and projection counts could
    // differ from the program's.
    rt.native3d_projection_oracle = true;
    bool saw_records = false;
    for (std::size_t i = 0; i < frames; ++i) {
        SCOPED_TRACE("tick " + std::to_string(i));
        // Steps once per tick with input 0, the same mask the program read, so the bridge state
        // below belongs to this tick.
        rt.step(0, false, true);
        const std::vector<std::string> keys = ticks[i].keys();
        // Every tick has sixteen keys. The report must sit at position 12, between "cpu_pc" and
        // "source".
        ASSERT_EQ(keys.size(), 16u);
        EXPECT_EQ(keys[11], "cpu_pc");
        EXPECT_EQ(keys[12], "render_bridge");
        EXPECT_EQ(keys[13], "source");
        const JsonValue& rb = ticks[i]["render_bridge"];
        ASSERT_EQ(rb.keys(), kBridgeKeys);
        EXPECT_EQ(rb["world_visibility"].keys(), kWorldKeys);
        EXPECT_EQ(rb["owner_audit"].keys(),
                  (std::vector<std::string>{"writes", "publication_matches", "bank_matches", "presentable_writes",
                                            "semantic_span_pixels", "final_native_pixels"}));
        // Each statistic must equal the in-process value read through the signed accessor, so a
        // sign or width change in the output shows up here.
        for (const auto& [key, value] : bridge_statistics(rt)) EXPECT_EQ(rb[key].s(), value) << key;
        // The 64-bit hashes are compared unsigned because they can exceed the int64 range.
        EXPECT_EQ(rb["fnv1a64"].u(), rt.bridge.fnv1a64);
        EXPECT_EQ(rb["pre_fnv1a64"].u(), rt.bridge.pre_fnv1a64);
        EXPECT_EQ(rb["owner_audit"]["writes"].u(), rt.ownership.owner_audit.writes);
        EXPECT_EQ(rb["owner_audit"]["final_native_pixels"].u(), rt.ownership.owner_audit.final_native_pixels);
        EXPECT_EQ(rb["native_scene_valid"].boolean, rt.ownership.native_scene_retained);
        EXPECT_EQ(rb["native_scene_owner_handler"].u(), rt.ownership.retained_scene_handler);
        EXPECT_EQ(rb["presentation_handler"].u(), rt.ownership.presentation_handler);
        EXPECT_EQ(rb["vector_touched_pixels"].u(), rt.oracle_frame.touched_pixels);
        EXPECT_EQ(rb["vector_fnv1a64"].u(), rt.oracle_frame.fnv1a64);
        EXPECT_EQ(rb["stage"].text, "projected_ring+live_preprojection");
        EXPECT_EQ(rb["renderer_mode"].text, "native-gpu");
        EXPECT_EQ(rb["renderer_backend"].text, "reference-headless");
        EXPECT_EQ(rb["draw_distance"].text, "original");
        // At least one tick must carry records, so the checks are not passing only on empty
        // reports.
        saw_records = saw_records || rb["records"].u() != 0;
        if (i < kRaceSceneFrame) {
            EXPECT_EQ(rb["records"].u(), 0u);
        }
    }
    EXPECT_TRUE(saw_records);

    // The race scene's first frame: two opponent car batches of twelve vertices in all, each
    // reproduced by the projection check, and three ring records, decoded, rebuilt and drawn.
    const JsonValue& rb = ticks[kRaceSceneFrame]["render_bridge"];
    // Counts fixed for the first race frame. All twelve pre-projection vertices have results and
    // match the projection check on pipeline 1. Each of the three records is correlated to an
    // opponent vehicle.
    const std::map<std::string, std::uint64_t> expected = {
        {"records", 3},
        {"pre_vertices", 12},
        {"pre_with_result", 12},
        {"transform_batches", 2},
        {"opponent_vehicle_batches", 2},
        {"reference_primitives", 3},
        {"reference_drawable", 3},
        {"scene_primitives", 3},
        {"scene_correlated_3d", 3},
        {"scene_opponent_vehicle", 3},
        {"projection_samples", 12},
        {"projection_matches", 12},
        {"projection_mismatches", 0},
        {"projection_pipeline1", 12},
        {"projection_command02", 0},
        {"vector_decoded_records", 3},
        {"vector_projected_vertices", 12},
        {"vector_projection_matches", 12},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(rb[key].u(), value) << key;
    // Only the sum of quads and triangles is fixed. How the three primitives split between the two
    // is left open.
    EXPECT_EQ(rb["scene_quads"].u() + rb["scene_triangles"].u(), 3u);
    EXPECT_TRUE(rb["native_scene_valid"].boolean);
    // The native scene's owner must be the handler that the same tick reports.
    EXPECT_EQ(rb["native_scene_owner_handler"].u(), ticks[kRaceSceneFrame]["handler"].u());
    EXPECT_EQ(rb["native_scene_owner_scene"].text, "race");
    EXPECT_EQ(rb["presentation_scene"].text, "race");
    // Signed members carry their sign; the world pass did not run in the original draw distance.
    EXPECT_LT(rb["pre_min_x"].s(), 0);
    // Searches the raw output for the minus sign followed by the number and a comma. This shows
    // the value was printed as a signed integer, not as a wrapped unsigned one.
    EXPECT_NE(r.out.find("\"pre_min_x\":" + std::to_string(rb["pre_min_x"].s()) + ","), std::string::npos);
    // 0xFFFF as the directory offset and 0 as the numerator are what the report shows when the
    // world pass did not run.
    EXPECT_EQ(rb["world_visibility"]["retail_course_directory_offset"].u(), 0xFFFFu);
    EXPECT_EQ(rb["world_visibility"]["live_projection_numerator"].s(), 0);
}

// Which runs carry the report and how they name their renderer: bridge observation comes from
// "--render-bridge observe" or "--render-bridge-dump-frame"; a runtime without a GPU renderer is
// "retail" twice, and shows no native scene.
TEST(StreamRenderBridge, ObservationSwitchesAndRendererNames) {
    // args are the extra options. report says whether "render_bridge" must appear. mode and
    // backend are the expected renderer names, checked only when the report is present.
    struct Case {
        std::vector<std::string> args;
        bool report;
        std::string mode;
        std::string backend;
    };
    // No options, or "off", must leave the report out. Either switch alone gives retail as both
    // names. Native GPU with the reference backend gives "native-gpu" and "reference-headless".
    const Case cases[] = {
        {{}, false, "", ""},
        {{"--render-bridge", "off"}, false, "", ""},
        {{"--render-bridge", "observe"}, true, "retail", "retail"},
        {{"--render-bridge-dump-frame", "1"}, true, "retail", "retail"},
        {{"--render-bridge", "observe", "--renderer", "native-gpu", "--native3d-backend", "reference"},
         true,
         "native-gpu",
         "reference-headless"},
    };
    for (const Case& c : cases) {
        std::string trace;
        // The options are joined into the trace so that a failure names its case.
        for (const auto& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        const ProgramResult r = run_frames(c.args, 2);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<JsonValue> ticks = ticks_of(r);
        ASSERT_EQ(ticks.size(), 2u);
        for (const JsonValue& t : ticks) {
            // The report is either on every tick or on none.
            ASSERT_EQ(t.has("render_bridge"), c.report);
            if (!c.report) continue;
            const JsonValue& rb = t["render_bridge"];
            EXPECT_EQ(rb["renderer_mode"].text, c.mode);
            EXPECT_EQ(rb["renderer_backend"].text, c.backend);
            // A retail runtime has no retained native scene, so the scene is shown as not valid
            // and its owner scene as "none".
            if (c.mode == "retail") {
                EXPECT_FALSE(rb["native_scene_valid"].boolean);
                EXPECT_EQ(rb["native_scene_owner_scene"].text, "none");
            }
        }
    }
}

}  // namespace
