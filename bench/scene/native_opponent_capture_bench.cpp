// Observation and opponent capture on the fixture cartridge: the preprojection hook per vertex
// (classification and the bridge's batching), and the opponent version search on its first lookup
// (the whole cartridge scanned) and on cached lookups.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "base/rom_image.hpp"
#include "scene/native_retail_scene.hpp"
#include "support/fixture_cartridge.hpp"

namespace {

using tolmo::NativeRetailSceneRuntime;

using tolmo::testing::fixture_cartridge;

// Each benchmark builds its own runtime on the fixture cartridge, with the native GPU renderer
// mode and original world visibility, so bridge and cache state never carry over between
// benchmarks.
std::unique_ptr<NativeRetailSceneRuntime> make_runtime() {
    return std::make_unique<NativeRetailSceneRuntime>(
        fixture_cartridge(), 0, false, tolmo::Native3dRendererMode::native_gpu,
        tolmo::Native3dBackendPreference::reference, tolmo::WorldVisibilityMode::original, true);
}

// Writes a model through the SDRAM bus as halfwords: the count n, a zero, 3n ascending halfwords,
// then a fixed six-halfword tail. It returns the address just past the model, so models can be
// laid back to back. Example: n = 4 writes 2 + 2 + 24 + 12 = 40 bytes, so a model placed at
// 0x06030000 ends at 0x06030028.
std::uint32_t place_model(tolmo::Sh2SdramBus& bus, std::uint32_t at, std::uint16_t n) {
    std::uint32_t a = at;
    auto put = [&](std::uint16_t w) {
        bus.write16(a, w);
        a += 2;
    };
    put(n);
    put(0);
    for (std::uint16_t i = 0; i < 3 * n; ++i) put(i);
    for (const std::uint16_t w : {0x0001, 0x0500, 0, 16, 32, 0x0C00}) put(static_cast<std::uint16_t>(w));
    return a;
}

// The fixture's bytes with one version table for h, f, g at the very end, so the search runs over
// the whole image.
tolmo::RomImage image_with_table(std::uint32_t h, std::uint32_t f, std::uint32_t g) {
    std::vector<std::uint8_t> bytes(fixture_cartridge().bytes().begin(), fixture_cartridge().bytes().end());
    // Pads with 0xFF to a multiple of four, so the appended table starts long-aligned; for
    // example, 1,000,001 bytes become 1,000,004.
    bytes.resize((bytes.size() + 3) / 4 * 4, 0xFF);
    // Appends four longs, a zero and then h, f and g, each written most significant byte first.
    for (const std::uint32_t v : {0u, h, f, g})
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> s));
    return tolmo::RomImage::from_bytes(std::move(bytes));
}

void BM_PreprojectionHookPerVertex(benchmark::State& state) {
    const auto runtime = make_runtime();
    tolmo::Sh2SdramBus& bus = runtime->sh2_bus;
    // With an empty catalog the header address falls back to 0, so the event is still well formed.
    const std::uint32_t root = runtime->catalog.assets.empty() ? 0 : runtime->catalog.assets.front().root;
    tolmo::Native3dPreprojectionEvent event;
    event.vertex_list_header_address = root;
    event.vertex_count = 256;
    event.matrix[0] = 0x10000;
    std::uint32_t n = 0;
    for (auto _ : state) {
        // After 256 vertices the bridge frame is restarted outside the timing, which keeps its
        // vertex and batch lists at one model's size.
        if (n == 256) {
            state.PauseTiming();
            runtime->bridge.begin_frame(0);
            n = 0;
            state.ResumeTiming();
        }
        // Steps of 6 source bytes and 16 output bytes are the strides the bridge's continues_batch
        // needs to keep the run in one batch.
        event.vertex_address = root + 4 + 6 * n;
        event.output_record_address = 0x06010000 + 16 * n;
        ++n;
        bus.preprojection_function(bus.projection_hook_context, event);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_OpponentVersionSearch(benchmark::State& state) {
    // With argument 0, both caches are cleared outside the timing, so every lookup pays the whole
    // search. With argument 1, only the first lookup searches.
    const bool cached = state.range(0) != 0;
    const auto runtime = make_runtime();
    const std::uint32_t h = 0x06030000;
    // Three models are laid back to back from 0x06030000: h with 4 vertices, then f and g with 3.
    // The table names all three, and the lookup starts from g.
    const std::uint32_t f = place_model(runtime->sh2_bus, h, 4);
    const std::uint32_t g = place_model(runtime->sh2_bus, f, 3);
    place_model(runtime->sh2_bus, g, 3);
    const tolmo::RomImage image = image_with_table(h, f, g);
    // The runtime keeps only the image's address, and the image outlives the loop.
    runtime->rom_image = &image;
    for (auto _ : state) {
        if (!cached) {
            state.PauseTiming();
            runtime->opponent_version_cache.clear();
            runtime->rejected_model_words.clear();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(runtime->opponent_versions(g));
    }
    state.counters["image_bytes"] = static_cast<double>(image.bytes().size());
}

}  // namespace

BENCHMARK(BM_PreprojectionHookPerVertex);
BENCHMARK(BM_OpponentVersionSearch)->Arg(0)->Arg(1)->ArgNames({"cached"});
