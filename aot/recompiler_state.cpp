/*
 * Defines the recompiler's process-wide state declared by its header, starting uninitialised and
 * empty.
 */
#include "aot/recompiler_state.hpp"

namespace tolmo::local_aot {

bool g_initialized = false;
std::string g_rom_sha;
std::filesystem::path g_cache_dir;
RuntimeProfile g_runtime_profile;
std::array<std::vector<std::uint8_t>, 3> g_sh2_images;

}  // namespace tolmo::local_aot
