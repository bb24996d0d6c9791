#include "scene/native_retail_scene.hpp"

namespace tolmo {

const char* native_retail_scene_name(std::uint32_t) noexcept { return "unknown_native_handler"; }

}  // namespace tolmo
