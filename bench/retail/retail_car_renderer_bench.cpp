// The reference renderer rasterizes every display-ring polygon of every frame: one frame of 800
// polygons of the sizes a race shows (mostly small, some large road and sky pieces).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "retail/retail_car_renderer.hpp"

namespace {

// Builds the same 800 polygons on every run from the fixed seed 800: every twentieth one (40 in
// all) gets a size of 60 to 200, the rest 4 to 40, and top and centre may start up to a quarter of
// the size outside the 0..223 and 0..319 ranges.
std::vector<tolmo::RetailDisplayPrimitive> typical_frame() {
    std::mt19937 rng(800);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<tolmo::RetailDisplayPrimitive> frame;
    for (int i = 0; i < 800; ++i) {
        tolmo::RetailDisplayPrimitive p;
        p.palette = uint8_t(pick(1, 255));
        const int size = i % 20 == 0 ? pick(60, 200) : pick(4, 40);
        const int top = pick(-size / 4, 223);
        const int cx = pick(-size / 4, 319 + size / 4);
        // pick(0, 2) == 0 makes about one polygon in three a triangle.
        const bool triangle = pick(0, 2) == 0;
        // First chain: top, left middle, bottom; second chain: top, right middle, bottom (a quad),
        // or top, bottom (a triangle).
        const int16_t ytop = int16_t(top), ybottom = int16_t(top + size), ymid = int16_t(top + pick(0, size));
        p.vertices[0] = {int16_t(cx), ytop, {}};
        p.vertices[1] = {int16_t(cx - pick(0, size)), ymid, {}};
        p.vertices[2] = {int16_t(cx + pick(-size / 2, size / 2)), ybottom, {}};
        // Entries 4 and 6 repeat entries 0 and 2, so both chains start at the same top and end at
        // the same bottom; entry 5's height is drawn on its own, not from ymid.
        p.vertices[4] = {int16_t(cx), ytop, {}};
        p.vertices[5] = {int16_t(cx + pick(0, size)), int16_t(top + pick(0, size)), {}};
        p.vertices[6] = p.vertices[2];
        p.first_indices = {0, 1, 2, 0};
        p.first_count = 3;
        // A triangle's second chain goes straight from top to bottom (two indices); a quad's
        // passes through entry 5 (three).
        p.second_indices = triangle ? std::array<uint8_t, 4>{4, 6, 0, 0} : std::array<uint8_t, 4>{4, 5, 6, 0};
        p.second_count = triangle ? 2 : 3;
        p.vertex_count = triangle ? 5 : 6;
        p.drawable = true;
        frame.push_back(p);
    }
    return frame;
}

// The framebuffer is never cleared between iterations, so each pass draws over the previous pass's
// pixels; ClobberMemory keeps the writes from being dropped.
void BM_RasterizeIndexedFrame(benchmark::State& state) {
    const auto frame = typical_frame();
    auto fb = std::make_unique<tolmo::RetailIndexedFramebuffer>();
    for (auto _ : state) {
        for (const auto& p : frame) tolmo::rasterize_indexed(p, *fb);
        benchmark::DoNotOptimize(fb->pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_RasterizeIndexedFrame)->Unit(benchmark::kMicrosecond);

// Measures span setup alone, with no framebuffer; the span count feeds DoNotOptimize so the calls
// are kept.
void BM_BuildRasterSpansFrame(benchmark::State& state) {
    const auto frame = typical_frame();
    for (auto _ : state) {
        size_t spans = 0;
        for (const auto& p : frame) spans += tolmo::build_raster_spans(p).size();
        benchmark::DoNotOptimize(spans);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_BuildRasterSpansFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
