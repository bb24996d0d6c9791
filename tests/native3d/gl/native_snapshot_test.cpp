// The native snapshot: pictures against goldens with pixel facts of their own, the snapshot's
// statistics, digest and errors, and its agreement with the game's flat picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "native3d/gl/gl_test_support.hpp"
#include "native3d/gl/golden_compare.hpp"
#include "native3d/gl/png_file.hpp"
#include "native3d/native_paint_order.hpp"
#include "native3d/native_primitive_assembly.hpp"
#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

using namespace gltest;
using SourceClass = Native3dRenderBridge::SourceClass;

// Each test gets a fresh backend. `impl` is bound after `backend` only because it is declared
// after it; moving it above `backend` would bind a reference into an object that is not yet
// constructed.
struct NativeSnapshotFixture : ::testing::Test {
    Native3dOpenGlBackend backend;
    Native3dOpenGlBackend::Impl& impl = backend.impl();
    std::vector<std::uint16_t> cram = testing::fixture_cram();
};
using NativeSnapshot = NativeSnapshotFixture;

// Any sample count above 1 selects 4x multisampling, so 2 samples also gives `msaa_4x`. A count of
// 1 or 0 turns anti-aliasing off.
Native3dNativeRenderConfig snapshot_config(std::uint32_t width, std::uint32_t height, std::uint32_t samples) {
    Native3dNativeRenderConfig config = target_config(width, height, samples);
    config.aa_mode = samples > 1 ? Native3dAaMode::msaa_4x : Native3dAaMode::off;
    return config;
}

// Writes the picture and compares it with its golden.
void expect_matches_golden(const Native3dNativeFrame& frame, const std::string& name) {
    gltest::expect_matches_golden(frame.width, frame.height, frame.rgba, name);
}

// The RGBA bytes are stored row by row from the top, with no bounds check. For example, (320, 5)
// in a 640-wide frame starts at byte (5 * 640 + 320) * 4 = 14080.
std::array<std::uint8_t, 4> pixel(const Native3dNativeFrame& frame, std::uint32_t x, std::uint32_t y) {
    const std::size_t k = (std::size_t(y) * frame.width + x) * 4;
    return {frame.rgba[k], frame.rgba[k + 1], frame.rgba[k + 2], frame.rgba[k + 3]};
}

// The native pixel over a game point (centre-relative, y up) in a 4:3 picture filling the target.
std::array<std::uint32_t, 2> native_pixel(const Native3dNativeFrame& frame, double px, double py) {
    // The game's 320 x 224 picture is scaled to the whole frame, not to the viewport, and the
    // result is truncated. For example, game point (0, 0) in a 640 x 480 frame lands on pixel
    // (320, 240), and py = 112 lands on row 0.
    return {std::uint32_t((160.0 + px) * frame.width / 320.0), std::uint32_t((112.0 - py) * frame.height / 224.0)};
}

// The game point at the centre of a primitive's projected vertices.
std::array<double, 2> centre_of(const Native3dScenePrimitive& p) {
    // Vertex positions are summed in doubles, so the plain average of four integer corners keeps
    // its half-pixel fraction.
    double x = 0, y = 0;
    for (std::size_t k = 0; k < p.vertex_count; ++k) {
        x += p.vertices[k].px;
        y += p.vertices[k].py;
    }
    return {x / p.vertex_count, y / p.vertex_count};
}

// The colour must match the CRAM entry exactly and the pixel must be fully opaque. Both sides are
// widened to 32-bit arrays so they compare as one type and print as numbers.
void expect_colour(const Native3dNativeFrame& frame, std::array<double, 2> at, std::uint16_t entry, const char* what) {
    const auto [x, y] = native_pixel(frame, at[0], at[1]);
    const auto rgb = native_cram_rgb(entry);
    const auto px = pixel(frame, x, y);
    EXPECT_EQ((std::array<std::uint32_t, 4>{px[0], px[1], px[2], px[3]}),
              (std::array<std::uint32_t, 4>{rgb[0], rgb[1], rgb[2], 255}))
        << what << " at " << x << "," << y;
}

