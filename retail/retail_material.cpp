/*
 * Reproduces the game's SH-2 fixed-point pipeline for models. sh2_transform_model_vertex shifts a
 * vertex, multiplies it by the 16.16 rotation with 64-bit sums, keeps the middle 32 bits and adds
 * the translation. The projections multiply view x and y by a perspective scale, keep the high 32
 * bits, add the centre and pack the result with depth. Lighting turns normal words into vectors,
 * rotates them, dots them with the light and adds the clamped step to a palette base.
 * retail_world_projection_policy returns the fixed world parameters.
 */
#include "retail/retail_material.hpp"

#include <algorithm>

namespace tolmo {

namespace {

// Exact product of two sign-extended longs as a 64-bit pattern (never overflows: |a*b| <= 2^62).
uint64_t product(int32_t a, int32_t b) {
    return uint64_t(int64_t(a) * int64_t(b));
}

int32_t high32(uint64_t p) {
    return int32_t(uint32_t(p >> 32));
}
int32_t mid32(uint64_t p) {
    // Bits 16..47 rescale a 16.16 product: 0x10000 times 5 is 0x50000, and mid32 gives 5.
    return int32_t(uint32_t(p >> 16));
}

int32_t wrap_add(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) + uint32_t(b));
}

// Row r's rotation times the vector, summed modulo 2^64 like the SH-2 MAC accumulator.
uint64_t row_sum(const Sh2Matrix3x4& m, int r, int32_t x, int32_t y, int32_t z) {
    // The uint64 additions wrap modulo 2^64, so overflowing sums keep the accumulator's bit
    // pattern.
    return product(m.at(r, 0), x) + product(m.at(r, 1), y) + product(m.at(r, 2), z);
}

int32_t scale_of(const Sh2ViewVertex& v, const RetailProjection& p) {
    return v.scale != 0 ? v.scale : int32_t(p.default_scale);
}

uint64_t pack(int32_t depth, uint32_t screen_x, uint32_t screen_y) {
    // Only the low 16 bits of each screen coordinate survive, so -1 is stored as 0xFFFF.
    return uint64_t(uint32_t(depth)) << 32 | uint64_t(screen_y & 0xFFFFu) << 16 | uint64_t(screen_x & 0xFFFFu);
}

}  // namespace

Sh2Matrix3x4 Sh2Matrix3x4::identity() {
    Sh2Matrix3x4 m;
    // Words 0, 5 and 10 are the diagonal (row * 4 + column) and hold 1.0 in 16.16; translation
    // stays 0.
    m.words[0] = 0x10000;
    m.words[5] = 0x10000;
    m.words[10] = 0x10000;
    return m;
}

int32_t sh2_wrap_left(int32_t value, uint32_t shift) {
    return int32_t(uint32_t(value) << (shift & 31u));
}

int32_t sh2_dmul_high32(int32_t a, int32_t b) {
    return high32(product(a, b));
}

int32_t sh2_xtrct(int32_t high, int32_t low) {
    // high 0x12345678 and low 0x9ABCDEF0 give 0x56789ABC.
    return int32_t(uint32_t(high) << 16 | uint32_t(low) >> 16);
}

Sh2ViewVertex sh2_transform_model_vertex(const Sh2Matrix3x4& m, RetailModelVertex v, int32_t shift) {
    // With the world policy's shift of 6, vertex x = 5 becomes 320, and the identity rotation
    // gives x = 320 plus the translation.
    const uint32_t s = uint32_t(shift) & 31u;
    const int32_t x = sh2_wrap_left(v.x, s);
    const int32_t y = sh2_wrap_left(v.y, s);
    const int32_t z = sh2_wrap_left(v.z, s);
    Sh2ViewVertex out;
    out.x = wrap_add(mid32(row_sum(m, 0, x, y, z)), m.at(0, 3));
    out.y = wrap_add(mid32(row_sum(m, 1, x, y, z)), m.at(1, 3));
    out.depth = wrap_add(mid32(row_sum(m, 2, x, y, z)), m.at(2, 3));
    // Scale 0 makes the projections use the projection's default_scale.
    out.scale = 0;
    return out;
}

