// Post-processing of the native layer: post anti-aliasing, temporal stability and GTAO. Each pass
// sets all the state it needs and draws one full-screen triangle; none relies on another's state.

#include <algorithm>
#include <stdexcept>

#include "native3d/gl_shader_sources.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"

namespace tolmo {

// Every post pass starts here, so none inherits another's target, blending, depth test or
// multisampling. Blending is off so the pass replaces the target's pixels. The three vertices each
// pass draws come from the shared `vertex_array` bound here, and the viewport covers the whole
// target at the given size.
void Native3dOpenGlBackend::Impl::begin_fullscreen_pass(std::uint32_t framebuffer, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t program) {
    gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl.glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    gl.glDisable(GL_MULTISAMPLE);
    gl.glDisable(GL_BLEND);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glBindVertexArray(vertex_array);
    gl.glUseProgram(program);
}

// The sampler uniform is set on the program in use, so this must follow `begin_fullscreen_pass`. A
// location of -1 makes `glUniform1i` do nothing, so a sampler the program lacks is skipped without
// error.
void Native3dOpenGlBackend::Impl::bind_texture_unit(std::uint32_t unit, std::uint32_t texture,
                                                    std::int32_t sampler_location) {
    gl.glActiveTexture(GL_TEXTURE0 + unit);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    gl.glUniform1i(sampler_location, static_cast<GLint>(unit));
}

std::uint32_t Native3dOpenGlBackend::Impl::render_post_aa(const Native3dNativeRenderConfig& config,
                                                          std::uint32_t input) {
    const auto mode = config.aa_mode;
    // MSAA was already resolved into the input, so it needs no post pass.
    if (mode == Native3dAaMode::off || mode == Native3dAaMode::msaa_4x) return input;
    const std::uint32_t w = config.width;
    const std::uint32_t h = config.height;
    // The passes read the input alone: the same layer makes the same output.
    const PostAaSource source{layer_generation, mode, input, w, h};
    // A repeat with the same source draws nothing: `aa_work_texture` still holds the output made
    // from it. For example, two presents of one layer generation in FXAA at 1280x720 draw once.
    // `run_every_pass` forces the draw.
    if (source == post_aa_source && !run_every_pass) return aa_work_texture;
    post_aa_source = source;
    // One texel in normalised coordinates: for w = 1280, tx = 1/1280, about 0.00078.
    const float tx = 1.0f / static_cast<float>(w);
    const float ty = 1.0f / static_cast<float>(h);
    const GLenum one_buffer[1] = {GL_COLOR_ATTACHMENT0};

    // FXAA is a single pass from the input into the work target.
    if (mode == Native3dAaMode::fxaa) {
        begin_fullscreen_pass(aa_work_framebuffer, w, h, programs.fxaa);
        gl.glDrawBuffers(1, one_buffer);
        bind_texture_unit(0, input, uniforms.fxaa.source);
        gl.glUniform2f(uniforms.fxaa.texel_size, tx, ty);
        gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    } else {
        // Any other mode runs two SMAA passes: edges from the input into `aa_edge_texture`, then
        // the blend.
        begin_fullscreen_pass(aa_edge_framebuffer, w, h, programs.smaa_edge);
        gl.glDrawBuffers(1, one_buffer);
        bind_texture_unit(0, input, uniforms.smaa_edge.source);
        gl.glUniform2f(uniforms.smaa_edge.texel_size, tx, ty);
        gl.glDrawArrays(GL_TRIANGLES, 0, 3);

        // The blend reads the original input on unit 0 and the edges on unit 1, and writes the
        // work target, so both modes return the same texture.
        begin_fullscreen_pass(aa_work_framebuffer, w, h, programs.smaa_blend);
        gl.glDrawBuffers(1, one_buffer);
        bind_texture_unit(0, input, uniforms.smaa_blend.source);
        bind_texture_unit(1, aa_edge_texture, uniforms.smaa_blend.edges);
        gl.glUniform2f(uniforms.smaa_blend.texel_size, tx, ty);
        gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    return aa_work_texture;
}

void Native3dOpenGlBackend::Impl::ensure_temporal_stability_targets(const Native3dNativeRenderConfig& config) {
    // The program and its uniform locations are built on first use only; after that the name is
    // nonzero and this block is skipped.
    if (programs.distant_temporal_stability == 0) {
        programs.distant_temporal_stability = compile_graphics_program(
            gl, kCompositeVertexShader, kTemporalStabilityFragmentShader, "distant-temporal-stability");
        const GLuint program = programs.distant_temporal_stability;
        auto& u = uniforms.temporal;
        u.current = gl.glGetUniformLocation(program, "uCurrent");
        u.current_aux = gl.glGetUniformLocation(program, "uCurrentAux");
        u.history_color = gl.glGetUniformLocation(program, "uHistoryColor");
        u.history_meta = gl.glGetUniformLocation(program, "uHistoryMeta");
        u.texel_size = gl.glGetUniformLocation(program, "uTexelSize");
        u.mode = gl.glGetUniformLocation(program, "uMode");
        u.history_ready = gl.glGetUniformLocation(program, "uHistoryReady");
    }
    // The targets are made once; a later call with them present only checks the program.
    if (temporal_framebuffer != 0) return;
    gl.glGenFramebuffers(1, &temporal_framebuffer);
    for (auto& texture : temporal_color.textures)
        texture = new_texture(GL_RGBA8, config.width, config.height, GL_RGBA, true);
    for (auto& texture : temporal_meta) texture = new_texture(GL_RGBA8, config.width, config.height, GL_RGBA, true);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, temporal_framebuffer);
    // Slot 0 is attached only to check completeness here; each render reattaches the slot it
    // writes.
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, temporal_color.textures[0], 0);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, temporal_meta[0], 0);
    const GLenum two_buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    gl.glDrawBuffers(2, two_buffers);
    // An incomplete framebuffer unbinds first, then deletes the new targets before throwing.
    if (gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        destroy_temporal_stability_targets();
        throw std::runtime_error("Native3D temporal stability framebuffer incomplete");
    }
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // New textures hold nothing, so the history is marked not ready and reading starts from slot
    // 0.
    temporal_color.ready = false;
    temporal_color.index = 0;
}

