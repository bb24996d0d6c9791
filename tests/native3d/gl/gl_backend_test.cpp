/*
 * Tests the OpenGL backend against the Mesa llvmpipe software driver. They cover driver
 * identification, the order and messages of render-target validation, rollback on failure, reuse
 * of unchanged targets, storage buffer growth, and object and thread cleanup. Several tests
 * install GlRecorder's lookup so GL calls are counted and framebuffer checks can be made to fail
 * on demand. Each test reads the backend's Impl directly and compares its object names and size
 * fields before and after a call.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "native3d/gl/gl_test_support.hpp"
#include "support/error_text.hpp"

namespace tolmo {
namespace {

using gltest::GlRecorder;
using gltest::target_config;
using testing::error_text;

// Gathers the target's object names in a fixed order, so two snapshots compare element by element
// and a torn-down target reads as all zeros.
std::vector<std::uint32_t> target_names(const Native3dOpenGlBackend::Impl& impl) {
    return {impl.resolve_framebuffer,
            impl.native_color_texture,
            impl.native_aux_texture,
            impl.resolve_depth_stencil,
            impl.present_framebuffer,
            impl.present_texture,
            impl.aa_work_framebuffer,
            impl.aa_work_texture,
            impl.aa_edge_framebuffer,
            impl.aa_edge_texture,
            impl.readback_framebuffer,
            impl.gtao_framebuffer,
            impl.gtao_full.textures[0],
            impl.gtao_full.textures[1],
            impl.gtao_half.textures[0],
            impl.gtao_half.textures[1],
            impl.msaa_framebuffer,
            impl.msaa_color,
            impl.msaa_aux,
            impl.msaa_depth_stencil,
            impl.temporal_framebuffer};
}

// True only when every target name is zero and the size fields are at their reset values.
bool no_target_left(const Native3dOpenGlBackend::Impl& impl) {
    for (std::uint32_t name : target_names(impl)) {
        if (name != 0) return false;
    }
    // allocated_samples rests at 1, not 0, so an empty target still reads as single-sampled.
    return impl.target_width == 0 && impl.target_height == 0 && impl.target_samples == 0 && impl.allocated_samples == 1;
}

// Pins the test run to Mesa's llvmpipe, which the later tests' expectations (four max samples,
// disk cache threads) rely on.
TEST(GlBackend, IdentifiesTheSoftwareDriver) {
    Native3dOpenGlBackend backend;
    const std::string name(backend.name());
    // rfind with position 0 can only match at the start, so a result of 0 means the name begins
    // with the prefix.
    EXPECT_EQ(name.rfind("opengl 4.5 (Core Profile) Mesa", 0), 0u) << name;
    EXPECT_NE(name.find("/ llvmpipe"), std::string::npos) << name;
    EXPECT_FALSE(backend.hardware_accelerated());
}

// The three software rasterisers read as not accelerated, while a Mesa hardware renderer and the
// empty string both count as accelerated.
TEST(GlBackend, RendererStringsOfSoftwareRasterisers) {
    struct Case {
        const char* renderer;
        bool accelerated;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", false},
        {"Gallium 0.4 on SOFTPIPE", false},
        {"Generic Software Renderer Device", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true},
        {"", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(native_gl_renderer_hardware_accelerated(c.renderer), c.accelerated) << c.renderer;
}

// Each case clears the checks before the one it fails. For example, 8193x1 with 3 samples has a
// bad sample count too, but the size message wins, so size is checked before AA.
TEST(GlBackend, RefusesTargetsInTheOrderOfItsChecks) {
    Native3dOpenGlBackend backend;
    auto& impl = backend.impl();
    // The 8-sample case fails only because the driver caps samples at 4; a different limit would
    // change its message.
    ASSERT_EQ(impl.max_samples, 4);
    struct Case {
        std::uint32_t width, height, samples;
        const char* message;
    };
    const Case cases[] = {
        {0, 9000, 3, "Native3D native target is disabled"},
        {9000, 0, 1, "Native3D native target is disabled"},
        {8193, 1, 3, "Native3D native target exceeds 8192 pixels"},
        {1, 8193, 1, "Native3D native target exceeds 8192 pixels"},
        {64, 64, 3, "Native3D AA must be 1, 2, 4, or 8 samples"},
        {64, 64, 16, "Native3D AA must be 1, 2, 4, or 8 samples"},
        {64, 64, 0, "Native3D AA must be 1, 2, 4, or 8 samples"},
        {64, 64, 8, "Native3D requested MSAA exceeds GL_MAX_SAMPLES=4"},
        // llvmpipe allocates 4 samples when 2 are asked for.
        {64, 64, 2, "Native3D MSAA allocation mismatch: requested=2 actual=4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            error_text<std::runtime_error>([&] { impl.ensure_target(target_config(c.width, c.height, c.samples)); }),
            c.message)
            << c.width << "x" << c.height << " samples " << c.samples;
        // A refused request leaves no partly built target behind, including the mismatch case,
        // which gets as far as allocation.
        EXPECT_TRUE(no_target_left(impl)) << c.width << "x" << c.height << " samples " << c.samples;
    }
}

// Refusals that fail validation leave the target that was built earlier untouched.
TEST(GlBackend, RejectedConfigurationKeepsEarlierTargets) {
    Native3dOpenGlBackend backend;
    auto& impl = backend.impl();
    impl.ensure_target(target_config(64, 48));
    const auto before = target_names(impl);
    for (std::uint32_t samples : {3u, 8u})
        EXPECT_THROW(impl.ensure_target(target_config(64, 48, samples)), std::runtime_error);
    EXPECT_THROW(impl.ensure_target(target_config(8193, 48)), std::runtime_error);
    // Same names in the same slots means nothing was deleted or recreated by the three refused
    // calls.
    EXPECT_EQ(target_names(impl), before);
    EXPECT_EQ(impl.target_width, 64u);
    EXPECT_EQ(impl.target_height, 48u);

    // A sample mismatch gets past the checks, so it does take the old targets down.
    EXPECT_THROW(impl.ensure_target(target_config(64, 48, 2)), std::runtime_error);
    // The mismatch is found only after the old targets were released, so nothing remains.
    EXPECT_TRUE(no_target_left(impl));
}

// 8192 is accepted on either side, and one sample builds no MSAA framebuffer.
TEST(GlBackend, AcceptsTheLargestSidesAndMultisampling) {
    Native3dOpenGlBackend backend;
    auto& impl = backend.impl();
    for (auto [w, h] : {std::pair{8192u, 1u}, std::pair{1u, 8192u}}) {
        ASSERT_NO_THROW(impl.ensure_target(target_config(w, h)));
        EXPECT_EQ(gltest::texture_size(impl, impl.native_color_texture), (std::pair<int, int>(int(w), int(h))));
        EXPECT_EQ(impl.msaa_framebuffer, 0u);
        EXPECT_EQ(impl.allocated_samples, 1u);
    }
    // Four samples is the driver maximum, so it allocates exactly and builds a complete MSAA
    // framebuffer.
    ASSERT_NO_THROW(impl.ensure_target(target_config(320, 224, 4)));
    EXPECT_NE(impl.msaa_framebuffer, 0u);
    EXPECT_EQ(impl.allocated_samples, 4u);
    impl.gl.glBindFramebuffer(GL_FRAMEBUFFER, impl.msaa_framebuffer);
    EXPECT_EQ(impl.gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    impl.gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Failing the n-th status check shows the order in which the backend checks its six framebuffers,
// from resolve first to MSAA last.
TEST(GlBackend, EachIncompleteFramebufferHasItsMessage) {
    const char* messages[] = {
        "Native3D resolve framebuffer incomplete", "Native3D present framebuffer incomplete",
        "Native3D AA work framebuffer incomplete", "Native3D AA edge framebuffer incomplete",
        "Native3D GTAO framebuffer incomplete",    "Native3D MSAA framebuffer incomplete",
    };
    Native3dOpenGlBackend backend(GlRecorder::lookup());
    auto& impl = backend.impl();
    const std::size_t live_before = GlRecorder::live_objects();
    for (int n = 1; n <= 6; ++n) {
        GlRecorder::status_checks = 0;
        // The 32x16 target at 4 samples builds all six framebuffers, so each value of n hits a
        // different check.
        GlRecorder::fail_status_at = n;
        EXPECT_EQ(error_text<std::runtime_error>([&] { impl.ensure_target(target_config(32, 16, 4)); }),
                  messages[n - 1]);
        EXPECT_TRUE(no_target_left(impl)) << n;
        // The live count returning to its starting value shows the failed build deleted everything
        // it had created.
        EXPECT_EQ(GlRecorder::live_objects(), live_before) << n;
    }
    // With the failure point cleared, the same request completes.
    GlRecorder::fail_status_at = 0;
    EXPECT_NO_THROW(impl.ensure_target(target_config(32, 16, 4)));
}

// A target with unchanged size and samples is reused: changing the AA mode, aspect and AO preset
// creates no GL objects.
TEST(GlBackend, SameSizeAndSamplesCreateNothing) {
    Native3dOpenGlBackend backend(GlRecorder::lookup());
    auto& impl = backend.impl();
    auto config = target_config(96, 64, 4);
    impl.ensure_target(config);
    const int created = GlRecorder::created;
    const auto names = target_names(impl);
    impl.ensure_target(config);
    config.aa_mode = Native3dAaMode::msaa_4x_smaa;
    config.aspect = Native3dAspectMode::aspect_16_9;
    config.ao_preset = 2;
    impl.ensure_target(config);
    EXPECT_EQ(GlRecorder::created, created);
    EXPECT_EQ(target_names(impl), names);
}

// Half-resolution AO textures round up. 1919x1079 gives 960x540, and 1x1 stays 1x1 rather than
// 0x0.
TEST(GlBackend, HalfResolutionAmbientOcclusionTargets) {
    Native3dOpenGlBackend backend;
    auto& impl = backend.impl();
    struct Case {
        std::uint32_t w, h;
        int half_w, half_h;
    };
    for (const Case c : {Case{1, 1, 1, 1}, Case{1919, 1079, 960, 540}, Case{640, 480, 320, 240}}) {
        impl.ensure_target(target_config(c.w, c.h));
        for (std::uint32_t texture : impl.gtao_half.textures)
            EXPECT_EQ(gltest::texture_size(impl, texture), (std::pair<int, int>(c.half_w, c.half_h))) << c.w;
        for (std::uint32_t texture : impl.gtao_full.textures)
            EXPECT_EQ(gltest::texture_size(impl, texture), (std::pair<int, int>(int(c.w), int(c.h)))) << c.w;
    }
}

// Backend storage buffers never shrink, and each upload respecifies the buffer at its capacity.
TEST(GlBackend, StorageUploadsGrowByHalfAndAlwaysRespecify) {
    Native3dOpenGlBackend backend(GlRecorder::lookup());
    auto& impl = backend.impl();
    const std::uint32_t buffer = impl.storage_buffers[kGlVertexBuffer];
    std::vector<std::uint8_t> bytes(120000, 0x5A);
    GlRecorder::buffer_data.clear();
    impl.upload(buffer, bytes.data(), 10);
    impl.upload(buffer, bytes.data(), 100000);
    impl.upload(buffer, bytes.data(), 120000);
    using Call = std::pair<GLsizeiptr, bool>;
    // A 10-byte upload reserves 65536. 100000 exceeds that, so capacity becomes 100000 * 1.5 =
    // 150000. 120000 fits but is still respecified at 150000. The flag is false for every backend
    // buffer here.
    EXPECT_EQ(GlRecorder::buffer_data, (std::vector<Call>{{65536, false}, {150000, false}, {150000, false}}));
    EXPECT_EQ(impl.storage_capacity[kGlVertexBuffer], 150000u);

    // The contents arrive: read the first words back.
    std::uint32_t word = 0;
    impl.gl.glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    // Offset 119996 holds the last four of the 120000 bytes, so the whole upload arrived and not
    // just a prefix.
    impl.gl.glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 119996, 4, &word);
    EXPECT_EQ(word, 0x5A5A5A5Au);

    // A buffer that is not one of the backend's own is filled at its exact size.
    GlRecorder::buffer_data.clear();
    GLuint foreign = 0;
    impl.gl.glGenBuffers(1, &foreign);
    impl.upload(foreign, bytes.data(), 10);
    // The foreign buffer gets its exact 10 bytes and the flag is true, unlike the backend's own
    // buffers.
    EXPECT_EQ(GlRecorder::buffer_data, (std::vector<Call>{{10, true}}));
    impl.gl.glDeleteBuffers(1, &foreign);
}

// Builds as many objects as it can (MSAA targets plus the temporal framebuffer), then checks that
// the destructor leaves none alive.
TEST(GlBackend, DestructionDeletesEveryObjectInsideTheContext) {
    {
        Native3dOpenGlBackend backend(GlRecorder::lookup());
        auto& impl = backend.impl();
        auto config = target_config(48, 32, 4);
        config.temporal_stability = 2;
        impl.ensure_target(config);
        impl.render_temporal_stability(config, impl.native_color_texture);
        EXPECT_NE(impl.temporal_framebuffer, 0u);
        EXPECT_GT(GlRecorder::live_objects(), 20u);
    }
    EXPECT_EQ(GlRecorder::live_objects(), 0u);
    // The recorder also flags deletions made with no current context, which would leak on the
    // driver side.
    EXPECT_FALSE(GlRecorder::deleted_without_context);
}

// Names of the process's threads other than the calling one.
std::vector<std::string> other_thread_names() {
    // Lists /proc/self/task, skipping the caller's thread id, and reads each thread's name from
    // its comm file.
    std::vector<std::string> names;
    const std::string self = std::to_string(::gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) continue;
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// The test programs run llvmpipe on the calling thread (LeakSanitizer stops every thread of the
// process at exit): drawing and compute start no driver thread, and the shader cache's writers end
// with the display connection.
TEST(GlBackend, DrawingStartsNoDriverThreadAndNoneOutlivesTheBackend) {
    {
        Native3dOpenGlBackend backend;
        auto& impl = backend.impl();
        auto config = target_config(48, 32, 4);
        config.temporal_stability = 2;
        impl.ensure_target(config);
        impl.render_temporal_stability(config, impl.native_color_texture);
        impl.gl.glFinish();
        // The only extra threads allowed while the backend lives are the shader cache's disk
        // writers.
        for (const std::string& name : other_thread_names()) EXPECT_NE(name.find(":disk$"), std::string::npos) << name;
    }
    // A joined thread may still be leaving the kernel on a loaded machine: wait for it to go.
    for (int attempt = 0; attempt < 10'000 && !other_thread_names().empty(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(other_thread_names(), std::vector<std::string>{});
}

// Both move construction and move assignment leave the backend usable, with the same driver name.
TEST(GlBackend, MovedHandleKeepsTheObject) {
    Native3dOpenGlBackend first;
    const std::string name(first.name());
    Native3dOpenGlBackend second(std::move(first));
    EXPECT_EQ(second.name(), name);
    Native3dOpenGlBackend third;
    third = std::move(second);
    EXPECT_EQ(third.name(), name);
}

}  // namespace
}  // namespace tolmo

namespace tolmo {
namespace {

TEST(GlBackend, RefusesAContextBelowFourThreeCore) {
    // Mesa caps the versions it offers at the override (read once per process, hence the child
    // process); a 4.3 core context is then unavailable and the shell refuses rather than fall back.
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The child prints the refusal to stderr, where the regex must match it from the start.
    // _Exit(0) skips destructors and exit handlers, so any other exit code means the backend did
    // not throw as expected.
    EXPECT_EXIT(
        {
            ::setenv("MESA_GL_VERSION_OVERRIDE", "3.3", 1);
            const std::string message = testing::error_text<std::runtime_error>([] { Native3dOpenGlBackend backend; });
            std::fprintf(stderr, "%s\n", message.c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^Native3D OpenGL cannot activate WGL 4\\.3 context");
}

}  // namespace
}  // namespace tolmo
