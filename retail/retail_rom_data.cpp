#include "retail/retail_rom_data.hpp"

#include <stdexcept>

namespace tolmo {

// The structural searches are not part of this build yet; callers that can supply a prepared
// record do so, and everything else fails loudly instead of running on an empty record.
RetailRomData RetailRomData::parse(std::span<const std::uint8_t>)
{
    throw std::runtime_error("retail ROM analysis is not built yet");
}

}  // namespace tolmo
