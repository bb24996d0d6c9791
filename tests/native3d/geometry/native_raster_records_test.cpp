/*
 * Checks the raster record helpers one function at a time with fixed inputs: default vertex and
 * draw records and effect constants, the viewport and safe area derived from a render config, the
 * mapping from source class to target bit and the enhancement target masks, the mapping of view
 * depth to normalized depth and its ulp stepping toward the camera, and the projection of a scene
 * vertex to a screen point. No state is shared between tests.
 */
#include "native3d/geometry/native_raster_records.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tolmo {
namespace {

using Source = Native3dRenderBridge::SourceClass;

TEST(NativeRasterRecordsTest, DefaultRecords) {
    const NativeRasterVertex vertex;
    // The comparison spans the whole object, so every byte of a default vertex is expected to be
    // zero.
    unsigned char zero[sizeof(NativeRasterVertex)] = {};
    EXPECT_EQ(std::memcmp(&vertex, zero, sizeof vertex), 0);

    const NativeDraw draw;
    // A default draw starts in mode 4 with no vertices and no painter group, slot, order or
    // primitive index.
    EXPECT_EQ(draw.mode, 4u);
    EXPECT_EQ(draw.first_vertex, 0);
    EXPECT_EQ(draw.vertex_count, 0u);
    EXPECT_EQ(draw.painter_depth_group, 0u);
    EXPECT_EQ(draw.painter_slot, 0u);
    EXPECT_EQ(draw.painter_order, 0u);
    EXPECT_EQ(draw.primitive_index, 0u);
    // Summing the flags checks them all at once: any one set in the default draw makes the sum
    // nonzero.
    EXPECT_EQ(draw.screen_world_fill + draw.has_painter_depth_group + draw.explicit_painter_slot +
                  draw.fill_edge_overlay + draw.detail_fill_overlay + draw.vehicle_class + draw.player_vehicle +
                  draw.camera_attached_player + draw.live + draw.anchored + draw.unanchored_extra + draw.static_detail +
                  draw.extended_range_underlay + draw.detail_palette + draw.track_world + draw.opponent_vehicle +
                  draw.supplemental,
              0);
    EXPECT_EQ(kNativeDrawTriangleFan, 6u);
    EXPECT_EQ(kNativeEffectLightable, 1u);
    EXPECT_EQ(kNativeEffectVehicle, 2u);
    EXPECT_EQ(kNativeEffectMicrodetailShift, 2u);
    EXPECT_EQ(kNativeEffectTargetShift, 8u);
}

TEST(NativeRasterRecordsTest, PresentationLayout) {
    struct Case {
        std::uint32_t w, h;
        std::uint8_t aspect;
        std::uint32_t viewport[4];
        std::uint32_t safe[4];
    };
    // The viewport is the 16:9 frame (aspect 1) or the 4:3 frame fitted and centred in the window,
    // and the safe area is 4:3 inside it. For 1000x1000 wide, the height is 1000 * 9 / 16 = 562.5,
    // truncated to 562, so y = (1000 - 562) / 2 = 219; the safe width is 562 * 4 / 3 = 749.3,
    // giving 749 and x = (1000 - 749) / 2 = 125.
    const Case cases[] = {
        {1920, 1080, 1, {0, 0, 1920, 1080}, {240, 0, 1440, 1080}},
        {1920, 1080, 0, {240, 0, 1440, 1080}, {240, 0, 1440, 1080}},
        {1280, 720, 0, {160, 0, 960, 720}, {160, 0, 960, 720}},
        {1280, 720, 1, {0, 0, 1280, 720}, {160, 0, 960, 720}},
        {1000, 1000, 1, {0, 219, 1000, 562}, {125, 219, 749, 562}},
        {1000, 1000, 0, {0, 125, 1000, 750}, {0, 125, 1000, 750}},
        {640, 480, 1, {0, 60, 640, 360}, {80, 60, 480, 360}},
        {3840, 1600, 1, {498, 0, 2844, 1600}, {853, 0, 2133, 1600}},
        // Any aspect byte but 1 is 4:3.
        {1920, 1080, 2, {240, 0, 1440, 1080}, {240, 0, 1440, 1080}},
        {1920, 1080, 255, {240, 0, 1440, 1080}, {240, 0, 1440, 1080}},
        {0, 0, 1, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Native3dNativeRenderConfig config;
        config.width = c.w;
        config.height = c.h;
        // Bytes other than 0 and 1 are cast into the enum here to show that they fall back to the
        // 4:3 layout.
        config.aspect = static_cast<Native3dAspectMode>(c.aspect);
        const NativePresentationLayout l = native_presentation_layout(config);
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " aspect " + std::to_string(c.aspect));
        EXPECT_EQ(l.viewport_x, c.viewport[0]);
        EXPECT_EQ(l.viewport_y, c.viewport[1]);
        EXPECT_EQ(l.viewport_width, c.viewport[2]);
        EXPECT_EQ(l.viewport_height, c.viewport[3]);
        EXPECT_EQ(l.safe_x, c.safe[0]);
        EXPECT_EQ(l.safe_y, c.safe[1]);
        EXPECT_EQ(l.safe_width, c.safe[2]);
        EXPECT_EQ(l.safe_height, c.safe[3]);
        // In the wide layout the expected background runs from -54 to -54 + 428 = 374, which is 54
        // extra units on each side of the 320-wide 4:3 background.
        const bool wide = c.aspect == 1;
        EXPECT_EQ(l.horizontal_ndc_scale, wide ? 0.75f : 1.0f);
        EXPECT_EQ(l.background_origin_x, wide ? -54 : 0);
        EXPECT_EQ(l.background_width, wide ? 428u : 320u);
    }
}

TEST(NativeRasterRecordsTest, TargetBitsAndEffectiveTargets) {
    // These are the expected bits for source class values 0 to 8; classes 6, 7 and 8 have no bit.
    const std::uint32_t bits[] = {32, 4, 1, 2, 8, 16, 0, 0, 0};
    for (unsigned v = 0; v < 9; ++v) {
        EXPECT_EQ(native_geometry_target_bit(static_cast<Source>(v)), bits[v]) << v;
    }
    EXPECT_EQ(native_geometry_target_bit(static_cast<Source>(255)), 0u);

    Native3dScenePrimitive primitive;
    for (unsigned v = 0; v < 9; ++v) {
        primitive.source_class = static_cast<Source>(v);
        // With every mask bit set, only classes that have a bit (values below 6) are enabled, and
        // an empty mask enables nothing.
        EXPECT_EQ(native_geometry_target_enabled(primitive, 0xFFFFFFFFu), v < 6) << v;
        EXPECT_FALSE(native_geometry_target_enabled(primitive, 0)) << v;
        if (v < 6) {
            // Removing just the class's own bit from the six defined bits disables the class, and
            // that bit alone enables it, so only that one bit decides.
            EXPECT_FALSE(native_geometry_target_enabled(primitive, 0x3Fu & ~bits[v])) << v;
            EXPECT_TRUE(native_geometry_target_enabled(primitive, bits[v])) << v;
        }
    }

    EXPECT_TRUE(target_flag(0x13, 0x10));
    EXPECT_FALSE(target_flag(0x13, 0x04));
    std::uint32_t mask = 0x13;
    // Setting a flag that is already set, or clearing one that is already clear, leaves the mask
    // alone: 0x13 becomes 0x17 twice, removing 0x01 gives 0x16, and clearing the absent 0x08 keeps
    // 0x16.
    set_target_flag(mask, 0x04, true);
    EXPECT_EQ(mask, 0x17u);
    set_target_flag(mask, 0x04, true);
    EXPECT_EQ(mask, 0x17u);
    set_target_flag(mask, 0x01, false);
    EXPECT_EQ(mask, 0x16u);
    set_target_flag(mask, 0x08, false);
    EXPECT_EQ(mask, 0x16u);

    using M = Native3dEnhancementMode;
    // In custom mode the two masks are intersected, for example 0x05 & 0x13 = 0x01.
    EXPECT_EQ(native_enhancement_effective_targets(M::custom, 0x3F, 0x13), 0x13u);
    EXPECT_EQ(native_enhancement_effective_targets(M::custom, 0x05, 0x13), 0x01u);
    // In on mode the third argument is returned whatever the second one holds.
    EXPECT_EQ(native_enhancement_effective_targets(M::on, 0, 0x3F), 0x3Fu);
    EXPECT_EQ(native_enhancement_effective_targets(M::on, 0x3F, 0x13), 0x13u);
    // Off mode, and any value outside the enum, give no targets.
    EXPECT_EQ(native_enhancement_effective_targets(M::off, 0x3F, 0x3F), 0u);
    EXPECT_EQ(native_enhancement_effective_targets(static_cast<M>(3), 0x3F, 0x3F), 0u);
}

TEST(NativeRasterRecordsTest, DepthMapping) {
    struct Case {
        double z;
        float depth;
    };
    // The expected depth is 1 - 57344 / z, clamped below at -1. So 57344 gives 0, 114688 gives 0.5
    // and 229376 gives 0.75, while 28672 (exactly -1), 28000 (about -1.05), zero, negative z and
    // NaN all give -1.
    const Case cases[] = {
        {28672.0, -1.0f}, {57344.0, 0.0f},  {114688.0, 0.5f},  {0.0, -1.0f},
        {-5.0, -1.0f},    {28000.0, -1.0f}, {229376.0, 0.75f}, {std::numeric_limits<double>::quiet_NaN(), -1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native_depth_ndc(c.z), c.depth) << c.z;
    }
    // Depth grows with distance and stays below 1.
    float previous = -1.0f;
    // z grows by a factor of 1.7 at each step up to 1e9, and each result must equal the formula
    // rounded once to float.
    for (double z = 30000.0; z < 1e9; z *= 1.7) {
        const float depth = native_depth_ndc(z);
        EXPECT_GT(depth, previous) << z;
        EXPECT_LT(depth, 1.0f) << z;
        EXPECT_EQ(depth, static_cast<float>(1.0 - 57344.0 / z)) << z;
        previous = depth;
    }
}

TEST(NativeRasterRecordsTest, DepthTowardCameraUlps) {
    EXPECT_EQ(native_depth_toward_camera_ulps(0.5f, 0), 0.5f);
    float expected = 0.5f;
    for (int i = 0; i < 4; ++i) {
        expected = std::nextafter(expected, -1.0f);
    }
    EXPECT_EQ(native_depth_toward_camera_ulps(0.5f, 4), expected);
    // For a positive float, each step toward the camera takes one off its bit pattern, so 0.5
    // moved by 4 ulps is its bits minus 4.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(native_depth_toward_camera_ulps(0.5f, 4)),
              std::bit_cast<std::uint32_t>(0.5f) - 4);

