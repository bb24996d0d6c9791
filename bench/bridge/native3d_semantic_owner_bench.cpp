// The semantic owner map of a busy frame: 800 drawable primitives over the whole screen, two thirds of
// them presentable, half of those with the priority colour. Argument: 0 without the audit, 1 with the
// audit over 20 000 raster writes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bridge/native3d_semantic_owner.hpp"

namespace {

using namespace tolmo;

// The fixed seed 29 gives the same scene on every run. The ranges include negative positions, so
// some primitives start above or left of the origin.
Native3dSceneFrame busy_scene(int count) {
    std::mt19937 rng(29);
    std::uniform_int_distribution<int> x(-40, 360), y(-20, 240), size(4, 60);
    Native3dSceneFrame frame;
    for (int i = 0; i < count; ++i) {
        const int cx = x(rng), top = y(rng), w = size(rng), h = size(rng);
        RetailDisplayPrimitive d;
        // Each primitive uses two vertex pairs, slots 0–1 and 4–5, which first_indices and
        // second_indices name with counts of 2.
        d.vertices[0] = {static_cast<std::int16_t>(cx), static_cast<std::int16_t>(top), {}};
        d.vertices[1] = {static_cast<std::int16_t>(cx - w / 2), static_cast<std::int16_t>(top + h), {}};
        d.vertices[4] = {static_cast<std::int16_t>(cx), static_cast<std::int16_t>(top), {}};
        d.vertices[5] = {static_cast<std::int16_t>(cx + w), static_cast<std::int16_t>(top + h), {}};
        d.first_indices = {0, 1, 0, 0};
        d.second_indices = {4, 5, 0, 0};
        d.first_count = d.second_count = 2;
        d.vertex_count = 4;
        d.palette = static_cast<std::uint8_t>(i);
        d.drawable = true;
        Native3dScenePrimitive p;
        p.display = d;
        p.palette = d.palette;
        p.publication_index = static_cast<std::uint32_t>(i);
        // Every third primitive (i % 3 == 2) gets vertex_count 2, and the rest get 3.
        p.vertex_count = i % 3 == 2 ? 2 : 3;
        p.source_class = Native3dRenderBridge::SourceClass::screen_world_fill;
        p.fully_correlated_3d = true;
        frame.primitives.push_back(p);
    }
    return frame;
}

void BM_SemanticOwnerMap(benchmark::State& state) {
    const Native3dSceneFrame frame = busy_scene(800);
    std::vector<std::uint16_t> palette(256);
    // Odd entries get bit 15: entry 3 is 0x8003. Primitive i uses palette i modulo 256, so
    // odd-numbered primitives reach those entries.
    for (int i = 0; i < 256; ++i) palette[i] = static_cast<std::uint16_t>((i & 1) << 15 | i);
    std::vector<Native3dRenderBridge::RasterWrite> writes(20000);
    // 25 consecutive writes share a ring index, giving indices 0 to 799 for the 20000 writes.
    for (std::size_t i = 0; i < writes.size(); ++i) writes[i].ring_index = static_cast<std::int32_t>(i / 25);
    const bool audit_on = state.range(0) != 0;
    // The map vector is reused across iterations, and the call fills it each time.
    std::vector<std::uint8_t> map;
    Native3dOwnerAudit audit;
    for (auto _ : state) {
        // With argument 0, an empty write span and a null audit are passed, so the audit does no
        // work.
        const bool owned = build_native3d_semantic_owner(
            frame, audit_on ? std::span(writes) : std::span<const Native3dRenderBridge::RasterWrite>(), palette,
            audit_on ? &audit : nullptr, map);
        benchmark::DoNotOptimize(owned);
        benchmark::DoNotOptimize(map.data());
    }
}
BENCHMARK(BM_SemanticOwnerMap)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
