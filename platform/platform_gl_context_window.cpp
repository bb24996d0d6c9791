#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/platform_gl_context.hpp"
#include "platform/sdl_virtual_keys.hpp"

namespace tolmo {
namespace {

constexpr const char* kWindowTitle = "TOLMO Native";
constexpr const char* kVisibleWindowTitle = "TOLMO Native - OpenGL";
// The window data slot that holds the address of the shell's close flag.
constexpr const char* kCloseRequestedData = "close_requested";

// OpenGL queries used to check the context the system gave us.
constexpr unsigned kGlMajorVersion = 0x821B;
constexpr unsigned kGlMinorVersion = 0x821C;
constexpr unsigned kGlContextProfileMask = 0x9126;
constexpr int kGlContextCoreProfileBit = 0x1;
using GlGetIntegerv = void (*)(unsigned, int*);

constexpr std::uint8_t kVirtualKeyShift = 0x10;
constexpr std::uint8_t kVirtualKeyControl = 0x11;
constexpr std::uint8_t kVirtualKeyMenu = 0x12;
constexpr std::uint8_t kVirtualKeyEscape = 0x1B;
constexpr std::uint8_t kVirtualKeyLeftShift = 0xA0;
constexpr std::uint8_t kVirtualKeyRightMenu = 0xA5;

// The message of a failure SDL reported, with SDL's reason.
std::runtime_error sdl_failure(const char* message) {
    const char* reason = SDL_GetError();
    std::string text = message;
    if (reason != nullptr && reason[0] != '\0') {
        text += ": ";
        text += reason;
    }
    return std::runtime_error(text);
}

bool headless_capture_requested() {
    const char* value = std::getenv("TOLMO_HEADLESS_CAPTURE");
    if (value == nullptr) {
        return false;
    }
    // Compared as written: "ON" shows the window.
    return std::strcmp(value, "1") == 0 || std::strcmp(value, "on") == 0 || std::strcmp(value, "true") == 0;
}

}  // namespace

NativeWindowFit native_window_fit(std::int32_t screen_width, std::int32_t screen_height, std::uint32_t width,
                                  std::uint32_t height) {
    NativeWindowFit fit;
    fit.screen_width = std::max(screen_width, 640);
    fit.screen_height = std::max(screen_height, 480);
    fit.width_limit = std::max(640, static_cast<std::int32_t>(static_cast<std::int64_t>(fit.screen_width) * 9 / 10));
    fit.height_limit = static_cast<std::int32_t>(static_cast<std::int64_t>(fit.screen_height) * 9 / 10);

    // A frame that fits keeps its size; one that does not is shrunk with its aspect ratio kept.
    double scale = 1.0;
    if (width > static_cast<std::uint32_t>(fit.width_limit)) {
        scale = std::min(static_cast<double>(fit.width_limit) / width, 1.0);
    }
    if (height > static_cast<std::uint32_t>(fit.height_limit)) {
        scale = std::min(static_cast<double>(fit.height_limit) / height, scale);
    }
    fit.client_width = std::max(static_cast<std::int32_t>(scale * width), 640);
    fit.client_height = std::max(static_cast<std::int32_t>(scale * height), 360);

    const std::int32_t spare_width = fit.screen_width - fit.client_width;
    const std::int32_t spare_height = fit.screen_height - fit.client_height;
    fit.x = spare_width > 1 ? spare_width / 2 : 0;
    fit.y = spare_height > 1 ? spare_height / 2 : 0;
    return fit;
}

void native_track_key_message(std::array<std::uint8_t, 256>& key_down, const SDL_KeyboardEvent& message) {
    if (message.type != SDL_KEYDOWN && message.type != SDL_KEYUP) {
        return;
    }
    const std::uint8_t code = sdl_virtual_key(message.keysym.scancode, message.keysym.sym);
    if (code == 0) {
        return;
    }
    key_down[code] = message.type == SDL_KEYDOWN ? 1 : 0;
    if (code >= kVirtualKeyLeftShift && code <= kVirtualKeyRightMenu) {
        // 0xA0/0xA1 Shift, 0xA2/0xA3 Ctrl, 0xA4/0xA5 Alt: the plain code is held while either side is.
        const std::size_t left = kVirtualKeyLeftShift + ((code - kVirtualKeyLeftShift) & ~1u);
        const std::size_t plain = kVirtualKeyShift + (left - kVirtualKeyLeftShift) / 2;
        key_down[plain] = (key_down[left] | key_down[left + 1]) != 0 ? 1 : 0;
    }
    static_assert(kVirtualKeyShift + 1 == kVirtualKeyControl && kVirtualKeyControl + 1 == kVirtualKeyMenu);
}

void native3d_window_proc(const SDL_Event& event) {
    if (event.type != SDL_WINDOWEVENT || event.window.event != SDL_WINDOWEVENT_CLOSE) {
        return;
    }
    SDL_Window* target = SDL_GetWindowFromID(event.window.windowID);
    if (target == nullptr) {
        return;
    }
    if (auto* flag = static_cast<bool*>(SDL_GetWindowData(target, kCloseRequestedData))) {
        *flag = true;
    }
}

// Construction: the video subsystem and the OpenGL library stand for loading the system's OpenGL.
// Only displays the player can see will do: SDL's off-screen and dummy drivers would give a window
// nobody sees, so without a display construction fails (an SDL_VIDEODRIVER set by the user still
// takes precedence over this choice).
void PlatformGlContext::load_opengl_library() {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
    // The pad is read whichever window has the focus; whether its input counts is the shell's
    // acceptance test, as for the keyboard.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        throw sdl_failure("Native3D OpenGL cannot load libGL.so.1");
    }
    if (SDL_GL_LoadLibrary(nullptr) != 0) {
        std::runtime_error failure = sdl_failure("Native3D OpenGL cannot load libGL.so.1");
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        throw failure;
    }
    opengl_module = true;
}