TEST_F(NativeSnapshot, WorldPicture) {
    // The returned vector is also indexed below to pick particular primitives, so the checks
    // depend on its order.
    const auto scene = testing::fixture_race_frame(20, 24, 6, 0);
    const Native3dNativeFrame frame = backend.render_native_scene(scene, cram, snapshot_config(640, 480, 4));
    expect_matches_golden(frame, "snapshot_world_4x3.png");
    EXPECT_EQ(frame.actual_msaa, 4u);
    EXPECT_EQ(frame.viewport_width, 640u);
    EXPECT_EQ(frame.viewport_height, 480u);
    // With 4x multisampling on a 640 x 480 target, more than 76800 pixels, a quarter of the frame,
    // must be covered.
    EXPECT_GT(frame.covered_pixels, 640u * 480u / 4);
    // The middle of a road square far from any car shows its flat CRAM colour.
    for (std::size_t i : {std::size_t(10), std::size_t(20 * 6 + 3)}) {
        expect_colour(frame, centre_of(scene[i]), cram[scene[i].palette], "road square");
    }
    // Above the horizon nothing is drawn.
    EXPECT_EQ(pixel(frame, 320, 5)[3], 0);
}

// A base ground polygon with a coplanar catalog decal standing for a later painter slot; a road
// square with a screen fill over its near half painted after it; the player car under that road,
// painted after the fill.
struct PainterScene {
    // `primitives` holds the complete scene, including the fill and every car primitive.
    std::vector<Native3dScenePrimitive> primitives;
    // Each index refers to an entry of `primitives`. `car` is the first of the car model's
    // primitives, and every later index also belongs to the car.
    std::size_t base = 0, decal = 0, road = 0, fill = 0, car = 0;
};

PainterScene painter_scene() {
    PainterScene s;
    testing::NativeSceneBuilder builder;
    // `add_ground` returns the new primitive's index. The palettes 0x21, 0x22 and 0x23 keep base,
    // decal and road distinguishable by colour.
    s.base = builder.add_ground(0x22031000, testing::ground_rectangle(-150, 0, 140, 150), 4, 0x21,
                                testing::road_placement(1));
    s.decal = builder.add_ground(0x22031100, testing::ground_rectangle(-110, 40, 60, 60), 4, 0x22,
                                 testing::road_placement(2));
    s.road =
        builder.add_ground(0x22031200, testing::ground_rectangle(0, 0, 150, 150), 4, 0x23, testing::road_placement(3));
    auto& p = builder.primitives;
    // Only the base and the road get displays taken from their projection. The decal's display is
    // cleared below, so it carries only the copied painter order and the supplemental flag.
    for (std::size_t i : {s.base, s.road}) testing::place_display_at_projection(p[i]);
    p[s.decal].presentation_supplemental = true;
    // Sharing the base's painter order is what places the decal in the base's painter group.
    p[s.decal].retail_live_painter_order = p[s.base].painter_order;
    p[s.decal].display = {};

    // The fill: the road's near edge and the midpoints of its sides.
    const auto& road = p[s.road];
    // The midpoint uses integer division, so odd sums truncate toward zero.
    auto mid = [&](std::size_t a, std::size_t b) {
        return std::array<int, 2>{(road.vertices[a].px + road.vertices[b].px) / 2,
                                  (road.vertices[a].py + road.vertices[b].py) / 2};
    };
    // The corners run from vertex 0 along the side to the midpoint of 0 and 1, across to the
    // midpoint of 3 and 2, and back to vertex 3. This spans the half of the road that holds edge
    // 0-3.
    const std::array<std::array<int, 2>, 4> corners{
        {{road.vertices[0].px, road.vertices[0].py}, mid(0, 1), mid(3, 2), {road.vertices[3].px, road.vertices[3].py}}};
    testing::NativeSceneExtras extras(p);
    s.fill = extras.add_screen_fill(s.road, corners);
    // The palette is set on the primitive and on its display, so both sides carry the fill colour
    // 0x24.
    p[s.fill].palette = 0x24;
    p[s.fill].display.palette = 0x24;

    testing::ScenePlacement car;
    // Shift 10, batch 9, transform entry 9 and the `player_vehicle` class make up the car's
    // placement. The class is what the stencil stage checks for below.
    car.matrix = testing::placement_matrix(30, 0, 0x12000, -0x20000, 0x70000);
    car.shift = 10;
    car.batch_id = 9;
    car.transform_entry = 9;
    car.source_class = SourceClass::player_vehicle;
    // The model adds several primitives after the fill. `s.car` keeps only the first index.
    s.car = builder.add_model(testing::fixture_car_body(), car);
    // `p` refers to the builder's vector, which `extras` extended with the fill. Assigning it
    // copies the complete scene into `s`.
    s.primitives = p;
    return s;
}

