// Direct presentation through the scene runtime, with a backend that does nothing, so that only the
// runtime's own work is measured: a deferred present that stages a new scene's primitives against one
// that finds them staged already; and the visibility worker's hand-off plus join around passes that
// do nothing.
#include <benchmark/benchmark.h>

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/rom_image.hpp"
#include "scene/native_retail_scene.hpp"
#include "support/fixture_cartridge.hpp"

namespace {

using namespace tolmo;

// A backend that renders nothing. Only present_direct looks at its input, keeping the primitives'
// pointer alive and reporting the result as visible, so the timings measure the runtime's staging
// and bookkeeping rather than any drawing.
class NullGpuBackend final : public Native3dGpuBackend {
public:
    std::string_view name() const override { return "null"; }
    bool hardware_accelerated() const override { return false; }
    Native3dGpuFrame render_scene(std::span<const Native3dScenePrimitive>) override { return {}; }
    Native3dNativeFrame render_native_scene(std::span<const Native3dScenePrimitive>, std::span<const std::uint16_t>,
                                            const Native3dNativeRenderConfig&) override {
        return {};
    }
    void prefetch_direct_layer(std::span<const Native3dScenePrimitive>, std::span<const std::uint16_t>,
                               const Native3dNativeRenderConfig&) override {}
    Native3dDirectPresentResult poll_direct() override { return {}; }
    Native3dDirectPresentResult present_direct(std::span<const Native3dScenePrimitive> primitives,
                                               std::span<const std::uint16_t>, const Native3dNativeRenderConfig&,
                                               std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                               std::span<const std::uint8_t>, std::span<const std::uint32_t>,
                                               std::span<const std::uint8_t>, std::span<const std::uint32_t>,
                                               bool) override {
        // This keeps the primitive span from being optimised away as unused.
        benchmark::DoNotOptimize(primitives.data());
        Native3dDirectPresentResult result;
        // Reporting the result as visible lets the runtime take its normal path after a successful
        // present.
        result.visible = true;
        return result;
    }
    void begin_direct_present(const Native3dNativeRenderConfig&) override {}
    void settle_direct_present(const Native3dNativeRenderConfig&) override {}
    Native3dNativeFrame capture_direct_present(const Native3dNativeRenderConfig&) override { return {}; }
    void warm_direct_temporal_2d(const Native3dNativeRenderConfig&, std::span<const std::uint8_t>,
                                 std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                 std::span<const std::uint32_t>, std::span<const std::uint8_t>,
                                 std::span<const std::uint32_t>) override {}
    void set_direct_present_status(std::string_view) override {}
    void reset_direct_present_diagnostic_state() override {}
};

// The runtime uses balanced world visibility, and its renderer is swapped for the null backend
// before any benchmark presents.
std::unique_ptr<NativeRetailSceneRuntime> make_runtime() {
    auto runtime = std::make_unique<NativeRetailSceneRuntime>(
        testing::fixture_cartridge(), 0, false, Native3dRendererMode::native_gpu, Native3dBackendPreference::reference,
        WorldVisibilityMode::balanced, true);
    runtime->gpu_renderer = std::make_unique<Native3dGpuRenderer>(std::make_unique<NullGpuBackend>());
    return runtime;
}

// A retained scene of `primitives` primitives with full-size compositor maps, presented in deferred
// mode; with `copy` each present comes with a new scene generation, so its primitives are staged.
void BM_DeferredDirectPresent(benchmark::State& state) {
    // Argument "copy" decides whether each present brings a new scene generation, which forces the
    // primitives to be staged again.
    const bool copy = state.range(0) != 0;
    const auto runtime = make_runtime();
    runtime->deferred_direct_present = true;
    runtime->ownership.native_scene_retained = true;
    // The retained scene holds range(1) default-constructed primitives, 1000 in the registered
    // runs.
    runtime->ownership.retained_scene.primitives.resize(static_cast<std::size_t>(state.range(1)));
    // 320 × 224 = 71,680 pixels; the three-byte maps hold 215,040 bytes each.
    constexpr std::size_t kPixels = 320 * 224;
    runtime->md_background.assign(kPixels * 3, 1);
    runtime->foreground_veto.assign(kPixels, 0);
    runtime->foreground_source_identity.assign(kPixels, 0);
    runtime->underlay_image.assign(kPixels * 3, 2);
    runtime->underlay_identity.assign(kPixels, 0);
    // The picture is sized to the runtime's kRgbBytes, so its length matches what
    // present_native3d_direct takes.
    const std::vector<std::uint8_t> image(NativeRetailSceneRuntime::kRgbBytes, 3);
    const Native3dNativeRenderConfig config;
    for (auto _ : state) {
        // Without this bump the generation stays the same, so after the first present the
        // primitives are found already staged.
        if (copy) ++runtime->ownership.scene_generation;
        benchmark::DoNotOptimize(runtime->present_native3d_direct(config, image).visible);
    }
}
BENCHMARK(BM_DeferredDirectPresent)
    ->ArgNames({"copy", "primitives"})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Unit(benchmark::kMicrosecond);

// One frame's hand-off to the visibility worker and its join, around passes that do nothing.
void BM_VisibilityWorkerHandOffAndJoin(benchmark::State& state) {
    const auto runtime = make_runtime();
    // Both passes are replaced by lambdas that do nothing, and the world pass returns empty stats,
    // so only the worker hand-off and join are timed.
    runtime->visibility_passes.opponent = [](auto, auto, auto, Native3dSceneFrame&, OpponentDetailPolicy) {};
    runtime->visibility_passes.world = [](const RetailWorldCatalog&, WorldVisibilityMode, auto, Native3dSceneFrame&,
                                          bool) { return WorldVisibilityStats{}; };
    Native3dSceneFrame scene;
    for (auto _ : state) {
        // Every hand-off is joined in the same iteration, so each iteration pays one whole round
        // trip with the worker.
        runtime->hand_off_visibility_passes(scene);
        runtime->join_visibility_passes(1, scene);
    }
}
BENCHMARK(BM_VisibilityWorkerHandOffAndJoin)->Unit(benchmark::kMicrosecond);

}  // namespace
