// Compiled once per identity library: the product build takes the digest from the build setting,
// test builds take the fixture cartridge's digest. Nothing at run time can change it.
#include "base/supported_rom.hpp"

#include TOLMO_SUPPORTED_DIGEST_HEADER

static_assert(sizeof(TOLMO_SUPPORTED_DIGEST_MACRO) == 65, "supported digest must be 64 hexadecimal digits");

namespace tolmo {

std::string_view supported_rom_sha256_hex() noexcept {
    return TOLMO_SUPPORTED_DIGEST_MACRO;
}

}  // namespace tolmo