TEST_F(NativeSnapshot, PainterGroupsPicture) {
    const PainterScene s = painter_scene();
    Native3dNativeRenderConfig config = snapshot_config(640, 480, 1);
    config.draw_distance_maximum = 1;
    Native3dPaintOrderDiagnostics sink;
    // The sink records one event per draw, with the primitive index and the stage it was drawn in.
    config.paint_order_diagnostics = &sink;
    const Native3dNativeFrame frame = backend.render_native_scene(s.primitives, cram, config);
    expect_matches_golden(frame, "snapshot_painter_groups.png");

    // The decal is a group member drawn after its base; the fill is painted again in the overlay
    // stage; the player car is drawn through the stencil.
    std::vector<std::uint8_t> stages_of_decal, stages_of_fill, stages_of_car;
    for (const auto& e : sink.draw_events) {
        if (e.primitive_index == s.decal) stages_of_decal.push_back(e.stage);
        if (e.primitive_index == s.fill) stages_of_fill.push_back(e.stage);
        if (e.primitive_index >= s.car) stages_of_car.push_back(e.stage);
    }
    // The decal must appear exactly twice, in stage 3 and then stage 4.
    EXPECT_EQ(stages_of_decal, (std::vector<std::uint8_t>{3, 4}));
    // `std::unique` only merges neighbouring repeats. The fill's stages must therefore come in the
    // runs 1, 7, 13, whatever the number of draws within each run.
    stages_of_fill.erase(std::unique(stages_of_fill.begin(), stages_of_fill.end()), stages_of_fill.end());
    EXPECT_EQ(stages_of_fill, (std::vector<std::uint8_t>{1, 7, 13}));
    // At least one car primitive must be drawn in stage 14.
    EXPECT_NE(std::find(stages_of_car.begin(), stages_of_car.end(), 14), stages_of_car.end());

    expect_colour(frame, centre_of(s.primitives[s.decal]), cram[0x22], "decal over its base");
    const auto& base = s.primitives[s.base];
    // This point lies a quarter of the way from vertex 0 to vertex 2 of the base. That keeps it on
    // the base and away from the decal.
    expect_colour(
        frame,
        {(base.vertices[0].px * 3 + base.vertices[2].px) / 4.0, (base.vertices[0].py * 3 + base.vertices[2].py) / 4.0},
        cram[0x21], "base beside the decal");

    // The car lies under the road: it shows only inside the fill, below the fill's far edge.
    const auto& f = s.primitives[s.fill];
    // The fill's far edge is the higher of its two midpoint corners, and a higher y means a
    // smaller row. For example, py = 20 in a 480-row frame gives (112 - 20) * 480 / 224 ≈ 197.1.
    const double far_row = (112.0 - std::max(f.vertices[1].py, f.vertices[2].py)) * frame.height / 224.0;
    std::size_t car_in_fill = 0, car_elsewhere = 0;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            const auto px = pixel(frame, x, y);
            bool car_colour = false;
            // A pixel counts as car-coloured if its RGB equals the CRAM colour of any car
            // primitive's palette.
            for (std::size_t i = s.car; i < s.primitives.size(); ++i) {
                const auto rgb = native_cram_rgb(cram[s.primitives[i].palette]);
                car_colour = car_colour || (px[0] == rgb[0] && px[1] == rgb[1] && px[2] == rgb[2]);
            }
            // A row counts as inside the fill once its lower edge, y + 1, reaches `far_row`. Every
            // car-coloured pixel above that row counts as elsewhere.
            if (car_colour) ++(y + 1.0 >= far_row ? car_in_fill : car_elsewhere);
        }
    }
    EXPECT_GT(car_in_fill, 100u);
    EXPECT_EQ(car_elsewhere, 0u);
}

TEST_F(NativeSnapshot, WidescreenPicture) {
    const auto scene = testing::fixture_race_frame(34, 24, 6, 0);
    Native3dNativeRenderConfig config = snapshot_config(640, 360, 1);
    // With a 640 x 360 target at 16:9 the picture fills the target. A 4:3 picture of the same
    // height would be 480 wide and start at column (640 - 480) / 2 = 80.
    config.aspect = Native3dAspectMode::aspect_16_9;
    const Native3dNativeFrame frame = backend.render_native_scene(scene, cram, config);
    expect_matches_golden(frame, "snapshot_widescreen.png");
    EXPECT_EQ(frame.viewport_width, 640u);
    EXPECT_EQ(frame.viewport_height, 360u);
    // Hor+: the course reaches beyond the 4:3 columns 80-559 on both sides.
    EXPECT_LT(frame.coverage_min_x, 80u);
    EXPECT_GT(frame.coverage_max_x, 559u);
}