// The pixel format is chosen when the window is created, so its attributes come first: 8-bit red,
// green and blue without alpha, 24-bit depth without stencil, double-buffered.
void PlatformGlContext::create_hidden_window() {
    // Whatever another part of the program asked of SDL before does not carry over.
    SDL_GL_ResetAttributes();
    const bool format_set =
        SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8) == 0 && SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8) == 0 &&
        SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8) == 0 && SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 0) == 0 &&
        SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24) == 0 && SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0) == 0 &&
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1) == 0;
    if (!format_set) {
        throw sdl_failure("Native3D OpenGL cannot configure WGL pixel format");
    }
    window = SDL_CreateWindow(kWindowTitle, 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (window == nullptr) {
        throw sdl_failure("Native3D OpenGL cannot create hidden WGL window");
    }
    // The window knows the flag, not the object.
    SDL_SetWindowData(window, kCloseRequestedData, &close_requested);
}

// A 4.3 core context, no flags, shared with nothing. A lesser context is refused rather than used:
// the renderer's shaders need 4.3, and the entry-point loader answers for functions a lesser
// context lacks, so the renderer could not tell.
void PlatformGlContext::create_gl_context() {
    const bool attributes_set = SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4) == 0 &&
                                SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3) == 0 &&
                                SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE) == 0 &&
                                SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0) == 0 &&
                                SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0) == 0;
    if (!attributes_set) {
        throw sdl_failure("Native3D OpenGL cannot activate WGL 4.3 context");
    }
    gl_context = SDL_GL_CreateContext(window);
    if (gl_context == nullptr) {
        throw sdl_failure("Native3D OpenGL cannot activate WGL 4.3 context");
    }
    if (SDL_GL_MakeCurrent(window, gl_context) != 0) {
        throw sdl_failure("Native3D OpenGL cannot activate WGL 4.3 context");
    }
    int major = 0;
    int minor = 0;
    int profile = 0;
    if (auto get_integer = reinterpret_cast<GlGetIntegerv>(proc("glGetIntegerv"))) {
        get_integer(kGlMajorVersion, &major);
        get_integer(kGlMinorVersion, &minor);
        get_integer(kGlContextProfileMask, &profile);
    }
    if (major < 4 || (major == 4 && minor < 3) || (profile & kGlContextCoreProfileBit) == 0) {
        throw std::runtime_error("Native3D OpenGL cannot activate WGL 4.3 context");
    }
}

// Without the game controller subsystem there is simply no pad.
void PlatformGlContext::open_game_controller_library() {
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        return;
    }
    xinput_module = true;
    reopen_game_controller();
}

void PlatformGlContext::reopen_game_controller() const {
    if (!xinput_module) {
        return;
    }
    if (game_controller != nullptr) {
        if (SDL_GameControllerGetAttached(game_controller) == SDL_TRUE) {
            return;
        }
        SDL_GameControllerClose(game_controller);
        game_controller = nullptr;
    }
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
        if (SDL_IsGameController(i) == SDL_TRUE) {
            game_controller = SDL_GameControllerOpen(i);
            if (game_controller != nullptr) {
                return;
            }
        }
    }
}