std::uint32_t Native3dOpenGlBackend::Impl::render_temporal_stability(const Native3dNativeRenderConfig& config,
                                                                     std::uint32_t input, bool empty_layer) {
    // A changed level drops the history: the next pass starts from slot 0 and is told there is no
    // history.
    if (config.temporal_stability != temporal_previous_level) {
        temporal_color.ready = false;
        temporal_color.index = 0;
        temporal_previous_level = config.temporal_stability;
    }
    if (config.temporal_stability == 0) return input;
    if (empty_layer && !run_every_pass) {
        // No pixel of an empty layer is world, so the pass would copy its input and write a history
        // whose class rejects every pixel of the next frame: the same as no history at all.
        temporal_color.ready = false;
        return input;
    }
    // Builds the program and targets on the first frame that needs them.
    ensure_temporal_stability_targets(config);

    // `d` is read and `next` written. With index 0 the pass reads colour and meta slot 0, writes
    // slot 1, and leaves index at 1.
    const std::uint32_t d = temporal_color.index;
    const std::uint32_t next = 1 - d;
    begin_fullscreen_pass(temporal_framebuffer, config.width, config.height, programs.distant_temporal_stability);
    // Both outputs are reattached every frame, since the write slot alternates.
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, temporal_color.textures[next], 0);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, temporal_meta[next], 0);
    const GLenum two_buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    gl.glDrawBuffers(2, two_buffers);
    const auto& u = uniforms.temporal;
    bind_texture_unit(0, input, u.current);
    // The aux target of the native layer goes in beside the colour, on unit 1.
    bind_texture_unit(1, native_aux_texture, u.current_aux);
    bind_texture_unit(2, temporal_color.textures[d], u.history_color);
    bind_texture_unit(3, temporal_meta[d], u.history_meta);
    gl.glUniform2f(u.texel_size, 1.0f / static_cast<float>(config.width), 1.0f / static_cast<float>(config.height));
    gl.glUniform1i(u.mode, config.temporal_stability);
    // With no history the shader is told 0, so it ignores whatever the read slot holds.
    gl.glUniform1i(u.history_ready, temporal_color.ready ? 1 : 0);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    // Only after a draw does the history count as ready, and the written slot becomes the one read
    // next.
    temporal_color.ready = true;
    temporal_color.index = next;
    return temporal_color.textures[next];
}

std::uint32_t Native3dOpenGlBackend::Impl::render_gtao(const Native3dNativeRenderConfig& config, bool empty_layer) {
    // A preset change resets both pairs, including their empty-layer marks, so neither reuses
    // output made under another preset.
    if (config.ao_preset != gtao_previous_preset) {
        gtao_full.ready = false;
        gtao_full.index = 0;
        gtao_half.ready = false;
        gtao_half.index = 0;
        gtao_full.holds_empty_layer = false;
        gtao_half.holds_empty_layer = false;
        gtao_previous_preset = config.ao_preset;
    }
    // Only presets 2 and 3 run GTAO; 0 means no texture.
    if (config.ao_preset != 2 && config.ao_preset != 3) return 0;
    // Preset 2 uses the full-size pair, preset 3 the half-size one.
    const bool quality = config.ao_preset == 2;
    Native3dGlHistoryPair& pair = quality ? gtao_full : gtao_half;
    // Over an empty layer every pixel is sky, which takes neither samples nor history: a run over
    // the previous run's output writes what that output holds.
    if (empty_layer && pair.holds_empty_layer && !run_every_pass) return pair.textures[pair.index];
    // Half size rounds up and is at least 1: width 1279 gives 640, width 1 gives 1.
    const std::uint32_t w = quality ? config.width : std::max(1u, (config.width + 1) / 2);
    const std::uint32_t h = quality ? config.height : std::max(1u, (config.height + 1) / 2);

    const std::uint32_t i = pair.index;
    // Both pairs share `gtao_framebuffer`; the output slot is attached on every run.
    begin_fullscreen_pass(gtao_framebuffer, w, h, programs.gtao);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, pair.textures[1 - i], 0);
    const GLenum one_buffer[1] = {GL_COLOR_ATTACHMENT0};
    gl.glDrawBuffers(1, one_buffer);
    bind_texture_unit(0, native_aux_texture, uniforms.gtao.aux);
    bind_texture_unit(1, pair.textures[i], uniforms.gtao.history);
    // The texel size is of the full-size aux texture, even when the output is half size.
    gl.glUniform2f(uniforms.gtao.aux_texel_size, 1.0f / static_cast<float>(config.width),
                   1.0f / static_cast<float>(config.height));
    gl.glUniform1i(uniforms.gtao.quality, quality ? 1 : 0);
    gl.glUniform1i(uniforms.gtao.use_history, pair.ready ? 1 : 0);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    pair.ready = true;
    pair.index = 1 - i;
    // Recorded so the next empty-layer frame can reuse this output: the first empty frame runs,
    // the ones after it return early.
    pair.holds_empty_layer = empty_layer;
    return pair.textures[1 - i];
}

}  // namespace tolmo
