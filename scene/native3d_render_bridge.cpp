/*
 * Maps each source class of a captured primitive to a fixed text name.
 */
#include "scene/native3d_render_bridge.hpp"

#include <array>

namespace tolmo {

std::string_view Native3dRenderBridge::source_class_name(SourceClass source) {
    static constexpr std::array<std::string_view, 7> kNames{
        "unknown", "track_world", "player_vehicle", "opponent_vehicle", "auxiliary", "menu_preview_3d",
        "screen_world_fill",
    };
    const auto index = static_cast<std::size_t>(source);
    // Values outside the table fall back to index 0, e.g. a raw value of 7 yields "unknown".
    return index < kNames.size() ? kNames[index] : kNames[0];
}

}  // namespace tolmo