void PlatformGlContext::release_window_and_context() noexcept {
    if (window != nullptr) {
        SDL_SetWindowData(window, kCloseRequestedData, nullptr);
    }
    if (gl_context != nullptr) {
        SDL_GL_MakeCurrent(window, nullptr);
        SDL_GL_DeleteContext(gl_context);
        gl_context = nullptr;
    }
    if (window != nullptr) {
        SDL_DestroyWindow(window);
        window = nullptr;
    }
    if (game_controller != nullptr) {
        SDL_GameControllerClose(game_controller);
        game_controller = nullptr;
    }
    if (xinput_module) {
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        xinput_module = false;
    }
    if (opengl_module) {
        SDL_GL_UnloadLibrary();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        opengl_module = false;
    }
    visible = false;
}

void* PlatformGlContext::proc(const char* name) const {
    if (name == nullptr || gl_context == nullptr) {
        return nullptr;
    }
    return SDL_GL_GetProcAddress(name);
}

void PlatformGlContext::begin_visible(std::uint32_t width, std::uint32_t height) {
    if (window == nullptr || gl_context == nullptr) {
        throw std::runtime_error("Native3D WGL window is not initialized");
    }
    SDL_DisplayMode screen{};
    if (SDL_GetDesktopDisplayMode(0, &screen) != 0) {
        screen.w = 0;
        screen.h = 0;
    }
    const NativeWindowFit fit = native_window_fit(screen.w, screen.h, width, height);

    SDL_SetWindowTitle(window, kVisibleWindowTitle);
    SDL_SetWindowSize(window, fit.client_width, fit.client_height);
    SDL_SetWindowPosition(window, fit.x, fit.y);
    if (!headless_capture_requested()) {
        // With no window manager nothing else raises the window or gives it the keyboard.
        SDL_ShowWindow(window);
        SDL_RaiseWindow(window);
        SDL_SetWindowInputFocus(window);
    }
    focus_latch = true;
    visible = true;
    close_requested = false;

    if (!fullscreen_restored) {
        fullscreen_restored = true;
        if (fullscreen_requested) {
            // Fullscreen on a hidden window only marks it; it is not shown.
            toggle_fullscreen();
        }
    }
    SDL_GL_SetSwapInterval(1);
}

bool PlatformGlContext::pump_visible() {
    if (!visible) {
        return true;
    }
    const std::uint32_t own_id = SDL_GetWindowID(window);
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
        switch (event.type) {
        case SDL_QUIT: close_requested = true; continue;
        case SDL_WINDOWEVENT:
            if (event.window.windowID == own_id && event.window.event == SDL_WINDOWEVENT_CLOSE) {
                close_requested = true;
                continue;
            }
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            if (event.key.windowID == own_id) {
                // Only a fresh press: the repeats of a held ESC must not reopen what the first closed.
                if (event.type == SDL_KEYDOWN && event.key.repeat == 0 &&
                    sdl_virtual_key(event.key.keysym.scancode, event.key.keysym.sym) == kVirtualKeyEscape) {
                    escape_latch = true;
                }
                native_track_key_message(key_down, event.key);
            }
            break;
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_CONTROLLERDEVICEREMOVED: reopen_game_controller(); break;
        default: break;
        }
        native3d_window_proc(event);
    }
    if (close_requested) {
        visible = false;
        return false;
    }
    // Keys released while another window had the focus never reach us, so nothing is kept held.
    if ((SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) == 0) {
        key_down.fill(0);
    }
    return true;
}

void PlatformGlContext::swap_visible(std::uint32_t* swap_us) {
    if (!visible || close_requested) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    if (window != nullptr) {
        SDL_GL_SwapWindow(window);
    }
    if (swap_us != nullptr) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        *swap_us = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    }
}

void PlatformGlContext::toggle_fullscreen() {
    if (window == nullptr) {
        return;
    }
    if (fullscreen) {
        SDL_SetWindowFullscreen(window, 0);
        fullscreen = false;
        return;
    }
    if (SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0) {
        fullscreen = true;
    }
}

std::pair<std::int32_t, std::int32_t> PlatformGlContext::client_size() const {
    if (window == nullptr) {
        return {1, 1};
    }
    int width = 0;
    int height = 0;
    SDL_GL_GetDrawableSize(window, &width, &height);
    return {std::max(width, 1), std::max(height, 1)};
}

void PlatformGlContext::set_status(std::string_view text) {
    if (window == nullptr) {
        return;
    }
    const std::string_view line = text.substr(0, text.find('\n'));
    if (title_line_valid && line == title_line) {
        return;
    }
    title_line.assign(line);
    title_line_valid = true;
    const std::string title = line.empty() ? std::string(kWindowTitle) : std::string(kWindowTitle) + " | " + title_line;
    SDL_SetWindowTitle(window, title.c_str());
}

}  // namespace tolmo
