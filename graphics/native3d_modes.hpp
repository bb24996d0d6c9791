#pragma once

#include <cstdint>

namespace tolmo {

// Which picture the scene runtime produces.
enum class Native3dRendererMode : std::uint8_t {
    retail = 0,      // the game's own planes and framebuffer, composed
    native_gpu = 1,  // the 3D scene rebuilt and drawn natively
};

// Which backend the GPU renderer facade may create.
enum class Native3dBackendPreference : std::uint8_t {
    automatic = 0,  // OpenGL when it can be created, else the headless reference path
    reference = 1,  // never create a backend
    opengl = 2,     // the OpenGL backend is required; its failure propagates
};

// Presentation aspect. 16:9 is Hor+: the world is widened and the 2D layers extended to 428 columns.
enum class Native3dAspectMode : std::uint8_t {
    aspect_4_3 = 0,
    aspect_16_9 = 1,
};

}  // namespace tolmo
