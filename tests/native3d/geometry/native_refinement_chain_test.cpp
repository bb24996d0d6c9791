// The whole refinement chain of one frame over the fixture catalog's closed car body, placed as
// two opponent cars: face, smooth and curved normals, subdivision positions, levels and the
// tessellated vertices, as the renderer's preparation and emission run them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "native3d/geometry/native_curved.hpp"
#include "native3d/geometry/native_normals.hpp"
#include "native3d/geometry/native_subdivision.hpp"
#include "native3d/geometry/native_tessellation.hpp"
#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

using testing::NativeSceneBuilder;
using testing::ScenePlacement;

// Per-primitive results of one run, with each vector indexed like primitives. The face normals
// feed both normal builders and the combined level, and the other results feed tessellation.
struct Frame {
    std::vector<Native3dScenePrimitive> primitives;
    std::vector<NativeNormal> faces;
    std::vector<NativeVertexNormals> smooth;
    std::vector<NativeVertexNormals> curved;
    std::vector<SubdivisionPrimitivePositions> subdivision;
    std::vector<unsigned> levels;
    std::vector<std::vector<NativeRasterVertex>> vertices;  // per primitive
};

// Aggressive smoothing with balanced curvature, subdivision and adaptive tessellation, so that
// every refinement stage of the chain is switched on.
Native3dNativeRenderConfig chain_config() {
    Native3dNativeRenderConfig config;
    config.smooth_geometry = Native3dSmoothGeometryMode::aggressive;
    config.adaptive_tessellation = Native3dAdaptiveTessellationMode::balanced;
    config.curved_surfaces = Native3dCurvedSurfacesMode::balanced;
    config.subdivision_surface = Native3dSubdivisionSurfaceMode::balanced;
    return config;
}

// Runs the stages in the order later ones need them. Face normals come first because the smooth
// and curved builders take them, then subdivision positions, then, for each primitive, the three
// levels, their combination and the emitted vertices.
Frame run_chain(std::vector<Native3dScenePrimitive> primitives, const Native3dNativeRenderConfig& config) {
    Frame f;
    f.primitives = std::move(primitives);
    f.faces = build_native_face_normals(f.primitives);
    f.smooth =
        build_smooth_geometry_normals(f.primitives, config.smooth_geometry, config.smooth_geometry_detailed, f.faces);
    // Curved normals reuse the smooth-normal builder, with the curved mode cast to the smooth enum
    // and settings of their own; only the target mask comes from the curved config.
    const Native3dSmoothGeometryDetailed curved_settings{config.curved_surfaces_detailed.target_mask, 10, 4};
    f.curved = build_smooth_geometry_normals(f.primitives, Native3dSmoothGeometryMode(config.curved_surfaces),
                                             curved_settings, f.faces);
    f.subdivision = build_subdivision_surface_positions(f.primitives, config.subdivision_surface,
                                                        config.subdivision_surface_detailed);
    const float scale = 1.0f;
    for (std::size_t i = 0; i < f.primitives.size(); ++i) {
        const Native3dScenePrimitive& p = f.primitives[i];
        const unsigned t = native_adaptive_tessellation_level(p, config.adaptive_tessellation,
                                                              config.adaptive_tessellation_detailed, scale);
        const unsigned cv =
            native_curved_surfaces_level(p, config.curved_surfaces, config.curved_surfaces_detailed, scale);
        const unsigned s =
            native_subdivision_surface_level(p, config.subdivision_surface, config.subdivision_surface_detailed, scale);
        // The three separate levels are merged, with the face normal and curved normals, into the
        // one level that drives emission.
        const unsigned level = native_combined_tessellation_level(p, t, cv, s, f.faces[i], &f.curved[i]);
        f.levels.push_back(level);
        std::vector<NativeRasterVertex> out;
        if (level > 0) {
            // The first triangle uses corners 0, 1, 2 with a unit barycentric weight per corner,
            // colour 200, 100, 50, 255 and the presentation centre. A level of zero emits nothing
            // at all.
            append_coplanar_tessellated_triangle_recursive(p, 0, 1, 2, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, level, 200, 100,
                                                           50, 255, p.presentation_center_x, f.faces[i], &f.smooth[i],
                                                           &f.curved[i], &f.subdivision[i], config, 3, out);
            // A quad adds its second half, corners 0, 2, 3, through the non-recursive entry point
            // and appends it to the same output.
            if (p.vertex_count == 4) {
                append_coplanar_tessellated_triangle(p, 0, 2, 3, level, 200, 100, 50, 255, p.presentation_center_x,
                                                     f.faces[i], &f.smooth[i], &f.curved[i], &f.subdivision[i], config,
                                                     3, out);
            }
        }
        f.vertices.push_back(std::move(out));
    }
    return f;
}

