// Where the access paths report to the provenance bookkeeping and the 3D-pipeline recognisers. The
// bus answers its accesses the same way whatever these do; they only record and observe.
#include "machine/aot_sh2_bus.hpp"

namespace tolmo {

void Sh2SdramBus::track_sdram_write_before(std::uint32_t, Width, std::uint32_t, std::uint32_t) {}

}  // namespace tolmo
