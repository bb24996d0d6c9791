// The GPU replay of the game's flat spans and the projection check, against a CPU replay of the
// game's own rasterizer and projection.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "native3d/gl/gl_test_support.hpp"
#include "native3d/native_span_replay.hpp"
#include "retail/retail_car_renderer.hpp"
#include "retail/retail_material.hpp"
#include "support/native_scene_fixture.hpp"

namespace tolmo {
namespace {

using namespace gltest;

constexpr std::size_t kPixels = 320 * 224;

struct SpanReplayFixture : ::testing::Test {
    Native3dOpenGlBackend backend;
    Native3dOpenGlBackend::Impl& impl = backend.impl();

    // Runs the span program over one list of spans on a cleared image and returns its words.
    std::vector<std::uint32_t> replay(const std::vector<native_gpu::PackedSpan>& spans) {
        // Clearing the output words first means pixels no span covers read back as 0, and a
        // previous case's spans cannot show through into the next case.
        const auto& gl = impl.gl;
        const std::vector<std::uint32_t> zeros(kPixels, 0);
        impl.upload(impl.storage_buffers[kGlPaletteOutputBuffer], zeros.data(), kPixels * 4);
        gl.glUseProgram(impl.programs.span);
        // The shader reads its spans from binding 0 and writes its words to binding 1; both
        // bindings are set again on every call.
        gl.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, impl.storage_buffers[kGlPaletteOutputBuffer]);
        impl.upload(impl.storage_buffers[kGlSpanInputBuffer], spans.data(), spans.size() * sizeof(spans[0]));
        gl.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, impl.storage_buffers[kGlSpanInputBuffer]);
        gl.glUniform1ui(impl.uniforms.span_count, GLuint(spans.size()));
        // The dispatch rounds up to one group per 64 spans: 1 span gives 1 group, 64 give 1, 65
        // give 2.
        gl.glDispatchCompute(GLuint((spans.size() + 63) / 64), 1, 1);
        // The barrier and glFinish make the shader's writes complete before glGetBufferSubData
        // reads them back.
        gl.glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
        gl.glFinish();
        std::vector<std::uint32_t> words(kPixels);
        gl.glBindBuffer(GL_SHADER_STORAGE_BUFFER, impl.storage_buffers[kGlPaletteOutputBuffer]);
        gl.glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, kPixels * 4, words.data());
        return words;
    }
};
using SpanReplay = SpanReplayFixture;

// The game's picture of the scene on the CPU: its rasterizer's spans, later primitives on top.
Native3dGpuFrame cpu_replay(const std::vector<Native3dScenePrimitive>& scene) {
    Native3dGpuFrame frame;
    frame.palette_indices.assign(kPixels, 0);
    frame.coverage.assign(kPixels, 0);
    for (const Native3dScenePrimitive& p : scene) {
        // Only fully correlated, drawable primitives reach the picture. Each span then overwrites
        // what earlier primitives left, so a later primitive owns any shared pixel.
        if (!p.fully_correlated_3d || !p.display.drawable) continue;
        for (const PackedSpan& s : build_raster_spans(p.display)) {
            // Rows outside 0..223 are dropped whole, and columns are clamped to 0..319. A span
            // with right before left writes nothing because the loop never starts.
            if (s.y < 0 || s.y >= 224) continue;
            for (int x = std::max<int>(s.left, 0); x <= std::min<int>(s.right, 319); ++x) {
                frame.palette_indices[std::size_t(s.y) * 320 + std::size_t(x)] = s.palette;
                frame.coverage[std::size_t(s.y) * 320 + std::size_t(x)] = 1;
            }
        }
    }
    // The digest takes each pixel's coverage byte, then its palette byte, in pixel order. The
    // GPU's digest has to use the same order for the two to compare equal.
    std::uint64_t h = kFnv1a64OffsetBasis;
    for (std::size_t i = 0; i < kPixels; ++i) {
        h = (h ^ frame.coverage[i]) * kFnv1a64Prime;
        h = (h ^ frame.palette_indices[i]) * kFnv1a64Prime;
        frame.touched_pixels += frame.coverage[i];
    }
    frame.fnv1a64 = h;
    return frame;
}

