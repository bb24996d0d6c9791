// The frontend overlay over the window and the swap-chain settle of a newly shown window.

#include "native3d/frontend_overlay.hpp"

#include <algorithm>
#include <vector>

#include "native3d/geometry/native_raster_records.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"

namespace tolmo {

// The value starts right after the label and runs to the next " | ". When the label ends the line,
// the value is empty, which differs from the "?" returned when the label is missing. Example: with
// "Renderer: GL | AA: 4x" and the label "Renderer: ", at is 0, start is 10, end is 12, and the
// result is "GL".
std::string_view native_status_label_value(std::string_view line, std::string_view label) {
    const std::size_t at = line.find(label);
    if (at == std::string_view::npos) return "?";
    const std::size_t start = at + label.size();
    if (start >= line.size()) return {};
    const std::size_t end = line.find(" | ", start);
    return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Draws nothing unless the options menu or the metrics are visible. In menu mode the text comes
// from the sixteen labelled values of the first status line plus the whole second line. Otherwise
// the second line alone is shown. The rendered bitmap is uploaded to overlay_texture and blended
// into the default framebuffer as a scissored three-vertex draw.
void Native3dOpenGlBackend::Impl::draw_frontend_overlay(std::uint32_t width, std::uint32_t height) {
    const bool menu = shell.options_visible();
    if (!menu && !shell.metrics_visible()) return;
    const std::string_view status = status_text;
    // line1 is the whole status when there is no newline; line2 is then empty.
    const std::size_t newline = status.find('\n');
    const std::string_view line1 = status.substr(0, newline);
    const std::string_view line2 = newline == std::string_view::npos ? std::string_view{} : status.substr(newline + 1);

    std::string text;
    if (menu) {
        // One slot per label, filled in kNativeStatusLabels order, because options_text takes the
        // sixteen values positionally in that order.
        std::array<std::string_view, kNativeStatusLabels.size()> v;
        const auto value = [line1](std::string_view label) { return native_status_label_value(line1, label); };
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = value(kNativeStatusLabels[i]);
        text = shell.options_text(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12],
                                  v[13], v[14], v[15], line2, height);
        // An empty menu text means there is nothing to draw this frame.
        if (text.empty()) return;
    } else {
        if (line2.empty()) return;
        text.assign(line2);
    }

    // Never waits: a finished task's bitmap is taken, a new text starts a task when none is running.
    overlay_text.render(text, width, height);
    // These are the size and pixels of the last bitmap that was published. Because render does not
    // wait, they can belong to an earlier text, and before the first publish nothing is drawn.
    const std::int32_t bw = overlay_text.published_size[0];
    const std::int32_t bh = overlay_text.published_size[1];
    if (overlay_text.published_pixels.empty() || bw <= 0 || bh <= 0) return;

    gl.glActiveTexture(GL_TEXTURE0);
    gl.glBindTexture(GL_TEXTURE_2D, overlay_texture);
    const auto ubw = static_cast<std::uint32_t>(bw);
    const auto ubh = static_cast<std::uint32_t>(bh);
    // overlay_width and overlay_height track the texture's allocated size. Storage is reallocated
    // only when the bitmap size changes; otherwise the pixels are replaced in place.
    if (overlay_width != ubw || overlay_height != ubh) {
        gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, bw, bh, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        overlay_text.published_pixels.data());
        overlay_width = ubw;
        overlay_height = ubh;
    } else {
        gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, bw, bh, GL_RGBA, GL_UNSIGNED_BYTE,
                           overlay_text.published_pixels.data());
    }

    // The panel's top edge 16 pixels below the window's top; the menu 16 pixels from the left, the
    // frame rate 16 pixels from the right.
    const std::uint32_t y = ubh + 16 >= height ? 0 : height - 16 - ubh;
    // Example: width 1280 and bw 200 put the frame-rate panel at x 1064, so its right edge is at
    // 1264.
    const std::uint32_t x = menu ? 16 : (ubw + 16 >= width ? 0 : width - 16 - ubw);

    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDisable(GL_MULTISAMPLE);
    gl.glEnable(GL_BLEND);
    // Colour is blended by the source alpha. Destination alpha becomes src alpha + dst alpha x (1
    // - src alpha).
    gl.glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    gl.glBindVertexArray(vertex_array);
    gl.glUseProgram(programs.frontend_overlay);
    gl.glUniform1i(uniforms.frontend_overlay.overlay, 0);
    const float fw = static_cast<float>(width);
    const float fh = static_cast<float>(height);
    // The panel rectangle goes to the shader as fractions of the window: x, y, width, height.
    gl.glUniform4f(uniforms.frontend_overlay.rect, static_cast<float>(x) / fw, static_cast<float>(y) / fh,
                   static_cast<float>(ubw) / fw, static_cast<float>(ubh) / fh);
    gl.glEnable(GL_SCISSOR_TEST);
    // The scissor confines the three-vertex draw to exactly the panel's pixels.
    gl.glScissor(static_cast<GLint>(x), static_cast<GLint>(y), bw, bh);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glDisable(GL_BLEND);
}

