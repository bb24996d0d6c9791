#pragma once

#include <cstddef>
#include <cstdint>

namespace tolmo {

// The cartridge header's description of the block the boot copies into SDRAM: seven big-endian
// longs at image offsets 0x3D4 to 0x3EF. The SH-2 bus loads SDRAM from it; the ROM analysis and the
// scene runtime read it from their own copy of the image.
struct MarsInitialDataLoad {
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::uint32_t size = 0;
    std::uint32_t master_start_pc = 0;
    std::uint32_t slave_start_pc = 0;
    std::uint32_t master_vbr = 0;
    std::uint32_t slave_vbr = 0;
};

// The record of an image of `size` bytes; fails when the header is missing or the block leaves
// SDRAM or the image.
MarsInitialDataLoad parse_mars_initial_data_load(const std::uint8_t* data, std::size_t size);

// Fails with "MARS initial data load leaves SDRAM" when the block does not fit SDRAM.
void check_initial_data_load_fits_sdram(const MarsInitialDataLoad& record);

}  // namespace tolmo
