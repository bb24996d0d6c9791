// The image files of the native diagnostics and the snapshot dump that the stream writes at its dump
// frame. The pictures are synthetic; the stream cases run the fixture build without a display, where
// the snapshot itself is refused.
#include "app/native_image_dump.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dump_test_support.hpp"
#include "json_reader.hpp"
#include "program_runner.hpp"

namespace {

using tolmo::Native3dNativeFrame;
using tolmo_test::error_of;
using tolmo_test::JsonReader;
using tolmo_test::ProgramResult;

// Each byte is (i × 7 + i / 4) cut to 8 bits, so the channels of one pixel and of neighbouring
// pixels differ. The first five bytes are 0, 7, 14, 21 and 29.
Native3dNativeFrame synthetic_frame(std::uint32_t width, std::uint32_t height) {
    Native3dNativeFrame n;
    n.width = width;
    n.height = height;
    n.rgba.resize(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < n.rgba.size(); ++i) n.rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 4);
    return n;
}

TEST(NativeDumps, PixmapAndGraymapBytes) {
    const std::vector<std::uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8};
    std::ostringstream ppm;
    // With a stride of 4, the fourth byte of each pixel is dropped, so {1..8} as a 2x1 image gives
    // 01 02 03 05 06 07.
    tolmo::write_ppm(ppm, 2, 1, rgba, 4);
    EXPECT_EQ(ppm.str(), std::string("P6\n2 1\n255\n\x01\x02\x03\x05\x06\x07"));
    const std::vector<std::uint8_t> rgb = {9, 8, 7, 6, 5, 4};
    std::ostringstream from_rgb;
    // With a stride of 3, the bytes are copied as they are, here into a 1x2 image.
    tolmo::write_ppm(from_rgb, 1, 2, rgb, 3);
    EXPECT_EQ(from_rgb.str(), std::string("P6\n1 2\n255\n\x09\x08\x07\x06\x05\x04"));
    std::ostringstream pgm;
    tolmo::write_pgm(pgm, 3, 1, std::vector<std::uint8_t>{0, 128, 255});
    // The length of 14 (11 header bytes plus 3 pixels) is given explicitly because the embedded
    // zero byte would otherwise end the string.
    EXPECT_EQ(pgm.str(), std::string("P5\n3 1\n255\n\x00\x80\xff", 14));
}

// The viewport, AA mode, MSAA, hash and timing are set to non-default values so the report can be
// checked to carry them.
TEST(NativeDumps, SnapshotDumpOfAFullHdFrame) {
    const std::filesystem::path dir = tolmo_test::fresh_output_dir("snapshot_dump_full_hd");
    Native3dNativeFrame n = synthetic_frame(1920, 1080);
    n.viewport_x = 240;
    n.viewport_width = 1440;
    n.viewport_height = 1080;
    n.aa_mode = tolmo::Native3dAaMode::msaa_4x;
    n.msaa = 4;
    n.rgba_fnv1a64 = 0xFEDCBA9876543210ull;
    n.render_microseconds = 1234;
    const std::string path = (dir / "native.ppm").string();
    // The frame number 73 and the backend label go only into the JSON report.
    tolmo::write_native_snapshot_dump(path, n, 73, "opengl test");

    const std::string ppm = tolmo_test::read_text_file(path);
    // The size is the 17-byte header "P6\n1920 1080\n255\n" plus 1920 × 1080 × 3 = 6,220,800 RGB
    // bytes.
    ASSERT_EQ(ppm.size(), 6'220'817u);
    EXPECT_EQ(ppm.substr(0, 17), "P6\n1920 1080\n255\n");
    const std::string alpha = tolmo_test::read_text_file(path + ".alpha.pgm");
    // The alpha file has one byte per pixel: 1920 × 1080 = 2,073,600.
    ASSERT_EQ(alpha.size(), 17u + 2'073'600u);
    EXPECT_EQ(alpha.substr(0, 17), "P5\n1920 1080\n255\n");
    // Checks the first pixel, the second pixel of the second row (1920 + 1) and the last pixel.
    for (const std::size_t p : {std::size_t{0}, std::size_t{1921}, std::size_t{2'073'599}}) {
        for (std::size_t c = 0; c < 3; ++c)
            EXPECT_EQ(static_cast<std::uint8_t>(ppm[17 + p * 3 + c]), n.rgba[p * 4 + c]) << p;
        EXPECT_EQ(static_cast<std::uint8_t>(alpha[17 + p]), n.rgba[p * 4 + 3]) << p;
    }

    const std::string text = tolmo_test::read_text_file(path + ".json");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The report is a single line ending in a newline, and the newline is cut off before parsing.
    const tolmo_test::JsonValue report = JsonReader::parse(text.substr(0, text.size() - 1));
    const std::vector<std::string> keys = {"schema",
                                           "frame",
                                           "width",
                                           "height",
                                           "viewport_x",
                                           "viewport_y",
                                           "viewport_width",
                                           "viewport_height",
                                           "aa_mode",
                                           "msaa",
                                           "actual_msaa",
                                           "max_msaa",
                                           "source_primitives",
                                           "drawable_primitives",
                                           "submitted_vertices",
                                           "ambiguous_canonical_vertices",
                                           "alternate_material_primitives",
                                           "near_clipped_primitives",
                                           "near_retail_fallback_primitives",
                                           "redundant_screen_world_fill_primitives",
                                           "covered_pixels",
                                           "partial_coverage_pixels",
                                           "coverage_min_x",
                                           "coverage_min_y",
                                           "coverage_max_x",
                                           "coverage_max_y",
                                           "rgba_fnv1a64",
                                           "scene_prepare_microseconds",
                                           "geometry_prepare_microseconds",
                                           "gpu_execute_microseconds",
                                           "readback_microseconds",
                                           "render_microseconds",
                                           "renderer_backend"};
    // The keys must appear in exactly this order. Fields that are not set here are checked only
    // for their presence and position.
    EXPECT_EQ(report.keys(), keys);
    EXPECT_EQ(report["schema"].text, "tolmo.native3d-native-frame/v1");
    EXPECT_EQ(report["frame"].u(), 73u);
    EXPECT_EQ(report["viewport_x"].u(), 240u);
    EXPECT_EQ(report["viewport_width"].u(), 1440u);
    EXPECT_EQ(report["aa_mode"].text, "MSAA 4x");
    EXPECT_EQ(report["msaa"].u(), 4u);
    EXPECT_EQ(report["rgba_fnv1a64"].u(), 0xFEDCBA9876543210ull);
    EXPECT_EQ(report["render_microseconds"].u(), 1234u);
    EXPECT_EQ(report["renderer_backend"].text, "opengl test");
}

