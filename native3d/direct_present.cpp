// The per-frame face of the OpenGL backend: poll, present, begin and settle, capture, warm-up, status
// and the diagnostic reset.

#include <algorithm>
#include <chrono>

#include "native3d/native3d_opengl_backend.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"

namespace tolmo {

// Returns the mask cached by poll_direct at most once, clearing the flag so that a later call
// samples afresh. With nothing cached it samples now. This lets a poll and the present after it
// report the same input.
std::uint32_t Native3dOpenGlBackend::Impl::take_input_mask() {
    if (input_cached) {
        input_cached = false;
        return cached_input_mask;
    }
    return sample_input();
}

// The window is pumped only when it is shown, and a hidden window counts as visible. The sampled
// mask is cached so that the next present_direct reuses it instead of sampling again.
Native3dDirectPresentResult Native3dOpenGlBackend::poll_direct() {
    Impl& i = *impl_;
    Native3dDirectPresentResult result;
    result.visible = i.window_shown() ? i.pump_window() : true;
    result.command = static_cast<std::uint8_t>(i.shell.process_frontend_menu(i.shell.platform_menu_input()));
    result.input_mask = i.sample_input();
    result.enhancement_changed =
        i.shell.take_enhancement_target_settings(result.enhancement_targets, result.enhancement_modes,
                                                 result.enhancement_profile_custom, result.enhancement_owned_mask);
    result.geometry_changed = i.shell.take_experimental_geometry_settings(
        result.geometry, result.geometry_profile_custom, result.geometry_saved_mask, result.geometry_shell_owned);
    i.cached_input_mask = result.input_mask;
    i.input_cached = true;
    return result;
}

Native3dDirectPresentResult Native3dOpenGlBackend::present_direct(
    std::span<const Native3dScenePrimitive> primitives, std::span<const std::uint16_t> cram,
    const Native3dNativeRenderConfig& config, std::span<const std::uint8_t> retail_rgb,
    std::span<const std::uint8_t> background_rgb, std::span<const std::uint8_t> foreground_mask,
    std::span<const std::uint32_t> foreground_source_map, std::span<const std::uint8_t> underlay_rgb,
    std::span<const std::uint32_t> underlay_source_map, bool force_redraw) {
    Impl& i = *impl_;
    Native3dDirectPresentResult result;
    // Timings start from a value-initialised record on each call, so nothing from an earlier
    // present carries into result.timings.
    i.timings = Native3dPresentTimings{};
    const auto t0 = std::chrono::steady_clock::now();
    if (i.window_shown()) {
        result.visible = i.pump_window();
        result.input_mask = i.take_input_mask();
        // When the window is not visible, the present returns at once: no target setup, no layer
        // redraw and no composite. The cached input mask is still consumed.
        if (!result.visible) return result;
    } else {
        result.visible = true;
        result.input_mask = i.take_input_mask();
    }

    i.ensure_target(config);
    i.shell.sync_experimental_geometry_settings(config);

    const auto aspect = static_cast<std::uint8_t>(config.aspect);
    // The aspect counts as changed on the first present, while redraw_aspect_valid is false, and
    // whenever config.aspect differs from the aspect of the last redraw.
    const bool aspect_changed = !i.redraw_aspect_valid || aspect != i.redraw_aspect;
    const std::uint64_t signature = native_direct_effects_signature(config);
    bool redraw = false;
    // A new effects signature or aspect clears the temporal stability history and forces a redraw.
    // force_redraw or an invalid layer only forces the redraw and keeps the history. Signature and
    // aspect are recorded only after a redraw, so a skipped redraw leaves them as they were.
    if (!i.effects_signature_valid || signature != i.effects_signature || aspect_changed) {
        i.reset_temporal_stability_history();
        redraw = true;
    } else if (force_redraw || !i.layer_valid) {
        redraw = true;
    }
    if (redraw) {
        i.render_direct_layer(primitives, cram, config);
        result.layer_redrawn = true;
        i.redraw_aspect = aspect;
        i.redraw_aspect_valid = true;
        i.effects_signature = signature;
        i.effects_signature_valid = true;
    }

    // The final false is the difference from warm_direct_temporal_2d, which passes true for the
    // same inputs.
    i.composite_direct(retail_rgb, background_rgb, foreground_mask, foreground_source_map, underlay_rgb,
                       underlay_source_map, config, false);
    // A prefetch that this frame did not adopt belongs to a scene that will not be shown.
    if (i.prefetch.pending()) i.prefetch.drop();

    const auto elapsed = std::chrono::steady_clock::now() - t0;
    // The count is taken in nanoseconds and divided down, for example 2,345,678 ns gives 2345
    // microseconds. timings.present keeps that value cast to 32 bits.
    result.present_microseconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1000;
    result.timings = i.timings;
    result.timings.present = static_cast<std::uint32_t>(result.present_microseconds);
    return result;
}

void Native3dOpenGlBackend::begin_direct_present(const Native3dNativeRenderConfig& config) {
    Impl& i = *impl_;
    i.ensure_target(config);
    i.shell.sync_enhancement_target_settings(config);
    i.shell.sync_experimental_geometry_settings(config);
    i.shell.begin_visible(config.width, config.height);
    i.settle_visible_swap_chain(config);
    // Clearing the cached flag keeps a mask polled before begin or settle from being handed to the
    // next present.
    i.input_cached = false;
}

void Native3dOpenGlBackend::settle_direct_present(const Native3dNativeRenderConfig& config) {
    impl_->settle_visible_swap_chain(config);
    impl_->input_cached = false;
}

Native3dNativeFrame Native3dOpenGlBackend::capture_direct_present(const Native3dNativeRenderConfig& config) {
    Impl& i = *impl_;
    i.ensure_target(config);
    const std::uint32_t w = config.width;
    const std::uint32_t h = config.height;
    // The size is computed in size_t, so 1920 x 1080 gives 8,294,400 bytes without 32-bit
    // overflow. The buffer is zero-filled.
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, 0);
    // glFinish waits for all queued GL work, so the read sees the finished present framebuffer.
    i.gl.glFinish();
    i.gl.glBindFramebuffer(GL_FRAMEBUFFER, i.present_framebuffer);
    i.gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
    i.gl.glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    i.gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // GL rows run bottom to top; the frame's run top to bottom.
    const std::size_t row = std::size_t{w} * 4;
    // Row y is swapped with row h-1-y for each y below h/2. With h = 5, rows 0 and 4 and rows 1
    // and 3 swap, and the middle row 2 stays in place.
    for (std::uint32_t y = 0; y < h / 2; ++y)
        std::swap_ranges(rgba.begin() + std::ptrdiff_t(y * row), rgba.begin() + std::ptrdiff_t((y + 1) * row),
                         rgba.begin() + std::ptrdiff_t((h - 1 - y) * row));
    return native3d_captured_frame(w, h, std::move(rgba));
}

