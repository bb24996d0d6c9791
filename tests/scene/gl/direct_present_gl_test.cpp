// The scene runtime presenting through the OpenGL backend: a native-gpu runtime on the fixture's race
// (README: frame timeline, first 3D frame 73) shows its retained scene in the window, at once and
// then one present late, and leaves the last composed picture for a reviewer.
#include "scene/native_retail_scene.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/fixture_cartridge.hpp"
#include "support/png_writer.hpp"

namespace tolmo {
namespace {

constexpr int kSceneFrame = 73;

// Builds a runtime on the fixture cartridge that asks for the native_gpu renderer with an OpenGL
// backend preference.
std::unique_ptr<NativeRetailSceneRuntime> opengl_runtime() {
    return std::make_unique<NativeRetailSceneRuntime>(
        testing::fixture_cartridge(), 50'000'000, false, Native3dRendererMode::native_gpu,
        Native3dBackendPreference::opengl, WorldVisibilityMode::original, true);
}

// The number of different colours of a captured picture.
std::size_t colours(const Native3dNativeFrame& frame) {
    std::set<std::uint32_t> seen;
    // Packs each pixel's red, green and blue into one 24-bit key and ignores alpha, so (1, 2, 3,
    // 255) counts as 0x010203; the `i + 3` bound skips a trailing partial pixel.
    for (std::size_t i = 0; i + 3 < frame.rgba.size(); i += 4)
        seen.insert(std::uint32_t{frame.rgba[i]} << 16 | std::uint32_t{frame.rgba[i + 1]} << 8 | frame.rgba[i + 2]);
    return seen.size();
}

// Drops the alpha byte of each RGBA pixel to give the tightly packed RGB that the PNG writer
// takes.
std::vector<std::uint8_t> rgb_of(const Native3dNativeFrame& frame) {
    std::vector<std::uint8_t> rgb;
    // Four bytes in, three out: a 640x480 capture of 1,228,800 bytes reserves 921,600.
    rgb.reserve(frame.rgba.size() / 4 * 3);
    for (std::size_t i = 0; i + 3 < frame.rgba.size(); i += 4)
        rgb.insert(rgb.end(), {frame.rgba[i], frame.rgba[i + 1], frame.rgba[i + 2]});
    return rgb;
}

TEST(DirectPresent, OpenGlRuntimePresentsImmediateAndDeferredFramesAtTheFirstSceneFrame) {
    auto runtime = opengl_runtime();
    ASSERT_NE(runtime->gpu_renderer, nullptr);
    // The test needs a real windowed backend, so a renderer reporting "reference-headless" stops
    // it here.
    ASSERT_NE(runtime->gpu_renderer->backend_name(), "reference-headless");
    std::vector<std::uint8_t> rgb;
    // Runs 74 steps, frames 0 through 73, and keeps only the last RGB output as the 2D picture
    // passed to every later present.
    for (int frame = 0; frame <= kSceneFrame; ++frame) rgb = runtime->step(0, true, false).rgb;
    ASSERT_TRUE(runtime->ownership.native_scene_retained) << "the first 3D frame retains its scene";
    ASSERT_FALSE(runtime->ownership.retained_scene.primitives.empty());

    Native3dNativeRenderConfig config;
    config.width = 640;
    config.height = 480;
    config.aspect = Native3dAspectMode::aspect_4_3;
    config.adaptive_2d_filter = 0;
    runtime->begin_native3d_direct_present(config);
    // Starting direct present leaves the all-ones value, which no scene generation here matches,
    // so the first present must draw.
    EXPECT_EQ(runtime->last_presented_scene, ~std::uint64_t{0});

    // Immediate: the scene's layer is drawn once, then only composed again.
    const Native3dDirectPresentResult first = runtime->present_native3d_direct(config, rgb);
    ASSERT_TRUE(first.visible);
    EXPECT_TRUE(first.layer_redrawn);
    EXPECT_EQ(runtime->last_presented_scene, runtime->ownership.scene_generation);
    const Native3dDirectPresentResult again = runtime->present_native3d_direct(config, rgb);
    ASSERT_TRUE(again.visible);
    EXPECT_FALSE(again.layer_redrawn);
    const Native3dNativeFrame immediate = runtime->capture_native3d_direct_present(config);
    ASSERT_EQ(immediate.width, 640u);
    ASSERT_EQ(immediate.height, 480u);
    EXPECT_GT(colours(immediate), 2u) << "the race's 2D layers and 3D scene";

    // Deferred: the first present shows its own frame at once, later ones the frame before.
    runtime->deferred_direct_present = true;
    // Deferred keys are 2 * generation + 1: generation 5 gives 11, not the immediate key 5, so the
    // first deferred present redraws the layer.
    std::uint64_t shown_key = 2 * runtime->ownership.scene_generation + 1;
    const Native3dDirectPresentResult at_once = runtime->present_native3d_direct(config, rgb);
    ASSERT_TRUE(at_once.visible);
    EXPECT_TRUE(at_once.layer_redrawn) << "the deferred keys differ from the immediate ones";
    EXPECT_EQ(runtime->last_presented_scene, shown_key);
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        // Taken before stepping, this is the key of the frame the previous present staged, which
        // is what this present should show.
        const std::uint64_t staged_key = 2 * runtime->ownership.scene_generation + 1;
        rgb = runtime->step(0, true, false).rgb;
        ASSERT_TRUE(runtime->ownership.native_scene_retained);
        const Native3dDirectPresentResult late = runtime->present_native3d_direct(config, rgb);
        ASSERT_TRUE(late.visible);
        EXPECT_EQ(runtime->last_presented_scene, staged_key) << "the frame staged one present earlier";
        // On the first pass no step separates the at-once present from this one, so both keys are
        // equal and no redraw is expected.
        EXPECT_EQ(late.layer_redrawn, staged_key != shown_key);
        // After presenting, the front slot already holds the frame of the current generation,
        // staged for the next present.
        EXPECT_EQ(runtime->deferred_front.scene_key, 2 * runtime->ownership.scene_generation + 1);
        shown_key = staged_key;
    }
    const Native3dNativeFrame deferred = runtime->capture_native3d_direct_present(config);
    // A full 640x480 RGBA capture is 1,228,800 bytes.
    ASSERT_EQ(deferred.rgba.size(), std::size_t{640} * 480 * 4);
    EXPECT_GT(colours(deferred), 2u);
    // The output directory macro is a string literal joined to the relative path at compile time.
    const std::filesystem::path out = TOLMO_TEST_OUTPUT_DIR "/scene/direct_present_capture.png";
    std::filesystem::create_directories(out.parent_path());
    testing::write_png_rgb(out.string(), deferred.width, deferred.height, rgb_of(deferred));
}

}  // namespace
}  // namespace tolmo
