/*
 * Lets the OpenGL tests watch and steer the backend. GlRecorder::lookup() returns a proc-lookup
 * function that gives the backend wrappers for fifteen entry points. Each wrapper forwards to the
 * real function and records names in static sets and counters. With this a test can compare
 * live_objects() before and after, see whether anything was deleted with no current SDL context,
 * or force one framebuffer completeness check to fail. All recorder state is static, so lookup()
 * resets it and only one backend may use it at a time. The free functions move RGBA8 or float
 * textures through the backend's own table and readback framebuffer, and compute on the CPU what
 * GLSL built-ins and 8-bit or half-float storage yield.
 */
#pragma once

// Shared pieces of the OpenGL tests: a recording wrapper around the shell's entry points, texture
// upload and read-back through the backend's own table, and CPU helpers that mirror GLSL built-ins.

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "native3d/native3d_opengl_backend.hpp"
#include "native3d/native3d_opengl_backend_impl.hpp"
#include "platform/platform_gl_context.hpp"

namespace tolmo::gltest {

// Only size and sample count are set; every other field keeps Native3dNativeRenderConfig's default
// until a test overrides it.
inline Native3dNativeRenderConfig target_config(std::uint32_t width, std::uint32_t height, std::uint32_t samples = 1) {
    Native3dNativeRenderConfig config;
    config.width = width;
    config.height = height;
    config.msaa_samples = samples;
    return config;
}

// Records what the backend creates and deletes, and can fail one framebuffer completeness check.
// Installed through the backend's lookup constructor; one backend at a time.
struct GlRecorder {
    // Real entry points, stored by lookup() as the backend asks for each name; the wrappers call
    // through these, so each wrapper relies on its name having been looked up first.
    static inline PFNGLGENTEXTURESPROC real_gen_textures = nullptr;
    static inline PFNGLDELETETEXTURESPROC real_delete_textures = nullptr;
    static inline PFNGLGENFRAMEBUFFERSPROC real_gen_framebuffers = nullptr;
    static inline PFNGLDELETEFRAMEBUFFERSPROC real_delete_framebuffers = nullptr;
    static inline PFNGLGENRENDERBUFFERSPROC real_gen_renderbuffers = nullptr;
    static inline PFNGLDELETERENDERBUFFERSPROC real_delete_renderbuffers = nullptr;
    static inline PFNGLGENBUFFERSPROC real_gen_buffers = nullptr;
    static inline PFNGLDELETEBUFFERSPROC real_delete_buffers = nullptr;
    static inline PFNGLGENVERTEXARRAYSPROC real_gen_vertex_arrays = nullptr;
    static inline PFNGLDELETEVERTEXARRAYSPROC real_delete_vertex_arrays = nullptr;
    static inline PFNGLCREATEPROGRAMPROC real_create_program = nullptr;
    static inline PFNGLDELETEPROGRAMPROC real_delete_program = nullptr;
    static inline PFNGLCHECKFRAMEBUFFERSTATUSPROC real_check_status = nullptr;
    static inline PFNGLBUFFERDATAPROC real_buffer_data = nullptr;
    static inline PFNGLDRAWARRAYSPROC real_draw_arrays = nullptr;

    // Names currently alive per object kind. Names are inserted after the real gen call and erased
    // before the real delete, so deleting a name twice, or one never generated, leaves the set
    // unchanged.
    static inline std::set<GLuint> textures, framebuffers, renderbuffers, buffers, vertex_arrays, programs;
    static inline int created = 0;         // objects of any kind generated
    static inline int status_checks = 0;   // glCheckFramebufferStatus calls
    static inline int fail_status_at = 0;  // 1-based check that reports incomplete; 0 none
    static inline int draws = 0;
    // Becomes true when any delete wrapper runs while SDL reports no current GL context; only
    // reset() clears it again.
    static inline bool deleted_without_context = false;
    static inline std::vector<std::pair<GLsizeiptr, bool>> buffer_data;  // size, data given

