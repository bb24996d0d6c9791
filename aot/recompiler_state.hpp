// The recompiler's process-wide state: which image it is initialised for, where that image's modules
// are cached, the run-time profile taken from the ROM analysis and the three SH-2 code images. The
// initialisation sets it up under its mutex; the lazy SH-2 path and the run loops read it on the
// driver's thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "aot/sh2_image_materializer.hpp"

namespace tolmo::local_aot {

// A copy of one dispatch table's base, first slot and slot count; valid until that table changes.
template <typename Function>
struct DispatchView {
    std::uint32_t base = 0;
    Function* slots = nullptr;
    std::uint64_t count = 0;
};

struct RuntimeProfile {
    std::uint32_t host_wait_pc = 0;      // the 68K V-blank wait idiom the run loops leave recompiled code at
    std::uint32_t transform_source = 0;  // cartridge offset and length of the SH-2 transform program
    std::uint32_t transform_length = 0;
    std::uint32_t raster_source = 0;  // cartridge offset and length of the raster overlay routine
    std::uint32_t raster_length = 0;
};

extern bool g_initialized;
extern std::string g_rom_sha;  // the image g_initialized refers to
extern std::filesystem::path g_cache_dir;
extern RuntimeProfile g_runtime_profile;
extern std::array<std::vector<std::uint8_t>, 3> g_sh2_images;  // indexed by Sh2Image

}  // namespace tolmo::local_aot
