// One direct present at 1280 x 720 on the hidden context: a redrawn 3D layer, a reused one, and a
// 16:9 frame with the adaptive 2D filter. Every iteration ends with glFinish, so GPU work counts.
// Then the product's frame against the floor: the window the product opens on a 1920 x 1080 screen
// (1728 x 972, kept hidden) and its 1080p target. Needs a display: ./dev.sh bench provides a
// virtual one of that size.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <memory>
#include <vector>

#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/native3d_opengl_backend.hpp"
#include "native3d/gl_shader_sources.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"
#include "support/native_scene_fixture.hpp"
#include "support/product_render_settings.hpp"

namespace tolmo {
namespace {

enum Variant : int { kRedraw, kReusedLayer, kWideFiltered };

Native3dOpenGlBackend& backend() {
    static std::unique_ptr<Native3dOpenGlBackend> instance = std::make_unique<Native3dOpenGlBackend>();
    return *instance;
}

// The game's 2D layers of one frame: a striped picture with a HUD block flagged in the mask.
struct Layers {
    std::vector<std::uint8_t> retail = std::vector<std::uint8_t>(std::size_t{320} * 224 * 3);
    std::vector<std::uint8_t> background;
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(std::size_t{320} * 224, 0);

    explicit Layers(std::uint32_t background_width) : background(std::size_t{background_width} * 224 * 3) {
        for (std::size_t y = 0; y < 224; ++y) {
            for (std::size_t x = 0; x < 320; ++x) {
                std::uint8_t* p = &retail[(y * 320 + x) * 3];
                p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 90;
                if (x >= 12 && x < 60 && y >= 8 && y < 20) mask[y * 320 + x] = 0x81;
            }
        }
        for (std::size_t i = 0; i < background.size(); i += 3)
            background[i] = 30, background[i + 1] = 60, background[i + 2] = 140;
    }
};

void BM_DirectPresentFrame(benchmark::State& state) {
    static const std::vector<Native3dScenePrimitive> scene = testing::fixture_race_frame(34, 36, 15, 120);
    static const std::vector<std::uint16_t> cram = testing::fixture_cram();
    const int variant = static_cast<int>(state.range(0));
    Native3dNativeRenderConfig config;
    config.width = 1280;
    config.height = 720;
    config.adaptive_2d_filter = variant == kWideFiltered ? 1 : 0;
    config.aspect = variant == kWideFiltered ? Native3dAspectMode::aspect_16_9 : Native3dAspectMode::aspect_4_3;
    static const char* const names[] = {"redraw", "reused layer", "16:9 with the 2D filter"};
    state.SetLabel(names[variant]);
    const Layers layers(native_presentation_layout(config).background_width);
    auto& b = backend();
    auto present = [&](bool force_redraw) {
        b.present_direct(scene, cram, config, layers.retail, layers.background, layers.mask, {}, {}, {}, force_redraw);
        b.impl().gl.glFinish();
    };
    // Warm up: targets, programs and histories exist before timing starts.
    for (int i = 0; i < 2; ++i) present(true);
    for (auto _ : state) present(variant == kRedraw);
}
BENCHMARK(BM_DirectPresentFrame)->Arg(kRedraw)->Arg(kReusedLayer)->Arg(kWideFiltered)->Unit(benchmark::kMicrosecond);

// The product's frame against the floor of any frame at its window size: the floor uploads a
// 320 x 224 picture, draws it with one textured triangle over the whole window and swaps; a
// presented frame is the product's present with its own settings, the retail renderer's (no 3D
// layer, and a new scene generation as on most retail frames) or the native renderer's over an
// unchanged scene. These run after the 1280 x 720 ones: the window, once sized, stays so.
enum ProductFrame : int { kFloor, kRetail, kNativeWide, kNativeNarrow };

const char* const kFloorFragmentShader = R"GLSL(#version 430 core
in vec2 vUv;
layout(location = 0) out vec4 outColor;
uniform sampler2D uPicture;
void main() { outColor = texture(uPicture, vec2(vUv.x, 1.0 - vUv.y)); }
)GLSL";

// The product's launch settings at 1080p.
Native3dNativeRenderConfig product_config(int frame) {
    Native3dNativeRenderConfig config = testing::product_render_settings(1920, 1080);
    if (frame == kRetail) {
        // What the scene runtime hands the renderer in retail mode.
        config.aspect = Native3dAspectMode::aspect_4_3;
        config.adaptive_2d_filter = 0;
        return config;
    }
    config.draw_distance_balanced_or_detail = 1;
    config.draw_distance_extended = 1;
    config.aspect = frame == kNativeWide ? Native3dAspectMode::aspect_16_9 : Native3dAspectMode::aspect_4_3;
    return config;
}

// Shows the shared backend's window, kept hidden, at the size the product's 1080p target gets.
Native3dOpenGlBackend::Impl& product_window() {
    static Native3dOpenGlBackend::Impl& impl = []() -> Native3dOpenGlBackend::Impl& {
        ::setenv("TOLMO_HEADLESS_CAPTURE", "1", 1);
        Native3dOpenGlBackend::Impl& i = backend().impl();
        i.shell.begin_visible(1920, 1080);
        return i;
    }();
    return impl;
}

void floor_frame(benchmark::State& state, Native3dOpenGlBackend::Impl& i, const Layers& layers) {
    const GlApi& gl = i.gl;
    static const std::uint32_t program =
        compile_graphics_program(gl, kCompositeVertexShader, kFloorFragmentShader, "floor frame");
    std::vector<std::uint8_t> rgba(std::size_t{320} * 224 * 4, 255);
    for (std::size_t p = 0; p < std::size_t{320} * 224; ++p)
        for (std::size_t c = 0; c < 3; ++c) rgba[p * 4 + c] = layers.retail[p * 3 + c];
    std::uint32_t texture = 0;
    gl.glGenTextures(1, &texture);
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 320, 224, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    const auto [w, h] = i.shell.client_size();
    for (auto _ : state) {
        gl.glBindTexture(GL_TEXTURE_2D, texture);
        gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 320, 224, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.glViewport(0, 0, w, h);
        gl.glDisable(GL_BLEND);
        gl.glDisable(GL_DEPTH_TEST);
        gl.glBindVertexArray(i.vertex_array);
        gl.glUseProgram(program);
        gl.glUniform1i(gl.glGetUniformLocation(program, "uPicture"), 0);
        gl.glDrawArrays(GL_TRIANGLES, 0, 3);
        i.shell.swap_visible(nullptr);
        gl.glFinish();
    }
    gl.glDeleteTextures(1, &texture);
}

void BM_ProductFrame(benchmark::State& state) {
    static const std::vector<Native3dScenePrimitive> scene = testing::fixture_race_frame(34, 36, 15, 120);
    static const std::vector<std::uint16_t> cram = testing::fixture_cram();
    const int frame = static_cast<int>(state.range(0));
    Native3dOpenGlBackend::Impl& i = product_window();
    const auto [w, h] = i.shell.client_size();
    static const char* const names[] = {"floor", "retail", "native 16:9, unchanged scene",
                                        "native 4:3, unchanged scene"};
    state.SetLabel(std::string(names[frame]) + " " + std::to_string(w) + "x" + std::to_string(h));
    const Native3dNativeRenderConfig config = product_config(frame);
    const Layers layers(native_presentation_layout(config).background_width);
    if (frame == kFloor) {
        floor_frame(state, i, layers);
        return;
    }
    const bool retail = frame == kRetail;
    const std::span<const Native3dScenePrimitive> primitives =
        retail ? std::span<const Native3dScenePrimitive>() : std::span<const Native3dScenePrimitive>(scene);
    // Retail hands the retail picture as the background too, and no foreground mask.
    const std::span<const std::uint8_t> background =
        retail ? std::span<const std::uint8_t>(layers.retail) : std::span<const std::uint8_t>(layers.background);
    const std::span<const std::uint8_t> mask = retail ? std::span<const std::uint8_t>() : layers.mask;
    auto present = [&](bool force_redraw) {
        backend().present_direct(primitives, cram, config, layers.retail, background, mask, {}, {}, {}, force_redraw);
        i.gl.glFinish();
    };
    for (int k = 0; k < 3; ++k) present(true);
    for (auto _ : state) present(retail);
}
BENCHMARK(BM_ProductFrame)
    ->Arg(kFloor)
    ->Arg(kRetail)
    ->Arg(kNativeWide)
    ->Arg(kNativeNarrow)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolmo
