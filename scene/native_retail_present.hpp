#pragma once

// One staged direct present of the scene runtime's deferred mode: everything a present hands the
// renderer, copied so that the window can show it one present later while the renderer prepares
// the newer scene's 3D layer from the other slot in the background.

#include <cstdint>
#include <vector>

#include "bridge/native3d_scene.hpp"

namespace tolmo {

struct DeferredNative3dPresent {
    std::vector<Native3dScenePrimitive> scene_primitives;  // the retained scene's primitives
    std::vector<std::uint16_t> palette_words;              // the 256-word 32X palette
    std::vector<std::uint8_t> retail_rgb;                  // the frame's 320 x 224 retail image
    std::vector<std::uint8_t> md_background;
    std::vector<std::uint8_t> foreground_veto;
    std::vector<std::uint32_t> source_identity;
    std::vector<std::uint8_t> underlay_rgb;
    std::vector<std::uint32_t> underlay_identity;
    std::uint64_t scene_key = 0;  // 2 x scene generation, + 1 when a scene was retained
    std::uint8_t aspect = 0;      // aspect byte of the adapted settings
    bool has_scene = false;
    bool valid = false;  // the slot holds a staged present
};

}  // namespace tolmo
