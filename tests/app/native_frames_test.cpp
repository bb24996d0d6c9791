// The binary stream with native images: the "tolmo.boot-stream/v3" header and the "TLQN" frame, built
// in process from synthetic snapshots and from the fixture's race (first 3D frame 73, README timeline).
#include "app/stream_output.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fixture_cartridge.hpp"

namespace {

using tolmo::Native3dNativeFrame;
using tolmo::NativeRetailSceneRuntime;
using tolmo::StreamTick;
using tolmo::TlqnNative;

// Retail picture size in pixels, 71,680. At four bytes per pixel this gives the 286,720-byte
// retail section that the frames below expect.
constexpr std::size_t kPixels = 320 * 224;

// Reads a little-endian 32-bit field, so bytes 40 95 88 00 at the offset give 0x889540.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{bytes[offset + i]} << (8 * i);
    return v;
}

// Each case turns on binary transport and sets a native resolution, which selects the v3 header.
// The retail size of 320x224 and the audio block stay fixed, and only the native3d object follows
// the options.
TEST(NativeFrames, HeaderAnnouncesTheNativePicture) {
    struct Case {
        std::uint32_t width, height, msaa;
        tolmo::Native3dAspectMode aspect;
        const char* presentation;
    };
    // The third case casts 7 to an aspect mode that the header does not name, and it must come out
    // as "unknown" instead of failing.
    const Case cases[] = {
        {320, 180, 1, tolmo::Native3dAspectMode::aspect_4_3, "4:3"},
        {1920, 1080, 4, tolmo::Native3dAspectMode::aspect_16_9, "16:9 Hor+"},
        {640, 480, 1, static_cast<tolmo::Native3dAspectMode>(7), "unknown"},
    };
    for (const Case& c : cases) {
        tolmo::BootStreamOptions o;
        o.binary = true;
        o.render_config.width = c.width;
        o.render_config.height = c.height;
        o.render_config.msaa_samples = c.msaa;
        o.render_config.aspect = c.aspect;
        // The source aspect is 4:3 in every case, whatever the aspect mode. Only the presentation
        // aspect changes.
        const std::string native = "\"native3d\":{\"width\":" + std::to_string(c.width) +
                                   ",\"height\":" + std::to_string(c.height) + ",\"msaa\":" + std::to_string(c.msaa) +
                                   ",\"format\":\"rgba8\",\"source_aspect\":\"4:3\",\"presentation_aspect\":\"" +
                                   c.presentation + "\"}";
        // An audio block of 48000 samples per second and 800 frames per tick works out to 60 ticks
        // per second.
        EXPECT_EQ(tolmo::stream_header_line(o),
                  "{\"schema\":\"tolmo.boot-stream/v3\",\"width\":320,\"height\":224," + native +
                      ",\"audio\":{\"sample_rate\":48000,\"channels\":2,\"format\":\"s16le\","
                      "\"frames_per_tick\":800}}\n");
    }
    // Without binary transport, or without a native resolution, the header stays the first version.
    tolmo::BootStreamOptions text;
    // A native resolution is set but binary is left false, so the header stays v1.
    text.render_config.width = 320;
    text.render_config.height = 180;
    // rfind with position 0 can only match at the start of the string, so this is a prefix check
    // for the v1 schema.
    EXPECT_EQ(tolmo::stream_header_line(text).rfind("{\"schema\":\"tolmo.boot-stream/v1\"", 0), 0u);
    // Binary is set but render_config keeps its defaults, which this expects to count as having no
    // native resolution.
    tolmo::BootStreamOptions retail;
    retail.binary = true;
    EXPECT_EQ(tolmo::stream_header_line(retail).rfind("{\"schema\":\"tolmo.boot-stream/v1\"", 0), 0u);
}

// A tick whose retail picture numbers its pixels.
struct SyntheticTick {
    NativeRetailSceneRuntime::Frame result;
    // This is tick 12 with 0x81 in the framebuffer-select field. The result pointer is filled in
    // by the constructor, once result exists.
    StreamTick tick{12, 0x81, nullptr};

