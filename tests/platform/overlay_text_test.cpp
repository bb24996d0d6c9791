/*
 * Tests for the renderer that turns overlay text into an RGBA panel bitmap. rasterize sets the
 * font, inset and line height from the output height, sizes the panel, paints border, panel and
 * text, and skips the redraw when text and size repeat. render drives a shared_future task: the
 * owner starts one task at a time, and a later render collects it, copies its pixels into the
 * published fields and starts the newer text. The tests set task, pending_text and pending_size
 * directly to walk that state machine step by step, and the last test writes a blended PNG to look
 * at.
 */
#include "platform/native_overlay_bitmap_renderer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/png_writer.hpp"

namespace tolmo {
namespace {

struct Pixel {
    std::uint8_t r, g, b, a;
    bool operator==(const Pixel&) const = default;
};

// Pixels are row-major RGBA, so (x, y) starts at (y * panel width + x) * 4; with width 220, (2, 1)
// reads bytes 888 to 891. Nothing checks bounds, so callers keep x and y inside panel_size.
Pixel pixel_at(const NativeOverlayBitmapRenderer& overlay, std::int32_t x, std::int32_t y) {
    const std::size_t at = (static_cast<std::size_t>(y) * overlay.panel_size[0] + x) * 4;
    return {overlay.pixels[at], overlay.pixels[at + 1], overlay.pixels[at + 2], overlay.pixels[at + 3]};
}

struct LayoutCase {
    std::uint32_t height;
    std::int32_t font_px, line_height, inset;
};

TEST(OverlayText, FontLineAndInsetFollowTheOutputHeight) {
    // The font stays at 16 px from 720 up to 864 rows, steps to 17 at 971 and 18 at 972, and stops
    // at 28 px, as 2160 and 4320 give the same layout.
    const std::vector<LayoutCase> cases = {
        {720, 16, 21, 8}, {863, 16, 21, 8},   {864, 16, 21, 8},   {971, 17, 22, 8},
        {972, 18, 23, 9}, {1080, 20, 25, 10}, {2160, 28, 33, 14}, {4320, 28, 33, 14},
    };
    for (const LayoutCase& c : cases) {
        NativeOverlayBitmapRenderer overlay;
        overlay.rasterize("x", 3840, c.height);
        EXPECT_EQ(overlay.font_px, c.font_px) << c.height;
        // One line makes the panel one line height plus an inset above and below, for example 21 +
        // 2 * 8 = 37 at 720 rows.
        EXPECT_EQ(overlay.panel_size[1], c.line_height + 2 * c.inset) << c.height;
        overlay.rasterize("x\ny\nz", 3840, c.height);
        EXPECT_EQ(overlay.panel_size[1], 3 * c.line_height + 2 * c.inset) << c.height;
        // A line of 100 columns is 3/5 of the font size per column plus the two insets.
        const std::string wide(100, 'w');
        overlay.rasterize(wide, 3840, c.height);
        EXPECT_EQ(overlay.panel_size[0], 2 * c.inset + 100 * c.font_px * 3 / 5) << c.height;
    }
}

struct PanelCase {
    const char* name;
    std::string text;
    std::uint32_t width, height;
    std::int32_t panel_width, panel_height;
};

TEST(OverlayText, PanelSize) {
    // At 720 rows ten columns are 8 + 10 * 16 * 3 / 5 + 8 = 112. The trailing line feed gives 2 *
    // 21 + 16 = 58. At 1080 rows sixty columns are 60 * 20 * 3 / 5 + 20 = 740 and three lines are
    // 3 * 25 + 20 = 95. At 640 wide the clamp is 640 - 32 = 608.
    const std::vector<PanelCase> cases = {
        {"ten columns at 16 px measure 112 and are widened to 220", "0123456789", 1280, 720, 220, 37},
        {"an output narrower than the minimum still gets 220", "0123456789", 200, 720, 220, 37},
        {"a long line stops 32 pixels short of the output width", std::string(200, 'a'), 640, 720, 608, 37},
        {"a text ending in a line feed has one more, empty line", "60 fps\n", 1280, 720, 220, 58},
        {"the widest line sets the width", "ab\n" + std::string(60, 'c') + "\nd", 1920, 1080, 740, 95},
    };
    for (const PanelCase& c : cases) {
        NativeOverlayBitmapRenderer overlay;
        overlay.rasterize(c.text, c.width, c.height);
        EXPECT_EQ(overlay.panel_size[0], c.panel_width) << c.name;
        EXPECT_EQ(overlay.panel_size[1], c.panel_height) << c.name;
        EXPECT_EQ(overlay.pixels.size(), static_cast<std::size_t>(c.panel_width) * c.panel_height * 4) << c.name;
    }
}

TEST(OverlayText, ColoursAndAlpha) {
    NativeOverlayBitmapRenderer overlay;
    overlay.rasterize("MENU\n# 0123456789 #", 1920, 1080);
    const auto [width, height] = overlay.panel_size;
    ASSERT_GT(width, 0);

    // Both corners are border colour, so the border runs round the whole edge. One pixel further
    // in is the translucent panel.
    EXPECT_EQ(pixel_at(overlay, 0, 0), (Pixel{70, 78, 92, 255})) << "border";
    EXPECT_EQ(pixel_at(overlay, width - 1, height - 1), (Pixel{70, 78, 92, 255})) << "border";
    EXPECT_EQ(pixel_at(overlay, width - 2, height - 2), (Pixel{16, 18, 22, 218})) << "panel";

    bool text_colour_seen = false;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const Pixel p = pixel_at(overlay, x, y);
            // Panel pixels are the only dark ones and the only ones with alpha 218. Border, text
            // and any blend of text into the panel must stay fully opaque.
            const bool dark = p.r <= 30 && p.g <= 32 && p.b <= 36;
            ASSERT_EQ(p.a, dark ? 218 : 255) << x << "," << y;
            text_colour_seen = text_colour_seen || p == Pixel{240, 243, 248, 255};
        }
    }
    EXPECT_TRUE(text_colour_seen) << "the strokes of the text are drawn in the text colour";
    // Nothing of the text lands outside the inset: the rows between border and text are panel.
    for (std::int32_t x = 1; x < width - 1; ++x) {
        EXPECT_EQ(pixel_at(overlay, x, 1), (Pixel{16, 18, 22, 218})) << x;
    }
}