// Clearing ready makes the next frame start a new history instead of blending in stale frames.
void Native3dOpenGlBackend::Impl::reset_temporal_stability_history() {
    temporal_color.index = 0;
    temporal_color.ready = false;
}

void Native3dOpenGlBackend::Impl::reset_temporal_2d_history() {
    // The black history is loaded only when both history handles are non-zero; history_ready is
    // cleared either way.
    if (filter2d.history[0] != 0 && filter2d.history[1] != 0) load_temporal_2d_history_black();
    filter2d.history_ready = false;
}

// Renders blank frames, with all-zero game and background pictures and an all-zero palette, until
// the renderer settles, then drops every history those frames left behind. The loop stops when a
// shown window's pump fails, after 120 frames, or on the eighth fast frame in a row.
void Native3dOpenGlBackend::Impl::settle_visible_swap_chain(const Native3dNativeRenderConfig& config) {
    const NativePresentationLayout layout = native_presentation_layout(config);
    // Three bytes per pixel for a 320 x 224 picture; the background uses the layout's width.
    const std::vector<std::uint8_t> retail(std::size_t{320} * 224 * 3, 0);
    const std::vector<std::uint8_t> background(std::size_t{layout.background_width} * 224 * 3, 0);
    const std::vector<std::uint16_t> palette(256, 0);
    if (config.temporal_stability != 0) ensure_temporal_stability_targets(config);

    // A frame is slow when it takes 25 ms or more.
    constexpr std::chrono::nanoseconds kFastFrame{24'999'999};
    std::uint32_t frames = 0;
    std::uint32_t consecutive = 0;
    for (;;) {
        // When the window is not shown, the pump is not called and the loop keeps rendering.
        if (window_shown() && !pump_window()) break;
        const auto t0 = settle_clock();
        render_direct_layer({}, palette, config);
        composite_direct(retail, background, {}, {}, {}, {}, config, false);
        // glFinish makes the elapsed time include the GPU's work, not just the submission.
        gl.glFinish();
        const auto elapsed = settle_clock() - t0;
        ++frames;
        // A slow frame resets the run. Only the 120-frame cap can end the loop on a slow frame.
        if (elapsed > kFastFrame) {
            if (frames == 120) break;
            consecutive = 0;
        } else {
            // consecutive is tested before it is incremented. Seven fast frames raise it to 7, and
            // the eighth fast frame breaks.
            if (frames == 120 || consecutive == 7) break;
            ++consecutive;
        }
    }
    // The settle frames must not feed the first real frame: the layer is marked invalid and both
    // temporal histories restart.
    layer_valid = false;
    reset_temporal_2d_history();
    reset_temporal_stability_history();
}

}  // namespace tolmo
