#pragma once
// The refinements that grow with a primitive's size on screen (tessellation, curved surfaces,
// subdivision) measure that size the same way and step through their own thresholds the same way;
// only the threshold tables differ, so the measuring and stepping live here once.

#include "bridge/native3d_scene.hpp"

namespace tolmo {

// Up to three ascending size thresholds; level l + 1 is reached at values[l].
struct NativeLevelThresholds {
    double values[3] = {0.0, 0.0, 0.0};
    int levels = 0;
};

// The longest outline edge between projected points, in pixels; with `split_diagonal` a quad's 0-2
// diagonal (the one it is split along) counts too.
double native_longest_projected_edge(const Native3dScenePrimitive& primitive, bool split_diagonal);

// The highest level whose threshold `size` reaches, 0 when it reaches none.
unsigned native_level_for_size(double size, const NativeLevelThresholds& thresholds);

}  // namespace tolmo
