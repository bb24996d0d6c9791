/*
 * Checks the SH-2 fixed-point helpers for vertex transform, material lighting, perspective scale
 * and screen projection. It uses hand-picked edge values and also a 128-bit reference that
 * computes each result exactly and then keeps only the bits the helper returns. The ref_ functions
 * all build on ref_low32, which reads the low 32 bits of an exact value as a signed word.
 * ref_high32 and ref_mid32 pick bits 32..63 and 16..47 through arithmetic shifts, so both floor
 * toward negative infinity. Source is a seeded generator biased toward wrap and saturation edges,
 * and 200000 rounds compare the helpers with their references.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

#include "retail/retail_material.hpp"

namespace tolmo {
namespace {

using i128 = __int128;

// ---- Plain 128-bit reference: exact values, then the bit ranges the SH-2 keeps.

int32_t ref_low32(i128 v) {
    // Masking through the unsigned 128-bit type keeps the two's-complement low bits of negative
    // values, so -1 becomes 0xFFFFFFFF and converts back to -1.
    return int32_t(uint32_t(static_cast<unsigned __int128>(v) & 0xFFFFFFFFu));
}
int32_t ref_high32(i128 exact) {
    // Because the shift is arithmetic, an exact -1 gives -1 here rather than 0; this is the
    // flooring the "sum -1" dot case expects.
    return ref_low32(exact >> 32);
}  // floor(exact / 2^32) mod 2^32
int32_t ref_mid32(i128 exact) {
    // These are the middle bits a 16.16 by 16.16 product keeps, so 0x10000 * 5 = 0x50000 comes
    // back as 5.
    return ref_low32(exact >> 16);
}

int32_t ref_shift(int16_t v, int32_t shift) {
    // The count is masked to 0..31, so 38 and -26 both act as 6. The product is exact before
    // truncation, so 3 shifted by 31 keeps only 0x80000000.
    return ref_low32(i128(v) * (i128(1) << (shift & 31)));
}

// Each coordinate is shifted, dotted with a matrix row in exact arithmetic and cut to its middle
// word. The row's translation word is then added with 32-bit wrap, and the result's scale stays 0.
Sh2ViewVertex ref_transform(const Sh2Matrix3x4& m, RetailModelVertex v, int32_t shift) {
    const i128 c[3] = {ref_shift(v.x, shift), ref_shift(v.y, shift), ref_shift(v.z, shift)};
    int32_t out[3];
    for (int r = 0; r < 3; ++r) {
        const i128 sum = i128(m.at(r, 0)) * c[0] + i128(m.at(r, 1)) * c[1] + i128(m.at(r, 2)) * c[2];
        out[r] = ref_low32(i128(ref_mid32(sum)) + m.at(r, 3));
    }
    return {out[0], out[1], out[2], 0};
}

int32_t ref_light_dot(const std::array<int32_t, 3>& a, const std::array<int32_t, 3>& b) {
    return ref_high32(i128(a[0]) * b[0] + i128(a[1]) * b[1] + i128(a[2]) * b[2]);
}

// Each material word is read as signed 16-bit and multiplied by 4, then rotated by the 3x3 part of
// the matrix with no translation. It is dotted with the light, clamped to -4..3 and added to the
// base modulo 256. With identity, word 0x4000 becomes 0x10000, so a light of 0x30000 gives 3 *
// 2^32 and a step of 3.
uint8_t ref_palette(uint8_t base, const Sh2Matrix3x4& m, const std::array<uint16_t, 3>& w,
                    const std::array<int32_t, 3>& light) {
    const std::array<int32_t, 3> n{int32_t(int16_t(w[0])) * 4, int32_t(int16_t(w[1])) * 4, int32_t(int16_t(w[2])) * 4};
    std::array<int32_t, 3> rotated{};
    for (int r = 0; r < 3; ++r)
        rotated[size_t(r)] = ref_mid32(i128(m.at(r, 0)) * n[0] + i128(m.at(r, 1)) * n[1] + i128(m.at(r, 2)) * n[2]);
    i128 delta = ref_light_dot(rotated, light);
    // The clamp is applied to the floored high word, so -0x30001 * 0x10000 floors to -4 and stays
    // at -4.
    if (delta < -4) delta = -4;
    if (delta > 3) delta = 3;
    return uint8_t(static_cast<unsigned __int128>(i128(base) + delta) & 0xFF);
}

// Zero depth or numerator, or a negative one, gives 0. Otherwise the quotient truncates and
// saturates: 0x7000000000 / 0xE0 is exactly 0x80000000 and saturates to 0x7FFFFFFF, while / 0xE1
// fits.
int32_t ref_perspective(int32_t depth, int64_t numerator) {
    if (depth <= 0 || numerator <= 0) return 0;
    const i128 q = i128(numerator) / depth;
    return q > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(q);
}

uint64_t ref_project(const Sh2ViewVertex& v, const RetailProjection& p, bool clamped) {
    // A zero scale falls back to default_scale read as signed. With 0x100000, x = 0x10000 gives
    // 2^36, whose high word is 16.
    const i128 k = v.scale != 0 ? i128(v.scale) : i128(int32_t(p.default_scale));
    const i128 hx = ref_high32(i128(v.x) * k);
    i128 hy = ref_high32(i128(v.y) * k);
    if (p.invert_y) hy = -hy;
    i128 sx = i128(p.center_x) + hx;
    i128 sy = i128(p.center_y) + hy;
    // The clamp applies only to the world variant; the unclamped variant lets the later 16-bit cut
    // wrap, so 40000 reads back as 40000 - 65536.
    if (clamped) {
        sx = sx < -0x8000 ? -0x8000 : sx > 0x7FFF ? 0x7FFF : sx;
        sy = sy < -0x8000 ? -0x8000 : sy > 0x7FFF ? 0x7FFF : sy;
    }
    const auto low16 = [](i128 x) { return uint64_t(static_cast<unsigned __int128>(x) & 0xFFFF); };
    // Depth goes into bits 32..63 untouched, y into 16..31 and x into 0..15; for example depth -1
    // keeps all its high bits as 0xFFFFFFFF.
    return uint64_t(uint32_t(v.depth)) << 32 | low16(sy) << 16 | low16(sx);
}

// Random longs weighted towards the values where wrap-around and saturation happen.
struct Source {
    // The fixed seed makes every run draw the same sequence, so a failing round index reproduces.
    std::mt19937_64 rng{0x5EED1234u};
    int32_t s32() {
        static constexpr int32_t kEdges[] = {
            0,       1,        -1,     2,       -2,         0x7FFFFFFF, std::numeric_limits<int32_t>::min(),
            0x10000, -0x10000, 0x7FFF, -0x8000, 0x40000000, -0x40000000};
        // The two low bits choose the kind of value. 0 picks an edge using the bits above bit 7, 1
        // gives a value in [-2^23, 2^23) from the top 24 bits, and 2 or 3 use the top 32 bits
        // unchanged.
        const uint64_t r = rng();
        if ((r & 3) == 0) return kEdges[(r >> 8) % std::size(kEdges)];
        if ((r & 3) == 1) return int32_t(int64_t(r >> 40) - (int64_t(1) << 23));  // small
        return int32_t(uint32_t(r >> 32));
    }
    // Truncation turns some edges into others: 0x10000 becomes 0, -0x8000 stays, and 0x7FFFFFFF
    // becomes -1.
    int16_t s16() { return int16_t(uint16_t(s32())); }
    // An arithmetic shift of 0 to 39 spreads magnitudes down from the full 64-bit range while
    // keeping the sign, so both signs reach the perspective saturation and the zero cutoff.
    int64_t s64() { return int64_t(rng()) >> (rng() % 40); }
    Sh2Matrix3x4 matrix() {
        Sh2Matrix3x4 m;
        // All twelve words, translation included, come from s32, so rows can overflow and wrap.
        for (int32_t& w : m.words) w = s32();
        return m;
    }
};

// ---- Edge values

TEST(Sh2FixedPoint, EdgeValues) {
    const Sh2Matrix3x4 id = Sh2Matrix3x4::identity();
    // The diagonal holds 0x10000, which the middle-word cut maps back to the input, and the
    // translation words are zero.
    EXPECT_EQ(id.words, (std::array<int32_t, 12>{0x10000, 0, 0, 0, 0, 0x10000, 0, 0, 0, 0, 0x10000, 0}));

    struct TransformCase {
        RetailModelVertex v;
        int32_t shift;
        Sh2ViewVertex want;
    };
    const TransformCase transforms[] = {
        {{1, -1, 2}, 0, {1, -1, 2, 0}},
        {{1, -1, 2}, 6, {64, -64, 128, 0}},
        {{1, -1, 2}, 38, {64, -64, 128, 0}},   // shift counts are taken modulo 32
        {{1, -1, 2}, -26, {64, -64, 128, 0}},  // -26 & 31 == 6
        {{-32768, 32767, 1}, 16, {int32_t(0x80000000), 0x7FFF0000, 0x10000, 0}},
        {{1, -1, 3},
         31,
         {int32_t(0x80000000), int32_t(0x80000000), int32_t(0x80000000), 0}},  // bits shifted out are lost
    };
    // The shift is streamed on failure because several cases share one vertex and differ only in
    // it.
    for (const auto& c : transforms) EXPECT_EQ(sh2_transform_model_vertex(id, c.v, c.shift), c.want) << c.shift;

    Sh2Matrix3x4 big;
    big.words = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, std::numeric_limits<int32_t>::min(), 0, 0, -1,
                 0,          0,          0,          0};
    // Row 0: three products of 0x7FFF0000 * 0x7FFFFFFF overflow a signed 64-bit sum; translation wraps.
    const Sh2ViewVertex wrapped = sh2_transform_model_vertex(big, {0x7FFF, 0x7FFF, 0x7FFF}, 16);
    // This is compared with the reference rather than a literal because the expected bits come
    // from 128-bit products that a 64-bit sum cannot hold.
    EXPECT_EQ(wrapped, ref_transform(big, {0x7FFF, 0x7FFF, 0x7FFF}, 16));

    struct BinaryCase {
        int32_t a, b, want;
    };
    // The low half of a becomes the high half of the result and the high half of b the low half,
    // so 0x1234 and 0xABCD0000 give 0x1234ABCD.
    const BinaryCase xtrct[] = {
        {1, 0x10000, 0x10001}, {0x10000, 0, 0}, {-1, -1, -1}, {0x1234, int32_t(0xABCD0000), 0x1234ABCD}};
    for (const auto& c : xtrct) EXPECT_EQ(sh2_xtrct(c.a, c.b), c.want);
    // The high word of the exact product floors. -1 * 1 gives -1, 0x40000000 * 4 = 2^32 gives 1,
    // and min * max = -2^62 + 2^31 floors to 0xC0000000.
    const BinaryCase dmul[] = {{-1, 1, -1},
                               {0x40000000, 4, 1},
                               {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 0x40000000},
                               {std::numeric_limits<int32_t>::min(), 0x7FFFFFFF, int32_t(0xC0000000)},
                               {0, -1, 0}};
    for (const auto& c : dmul) EXPECT_EQ(sh2_dmul_high32(c.a, c.b), c.want);
    const BinaryCase wrap[] = {
        {1, 31, std::numeric_limits<int32_t>::min()}, {-1, 32, -1}, {0x40000001, 1, int32_t(0x80000002)}, {3, 33, 6}};
    // The count is taken modulo 32, so 32 leaves -1 unchanged and 33 doubles 3 to 6.
    for (const auto& c : wrap) EXPECT_EQ(sh2_wrap_left(c.a, uint32_t(c.b)), c.want);

    struct PerspectiveCase {
        int32_t depth;
        int64_t numerator;
        int32_t want;
    };
    // The first four cases hit the zero cutoff, {1, ...} and {0xE0, ...} saturate, and {0x7000,
    // 0x7000000000} divides exactly to 0x1000000.
    const PerspectiveCase perspective[] = {
        {0, 0x7000000000, 0},
        {0x7000, 0, 0},
        {-5, 0x7000000000, 0},
        {5, -1, 0},
        {1, 0x7000000000, 0x7FFFFFFF},
        {0x7000, 0x7000000000, 0x1000000},
        {3, 10, 3},
        {0x7FFFFFFF, std::numeric_limits<int64_t>::max(), 0x7FFFFFFF},
        {0xE0, 0x7000000000, 0x7FFFFFFF},
        {0xE1, 0x7000000000, int32_t(0x7000000000 / 0xE1)},
    };
    for (const auto& c : perspective) EXPECT_EQ(sh2_perspective_scale(c.depth, c.numerator), c.want) << c.depth;
}

TEST(Sh2FixedPoint, LightingEdgeValues) {
    const Sh2Matrix3x4 id = Sh2Matrix3x4::identity();
    // 0x0001 gives 4, 0xFFFF read as -1 gives -4, and 0x8000 read as -0x8000 gives -0x20000.
    EXPECT_EQ(sh2_material_vector_from_words({0x0001, 0xFFFF, 0x8000}), (std::array<int32_t, 3>{4, -4, -0x20000}));
    // The translation column is not added to a material vector.
    Sh2Matrix3x4 moved = id;
    moved.words[3] = 0x123456;
    EXPECT_EQ(sh2_transform_material_vector(moved, {5, -6, 7}), (std::array<int32_t, 3>{5, -6, 7}));

    struct DotCase {
        std::array<int32_t, 3> a, b;
        int32_t dot;
    };
    const DotCase dots[] = {
        {{-1, 0, 0}, {1, 0, 0}, -1},  // sum -1: high32 floors
        {{1, 0, 0}, {1, 0, 0}, 0},
        {{0x10000, 0, 0}, {0x30000, 0, 0}, 3},  // exactly 3 * 2^32
        {{0x10000, 0, 0}, {0x40000, 0, 0}, 4},
        {{0x10000, 0x10000, 0}, {-0x20000, -0x20000, 0}, -4},
        {{0x10000, 0, 0}, {-0x30000, -1, 0}, -3},
    };
    for (const auto& c : dots) EXPECT_EQ(sh2_material_light_dot(c.a, c.b), c.dot);

    struct DeltaCase {
        std::array<int32_t, 3> n, light;
        int32_t delta;
    };
    // With identity the rotated normal equals n, because 0x10000 times n keeps n in the middle
    // word.
    const DeltaCase deltas[] = {
        {{-1, 0, 0}, {0x10000, 0, 0}, -1},  // dot sum -0x10000 floors to -1
        {{0x10000, 0, 0}, {0x30000, 0, 0}, 3},
        {{0x10000, 0, 0}, {0x7FFFFFFF, 0, 0}, 3},  // clamped
        {{0x10000, 0, 0}, {-0x30000, 0, 0}, -3},
        {{0x10000, 0, 0}, {-0x30001, 0, 0}, -4},  // below -3 * 2^32
        {{0x10000, 0, 0}, {std::numeric_limits<int32_t>::min(), 0, 0}, -4},
    };
    for (const auto& c : deltas) EXPECT_EQ(sh2_material_light_delta(id, c.n, c.light), c.delta);

    // Base 2 with a step of -4 wraps to 254; base 254 with a step of 3 wraps to 1.
    EXPECT_EQ(sh2_material_palette_index(2, id, {0x4000, 0, 0}, {-0x7FFFFFFF, 0, 0}), 254);
    EXPECT_EQ(sh2_material_palette_index(254, id, {0x4000, 0, 0}, {0x7FFFFFFF, 0, 0}), 1);
    // The world policy's light (0, -4.0, 0) on an upward normal darkens by the clamp.
    const auto policy = retail_world_projection_policy();
    // Word 0x4000 becomes 0x10000, and its dot with -0x40000 is -4 * 2^32, so 0x40 drops by 4 to
    // 0x3C.
    EXPECT_EQ(sh2_material_palette_index(0x40, policy.matrix, {0, 0x4000, 0}, policy.light), 0x3C);
}

TEST(Sh2FixedPoint, ProjectionEdgeValues) {
    // The fields are default_scale, center_x, center_y, invert_y and the secondary flag, in the
    // order the policy checks below name them.
    const RetailProjection p{0x100000, 160, 112, true, true};
    // scale 0 selects the default 16.0: x 0x10000 -> 16 pixels right, y 0x10000 -> 16 pixels up.
    const Sh2ViewVertex v{0x10000, 0x10000, 0x7000, 0};
    // The offset of 16 is added to x (160 + 16 = 176) and subtracted from y because of invert_y
    // (112 - 16 = 96).
    EXPECT_EQ(sh2_project_vertex(v, p), uint64_t(0x7000) << 32 | uint64_t(96) << 16 | 176);
    RetailProjection upright = p;
    upright.invert_y = false;
    EXPECT_EQ(sh2_project_vertex(v, upright), uint64_t(0x7000) << 32 | uint64_t(128) << 16 | 176);

    // An explicit scale wins over the default.
    EXPECT_EQ(sh2_project_vertex({0x10000, 0, 5, 0x20000}, p) & 0xFFFF, 162u);

    // Screen x at 40000: wraps to 40000 - 65536 in 16 bits, saturates at 32767 when clamped.
    const Sh2ViewVertex far{(40000 - 160) << 12, 0, -1, 0};
    EXPECT_EQ(int16_t(sh2_project_vertex(far, p) & 0xFFFF), 40000 - 65536);
    EXPECT_EQ(int16_t(sh2_project_world_vertex_clamped(far, p) & 0xFFFF), 32767);
    EXPECT_EQ(sh2_project_world_vertex_clamped(far, p) >> 32, 0xFFFFFFFFu);  // depth bits kept as is
    const Sh2ViewVertex low{0, 0x7FFFFFFF, 1, 0x7FFFFFFF};                   // hy ~ 2^30, inverted: far below -0x8000
    EXPECT_EQ(int16_t((sh2_project_world_vertex_clamped(low, p) >> 16) & 0xFFFF), -0x8000);

    const auto policy = retail_world_projection_policy();
    EXPECT_EQ(policy.matrix, Sh2Matrix3x4::identity());
    EXPECT_EQ(policy.projection.default_scale, 0x100000u);
    EXPECT_EQ(policy.projection.center_x, 160);
    EXPECT_EQ(policy.projection.center_y, 112);
    EXPECT_TRUE(policy.projection.invert_y);
    EXPECT_TRUE(policy.projection.secondary_flag);
    EXPECT_EQ(policy.perspective_numerator, 0x7000000000);
    EXPECT_EQ(policy.flags, (std::array<bool, 4>{false, true, true, false}));
    EXPECT_EQ(policy.clip_bounds, (std::array<uint16_t, 4>{0, 319, 16, 207}));
    EXPECT_EQ(policy.vertex_shift, 6u);
    EXPECT_EQ(policy.backface_flags, (std::array<bool, 2>{true, true}));
    EXPECT_FALSE(policy.extra_flag);
    EXPECT_EQ(policy.light, (std::array<int32_t, 3>{0, -0x40000, 0}));
    EXPECT_TRUE(policy.material_shading);
}

// ---- Randomized comparison with the 128-bit reference

TEST(Sh2FixedPoint, MatchesExactReference) {
    Source src;
    // Each round draws fresh inputs for every compared helper, so the failure messages carry the
    // round index where the inputs are not printed.
    for (int i = 0; i < 200000; ++i) {
        const int32_t a = src.s32(), b = src.s32();
        ASSERT_EQ(sh2_dmul_high32(a, b), ref_high32(i128(a) * b)) << a << " " << b;
        ASSERT_EQ(sh2_xtrct(a, b),
                  ref_mid32(i128(a) * (i128(1) << 32) + (b < 0 ? i128(b) + (i128(1) << 32) : i128(b))));
        // The shift is drawn over the full 32-bit range so that masking to five bits is exercised.
        const uint32_t shift = uint32_t(src.s32());
        ASSERT_EQ(sh2_wrap_left(a, shift), ref_low32(i128(a) * (i128(1) << (shift & 31))));

        const Sh2Matrix3x4 m = src.matrix();
        const RetailModelVertex v{src.s16(), src.s16(), src.s16()};
        const int32_t vshift = src.s32();
        ASSERT_EQ(sh2_transform_model_vertex(m, v, vshift), ref_transform(m, v, vshift)) << i;

        const std::array<int32_t, 3> x{src.s32(), src.s32(), src.s32()};
        const std::array<int32_t, 3> y{src.s32(), src.s32(), src.s32()};
        ASSERT_EQ(sh2_material_light_dot(x, y), ref_light_dot(x, y));
        const std::array<uint16_t, 3> w{uint16_t(src.s16()), uint16_t(src.s16()), uint16_t(src.s16())};
        const auto base = uint8_t(src.s32());
        // The random matrix doubles as the normal rotation and y doubles as the light, so the
        // palette step sees unclamped and wrapping dot products.
        ASSERT_EQ(sh2_material_palette_index(base, m, w, y), ref_palette(base, m, w, y)) << i;

        const int32_t depth = src.s32();
        const int64_t numerator = src.s64();
        ASSERT_EQ(sh2_perspective_scale(depth, numerator), ref_perspective(depth, numerator));

        // Odd rounds give an explicit scale and even rounds a zero one, which selects
        // default_scale.
        const Sh2ViewVertex view{src.s32(), src.s32(), src.s32(), (i & 1) ? src.s32() : 0};
        // Bit 1 of the round index toggles invert_y, so all four scale and invert combinations
        // recur.
        const RetailProjection p{uint32_t(src.s32()), src.s32(), src.s32(), (i & 2) != 0, false};
        ASSERT_EQ(sh2_project_vertex(view, p), ref_project(view, p, false)) << i;
        ASSERT_EQ(sh2_project_world_vertex_clamped(view, p), ref_project(view, p, true)) << i;
    }
}

}  // namespace
}  // namespace tolmo
