/*
 * Measures how big a primitive is on screen as its longest projected edge, and maps that size to a
 * refinement level by checking up to three thresholds.
 */
#include "native3d/geometry/native_refinement_level.hpp"

#include <algorithm>
#include <cmath>

#include "native3d/geometry/native_raster_records.hpp"

namespace tolmo {

double native_longest_projected_edge(const Native3dScenePrimitive& primitive, bool split_diagonal) {
    // A primitive holds at most four points; a larger count never reads past them.
    const std::size_t n = std::min<std::size_t>(primitive.vertex_count, 4);
    auto edge = [&](std::size_t i, std::size_t j) {
        const auto a = native_projected_point(primitive.vertices[i]);
        const auto b = native_projected_point(primitive.vertices[j]);
        return std::hypot(b.first - a.first, b.second - a.second);
    };
    double longest = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        // (k + 1) % n closes the outline back to vertex 0. With no vertices the loop does not run
        // and the size is 0.
        longest = std::max(longest, edge(k, (k + 1) % n));
    }
    if (split_diagonal && n == 4) {
        longest = std::max(longest, edge(0, 2));
    }
    return longest;
}

unsigned native_level_for_size(double size, const NativeLevelThresholds& thresholds) {
    unsigned level = 0;
    // At most three thresholds are read even if levels says more. No loop breaks, so each reached
    // threshold overwrites the level: with values {8, 16, 32} a size of 20 gives level 2.
    for (int l = 0; l < thresholds.levels && l < 3; ++l) {
        if (size >= thresholds.values[l]) {
            level = unsigned(l + 1);
        }
    }
    return level;
}

}  // namespace tolmo
