// The adaptive 2D filter's targets and its four passes per frame.

#include "native3d/adaptive_2d_filter.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"

namespace tolmo {

// Source size is the background width by the fixed 224 rows. The target keeps the safe viewport's
// height and scales the background width by safe_width / 320, rounded to the nearest whole pixel.
Qz2dSizes qz2d_sizes(const NativePresentationLayout& layout) {
    Qz2dSizes sizes;
    sizes.source_width = layout.background_width;
    sizes.source_height = kQz2dSourceHeight;
    sizes.target_width =
        static_cast<std::uint32_t>((std::uint64_t{layout.background_width} * layout.safe_width + 160) / 320);
    sizes.target_height = layout.safe_height;
    return sizes;
}

// Always writes exactly source width x 224 RGBA8 bytes into input, whatever the sizes of the two
// uploads, so run_temporal_2d's size check passes for a layout with the same background width.
void build_qz2d_input(std::span<const std::uint8_t> background_upload, std::span<const std::uint8_t> retail_upload,
                      std::uint32_t retail_width, const NativePresentationLayout& layout, bool wide_hud, bool pure_2d,
                      std::vector<std::uint8_t>& input) {
    const std::size_t sw = layout.background_width;
    const std::size_t bytes = sw * kQz2dSourceHeight * 4;
    // Zero-filling first leaves at 0 every byte that the background upload does not cover.
    input.assign(bytes, 0);
    // A background upload shorter than the frame fills only its prefix; a longer one is cut to the
    // frame size.
    std::memcpy(input.data(), background_upload.data(), std::min(bytes, background_upload.size()));

    const std::size_t rw = retail_width;
    // Only whole retail rows are used, at most 224. A zero width gives no rows instead of dividing
    // by zero. Example: width 320 and 320 * 100 * 4 + 12 bytes give 100 rows, and the 12 extra
    // bytes are ignored.
    const std::size_t rows = rw == 0 ? 0 : std::min<std::size_t>(kQz2dSourceHeight, retail_upload.size() / (rw * 4));
    // The wide HUD is not shifted. Other retail pixels move left by background_origin_x.
    const std::int64_t origin = wide_hud ? 0 : layout.background_origin_x;
    for (std::size_t y = 0; y < rows; ++y) {
        for (std::size_t x = 0; x < rw; ++x) {
            const std::uint8_t* src = retail_upload.data() + (y * rw + x) * 4;
            // Every mode except pure 2D without the wide HUD drops retail pixels with alpha below
            // 128, so the background pixel stays there.
            if (!pure_2d || wide_hud) {
                if (src[3] < 128) continue;
            }
            // Signed arithmetic lets columns left of the origin go negative. Those columns, and
            // columns at or past the source width, are skipped.
            const std::int64_t column = static_cast<std::int64_t>(x) - origin;
            if (column < 0 || column >= static_cast<std::int64_t>(sw)) continue;
            std::uint8_t* dst = input.data() + (y * sw + static_cast<std::size_t>(column)) * 4;
            // The three colour bytes replace the background pixel's colour; the alpha is set on
            // the next line.
            std::memcpy(dst, src, 3);
            // In pure 2D without the wide HUD the copied pixel gets alpha 0; in every other mode
            // it keeps its retail alpha, which is 128 or more.
            dst[3] = (pure_2d && !wide_hud) ? 0 : src[3];
        }
    }
}

namespace {

// Returns the steady_clock microseconds elapsed since since, cast to 32 bits for the timing
// fields.
std::uint32_t elapsed_us(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

// Compiles each of the four programs only while its name is still 0, so once they are built a
// repeated call per frame only tests four names. It stores the uniform locations that
// run_temporal_2d sets. glGetUniformLocation returns -1 for a name the linked program does not
// use, and GL ignores uniform calls made at -1.
void Native3dOpenGlBackend::Impl::build_temporal_2d_programs() {
    auto& l = filter2d.locations;
    if (programs.adaptive_temporal_2d == 0) {
        programs.adaptive_temporal_2d = compile_graphics_program(gl, kQz2dTemporalVertexShader,
                                                                 kQz2dAdaptiveTemporalFragment, "2D adaptive temporal");
        const GLuint p = programs.adaptive_temporal_2d;
        l.temporal_current = gl.glGetUniformLocation(p, "uCurrent2D");
        l.temporal_previous = gl.glGetUniformLocation(p, "uPrevious2D");
        l.temporal_history = gl.glGetUniformLocation(p, "uPrevHistory");
        l.temporal_structural = gl.glGetUniformLocation(p, "uStructural4");
        l.temporal_continuous = gl.glGetUniformLocation(p, "uContinuousNative");
        // Sampler names of the four classifier feature textures, which run_temporal_2d binds to
        // units 5 to 8.
        const char* classifiers[4] = {"uClassifier0", "uClassifier1", "uClassifier2", "uClassifier3"};
        for (std::size_t i = 0; i < 4; ++i) l.temporal_classifier[i] = gl.glGetUniformLocation(p, classifiers[i]);
        l.temporal_source_size = gl.glGetUniformLocation(p, "uSourceSize");
        l.temporal_ready = gl.glGetUniformLocation(p, "uTemporalReady");
        l.temporal_static_graphic = gl.glGetUniformLocation(p, "uStaticGraphicBackgroundEnable");
        // Each location is stored at the same index as its table entry, so run_temporal_2d can
        // pair location i with kQz2dTemporalConstants[i].value.
        for (std::size_t i = 0; i < kQz2dTemporalConstants.size(); ++i)
            l.temporal_constants[i] = gl.glGetUniformLocation(p, kQz2dTemporalConstants[i].name);
    }
    if (programs.native_classifier_2d == 0) {
        programs.native_classifier_2d = compile_graphics_program(gl, kQz2dTemporalVertexShader,
                                                                 kQz2dClassifierNativeFragment, "2D native classifier");
        const GLuint p = programs.native_classifier_2d;
        l.classifier_current = gl.glGetUniformLocation(p, "uCurrent2D");
        l.classifier_previous = gl.glGetUniformLocation(p, "uPrevious2D");
        l.classifier_history = gl.glGetUniformLocation(p, "uPrevHistory");
        l.classifier_source_size = gl.glGetUniformLocation(p, "uSourceSize");
        l.classifier_ready = gl.glGetUniformLocation(p, "uTemporalReady");
        // The same index pairing, here with kQz2dClassifierRates; the values come from
        // qz2d_constant at draw time.
        for (std::size_t i = 0; i < kQz2dClassifierRates.size(); ++i)
            l.classifier_constants[i] = gl.glGetUniformLocation(p, kQz2dClassifierRates[i]);
    }
    if (programs.mmpx_prepass_2d == 0) {
        // A compute program that writes through image unit 0 and uses no vertex shader.
        programs.mmpx_prepass_2d = compile_compute_program(gl, kQz2dMmpx2Compute, "2D exact MMPX2 compute prepass");
        l.mmpx_input = gl.glGetUniformLocation(programs.mmpx_prepass_2d, "uInput");
    }
    if (programs.continuous_prepass_2d == 0) {
        programs.continuous_prepass_2d = compile_graphics_program(
            gl, kQz2dTemporalVertexShader, kQz2dContinuousFragment, "2D continuous reconstruction prepass");
        const GLuint p = programs.continuous_prepass_2d;
        l.continuous_input = gl.glGetUniformLocation(p, "uInput");
        for (std::size_t i = 0; i < kQz2dContinuousConstants.size(); ++i)
            l.continuous_constants[i] = gl.glGetUniformLocation(p, kQz2dContinuousConstants[i].name);
    }
}

// Deletes every framebuffer and texture whose name is non-zero, zeroes all the names, and resets
// the sizes, the ping-pong indices and the history flags, so the next ensure_temporal_2d_targets
// rebuilds everything. It also clears input_pixels, so a caller that needs the frame's input must
// save it first.
void Native3dOpenGlBackend::Impl::destroy_temporal_2d_targets() {
    Native3dAdaptive2dFilter& f = filter2d;
    // glDeleteFramebuffers and glDeleteTextures take pointers, so the loops walk the members'
    // addresses and can zero each name in place.
    for (std::uint32_t* framebuffer : {&f.output_framebuffer, &f.work_framebuffer}) {
        if (*framebuffer != 0) gl.glDeleteFramebuffers(1, framebuffer);
        *framebuffer = 0;
    }
    for (std::uint32_t* texture : {&f.input[0], &f.input[1], &f.structural_2x, &f.structural_4x, &f.continuous,
                                   &f.classifier[0], &f.classifier[1], &f.classifier[2], &f.classifier[3],
                                   &f.history[0], &f.history[1], &f.filtered_background, &f.filtered_foreground}) {
        if (*texture != 0) gl.glDeleteTextures(1, texture);
        *texture = 0;
    }
    f.input_pixels.clear();
    f.opaque_black.clear();
    // Zero sizes match no real layout, so the next size comparison fails.
    f.sizes = Qz2dSizes{0, 0, 0, 0};
    f.input_index = 0;
    f.history_index = 0;
    f.history_ready = false;
    f.history_initialised = false;
}

// Uploads opaque black, RGBA (0, 0, 0, 255), into both history textures at f.sizes, so f.sizes and
// the textures must already agree. The byte buffer is rebuilt only when the size changes; at 320 x
// 224 it holds 286720 bytes.
void Native3dOpenGlBackend::Impl::load_temporal_2d_history_black() {
    Native3dAdaptive2dFilter& f = filter2d;
    const Qz2dSizes& s = f.sizes;
    if (f.opaque_black.size() != std::size_t{s.source_width} * s.source_height * 4) {
        f.opaque_black.assign(std::size_t{s.source_width} * s.source_height * 4, 0);
        // Only every fourth byte, starting at index 3, is alpha and is set to 255.
        for (std::size_t i = 3; i < f.opaque_black.size(); i += 4) f.opaque_black[i] = 255;
    }
    for (std::uint32_t texture : f.history) {
        gl.glBindTexture(GL_TEXTURE_2D, texture);
        gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(s.source_width),
                           static_cast<GLsizei>(s.source_height), GL_RGBA, GL_UNSIGNED_BYTE, f.opaque_black.data());
    }
}

// Returns at once when every GL object exists and the sizes match. Otherwise it destroys all
// targets and creates them again at the new sizes, with black history. If the output framebuffer
// is incomplete, it throws std::runtime_error and leaves no targets.
void Native3dOpenGlBackend::Impl::ensure_temporal_2d_targets(const Qz2dSizes& sizes) {
    Native3dAdaptive2dFilter& f = filter2d;
    const bool all_exist =
        f.output_framebuffer != 0 && f.work_framebuffer != 0 && f.input[0] != 0 && f.input[1] != 0 &&
        f.structural_2x != 0 && f.structural_4x != 0 && f.continuous != 0 &&
        std::all_of(f.classifier.begin(), f.classifier.end(), [](std::uint32_t t) { return t != 0; }) &&
        f.history[0] != 0 && f.history[1] != 0 && f.filtered_background != 0 && f.filtered_foreground != 0;
    // All four sizes must match, so a change in target size alone also rebuilds the source-size
    // textures.
    const bool same_size = f.sizes.source_width == sizes.source_width && f.sizes.source_height == sizes.source_height &&
                           f.sizes.target_width == sizes.target_width && f.sizes.target_height == sizes.target_height;
    if (all_exist && same_size) return;

    // The compositor's flag and this frame's input survive a rebuild: the fresh history is black
    // already, and the input was built for the new size.
    const bool initialised = f.history_initialised;
    std::vector<std::uint8_t> input;
    // destroy_temporal_2d_targets clears input_pixels, so the buffer is moved out and back in by
    // swaps instead of being copied.
    input.swap(f.input_pixels);
    destroy_temporal_2d_targets();
    f.input_pixels.swap(input);
    // destroy_temporal_2d_targets resets this flag. Restoring it keeps run_temporal_2d from
    // loading black history a second time when the flag was true, and keeps a requested reset when
    // it was false.
    f.history_initialised = initialised;

    const std::uint32_t sw = sizes.source_width;
    const std::uint32_t sh = sizes.source_height;
    // Two input textures hold the current and the previous frame, selected by input_index.
    for (auto& texture : f.input) texture = new_texture(GL_RGBA8, sw, sh, GL_RGBA, true);
    // MMPX doubles each side twice, so these two textures hold 2x and 4x the source in each
    // dimension.
    f.structural_2x = new_texture(GL_RGBA8, 2 * sw, 2 * sh, GL_RGBA, true);
    f.structural_4x = new_texture(GL_RGBA8, 4 * sw, 4 * sh, GL_RGBA, true);
    f.continuous = new_texture(GL_RGBA8, sw, sh, GL_RGBA, true);
    // Float textures keep the classifier's features unquantised for the temporal pass.
    for (auto& texture : f.classifier) texture = new_texture(GL_RGBA32F, sw, sh, GL_RGBA, true);
    for (auto& texture : f.history) texture = new_texture(GL_RGBA8, sw, sh, GL_RGBA, true);
    f.filtered_background = new_texture(GL_RGBA8, sizes.target_width, sizes.target_height, GL_RGBA, true);
    f.filtered_foreground = new_texture(GL_RGBA8, sizes.target_width, sizes.target_height, GL_RGBA, true);
    // The sizes are recorded before the black load because that load reads them.
    f.sizes = sizes;
    load_temporal_2d_history_black();

    gl.glGenFramebuffers(1, &f.output_framebuffer);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, f.output_framebuffer);
    // Attachment 0 gets the background and attachment 1 the foreground, matching the temporal
    // shader's output locations 0 and 1.
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, f.filtered_background, 0);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, f.filtered_foreground, 0);
    const GLenum two_buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    gl.glDrawBuffers(2, two_buffers);
    // Completeness is checked while the output framebuffer is still bound.
    const bool complete = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    // The work framebuffer gets no attachments here; each pass of run_temporal_2d attaches its own
    // targets.
    gl.glGenFramebuffers(1, &f.work_framebuffer);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!complete) {
        // Destroying the targets also clears input_pixels, so a retry must build the input again
        // first.
        destroy_temporal_2d_targets();
        throw std::runtime_error("Native3D 2D temporal framebuffer incomplete");
    }
}

