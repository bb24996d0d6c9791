// The geometry refinements run for every primitive every frame before the draw: the refined
// route's vertex generation (tessellation with curved surfaces and subdivision on) and the smooth
// and curved normals of a whole frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "native3d/geometry/native_curved.hpp"
#include "native3d/geometry/native_normals.hpp"
#include "native3d/geometry/native_subdivision.hpp"
#include "native3d/geometry/native_tessellation.hpp"
#include "support/native_scene_fixture.hpp"

namespace {

using namespace tolmo;

Native3dNativeRenderConfig refined_config() {
    Native3dNativeRenderConfig config;
    config.smooth_geometry = Native3dSmoothGeometryMode::balanced;
    config.adaptive_tessellation = Native3dAdaptiveTessellationMode::balanced;
    config.curved_surfaces = Native3dCurvedSurfacesMode::balanced;
    config.subdivision_surface = Native3dSubdivisionSurfaceMode::balanced;
    return config;
}

// Opponent cars: the fixture catalog's closed car body, each placement its own transform batch.
void add_cars(testing::NativeSceneBuilder& scene, int count) {
    const RetailModelAsset& body = testing::fixture_car_body();
    for (int i = 0; i < count; ++i) {
        testing::ScenePlacement placement;
        placement.matrix =
            testing::placement_matrix(17.0 * i, 20, (i % 5 - 2) * 0x18000, 0x4000, 0x28000 + (i / 5) * 0x20000);
        placement.shift = 10;
        placement.batch_id = std::uint64_t(i + 1);
        placement.transform_entry = std::uint32_t(i + 1);
        scene.add_model(body, placement);
    }
}

// A track surface of shared-corner quads seen from above the road, in four palettes.
void add_track(testing::NativeSceneBuilder& scene, int columns, int rows) {
    std::vector<RetailModelVertex> vertices;
    for (int r = 0; r <= rows; ++r) {
        for (int c = 0; c <= columns; ++c) {
            vertices.push_back(
                {std::int16_t((c - columns / 2) * 64), std::int16_t(((c * 7 + r * 3) % 5) * 4), std::int16_t(r * 64)});
        }
    }
    std::vector<testing::FixturePolygon> quads;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const auto at = [&](int rr, int cc) { return std::uint16_t(rr * (columns + 1) + cc); };
            quads.push_back({{at(r, c), at(r + 1, c), at(r + 1, c + 1), at(r, c + 1)},
                             4,
                             std::uint8_t(0x20 + (r / 4 + c / 4) % 4)});
        }
    }
    testing::ScenePlacement placement;
    placement.matrix = testing::placement_matrix(0, -10, 0, 0x40000, 0x30000);
    placement.shift = 6;
    placement.batch_id = 1000;
    placement.transform_entry = 1000;
    placement.source_class = Native3dRenderBridge::SourceClass::track_world;
    scene.add_model(0x22030000, vertices, quads, placement);
}

// Per-frame products the emission reads.
struct Products {
    std::vector<NativeNormal> faces;
    std::vector<NativeVertexNormals> smooth;
    std::vector<NativeVertexNormals> curved;
    std::vector<SubdivisionPrimitivePositions> subdivision;
};

Products products(const std::vector<Native3dScenePrimitive>& primitives, const Native3dNativeRenderConfig& config) {
    Products p;
    p.faces = build_native_face_normals(primitives);
    p.smooth =
        build_smooth_geometry_normals(primitives, config.smooth_geometry, config.smooth_geometry_detailed, p.faces);
    p.curved = build_smooth_geometry_normals(primitives, Native3dSmoothGeometryMode(config.curved_surfaces),
                                             {config.curved_surfaces_detailed.target_mask, 10, 4}, p.faces);
    p.subdivision = build_subdivision_surface_positions(primitives, config.subdivision_surface,
                                                        config.subdivision_surface_detailed);
    return p;
}

// The vertices of one primitive's refined route at `level`, both halves of a quad.
void emit(const Native3dScenePrimitive& p, std::size_t i, std::uint32_t level, const Products& products,
          const Native3dNativeRenderConfig& config, bool first_half_only, std::vector<NativeRasterVertex>& out) {
    append_coplanar_tessellated_triangle_recursive(p, 0, 1, 2, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, level, 200, 100, 50,
                                                   255, p.presentation_center_x, products.faces[i], &products.smooth[i],
                                                   &products.curved[i], &products.subdivision[i], config, 3, out);
    if (p.vertex_count == 4 && !first_half_only) {
        append_coplanar_tessellated_triangle(p, 0, 2, 3, level, 200, 100, 50, 255, p.presentation_center_x,
                                             products.faces[i], &products.smooth[i], &products.curved[i],
                                             &products.subdivision[i], config, 3, out);
    }
}

// Arguments: tessellation level; 0 for one triangle of a car, else the number of cars of a frame.
void BM_Tessellation(benchmark::State& state) {
    const auto level = std::uint32_t(state.range(0));
    const int cars = int(state.range(1));
    const Native3dNativeRenderConfig config = refined_config();
    testing::NativeSceneBuilder scene;
    add_cars(scene, cars == 0 ? 1 : cars);
    // One triangle: the first half of a car's first quad, with the whole car's normals and moved
    // corners.
    const std::size_t count = cars == 0 ? 1 : scene.primitives.size();
    const Products frame = products(scene.primitives, config);
    std::vector<NativeRasterVertex> out;
    std::size_t vertices = 0;
    for (auto _ : state) {
        out.clear();
        for (std::size_t i = 0; i < count; ++i) {
            emit(scene.primitives[i], i, level, frame, config, cars == 0, out);
        }
        vertices = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["vertices"] = double(vertices);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(vertices));
}
BENCHMARK(BM_Tessellation)
    ->ArgNames({"level", "cars"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({3, 0})
    ->Args({1, 15})
    ->Args({2, 15})
    ->Args({3, 15});

// Smooth and curved normals of a frame of 1 490 primitives: 15 cars on a 40 x 35 track surface.
void BM_SmoothNormals(benchmark::State& state) {
    const Native3dNativeRenderConfig config = refined_config();
    testing::NativeSceneBuilder scene;
    add_track(scene, 40, 35);
    add_cars(scene, 15);
    const std::vector<NativeNormal> faces = build_native_face_normals(scene.primitives);
    const Native3dSmoothGeometryDetailed curved_settings{config.curved_surfaces_detailed.target_mask, 10, 4};
    for (auto _ : state) {
        auto smooth = build_smooth_geometry_normals(scene.primitives, config.smooth_geometry,
                                                    config.smooth_geometry_detailed, faces);
        auto curved = build_smooth_geometry_normals(
            scene.primitives, Native3dSmoothGeometryMode(config.curved_surfaces), curved_settings, faces);
        benchmark::DoNotOptimize(smooth.data());
        benchmark::DoNotOptimize(curved.data());
    }
    state.counters["primitives"] = double(scene.primitives.size());
}
BENCHMARK(BM_SmoothNormals)->Unit(benchmark::kMicrosecond);

}  // namespace