// Each of the three files fails with its own message; what was written before stays.
TEST(NativeDumps, EachOpenFailureHasItsMessage) {
    // A 4x2 frame keeps the expected file sizes small.
    const std::filesystem::path dir = tolmo_test::fresh_output_dir("snapshot_dump_failures");
    const Native3dNativeFrame n = synthetic_frame(4, 2);
    // The parent directory does not exist, so the PPM itself cannot be opened, and the message
    // names its path.
    const std::string missing = (dir / "missing" / "n.ppm").string();
    EXPECT_EQ(error_of([&] { tolmo::write_native_snapshot_dump(missing, n, 1, "retail"); }),
              "unable to open Native3D PPM output: " + missing);

    const std::string blocked_alpha = (dir / "a.ppm").string();
    // A directory at the alpha file's path makes that open fail after the PPM has been written in
    // full.
    std::filesystem::create_directory(blocked_alpha + ".alpha.pgm");
    EXPECT_EQ(error_of([&] { tolmo::write_native_snapshot_dump(blocked_alpha, n, 1, "retail"); }),
              "Native3D alpha PGM open failed");
    // The PPM stays on disk: an 11-byte "P6\n4 2\n255\n" header plus 4 × 2 × 3 RGB bytes.
    EXPECT_EQ(std::filesystem::file_size(blocked_alpha), 11u + 4 * 2 * 3);

    const std::string blocked_report = (dir / "r.ppm").string();
    // The same trick blocks the report, which is written only after both image files.
    std::filesystem::create_directory(blocked_report + ".json");
    EXPECT_EQ(error_of([&] { tolmo::write_native_snapshot_dump(blocked_report, n, 1, "retail"); }),
              "Native3D report write failed");
    // The alpha file stays complete: an 11-byte header plus one byte per pixel.
    EXPECT_EQ(std::filesystem::file_size(blocked_report + ".alpha.pgm"), 11u + 4 * 2);
}

// Without a display (the program keeps none, see headless_environment_test.cpp) the renderer has no
// OpenGL backend and the snapshot of the dump frame is refused, which ends the stream at that frame.
TEST(NativeDumps, StreamStopsAtTheDumpFrameWhenNoSnapshotCanBeRendered) {
    // Both cases point the dump at the same path, and neither may create it.
    const std::filesystem::path dir = tolmo_test::fresh_output_dir("snapshot_dump_refused");
    const std::string path = (dir / "n.ppm").string();
    struct Case {
        std::vector<std::string> renderer;
        std::string reason;
    };
    // native-gpu is refused because there is no OpenGL backend without a display. retail is
    // refused because the snapshot needs native-gpu.
    const Case cases[] = {
        {{"--renderer", "native-gpu"}, "Native-resolution 3D requires the OpenGL backend"},
        {{"--renderer", "retail"}, "Native3D native snapshot requires --renderer native-gpu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // The dump is requested for frame 2 at a 320x180 native resolution, and the renderer flag
        // of the case is appended last.
        std::vector<std::string> args = {"boot-stream",
                                         "--rom",
                                         tolmo_test::fixture_rom(),
                                         "--no-rgb",
                                         "--no-audio",
                                         "--suppress-visual-ticks",
                                         "--native3d-resolution",
                                         "320x180",
                                         "--native3d-dump-frame",
                                         "2",
                                         "--native3d-dump-ppm",
                                         path};
        args.insert(args.end(), c.renderer.begin(), c.renderer.end());
        // Four input lines, each holding "0", are fed on stdin.
        const ProgramResult r = tolmo_test::run_fixture_build_with_input(args, "0\n0\n0\n0\n");
        // The refusal still exits with status 0, because it is reported as a stop line and not as
        // a failure.
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = tolmo_test::split_lines(r.out);
        // Only the header line and the stop line are printed.
        ASSERT_EQ(lines.size(), 2u) << r.out;
        const tolmo_test::JsonValue stop = JsonReader::parse(lines[1]);
        EXPECT_EQ(stop["kind"].text, "stop");
        // The stream stops at the dump frame itself, and no PPM is left behind.
        EXPECT_EQ(stop["frame"].u(), 2u);
        EXPECT_EQ(stop["reason"].text, c.reason);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

}  // namespace