    SyntheticTick() {
        result.main_loop = 0x889540;
        result.rgb.resize(kPixels * 3);
        // Channel values cycle with a period of 251, so a pixel or channel written at the wrong
        // offset shows up as a different byte.
        for (std::size_t i = 0; i < result.rgb.size(); ++i) result.rgb[i] = static_cast<std::uint8_t>(i % 251);
        tick.result = &result;
    }
};

// Every channel starts at zero, so the whole snapshot is transparent until set_alpha marks pixels.
Native3dNativeFrame snapshot(std::uint32_t width, std::uint32_t height, std::uint32_t vx, std::uint32_t vw,
                             std::uint32_t vh) {
    Native3dNativeFrame n;
    n.width = width;
    n.height = height;
    n.viewport_x = vx;
    n.viewport_width = vw;
    n.viewport_height = vh;
    n.rgba.assign(std::size_t{width} * height * 4, 0);
    return n;
}

void set_alpha(Native3dNativeFrame& n, std::uint32_t x, std::uint32_t y, std::uint8_t alpha) {
    n.rgba[(std::size_t{y} * n.width + x) * 4 + 3] = alpha;
}

// Returns the alpha of retail column c, row r in a built frame. It skips the 36-byte header, then
// steps 4 bytes per pixel in rows of 320.
std::uint8_t retail_alpha(const std::vector<std::uint8_t>& frame, std::uint32_t c, std::uint32_t r) {
    return frame[36 + (std::size_t{r} * 320 + c) * 4 + 3];
}

