// The emission runs for every primitive every frame, and the fill-edge pass and painter depth
// groups once per frame before it. The fixture frame: a course of about 1 200 road polygons, catalog
// twins of the nearest 120, 15 opponent cars and 30 screen fills painted over twins.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "native3d/geometry/native_corrections.hpp"
#include "native3d/geometry/native_curved.hpp"
#include "native3d/geometry/native_emission.hpp"
#include "native3d/geometry/native_fill_edge.hpp"
#include "native3d/geometry/native_normals.hpp"
#include "native3d/geometry/native_painter_groups.hpp"
#include "native3d/geometry/native_source_plane.hpp"
#include "native3d/geometry/native_subdivision.hpp"
#include "support/native_scene_fixture.hpp"

namespace {

using namespace tolmo;

// Scale from the 224-line source to a 1080-line target, about 4.82.
constexpr float kScale = 1080.0f / 224.0f;

std::vector<Native3dScenePrimitive> fixture_frame() {
    testing::NativeSceneBuilder scene;
    scene.primitives.reserve(1600);
    // The course: 34 x 36 road squares of 24 units with a gentle relief.
    constexpr int kColumns = 34;
    constexpr int kRows = 36;
    std::vector<RetailModelVertex> vertices;
    // A grid of 37 x 35 = 1295 vertices: x runs from -408 to 408 about the centre column, y
    // wobbles between -2 and 2, and z climbs 24 per row to 864.
    for (int r = 0; r <= kRows; ++r) {
        for (int c = 0; c <= kColumns; ++c) {
            vertices.push_back(
                {std::int16_t((c - kColumns / 2) * 24), std::int16_t(((c * 7 + r * 3) % 5) - 2), std::int16_t(r * 24)});
        }
    }
    std::vector<testing::FixturePolygon> quads;
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kColumns; ++c) {
            // Row-major index with 35 vertices per row: row 1, column 0 is vertex 35.
            const auto at = [&](int rr, int cc) { return std::uint16_t(rr * (kColumns + 1) + cc); };
            // Each square lists its four corners around the cell and takes one of four palettes,
            // 0x20 to 0x23, cycling by 4 x 4 blocks; 34 x 36 gives 1224 squares.
            quads.push_back({{at(r, c), at(r + 1, c), at(r + 1, c + 1), at(r, c + 1)},
                             4,
                             std::uint8_t(0x20 + (r / 4 + c / 4) % 4)});
        }
    }
    scene.add_model(0x22030000, vertices, quads, testing::road_placement(1000));

    // Cars: the fixture catalog's car body.
    const RetailModelAsset& body = testing::fixture_car_body();
    // i % 5 spreads the cars over five offsets from -2 to 2 times 0x18000, and i / 5 over three
    // steps of 0x20000.
    for (int i = 0; i < 15; ++i) {
        testing::ScenePlacement placement;
        placement.matrix =
            testing::placement_matrix(17.0 * i, 20, (i % 5 - 2) * 0x18000, 0x4000, 0x28000 + (i / 5) * 0x20000);
        placement.shift = 10;
        // Batch and transform indices start at 1 for each car.
        placement.batch_id = std::uint64_t(i + 1);
        placement.transform_entry = std::uint32_t(i + 1);
        scene.add_model(body, placement);
    }

    // Catalog twins of the nearest course squares, every other one standing for its live square's
    // painter slot, and fills painted over every fourth of them.
    testing::NativeSceneExtras extras(scene.primitives);
    // Indices 0 to 119 address the first primitives added, which come from the course model.
    for (std::size_t i = 0; i < 120; ++i) {
        const std::size_t twin =
            extras.add_catalog_twin(i, i % 2 == 1 ? scene.primitives[i].painter_order : 0xFFFFFFFFu);
        // i % 4 == 0 picks 30 of the 120 twins, indices 0 to 116.
        if (i % 4 == 0) {
            std::vector<std::array<int, 2>> corners;
            for (std::uint8_t k = 0; k < 4; ++k) {
                // The fill's corners are the source square's four projected points rounded to
                // whole pixels.
                const NativeProjectedPoint end = native_projected_point(scene.primitives[i], k);
                corners.push_back({int(std::lround(end.x)), int(std::lround(end.y))});
            }
            extras.add_screen_fill(twin, corners);
        }
    }
    return scene.primitives;
}

// Derives a test colour from the palette byte: multiply, keep 15 bits, and widen each 5-bit field
// to 0..255; palette 1 gives word 0x2F1D and colour (238, 197, 90).
std::array<std::uint32_t, 3> colour_of(std::uint8_t palette) {
    const std::uint32_t word = (palette * 0x2F1Du) & 0x7FFFu;
    return {(word & 31u) * 255u / 31u, ((word >> 5) & 31u) * 255u / 31u, ((word >> 10) & 31u) * 255u / 31u};
}