TEST(OverlayText, SameTextAndSizeIsNotDrawnAgain) {
    NativeOverlayBitmapRenderer overlay;
    overlay.rasterize("60 fps", 1280, 720);
    ASSERT_FALSE(overlay.pixels.empty());
    // pixels[0] is a border pixel, whose red value is 70 after any real drawing, so the value 1
    // surviving proves the redraw was skipped.
    overlay.pixels[0] = 1;  // a mark that a new drawing would overwrite

    overlay.rasterize("60 fps", 1280, 720);
    EXPECT_EQ(overlay.pixels[0], 1) << "cached";

    overlay.rasterize("60 fps", 1280, 1080);
    EXPECT_EQ(overlay.pixels[0], 70) << "another height draws again";
    EXPECT_EQ(overlay.font_px, 20);

    overlay.pixels[0] = 1;
    // Empty text clears the panel and drops the cache, so the next non-empty text is drawn even if
    // it matches the text before the empty one.
    overlay.rasterize("", 1280, 1080);
    EXPECT_EQ(overlay.panel_size, (std::array<std::int32_t, 2>{0, 0}));
    EXPECT_TRUE(overlay.pixels.empty());
    EXPECT_FALSE(overlay.cache_valid);
    overlay.rasterize("60 fps", 1280, 1080);
    EXPECT_EQ(overlay.pixels[0], 70) << "after an empty text the same text is drawn again";
}

TEST(OverlayText, DrawingObjectsAreKeptWhileThePanelFits) {
    NativeOverlayBitmapRenderer overlay;
    overlay.rasterize("59 fps", 1280, 720);
    const std::array<std::int32_t, 2> first_capacity = overlay.capacity;
    // Capacity is the panel plus slack of 256 columns and 64 rows, so small growth keeps the same
    // drawing objects.
    EXPECT_EQ(first_capacity, (std::array<std::int32_t, 2>{220 + 256, 37 + 64}));

    overlay.rasterize("frame 123456 | 60 fps", 1280, 720);
    EXPECT_EQ(overlay.capacity, first_capacity) << "a slightly longer line fits the slack";

    overlay.rasterize(std::string(80, 'x'), 1280, 720);
    // 80 columns at 16 px measure 8 + 768 + 8 = 784, which passes the old 476 columns, so capacity
    // grows to 784 + 256 = 1040.
    EXPECT_EQ(overlay.capacity, (std::array<std::int32_t, 2>{16 + 80 * 16 * 3 / 5 + 256, 37 + 64}));

    overlay.rasterize("59 fps", 1280, 1080);
    EXPECT_EQ(overlay.font_px, 20) << "a new font size makes new objects, the capacity never shrinks";
    EXPECT_EQ(overlay.capacity[0], 16 + 80 * 16 * 3 / 5 + 256);

    // release resets the drawing objects' capacity and font size but keeps the last bitmap.
    overlay.release();
    EXPECT_EQ(overlay.capacity, (std::array<std::int32_t, 2>{0, 0}));
    EXPECT_EQ(overlay.font_px, 0);
    EXPECT_FALSE(overlay.pixels.empty()) << "the pixels stay";
}

