#pragma once

#include <string_view>

namespace tolmo {

// SHA-256 of the one supported cartridge revision, 64 lower-case hexadecimal digits. Every identity
// check of the system uses this constant; the build alone decides its value.
std::string_view supported_rom_sha256_hex() noexcept;

}  // namespace tolmo