std::array<int32_t, 3> sh2_transform_material_vector(const Sh2Matrix3x4& m, const std::array<int32_t, 3>& n) {
    return {mid32(row_sum(m, 0, n[0], n[1], n[2])), mid32(row_sum(m, 1, n[0], n[1], n[2])),
            mid32(row_sum(m, 2, n[0], n[1], n[2]))};
}

std::array<int32_t, 3> sh2_material_vector_from_words(const std::array<uint16_t, 3>& words) {
    return {sh2_wrap_left(int16_t(words[0]), 2), sh2_wrap_left(int16_t(words[1]), 2),
            sh2_wrap_left(int16_t(words[2]), 2)};
}

int32_t sh2_material_light_dot(const std::array<int32_t, 3>& a, const std::array<int32_t, 3>& b) {
    // Result is the dot product divided by 2^32, rounded toward minus infinity.
    return high32(product(a[0], b[0]) + product(a[1], b[1]) + product(a[2], b[2]));
}

int32_t sh2_material_light_delta(const Sh2Matrix3x4& m, const std::array<int32_t, 3>& n,
                                 const std::array<int32_t, 3>& light) {
    // Normal word 0xC000 becomes -0x10000. The identity rotation leaves it unchanged, and with
    // light y = -0x40000 the product is 2^34, high32 gives 4, and the clamp yields 3.
    return std::clamp(sh2_material_light_dot(sh2_transform_material_vector(m, n), light), -4, 3);
}

uint8_t sh2_material_palette_index(uint8_t base, const Sh2Matrix3x4& m, const std::array<uint16_t, 3>& normal_words,
                                   const std::array<int32_t, 3>& light) {
    const int32_t delta = sh2_material_light_delta(m, sh2_material_vector_from_words(normal_words), light);
    // Wraps modulo 256: base 2 with delta -4 gives 254.
    return uint8_t(uint32_t(base) + uint32_t(delta));
}

int32_t sh2_perspective_scale(int32_t depth, int64_t numerator) {
    if (depth <= 0 || numerator <= 0) return 0;
    const uint64_t q = uint64_t(numerator) / uint64_t(depth);
    return q > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(q);
}

uint64_t sh2_project_vertex(const Sh2ViewVertex& v, const RetailProjection& p) {
    const int32_t k = scale_of(v, p);
    const uint32_t hx = uint32_t(sh2_dmul_high32(v.x, k));
    uint32_t hy = uint32_t(sh2_dmul_high32(v.y, k));
    // Negation is done in unsigned arithmetic, so it wraps instead of overflowing.
    if (p.invert_y) hy = 0u - hy;
    return pack(v.depth, uint32_t(p.center_x) + hx, uint32_t(p.center_y) + hy);
}

uint64_t sh2_project_world_vertex_clamped(const Sh2ViewVertex& v, const RetailProjection& p) {
    const int32_t k = scale_of(v, p);
    const int64_t hx = sh2_dmul_high32(v.x, k);
    int64_t hy = sh2_dmul_high32(v.y, k);
    if (p.invert_y) hy = -hy;
    // Saturates to the signed 16-bit range before pack keeps the low 16 bits.
    const int64_t sx = std::clamp<int64_t>(int64_t(p.center_x) + hx, -0x8000, 0x7FFF);
    const int64_t sy = std::clamp<int64_t>(int64_t(p.center_y) + hy, -0x8000, 0x7FFF);
    return pack(v.depth, uint32_t(sx), uint32_t(sy));
}

RetailWorldProjectionPolicy retail_world_projection_policy() {
    RetailWorldProjectionPolicy policy;
    policy.matrix = Sh2Matrix3x4::identity();
    // Centre (160, 112) is the middle of the 320x224 framebuffer; y is inverted.
    policy.projection = RetailProjection{0x100000, 160, 112, true, true};
    policy.perspective_numerator = 0x7000000000;
    policy.flags = {false, true, true, false};
    // Left, right, top, bottom: full width, and rows 16 to 207.
    policy.clip_bounds = {0, 319, 16, 207};
    policy.vertex_shift = 6;
    policy.backface_flags = {true, true};
    policy.extra_flag = false;
    policy.light = {0, -0x40000, 0};
    policy.material_shading = true;
    return policy;
}

}  // namespace tolmo
