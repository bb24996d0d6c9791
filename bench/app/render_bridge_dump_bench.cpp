// One whole render-bridge dump of the fixture race's first 3D frame (73): every captured record, the
// driver's own scene rebuilt and extended by the visibility passes, the projection check and the
// lines of the scene, written to the null device. The runtime observes the bridge and captures the
// opponent car's models as a dump run with medium car detail does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "app/render_bridge_dump.hpp"
#include "scene/native_retail_scene.hpp"
#include "support/fixture_cartridge.hpp"

namespace {

using tolmo::NativeRetailSceneRuntime;

constexpr int kRaceSceneFrame = 73;

struct RaceFrame {
    std::unique_ptr<NativeRetailSceneRuntime> runtime = std::make_unique<NativeRetailSceneRuntime>(
        tolmo::testing::fixture_cartridge(), 0, true, tolmo::Native3dRendererMode::native_gpu,
        tolmo::Native3dBackendPreference::reference, tolmo::WorldVisibilityMode::original, false);
    tolmo::Native3dPaintOrderDiagnostics paint_order;

    RaceFrame() {
        runtime->opponent_detail_level = tolmo::OpponentDetailLevel::medium;
        for (int i = 0; i <= kRaceSceneFrame; ++i) runtime->step(0, false, false);
    }
};

RaceFrame& race() {
    static RaceFrame r;
    return r;
}

void BM_RenderBridgeDumpTick(benchmark::State& state) {
    RaceFrame& r = race();
    const tolmo::RenderBridgeDumpSource source =
        tolmo::render_bridge_dump_source(kRaceSceneFrame, *r.runtime, r.paint_order);
    const tolmo::RenderBridgeDumpPasses passes = tolmo::RenderBridgeDumpPasses::real();
    std::FILE* null = std::fopen("/dev/null", "wb");
    if (null == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    std::string text;
    tolmo::append_render_bridge_dump(text, source, passes);
    for (auto _ : state) tolmo::write_render_bridge_dump(null, source, passes);
    std::fclose(null);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
}
BENCHMARK(BM_RenderBridgeDumpTick)->Unit(benchmark::kMicrosecond);

}  // namespace
