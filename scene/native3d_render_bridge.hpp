#pragma once

#include <cstdint>
#include <string_view>

namespace tolmo {

// Per-frame capture of the game's SH-2 3D pipeline.
class Native3dRenderBridge {
public:
    // Class of a captured primitive. Capture never produces screen_world_fill; the scene
    // reconstruction assigns it to screen fills.
    enum class SourceClass : std::uint8_t {
        unknown = 0,
        track_world = 1,
        player_vehicle = 2,
        opponent_vehicle = 3,
        auxiliary = 4,
        menu_preview_3d = 5,
        screen_world_fill = 6,
    };

    // "unknown" for values outside the enumeration.
    static std::string_view source_class_name(SourceClass source);
};

}  // namespace tolmo
