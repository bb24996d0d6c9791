#include "base/mars_initial_data_load.hpp"

#include <stdexcept>

namespace tolmo {

namespace {

constexpr std::uint64_t kInitialLoadLimit = 0x40000;

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void check_initial_data_load_fits_sdram(const MarsInitialDataLoad& record) {
    if (std::uint64_t{record.destination} + record.size > kInitialLoadLimit) {
        throw std::runtime_error("MARS initial data load leaves SDRAM");
    }
}

MarsInitialDataLoad parse_mars_initial_data_load(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 0x3F0) throw std::runtime_error("ROM is too small to hold the MARS user header");
    MarsInitialDataLoad record;
    record.source = be32(data + 0x3D4);
    record.destination = be32(data + 0x3D8);
    record.size = be32(data + 0x3DC);
    record.master_start_pc = be32(data + 0x3E0);
    record.slave_start_pc = be32(data + 0x3E4);
    record.master_vbr = be32(data + 0x3E8);
    record.slave_vbr = be32(data + 0x3EC);
    check_initial_data_load_fits_sdram(record);
    if (std::uint64_t{record.source} + record.size > size) {
        throw std::runtime_error("MARS initial data load reads past the ROM");
    }
    return record;
}

}  // namespace tolmo
