// The cost of one fork-join: the layer preparation and the visibility pass dispatch several runs
// per frame, so the pool's own overhead must stay far below a frame.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "base/parallel_for.hpp"

namespace {

void BM_ParallelForRun(benchmark::State& state) {
    tolmo::ParallelFor pool(3);
    const tolmo::ParallelFor::Job job = [](std::uint64_t index) { benchmark::DoNotOptimize(index); };
    for (auto _ : state) {
        pool.run(4, job);
    }
}
BENCHMARK(BM_ParallelForRun)->UseRealTime();

}  // namespace
