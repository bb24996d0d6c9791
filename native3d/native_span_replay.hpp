#pragma once
// The GPU replay of the game's flat spans and the projection check: the records the compute
// programs read, and the CPU half that gathers them from a scene.

#include <cstdint>
#include <span>
#include <vector>

#include "native3d/native3d_gpu_renderer.hpp"
#include "bridge/native3d_scene.hpp"

namespace tolmo::native_gpu {

// One captured vertex as the projection program reads it (std430).
struct ProjectInput {
    std::int32_t view_x = 0;
    std::int32_t view_y = 0;
    std::int32_t projection_scale = 0;
    std::int32_t center_x = 0;
    std::int32_t center_y = 0;
    std::int32_t expected_x = 0;  // the game's own projected point
    std::int32_t expected_y = 0;
    std::int32_t padding = 0;
};
static_assert(sizeof(ProjectInput) == 32);

// One span of the game's rasterizer widened to four words, as the span program reads it.
struct PackedSpan {
    std::int32_t y = 0;
    std::int32_t left = 0;   // inclusive
    std::int32_t right = 0;  // inclusive
    std::uint32_t palette = 0;
};
static_assert(sizeof(PackedSpan) == 16);

}  // namespace tolmo::native_gpu

namespace tolmo {

// The projection inputs (appended to `inputs`) and the span lists of the fully correlated
// primitives, one list per primitive that yields spans; fills decoded_records,
// drawable_primitives, raster_spans and projected_vertices of `frame`.
std::vector<std::vector<native_gpu::PackedSpan>> collect_spans(std::span<const Native3dScenePrimitive> primitives,
                                                               Native3dGpuFrame& frame,
                                                               std::vector<native_gpu::ProjectInput>& inputs);

}  // namespace tolmo
