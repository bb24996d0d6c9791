#pragma once
// The game's SH-2 fixed-point arithmetic for transforming, projecting and shading models, bit for
// bit: 32 x 32 products are exact signed 64-bit values, results are the high 32 bits (MACH) or the
// middle 32 bits (XTRCT of MACH:MACL) of 64-bit sums, 32-bit additions wrap and shift counts are
// taken modulo 32. Every wrap-around is computed in unsigned arithmetic. All functions are pure
// and allocation-free, safe to call from any thread.

#include <array>
#include <cstddef>
#include <cstdint>

#include "retail/retail_car_asset.hpp"

namespace tolmo {

// 16.16 fixed-point 3x4 transform, row-major: per row three rotation words then the translation.
// The render bridge captures matrices in this word order.
struct Sh2Matrix3x4 {
    std::array<int32_t, 12> words{};

    static Sh2Matrix3x4 identity();

    int32_t at(int row, int column) const { return words[std::size_t(row * 4 + column)]; }

    friend bool operator==(const Sh2Matrix3x4&, const Sh2Matrix3x4&) = default;
};

struct Sh2ViewVertex {
    int32_t x = 0;
    int32_t y = 0;
    int32_t depth = 0;  // view-space z, positive in front of the camera
    int32_t scale = 0;  // perspective scale of this vertex; 0 selects the projection's default

    friend bool operator==(const Sh2ViewVertex&, const Sh2ViewVertex&) = default;
};

struct RetailProjection {
    uint32_t default_scale = 0;
    int32_t center_x = 0;
    int32_t center_y = 0;
    bool invert_y = false;        // view y is subtracted from the centre instead of added
    bool secondary_flag = false;  // carried with the game's parameters, not read by the projections
};

// How the game projects its world models.
struct RetailWorldProjectionPolicy {
    Sh2Matrix3x4 matrix;  // the world pass replaces it with a live batch's matrix
    RetailProjection projection;
    int64_t perspective_numerator = 0;
    std::array<bool, 4> flags{};
    std::array<uint16_t, 4> clip_bounds{};  // left, right, top, bottom
    uint32_t vertex_shift = 0;              // shift argument of sh2_transform_model_vertex
    std::array<bool, 2> backface_flags{};
    bool extra_flag = false;
    std::array<int32_t, 3> light{};  // x, y, z, 16.16
    bool material_shading = false;
};

// `value` shifted left by (shift & 31) within 32 bits.
int32_t sh2_wrap_left(int32_t value, uint32_t shift);
// Bits 32..63 of the exact signed product (SH-2 DMULS.L, then MACH).
int32_t sh2_dmul_high32(int32_t a, int32_t b);
// The middle 32 bits of the 64-bit value high:low (SH-2 XTRCT).
int32_t sh2_xtrct(int32_t high, int32_t low);

Sh2ViewVertex sh2_transform_model_vertex(const Sh2Matrix3x4& m, RetailModelVertex v, int32_t shift);
std::array<int32_t, 3> sh2_transform_material_vector(const Sh2Matrix3x4& m, const std::array<int32_t, 3>& n);
std::array<int32_t, 3> sh2_material_vector_from_words(const std::array<uint16_t, 3>& words);
int32_t sh2_material_light_dot(const std::array<int32_t, 3>& a, const std::array<int32_t, 3>& b);
// Lighting step of a polygon, -4..3.
int32_t sh2_material_light_delta(const Sh2Matrix3x4& m, const std::array<int32_t, 3>& n,
                                 const std::array<int32_t, 3>& light);
uint8_t sh2_material_palette_index(uint8_t base, const Sh2Matrix3x4& m, const std::array<uint16_t, 3>& normal_words,
                                   const std::array<int32_t, 3>& light);

// numerator / depth, saturated to 0x7FFFFFFF; 0 when either is not positive.
int32_t sh2_perspective_scale(int32_t depth, int64_t numerator);

// Projected position: bits 0..15 screen x, 16..31 screen y (16-bit two's complement), 32..63 the
// view depth. The first wraps screen coordinates around 16 bits, the second saturates them.
uint64_t sh2_project_vertex(const Sh2ViewVertex& v, const RetailProjection& p);
uint64_t sh2_project_world_vertex_clamped(const Sh2ViewVertex& v, const RetailProjection& p);

RetailWorldProjectionPolicy retail_world_projection_policy();

}  // namespace tolmo
