/*
 * These tests cover the renderer facade built with the reference preference, which has no GPU
 * backend. Every direct or native presentation call throws a fixed runtime_error text, while
 * render_scene rasterises in software into 320x224 palette-index and coverage planes with counters
 * and an FNV-1a digest. The rectangle helper builds quads whose projection matches exactly, so
 * tests can vary one field and watch the decode, compare and draw counters. Moved-from and
 * move-assigned facades are checked to answer like a new one. The last test renders a captured
 * race scene, writes a PNG and pins its counts and digest.
 */
#include "native3d/native3d_gpu_renderer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge/native3d_scene_reconstruction.hpp"
#include "support/error_text.hpp"
#include "support/png_writer.hpp"
#include "support/scene_capture.hpp"
#include "support/scene_frame_checks.hpp"

namespace tolmo {
namespace {

using Preference = Native3dBackendPreference;
using testing::error_text;

// A picture has one palette-index byte and one coverage byte per pixel, in row-major order with a
// row length of 320.
constexpr std::size_t kPixels = 320 * 224;

// A fully matched quad whose display polygon fills the rectangle (x0, y0)-(x1, y1) inclusive and
// whose four vertices project exactly onto their builder points.
Native3dScenePrimitive rectangle(std::int16_t x0, std::int16_t y0, std::int16_t x1, std::int16_t y1,
                                 std::uint8_t palette) {
    Native3dScenePrimitive p;
    p.fully_correlated_3d = true;
    p.vertex_count = 4;
    p.correlated_vertices = 4;
    for (int i = 0; i < 4; ++i) {
        Native3dSceneVertex& v = p.vertices[i];
        v.correlated = true;
        // For vertex 0, 160 / 16 + 3 = 13 equals px, and -32 / 16 - 2 = -4 equals py. The same
        // holds for every vertex, so an unchanged quad has no projection mismatches.
        v.view_x = 160 * (i + 1);
        v.view_y = -32 * (i + 1);
        v.projection_scale = 0x10000000;  // (v x 2^28) >> 32 = v / 16
        v.center_x = 3;
        v.center_y = -2;
        v.px = static_cast<std::int16_t>(10 * (i + 1) + 3);
        v.py = static_cast<std::int16_t>(-2 * (i + 1) - 2);
    }
    RetailDisplayPrimitive& d = p.display;
    // Display slots 0, 1, 4 and 5 hold the rectangle corners. The two index lists with counts of 2
    // select them, and 2, 3 and the trailing 0 are not selected by those counts.
    d.vertices[0] = {x0, y0, {}};
    d.vertices[1] = {x0, y1, {}};
    d.vertices[4] = {x1, y0, {}};
    d.vertices[5] = {x1, y1, {}};
    d.first_indices = {0, 1, 2, 0};
    d.second_indices = {4, 5, 3, 0};
    d.first_count = 2;
    d.second_count = 2;
    d.vertex_count = 4;
    d.palette = palette;
    d.kind = 4;
    d.drawable = true;
    return p;
}

// This is FNV-1a over 2 * kPixels zero bytes, the coverage byte and index byte of every pixel in
// an untouched picture.
std::uint64_t zero_picture_digest() {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < 2 * kPixels; ++i) h = (h ^ 0u) * 0x100000001b3ull;
    return h;
}

void expect_empty_picture(const Native3dGpuFrame& f) {
    ASSERT_EQ(f.palette_indices.size(), kPixels);
    ASSERT_EQ(f.coverage.size(), kPixels);
    EXPECT_EQ(std::count(f.palette_indices.begin(), f.palette_indices.end(), 0), static_cast<long>(kPixels));
    EXPECT_EQ(std::count(f.coverage.begin(), f.coverage.end(), 0), static_cast<long>(kPixels));
    EXPECT_EQ(f.drawable_primitives, 0u);
    EXPECT_EQ(f.raster_spans, 0u);
    EXPECT_EQ(f.touched_pixels, 0u);
    EXPECT_EQ(f.fnv1a64, zero_picture_digest());
}

// Every presentation operation of a facade without a backend, with the text it fails with.
std::vector<std::pair<std::string, std::function<void(Native3dGpuRenderer&)>>> presentation_operations() {
    // Static storage lets the lambdas below use these inputs without capturing them; only their
    // sizes matter, since each call must throw.
    static const Native3dNativeRenderConfig config{};
    static const std::vector<Native3dScenePrimitive> primitives(2);
    static const std::vector<std::uint16_t> palette(256);
    static const std::vector<std::uint8_t> rgb(320 * 224 * 3);
    static const std::vector<std::uint32_t> ids(320 * 224);
    // Most operations share this text; the native render and capture calls fail with their own
    // messages.
    const std::string direct = "Direct Native3D presentation requires the OpenGL backend";
    return {
        {direct, [](Native3dGpuRenderer& r) { r.poll_direct(); }},
        {direct,
         [](Native3dGpuRenderer& r) {
             r.present_direct(primitives, palette, config, rgb, rgb, rgb, ids, rgb, ids, true);
         }},
        {"Native-resolution 3D requires the OpenGL backend",
         [](Native3dGpuRenderer& r) { r.render_native_scene(primitives, palette, config); }},
        {direct, [](Native3dGpuRenderer& r) { r.begin_direct_present(config); }},
        {direct, [](Native3dGpuRenderer& r) { r.settle_direct_present(config); }},
        {"Direct Native3D capture requires the OpenGL backend",
         [](Native3dGpuRenderer& r) { r.capture_direct_present(config); }},
        {direct, [](Native3dGpuRenderer& r) { r.warm_direct_temporal_2d(config, rgb, rgb, rgb, ids, rgb, ids); }},
        {direct, [](Native3dGpuRenderer& r) { r.set_direct_present_status("FPS 60"); }},
        {direct, [](Native3dGpuRenderer& r) { r.reset_direct_present_diagnostic_state(); }},
    };
}

// What a facade without a backend answers, whatever made it so.
void expect_headless(Native3dGpuRenderer& r) {
    EXPECT_EQ(r.backend_name(), "reference-headless");
    EXPECT_FALSE(r.hardware_accelerated());
    for (const auto& [message, operation] : presentation_operations()) {
        EXPECT_EQ(error_text<std::runtime_error>([&] { operation(r); }), message);
    }
    const std::vector<Native3dScenePrimitive> none;
    // Prefetch is the one direct-layer call that does not throw without a backend.
    EXPECT_NO_THROW(r.prefetch_direct_layer(none, {}, Native3dNativeRenderConfig{}));
    const std::vector<Native3dScenePrimitive> one = {rectangle(0, 0, 1, 1, 5)};
    // A 2 x 2 rectangle is inclusive, so it touches 4 pixels.
    EXPECT_EQ(r.render_scene(one).touched_pixels, 4u) << "rendered in software";
}

// Automatic and required OpenGL backends need a display; their cases are in the OpenGL program.
TEST(GpuRendererFacade, WithoutBackendOnlyTheSoftwareRenderAnswers) {
    Native3dGpuRenderer renderer(Preference::reference);
    expect_headless(renderer);
}

TEST(GpuRendererFacade, MovedFacadeAnswersAsTheSourceDid) {
    Native3dGpuRenderer source(Preference::reference);
    Native3dGpuRenderer moved(std::move(source));
    expect_headless(moved);
    // A moved-from facade must still throw the same texts and render in software, not fail on
    // absent state.
    expect_headless(source);  // holds nothing and answers as a facade without a backend

    Native3dGpuRenderer target(Preference::reference);
    target = std::move(moved);  // releases the target's own state
    expect_headless(target);
    target = Native3dGpuRenderer(Preference::reference);
    expect_headless(target);
}

TEST(GpuRendererFacade, EmptySceneGivesTheDigestOfZeroBytes) {
    Native3dGpuRenderer renderer(Preference::reference);
    const Native3dGpuFrame f = renderer.render_scene({});
    expect_empty_picture(f);
    EXPECT_EQ(f.decoded_records + f.projected_vertices + f.projection_matches + f.projection_mismatches, 0u);
}

TEST(GpuRendererFacade, UnmatchedPrimitiveAddsNothingEvenWhenDrawable) {
    Native3dScenePrimitive p = rectangle(10, 10, 50, 50, 7);
    // A primitive that is not fully matched in 3D is skipped before decoding, so even its vertices
    // are not counted.
    p.fully_correlated_3d = false;
    Native3dGpuRenderer renderer(Preference::reference);
    const std::vector<Native3dScenePrimitive> scene = {p};
    const Native3dGpuFrame f = renderer.render_scene(scene);
    expect_empty_picture(f);
    EXPECT_EQ(f.decoded_records + f.projected_vertices, 0u);
}

TEST(GpuRendererFacade, MatchedUndrawablePrimitiveIsComparedButNotDrawn) {
    Native3dScenePrimitive p = rectangle(10, 10, 50, 50, 7);
    // Comparison runs on every decoded primitive, but only drawable ones reach the picture.
    p.display.drawable = false;
    Native3dGpuRenderer renderer(Preference::reference);
    const std::vector<Native3dScenePrimitive> scene = {p};
    const Native3dGpuFrame f = renderer.render_scene(scene);
    expect_empty_picture(f);
    EXPECT_EQ(f.decoded_records, 1u);
    EXPECT_EQ(f.projected_vertices, 4u);
    EXPECT_EQ(f.projection_matches, 4u);
    EXPECT_EQ(f.projection_mismatches, 0u);
}

TEST(GpuRendererFacade, ProjectionComparisonCountsAnOffByOnePoint) {
    struct Case {
        std::string name;
        int vertex;
        int dx;
        int dy;
        std::uint8_t vertex_count;
        std::uint32_t compared;
        std::uint32_t mismatches;
    };
    // Projection is compared exactly, so one unit on either axis is a mismatch. Only vertex_count
    // vertices are compared, so a changed fourth vertex goes unseen when the count is 3.
    const std::vector<Case> cases = {
        {"exact", 0, 0, 0, 4, 4, 0},
        {"px one too far", 2, 1, 0, 4, 4, 1},
        {"py one short", 1, 0, -1, 4, 4, 1},
        {"a fourth vertex beyond the count is not compared", 3, 1, 0, 3, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Native3dScenePrimitive p = rectangle(10, 10, 20, 20, 7);
        p.vertex_count = c.vertex_count;
        p.vertices[c.vertex].px = static_cast<std::int16_t>(p.vertices[c.vertex].px + c.dx);
        p.vertices[c.vertex].py = static_cast<std::int16_t>(p.vertices[c.vertex].py + c.dy);
        Native3dGpuRenderer renderer(Preference::reference);
        const std::vector<Native3dScenePrimitive> scene = {p};
        const Native3dGpuFrame f = renderer.render_scene(scene);
        EXPECT_EQ(f.projected_vertices, c.compared);
        EXPECT_EQ(f.projection_mismatches, c.mismatches);
        EXPECT_EQ(f.projection_matches, c.compared - c.mismatches);
    }
}

TEST(GpuRendererFacade, LaterPrimitiveWinsTheOverlapCountedOnce) {
    const std::vector<Native3dScenePrimitive> scene = {rectangle(10, 10, 29, 29, 0x21),
                                                       rectangle(20, 20, 39, 39, 0x42)};
    Native3dGpuRenderer renderer(Preference::reference);
    const Native3dGpuFrame f = renderer.render_scene(scene);
    auto at = [&](int x, int y) { return f.palette_indices[std::size_t(y) * 320 + std::size_t(x)]; };
    EXPECT_EQ(at(12, 12), 0x21);
    EXPECT_EQ(at(25, 25), 0x42);
    EXPECT_EQ(at(29, 20), 0x42);
    EXPECT_EQ(at(39, 39), 0x42);
    // Pixel (35, 12) lies right of the first square and above the second, so it stays uncovered
    // with index 0.
    EXPECT_EQ(at(35, 12), 0);
    EXPECT_EQ(f.coverage[std::size_t(12) * 320 + 35], 0);
    EXPECT_EQ(f.touched_pixels, 400u + 400u - 100u);
    EXPECT_EQ(f.decoded_records, 2u);
    EXPECT_EQ(f.drawable_primitives, 2u);
    // Each square contributes one span per row, 20 + 20 = 40.
    EXPECT_EQ(f.raster_spans, 40u);

    // The digest folds each pixel's coverage byte, then its index byte.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < kPixels; ++i) {
        h = (h ^ f.coverage[i]) * 0x100000001b3ull;
        h = (h ^ f.palette_indices[i]) * 0x100000001b3ull;
    }
    EXPECT_EQ(f.fnv1a64, h);
}

// A fixed palette for pictures a reviewer looks at: index i spread over the colour cube.
std::array<std::uint8_t, 3> test_colour(std::uint8_t i) {
    // The products wrap modulo 256 when cast, so every index maps to a fixed colour.
    return {static_cast<std::uint8_t>(i * 53 + 20), static_cast<std::uint8_t>(i * 97 + 40),
            static_cast<std::uint8_t>(i * 29 + 90)};
}

TEST(GpuRendererFacade, SoftwareRenderOfASampleRaceScene) {
    testing::SceneCapture capture = testing::capture_sample_race_scene();
    const Native3dSceneFrame scene =
        build_native3d_scene_frame(capture.rings(), capture.vertices(), capture.batches(), true);
    testing::expect_scene_frame_invariants(scene, capture.rings());
    Native3dGpuRenderer renderer(Preference::reference);
    const Native3dGpuFrame f = renderer.render_scene(scene.primitives);

    std::vector<std::uint8_t> rgb(kPixels * 3, 0);
    for (std::size_t i = 0; i < kPixels; ++i) {
        // Uncovered pixels stay black whatever their palette index.
        if (f.coverage[i] == 0) continue;
        const auto colour = test_colour(f.palette_indices[i]);
        std::copy(colour.begin(), colour.end(), rgb.begin() + static_cast<std::ptrdiff_t>(3 * i));
    }
    const std::filesystem::path dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "scene";
    std::filesystem::create_directories(dir);
    tolmo::testing::write_png_rgb((dir / "software_render.png").string(), 320, 224, rgb);

    EXPECT_EQ(f.decoded_records, scene.primitives.size());
    // Every primitive is decoded, and each contributes three compared vertices if it is a triangle
    // or four if it is a quad.
    EXPECT_EQ(f.projected_vertices, 3u * scene.triangles + 4u * scene.quads);
    EXPECT_EQ(f.projection_mismatches, 0u) << "the capture projects exactly as the game does";
    // The picture as it stands (software_render.png beside the test output).
    EXPECT_EQ(f.drawable_primitives, 184u);
    EXPECT_EQ(f.raster_spans, 1243u);
    EXPECT_EQ(f.touched_pixels, 16618u);
    EXPECT_EQ(f.fnv1a64, 0xbb048acb4f01cb5dull);
}

}  // namespace
}  // namespace tolmo
