// The ROM analysis's parse of the fixture cartridge, as it stands and padded with zero bytes to the
// supported cartridge's size, where every whole-image scan walks 3 MiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "retail/retail_rom_data.hpp"

namespace {

std::vector<std::uint8_t> fixture_cartridge(std::size_t padded_size) {
    std::ifstream in(TOLMO_FIXTURE_DIR "/cartridge.32x", std::ios::binary);
    std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), {}};
    if (image.size() < padded_size) image.resize(padded_size, 0);
    return image;
}

void parse(benchmark::State& state, std::size_t padded_size) {
    const std::vector<std::uint8_t> image = fixture_cartridge(padded_size);
    for (auto _ : state) {
        tolmo::RetailRomData record = tolmo::RetailRomData::parse(image);
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}

void BM_RetailRomParseFixture(benchmark::State& state) {
    parse(state, 0);
}
void BM_RetailRomParsePadded3MiB(benchmark::State& state) {
    parse(state, 3145728);
}

BENCHMARK(BM_RetailRomParseFixture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetailRomParsePadded3MiB)->Unit(benchmark::kMillisecond);

}  // namespace
