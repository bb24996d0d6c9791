/*
 * Opens the native renderer's OpenGL side and manages the GPU objects it renders into.
 * Constructing the handle builds an Impl, which creates the shell and an entry-point table that
 * resolves through either the shell itself or a caller's lookup. The Impl then reads the driver's
 * identity strings, compiles the fixed programs, caches their uniform locations, and creates the
 * storage buffers and 2D textures. Native-resolution framebuffers are built later by
 * ensure_target, which keys them on width, height and sample count, and they are torn down
 * together by destroy_target. upload streams data into the storage buffers, and the destructor
 * deletes every object before the shell goes.
 */
#include "native3d/native3d_opengl_backend.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "native3d/gl_shader_sources.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"

namespace tolmo {

// Lower-cases a copy of the string and looks for each marker anywhere in it. "Gallium LLVMpipe"
// becomes "gallium llvmpipe", which contains "llvmpipe", so the result is false. An empty string
// contains no marker and counts as accelerated.
bool native_gl_renderer_hardware_accelerated(std::string_view renderer) {
    std::string lower(renderer);
    // Each char goes through unsigned char first, because std::tolower is undefined for negative
    // values other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // This is a plain substring match, so any renderer whose name merely contains "software", such
    // as "Software Rasterizer", is also treated as unaccelerated.
    for (const char* software : {"llvmpipe", "softpipe", "software"}) {
        if (lower.find(software) != std::string::npos) return false;
    }
    return true;
}

// ---- Handle ----

Native3dOpenGlBackend::Native3dOpenGlBackend() : impl_(std::make_unique<Impl>(nullptr)) {}

// Impl receives the address of lookup, not a copy of it.
Native3dOpenGlBackend::Native3dOpenGlBackend(const ProcLookup& lookup) : impl_(std::make_unique<Impl>(&lookup)) {}

// These are defaulted here rather than in the header, because std::unique_ptr<Impl> needs Impl to
// be a complete type where it is moved or destroyed.
Native3dOpenGlBackend::Native3dOpenGlBackend(Native3dOpenGlBackend&& other) noexcept = default;
Native3dOpenGlBackend& Native3dOpenGlBackend::operator=(Native3dOpenGlBackend&& other) noexcept = default;
Native3dOpenGlBackend::~Native3dOpenGlBackend() = default;

// The view points into the heap-held Impl, so it stays valid across moves of the handle and ends
// when the Impl is destroyed.
std::string_view Native3dOpenGlBackend::name() const {
    return impl_->backend_name;
}

// This is fixed once in the constructor, from the GL_RENDERER string alone.
bool Native3dOpenGlBackend::hardware_accelerated() const {
    return impl_->accelerated;
}

// ---- Implementation object ----

namespace {

// Builds the function that resolves each GL entry point. Without a ProcLookup it asks the shell
// directly; with one it hands the shell to the caller's function. Both lambdas hold shell by
// reference, and the second also holds the lookup by pointer.
GlApi::Lookup table_lookup(const PlatformGlContext& shell, const Native3dOpenGlBackend::ProcLookup* lookup) {
    if (lookup == nullptr) return [&shell](const char* name) { return shell.proc(name); };
    return [&shell, lookup](const char* name) { return (*lookup)(shell, name); };
}

}  // namespace

// gl's lookup refers to shell, so shell must already be constructed when gl is built.
Native3dOpenGlBackend::Impl::Impl(const ProcLookup* lookup) : shell(), gl(table_lookup(shell, lookup)) {
    const auto* version = reinterpret_cast<const char*>(gl.glGetString(GL_VERSION));
    const auto* renderer = reinterpret_cast<const char*>(gl.glGetString(GL_RENDERER));
    const auto* vendor = reinterpret_cast<const char*>(gl.glGetString(GL_VENDOR));
    // A null identity string means the context or its entry points are unusable. The exception
    // leaves the constructor before any GL object exists, and ~Impl does not run; only the members
    // already built are destroyed.
    if (version == nullptr || renderer == nullptr || vendor == nullptr)
        throw std::runtime_error("Native3D OpenGL cannot query driver identity");
    // With a version string "V" and a renderer "R", the name becomes "opengl V / R".
    backend_name = std::string("opengl ") + version + " / " + renderer;
    accelerated = native_gl_renderer_hardware_accelerated(renderer);

    // A failure from here on leaves GL objects behind; destroying the shell's context takes them.
    build_programs();
    create_base_objects();

    GLint samples = 0;
    gl.glGetIntegerv(GL_MAX_SAMPLES, &samples);
    // A zero or negative report, or a query that leaves the value unchanged, is clamped to 1. That
    // way ensure_target still accepts single-sample targets. If the driver reports 4, a request
    // for 8 samples is refused.
    max_samples = samples <= 0 ? 1 : samples;
}

namespace {

// Looks up every composite uniform by name in the given program. By the GL rules, a name the
// shader lacks or optimised away yields -1, and setting uniform -1 is silently ignored. Both the
// full and the empty-layer composite programs use this.
Native3dGlUniforms::DirectComposite composite_uniforms(const GlApi& gl, std::uint32_t composite) {
    Native3dGlUniforms::DirectComposite dc;
    dc.native = gl.glGetUniformLocation(composite, "uNative");
    dc.retail = gl.glGetUniformLocation(composite, "uRetail");
    dc.background = gl.glGetUniformLocation(composite, "uBackground");
    dc.filtered_2d = gl.glGetUniformLocation(composite, "uFiltered2D");
    dc.filtered_foreground = gl.glGetUniformLocation(composite, "uFilteredForeground");
    dc.native_aux = gl.glGetUniformLocation(composite, "uNativeAux");
    dc.gtao = gl.glGetUniformLocation(composite, "uGtao");
    dc.ao_preset = gl.glGetUniformLocation(composite, "uAoPreset");
    dc.gtao_texel_size = gl.glGetUniformLocation(composite, "uGtaoTexelSize");
    dc.texel_size = gl.glGetUniformLocation(composite, "uTexelSize");
    dc.dynamic_shadows = gl.glGetUniformLocation(composite, "uDynamicShadows");
    dc.ambient_occlusion = gl.glGetUniformLocation(composite, "uAmbientOcclusion");
    dc.filtered_2d_active = gl.glGetUniformLocation(composite, "uFiltered2DActive");
    dc.retail_blackout = gl.glGetUniformLocation(composite, "uRetailBlackout");
    dc.pure_2d = gl.glGetUniformLocation(composite, "uPure2D");
    dc.wide_opaque_band = gl.glGetUniformLocation(composite, "uWideOpaqueBand");
    dc.wide_opaque_band_y0 = gl.glGetUniformLocation(composite, "uWideOpaqueBandY0");
    dc.wide_opaque_band_y1 = gl.glGetUniformLocation(composite, "uWideOpaqueBandY1");
    dc.wide_fullscreen_backdrop = gl.glGetUniformLocation(composite, "uWideFullscreenBackdrop");
    dc.viewport = gl.glGetUniformLocation(composite, "uViewport");
    dc.safe_viewport = gl.glGetUniformLocation(composite, "uSafeViewport");
    dc.widescreen = gl.glGetUniformLocation(composite, "uWidescreen");
    dc.wide_hud = gl.glGetUniformLocation(composite, "uWideHud");
    dc.background_origin_x = gl.glGetUniformLocation(composite, "uBackgroundOriginX");
    dc.background_width = gl.glGetUniformLocation(composite, "uBackgroundWidth");
    return dc;
}

}  // namespace

// Compiles all fixed programs first and fetches uniform locations only afterwards. Every
// full-screen pass reuses kCompositeVertexShader and differs only in its fragment shader.
void Native3dOpenGlBackend::Impl::build_programs() {
    programs.span = compile_compute_program(gl, kSpanShader, "span");
    programs.physical_write = compile_compute_program(gl, kWriteShader, "physical-write");
    programs.projection = compile_compute_program(gl, kProjectionShader, "projection");
    programs.native_raster = compile_graphics_program(gl, kNativeVertexShader, kNativeFragmentShader, "native-raster");
    programs.direct_composite =
        compile_graphics_program(gl, kCompositeVertexShader, kCompositeFragmentShader, "direct-composite");
    programs.fxaa = compile_graphics_program(gl, kCompositeVertexShader, kFxaaFragmentShader, "fxaa");
    programs.smaa_edge = compile_graphics_program(gl, kCompositeVertexShader, kSmaaEdgeFragmentShader, "smaa-edge");
    programs.smaa_blend = compile_graphics_program(gl, kCompositeVertexShader, kSmaaBlendFragmentShader, "smaa-blend");
    programs.gtao = compile_graphics_program(gl, kCompositeVertexShader, kGtaoFragmentShader, "gtao");
    programs.frontend_overlay =
        compile_graphics_program(gl, kCompositeVertexShader, kOverlayFragmentShader, "frontend-overlay");

    auto& nr = uniforms.native_raster;
    const GLuint raster = programs.native_raster;
    nr.horizontal_ndc_scale = gl.glGetUniformLocation(raster, "uHorizontalNdcScale");
    nr.aa_jitter_ndc = gl.glGetUniformLocation(raster, "uAaJitterNdc");
    nr.enhanced_lighting = gl.glGetUniformLocation(raster, "uEnhancedLighting");
    nr.environment_reflections = gl.glGetUniformLocation(raster, "uEnvironmentReflections");
    nr.surface_microdetail = gl.glGetUniformLocation(raster, "uSurfaceMicrodetail");
    nr.enhanced_lighting_targets = gl.glGetUniformLocation(raster, "uEnhancedLightingTargets");
    nr.environment_reflection_targets = gl.glGetUniformLocation(raster, "uEnvironmentReflectionTargets");
    nr.dynamic_shadow_targets = gl.glGetUniformLocation(raster, "uDynamicShadowTargets");
    nr.smooth_geometry = gl.glGetUniformLocation(raster, "uSmoothGeometry");
    uniforms.direct_composite = composite_uniforms(gl, programs.direct_composite);
    uniforms.smaa_edge.source = gl.glGetUniformLocation(programs.smaa_edge, "uSource");
    uniforms.smaa_edge.texel_size = gl.glGetUniformLocation(programs.smaa_edge, "uTexelSize");
    uniforms.smaa_blend.source = gl.glGetUniformLocation(programs.smaa_blend, "uSource");
    uniforms.smaa_blend.edges = gl.glGetUniformLocation(programs.smaa_blend, "uEdges");
    uniforms.smaa_blend.texel_size = gl.glGetUniformLocation(programs.smaa_blend, "uTexelSize");
    uniforms.fxaa.source = gl.glGetUniformLocation(programs.fxaa, "uSource");
    uniforms.fxaa.texel_size = gl.glGetUniformLocation(programs.fxaa, "uTexelSize");
    uniforms.gtao.aux = gl.glGetUniformLocation(programs.gtao, "uAux");
    uniforms.gtao.history = gl.glGetUniformLocation(programs.gtao, "uHistory");
    uniforms.gtao.aux_texel_size = gl.glGetUniformLocation(programs.gtao, "uAuxTexelSize");
    uniforms.gtao.quality = gl.glGetUniformLocation(programs.gtao, "uQuality");
    uniforms.gtao.use_history = gl.glGetUniformLocation(programs.gtao, "uUseHistory");
    uniforms.frontend_overlay.overlay = gl.glGetUniformLocation(programs.frontend_overlay, "uOverlay");
    uniforms.frontend_overlay.rect = gl.glGetUniformLocation(programs.frontend_overlay, "uRect");
    // Locations belong to one program, so "uCount" is looked up separately in the span and
    // projection programs.
    uniforms.span_count = gl.glGetUniformLocation(programs.span, "uCount");
    uniforms.projection_count = gl.glGetUniformLocation(programs.projection, "uCount");
}

// Built lazily and only once. A non-zero name means the program already exists, and a second call
// returns without recompiling.
void Native3dOpenGlBackend::Impl::build_empty_layer_composite_program() {
    if (programs.direct_composite_empty_layer != 0) return;
    // The full program's text with EMPTY_NATIVE_LAYER defined after its #version line.
    std::string source = kCompositeFragmentShader;
    // The define goes just after the first line, since GLSL requires #version to come before
    // anything else. Only the text after the first newline moves down.
    source.insert(source.find('\n') + 1, "#define EMPTY_NATIVE_LAYER\n");
    programs.direct_composite_empty_layer =
        compile_graphics_program(gl, kCompositeVertexShader, source.c_str(), "direct-composite over an empty layer");
    // The variant is a separate program with its own uniform locations, so they are fetched again
    // rather than copied from direct_composite.
    uniforms.direct_composite_empty_layer = composite_uniforms(gl, programs.direct_composite_empty_layer);
}

// Generates every storage buffer name at once, as many as the array holds. The 320x224 retail and
// background textures get uninitialised storage. The overlay texture receives only sampling
// parameters here, and no storage.
void Native3dOpenGlBackend::Impl::create_base_objects() {
    gl.glGenBuffers(static_cast<GLsizei>(storage_buffers.size()), storage_buffers.data());
    gl.glGenVertexArrays(1, &vertex_array);
    retail_texture = new_texture(GL_RGBA8, 320, 224, GL_RGBA, true);
    background_texture = new_texture(GL_RGBA8, 320, 224, GL_RGBA, true);
    gl.glGenTextures(1, &overlay_texture);
    gl.glBindTexture(GL_TEXTURE_2D, overlay_texture);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // This unbinds so that later texture parameter calls cannot land on the overlay texture by
    // accident.
    gl.glBindTexture(GL_TEXTURE_2D, 0);
}

// Tears down in this order: the native-resolution target, then the base textures, the vertex
// array, the programs and the buffers. Each name is zeroed after deletion, so a second teardown
// deletes nothing.
Native3dOpenGlBackend::Impl::~Impl() {
    destroy_target();
    auto drop_texture = [this](std::uint32_t& name) {
        if (name != 0) gl.glDeleteTextures(1, &name);
        name = 0;
    };
    drop_texture(overlay_texture);
    drop_texture(background_texture);
    drop_texture(retail_texture);
    if (vertex_array != 0) gl.glDeleteVertexArrays(1, &vertex_array);
    vertex_array = 0;
    // The list also covers programs the constructor does not build; any name still zero is
    // skipped.
    for (std::uint32_t* program :
         {&programs.span, &programs.physical_write, &programs.projection, &programs.native_raster,
          &programs.direct_composite, &programs.direct_composite_empty_layer, &programs.fxaa, &programs.smaa_edge,
          &programs.smaa_blend, &programs.gtao, &programs.distant_temporal_stability, &programs.adaptive_temporal_2d,
          &programs.native_classifier_2d, &programs.mmpx_prepass_2d, &programs.continuous_prepass_2d,
          &programs.frontend_overlay}) {
        if (*program != 0) gl.glDeleteProgram(*program);
        *program = 0;
    }
    for (std::uint32_t& buffer : storage_buffers) {
        if (buffer != 0) gl.glDeleteBuffers(1, &buffer);
        buffer = 0;
    }
    // The shell, destroyed after this body, takes the context and the window.
}

// Returns a new texture that is still bound to GL_TEXTURE_2D, with uninitialised storage and
// nearest filtering. Without clamp_to_edge, wrapping stays at the GL default, GL_REPEAT.
std::uint32_t Native3dOpenGlBackend::Impl::new_texture(std::uint32_t internal_format, std::uint32_t width,
                                                       std::uint32_t height, std::uint32_t format, bool clamp_to_edge) {
    GLuint texture = 0;
    gl.glGenTextures(1, &texture);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    if (clamp_to_edge) {
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    gl.glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal_format), static_cast<GLsizei>(width),
                    static_cast<GLsizei>(height), 0, format, GL_UNSIGNED_BYTE, nullptr);
    return texture;
}