// The owner's side is a state machine around the task; a task that the test controls shows each
// step without depending on how fast a real one runs.
TEST(OverlayText, OneTaskAtATimeAndANewerTextAfterCollection) {
    NativeOverlayBitmapRenderer overlay;
    std::promise<void> running;
    // This promise stands for a running task. Its future is shared so that the owner can poll it
    // without consuming it.
    overlay.task = running.get_future().share();
    overlay.pending_text = "first";
    overlay.pending_size = {1280, 720};

    overlay.render("second", 1280, 720);
    EXPECT_EQ(overlay.pending_text, "first") << "no second task while one runs";
    EXPECT_TRUE(overlay.published_pixels.empty());

    // The task finishes its drawing of the first text.
    overlay.rasterize("first", 1280, 720);
    const std::vector<std::uint8_t> first_pixels = overlay.pixels;
    running.set_value();

    // This call both collects the finished task and starts the pending newer text, in that order.
    overlay.render("second", 1280, 720);
    EXPECT_EQ(overlay.published_pixels, first_pixels) << "the collected task's text is shown";
    EXPECT_EQ(overlay.published_size, (std::array<std::int32_t, 2>{220, 37}));
    EXPECT_EQ(overlay.pending_text, "second") << "the newer text starts at once";
    ASSERT_TRUE(overlay.task.valid());
    // Waiting here lets the next render collect the "second" task. Because its text and size match
    // what was drawn, it starts nothing and leaves task empty.
    overlay.task.wait();

    overlay.render("second", 1280, 720);
    EXPECT_FALSE(overlay.task.valid()) << "same text and size: nothing new starts";
    NativeOverlayBitmapRenderer reference;
    reference.rasterize("second", 1280, 720);
    EXPECT_EQ(overlay.published_pixels, reference.pixels);
}

TEST(OverlayText, AFailureInsideTheTaskIsRethrownAtEveryLaterCall) {
    NativeOverlayBitmapRenderer overlay;
    std::promise<void> failed;
    // The shared future keeps the stored exception. Every render that checks the still-assigned
    // task rethrows it and never moves on to the new text.
    failed.set_exception(std::make_exception_ptr(std::runtime_error("out of memory")));
    overlay.task = failed.get_future().share();
    overlay.pending_text = "first";
    overlay.pending_size = {1280, 720};

    EXPECT_THROW(overlay.render("second", 1280, 720), std::runtime_error);
    EXPECT_THROW(overlay.render("second", 1280, 720), std::runtime_error);
    EXPECT_EQ(overlay.pending_text, "first");
}

TEST(OverlayText, RenderPublishesFromAWorkerThread) {
    NativeOverlayBitmapRenderer overlay;
    const std::string text = "Native3D | 1920x1080\nframe 100 | 60.0 fps";
    // The deadline bounds the polling. Each render both checks and, once the task is done,
    // collects it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    overlay.render(text, 1920, 1080);
    EXPECT_TRUE(overlay.published_pixels.empty()) << "render does not wait for the task";
    while (overlay.published_pixels.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        overlay.render(text, 1920, 1080);
    }
    NativeOverlayBitmapRenderer reference;
    reference.rasterize(text, 1920, 1080);
    // Publishing from the worker gives the same size and bytes as a direct rasterize of the same
    // text.
    EXPECT_EQ(overlay.published_size, reference.panel_size);
    EXPECT_EQ(overlay.published_pixels, reference.pixels);

    // A running task at destruction is waited for.
    overlay.render("another text", 1920, 1080);
}

TEST(OverlayText, TwelveLinePanelAt1080AsPicture) {
    const std::string text =
        "TOLMO OPTIONS\n"
        "Renderer        < Native3D >\n"
        "Aspect          < 16:9 >\n"
        "Anti-aliasing   < MSAA 4x + SMAA >\n"
        "Lighting        < On >\n"
        "Reflections     < Custom >\n"
        "Shadows         < Off >\n"
        "Draw distance   < balanced >\n"
        "Car detail      < High >\n"
        "Controls        ButtonCount 6\n"
        "Pad: XInput Controller\n"
        "frame 123456 | 59.94 fps | swap 412 us";
    NativeOverlayBitmapRenderer overlay;
    overlay.rasterize(text, 1920, 1080);
    const auto [width, height] = overlay.panel_size;
    // Twelve lines at 1080 rows: 12 * 25 + 2 * 10 = 320.
    EXPECT_EQ(height, 12 * 25 + 2 * 10);

    // Shown over a mid-grey picture, as the renderer blends it.
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < overlay.pixels.size(); i += 4) {
        const unsigned a = overlay.pixels[i + 3];
        for (int c = 0; c < 3; ++c) {
            // Each channel is blended as colour * a + 128 * (255 - a), divided by 255 with
            // truncation. The panel red of 16 at alpha 218 becomes (3488 + 4736) / 255 = 32.
            rgb.push_back(static_cast<std::uint8_t>((overlay.pixels[i + c] * a + 128 * (255 - a)) / 255));
        }
    }
    // Output goes under the build's test output directory for a person to inspect; nothing is
    // asserted on the picture.
    testing::write_png_rgb(std::string(TOLMO_TEST_OUTPUT_DIR) + "/overlay_text_12_lines_1080.png",
                           static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), rgb);
}

}  // namespace
}  // namespace tolmo
