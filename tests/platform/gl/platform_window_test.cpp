/*
 * Exercises the shell's window against a real X display. Construction leaves a hidden OpenGL
 * 4.3-or-later core context current. begin_visible sizes, centres, titles and shows the window, or
 * keeps it hidden for headless capture. pump_visible reports a close once and swap_visible stops
 * after it. set_status writes the title. The WindowTest helpers read the X window's own state
 * (mapped, title, attributes, position) to check what the shell reports. Several tests change
 * DISPLAY, TOLMO_HEADLESS_CAPTURE or the settings file, so each builds its own PlatformGlContext
 * after the change.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gl/window_test_support.hpp"
#include "support/error_text.hpp"
#include "support/png_writer.hpp"

// Weak declaration: it resolves to null when the leak sanitizer runtime is not linked, which
// ConstructionsLeakNothing tests before calling it.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace tolmo {
namespace {

// GL enums for use with functions fetched through gl(); no GL header is included.
constexpr unsigned kGlColorBufferBit = 0x4000;
constexpr unsigned kGlMajorVersion = 0x821B;
constexpr unsigned kGlMinorVersion = 0x821C;
constexpr unsigned kGlContextProfileMask = 0x9126;

// Looks up a GL entry point by name through the shell and casts it to the function type F; callers
// check for null before calling.
template <class F>
F gl(const PlatformGlContext& shell, const char* name) {
    return reinterpret_cast<F>(shell.proc(name));
}

class PlatformWindow : public testing::WindowTest {};

TEST_F(PlatformWindow, ConstructionLeavesAHidden43CoreContextCurrent) {
    PlatformGlContext shell;
    auto get_integer = gl<void (*)(unsigned, int*)>(shell, "glGetIntegerv");
    ASSERT_NE(get_integer, nullptr);
    int major = 0, minor = 0, profile = 0;
    get_integer(kGlMajorVersion, &major);
    get_integer(kGlMinorVersion, &minor);
    get_integer(kGlContextProfileMask, &profile);
    EXPECT_EQ(major, 4);
    EXPECT_GE(minor, 3);
    // The lowest bit of the profile mask marks the core profile.
    EXPECT_EQ(profile & 1, 1) << "core profile";
    EXPECT_EQ(SDL_GL_GetCurrentContext(), shell.gl_context);

    EXPECT_FALSE(mapped(shell));
    EXPECT_EQ(title(shell), "TOLMO Native");
    EXPECT_FALSE(shell.visible);
    // focus_latch starts set, so input is held back from construction on.
    EXPECT_TRUE(shell.focus_latch);
    EXPECT_TRUE(shell.pump_visible()) << "before begin_visible the pump does nothing";
    EXPECT_EQ(shell.input_mask(), 0u);
}

TEST_F(PlatformWindow, BeginVisibleSizesCentresTitlesAndShows) {
    PlatformGlContext shell;
    shell.begin_visible(1280, 720);
    EXPECT_TRUE(shell.visible);
    EXPECT_TRUE(shell.focus_latch);
    EXPECT_EQ(shell.client_size(), (std::pair<std::int32_t, std::int32_t>{1280, 720}));
    int drawable_width = 0, drawable_height = 0;
    SDL_GL_GetDrawableSize(shell.window, &drawable_width, &drawable_height);
    EXPECT_EQ(drawable_width, 1280);
    EXPECT_EQ(drawable_height, 720);

    const XWindowAttributes a = attributes(shell);
    EXPECT_EQ(a.width, 1280);
    EXPECT_EQ(a.height, 720);
    EXPECT_EQ(a.map_state, IsViewable);
    // 1280x720 at (320, 180) is centred on a 1920x1080 screen: (1920 - 1280) / 2 = 320 and (1080 -
    // 720) / 2 = 180.
    EXPECT_EQ(position(shell), (std::pair<int, int>{320, 180}));
    EXPECT_EQ(title(shell), "TOLMO Native - OpenGL");
    EXPECT_TRUE(wait_for_input(shell)) << "the shown window gets the keyboard";

    // A request larger than the screen allows is shrunk with its aspect kept.
    shell.begin_visible(3840, 2160);
    // 3840x2160 shrinks to 1728x972, which is 0.9 of 1920 and 1080 and keeps 16:9. Centring gives
    // (1920 - 1728) / 2 = 96 and (1080 - 972) / 2 = 54.
    EXPECT_EQ(shell.client_size(), (std::pair<std::int32_t, std::int32_t>{1728, 972}));
    EXPECT_EQ(position(shell), (std::pair<int, int>{96, 54}));
}

TEST_F(PlatformWindow, AClearedAndSwappedFrameFillsTheWindow) {
    PlatformGlContext shell;
    shell.begin_visible(1280, 720);
    auto clear_colour = gl<void (*)(float, float, float, float)>(shell, "glClearColor");
    auto clear = gl<void (*)(unsigned)>(shell, "glClear");
    auto finish = gl<void (*)()>(shell, "glFinish");
    ASSERT_TRUE(clear_colour && clear && finish);

    // A sentinel that stays 0xFFFFFFFF unless a swap reports its duration.
    std::uint32_t swap_us = 0xFFFFFFFF;
    for (int frame = 0; frame < 2; ++frame) {  // the first swap also settles the drawable's size
        clear_colour(0.2f, 0.4f, 0.6f, 1.0f);
        clear(kGlColorBufferBit);
        // glFinish completes the clear before the frame is swapped.
        finish();
        shell.swap_visible(&swap_us);
        shell.pump_visible();
    }
    EXPECT_NE(swap_us, 0xFFFFFFFFu) << "the swap's duration is reported";

    // XSync makes the X server finish pending requests before the pixels are read back.
    XSync(display_, False);
    XImage* image = XGetImage(display_, x_window(shell), 0, 0, 1280, 720, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    std::vector<std::uint8_t> rgb;
    rgb.reserve(1280 * 720 * 3);
    std::size_t other_colour = 0;
    for (int y = 0; y < 720; ++y) {
        for (int x = 0; x < 1280; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            // Takes red, green and blue from bits 16, 8 and 0 of each pixel value.
            const std::uint8_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            rgb.insert(rgb.end(), {r, g, b});
            // The clear colour 0.2, 0.4, 0.6 times 255 gives 51, 102, 153; every other pixel is
            // counted.
            other_colour += (r != 51 || g != 102 || b != 153) ? 1 : 0;
        }
    }
    XDestroyImage(image);
    // The read-back frame is saved as a PNG in the test output directory whatever the result.
    testing::write_png_rgb(std::string(TOLMO_TEST_OUTPUT_DIR) + "/platform_window_cleared_1280x720.png", 1280, 720,
                           rgb);
    EXPECT_EQ(other_colour, 0u) << "every pixel of the window is the clear colour (51, 102, 153)";
}

// The title is "TOLMO Native | " plus the status's first line, rewritten only when that line
// changes; an empty first line leaves just "TOLMO Native".
TEST_F(PlatformWindow, TheStatusLineGoesIntoTheTitleWhenItChanges) {
    PlatformGlContext shell;
    shell.begin_visible(1280, 720);
    shell.set_status("Native3D | 16:9 | MSAA 4x\nframe 12 | 60.0 fps");
    EXPECT_EQ(title(shell), "TOLMO Native | Native3D | 16:9 | MSAA 4x");

    // A marker title shows whether the next set_status touches the title.
    SDL_SetWindowTitle(shell.window, "mark");
    shell.set_status("Native3D | 16:9 | MSAA 4x\nframe 13 | 59.9 fps");
    EXPECT_EQ(title(shell), "mark") << "the same first line leaves the title alone";

    shell.set_status("Retail | 4:3");
    EXPECT_EQ(title(shell), "TOLMO Native | Retail | 4:3");
    shell.set_status("\nframe 14");
    EXPECT_EQ(title(shell), "TOLMO Native");
}

struct HeadlessCase {
    const char* value;
    bool fullscreen_saved;
    bool shown;
};

// Only the exact lowercase values on, 1 and true keep the window unmapped, even with fullscreen
// saved, while ON, TRUE and 0 show it. A hidden window still has its size, but it accepts no input
// and keeps focus_latch set.
TEST_F(PlatformWindow, HeadlessCaptureKeepsTheWindowHidden) {
    const std::vector<HeadlessCase> cases = {
        {.value = "on", .fullscreen_saved = false, .shown = false},
        {.value = "1", .fullscreen_saved = false, .shown = false},
        {.value = "true", .fullscreen_saved = false, .shown = false},
        {.value = "on", .fullscreen_saved = true, .shown = false},
        {.value = "ON", .fullscreen_saved = false, .shown = true},
        {.value = "TRUE", .fullscreen_saved = false, .shown = true},
        {.value = "0", .fullscreen_saved = false, .shown = true},
    };
    // write() then fills the settings file the shell reads at construction, so each case can save
    // fullscreen or not.
    use_settings_file();
    for (const HeadlessCase& c : cases) {
        const std::string label = std::string(c.value) + (c.fullscreen_saved ? " with fullscreen saved" : "");
        write(c.fullscreen_saved ? "[graphics]\nFullscreen=true\n" : "");
        ::setenv("TOLMO_HEADLESS_CAPTURE", c.value, 1);
        PlatformGlContext shell;
        shell.begin_visible(1280, 720);
        // Twenty pumps give the window time to be mapped if it is going to be.
        for (int i = 0; i < 20; ++i) {
            shell.pump_visible();
        }
        EXPECT_EQ(mapped(shell), c.shown) << label;
        EXPECT_EQ(title(shell), "TOLMO Native - OpenGL") << label;
        if (!c.shown) {
            EXPECT_EQ(shell.client_size(), (std::pair<std::int32_t, std::int32_t>{1280, 720})) << label;
            EXPECT_FALSE(shell.platform_accepts_input()) << label;
            EXPECT_EQ(shell.input_mask(), 0u) << label;
            EXPECT_EQ(shell.platform_menu_input(), FrontendMenuInput{}) << label;
            EXPECT_TRUE(shell.focus_latch) << label;
        }
    }
}

// Fullscreen=true in the settings sets fullscreen_requested at construction. The first
// begin_visible restores it as desktop fullscreen; a later begin_visible does not, so a toggle off
// stays off.
TEST_F(PlatformWindow, TheSavedFullscreenIsRestoredOnceAndToggles) {
    use_settings_file();
    write("[graphics]\nFullscreen=true\n");
    PlatformGlContext shell;
    ASSERT_TRUE(shell.fullscreen_requested);
    shell.begin_visible(1280, 720);
    EXPECT_TRUE(shell.fullscreen_restored);
    EXPECT_TRUE(shell.fullscreen);
    EXPECT_EQ(SDL_GetWindowFlags(shell.window) & SDL_WINDOW_FULLSCREEN_DESKTOP, SDL_WINDOW_FULLSCREEN_DESKTOP);
    EXPECT_TRUE(mapped(shell));

    shell.toggle_fullscreen();
    EXPECT_FALSE(shell.fullscreen);
    EXPECT_EQ(SDL_GetWindowFlags(shell.window) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);

    // A second begin_visible (after a close) does not restore it again.
    shell.begin_visible(1280, 720);
    EXPECT_FALSE(shell.fullscreen);
    shell.toggle_fullscreen();
    EXPECT_TRUE(shell.fullscreen);
}

// For either kind of close, pump_visible returns false once and true after it, and visible is
// cleared. Swaps are skipped, the mask is empty and the window stays mapped, until begin_visible
// brings swaps back.
TEST_F(PlatformWindow, ACloseEndsThePollOnceAndStopsTheSwaps) {
    const std::vector<std::string> kinds = {"window manager close", "quit event"};
    for (const std::string& kind : kinds) {
        PlatformGlContext shell;
        shell.begin_visible(1280, 720);
        ASSERT_TRUE(wait_for_input(shell)) << kind;
        if (kind == "quit event") {
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
        } else {
            send_close(shell);
        }
        ASSERT_TRUE(testing::poll_until([&] { return !shell.pump_visible(); })) << kind;
        EXPECT_FALSE(shell.visible) << kind;
        EXPECT_TRUE(shell.pump_visible()) << kind;
        EXPECT_TRUE(shell.pump_visible()) << kind;
        std::uint32_t swap_us = 12345;
        shell.swap_visible(&swap_us);
        // swap_us keeps 12345 because no swap ran to report a duration.
        EXPECT_EQ(swap_us, 12345u) << kind << ": no swap after a close";
        EXPECT_EQ(shell.input_mask(), 0u) << kind;
        EXPECT_TRUE(mapped(shell)) << kind << ": the window is neither hidden nor destroyed";

        // Begun again, it is shown and polled again.
        shell.begin_visible(1280, 720);
        EXPECT_TRUE(shell.pump_visible()) << kind;
        shell.swap_visible(&swap_us);
        EXPECT_NE(swap_us, 12345u) << kind;
    }
}

// With the keyboard gone, platform_accepts_input and input_mask each set focus_latch again after
// the test clears it. A menu poll returns nothing and drops a pending escape_latch.
TEST_F(PlatformWindow, AWindowWithoutTheKeyboardTakesNoInput) {
    const std::vector<std::string> cases = {"minimised", "unmapped", "another window has the keyboard"};
    for (const std::string& c : cases) {
        PlatformGlContext shell;
        shell.begin_visible(1280, 720);
        ASSERT_TRUE(wait_for_input(shell)) << c;
        shell.key_down['W'] = 1;  // held when the window lost the keyboard
        if (c == "minimised") {
            mark_minimised(shell);
            EXPECT_TRUE(
                testing::poll_until([&] { return (SDL_GetWindowFlags(shell.window) & SDL_WINDOW_MINIMIZED) != 0; },
                                    [&] { shell.pump_visible(); }))
                << c;
        } else if (c == "unmapped") {
            XUnmapWindow(display_, x_window(shell));
            XSync(display_, False);
            EXPECT_TRUE(
                testing::poll_until([&] { return !shell.platform_accepts_input(); }, [&] { shell.pump_visible(); }))
                << c;
        } else {
            focus_other_window();
            EXPECT_TRUE(testing::poll_until([&] { return shell.key_down['W'] == 0; }, [&] { shell.pump_visible(); }))
                << c << ": the pump forgets the keys of a window in the background";
        }
        // Cleared by hand so that each of the next calls has to set it itself.
        shell.focus_latch = false;
        EXPECT_FALSE(shell.platform_accepts_input()) << c;
        EXPECT_TRUE(shell.focus_latch) << c;
        shell.focus_latch = false;
        EXPECT_EQ(shell.input_mask(), 0u) << c;
        EXPECT_TRUE(shell.focus_latch) << c;
        shell.escape_latch = true;
        EXPECT_EQ(shell.platform_menu_input(), FrontendMenuInput{}) << c;
        EXPECT_FALSE(shell.escape_latch) << c << ": an ESC from the background is dropped";
    }
}

// With DISPLAY and WAYLAND_DISPLAY unset, the constructor throws a message that begins with the
// libGL load failure; rfind at 0 checks that prefix.
TEST_F(PlatformWindow, WithoutADisplayConstructionFailsWithTheFirstMessage) {
    const std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const std::string failure = testing::error_text<std::runtime_error>([] { PlatformGlContext shell; });
    ::setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(failure.rfind("Native3D OpenGL cannot load libGL.so.1: ", 0), 0u) << failure;

    // The display back, the next construction works.
    PlatformGlContext shell;
    EXPECT_NE(shell.gl_context, nullptr);
}

// Twenty shells are built, every fifth one shown, pumped and swapped, plus one construction that
// fails without DISPLAY. The leak check afterwards must find nothing, and the test skips when the
// leak checker is absent.
TEST_F(PlatformWindow, ConstructionsLeakNothing) {
    for (int i = 0; i < 20; ++i) {
        PlatformGlContext shell;
        if (i % 5 == 0) {
            shell.begin_visible(640, 360);
            shell.pump_visible();
            shell.swap_visible(nullptr);
        }
    }
    const std::string display = std::getenv("DISPLAY");
    ::unsetenv("DISPLAY");
    EXPECT_THROW(PlatformGlContext{}, std::runtime_error);
    ::setenv("DISPLAY", display.c_str(), 1);
    if (__lsan_do_recoverable_leak_check == nullptr) {
        GTEST_SKIP() << "built without the leak checker";
    }
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}

TEST_F(PlatformWindow, BeginVisibleWithoutAWindowFails) {
    PlatformGlContext shell;
    SDL_Window* window = shell.window;
    shell.window = nullptr;
    // With the window nulled, begin_visible throws this message, client_size falls back to 1x1,
    // and set_status and toggle_fullscreen change nothing.
    EXPECT_EQ(testing::error_text<std::runtime_error>([&] { shell.begin_visible(1280, 720); }),
              "Native3D WGL window is not initialized");
    EXPECT_EQ(shell.client_size(), (std::pair<std::int32_t, std::int32_t>{1, 1}));
    shell.set_status("no window");
    shell.toggle_fullscreen();
    EXPECT_FALSE(shell.fullscreen);
    // The real window is put back before the shell goes out of scope.
    shell.window = window;
}

}  // namespace
}  // namespace tolmo