TEST_F(NativeSnapshot, PartialCoverageOnlyWithMultisampling) {
    const auto scene = testing::fixture_race_frame(12, 12, 3, 0);
    const Native3dNativeFrame single = backend.render_native_scene(scene, cram, snapshot_config(320, 240, 1));
    // Without multisampling no pixel can be partly covered, so only full coverage may be counted.
    EXPECT_EQ(single.partial_coverage_pixels, 0u);
    EXPECT_GT(single.covered_pixels, 0u);
    const Native3dNativeFrame multi = backend.render_native_scene(scene, cram, snapshot_config(320, 240, 4));
    EXPECT_GT(multi.partial_coverage_pixels, 0u);
    // The auxiliary target was resolved as well: its surface class marks the covered pixels.
    const auto aux = read_rgba_float(impl, impl.native_aux_texture, 320, 240);
    std::size_t classified = 0;
    // Starting at index 3 and stepping by 4 visits only the alpha of each pixel.
    for (std::size_t k = 3; k < aux.size(); k += 4) classified += aux[k] > 0.0f ? 1 : 0;
    EXPECT_GT(classified, multi.covered_pixels / 2);
}

TEST_F(NativeSnapshot, RowsRunTopDownAndTheDigestIsStable) {
    // One square high on the screen: an upper quarter in a y-up game picture.
    testing::NativeSceneBuilder builder;
    testing::ScenePlacement above;
    // `above` is a `track_world` placement with the shift 10 used elsewhere. The coverage checks
    // below require it to put the square in the upper half of the picture.
    above.matrix = testing::placement_matrix(0, 90, 0, 0x8000, 0x30000);
    above.shift = 10;
    above.source_class = SourceClass::track_world;
    builder.add_ground(0x22032000, testing::ground_rectangle(-20, -20, 40, 40), 4, 0x21, above);
    for (auto& p : builder.primitives) testing::place_display_at_projection(p);
    // The target is the game's own 320 x 224 size, with single sampling.
    const Native3dNativeRenderConfig config = snapshot_config(320, 224, 1);
    const Native3dNativeFrame first = backend.render_native_scene(builder.primitives, cram, config);
    ASSERT_GT(first.covered_pixels, 0u);
    // Row 0 is the top of the frame, so every covered row is above the middle row 112.
    EXPECT_LT(first.coverage_max_y, 112u);
    // The top-left corner of the coverage bounds must itself be drawn.
    EXPECT_NE(pixel(first, first.coverage_min_x, first.coverage_min_y)[3], 0);
    // A pixel near the bottom of the centre column must stay undrawn.
    EXPECT_EQ(pixel(first, 160, 200)[3], 0);

    std::uint64_t digest = kFnv1a64OffsetBasis;
    // This is FNV-1a over every RGBA byte in order: xor in the byte, then multiply with 64-bit
    // wraparound.
    for (std::uint8_t b : first.rgba) digest = (digest ^ b) * kFnv1a64Prime;
    EXPECT_EQ(first.rgba_fnv1a64, digest);

    const Native3dNativeFrame second = backend.render_native_scene(builder.primitives, cram, config);
    EXPECT_EQ(second.rgba_fnv1a64, first.rgba_fnv1a64);
    const auto other_scene = testing::fixture_race_frame(8, 8, 2, 4);
    // The prefetch of another scene is started and still pending during the next render. That
    // render must give the same digest as the first.
    backend.prefetch_direct_layer(other_scene, cram, config);
    const Native3dNativeFrame during_prefetch = backend.render_native_scene(builder.primitives, cram, config);
    EXPECT_EQ(during_prefetch.rgba_fnv1a64, first.rgba_fnv1a64);
    impl.prefetch.drop();  // the prefetch reads the scene in place: it must end before the scene goes
}

