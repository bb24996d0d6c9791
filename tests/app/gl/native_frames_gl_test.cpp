// The binary stream with native pictures through the OpenGL backend, read back by a reader of the
// TLQN frames over the fixture race (tests/fixtures/cartridge/README.md, frame timeline: the first 3D
// frame is 73).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/json_reader.hpp"
#include "native3d/geometry/native_raster_records.hpp"
#include "app/program_runner.hpp"

namespace {

using tolmo_test::ProgramResult;

constexpr int kSceneFrame = 73;
constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 180;

// Reads a little-endian 32-bit value; for example, bytes 01 02 00 00 give 0x0201 = 513. No bounds
// are checked here: the caller first makes sure the 36-byte frame header is within the output.
std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(bytes[offset + i])} << (8 * i);
    return v;
}

// Every run uses the binary stream at 320x180 with the OpenGL backend. The extra flags follow the
// base ones, and `ticks` zero masks are the input.
ProgramResult run_native_stream(std::vector<std::string> extra, int ticks) {
    EXPECT_EQ(::setenv("TOLMO_HEADLESS_CAPTURE", "1", 1), 0);
    std::vector<std::string> args = {
        "boot-stream",        "--rom",  tolmo_test::fixture_rom(), "--binary", "--renderer", "native-gpu",
        "--native3d-backend", "opengl", "--native3d-resolution",   "320x180"};
    args.insert(args.end(), extra.begin(), extra.end());
    return tolmo_test::run_fixture_build_with_input(args, tolmo_test::zero_masks(ticks));
}

// The exact first line of a v3 stream for this resolution, newline included; only the presentation
// aspect varies.
std::string v3_header(const char* aspect) {
    return std::string(
               "{\"schema\":\"tolmo.boot-stream/v3\",\"width\":320,\"height\":224,\"native3d\":{\"width\":320,"
               "\"height\":180,\"msaa\":1,\"format\":\"rgba8\",\"source_aspect\":\"4:3\","
               "\"presentation_aspect\":\"") +
           aspect +
           "\"},\"audio\":{\"sample_rate\":48000,\"channels\":2,\"format\":\"s16le\",\"frames_per_tick\":800}}\n";
}

TEST(NativeFrames, ReaderWalksTheFramesUpToTheFirstSceneFrame) {
    const ProgramResult r = run_native_stream({"--native3d-aspect", "16:9"}, kSceneFrame + 1);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header = v3_header("16:9 Hor+");
    ASSERT_EQ(r.out.compare(0, header.size(), header), 0) << r.out.substr(0, 400);

    // Each frame is a 36-byte header starting with "TLQN", then a 286,720-byte retail RGBA picture
    // (320 × 224 × 4), then native_bytes of native RGBA, then audio_bytes of audio. `at` steps
    // from one frame to the next.
    std::size_t at = header.size();
    for (std::uint32_t frame = 0; frame <= kSceneFrame; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_LE(at + 36, r.out.size());
        ASSERT_EQ(r.out.compare(at, 4, "TLQN"), 0);
        EXPECT_EQ(u32_at(r.out, at + 4), frame);
        // The header holds the retail size at offset 16, the native size at 20, the audio size at
        // 24, a byte of 0 or 1 at 28, and the status at 32. The listed padding bytes must be zero.
        EXPECT_EQ(u32_at(r.out, at + 16), 286'720u);
        const std::uint32_t native_bytes = u32_at(r.out, at + 20);
        const std::uint32_t audio_bytes = u32_at(r.out, at + 24);
        EXPECT_LE(static_cast<std::uint8_t>(r.out[at + 28]), 1u);
        for (const std::size_t zero : {29, 30, 31, 33, 34, 35}) EXPECT_EQ(r.out[at + zero], '\0') << zero;
        const auto status = static_cast<std::uint8_t>(r.out[at + 32]);
        const std::size_t retail = at + 36;
        const std::size_t native = retail + 286'720;
        ASSERT_LE(native + native_bytes + audio_bytes, r.out.size());
        // Before the scene frame no native picture is sent. From frame 73, status 1 means a full
        // 320 × 180 RGBA picture follows.
        if (frame < kSceneFrame) {
            EXPECT_EQ(status, 0u);
            EXPECT_EQ(native_bytes, 0u);
        } else {
            ASSERT_EQ(status, 1u);
            ASSERT_EQ(native_bytes, kWidth * kHeight * 4);
            // A transparent retail pixel samples a native pixel that is not transparent, through the
            // viewport the renderer lays out for the run's size and aspect.
            tolmo::Native3dNativeRenderConfig config;
            config.width = kWidth;
            config.height = kHeight;
            config.aspect = tolmo::Native3dAspectMode::aspect_16_9;
            const tolmo::NativePresentationLayout layout = tolmo::native_presentation_layout(config);
            std::size_t transparent = 0;
            for (std::uint32_t p = 0; p < 320 * 224; ++p) {
                if (r.out[retail + p * 4 + 3] != '\0') continue;
                ++transparent;
                const std::uint32_t c = p % 320, row = p / 320;
                // Samples the native pixel under the centre of retail pixel (c, row), since (2c +
                // 1) / 640 is (c + 0.5) / 320 of the viewport width. With width 320, c = 0 gives 0
                // and c = 319 gives 319; with height 180, row 223 gives 179.
                const std::uint32_t x = layout.viewport_x + ((2 * c + 1) * layout.viewport_width) / 640;
                const std::uint32_t y = layout.viewport_y + ((2 * row + 1) * layout.viewport_height) / 448;
                ASSERT_NE(r.out[native + (std::size_t{y} * kWidth + x) * 4 + 3], '\0') << c << "," << row;
            }
            EXPECT_GT(transparent, 0u);
        }
        at = native + native_bytes + audio_bytes;
    }
    // The stream ends exactly after frame 73's payloads, with no trailing bytes.
    EXPECT_EQ(at, r.out.size());
}

TEST(NativeFrames, WithoutRetailPictureTheFirstTickStops) {
    // Without --native3d-aspect the header shows 4:3. The run stops at tick 0 with a JSON stop
    // line, because the binary native transport requires retail RGB composition.
    const ProgramResult r = run_native_stream({"--no-rgb"}, 2);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = tolmo_test::split_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    // split_lines drops the newline that v3_header includes, so it is added back for the
    // comparison.
    EXPECT_EQ(lines[0] + "\n", v3_header("4:3"));
    const tolmo_test::JsonValue stop = tolmo_test::JsonReader::parse(lines[1]);
    EXPECT_EQ(stop["kind"].text, "stop");
    EXPECT_EQ(stop["frame"].u(), 0u);
    EXPECT_EQ(stop["reason"].text, "Native3D binary transport requires retail RGB composition");
}

}  // namespace
