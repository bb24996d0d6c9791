#pragma once

struct SDL_Window;

namespace tolmo {

// The platform shell of the native renderer: the program's only window, its OpenGL 4.3 core
// context and everything the window carries (input, options menu, settings). The renderer's
// backend holds it as its first member, so that a context is current before the backend loads its
// entry points and is destroyed only after every GL object is gone. All of it runs on the thread
// that created it.
class PlatformGlContext {
public:
    // On return the window exists hidden and a 4.3 core context is current on this thread.
    PlatformGlContext();
    ~PlatformGlContext();

    PlatformGlContext(const PlatformGlContext&) = delete;
    PlatformGlContext& operator=(const PlatformGlContext&) = delete;

    // ---- Window and OpenGL context --------------------------------------------------------------
    // The address of an OpenGL entry point, null when the driver does not know the name. GLX answers
    // any name, so a non-null result does not prove the context has the function; the 4.3 core check
    // of the constructor is what guarantees it.
    void* proc(const char* name) const;

private:
    // ---- Window and OpenGL context ----
    // Acquired in this order by the constructor and released in reverse by the destructor.
    bool video_initialised_ = false;  // this object holds a reference on SDL's video subsystem
    bool gl_library_loaded_ = false;  // SDL_GL_LoadLibrary succeeded
    SDL_Window* window_ = nullptr;
    void* gl_context_ = nullptr;  // SDL_GLContext

    void release_window_and_context() noexcept;
    // ---- end of window and OpenGL context ----
};

}  // namespace tolmo