// Argument 0: every refinement Off; 1: every refinement Balanced.
void BM_EmitFrame(benchmark::State& state) {
    // The frame and its per-frame products are built once outside the loop, so only the emission
    // is timed.
    const std::vector<Native3dScenePrimitive> frame = fixture_frame();
    Native3dNativeRenderConfig config;
    if (state.range(0) != 0) {
        config.smooth_geometry = Native3dSmoothGeometryMode::balanced;
        config.adaptive_tessellation = Native3dAdaptiveTessellationMode::balanced;
        config.curved_surfaces = Native3dCurvedSurfacesMode::balanced;
        config.subdivision_surface = Native3dSubdivisionSurfaceMode::balanced;
    }
    // The per-frame products the preparation computes before the emission.
    std::vector<std::uint8_t> overlay;
    std::vector<const Native3dScenePrimitive*> partners;
    // Only the overlay and partners outputs are requested here; slots and detail are passed as
    // null.
    const auto overrides = build_screen_world_fill_edge_overrides(frame, &overlay, nullptr, &partners, nullptr);
    const std::vector<NativeNormal> faces = build_native_face_normals(frame);
    const auto smooth =
        build_smooth_geometry_normals(frame, config.smooth_geometry, config.smooth_geometry_detailed, faces);
    // Curved surfaces reuse the smooth-normals builder, with their mode cast to the
    // smooth-geometry mode.
    const auto curved = build_smooth_geometry_normals(frame, Native3dSmoothGeometryMode(config.curved_surfaces),
                                                      {config.curved_surfaces_detailed.target_mask, 10, 4}, faces);
    const auto subdivision =
        build_subdivision_surface_positions(frame, config.subdivision_surface, config.subdivision_surface_detailed);

    std::vector<NativeRasterVertex> vertices;
    std::vector<NativeDraw> draws;
    for (auto _ : state) {
        // clear keeps the buffers' capacity, so reserve allocates again only when capacity falls
        // short of four vertices and one draw per primitive.
        vertices.clear();
        draws.clear();
        vertices.reserve(frame.size() * 4);
        draws.reserve(frame.size());
        for (std::size_t i = 0; i < frame.size(); ++i) {
            const Native3dScenePrimitive& p = frame[i];
            const auto colour = colour_of(p.palette);
            // Each optional per-primitive input is passed as a pointer to entry i, or null when
            // its builder returned an empty vector.
            append_native_primitive_geometry(p, colour[0], colour[1], colour[2], vertices, draws, &overrides[i],
                                             partners[i], &faces[i], 0, smooth.empty() ? nullptr : &smooth[i],
                                             curved.empty() ? nullptr : &curved[i],
                                             subdivision.empty() ? nullptr : &subdivision[i], config, kScale);
        }
        benchmark::DoNotOptimize(vertices.data());
        benchmark::DoNotOptimize(draws.data());
    }
    // These counts come from the last iteration's buffers.
    state.counters["primitives"] = double(frame.size());
    state.counters["vertices"] = double(vertices.size());
    state.counters["draws"] = double(draws.size());
}
BENCHMARK(BM_EmitFrame)->ArgName("refined")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The fill-edge pass with every output and the painter depth groups, as the preparation runs them
// with the draw distance at its maximum.
void BM_FillEdgeAndPainterGroups(benchmark::State& state) {
    const std::vector<Native3dScenePrimitive> frame = fixture_frame();
    std::vector<std::uint8_t> overlay;
    std::vector<std::uint32_t> slots;
    std::vector<const Native3dScenePrimitive*> partners;
    std::vector<std::uint8_t> detail;
    std::size_t grouped = 0;
    for (auto _ : state) {
        // Every output pointer is set here, since the slots this pass fills are what the painter
        // groups read next.
        const auto overrides = build_screen_world_fill_edge_overrides(frame, &overlay, &slots, &partners, &detail);
        const auto keys = build_native_painter_depth_groups(frame, slots);
        benchmark::DoNotOptimize(overrides.data());
        benchmark::DoNotOptimize(keys.data());
        grouped = 0;
        // grouped counts the primitives whose depth-group key is nonzero, kept from the last
        // iteration.
        for (const std::uint64_t key : keys) grouped += key != 0 ? 1 : 0;
    }
    state.counters["primitives"] = double(frame.size());
    state.counters["grouped"] = double(grouped);
}
BENCHMARK(BM_FillEdgeAndPainterGroups)->Unit(benchmark::kMicrosecond);

}  // namespace