TEST_F(NativeSnapshot, CountersAndErrors) {
    auto scene = testing::fixture_race_frame(10, 10, 2, 8);
    scene[3].vertex_count = 5;
    scene[4].fully_correlated_3d = false;
    Native3dNativeRenderConfig config = snapshot_config(320, 240, 1);
    Native3dPaintOrderDiagnostics sink;
    config.paint_order_diagnostics = &sink;
    const Native3dNativeFrame frame = backend.render_native_scene(scene, cram, config);
    // These totals are rebuilt from the per-primitive pipeline records, so each frame counter can
    // be checked against them.
    std::uint32_t drawable = 0, submitted = 0, clipped = 0, fallback = 0;
    for (std::size_t i = 0; i < scene.size(); ++i) {
        const auto& r = sink.pipeline_primitives[i];
        if (r.emitted) {
            ++drawable;
            submitted += std::uint32_t(r.submitted_vertices);
            clipped += r.near_clipped ? 1 : 0;
        } else if (r.discard_reason != 1) {
            ++fallback;
        }
    }
    EXPECT_EQ(frame.source_primitives, scene.size());
    EXPECT_EQ(frame.drawable_primitives, drawable);
    EXPECT_GT(drawable, scene.size() / 2);
    EXPECT_EQ(frame.submitted_vertices, submitted);
    EXPECT_EQ(frame.near_clipped_primitives, clipped);
    EXPECT_EQ(frame.near_retail_fallback_primitives, fallback);
    EXPECT_EQ(frame.redundant_screen_world_fill_primitives, 0u);
    EXPECT_EQ(frame.scene_prepare_microseconds, 0u);
    // Every draw event must have a matching prepared draw.
    EXPECT_EQ(sink.prepared_draws.size(), sink.draw_events.size());
    EXPECT_EQ(sink.pipeline_primitives[3].discard_reason, 1);
    EXPECT_EQ(sink.pipeline_primitives[4].discard_reason, 1);

    // Nothing covered: every statistic 0.
    const Native3dNativeFrame empty = backend.render_native_scene({}, cram, snapshot_config(64, 48, 1));
    // All the values are unsigned and small, so a sum of 0 means each one is 0.
    EXPECT_EQ(empty.covered_pixels + empty.partial_coverage_pixels + empty.coverage_min_x + empty.coverage_min_y +
                  empty.coverage_max_x + empty.coverage_max_y,
              0u);

    // The sizes 255 and 257 lie on either side of the required 256. Each must throw
    // `std::runtime_error` with exactly this message, and any other exception type escapes and
    // fails the test.
    for (std::size_t size : {255u, 257u}) {
        try {
            backend.render_native_scene(scene, std::vector<std::uint16_t>(size), config);
            ADD_FAILURE() << size << " entries were accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Native3D native raster requires 256 CRAM entries");
        }
    }
    // A 4:3 picture in a target one pixel wide has no rows.
    const Native3dNativeRenderConfig collapsed = snapshot_config(1, 8, 1);
    try {
        backend.render_native_scene(scene, cram, collapsed);
        ADD_FAILURE() << "a collapsed viewport was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Native3D presentation viewport collapsed");
    }
}