    // Across zero and into negative depths, one representable value per step.
    for (const float start : {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), -1.0f, 1.0f, 1e-30f}) {
        // Each start value is stepped one representable value at a time toward negative infinity,
        // crossing signed zero and the denormals, and must match the helper for 1 to 5 steps.
        float stepped = start;
        for (std::uint32_t steps = 1; steps <= 5; ++steps) {
            stepped = std::nextafter(stepped, -std::numeric_limits<float>::infinity());
            EXPECT_EQ(std::bit_cast<std::uint32_t>(native_depth_toward_camera_ulps(start, steps)),
                      std::bit_cast<std::uint32_t>(stepped))
                << start << " " << steps;
        }
    }
    // One step toward the camera turns infinity into the largest finite float.
    EXPECT_EQ(native_depth_toward_camera_ulps(std::numeric_limits<float>::infinity(), 1),
              std::numeric_limits<float>::max());
    // A step count of 2^32 - 1 runs past every finite value and stops at negative infinity.
    EXPECT_EQ(native_depth_toward_camera_ulps(1.0f, 0xFFFFFFFFu), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(native_depth_toward_camera_ulps(std::numeric_limits<float>::quiet_NaN(), 3)));
}

TEST(NativeRasterRecordsTest, ProjectedPoint) {
    Native3dSceneVertex v;
    v.px = 7;
    v.py = -3;
    v.view_x = 0x00010000;  // 1.0
    v.view_y = -0x00020000;
    v.projection_scale = 0x40000000;  // a quarter of 2^32
    v.center_x = 160;
    v.center_y = 112;
    // The projected point is the centre plus the view coordinate times projection_scale / 2^32.
    // Here 0x10000 * 0x40000000 / 2^32 = 16384 is added to 160, and -0x20000 gives -32768 added to
    // 112.
    auto [x, y] = native_projected_point(v);
    EXPECT_EQ(x, 160.0 + 16384.0);
    EXPECT_EQ(y, 112.0 - 32768.0);

    // The 64-bit product keeps bits a 32-bit one would lose; the fraction survives.
    v.view_x = 0x7FFFFFFF;
    v.projection_scale = 3;
    v.center_x = -5;
    std::tie(x, y) = native_projected_point(v);
    // The expected value scales the exact product by 2^-32 and adds -5 in one fused multiply-add,
    // so it matches the helper bit for bit.
    EXPECT_EQ(x, std::fma(static_cast<double>(0x7FFFFFFFLL * 3), 1.0 / 4294967296.0, -5.0));
    EXPECT_NE(x, std::floor(x));

    // An ambiguous vertex ignores its view coordinates and returns its integer screen point px,
    // py.
    v.ambiguous = true;
    std::tie(x, y) = native_projected_point(v);
    EXPECT_EQ(x, 7.0);
    EXPECT_EQ(y, -3.0);
}

}  // namespace
}  // namespace tolmo
