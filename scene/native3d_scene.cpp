#include "scene/native3d_scene.hpp"

namespace tolmo {

const char* native3d_primitive_origin_name(Native3dPrimitiveOrigin origin) {
    switch (origin) {
    case Native3dPrimitiveOrigin::retail_ring: return "retail_ring";
    case Native3dPrimitiveOrigin::retail_screen_fill: return "retail_screen_fill";
    case Native3dPrimitiveOrigin::persistent_catalog: return "persistent_catalog";
    case Native3dPrimitiveOrigin::unlimited_extra: return "unlimited_extra";
    case Native3dPrimitiveOrigin::extended_extra: return "extended_extra";
    }
    return "unknown";
}

}  // namespace tolmo