TEST_F(NativeSnapshot, AgreesWithTheGamesFlatPicture) {
    // A chequered road of large squares near the camera, every refinement off.
    testing::NativeSceneBuilder builder;
    for (int r = 0; r < 5; ++r) {
        for (int c = -3; c < 3; ++c) {
            // Ids run from 0 - 3 + 7 = 4 up to 48 + 2 + 7 = 57. Columns span only 6 values against
            // a row stride of 12, so every id is distinct, and so is every address `0x22033000 +
            // id * 0x40`.
            const std::uint64_t id = std::uint64_t(r * 12 + c + 7);
            testing::ScenePlacement near = testing::road_placement(id);
            // Every square gets the same matrix, replacing the one from `road_placement`.
            near.matrix = testing::placement_matrix(0, 0, 0, -0x10000, 0x8000);
            builder.add_ground(0x22033000 + std::uint32_t(id) * 0x40, testing::ground_rectangle(c * 80, r * 80, 80, 80),
                               4, std::uint8_t(0x20 + ((r + c + 8) & 3)), near);
        }
    }
    for (auto& p : builder.primitives) testing::place_display_at_projection(p);
    const auto& scene = builder.primitives;
    const Native3dNativeFrame snapshot = backend.render_native_scene(scene, cram, snapshot_config(320, 224, 1));
    // The flat frame gives, for each of the 320 x 224 game pixels, a coverage flag and a palette
    // index.
    const Native3dGpuFrame flat = backend.render_scene(scene);
    // At 320 x 224 the 4:3 picture is 298 pixels wide: each game pixel is compared with the native
    // pixel under its centre.
    std::size_t either = 0, agree = 0;
    for (std::size_t k = 0; k < std::size_t{320} * 224; ++k) {
        const double gx = double(k % 320) + 0.5;
        const double gy = double(k / 320) + 0.5;
        // Each game pixel centre is scaled into the snapshot's viewport and offset by its origin.
        // For example, with a viewport 298 wide, gx = 0.5 maps to `viewport_x` + 0.47, which
        // truncates to column `viewport_x`.
        const auto nx = std::uint32_t(snapshot.viewport_x + gx * snapshot.viewport_width / 320.0);
        const auto ny = std::uint32_t(snapshot.viewport_y + gy * snapshot.viewport_height / 224.0);
        const auto native = pixel(snapshot, nx, ny);
        const bool drawn = native[3] != 0;
        const bool replayed = flat.coverage[k] != 0;
        // Pixels drawn by neither renderer are ignored. `either` counts pixels drawn by at least
        // one, and only pixels drawn by both can agree.
        if (!drawn && !replayed) continue;
        ++either;
        if (!drawn || !replayed) continue;
        const auto rgb = native_cram_rgb(cram[flat.palette_indices[k]]);
        bool same = true;
        // Each channel may differ by at most 2 from the flat picture's CRAM colour.
        for (std::size_t c = 0; c < 3; ++c) same = same && std::abs(int(native[c]) - int(rgb[c])) <= 2;
        agree += same ? 1 : 0;
    }
    // Requiring over 10000 counted pixels keeps the ratio from resting on a handful of pixels.
    ASSERT_GT(either, 10000u);
    const double ratio = double(agree) / double(either);
    std::printf("snapshot and span replay agree on %.4f of %zu pixels\n", ratio, either);
    EXPECT_GE(ratio, 0.9);
}

TEST_F(NativeSnapshot, EveryFillIsCameraAttachedWhileThePlayerCrossesTheNearPlane) {
    auto scene = testing::fixture_race_frame(8, 8, 2, 16);
    std::size_t player = 0;
    while (scene[player].source_class != SourceClass::opponent_vehicle) ++player;
    scene[player].source_class = SourceClass::player_vehicle;
    scene[player].vertices[0].view_z = 0x6000;  // in front of the camera, nearer than the near plane
    // The player must stay presentable after crossing the near plane, so it is still drawn in both
    // passes.
    ASSERT_TRUE(native3d_presentable_primitive(scene[player]));
    Native3dNativeRenderConfig config = snapshot_config(320, 240, 1);
    config.draw_distance_maximum = 1;

    // stages[0]: the snapshot; stages[1]: the direct layer, whose fills touch no player vertex.
    std::array<std::vector<std::uint8_t>, 2> fill_stages;
    // Each pass uses its own sink, which exists only inside the loop, so the config is pointed at
    // the new sink on every pass.
    for (int pass = 0; pass < 2; ++pass) {
        Native3dPaintOrderDiagnostics sink;
        config.paint_order_diagnostics = &sink;
        if (pass == 0) {
            backend.render_native_scene(scene, cram, config);
        } else {
            impl.render_direct_layer(scene, cram, config);
        }
        // Only draws of primitives whose class is `screen_world_fill` are recorded, together with
        // their stage.
        for (const auto& e : sink.draw_events) {
            if (scene[e.primitive_index].source_class == SourceClass::screen_world_fill)
                fill_stages[pass].push_back(e.stage);
        }
        ASSERT_FALSE(fill_stages[pass].empty()) << pass;
    }
    auto has = [](const std::vector<std::uint8_t>& stages, std::uint8_t stage) {
        return std::find(stages.begin(), stages.end(), stage) != stages.end();
    };
    // The snapshot draws fills in stage 5 and never in stage 7, while the direct layer does the
    // reverse.
    EXPECT_TRUE(has(fill_stages[0], 5));
    EXPECT_FALSE(has(fill_stages[0], 7));
    EXPECT_FALSE(has(fill_stages[1], 5));
    EXPECT_TRUE(has(fill_stages[1], 7));
}

}  // namespace
}  // namespace tolmo