    // Clears fail_status_at along with everything else, and lookup() calls this, so a test arms a
    // failing check only after lookup() has run.
    static void reset() {
        textures.clear();
        framebuffers.clear();
        renderbuffers.clear();
        buffers.clear();
        vertex_arrays.clear();
        programs.clear();
        created = status_checks = fail_status_at = draws = 0;
        deleted_without_context = false;
        buffer_data.clear();
    }

    // Queried at the moment of the delete call, before the real function runs.
    static void note_delete() {
        if (SDL_GL_GetCurrentContext() == nullptr) deleted_without_context = true;
    }
    // created grows by n even when a name repeats, while the set holds each name once.
    static void add(std::set<GLuint>& set, GLsizei n, const GLuint* names) {
        for (GLsizei i = 0; i < n; ++i) set.insert(names[i]);
        created += n;
    }
    static void remove(std::set<GLuint>& set, GLsizei n, const GLuint* names) {
        note_delete();
        for (GLsizei i = 0; i < n; ++i) set.erase(names[i]);
    }

    // The real function runs first, so the names it wrote into the array exist before they are
    // recorded.
    static void APIENTRY gen_textures(GLsizei n, GLuint* names) {
        real_gen_textures(n, names);
        add(textures, n, names);
    }
    // Recording comes first so that note_delete sees the context state as it is when the backend
    // issues the delete.
    static void APIENTRY delete_textures(GLsizei n, const GLuint* names) {
        remove(textures, n, names);
        real_delete_textures(n, names);
    }
    static void APIENTRY gen_framebuffers(GLsizei n, GLuint* names) {
        real_gen_framebuffers(n, names);
        add(framebuffers, n, names);
    }
    static void APIENTRY delete_framebuffers(GLsizei n, const GLuint* names) {
        remove(framebuffers, n, names);
        real_delete_framebuffers(n, names);
    }
    static void APIENTRY gen_renderbuffers(GLsizei n, GLuint* names) {
        real_gen_renderbuffers(n, names);
        add(renderbuffers, n, names);
    }
    static void APIENTRY delete_renderbuffers(GLsizei n, const GLuint* names) {
        remove(renderbuffers, n, names);
        real_delete_renderbuffers(n, names);
    }
    static void APIENTRY gen_buffers(GLsizei n, GLuint* names) {
        real_gen_buffers(n, names);
        add(buffers, n, names);
    }
    static void APIENTRY delete_buffers(GLsizei n, const GLuint* names) {
        remove(buffers, n, names);
        real_delete_buffers(n, names);
    }
    static void APIENTRY gen_vertex_arrays(GLsizei n, GLuint* names) {
        real_gen_vertex_arrays(n, names);
        add(vertex_arrays, n, names);
    }
    static void APIENTRY delete_vertex_arrays(GLsizei n, const GLuint* names) {
        remove(vertex_arrays, n, names);
        real_delete_vertex_arrays(n, names);
    }
    // A program is created one name at a time, so created rises by exactly one per call.
    static GLuint APIENTRY create_program() {
        const GLuint name = real_create_program();
        programs.insert(name);
        ++created;
        return name;
    }
    static void APIENTRY delete_program(GLuint name) {
        note_delete();
        programs.erase(name);
        real_delete_program(name);
    }
    // The real check always runs and the counter rises on every call; only the call whose 1-based
    // count equals fail_status_at reports GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT. Example: with
    // fail_status_at 2, the first check passes, the second fails and every later one passes. With
    // 0 nothing ever fails, since the first increment already gives 1.
    static GLenum APIENTRY check_status(GLenum target) {
        const GLenum status = real_check_status(target);
        return ++status_checks == fail_status_at ? GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT : status;
    }
    // Keeps only the size and whether contents were supplied; a null data pointer asks GL to
    // allocate without uploading.
    static void APIENTRY buffer_data_call(GLenum target, GLsizeiptr size, const void* data, GLenum usage) {
        buffer_data.emplace_back(size, data != nullptr);
        real_buffer_data(target, size, data, usage);
    }
    // Counts calls, not vertices or primitives.
    static void APIENTRY draw_arrays(GLenum mode, GLint first, GLsizei count) {
        ++draws;
        real_draw_arrays(mode, first, count);
    }

