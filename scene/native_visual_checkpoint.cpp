#include "scene/native_visual_checkpoint.hpp"

#include <stdexcept>

#include "scene/native_retail_scene.hpp"

namespace tolmo {

void checkpoint_write_vector(std::ostream&, const std::vector<std::uint8_t>&)
{
    throw std::logic_error("not built");
}

std::vector<std::uint8_t> checkpoint_read_vector(std::istream&, std::uint64_t)
{
    throw std::logic_error("not built");
}

void NativeRetailSceneRuntime::save_diagnostic_visual_checkpoint(const std::string&, std::uint32_t) const
{
    throw std::logic_error("not built");
}

std::uint32_t NativeRetailSceneRuntime::load_diagnostic_visual_checkpoint(const std::string&)
{
    throw std::logic_error("not built");
}

}  // namespace tolmo
