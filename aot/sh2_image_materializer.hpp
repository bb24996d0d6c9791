// Turns a range of SH-2 code, or the block that starts at an entry address, into the C text of one
// module with one exported function (the form of sh2_c_emitter.hpp). Keeps no state.
#pragma once

#include "aot_runtime/qz_interface.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tolmo::local_aot {

// The SH-2 code images the recompiler keeps, each addressed from 0.
enum class Sh2Image : std::uint8_t {
    rom_sdram = 0,          // the whole cartridge; SDRAM code maps to its cartridge copy
    transform_program = 1,  // the program loaded into on-chip RAM at 0xC0000000
    raster_overlay = 2,     // the transform program with the raster overlay loaded over its start
};

// The value MOVA results are based on for each image.
constexpr std::uint32_t sh2_image_runtime_base(Sh2Image image) {
    return image == Sh2Image::transform_program ? 0xC0000000u : 0u;
}

}  // namespace tolmo::local_aot

namespace tolmo::bootstrap {

struct Sh2MaterializedProgram {
    std::uint32_t entry = 0;
    std::uint32_t end = 0;             // end of the range given to the linear materializer
    std::string symbol;                // qz_runtime_sh2_xxxxxxxx
    std::string source;                // the complete C text of the module
    std::vector<std::uint16_t> words;  // the translated instruction words, delay slot included
};

// 0 asks for per-instruction cycle accounting; any other value omits it.
using Sh2MaterializeOptions = std::uint32_t;

// Translates [start, end) up to the first control transfer and its delay slot.
bool materialize_sh2_image_linear(std::span<const std::uint8_t> image, std::uint32_t image_base, std::uint32_t start,
                                  std::uint32_t end, Sh2MaterializedProgram& program, std::string& error,
                                  QzYieldReason reason, std::uint32_t runtime_base, Sh2MaterializeOptions options);

// Finds the end of the block that begins at `entry` and translates it.
bool materialize_sh2_image_from_entry(std::span<const std::uint8_t> image, std::uint32_t image_base,
                                      std::uint32_t entry, Sh2MaterializedProgram& program, std::string& error,
                                      QzYieldReason reason, std::uint32_t runtime_base, Sh2MaterializeOptions options);

// Maps an SH-2 bus address to an image address: on-chip RAM to its offset, SDRAM to its cartridge copy.
std::uint32_t normalize_sh2_runtime_pc(std::uint32_t address, std::uint32_t sdram_base);

}  // namespace tolmo::bootstrap
