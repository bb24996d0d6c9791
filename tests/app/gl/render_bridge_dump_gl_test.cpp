// The render-bridge dump of a frame that the OpenGL backend drew: the native snapshot of the fixture
// race's first 3D frame (tests/fixtures/cartridge/README.md, frame timeline: 73) fills the run's
// paint-order record, which the dump of the same tick then writes out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/json_reader.hpp"
#include "app/program_runner.hpp"

namespace {

using tolmo_test::JsonReader;
using tolmo_test::JsonValue;
using tolmo_test::ProgramResult;

// The tick whose frame is both drawn to the image file and written to the bridge dump.
constexpr int kSceneFrame = 73;

TEST(RenderBridgeDump, DrawnFrameTakesTheSceneFromThePaintOrderRecord) {
    // The output folder is emptied first, so a dump left by an earlier run cannot satisfy the
    // checks below.
    const std::filesystem::path dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "app" / "render_bridge_dump_gl";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string dump = (dir / "bridge.jsonl").string();
    std::string input;
    // One mask "0" per tick from 0 through kSceneFrame, which gives 74 lines for 73. The stream
    // therefore reaches the dumped tick with no key held.
    for (int i = 0; i <= kSceneFrame; ++i) input += "0\n";
    // The overwrite flag is 1, so a value already in the environment is replaced rather than kept.
    ASSERT_EQ(::setenv("TOLMO_HEADLESS_CAPTURE", "1", 1), 0);
    const ProgramResult r = tolmo_test::run_fixture_build_with_input({"boot-stream",
                                                                      "--rom",
                                                                      tolmo_test::fixture_rom(),
                                                                      "--renderer",
                                                                      "native-gpu",
                                                                      "--native3d-backend",
                                                                      "opengl",
                                                                      "--native3d-resolution",
                                                                      "320x180",
                                                                      "--native3d-dump-frame",
                                                                      std::to_string(kSceneFrame),
                                                                      "--native3d-dump-ppm",
                                                                      (dir / "frame.ppm").string(),
                                                                      "--no-rgb",
                                                                      "--no-audio",
                                                                      "--suppress-visual-ticks",
                                                                      "--render-bridge-dump",
                                                                      dump,
                                                                      "--render-bridge-dump-frame",
                                                                      std::to_string(kSceneFrame)},
                                                                     input);
    ASSERT_EQ(r.status, 0) << r.err;
    // Stdout must hold exactly one line.
    ASSERT_EQ(tolmo_test::split_lines(r.out).size(), 1u) << "the header alone, no stop line: " << r.out;

    std::vector<JsonValue> scene, prepared, draws, summary;
    std::vector<std::string> tail;  // the kinds from the first scene primitive on
    // Each dump line is one JSON object. Every object must have "kind" as its first key and the
    // dumped frame as its "frame".
    for (const std::string& line : tolmo_test::split_lines(tolmo_test::read_text_file(dump))) {
        const JsonValue v = JsonReader::parse(line);
        EXPECT_EQ(v.keys()[0], "kind");
        EXPECT_EQ(v["frame"].u(), static_cast<std::uint64_t>(kSceneFrame));
        const std::string& kind = v["kind"].text;
        if (kind == "scene_primitive") scene.push_back(v);
        if (kind == "prepared_draw") prepared.push_back(v);
        if (kind == "draw_order") draws.push_back(v);
        if (kind == "paint_order_diagnostics") summary.push_back(v);
        // Once the first scene primitive is seen, repeated kinds collapse to one entry. For
        // example, three scene primitives, one diagnostics line, five prepared draws and four draw
        // events reduce to four entries. Any interleaving or extra kind after that point lengthens
        // the list and fails the check below.
        if (!scene.empty() && (tail.empty() || tail.back() != kind)) tail.push_back(kind);
    }
    EXPECT_EQ(tail,
              (std::vector<std::string>{"scene_primitive", "paint_order_diagnostics", "prepared_draw", "draw_order"}));
    // ASSERT rather than EXPECT, because the later indexing into scene and summary relies on these
    // sizes.
    ASSERT_EQ(scene.size(), 3u);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_TRUE(summary[0]["scene_match"].boolean);
    // Each count in the diagnostics record must equal the number of records of that kind actually
    // written to the dump.
    EXPECT_EQ(summary[0]["pipeline_primitives"].u(), scene.size());
    // The output size must match the "--native3d-resolution" argument, 320x180.
    EXPECT_EQ(summary[0]["output"].items[0].u(), 320u);
    EXPECT_EQ(summary[0]["output"].items[1].u(), 180u);
    EXPECT_EQ(summary[0]["prepared_draws"].u(), prepared.size());
    EXPECT_EQ(summary[0]["draw_events"].u(), draws.size());
    EXPECT_FALSE(prepared.empty());
    EXPECT_FALSE(draws.empty());
    for (const JsonValue& p : scene) {
        // A valid pipeline diagnostic, plus known clip and discard values, show that the native
        // snapshot filled the record rather than leaving placeholders.
        EXPECT_TRUE(p["pipeline_diagnostic_valid"].boolean);
        EXPECT_NE(p["clip_result"].text, "unavailable");
        EXPECT_NE(p["discard_reason"].text, "unavailable");
    }
    // Prepared draws and draw events refer back to scene primitives the same way, so one loop
    // checks both lists.
    for (const std::vector<JsonValue>* list : {&prepared, &draws}) {
        for (const JsonValue& d : *list) {
            const std::uint64_t index = d["primitive_index"].u();
            // Stops the test before scene[index] could read past the end of the three primitives.
            ASSERT_LT(index, scene.size());
            // The index and the id must name the same primitive.
            EXPECT_EQ(d["primitive_id"].u(), scene[index]["primitive_id"].u());
        }
    }
}

}  // namespace