TEST(NativeFrames, FrameLayoutAndRetailAlphaWhereTheNativePictureCovers) {
    SyntheticTick t;
    // 16:9 at 1920x1080: the 4:3 viewport starts at column 240 and is 1440 wide.
    Native3dNativeFrame n = snapshot(1920, 1080, 240, 1440, 1080);
    std::vector<std::uint8_t> owner(kPixels, 0);
    struct Pixel {
        std::uint32_t c, r;
        bool owned;
        std::uint32_t x, y;  // the native pixel the retail pixel's centre falls on
        std::uint8_t native_alpha;
        std::uint8_t expected;
    };
    // Retail pixel centres map into the viewport at 4.5 native columns and 1080/224 ≈ 4.82 rows
    // per retail pixel. Column 1 gives 240 + 1.5 × 4.5 = 246.75 → 246, and row 0 gives 0.5 × 4.82
    // = 2.41 → 2. For (319,223) the numbers are 240 + 319.5 × 4.5 = 1677.75 → 1677 and 223.5 ×
    // 4.82 ≈ 1077.6 → 1077. A retail pixel turns transparent only when it is owned and its native
    // pixel has non-zero alpha.
    const Pixel pixels[] = {
        {0, 0, true, 242, 2, 255, 0},        // owned and covered
        {1, 0, true, 246, 2, 0, 255},        // owned, native pixel transparent
        {2, 0, false, 251, 2, 255, 255},     // covered, not owned
        {319, 223, true, 1677, 1077, 9, 0},  // the last pixel, any non-zero alpha
        {160, 112, true, 962, 542, 1, 0},
    };
    for (const Pixel& p : pixels) {
        // Owned pixels get the value 3, showing that any non-zero owner value counts. Every other
        // entry stays 0, so only the listed pixels can change.
        owner[std::size_t{p.r} * 320 + p.c] = p.owned ? 3 : 0;
        set_alpha(n, p.x, p.y, p.native_alpha);
    }
    // Four arbitrary PCM bytes, which go after the native section.
    const std::vector<std::uint8_t> pcm = {1, 2, 3, 4};
    const std::vector<std::uint8_t> frame =
        tolmo::tlqn_frame(t.tick, true, pcm, TlqnNative{tolmo::kTlqnNativeImage, &n, owner, 0x3});

    // The frame is a 36-byte header, then 320 × 224 × 4 = 286,720 bytes of retail RGBA, then the
    // 1920 × 1080 × 4 = 8,294,400-byte snapshot, then the 4 PCM bytes.
    ASSERT_EQ(frame.size(), 36u + 286'720u + n.rgba.size() + pcm.size());
    EXPECT_EQ(std::memcmp(frame.data(), "TLQN", 4), 0);
    // The tick number sits at 4, the result's main_loop at 8 and the tick's 0x81 at 12. The three
    // section sizes follow at 16, 20 and 24.
    EXPECT_EQ(u32_at(frame, 4), 12u);
    EXPECT_EQ(u32_at(frame, 8), 0x889540u);
    EXPECT_EQ(u32_at(frame, 12), 0x81u);
    EXPECT_EQ(u32_at(frame, 16), 286'720u);
    EXPECT_EQ(u32_at(frame, 20), n.rgba.size());
    EXPECT_EQ(u32_at(frame, 24), 4u);
    EXPECT_EQ(frame[28], 1u) << "bit 0 of the framebuffer select";
    EXPECT_EQ(frame[32], tolmo::kTlqnNativeImage);
    // The bytes after the framebuffer bit and after the status byte are zero padding.
    for (const std::size_t zero : {29, 30, 31, 33, 34, 35}) EXPECT_EQ(frame[zero], 0u) << zero;

    std::size_t transparent = 0;
    for (std::size_t p = 0; p < kPixels; ++p) {
        // Retail RGB passes through unchanged, widened from 3 to 4 bytes per pixel. Only the alpha
        // byte is rewritten.
        for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(frame[36 + p * 4 + c], t.result.rgb[p * 3 + c]) << p;
        transparent += frame[36 + p * 4 + 3] == 0;
    }
    for (const Pixel& p : pixels) EXPECT_EQ(retail_alpha(frame, p.c, p.r), p.expected) << p.c << "," << p.r;
    // Three of the five listed pixels are owned and have non-zero native alpha, so the whole
    // picture has exactly three transparent pixels.
    EXPECT_EQ(transparent, 3u);
    EXPECT_EQ(std::memcmp(&frame[36 + 286'720], n.rgba.data(), n.rgba.size()), 0);
    EXPECT_EQ(std::memcmp(&frame[36 + 286'720 + n.rgba.size()], pcm.data(), pcm.size()), 0);
}

// The alpha rule applies only to a whole snapshot, a whole ownership map and a viewport with an area.
TEST(NativeFrames, RetailStaysOpaqueWithoutANativeImageOrWithIncompleteInputs) {
    SyntheticTick t;
    // An opaque 640x448 snapshot with every retail pixel owned would make the whole retail picture
    // transparent. Each case breaks one input and checks that every alpha stays 255.
    Native3dNativeFrame full = snapshot(640, 448, 0, 640, 448);
    for (std::size_t i = 3; i < full.rgba.size(); i += 4) full.rgba[i] = 255;
    const std::vector<std::uint8_t> owned(kPixels, 1);
    Native3dNativeFrame flat = full;
    flat.viewport_height = 0;
    Native3dNativeFrame short_pixels = full;
    short_pixels.rgba.resize(16);
    const std::vector<std::uint8_t> short_owner(kPixels - 1, 1);
    struct Case {
        const char* name;
        TlqnNative native;
        std::size_t native_bytes;
    };
    // The two non-image statuses write no native bytes even though a snapshot is passed. The image
    // cases still carry the snapshot's bytes, short or not, even when alpha is left alone.
    const Case cases[] = {
        {"no ring records", {tolmo::kTlqnNoScene, &full, owned, 0}, 0},
        {"invalid scene", {tolmo::kTlqnInvalidScene, &full, owned, 0}, 0},
        {"flat viewport", {tolmo::kTlqnNativeImage, &flat, owned, 0}, full.rgba.size()},
        {"short snapshot", {tolmo::kTlqnNativeImage, &short_pixels, owned, 0}, 16},
        {"short ownership map", {tolmo::kTlqnNativeImage, &full, short_owner, 0}, full.rgba.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The PCM is empty, so the frame ends right after the native section.
        const std::vector<std::uint8_t> frame = tolmo::tlqn_frame(t.tick, true, {}, c.native);
        EXPECT_EQ(frame[32], c.native.status);
        EXPECT_EQ(u32_at(frame, 20), c.native_bytes);
        ASSERT_EQ(frame.size(), 36u + 286'720u + c.native_bytes);
        for (std::size_t p = 0; p < kPixels; ++p) ASSERT_EQ(frame[36 + p * 4 + 3], 255u) << p;
    }
}

TEST(NativeFrames, FramesThatCannotBeBuiltFail) {
    SyntheticTick t;
    const Native3dNativeFrame empty;
    // Resizes the retail RGB, builds a frame and returns the runtime_error message, or "no error"
    // if nothing is thrown. The resize carries over into later calls.
    const auto message = [&](bool rgb, std::size_t rgb_bytes, const TlqnNative& native) -> std::string {
        t.result.rgb.resize(rgb_bytes);
        try {
            tolmo::tlqn_frame(t.tick, rgb, {}, native);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    };
    const std::string composition = "Native3D binary transport requires retail RGB composition";
    // Turning RGB off, leaving it one byte short and leaving it empty all give the same
    // composition error.
    EXPECT_EQ(message(false, kPixels * 3, {}), composition);
    EXPECT_EQ(message(true, kPixels * 3 - 1, {}), composition);
    EXPECT_EQ(message(true, 0, {}), composition);
    // RGB is back to full size, so the only fault left is an image status paired with an empty
    // snapshot.
    EXPECT_EQ(message(true, kPixels * 3, TlqnNative{tolmo::kTlqnNativeImage, &empty, {}, 0}),
              "Native3D valid scene produced no native pixels");
}

// The status follows the runtime: no ring records before the race's first 3D frame, a valid scene at
// it, and ring records without a valid scene when the scene is not retained.
TEST(NativeFrames, StatusFollowsTheRingRecordsAndTheScene) {
    // Builds a runtime over the fixture cartridge with the native GPU renderer selected.
    auto runtime = std::make_unique<NativeRetailSceneRuntime>(
        tolmo::testing::fixture_cartridge(), 50'000'000, false, tolmo::Native3dRendererMode::native_gpu,
        tolmo::Native3dBackendPreference::reference, tolmo::WorldVisibilityMode::original, true);
    // Steps indices 0 to 72 with the second argument false. None of them may report ring records.
    for (int frame = 0; frame < 73; ++frame) {
        runtime->step(0, false, false);
        ASSERT_EQ(tolmo::tlqn_native_status(*runtime), tolmo::kTlqnNoScene) << frame;
    }
    // The step at index 73 passes true and must leave a valid scene behind.
    const NativeRetailSceneRuntime::Frame scene = runtime->step(0, true, false);
    ASSERT_EQ(tolmo::tlqn_native_status(*runtime), tolmo::kTlqnNativeImage);

    // The runtime's own ownership map decides which covered pixels turn transparent.
    const std::vector<std::uint8_t>& owner = runtime->ownership.semantic_owner_map;
    ASSERT_EQ(owner.size(), kPixels);
    // The viewport covers the whole 320x224 snapshot, so each retail pixel maps onto the same
    // native pixel. Because the snapshot is fully opaque, alpha depends only on the owner map.
    Native3dNativeFrame n = snapshot(320, 224, 0, 320, 224);
    for (std::size_t i = 3; i < n.rgba.size(); i += 4) n.rgba[i] = 255;
    const StreamTick tick{73, 0, &scene};
    const std::vector<std::uint8_t> frame = tolmo::tlqn_frame(tick, true, {}, {tolmo::kTlqnNativeImage, &n, owner, 0});
    std::size_t owned = 0;
    for (std::size_t p = 0; p < kPixels; ++p) {
        owned += owner[p] != 0;
        ASSERT_EQ(frame[36 + p * 4 + 3], owner[p] != 0 ? 0 : 255) << p;
    }
    // Makes sure the map owns at least one pixel, so the loop above cannot pass on an all-zero
    // map.
    EXPECT_GT(owned, 0u);

    // Ring records remain, so clearing the retained flag on its own moves the status to invalid
    // scene.
    runtime->ownership.native_scene_retained = false;
    EXPECT_EQ(tolmo::tlqn_native_status(*runtime), tolmo::kTlqnInvalidScene);
}

}  // namespace