    // Sum over all six sets; zero after teardown means every name the recorder saw created was
    // also deleted.
    static std::size_t live_objects() {
        return textures.size() + framebuffers.size() + renderbuffers.size() + buffers.size() + vertex_arrays.size() +
               programs.size();
    }

    // Each name is resolved through the shell first. For the fifteen wrapped names, the real
    // address goes into the matching slot and the wrapper's address is returned; every other name
    // gets the real address unchanged.
    static Native3dOpenGlBackend::ProcLookup lookup() {
        reset();
        return [](const PlatformGlContext& shell, const char* name) -> void* {
            void* real = shell.proc(name);
            // The slot's own function-pointer type is deduced from the slot, so each branch below
            // names only the slot and its wrapper.
            auto swap = [&](auto& slot, auto wrapper) -> void* {
                slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(real);
                return reinterpret_cast<void*>(wrapper);
            };
            // Names are compared by content, not by the address of the string the backend passes.
            const std::string n(name);
            if (n == "glGenTextures") return swap(real_gen_textures, &gen_textures);
            if (n == "glDeleteTextures") return swap(real_delete_textures, &delete_textures);
            if (n == "glGenFramebuffers") return swap(real_gen_framebuffers, &gen_framebuffers);
            if (n == "glDeleteFramebuffers") return swap(real_delete_framebuffers, &delete_framebuffers);
            if (n == "glGenRenderbuffers") return swap(real_gen_renderbuffers, &gen_renderbuffers);
            if (n == "glDeleteRenderbuffers") return swap(real_delete_renderbuffers, &delete_renderbuffers);
            if (n == "glGenBuffers") return swap(real_gen_buffers, &gen_buffers);
            if (n == "glDeleteBuffers") return swap(real_delete_buffers, &delete_buffers);
            if (n == "glGenVertexArrays") return swap(real_gen_vertex_arrays, &gen_vertex_arrays);
            if (n == "glDeleteVertexArrays") return swap(real_delete_vertex_arrays, &delete_vertex_arrays);
            if (n == "glCreateProgram") return swap(real_create_program, &create_program);
            if (n == "glDeleteProgram") return swap(real_delete_program, &delete_program);
            if (n == "glCheckFramebufferStatus") return swap(real_check_status, &check_status);
            if (n == "glBufferData") return swap(real_buffer_data, &buffer_data_call);
            if (n == "glDrawArrays") return swap(real_draw_arrays, &draw_arrays);
            // Unwrapped entry points reach the backend directly and are not recorded.
            return real;
        };
    }
};

// Width and height of level 0 of a texture, through an entry point the renderer itself never needs.
inline std::pair<int, int> texture_size(Native3dOpenGlBackend::Impl& impl, std::uint32_t texture) {
    // Looked up from the shell on each call instead of through impl.gl. The queried texture is
    // left bound to GL_TEXTURE_2D afterwards.
    auto get = reinterpret_cast<PFNGLGETTEXLEVELPARAMETERIVPROC>(impl.shell.proc("glGetTexLevelParameteriv"));
    impl.gl.glBindTexture(GL_TEXTURE_2D, texture);
    int w = 0, h = 0;
    get(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    get(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    return {w, h};
}

// Overwrites level 0 from the origin with w x h tightly packed pixels. rgba must hold at least
// w*h*4 bytes, and the texture needs storage at least that large, because glTexSubImage2D
// allocates nothing. The texture stays bound.
inline void upload_rgba8(Native3dOpenGlBackend::Impl& impl, std::uint32_t texture, std::uint32_t w, std::uint32_t h,
                         const std::vector<std::uint8_t>& rgba) {
    impl.gl.glBindTexture(GL_TEXTURE_2D, texture);
    impl.gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA,
                            GL_UNSIGNED_BYTE, rgba.data());
}

// Same as upload_rgba8, with four floats per pixel, so rgba holds w*h*4 floats.
inline void upload_rgba_float(Native3dOpenGlBackend::Impl& impl, std::uint32_t texture, std::uint32_t w,
                              std::uint32_t h, const std::vector<float>& rgba) {
    impl.gl.glBindTexture(GL_TEXTURE_2D, texture);
    impl.gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_FLOAT,
                            rgba.data());
}

// Reads a texture back through the readback framebuffer, row 0 first.
inline std::vector<std::uint8_t> read_rgba8(Native3dOpenGlBackend::Impl& impl, std::uint32_t texture, std::uint32_t w,
                                            std::uint32_t h) {
    // Sized with size_t arithmetic so that w*h*4 is not computed in 32 bits.
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
    impl.gl.glBindFramebuffer(GL_FRAMEBUFFER, impl.readback_framebuffer);
    // The texture stays attached to the readback framebuffer after return; only the framebuffer
    // binding is put back to 0.
    impl.gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    impl.gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
    // Each RGBA8 row is w*4 bytes, a multiple of four, so the default pack alignment adds no
    // padding between rows and the vector holds them back to back.
    impl.gl.glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    impl.gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return out;
}

inline std::vector<float> read_rgba_float(Native3dOpenGlBackend::Impl& impl, std::uint32_t texture, std::uint32_t w,
                                          std::uint32_t h) {
    // Sixteen bytes per pixel; the layout otherwise matches read_rgba8.
    std::vector<float> out(std::size_t{w} * h * 4);
    impl.gl.glBindFramebuffer(GL_FRAMEBUFFER, impl.readback_framebuffer);
    impl.gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    impl.gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
    impl.gl.glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_FLOAT, out.data());
    impl.gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return out;
}

