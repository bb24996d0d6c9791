#include <benchmark/benchmark.h>

#include "machine/md_vdp.hpp"
#include "support/md_vdp_scene.hpp"

namespace {

// Both planes, the window and a chain of 80 sprites: a busy frame as the compositor asks for it.
void render_busy_frame(benchmark::State& state, std::int32_t first_column, std::int32_t width) {
    tolmo::testing::MdVdpScene scene;
    tolmo::testing::build_busy_scene(scene);
    for (auto _ : state) {
        tolmo::MdSemanticRegion region =
            tolmo::render_md_frame_semantic_region(scene.state(), first_column, width, 224);
        benchmark::DoNotOptimize(region.pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * width * 224);
}

void BM_MdVdpFrame320(benchmark::State& state) {
    render_busy_frame(state, 0, 320);
}
void BM_MdVdpFrame428(benchmark::State& state) {
    render_busy_frame(state, -54, 428);
}

BENCHMARK(BM_MdVdpFrame320)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MdVdpFrame428)->Unit(benchmark::kMicrosecond);

}  // namespace
