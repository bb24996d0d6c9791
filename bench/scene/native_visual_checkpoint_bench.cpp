// The visual checkpoint of the fixture cartridge in the title attract: one save (about 2.3 MB written
// beside the path and renamed over it) and one load (read, checked whole, then applied).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/rom_image.hpp"
#include "scene/native_retail_scene.hpp"
#include "support/fixture_cartridge.hpp"

namespace {

using tolmo::NativeRetailSceneRuntime;

using tolmo::testing::fixture_cartridge;

// Ten steps take the runtime past the logos into the title attract before any checkpoint is saved
// or loaded.
std::unique_ptr<NativeRetailSceneRuntime> make_runtime() {
    auto runtime = std::make_unique<NativeRetailSceneRuntime>(
        fixture_cartridge(), 0, false, tolmo::Native3dRendererMode::retail, tolmo::Native3dBackendPreference::reference,
        tolmo::WorldVisibilityMode::original, true);
    for (int i = 0; i < 10; ++i) runtime->step(0, false, false);
    return runtime;
}

std::string checkpoint_path(const char* name) {
    // The file goes in the system temp directory; for example, the name "save" gives
    // tolmo_bench_save.qzcp.
    return (std::filesystem::temp_directory_path() / (std::string("tolmo_bench_") + name + ".qzcp")).string();
}

void BM_VisualCheckpointSave(benchmark::State& state) {
    const auto runtime = make_runtime();
    const std::string path = checkpoint_path("save");
    for (auto _ : state) runtime->save_diagnostic_visual_checkpoint(path, 1);
    // Throughput counts each iteration as one file's worth of bytes, using the size of the final
    // file on disk.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
    // The file is removed afterwards so repeated runs leave nothing in the temp directory.
    std::remove(path.c_str());
}
BENCHMARK(BM_VisualCheckpointSave)->Unit(benchmark::kMicrosecond);

void BM_VisualCheckpointLoad(benchmark::State& state) {
    const auto runtime = make_runtime();
    const std::string path = checkpoint_path("load");
    // One save before the loop provides the file that every iteration loads.
    runtime->save_diagnostic_visual_checkpoint(path, 1);
    for (auto _ : state) benchmark::DoNotOptimize(runtime->load_diagnostic_visual_checkpoint(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
    std::remove(path.c_str());
}
BENCHMARK(BM_VisualCheckpointLoad)->Unit(benchmark::kMicrosecond);

}  // namespace