// Checks whatever framebuffer is currently bound to GL_FRAMEBUFFER. On failure it removes the
// whole target, so no half-built set remains and the next ensure_target rebuilds everything.
void Native3dOpenGlBackend::Impl::check_framebuffer(const char* message) {
    if (gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        destroy_target();
        throw std::runtime_error(message);
    }
}

// Validates the config before the cache check, so a bad config throws even when a target already
// exists. A call with 1920x1080 at 4 samples when max_samples is 4 builds the target, an identical
// call then returns at once, and a change to 2 samples rebuilds everything.
void Native3dOpenGlBackend::Impl::ensure_target(const Native3dNativeRenderConfig& config) {
    const std::uint32_t w = config.width;
    const std::uint32_t h = config.height;
    const std::uint32_t s = config.msaa_samples;
    if (w == 0 || h == 0) throw std::runtime_error("Native3D native target is disabled");
    if (w > 8192 || h > 8192) throw std::runtime_error("Native3D native target exceeds 8192 pixels");
    // Only 1, 2, 4 or 8 samples are accepted, and even a value in that set must not exceed the
    // driver's maximum.
    if (s != 1 && s != 2 && s != 4 && s != 8) throw std::runtime_error("Native3D AA must be 1, 2, 4, or 8 samples");
    if (s > static_cast<std::uint32_t>(max_samples))
        throw std::runtime_error("Native3D requested MSAA exceeds GL_MAX_SAMPLES=" + std::to_string(max_samples));
    // target_width is 0 whenever no target exists. Because w is never 0 here, a missing target
    // never matches.
    if (w == target_width && h == target_height && s == target_samples) return;

    // Any change, even to the sample count alone, discards and rebuilds the full set of objects.
    destroy_target();
    const auto gw = static_cast<GLsizei>(w);
    const auto gh = static_cast<GLsizei>(h);
    const GLenum two_buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    const GLenum one_buffer[1] = {GL_COLOR_ATTACHMENT0};

    // Resolve framebuffer: the single-sample native layer, colour and auxiliary output.
    gl.glGenFramebuffers(1, &resolve_framebuffer);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, resolve_framebuffer);
    // The colour layer uses the default wrap mode; every other target texture clamps to edge.
    native_color_texture = new_texture(GL_RGBA8, w, h, GL_RGBA, false);
    native_aux_texture = new_texture(GL_RGBA16F, w, h, GL_RGBA, true);
    gl.glGenRenderbuffers(1, &resolve_depth_stencil);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, resolve_depth_stencil);
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, gw, gh);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, native_color_texture, 0);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, native_aux_texture, 0);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, resolve_depth_stencil);
    // Fragment outputs 0 and 1 go to the colour and the auxiliary textures respectively.
    gl.glDrawBuffers(2, two_buffers);
    check_framebuffer("Native3D resolve framebuffer incomplete");

    gl.glGenFramebuffers(1, &present_framebuffer);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, present_framebuffer);
    present_texture = new_texture(GL_RGBA8, w, h, GL_RGBA, true);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, present_texture, 0);
    check_framebuffer("Native3D present framebuffer incomplete");

    gl.glGenFramebuffers(1, &aa_work_framebuffer);
    gl.glGenFramebuffers(1, &aa_edge_framebuffer);
    // readback_framebuffer gets only a name here; this method attaches nothing to it and checks
    // nothing.
    gl.glGenFramebuffers(1, &readback_framebuffer);
    aa_edge_texture = new_texture(GL_RG8, w, h, GL_RG, true);
    aa_work_texture = new_texture(GL_RGBA8, w, h, GL_RGBA, true);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, aa_work_framebuffer);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, aa_work_texture, 0);
    gl.glDrawBuffers(1, one_buffer);
    check_framebuffer("Native3D AA work framebuffer incomplete");
    gl.glBindFramebuffer(GL_FRAMEBUFFER, aa_edge_framebuffer);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, aa_edge_texture, 0);
    gl.glDrawBuffers(1, one_buffer);
    check_framebuffer("Native3D AA edge framebuffer incomplete");

    // The half size rounds up: 1920x1080 gives 960x540, and 1921x1081 gives 961x541.
    const std::uint32_t half_w = std::max(1u, (w + 1) / 2);
    const std::uint32_t half_h = std::max(1u, (h + 1) / 2);
    gl.glGenFramebuffers(1, &gtao_framebuffer);
    // Each GTAO set gets two textures. The framebuffer starts on full slot 0, and both sets start
    // at index 0 and not ready.
    for (auto& texture : gtao_full.textures) texture = new_texture(GL_RGBA16F, w, h, GL_RGBA, true);
    for (auto& texture : gtao_half.textures) texture = new_texture(GL_RGBA16F, half_w, half_h, GL_RGBA, true);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, gtao_framebuffer);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, gtao_full.textures[0], 0);
    gl.glDrawBuffers(1, one_buffer);
    check_framebuffer("Native3D GTAO framebuffer incomplete");
    gtao_full.index = 0;
    gtao_full.ready = false;
    gtao_half.index = 0;
    gtao_half.ready = false;

    // With one sample, no multisample objects exist and msaa_framebuffer stays 0.
    if (s > 1) {
        gl.glGenFramebuffers(1, &msaa_framebuffer);
        gl.glBindFramebuffer(GL_FRAMEBUFFER, msaa_framebuffer);
        const auto gs = static_cast<GLsizei>(s);
        gl.glGenRenderbuffers(1, &msaa_color);
        gl.glBindRenderbuffer(GL_RENDERBUFFER, msaa_color);
        gl.glRenderbufferStorageMultisample(GL_RENDERBUFFER, gs, GL_RGBA8, gw, gh);
        GLint actual = 0;
        // Only the colour renderbuffer's actual sample count is read, and it must equal the
        // request exactly. If 2 are requested and the driver allocates 4, everything is torn down
        // and the message reads "requested=2 actual=4".
        gl.glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_SAMPLES, &actual);
        if (actual != static_cast<GLint>(s)) {
            destroy_target();
            throw std::runtime_error("Native3D MSAA allocation mismatch: requested=" + std::to_string(s) +
                                     " actual=" + std::to_string(actual));
        }
        allocated_samples = static_cast<std::uint32_t>(actual);
        gl.glGenRenderbuffers(1, &msaa_aux);
        gl.glBindRenderbuffer(GL_RENDERBUFFER, msaa_aux);
        gl.glRenderbufferStorageMultisample(GL_RENDERBUFFER, gs, GL_RGBA16F, gw, gh);
        gl.glGenRenderbuffers(1, &msaa_depth_stencil);
        gl.glBindRenderbuffer(GL_RENDERBUFFER, msaa_depth_stencil);
        gl.glRenderbufferStorageMultisample(GL_RENDERBUFFER, gs, GL_DEPTH24_STENCIL8, gw, gh);
        gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, msaa_color);
        gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_RENDERBUFFER, msaa_aux);
        gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, msaa_depth_stencil);
        gl.glDrawBuffers(2, two_buffers);
        check_framebuffer("Native3D MSAA framebuffer incomplete");
    }

    // Leaves the default framebuffer bound.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (s == 1) allocated_samples = 1;
    // The size is recorded last. Every throw above goes through destroy_target, which leaves these
    // at 0, so the next call always retries the build.
    target_width = w;
    target_height = h;
    target_samples = s;
}