// transform_entry is batch * 16, so batch 1 gets 16 and batch 2 gets 32, and the two cars never
// share an entry.
ScenePlacement car_placement(std::uint64_t batch, double yaw, std::int32_t x, std::int32_t depth) {
    ScenePlacement placement;
    placement.matrix = testing::placement_matrix(yaw, 25, x, 0x4000, depth);
    placement.shift = 10;
    placement.batch_id = batch;
    placement.transform_entry = std::uint32_t(batch * 16);
    placement.source_class = Native3dRenderBridge::SourceClass::opponent_vehicle;
    return placement;
}

// The comparison is bytewise, so two vertices match only when every field, floats included, is
// bit-identical.
bool same_vertex(const NativeRasterVertex& a, const NativeRasterVertex& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_position(const SubdivisionVertexPosition& a, const SubdivisionVertexPosition& b) {
    return a.valid == b.valid && a.x == b.x && a.y == b.y && a.z == b.z;
}

// Builds each car alone and both together in one scene. It then checks that the joint run
// reproduces each car's own results, that shared corners agree on one position, and that the
// tessellated output has the expected size, depths and colour.
TEST(NativeTessellation, WholeChainOverTheFixtureCarInTwoBatches) {
    const RetailModelAsset& body = testing::fixture_car_body();
    NativeSceneBuilder near_car, far_car, both;
    near_car.add_model(body, car_placement(1, 35, -0x8000, 0x28000));
    far_car.add_model(body, car_placement(2, -20, 0x10000, 0x30000));
    both.add_model(body, car_placement(1, 35, -0x8000, 0x28000));
    both.add_model(body, car_placement(2, -20, 0x10000, 0x30000));
    // The two placements together give 12 primitives, six per car in insertion order; the i / 6
    // and i % 6 lookups below rely on that order.
    ASSERT_EQ(both.primitives.size(), 12u);

    const Native3dNativeRenderConfig config = chain_config();
    const Frame frame = run_chain(both.primitives, config);
    const Frame alone[2] = {run_chain(near_car.primitives, config), run_chain(far_car.primitives, config)};

    for (std::size_t i = 0; i < frame.primitives.size(); ++i) {
        const Native3dScenePrimitive& p = frame.primitives[i];
        const std::string where = "primitive " + std::to_string(i);
        // The builder's vertices agree with the game's projection.
        for (std::size_t k = 0; k < p.vertex_count; ++k) {
            const auto point = native_projected_point(p.vertices[k]);
            EXPECT_LT(std::abs(point.first - p.vertices[k].px), 1.0) << where;
            EXPECT_LT(std::abs(point.second - p.vertices[k].py), 1.0) << where;
            // Each source address must sit on a 6-byte step past body.root + 4. root + 10 maps
            // back to itself, but root + 13 would map to root + 10 and fail.
            EXPECT_EQ(p.vertices[k].source_address,
                      body.root + 4 + 6 * ((p.vertices[k].source_address - body.root - 4) / 6));
        }
        const NativeNormal& f = frame.faces[i];
        // Face normals must have unit length and a nonnegative z component.
        EXPECT_NEAR(std::hypot(f[0], f[1], f[2]), 1.0, 1e-6) << where;
        EXPECT_GE(f[2], 0.0f) << where;
        for (std::size_t k = 0; k < 4; ++k) {
            // Smooth and curved normals are checked for unit length at all four corner slots of
            // each primitive.
            EXPECT_NEAR(std::hypot(frame.smooth[i][k][0], frame.smooth[i][k][1], frame.smooth[i][k][2]), 1.0, 1e-6);
            EXPECT_NEAR(std::hypot(frame.curved[i][k][0], frame.curved[i][k][1], frame.curved[i][k][2]), 1.0, 1e-6);
        }

        // Nothing welds across the two placements: each car refines as it does alone.
        const Frame& own = alone[i / 6];
        // Primitive i of the joint scene is primitive i % 6 of car i / 6; for example, primitive 8
        // is the far car's primitive 2.
        const std::size_t j = i % 6;
        EXPECT_EQ(frame.faces[i], own.faces[j]) << where;
        EXPECT_EQ(frame.smooth[i], own.smooth[j]) << where;
        EXPECT_EQ(frame.curved[i], own.curved[j]) << where;
        EXPECT_EQ(frame.levels[i], own.levels[j]) << where;
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_TRUE(same_position(frame.subdivision[i][k], own.subdivision[j][k])) << where << " slot " << k;
        }
        ASSERT_EQ(frame.vertices[i].size(), own.vertices[j].size()) << where;
        for (std::size_t v = 0; v < frame.vertices[i].size(); ++v) {
            EXPECT_TRUE(same_vertex(frame.vertices[i][v], own.vertices[j][v])) << where << " vertex " << v;
        }
    }

    // A corner shared by three quads of one car moves to one position, within the movement limit.
    std::map<std::tuple<std::uint64_t, std::uint32_t>, SubdivisionVertexPosition> corner_positions;
    int moved = 0;
    for (std::size_t i = 0; i < frame.primitives.size(); ++i) {
        const Native3dScenePrimitive& p = frame.primitives[i];
        for (std::size_t k = 0; k < 4; ++k) {
            const SubdivisionVertexPosition& position = frame.subdivision[i][k];
            const auto key = std::make_tuple(p.batch_id, p.vertices[k].source_address);
            // The first primitive to reach a (batch, source address) corner records its position,
            // and every later primitive at that corner must hold the same one. The batch id keeps
            // the two cars' corners apart.
            const auto [it, first] = corner_positions.try_emplace(key, position);
            EXPECT_TRUE(same_position(it->second, position)) << "primitive " << i << " slot " << k;
            // Only the first valid sighting of a corner is counted and measured, so a corner
            // shared by three quads counts once.
            if (position.valid && first) {
                ++moved;
                const Native3dSceneVertex& v = p.vertices[k];
                // The shift is measured against the vertex's view-space position.
                const double shift = std::hypot(position.x - v.view_x, position.y - v.view_y, position.z - v.view_z);
                EXPECT_GT(shift, 0.0);
                // Balanced: 0.085 x the shortest edge at the corner, a slanted side of the cabin.
                EXPECT_LE(shift, 0.085 * std::hypot(12.0, 30.0, 30.0) * 1024 * 1.001)
                    << "primitive " << i << " slot " << k;
            }
        }
    }
    EXPECT_GT(moved, 0) << "the fixture car exercises the relaxation";

    // Tessellated vertices: 3^L triangles per half, corners exact unless moved, every depth in range.
    for (std::size_t i = 0; i < frame.primitives.size(); ++i) {
        const unsigned level = frame.levels[i];
        // Level L splits each half into 3^L triangles of 3 vertices each: level 1 gives 9 vertices
        // per half and 18 per quad.
        const std::size_t per_half = std::size_t(std::pow(3, level)) * 3;
        // Every face of both cars is large enough for the curved or subdivision levels.
        EXPECT_GE(level, 1u) << "primitive " << i;
        // Twice per_half holds only for quads, so this check also requires every fixture primitive
        // to have four vertices.
        ASSERT_EQ(frame.vertices[i].size(), level == 0 ? 0u : 2 * per_half) << "primitive " << i;
        if (level > 0) {
            // Each half starts at corner 0: the shader's projection unless the corner moved.
            for (const std::size_t first : {std::size_t(0), per_half}) {
                // Both halves begin at corner 0. Its use_subpixel is 0 when subdivision gave that
                // corner a valid position and 1 otherwise.
                EXPECT_EQ(frame.vertices[i][first].use_subpixel, frame.subdivision[i][0].valid ? 0u : 1u)
                    << "primitive " << i;
            }
        }
        for (const NativeRasterVertex& v : frame.vertices[i]) {
            EXPECT_GE(v.depth_ndc, -1.0f);
            EXPECT_LT(v.depth_ndc, 1.0f);
            // The colour bytes 200, 100, 50, 255 passed to emission come back packed with the
            // first byte lowest.
            EXPECT_EQ(v.rgba, 200u | 100u << 8 | 50u << 16 | 255u << 24);
        }
    }
}

}  // namespace
}  // namespace tolmo
