#pragma once

// What the window tests need besides the shell: an X connection of their own (to see the window as
// the X server sees it and to act as a window manager would), key presses through XTEST, and
// polling with a deadline, since the X server answers asynchronously.

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_gl_context.hpp"
#include "platform/shell_settings_fixture.hpp"

namespace tolmo::testing {

// Repeats `step` until `done` holds or five seconds have passed; true when it held.
inline bool poll_until(
    const std::function<bool()>& done, const std::function<void()>& step = [] {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs the XTEST helper: "+KEYSYM" presses, "-KEYSYM" releases, "wait:MS" pauses.
inline void xtest_keys(const std::vector<std::string>& steps) {
    std::string command = std::string(TOLMO_BIN_DIR) + "/tolmo-xtest-keys";
    for (const std::string& step : steps) {
        command += " '" + step + "'";
    }
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class WindowTest : public ShellSettingsFixture {
protected:
    void SetUp() override {
        ShellSettingsFixture::SetUp();
        ::unsetenv("TOLMO_HEADLESS_CAPTURE");
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr) << "these tests run under a virtual display";
    }
    void TearDown() override {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
        ::unsetenv("TOLMO_HEADLESS_CAPTURE");
        ShellSettingsFixture::TearDown();
    }

    static ::Window x_window(const PlatformGlContext& shell) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(shell.window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
            return 0;
        }
        return info.info.x11.window;
    }

    XWindowAttributes attributes(const PlatformGlContext& shell) const {
        XSync(display_, False);
        XWindowAttributes a{};
        XGetWindowAttributes(display_, x_window(shell), &a);
        return a;
    }
    bool mapped(const PlatformGlContext& shell) const { return attributes(shell).map_state == IsViewable; }

    std::string title(const PlatformGlContext& shell) const {
        char* name = nullptr;
        XSync(display_, False);
        if (XFetchName(display_, x_window(shell), &name) == 0 || name == nullptr) {
            return "(none)";
        }
        std::string text = name;
        XFree(name);
        return text;
    }

    // The window's top-left corner on the screen.
    std::pair<int, int> position(const PlatformGlContext& shell) const {
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(display_, x_window(shell), DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return {x, y};
    }

    // Pumps until the window has the keyboard and input counts; then one poll with nothing held
    // ends the hold-back that showing the window starts.
    static bool wait_for_input(PlatformGlContext& shell) {
        const bool accepted = poll_until([&] { return shell.platform_accepts_input(); }, [&] { shell.pump_visible(); });
        shell.platform_menu_input();
        return accepted && !shell.focus_latch;
    }

    // What a window manager does to minimise a window: it marks it hidden in _NET_WM_STATE.
    void mark_minimised(const PlatformGlContext& shell) const {
        const Atom state = XInternAtom(display_, "_NET_WM_STATE", False);
        const Atom hidden = XInternAtom(display_, "_NET_WM_STATE_HIDDEN", False);
        XChangeProperty(display_, x_window(shell), state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&hidden), 1);
        XSync(display_, False);
    }

    // What a window manager sends when the user closes the window.
    void send_close(const PlatformGlContext& shell) const {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = x_window(shell);
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, x_window(shell), False, NoEventMask, &event);
        XSync(display_, False);
    }

    // Another application's window taking the keyboard.
    ::Window focus_other_window() const {
        const ::Window other = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 50, 50, 0, 0, 0);
        XMapRaised(display_, other);
        XSync(display_, False);
        poll_until([&] {
            XWindowAttributes a{};
            XGetWindowAttributes(display_, other, &a);
            return a.map_state == IsViewable;
        });
        XSetInputFocus(display_, other, RevertToParent, CurrentTime);
        XSync(display_, False);
        return other;
    }

    Display* display_ = nullptr;
};

}  // namespace tolmo::testing
