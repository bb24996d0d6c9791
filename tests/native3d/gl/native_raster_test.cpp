/*
 * Tests the native-raster program through a fixture whose backend draws with draw_native_raster
 * and whose colour() and aux() read the two native textures back. The tests check where vertices
 * land from projected or sub-pixel view positions, and that the horizontal scale narrows the game
 * screen. Without enhancements, colour must equal the vertex colour while aux carries normal,
 * depth and surface class. Enhancement formulas must agree with shade_reference to within 2/255,
 * and a whole scene must agree with a CPU edge-function rasteriser at pixel centres away from
 * edges. Read-back rows start at the window bottom while game y grows downward, so row indices are
 * converted.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "native3d/gl/gl_test_support.hpp"
#include "native3d/gl/native_raster_reference.hpp"
#include "native3d/gl/png_file.hpp"

namespace tolmo {
namespace {

using namespace gltest;

// The top byte is alpha, 0xFF here, so every covered pixel reads back with nonzero alpha.
constexpr std::uint32_t kGrey = 0xFF808080u;

struct NativeRasterFixture : ::testing::Test {
    // Declared before impl, so the backend is built before the reference to its Impl is bound.
    Native3dOpenGlBackend backend;
    Native3dOpenGlBackend::Impl& impl = backend.impl();

    std::vector<std::uint8_t> colour(const Native3dNativeRenderConfig& config) {
        return read_rgba8(impl, impl.native_color_texture, config.width, config.height);
    }
    std::vector<float> aux(const Native3dNativeRenderConfig& config) {
        return read_rgba_float(impl, impl.native_aux_texture, config.width, config.height);
    }
};
using NativeRaster = NativeRasterFixture;

// A quad from game (x0, y0) to (x1, y1) as a fan of four vertices.
std::vector<NativeRasterVertex> screen_quad(float x0, float y0, float x1, float y1, float depth, std::uint32_t rgba) {
    // The corners go round the rectangle in order, so the fan's two triangles cover it exactly.
    return {screen_vertex(x0, y0, depth, rgba), screen_vertex(x1, y0, depth, rgba), screen_vertex(x1, y1, depth, rgba),
            screen_vertex(x0, y1, depth, rgba)};
}

// Coverage means nonzero alpha, since draws clear to zero; row counts from the bottom of the
// window.
bool covered(const std::vector<std::uint8_t>& rgba, std::uint32_t width, int x, int row) {
    return rgba[(std::size_t(row) * width + std::size_t(x)) * 4 + 3] != 0;
}

TEST_F(NativeRaster, PlacesVerticesFromProjectedOrViewPositions) {
    // At 640 x 448 a game pixel is 2 x 2 native pixels, whose centres lie a quarter game pixel
    // inside it: an edge on a game pixel boundary is a quarter pixel from the nearest centres.
    const auto config = target_config(640, 448);
    // With use_subpixel 1, the game position is centre plus view*projection_scale/2^32. With scale
    // 0x10000, a view of 0x10000 adds exactly one game pixel. center_y 12 places the top edge at
    // game y 100, and -8 the bottom edge at game y 120.
    auto subpixel = [](std::int32_t center_x, std::int32_t view_x, std::int32_t center_y) {
        NativeRasterVertex v = screen_vertex(0, 0, 0.0f, kGrey);
        v.use_subpixel = 1;
        v.projected_x = 1000.0f;  // ignored with use_subpixel 1
        v.projected_y = 1000.0f;
        v.projection_scale = 0x10000;
        v.view_x = view_x;
        v.center_x = center_x;
        v.center_y = center_y;
        return v;
    };
    struct Case {
        const char* name;
        std::vector<NativeRasterVertex> quad;
        int first_column, last_column;
    };
    auto projected_only = screen_quad(150, 100, 170, 120, 0.0f, kGrey);
    for (auto& v : projected_only) {
        // A view this large would move the quad far off screen if the vertex stage read it.
        v.view_x = 0x7FFFFFFF;  // ignored with use_subpixel 0
        v.projection_scale = 0x10000;
    }
    // Each game pixel is two native columns. Game x 150 to 170 covers columns 300-339. In the last
    // case the right edge stays at game x 169, so the last column is 337.
    const Case cases[] = {
        {"projected", projected_only, 300, 339},
        // Left edge: centre -10, view 0 -> game x 150. Right edge: centre 9 plus view 0x10000 at
        // scale 0x10000, exactly one game pixel -> 170.
        {"view one pixel right",
         {subpixel(-10, 0, 12), subpixel(9, 0x10000, 12), subpixel(9, 0x10000, -8), subpixel(-10, 0, -8)},
         300,
         339},
        {"view zero", {subpixel(-10, 0, 12), subpixel(9, 0, 12), subpixel(9, 0, -8), subpixel(-10, 0, -8)}, 300, 337},
    };
    for (const Case& c : cases) {
        draw_native_raster(impl, config, c.quad, {{GL_TRIANGLE_FAN, 0, 4}});
        const auto rgba = colour(config);
        const int row = 230;  // game y 100..120 is window rows 208..247
        EXPECT_FALSE(covered(rgba, 640, c.first_column - 1, row)) << c.name;
        EXPECT_TRUE(covered(rgba, 640, c.first_column, row)) << c.name;
        EXPECT_TRUE(covered(rgba, 640, c.last_column, row)) << c.name;
        EXPECT_FALSE(covered(rgba, 640, c.last_column + 1, row)) << c.name;
        // Column 320 is game x 160, inside the quad for every case, so it checks the top and
        // bottom edges.
        const int column = 320;
        EXPECT_FALSE(covered(rgba, 640, column, 207)) << c.name;
        EXPECT_TRUE(covered(rgba, 640, column, 208)) << c.name;
        EXPECT_TRUE(covered(rgba, 640, column, 247)) << c.name;
        EXPECT_FALSE(covered(rgba, 640, column, 248)) << c.name;
    }
}

TEST_F(NativeRaster, HorizontalScaleNarrowsTheGameScreen) {
    // Game height 224 stretched to 480 rows, so the quad must span the full height; the rows
    // checked are bottom, middle and top.
    const auto config = target_config(640, 480);
    draw_native_raster(impl, config, screen_quad(0, 0, 320, 224, 0.0f, kGrey), {{GL_TRIANGLE_FAN, 0, 4}}, 0.75f);
    const auto rgba = colour(config);
    // NDC -0.75 and +0.75 are native columns 80 and 560.
    for (int row : {0, 240, 479}) {
        EXPECT_FALSE(covered(rgba, 640, 79, row));
        EXPECT_TRUE(covered(rgba, 640, 80, row));
        EXPECT_TRUE(covered(rgba, 640, 559, row));
        EXPECT_FALSE(covered(rgba, 640, 560, row));
    }
}

TEST_F(NativeRaster, WithoutEnhancementsColourIsTheVertexColourAndAuxCarriesTheClass) {
    auto config = target_config(320, 224);
    config.dynamic_shadows = Native3dEnhancementMode::on;
    // Target classes sit in flag bits 8 and up, as shade_reference reads them.
    const std::uint32_t player = kNativeTargetPlayerCar << 8, world = kNativeTargetTrackWorld << 8;
    struct Case {
        std::uint32_t flags;
        Native3dEnhancementMode shadows;
        float surface_class;
    };
    const Case cases[] = {
        {0, Native3dEnhancementMode::on, 0.25f},                      // unlit
        {2 | player, Native3dEnhancementMode::on, 0.25f},             // vehicle but not lightable
        {1 | world, Native3dEnhancementMode::on, 0.5f},               // lit world
        {3 | player, Native3dEnhancementMode::on, 1.0f},              // shadow-casting vehicle
        {3 | world, Native3dEnhancementMode::on, 0.70f},              // vehicle outside the shadow classes
        {3 | player, Native3dEnhancementMode::off, 0.70f},            // shadows off
        {3 | player | (1u << 2), Native3dEnhancementMode::on, 1.0f},  // a material does not change it
    };
    for (const Case& c : cases) {
        config.dynamic_shadows = c.shadows;
        auto tri = std::vector<NativeRasterVertex>{screen_vertex(40, 30, 0.25f, 0xFF3366CCu),
                                                   screen_vertex(280, 50, 0.25f, 0xFF3366CCu),
                                                   screen_vertex(150, 200, 0.25f, 0xFF3366CCu)};
        // The flat normal has negative z, so it is kept as is. Aux x is 0.6*0.5+0.5 = 0.8 and aux
        // y is -0.48*0.5+0.5 = 0.26. The smooth normal is ignored because smooth geometry stays
        // off.
        for (auto& v : tri) {
            v.effect_flags = c.flags;
            v.normal_x = 0.6f;
            v.normal_y = -0.48f;
            v.normal_z = -0.64f;
            v.smooth_normal_x = -0.5f;
            v.smooth_normal_z = -0.5f;
        }
        draw_native_raster(impl, config, tri, {{GL_TRIANGLES, 0, 3}});
        const auto rgba = colour(config);
        const auto aux_values = aux(config);
        const std::size_t at = (std::size_t(130) * 320 + 150) * 4;  // window row 130 = game y 94
        // Bytes come from rgba low byte first: 0xFF3366CC reads back as CC, 66, 33, FF.
        EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin() + at, rgba.begin() + at + 4),
                  (std::vector<std::uint8_t>{0xCC, 0x66, 0x33, 0xFF}))
            << c.flags;
        EXPECT_NEAR(aux_values[at + 0], 0.8f, 1e-3f) << c.flags;
        EXPECT_NEAR(aux_values[at + 1], 0.26f, 1e-3f) << c.flags;
        EXPECT_NEAR(aux_values[at + 2], 0.375f, 1e-3f) << c.flags;  // 1 - (0.25 + 1) / 2
        EXPECT_NEAR(aux_values[at + 3], c.surface_class, 1e-3f) << c.flags;
        // Nothing drawn: class 0.
        EXPECT_EQ(aux_values[(std::size_t(2) * 320 + 2) * 4 + 3], 0.0f);
    }
}

// One configuration of flags, normals, detail density and enhancement modes for comparing GPU and
// CPU shading.
struct ShadeCase {
    const char* name;
    std::uint32_t flags;
    V3 normal;
    V3 smooth;
    float detail_scale;  // detail coordinate units per game pixel
    Native3dEnhancementMode lighting;
    std::uint32_t lighting_targets;
    Native3dEnhancementMode reflections;
    std::uint32_t reflection_targets;
    std::uint8_t microdetail;
    bool smooth_geometry;
};

TEST_F(NativeRaster, EnhancementsMatchTheCpuPortOfTheFragmentFormulas) {
    const std::uint32_t player = kNativeTargetPlayerCar << 8, world = kNativeTargetTrackWorld << 8,
                        opponent = kNativeTargetOpponentCars << 8;
    // Facing the viewer and turned towards the light (so that N.L > 0); the back face is its mirror.
    const V3 tilted{-0.45f, 0.80f, -0.40f}, back{0.45f, -0.80f, 0.40f}, none{};
    // Nearly edge-on to the viewer, where the Fresnel term is strong.
    const V3 grazing{0.05f, 0.98f, -0.15f};
    using M = Native3dEnhancementMode;
    // A mask of 63 equals the allowed 0x3F, and 19 equals 0x13. Detail scale 80 at level 2 puts mu
    // part way; at level 3 it reaches 0.
    const ShadeCase cases[] = {
        {"lit world", 1 | world, tilted, none, 20, M::on, 63, M::off, 19, 0, false},
        {"lit vehicle highlight", 3 | player, tilted, none, 20, M::on, 63, M::off, 19, 0, false},
        {"custom lighting outside its classes", 1 | world, tilted, none, 20, M::custom, 0x13, M::off, 19, 0, false},
        {"back face lit with flipped normal", 1 | world, back, none, 20, M::on, 63, M::off, 19, 0, false},
        {"reflection on a target vehicle", 3 | opponent, grazing, none, 20, M::off, 63, M::on, 19, 0, false},
        {"reflection gated by the target mask", 3 | opponent, grazing, none, 20, M::off, 63, M::custom, 0x01, 0, false},
        {"reflection never on world", 3 | world, grazing, none, 20, M::off, 63, M::on, 19, 0, false},
        {"smooth normal shades", 1 | world, tilted, {-0.5f, 0.7f, -0.5f}, 20, M::on, 63, M::off, 19, 0, true},
        {"microdetail 1 material 1 unlit", 1 | world | (1u << 2), tilted, none, 20, M::off, 63, M::off, 19, 1, false},
        {"microdetail 2 material 2 lit", 1 | world | (2u << 2), tilted, none, 20, M::on, 63, M::off, 19, 2, false},
        {"microdetail 3 material 3 vehicle", 3 | player | (3u << 2), tilted, none, 20, M::on, 63, M::on, 19, 3, false},
        {"microdetail 2 material 3 partly faded", 1 | world | (3u << 2), tilted, none, 80, M::off, 63, M::off, 19, 2,
         false},
        {"microdetail 3 fully faded", 1 | world | (1u << 2), tilted, none, 80, M::off, 63, M::off, 19, 3, false},
        {"microdetail on material 0", 1 | world, tilted, none, 20, M::on, 63, M::off, 19, 3, false},
    };
    const auto config_size = target_config(320, 224);
    const float depth = 0.5f;
    // The same expression as shade_reference, so detail/zi there gives back exactly
    // sx*detail_scale.
    const float zi = (1.0f - depth) / 57344.0f;
    for (const ShadeCase& c : cases) {
        auto config = config_size;
        config.enhanced_lighting = c.lighting;
        config.enhanced_lighting_targets = c.lighting_targets;
        config.environment_reflections = c.reflections;
        config.environment_reflection_targets = c.reflection_targets;
        config.dynamic_shadows = Native3dEnhancementMode::on;
        config.surface_microdetail = c.microdetail;
        config.smooth_geometry =
            c.smooth_geometry ? Native3dSmoothGeometryMode::balanced : Native3dSmoothGeometryMode::off;
        std::array<NativeRasterVertex, 3> tri{screen_vertex(60, 40, depth, 0xFF4080B0u),
                                              screen_vertex(260, 60, depth, 0xFF4080B0u),
                                              screen_vertex(140, 200, depth, 0xFF4080B0u)};
        for (auto& v : tri) {
            const float sx = v.projected_x + 160.0f, sy = 112.0f - v.projected_y;
            v.effect_flags = c.flags;
            v.normal_x = c.normal.x;
            v.normal_y = c.normal.y;
            v.normal_z = c.normal.z;
            const V3 smooth = c.smooth_geometry ? c.smooth : c.normal;
            v.smooth_normal_x = smooth.x;
            v.smooth_normal_y = smooth.y;
            v.smooth_normal_z = smooth.z;
            // View position is 2000 times the projected position, affine in screen space like the
            // shader's P.
            v.view_x = static_cast<std::int32_t>((sx - 160.0f) * 2000.0f);
            v.view_y = static_cast<std::int32_t>((112.0f - sy) * 2000.0f);
            // The 0.3 shear gives v a gradient along x. The uv Jacobian is then (scale, 0;
            // 0.3*scale, -scale), with determinant -scale*scale, never near zero, so the tangent
            // frame is always built.
            v.detail_u_over_z = sx * c.detail_scale * zi;
            v.detail_v_over_z = (sy + 0.3f * sx) * c.detail_scale * zi;
        }
        // Vary the smooth normal across the triangle so that its interpolation shows.
        if (c.smooth_geometry) tri[0].smooth_normal_x = 0.2f;
        draw_native_raster(impl, config, {tri.begin(), tri.end()}, {{GL_TRIANGLES, 0, 3}});
        const auto rgba = colour(config);
        // Built from the same config that was drawn with, so the CPU sees the same uniforms.
        const RasterUniforms uniforms = raster_uniforms(config);
        std::ostringstream differences;
        for (auto [x, row] : {std::pair{150, 120}, std::pair{140, 110}, std::pair{160, 125}, std::pair{130, 130},
                              std::pair{170, 115}, std::pair{145, 100}}) {
            // At 320 x 224 one window pixel is one game pixel; pixel centres are sampled in window
            // coordinates with y up.
            const RasterShade expected = shade_reference(tri, 320, 224, uniforms, x + 0.5, row + 0.5);
            for (int i = 0; i < 4; ++i) {
                // The CPU colour is rounded to 8 bits before comparing, with 2 levels of tolerance
                // per channel.
                const int want = static_cast<int>(std::lround(expected.color[i] * 255.0f));
                const int got = rgba[(std::size_t(row) * 320 + std::size_t(x)) * 4 + std::size_t(i)];
                if (std::abs(want - got) > 2)
                    differences << "(" << x << "," << row << ")[" << i << "] gpu " << got << " cpu " << want << "; ";
            }
        }
        // All mismatches of a case go into one message, so a failure shows every pixel and channel
        // at once.
        EXPECT_EQ(differences.str(), "") << c.name;
    }
}

TEST_F(NativeRaster, FixtureSceneMatchesACpuRasterisationAtPixelCentres) {
    const auto config = target_config(640, 480);
    struct Primitive {
        std::vector<NativeRasterVertex> vertices;  // a triangle or a fan quad
    };
    // The position is split into an integer centre and a fraction held in view with 24 fraction
    // bits at scale 0x100. Example: sx 180.5 gives px 20.5, centre 20, and view lround(0.5*2^24) =
    // 8388608. 256*8388608/2^32 then gives back 0.5.
    auto subpixel_vertex = [](double sx, double sy, float depth, std::uint32_t rgba) {
        // Sub-pixel placement: integer centre plus view * scale / 2^32 with a 1/256-pixel fraction.
        NativeRasterVertex v = screen_vertex(0, 0, depth, rgba);
        v.use_subpixel = 1;
        const double px = sx - 160.0, py = 112.0 - sy;
        v.center_x = static_cast<std::int32_t>(std::floor(px));
        v.center_y = static_cast<std::int32_t>(std::floor(py));
        v.projection_scale = 0x100;
        v.view_x = static_cast<std::int32_t>(std::lround((px - std::floor(px)) * 65536.0 * 256.0));
        v.view_y = static_cast<std::int32_t>(std::lround((py - std::floor(py)) * 65536.0 * 256.0));
        return v;
    };
    // Depths differ per primitive, so the nearest one wins without ties under GL_LESS.
    std::vector<Primitive> scene = {
        {screen_quad(0, 150, 320, 224, 0.90f, 0xFF2E5A2Eu)},                  // ground
        {screen_quad(20.25f, 30.5f, 140.75f, 120.125f, 0.60f, 0xFF3050C0u)},  // panel
        {{screen_vertex(100.3f, 20.7f, 0.40f, 0xFF20C0E0u), screen_vertex(230.9f, 90.2f, 0.40f, 0xFF20C0E0u),
          screen_vertex(120.1f, 170.6f, 0.40f, 0xFF20C0E0u)}},  // overlapping triangle
        {{subpixel_vertex(180.5, 100.25, 0.20f, 0xFFE04040u), subpixel_vertex(300.75, 130.5, 0.20f, 0xFFE04040u),
          subpixel_vertex(290.125, 210.75, 0.20f, 0xFFE04040u), subpixel_vertex(170.5, 190.25, 0.20f, 0xFFE04040u)}},
        {{screen_vertex(10.0f, 200.0f, 0.10f, 0xFFF0F0F0u), screen_vertex(60.0f, 195.5f, 0.10f, 0xFFF0F0F0u),
          screen_vertex(35.5f, 160.25f, 0.10f, 0xFFF0F0F0u)}},  // clockwise, back-facing
        {{screen_vertex(250.0f, 10.0f, 0.70f, 0xFF808000u), screen_vertex(310.0f, 12.0f, 0.70f, 0xFF808000u),
          screen_vertex(251.0f, 14.0f, 0.70f, 0xFF808000u)}},  // thin sliver
    };
    for (auto& p : scene) {
        // Only scene[4] gets a positive normal_z. It is still drawn, and the reference below
        // treats both windings as inside.
        for (auto& v : p.vertices) v.normal_z = p.vertices.size() == 3 && &p == &scene[4] ? 0.9f : -1.0f;
    }
    std::vector<NativeRasterVertex> vertices;
    std::vector<RasterDraw> draws;
    // Vertices are concatenated, so each draw's first is the count before it.
    for (const auto& p : scene) {
        draws.push_back({p.vertices.size() == 4 ? GLenum(GL_TRIANGLE_FAN) : GLenum(GL_TRIANGLES),
                         GLint(vertices.size()), GLsizei(p.vertices.size())});
        vertices.insert(vertices.end(), p.vertices.begin(), p.vertices.end());
    }
    draw_native_raster(impl, config, vertices, draws);
    const auto gpu = colour(config);

    // Window positions of every vertex the way the vertex stage computes them.
    auto window_of = [&](const NativeRasterVertex& v) {
        // Must follow the vertex stage exactly; it assumes 640 x 480 and no horizontal scale.
        double px = v.projected_x, py = v.projected_y;
        if (v.use_subpixel != 0) {
            // The product is taken in 64 bits, because view times scale can pass the range of 32
            // bits.
            px = double(std::int64_t(v.projection_scale) * v.view_x) / 4294967296.0 + v.center_x;
            py = double(std::int64_t(v.projection_scale) * v.view_y) / 4294967296.0 + v.center_y;
        }
        const double sx = px + v.screen_center_x, sy = v.screen_center_y - py;
        const float nx = float((sx / 320.0) * 2.0 - 1.0), ny = float(1.0 - (sy / 224.0) * 2.0);
        return std::array<double, 2>{(double(nx) + 1.0) * 320.0, (double(ny) + 1.0) * 240.0};
    };
    std::vector<std::uint8_t> reference(gpu.size(), 0);
    std::ostringstream differences;
    int reported = 0;
    for (int row = 0; row < 480; ++row) {
        for (int x = 0; x < 640; ++x) {
            const double cx = x + 0.5, cy = row + 0.5;
            // Distance from this pixel centre to the nearest edge of any primitive, used to skip
            // pixels where coverage is a near tie.
            double nearest_edge = 1e9;
            float best_depth = 2.0f;
            std::uint32_t best_rgba = 0;
            for (const auto& p : scene) {
                const std::size_t n = p.vertices.size();
                // A point is inside when every edge cross product has the same sign, either sign,
                // so both windings count. A point exactly on an edge is outside.
                bool inside_pos = true, inside_neg = true;
                for (std::size_t i = 0; i < n; ++i) {
                    const auto a = window_of(p.vertices[i]), b = window_of(p.vertices[(i + 1) % n]);
                    const double ex = b[0] - a[0], ey = b[1] - a[1];
                    const double cross = ex * (cy - a[1]) - ey * (cx - a[0]);
                    inside_pos = inside_pos && cross > 0;
                    inside_neg = inside_neg && cross < 0;
                    const double len2 = ex * ex + ey * ey;
                    // The projection onto the edge is clamped to the segment, so distance near a
                    // corner is measured to the end point.
                    const double t = std::clamp(((cx - a[0]) * ex + (cy - a[1]) * ey) / len2, 0.0, 1.0);
                    nearest_edge = std::min(nearest_edge, std::hypot(cx - (a[0] + t * ex), cy - (a[1] + t * ey)));
                }
                // Strictly nearer depth wins, the same choice GL_LESS makes.
                if ((inside_pos || inside_neg) && p.vertices[0].depth_ndc < best_depth) {
                    best_depth = p.vertices[0].depth_ndc;
                    best_rgba = p.vertices[0].rgba;
                }
            }
            const std::size_t at = (std::size_t(row) * 640 + std::size_t(x)) * 4;
            // Stored low byte first, matching the GPU read-back layout.
            for (int i = 0; i < 4; ++i) reference[at + i] = static_cast<std::uint8_t>(best_rgba >> (8 * i));
            // Centres within 1/64 pixel of an edge are skipped, because there rounding can decide
            // coverage either way on the GPU.
            if (nearest_edge <= 1.0 / 64.0) continue;
            for (int i = 0; i < 4; ++i) {
                // Every mismatch raises reported, but only the first five are written; any one of
                // them makes the check fail.
                if (gpu[at + i] != reference[at + i] && reported++ < 5)
                    differences << "(" << x << "," << row << ")[" << i << "] gpu " << int(gpu[at + i]) << " cpu "
                                << int(reference[at + i]) << "; ";
            }
        }
    }
    const std::filesystem::path out = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "native3d";
    // Rows are bottom first, so the bottom-up writer saves both pictures upright.
    write_png_rgba_bottom_up(out / "native_raster_scene.png", 640, 480, gpu);
    write_png_rgba_bottom_up(out / "native_raster_scene_reference.png", 640, 480, reference);
    EXPECT_EQ(differences.str(), "");
}

}  // namespace
}  // namespace tolmo