// GLSL built-ins on the CPU.
inline float smoothstep(float e0, float e1, float x) {
    // Example: edges 0.45 and 0.95 with x 0.7 give t 0.5 and result 0.5. Any x outside the edges
    // clamps to 0 or 1 before the cubic.
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
inline float mixf(float a, float b, float t) {
    // Written as a*(1-t)+b*t, so t 0 returns a exactly and t 1 returns b exactly.
    return a * (1.0f - t) + b * t;
}
inline float fractf(float x) {
    // Uses floor, so negative inputs land in [0,1): fractf(-0.25) is 0.75.
    return x - std::floor(x);
}

// The value an 8-bit unsigned normalised channel stores.
inline float unorm8(float x) {
    // Clamps first, then snaps to the nearest of 256 levels. Example: 0.5 becomes 127.5, rounds
    // half away from zero to 128, and returns 128/255, about 0.50196.
    return std::round(std::clamp(x, 0.0f, 1.0f) * 255.0f) / 255.0f;
}

// The value a half-float channel stores (round to nearest even, normal range only).
inline float half_round(float x) {
    // Zero, infinities and NaN are returned unchanged.
    if (x == 0.0f || !std::isfinite(x)) return x;
    int exponent = 0;
    std::frexp(x, &exponent);
    // frexp writes x as m*2^e with m in [0.5,1). A half keeps 10 fraction bits after the leading
    // one, so values in that range are 2^(e-11) apart. Clamping e at -13 keeps the step at 2^-24
    // for tiny inputs. Example: 1.0003 has e 1 and quantum 2^-10; 1.0003/2^-10 is about 1024.3,
    // which rounds to 1024 and gives 1.0.
    const float quantum = std::ldexp(1.0f, std::max(exponent, -13) - 11);
    return std::nearbyint(x / quantum) * quantum;
}

}  // namespace tolmo::gltest
