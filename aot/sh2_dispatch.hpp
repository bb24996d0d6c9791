// SH-2 dispatch: one table per code image maps an image address to the compiled function of the
// block that starts there. Blocks not in a table are compiled on first use into per-block modules
// of the cache (or loaded from one an earlier run left), which the next start-up gathers into one
// aggregate module per image. Process-wide state of the recompiler.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "aot/recompiler_state.hpp"
#include "aot/sh2_image_materializer.hpp"
#include "aot_runtime/qz_interface.h"

namespace tolmo::local_aot {

// Slot i serves the image address base + 2i; null where no block starts.
struct Sh2DispatchTable {
    std::uint32_t base = 0;
    std::vector<QzSh2Function> slots;
};

using Sh2DispatchView = DispatchView<QzSh2Function>;

extern std::array<Sh2DispatchTable, 3> g_sh2;  // indexed by Sh2Image
extern std::mutex g_lazy_mutex;                // taken by the lazy path only

// The block function at `address`, or null (always null for an image number above 2, which has
// no table). Takes no lock.
QzSh2Function resolve_sh2(Sh2Image image, std::uint32_t address);

// The image's table as it stands; take it again after every call of the lazy path.
Sh2DispatchView sh2_dispatch_view(Sh2Image image);

// Stores `function` in the slot of `address`, growing the table at either end. Fails with
// "invalid SH2 dispatch entry" for a null function, an odd address or an image number above 2.
void install_sh2_symbol(Sh2Image image, std::uint32_t address, QzSh2Function function);

// The block function at `address`, loading its per-block module from the cache or materializing
// and compiling it first. Never null; throws on failure, leaving the table as it was.
QzSh2Function resolve_sh2_or_materialize(Sh2Image image, std::uint32_t address);

// Entry addresses of the per-block modules of `image` in the folder "dynamic" of `cache_folder`,
// ascending and without duplicates. A missing folder gives none.
std::vector<std::uint32_t> cached_dynamic_sh2_pcs(const std::filesystem::path& cache_folder, std::uint64_t image);

// The cartridge range an on-chip image was made from: the transform program for image 1, the
// raster overlay for image 2, 0 for image 0.
std::uint32_t sh2_image_source_pc(Sh2Image image);
std::uint32_t sh2_image_size(Sh2Image image);

// The arguments every block of `image` is materialized with, lazily and in aggregates alike, so
// that both give the same C text.
bool materialize_sh2_block(Sh2Image image, std::uint32_t address, bootstrap::Sh2MaterializedProgram& program,
                           std::string& error);

// The key under which a block at guest `pc` is found in `image`'s table. SDRAM code is keyed by
// the cartridge offset the initial data load copied it from: load source + (pc - 0x06000000 -
// load destination). On-chip code is keyed by its offset; for images 1 and 2 a key inside the
// transform range [transform_source, transform_source + transform_length) becomes its offset in it.
struct Sh2KeyRule {
    std::uint32_t load_source = 0;       // of the cartridge's initial data load
    std::uint32_t load_destination = 0;  // SDRAM offset
    std::uint32_t transform_source = 0;
    std::uint32_t transform_length = 0;
};
// Inline: the run loop computes a key for every block it runs.
inline std::uint32_t sh2_block_key(Sh2Image image, std::uint32_t pc, const Sh2KeyRule& rule) {
    const bool on_chip = pc - 0xC0000000u < 0x1000u;
    const bool sdram = pc - 0x06000000u < 0x400000u;
    const auto in_transform = [&rule](std::uint32_t v) { return v - rule.transform_source < rule.transform_length; };
    switch (image) {
    case Sh2Image::rom_sdram: return sdram ? rule.load_source + (pc - 0x06000000u - rule.load_destination) : pc;
    case Sh2Image::transform_program: {
        if (on_chip) return pc - 0xC0000000u;
        const std::uint32_t v = sdram ? rule.load_source + (pc - 0x06000000u - rule.load_destination) : pc;
        return in_transform(v) ? v - rule.transform_source : v;
    }
    case Sh2Image::raster_overlay:
        if (on_chip) return pc - 0xC0000000u;
        return in_transform(pc) ? pc - rule.transform_source : pc;
    }
    return pc;
}

}  // namespace tolmo::local_aot