TEST_F(SpanReplay, FixtureFramesMatchTheGamesRasterizer) {
    std::vector<std::vector<Native3dScenePrimitive>> frames = {testing::fixture_race_frame(12, 14, 3, 16),
                                                               testing::fixture_race_frame(30, 30, 8, 60)};
    // Two overlapping squares: the later one owns the shared pixels.
    {
        std::vector<Native3dScenePrimitive> overlap = testing::fixture_race_frame(1, 1, 0, 0);
        // The duplicate carries the same record fields as the first primitive; only its display is
        // replaced below.
        overlap.push_back(overlap[0]);
        // Square a spans 100..180 by 100..160 and square b spans 140..220 by 130..200, so they
        // share x 140..180, y 130..160.
        const std::array<std::array<int, 2>, 4> a{{{100, 100}, {180, 100}, {180, 160}, {100, 160}}};
        const std::array<std::array<int, 2>, 4> b{{{140, 130}, {220, 130}, {220, 200}, {140, 200}}};
        overlap[0].display = testing::fixture_display_polygon(a, 0x31);
        overlap[1].display = testing::fixture_display_polygon(b, 0x32);
        frames.push_back(overlap);
    }
    for (const auto& scene : frames) {
        const Native3dGpuFrame gpu = backend.render_scene(scene);
        const Native3dGpuFrame cpu = cpu_replay(scene);
        // Without this floor, an empty picture on both sides would pass every comparison.
        EXPECT_GT(cpu.touched_pixels, 1000u);
        EXPECT_EQ(gpu.palette_indices, cpu.palette_indices);
        EXPECT_EQ(gpu.coverage, cpu.coverage);
        EXPECT_EQ(gpu.fnv1a64, cpu.fnv1a64);
        EXPECT_EQ(gpu.touched_pixels, cpu.touched_pixels);
        // Decoded records count every correlated primitive, even one that is not drawable.
        // Drawable primitives count only those whose span list is non-empty. Vertices count every
        // correlated primitive's vertex_count.
        std::uint32_t correlated = 0, drawable = 0, spans = 0, vertices = 0;
        for (const auto& p : scene) {
            if (!p.fully_correlated_3d) continue;
            ++correlated;
            vertices += p.vertex_count;
            const auto list = p.display.drawable ? build_raster_spans(p.display) : std::vector<PackedSpan>{};
            drawable += list.empty() ? 0 : 1;
            spans += std::uint32_t(list.size());
        }
        EXPECT_EQ(gpu.decoded_records, correlated);
        EXPECT_EQ(gpu.drawable_primitives, drawable);
        EXPECT_EQ(gpu.raster_spans, spans);
        EXPECT_EQ(gpu.projected_vertices, vertices);
        EXPECT_EQ(gpu.projection_matches, vertices);  // the fixture projects as the game does
        EXPECT_EQ(gpu.projection_mismatches, 0u);
    }
    // Overlap: a pixel of both squares holds the second one's index.
    const Native3dGpuFrame overlap = backend.render_scene(frames.back());
    // Pixel (150,150) lies in both squares, so it holds b's 0x32. Pixel (110,110) lies only in a.
    EXPECT_EQ(overlap.palette_indices[150 * 320 + 150], 0x32);
    EXPECT_EQ(overlap.palette_indices[110 * 320 + 110], 0x31);
}

TEST_F(SpanReplay, AnEmptySceneDigestsZeroBytes) {
    // With every primitive uncorrelated, nothing is decoded, so this scene must digest exactly
    // like the empty one.
    std::vector<Native3dScenePrimitive> uncorrelated = testing::fixture_race_frame(3, 3, 0, 0);
    for (auto& p : uncorrelated) p.fully_correlated_3d = false;
    std::uint64_t zeros = kFnv1a64OffsetBasis;
    // Each of the 71680 pixels feeds two zero bytes, coverage and palette, into the hash: 143360
    // rounds in all.
    for (std::size_t i = 0; i < 143360; ++i) zeros = (zeros ^ 0u) * kFnv1a64Prime;
    for (const auto& scene : {std::vector<Native3dScenePrimitive>{}, uncorrelated}) {
        const Native3dGpuFrame frame = backend.render_scene(scene);
        EXPECT_EQ(frame.fnv1a64, zeros);
        EXPECT_EQ(frame.palette_indices, std::vector<std::uint8_t>(kPixels, 0));
        EXPECT_EQ(frame.coverage, std::vector<std::uint8_t>(kPixels, 0));
        EXPECT_EQ(frame.decoded_records + frame.drawable_primitives + frame.raster_spans + frame.projected_vertices +
                      frame.projection_matches + frame.projection_mismatches + frame.touched_pixels,
                  0u);
    }
}

TEST_F(SpanReplay, SpansOutsideThePictureAreClipped) {
    struct Case {
        const char* name;
        native_gpu::PackedSpan span;
        int row;  // -1: nothing written
        int left, right;
    };
    // The cases cover rows just outside 0..223, a span clamped on both sides to 0..319, an empty
    // span, and a palette wider than a byte.
    const Case cases[] = {
        {"row -1", {-1, 10, 20, 7}, -1, 0, 0},
        {"row 224", {224, 10, 20, 7}, -1, 0, 0},
        {"row 0 from -5 to 400", {0, -5, 400, 7}, 0, 0, 319},
        {"row 223", {223, 300, 319, 7}, 223, 300, 319},
        {"right before left", {5, 20, 19, 7}, -1, 0, 0},
        {"palette above a byte", {9, 3, 3, 0x1A5}, 9, 3, 3},
    };
    for (const Case& c : cases) {
        const auto words = replay({c.span});
        for (int y = 0; y < 224; ++y) {
            for (int x = 0; x < 320; ++x) {
                const bool inside = y == c.row && x >= c.left && x <= c.right;
                // A covered pixel's word is bit 8 plus the palette's low byte. For palette 0x1A5
                // that is 0x100 | 0xA5 = 0x1A5; every other pixel stays 0.
                const std::uint32_t expected = inside ? 0x100u | (c.span.palette & 0xFFu) : 0u;
                ASSERT_EQ(words[std::size_t(y) * 320 + std::size_t(x)], expected) << c.name << " at " << x << "," << y;
            }
        }
    }
}