void Native3dOpenGlBackend::warm_direct_temporal_2d(const Native3dNativeRenderConfig& config,
                                                    std::span<const std::uint8_t> retail_rgb,
                                                    std::span<const std::uint8_t> background_rgb,
                                                    std::span<const std::uint8_t> foreground_mask,
                                                    std::span<const std::uint32_t> foreground_source_map,
                                                    std::span<const std::uint8_t> underlay_rgb,
                                                    std::span<const std::uint32_t> underlay_source_map) {
    Impl& i = *impl_;
    i.ensure_target(config);
    i.shell.sync_experimental_geometry_settings(config);
    // Runs only the 2D composite with the warm flag set. It does not pump the window, take input,
    // redraw the 3D layer or time the call.
    i.composite_direct(retail_rgb, background_rgb, foreground_mask, foreground_source_map, underlay_rgb,
                       underlay_source_map, config, true);
}

void Native3dOpenGlBackend::set_direct_present_status(std::string_view text) {
    // The text is kept in the impl and also forwarded to the shell.
    impl_->status_text.assign(text);
    impl_->shell.set_status(text);
}

void Native3dOpenGlBackend::reset_direct_present_diagnostic_state() {
    Impl& i = *impl_;
    // Clears both temporal histories and drops any cached input mask, so the next present samples
    // input afresh.
    i.reset_temporal_2d_history();
    i.reset_temporal_stability_history();
    i.input_cached = false;
}

}  // namespace tolmo
