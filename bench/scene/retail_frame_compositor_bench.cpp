// One frame of the retail compositor as the native presentation asks for it: 16:9, a retained scene's
// owner map, packed-pixel 32X picture over the busy Mega Drive picture, and the six presentation maps.
//   BM_DecodeFrameMiss/0: the 32X composite cache misses (a new scene build each frame), the Mega Drive
//                         region comes from its cache
//   BM_DecodeFrameMiss/1: the same with full raster maps of the displayed framebuffer (a race frame,
//                         never cached)
//   BM_DecodeFrameMiss/2: the Mega Drive region is rendered again as well (a VDP store each frame)
//   BM_DecodeFrameHit:    a static frame returned from the composite cache
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "scene/retail_frame_compositor.hpp"
#include "support/md_vdp_scene.hpp"

namespace {

using namespace tolmo;

struct Frame {
    std::unique_ptr<RuntimeState> state = std::make_unique<RuntimeState>();
    RetailRomData rom;
    std::array<Native3dRasterMaps, 2> maps;
    RetailFrameCompositorCache cache;
    RetailFrameCompositorInputs in;
    std::vector<std::uint8_t> owner = std::vector<std::uint8_t>(kNative3dOwnerMapSize);
    std::vector<std::uint8_t> owner_mask, md_background, veto, underlay_image;
    std::vector<std::uint32_t> source, underlay_identity;
    RetailFrameCompositorOutputs out{&owner_mask, &md_background, &veto, &source, &underlay_image, &underlay_identity};

    explicit Frame(bool raster_maps) {
        testing::MdVdpScene md;
        testing::build_busy_scene(md);
        for (std::size_t i = 0; i < 24; ++i) state->md_vdp_registers[i] = md.state().registers[i];
        std::copy(md.state().vram.begin(), md.state().vram.end(), state->vram.begin());
        state->md_cram = md.state().cram;
        state->md_vsram = md.state().vsram;
        for (int i = 0; i < 256; ++i) state->mars_cram[i] = static_cast<std::uint16_t>(i * 257);
        for (int y = 0; y < 224; ++y) {
            const std::uint32_t start = 0x100 + 160 * static_cast<std::uint32_t>(y);
            state->framebuffers[2 * y] = static_cast<std::uint8_t>(start >> 8);
            state->framebuffers[2 * y + 1] = static_cast<std::uint8_t>(start);
            for (int x = 0; x < 320; ++x)
                state->framebuffers[2 * start + x] = static_cast<std::uint8_t>((x / 3 + y) % 200 ? (x + y) : 0);
        }
        for (std::size_t j = 0; j < owner.size(); ++j) owner[j] = static_cast<std::uint8_t>((j / 7 + j / 320) % 6);
        if (raster_maps) {
            Native3dRasterMaps& m = maps[0];
            m.coverage.assign(0x20000, 0);
            m.writer.assign(0x20000, 0);
            m.color.assign(0x20000, 0);
            m.underlay_writer.assign(0x20000, 0);
            m.underlay_color.assign(0x20000, 0);
            for (std::size_t b = 0; b < 0x20000; b += 3) {
                m.coverage[b] = 1;
                m.writer[b] = 0x06000000u + static_cast<std::uint32_t>(b % 97);
                if (b % 5 == 0) m.underlay_writer[b] = 0x06000100u, m.underlay_color[b] = static_cast<std::uint8_t>(b);
            }
        }
        rom.race_handlers = {0x881000};
        in.state = state.get();
        in.rom = &rom;
        in.raster_maps = &maps;
        in.bitmap_mode_low = 1;
        in.aspect = 1;
        in.current_handler = 0x881000;
        in.scene_build_generation = 1;
        in.raster_activity_generation = 1;
    }
};

void BM_DecodeFrameMiss(benchmark::State& state) {
    Frame f(state.range(0) == 1);
    for (auto _ : state) {
        if (state.range(0) == 2) ++f.state->video_revision;
        ++f.in.scene_build_generation;
        benchmark::DoNotOptimize(decode_frame(f.in, f.owner, f.out, f.cache).data());
    }
}
BENCHMARK(BM_DecodeFrameMiss)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_DecodeFrameHit(benchmark::State& state) {
    Frame f(false);
    decode_frame(f.in, f.owner, f.out, f.cache);
    for (auto _ : state) benchmark::DoNotOptimize(decode_frame(f.in, f.owner, f.out, f.cache).data());
    if (!f.cache.composite_valid) state.SkipWithError("the frame was not cached");
}
BENCHMARK(BM_DecodeFrameHit)->Unit(benchmark::kMicrosecond);

}  // namespace
