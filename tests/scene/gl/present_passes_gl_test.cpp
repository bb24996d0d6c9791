// The fixture cartridge presented frame by frame through the OpenGL backend in each mode the
// product offers, with its launch settings (README: frame timeline, first 3D frame 73): retail with
// the 2D filter saved on and off, native-gpu at 16:9 and at 4:3 (pure 2D before frame 73). Every
// composed picture from frame 60 on is read back and its digest written to the test output, one
// file per mode, so that two builds' pictures can be compared byte for byte.
#include "scene/native_retail_scene.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/fixture_cartridge.hpp"
#include "support/product_render_settings.hpp"

namespace tolmo {
namespace {

constexpr int kFirstCapture = 60;
constexpr int kLastFrame = 84;

struct PresentMode {
    const char* name;
    Native3dRendererMode renderer;
    WorldVisibilityMode draw_distance;
    Native3dAspectMode aspect;
    std::uint8_t filter;
};

constexpr PresentMode kModes[] = {
    {"retail_filter_on", Native3dRendererMode::retail, WorldVisibilityMode::balanced, Native3dAspectMode::aspect_16_9,
     1},
    {"retail_filter_off", Native3dRendererMode::retail, WorldVisibilityMode::balanced, Native3dAspectMode::aspect_16_9,
     0},
    {"native_16x9", Native3dRendererMode::native_gpu, WorldVisibilityMode::balanced, Native3dAspectMode::aspect_16_9,
     1},
    {"native_4x3", Native3dRendererMode::native_gpu, WorldVisibilityMode::balanced, Native3dAspectMode::aspect_4_3, 1},
};

// The product's launch settings at a small target.
Native3dNativeRenderConfig product_config(const PresentMode& mode) {
    Native3dNativeRenderConfig config = testing::product_render_settings(480, 270);
    config.aspect = mode.aspect;
    config.adaptive_2d_filter = mode.filter;
    return config;
}

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
    return hash;
}

// The digests of the composed pictures of frames kFirstCapture..kLastFrame, each presented as the
// windowed product does (deferred, every frame from the first).
std::vector<std::uint64_t> present_run(const PresentMode& mode) {
    // As the product: launched native-gpu, then switched to the saved renderer.
    auto runtime = std::make_unique<NativeRetailSceneRuntime>(
        testing::fixture_cartridge(), 50'000'000, false, Native3dRendererMode::native_gpu,
        Native3dBackendPreference::opengl, mode.draw_distance, true);
    runtime->set_renderer_mode(mode.renderer);
    runtime->deferred_direct_present = true;
    const Native3dNativeRenderConfig config = product_config(mode);
    runtime->begin_native3d_direct_present(config);
    std::vector<std::uint64_t> digests;
    for (int frame = 0; frame <= kLastFrame; ++frame) {
        const std::vector<std::uint8_t> rgb = runtime->step(0, true, true).rgb;
        EXPECT_TRUE(runtime->present_native3d_direct(config, rgb).visible);
        if (frame >= kFirstCapture) digests.push_back(fnv1a(runtime->capture_native3d_direct_present(config).rgba));
    }
    return digests;
}

void write_digests(const char* name, const std::vector<std::uint64_t>& digests) {
    const std::filesystem::path out =
        std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "scene" / (std::string("present_digests_") + name + ".txt");
    std::filesystem::create_directories(out.parent_path());
    std::ofstream file(out, std::ios::trunc);
    for (std::size_t k = 0; k < digests.size(); ++k)
        file << kFirstCapture + static_cast<int>(k) << ' ' << std::hex << digests[k] << std::dec << '\n';
}

class PresentPasses : public ::testing::TestWithParam<PresentMode> {};

TEST_P(PresentPasses, EveryFrameComposedAndRecorded) {
    const PresentMode& mode = GetParam();
    const std::vector<std::uint64_t> digests = present_run(mode);
    ASSERT_EQ(digests.size(), static_cast<std::size_t>(kLastFrame - kFirstCapture + 1));
    write_digests(mode.name, digests);
}

INSTANTIATE_TEST_SUITE_P(Modes, PresentPasses, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<PresentMode>& info) { return info.param.name; });

}  // namespace
}  // namespace tolmo