// Deletes the temporal framebuffer, two colour slots and two meta textures. It then resets the
// colour slot index and marks the history not ready.
void Native3dOpenGlBackend::Impl::destroy_temporal_stability_targets() {
    if (temporal_framebuffer != 0) gl.glDeleteFramebuffers(1, &temporal_framebuffer);
    temporal_framebuffer = 0;
    for (std::uint32_t* texture :
         {&temporal_color.textures[0], &temporal_color.textures[1], &temporal_meta[0], &temporal_meta[1]}) {
        if (*texture != 0) gl.glDeleteTextures(1, texture);
        *texture = 0;
    }
    temporal_color.index = 0;
    temporal_color.ready = false;
}

// Drops the 2D and stability targets first, then the main set. glFinish blocks until earlier GL
// commands complete, and it runs only when a main framebuffer exists, so a destroy with nothing
// built does not stall. Bindings are cleared before the names are deleted.
void Native3dOpenGlBackend::Impl::destroy_target() {
    destroy_temporal_2d_targets();
    destroy_temporal_stability_targets();
    if (msaa_framebuffer != 0 || present_framebuffer != 0 || resolve_framebuffer != 0) gl.glFinish();
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    for (std::uint32_t* framebuffer :
         {&msaa_framebuffer, &present_framebuffer, &aa_work_framebuffer, &aa_edge_framebuffer, &readback_framebuffer,
          &gtao_framebuffer, &resolve_framebuffer}) {
        if (*framebuffer != 0) gl.glDeleteFramebuffers(1, framebuffer);
        *framebuffer = 0;
    }
    for (std::uint32_t* renderbuffer : {&resolve_depth_stencil, &msaa_color, &msaa_aux, &msaa_depth_stencil}) {
        if (*renderbuffer != 0) gl.glDeleteRenderbuffers(1, renderbuffer);
        *renderbuffer = 0;
    }
    for (std::uint32_t* texture :
         {&present_texture, &aa_edge_texture, &aa_work_texture, &gtao_full.textures[0], &gtao_full.textures[1],
          &gtao_half.textures[0], &gtao_half.textures[1], &native_aux_texture, &native_color_texture}) {
        if (*texture != 0) gl.glDeleteTextures(1, texture);
        *texture = 0;
    }
    gtao_full.index = 0;
    gtao_full.ready = false;
    gtao_full.holds_empty_layer = false;
    gtao_half.index = 0;
    gtao_half.ready = false;
    gtao_half.holds_empty_layer = false;
    // Bumped on every call, even when nothing was built, so anything tied to the previous
    // generation sees it as stale. layer_valid turning false likewise forces the next layer to be
    // redrawn.
    ++layer_generation;
    layer_empty = false;
    target_width = 0;
    target_height = 0;
    target_samples = 0;
    // This resets to 1, not 0, matching the single-sample default, while target_samples goes to 0.
    allocated_samples = 1;
    layer_valid = false;
    redraw_aspect_valid = false;
}

void Native3dOpenGlBackend::Impl::upload(std::uint32_t buffer, const void* data, std::uint64_t bytes) {
    gl.glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    const auto found = std::find(storage_buffers.begin(), storage_buffers.end(), buffer);
    if (buffer == 0 || found == storage_buffers.end()) {
        gl.glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(bytes), data, GL_DYNAMIC_DRAW);
        return;
    }
    std::uint64_t& capacity = storage_capacity[static_cast<std::size_t>(found - storage_buffers.begin())];
    // With a capacity of 0, uploading 10000 bytes gives 65536 and 100000 bytes gives 150000. A
    // later 120000 bytes still fits, while 200000 bytes raises it to 300000.
    if (capacity == 0 || capacity < bytes) capacity = std::max<std::uint64_t>(bytes + bytes / 2, 65536);
    // Orphan the old store every time: the GPU may still read it, and we never wait for it.
    gl.glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(capacity), nullptr, GL_DYNAMIC_DRAW);
    // Null data or zero bytes only reserves the new store and leaves its contents undefined.
    if (data != nullptr && bytes > 0)
        gl.glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(bytes), data);
}

}  // namespace tolmo
