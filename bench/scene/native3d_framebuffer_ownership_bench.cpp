// The ownership stage of a busy race frame: one bank restarted by 800 ring records, 20 000 framebuffer
// fills replayed (a quarter of them over another writer's bytes), the semantic owner map of 800
// primitives, and the retained-scene comparison that keeps the equal scene. Argument: 1 with the
// composite maps and 20 000 non-ring writes, 0 without.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "scene/native3d_framebuffer_ownership.hpp"

namespace {

using namespace tolmo;

// Places primitive i at x = (i*37) % 300, y = (i*53) % 200, e.g. i = 10 gives (70, 130), with
// chains down to (x-10, y+24) and (x+30, y+24); the palette is i truncated to 8 bits, so it
// repeats every 256 primitives.
Native3dSceneFrame scene_of(int count) {
    Native3dSceneFrame frame;
    for (int i = 0; i < count; ++i) {
        RetailDisplayPrimitive d;
        const auto x = static_cast<std::int16_t>((i * 37) % 300), y = static_cast<std::int16_t>((i * 53) % 200);
        d.vertices[0] = {x, y, {}};
        d.vertices[1] = {static_cast<std::int16_t>(x - 10), static_cast<std::int16_t>(y + 24), {}};
        d.vertices[4] = {x, y, {}};
        d.vertices[5] = {static_cast<std::int16_t>(x + 30), static_cast<std::int16_t>(y + 24), {}};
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
        p.vertex_count = 3;
        p.source_class = Native3dRenderBridge::SourceClass::screen_world_fill;
        p.fully_correlated_3d = true;
        frame.primitives.push_back(p);
    }
    return frame;
}

void BM_OwnershipStage(benchmark::State& state) {
    const bool composite = state.range(0) != 0;
    const Native3dSceneFrame scene = scene_of(800);
    Native3dRenderBridge bridge;
    // 800 ring records, all in bank 1, one per primitive of the scene.
    bridge.ring_records.resize(800);
    for (auto& r : bridge.ring_records) r.producer_bank = 1;
    for (std::uint32_t i = 0; i < 20000; ++i) {
        // Scatters offsets over the 0x1C000-byte window, e.g. i = 1 gives 0x179B1; the 32-bit
        // product wraps before the modulo.
        const std::uint32_t offset = (i * 2654435761u) % 0x1C000u;
        bridge.framebuffer_fills.push_back(
            {0x24000000u + offset, 1, 0x06000000u + (i % 4 == 0 ? 7 : i / 1000), static_cast<std::uint8_t>(i)});
    }
    // Composite mode adds 20 000 bank-1 writes from 64 writer addresses, scattered with a
    // different multiplier.
    if (composite) {
        for (std::uint32_t i = 0; i < 20000; ++i) {
            Native3dRenderBridge::RasterWrite w;
            w.address = 0x24000000u + (i * 40503u) % 0x1C000u;
            w.producer_bank = 1;
            w.writer_pc = 0x06001000u + i % 64;
            bridge.non_ring_writes.push_back(w);
        }
    }
    // Palette entry i is i*129, e.g. entry 255 is 32895.
    std::array<std::uint16_t, 256> palette{};
    for (int i = 0; i < 256; ++i) palette[i] = static_cast<std::uint16_t>(i * 129);
    // Made once outside the loop, so each iteration after the first runs against the state the
    // previous one left.
    Native3dFramebufferOwnership ownership;
    for (auto _ : state) {
        const Native3dOwnershipStageResult result =
            ownership.run_ownership_stage(scene, bridge, palette, composite, composite, {});
        // Only an owned result updates the retained scene, with the result's was_retained passed
        // back in.
        if (result.owned) ownership.update_retained_scene(scene, palette, 0x880000, result.was_retained);
        benchmark::DoNotOptimize(ownership.scene_generation);
    }
}
BENCHMARK(BM_OwnershipStage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
