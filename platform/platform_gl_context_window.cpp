#include "platform/platform_gl_context.hpp"

#include <SDL.h>

#include <stdexcept>
#include <string>

namespace tolmo {

namespace {

constexpr int kGlMajorVersion = 0x821B;  // GL_MAJOR_VERSION
constexpr int kGlMinorVersion = 0x821C;  // GL_MINOR_VERSION
constexpr int kGlContextProfileMask = 0x9126;  // GL_CONTEXT_PROFILE_MASK
constexpr int kGlContextCoreProfileBit = 0x1;

using GetIntegervFn = void (*)(unsigned int, int*);

std::runtime_error sdl_failure(const char* text) {
    return std::runtime_error(std::string(text) + ": " + SDL_GetError());
}

}  // namespace

void PlatformGlContext::open_window_and_context() {
    try {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw sdl_failure("Native3D OpenGL cannot load libGL.so.1");
        video_initialised_ = true;
        if (SDL_GL_LoadLibrary(nullptr) != 0) throw sdl_failure("Native3D OpenGL cannot load libGL.so.1");
        gl_library_loaded_ = true;

        SDL_GL_ResetAttributes();
        SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
        SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
        SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
        SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 0);
        SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
        SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);

        window_ = SDL_CreateWindow("TOLMO Native", 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (window_ == nullptr) throw sdl_failure("Native3D OpenGL cannot create hidden WGL window");

        gl_context_ = SDL_GL_CreateContext(window_);
        if (gl_context_ == nullptr) throw sdl_failure("Native3D OpenGL cannot activate WGL 4.3 context");
        if (SDL_GL_MakeCurrent(window_, gl_context_) != 0)
            throw sdl_failure("Native3D OpenGL cannot activate WGL 4.3 context");

        // GLX resolves every name, so the context's own version is the only proof that the 4.3 core
        // entry points exist. A lesser context is refused rather than used.
        auto get_integerv = reinterpret_cast<GetIntegervFn>(SDL_GL_GetProcAddress("glGetIntegerv"));
        int major = 0, minor = 0, profile = 0;
        if (get_integerv != nullptr) {
            get_integerv(kGlMajorVersion, &major);
            get_integerv(kGlMinorVersion, &minor);
            get_integerv(kGlContextProfileMask, &profile);
        }
        const bool at_least_4_3 = major > 4 || (major == 4 && minor >= 3);
        if (!at_least_4_3 || (profile & kGlContextCoreProfileBit) == 0)
            throw std::runtime_error("Native3D OpenGL cannot activate WGL 4.3 context");
    } catch (...) {
        release_window_and_context();
        throw;
    }
}

PlatformGlContext::~PlatformGlContext() { release_window_and_context(); }

void* PlatformGlContext::proc(const char* name) const {
    if (name == nullptr || gl_context_ == nullptr) return nullptr;
    return SDL_GL_GetProcAddress(name);
}

void PlatformGlContext::release_window_and_context() noexcept {
    if (gl_context_ != nullptr) {
        SDL_GL_MakeCurrent(window_, nullptr);
        SDL_GL_DeleteContext(gl_context_);
        gl_context_ = nullptr;
    }
    if (window_ != nullptr) {
        SDL_DestroyWindow(window_);
        window_ = nullptr;
    }
    if (gl_library_loaded_) {
        SDL_GL_UnloadLibrary();
        gl_library_loaded_ = false;
    }
    if (video_initialised_) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        video_initialised_ = false;
    }
}

}  // namespace tolmo