// Builds this frame's input from the backend's background and retail uploads into
// filter2d.input_pixels, then runs the passes at the sizes of the same layout, whose source width
// is the width the input was built for.
void Native3dOpenGlBackend::Impl::render_temporal_2d(const NativePresentationLayout& layout,
                                                     std::uint32_t retail_upload_width, bool wide_hud, bool pure_2d) {
    build_qz2d_input(background_upload, retail_upload, retail_upload_width, layout, wide_hud, pure_2d,
                     filter2d.input_pixels);
    run_temporal_2d(qz2d_sizes(layout), pure_2d);
}

// Each frame runs in this order: upload the input, MMPX into structural_4x, the continuous
// reconstruction, the classifier writing the features and the next history, then the temporal pass
// into the output framebuffer. Each pass reads what the earlier ones wrote, so the order cannot
// change. The function ends by swapping the ping-pong indices.
void Native3dOpenGlBackend::Impl::run_temporal_2d(const Qz2dSizes& sizes, bool pure_2d) {
    Native3dAdaptive2dFilter& f = filter2d;
    auto& l = f.locations;
    // The check comes before any GL call, so a mismatched input throws without this function
    // touching GL state.
    if (f.input_pixels.size() != std::size_t{sizes.source_width} * sizes.source_height * 4)
        throw std::runtime_error("Native3D 2D filter input does not match its source size");
    build_temporal_2d_programs();
    ensure_temporal_2d_targets(sizes);
    // When history_initialised is false, whether cleared by the compositor or never set, the
    // history restarts: black history, both indices 0, and not ready.
    if (!f.history_initialised) {
        load_temporal_2d_history_black();
        f.input_index = 0;
        f.history_index = 0;
        f.history_ready = false;
        f.history_initialised = true;
    }

    const std::uint32_t sw = sizes.source_width;
    const std::uint32_t sh = sizes.source_height;
    const std::uint32_t i = f.input_index;
    const std::uint32_t h = f.history_index;
    gl.glActiveTexture(GL_TEXTURE0);
    // The input always goes into slot i. While the history is not ready it also goes into 1 - i,
    // so the previous frame equals the current one and motion reads zero. Example: ready with i =
    // 1 uploads only input[1]; not ready with i = 0 uploads input[0] and then input[1].
    for (std::uint32_t slot : {i, 1 - i}) {
        if (slot != i && f.history_ready) break;
        gl.glBindTexture(GL_TEXTURE_2D, f.input[slot]);
        gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(sw), static_cast<GLsizei>(sh), GL_RGBA,
                           GL_UNSIGNED_BYTE, f.input_pixels.data());
    }

    // The MMPX compute pass ignores this framebuffer; it is bound now for the continuous and
    // classifier passes that follow.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, f.work_framebuffer);
    const GLenum one_buffer[1] = {GL_COLOR_ATTACHMENT0};
    gl.glDrawBuffers(1, one_buffer);
    // Multisampling, blending and depth testing are turned off so each pass writes its fragment
    // values directly.
    gl.glDisable(GL_MULTISAMPLE);
    gl.glDisable(GL_BLEND);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glBindVertexArray(vertex_array);

    // MMPX twice: 1x to 2x, 2x to 4x.
    auto start = std::chrono::steady_clock::now();
    gl.glUseProgram(programs.mmpx_prepass_2d);
    // Each row holds the texture read, the image written and the width read. The second step reads
    // the output of the first.
    const std::uint32_t steps[2][3] = {{f.input[i], f.structural_2x, sw}, {f.structural_2x, f.structural_4x, 2 * sw}};
    for (int step = 0; step < 2; ++step) {
        const std::uint32_t w = steps[step][2];
        const std::uint32_t rows = step == 0 ? sh : 2 * sh;
        bind_texture_unit(0, steps[step][0], l.mmpx_input);
        gl.glBindImageTexture(0, steps[step][1], 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA8);
        // One 8 x 8 work group covers each block of pixels read, rounded up. Width 428 and 224
        // rows give 54 x 28 groups in the first step and 107 x 56 in the second; the shader
        // returns for invocations outside the texture.
        gl.glDispatchCompute((w + 7) / 8, (rows + 7) / 8, 1);
        // Makes the image stores visible to the next step's texelFetch and to the later passes
        // that sample structural_4x.
        gl.glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    }
    timings.qz2d_mmpx = elapsed_us(start);

    // Continuous reconstruction at source size.
    start = std::chrono::steady_clock::now();
    // Replaces attachment 0 of the work framebuffer; the draw buffers still name attachment 0
    // alone.
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, f.continuous, 0);
    gl.glViewport(0, 0, static_cast<GLsizei>(sw), static_cast<GLsizei>(sh));
    gl.glUseProgram(programs.continuous_prepass_2d);
    bind_texture_unit(0, f.input[i], l.continuous_input);
    for (std::size_t k = 0; k < kQz2dContinuousConstants.size(); ++k)
        gl.glUniform1f(l.continuous_constants[k], kQz2dContinuousConstants[k].value);
    // Three vertices draw the vertex shader's single triangle, which covers the viewport.
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    timings.qz2d_continuous = elapsed_us(start);

    // Classifier: features and the new history, at source size; not timed.
    for (std::uint32_t k = 0; k < 4; ++k)
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + k, GL_TEXTURE_2D, f.classifier[k], 0);
    // Attachments 0 to 3 get the four feature textures and attachment 4 the next history, matching
    // the shader's output locations. history[1 - h] is written while history[h] is read, so no
    // texture is both read and written in this pass.
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT4, GL_TEXTURE_2D, f.history[1 - h], 0);
    const GLenum five_buffers[5] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2,
                                    GL_COLOR_ATTACHMENT3, GL_COLOR_ATTACHMENT4};
    gl.glDrawBuffers(5, five_buffers);
    gl.glViewport(0, 0, static_cast<GLsizei>(sw), static_cast<GLsizei>(sh));
    gl.glUseProgram(programs.native_classifier_2d);
    bind_texture_unit(0, f.input[i], l.classifier_current);
    // The previous input and the previous history drive the motion and history terms.
    bind_texture_unit(1, f.input[1 - i], l.classifier_previous);
    bind_texture_unit(2, f.history[h], l.classifier_history);
    gl.glUniform2f(l.classifier_source_size, static_cast<float>(sw), static_cast<float>(sh));
    // Tells the classifier whether history[h] and the previous input hold real frames.
    gl.glUniform1i(l.classifier_ready, f.history_ready ? 1 : 0);
    // Sets the five history rates to the same values the temporal pass gets from its table, so
    // both programs compute identical history terms.
    for (std::size_t k = 0; k < kQz2dClassifierRates.size(); ++k)
        gl.glUniform1f(l.classifier_constants[k], qz2d_constant(kQz2dClassifierRates[k]));
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);

    // Adaptive temporal pass at display size.
    start = std::chrono::steady_clock::now();
    // Targets the output framebuffer at display size with the temporal program.
    begin_fullscreen_pass(f.output_framebuffer, sizes.target_width, sizes.target_height, programs.adaptive_temporal_2d);
    const GLenum two_buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    // Both attachments receive output: the background at 0 and the premultiplied foreground at 1.
    gl.glDrawBuffers(2, two_buffers);
    bind_texture_unit(0, f.input[i], l.temporal_current);
    bind_texture_unit(1, f.input[1 - i], l.temporal_previous);
    // This is the same previous history the classifier read, so the temporal pass recomputes
    // exactly the history terms that were just written.
    bind_texture_unit(2, f.history[h], l.temporal_history);
    bind_texture_unit(3, f.structural_4x, l.temporal_structural);
    bind_texture_unit(4, f.continuous, l.temporal_continuous);
    // The classifier features take units 5 to 8, after the five samplers at units 0 to 4.
    for (std::uint32_t k = 0; k < 4; ++k) bind_texture_unit(5 + k, f.classifier[k], l.temporal_classifier[k]);
    gl.glUniform2f(l.temporal_source_size, static_cast<float>(sw), static_cast<float>(sh));
    gl.glUniform1i(l.temporal_ready, f.history_ready ? 1 : 0);
    // Pure 2D turns on the static-graphic path of the background.
    gl.glUniform1f(l.temporal_static_graphic, pure_2d ? 1.0f : 0.0f);
    for (std::size_t k = 0; k < kQz2dTemporalConstants.size(); ++k)
        gl.glUniform1f(l.temporal_constants[k], kQz2dTemporalConstants[k].value);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    timings.qz2d_temporal = elapsed_us(start);

    // Restores unit 0 as the active texture unit and binds the default framebuffer for the code
    // that runs next.
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // From now on the previous input and the history count as real frames, until the compositor
    // clears the flags.
    f.history_ready = true;
    // The roles swap: this frame's input becomes the previous one, and the history written here is
    // read next. Example: after i = 0 and h = 0, the next frame uploads into input[1] and reads
    // history[1].
    f.input_index = 1 - i;
    f.history_index = 1 - h;
}

}  // namespace tolmo
