// The stream's native snapshot dump through the OpenGL backend, at the fixture race's first 3D frame
// (tests/fixtures/cartridge/README.md, frame timeline: 73).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/json_reader.hpp"
#include "app/program_runner.hpp"

namespace {

using tolmo_test::JsonReader;
using tolmo_test::ProgramResult;

constexpr int kSceneFrame = 73;

TEST(NativeDumps, SnapshotDumpOfTheFirstSceneFrame) {
    const std::filesystem::path dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "app" / "native_snapshot_dump";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "frame_0073.ppm").string();
    ASSERT_EQ(::setenv("TOLMO_HEADLESS_CAPTURE", "1", 1), 0);
    const ProgramResult r = tolmo_test::run_fixture_build_with_input(
        {"boot-stream", "--rom", tolmo_test::fixture_rom(), "--renderer", "native-gpu", "--native3d-backend", "opengl",
         "--native3d-resolution", "320x180", "--native3d-dump-frame", std::to_string(kSceneFrame),
         "--native3d-dump-ppm", path, "--no-rgb", "--no-audio", "--suppress-visual-ticks"},
        tolmo_test::zero_masks(kSceneFrame + 1));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(tolmo_test::split_lines(r.out).size(), 1u) << "the header alone, no stop line: " << r.out;

    const std::string ppm = tolmo_test::read_text_file(path);
    // The PPM is its 15-byte header "P6\n320 180\n255\n" followed by 320 × 180 RGB triples, so any
    // other size means a different resolution or header.
    ASSERT_EQ(ppm.size(), 15u + 320 * 180 * 3);
    EXPECT_EQ(ppm.substr(0, 15), "P6\n320 180\n255\n");
    const std::string alpha = tolmo_test::read_text_file(path + ".alpha.pgm");
    ASSERT_EQ(alpha.size(), 15u + 320 * 180);
    // The alpha file's expected size leaves 15 bytes for its header. A nonzero byte past them
    // shows that some native pixel has coverage.
    EXPECT_NE(alpha.find_first_not_of('\0', 15), std::string::npos) << "the scene covers some pixels";

    const std::string text = tolmo_test::read_text_file(path + ".json");
    ASSERT_FALSE(text.empty());
    const tolmo_test::JsonValue report = JsonReader::parse(text.substr(0, text.size() - 1));
    const std::vector<std::string> keys = report.keys();
    // The report must have exactly 33 keys, in an order that starts with schema and ends with
    // renderer_backend.
    ASSERT_EQ(keys.size(), 33u);
    EXPECT_EQ(keys.front(), "schema");
    EXPECT_EQ(keys.back(), "renderer_backend");
    EXPECT_EQ(report["frame"].u(), 73u);
    EXPECT_EQ(report["width"].u(), 320u);
    EXPECT_EQ(report["height"].u(), 180u);
    EXPECT_GT(report["source_primitives"].u(), 0u);
    EXPECT_GT(report["covered_pixels"].u(), 0u);
    // rfind with position 0 can only match at the start, so this is a prefix test for "opengl ".
    EXPECT_EQ(report["renderer_backend"].text.rfind("opengl ", 0), 0u) << report["renderer_backend"].text;
}

}  // namespace