TEST_F(SpanReplay, TheGpuProjectionAgreesWithTheGame) {
    std::mt19937 random(20261214);
    std::vector<Native3dSceneVertex> inputs;
    // Runs the game's CPU projection on one view vertex at a fixed depth. It stores px from the
    // low 16 bits and py from the next 16 bits of the packed result, and the GPU must reproduce
    // both.
    auto add = [&](std::int32_t view_x, std::int32_t view_y, std::int32_t scale, std::int16_t cx, std::int16_t cy) {
        RetailProjection projection;
        projection.center_x = cx;
        projection.center_y = cy;
        Sh2ViewVertex view;
        view.x = view_x;
        view.y = view_y;
        view.depth = 0x10000;
        view.scale = scale;
        const std::uint64_t packed = sh2_project_vertex(view, projection);
        Native3dSceneVertex v;
        v.view_x = view_x;
        v.view_y = view_y;
        v.projection_scale = scale;
        v.center_x = cx;
        v.center_y = cy;
        v.px = std::int16_t(std::uint16_t(packed));
        v.py = std::int16_t(std::uint16_t(packed >> 16));
        inputs.push_back(v);
    };
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    for (std::int32_t view : {kMin, kMin + 1, -0x10000, -1, 0, 1, 0x10000, kMax - 1, kMax}) {
        for (std::int32_t scale : {1, 0x10000, 0x1234567, 0x7FFFFFFF}) {
            for (std::int16_t center : {std::int16_t(-32768), std::int16_t(0), std::int16_t(160), std::int16_t(32767)})
                add(view, view == kMin ? kMax : -view, scale, center, std::int16_t(center == -32768 ? 32767 : -center));
        }
    }
    std::uniform_int_distribution<std::int32_t> any(kMin, kMax);
    std::uniform_int_distribution<std::int32_t> positive(1, kMax);
    std::uniform_int_distribution<int> centre(-32768, 32767);
    // Random vertices top the list up to 10000. The scale stays in 1..kMax, as every fixed case
    // uses a positive scale.
    while (inputs.size() < 10000)
        add(any(random), any(random), positive(random), std::int16_t(centre(random)), std::int16_t(centre(random)));

    // Packs four vertices per primitive, with the last primitive taking what remains; 10000 inputs
    // make exactly 2500 primitives.
    auto scene_of = [](const std::vector<Native3dSceneVertex>& vertices) {
        std::vector<Native3dScenePrimitive> scene;
        for (std::size_t i = 0; i < vertices.size(); i += 4) {
            Native3dScenePrimitive p;
            p.fully_correlated_3d = true;
            p.vertex_count = std::uint8_t(std::min<std::size_t>(4, vertices.size() - i));
            for (std::size_t k = 0; k < p.vertex_count; ++k) p.vertices[k] = vertices[i + k];
            scene.push_back(p);
        }
        return scene;
    };
    const Native3dGpuFrame frame = backend.render_scene(scene_of(inputs));
    EXPECT_EQ(frame.projected_vertices, inputs.size());
    EXPECT_EQ(frame.projection_matches, inputs.size());
    EXPECT_EQ(frame.projection_mismatches, 0u);

    // Off by one in x or y is a mismatch; 0x10005 against 5 is a match.
    std::vector<Native3dSceneVertex> special(3, inputs[100]);
    special[0].px = std::int16_t(special[0].px + 1);
    special[1].py = std::int16_t(special[1].py - 1);
    special[2].view_x = 0x40000000;  // (0x40014 x 2^30) >> 32 = 0x10005
    special[2].projection_scale = 0x40014;
    special[2].view_y = 0;
    // With both centres 0, px comes from the scaled view_x alone.
    special[2].center_x = 0;
    special[2].center_y = 0;
    special[2].px = 5;
    special[2].py = 0;
    const Native3dGpuFrame checked = backend.render_scene(scene_of(special));
    // Only the hand-built vertex matches; the two nudged copies both count as mismatches.
    EXPECT_EQ(checked.projection_matches, 1u);
    EXPECT_EQ(checked.projection_mismatches, 2u);
}

}  // namespace
}  // namespace tolmo
