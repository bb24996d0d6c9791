/*
 * Reads the cartridge header's initial-load record and refuses a record whose block would leave
 * SDRAM or read past the image.
 */
#include "base/mars_initial_data_load.hpp"

#include <stdexcept>

#include "base/byte_order.hpp"

namespace tolmo {

namespace {

// The bound that destination plus size may reach: destination 0x3FF00 with size 0x100 still fits,
// size 0x101 does not.
constexpr std::uint64_t kInitialLoadLimit = 0x40000;

}  // namespace

void check_initial_data_load_fits_sdram(const MarsInitialDataLoad& record) {
    // Widening to 64 bits keeps a destination near 2^32 plus a large size from wrapping below the
    // limit.
    if (std::uint64_t{record.destination} + record.size > kInitialLoadLimit) {
        throw std::runtime_error("MARS initial data load leaves SDRAM");
    }
}

MarsInitialDataLoad parse_mars_initial_data_load(const std::uint8_t* data, std::size_t size) {
    // The last field starts at 0x3EC and ends at 0x3EC + 4 = 0x3F0, so no smaller image holds the
    // header.
    if (data == nullptr || size < 0x3F0) throw std::runtime_error("ROM is too small to hold the MARS user header");
    MarsInitialDataLoad record;
    record.source = load_be32(data + 0x3D4);
    record.destination = load_be32(data + 0x3D8);
    record.size = load_be32(data + 0x3DC);
    record.master_start_pc = load_be32(data + 0x3E0);
    record.slave_start_pc = load_be32(data + 0x3E4);
    record.master_vbr = load_be32(data + 0x3E8);
    record.slave_vbr = load_be32(data + 0x3EC);
    check_initial_data_load_fits_sdram(record);
    // The same widening keeps source plus size from wrapping past the image's end.
    if (std::uint64_t{record.source} + record.size > size) {
        throw std::runtime_error("MARS initial data load reads past the ROM");
    }
    return record;
}

}  // namespace tolmo
