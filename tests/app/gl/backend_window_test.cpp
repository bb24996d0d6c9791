// The direct present in a shown window: the composed picture pillarboxed into the client area with
// the options menu panel over it, read from the window right before the swap.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "native3d/native3d_opengl_backend.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"
#include "platform/gl/window_test_support.hpp"
#include "support/png_writer.hpp"

namespace tolmo {
namespace {

using BackendPresent = testing::WindowTest;

TEST_F(BackendPresent, AShownWindowPillarboxesThePictureUnderTheMenuPanel) {
    Native3dOpenGlBackend backend;
    auto& impl = backend.impl();
    Native3dNativeRenderConfig config;
    config.width = 480;
    config.height = 360;
    config.adaptive_2d_filter = 0;
    impl.shell.options_open = true;
    backend.set_direct_present_status("Renderer: Native3D | Draw: balanced | Aspect: 4:3\nFPS: 60.0 | Frame: 1");
    backend.begin_direct_present(config);
    ASSERT_EQ(impl.shell.client_size(), (std::pair<std::int32_t, std::int32_t>{640, 360}))
        << "the 480 x 360 request is raised to the smallest window";
    // The whole menu page is taller than 360 rows; a player resizing the window to 1280 x 720 keeps
    // the picture pillarboxed and gives the panel room below its margin.
    SDL_SetWindowSize(impl.shell.window, 1280, 720);
    ASSERT_TRUE(testing::poll_until(
        [&] {
            return impl.shell.client_size() == std::pair<std::int32_t, std::int32_t>{1280, 720};
        },
        [&] { impl.shell.pump_visible(); }));
    const auto [cw, ch] = impl.shell.client_size();

    const std::vector<std::uint8_t> retail(std::size_t{320} * 224 * 3, 200);
    std::vector<std::uint8_t> background(std::size_t{320} * 224 * 3, 0);
    for (std::size_t i = 0; i < background.size(); i += 3) background[i + 1] = 120, background[i + 2] = 200;
    const std::vector<std::uint16_t> cram(256, 0);
    auto present = [&] {
        const auto result = backend.present_direct({}, cram, config, retail, background, {}, {}, {}, {}, false);
        ASSERT_TRUE(result.visible);
    };
    // The menu's text is drawn on a task of its own: present until its bitmap is on show.
    // A text for the new size may start only once the settle's has finished.
    for (int frame = 0; frame < 3; ++frame) {
        present();
        if (impl.overlay_text.task.valid()) impl.overlay_text.task.wait();
    }
    std::vector<std::uint8_t> rgba(std::size_t(cw) * std::size_t(ch) * 4);
    impl.before_swap = [&] {
        impl.gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        impl.gl.glReadBuffer(GL_BACK);
        impl.gl.glReadPixels(0, 0, cw, ch, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    };
    present();
    const int bw = impl.overlay_text.published_size[0];
    const int bh = impl.overlay_text.published_size[1];
    ASSERT_GT(bw, 0);
    ASSERT_GT(bh, 0);

    // Top row first, RGB, for the picture left for review.
    std::vector<std::uint8_t> rgb;
    auto at = [&](int x, int y_from_top) {
        const std::size_t k = (std::size_t(ch - 1 - y_from_top) * std::size_t(cw) + std::size_t(x)) * 4;
        return std::array<int, 3>{rgba[k], rgba[k + 1], rgba[k + 2]};
    };
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            const auto p = at(x, y);
            rgb.insert(rgb.end(), {std::uint8_t(p[0]), std::uint8_t(p[1]), std::uint8_t(p[2])});
        }
    testing::write_png_rgb(std::string(TOLMO_TEST_OUTPUT_DIR) + "/native3d/present_window.png", std::uint32_t(cw),
                           std::uint32_t(ch), rgb);

    const std::array<int, 3> black{0, 0, 0};
    auto in_panel = [&](int x, int y) { return x >= 16 && x < 16 + bw && y >= 16 && y < 16 + bh; };
    int outside_not_black = 0;
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            const bool pillar = x < 160 || x >= 1120;
            if (pillar && !in_panel(x, y) && at(x, y) != black) ++outside_not_black;
        }
    }
    ASSERT_LT(16 + bh, ch);
    EXPECT_EQ(outside_not_black, 0) << "the pillars beside the 960-pixel picture are black";
    EXPECT_EQ(at(1100, 700), (std::array<int, 3>{0, 120, 200})) << "the picture fills x 160..1119";
    EXPECT_NE(at(16, 16), black) << "the panel's corner 16 pixels from the top and the left";
    EXPECT_EQ(at(15, 16), black);
    EXPECT_EQ(at(16, 15), black);
}

}  // namespace
}  // namespace tolmo
