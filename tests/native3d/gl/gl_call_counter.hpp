/*
 * Interposes on eight GL entry points, recording their calls in static counters before forwarding
 * them to the driver. lookup() clears the record and returns a resolver. For each name the backend
 * asks for, the resolver gets the driver's pointer from the shell. If the name is one of the
 * eight, it keeps the real pointer in the matching slot and hands back a wrapper instead. Each
 * wrapper records its arguments and then forwards to the saved pointer, so the driver still does
 * all the work.
 */
#pragma once

// Counts the backend's calls of a few entry points and keeps what they were given: texture loads
// with their pixel pointers, blits, scissor boxes, framebuffer binds, viewports, draws and finishes.
// Installed through the backend's lookup constructor; one backend at a time.

#include <array>
#include <cstring>
#include <vector>

#include "native3d/gl/gl_test_support.hpp"

namespace tolmo::gltest {

struct GlCallCounter {
    static inline PFNGLTEXIMAGE2DPROC real_tex_image = nullptr;
    static inline PFNGLTEXSUBIMAGE2DPROC real_tex_sub_image = nullptr;
    static inline PFNGLBLITFRAMEBUFFERPROC real_blit = nullptr;
    static inline PFNGLSCISSORPROC real_scissor = nullptr;
    static inline PFNGLBINDFRAMEBUFFERPROC real_bind_framebuffer = nullptr;
    static inline PFNGLVIEWPORTPROC real_viewport = nullptr;
    static inline PFNGLDRAWARRAYSPROC real_draw_arrays = nullptr;
    static inline PFNGLFINISHPROC real_finish = nullptr;

    // Pointers are kept as given, so a test can tell which buffer a texture was loaded from, but
    // not what it held.
    static inline std::vector<const void*> loads;  // pixel pointers of glTexImage2D and glTexSubImage2D
    static inline int blits = 0;
    static inline std::vector<std::array<int, 4>> scissors;
    // Bumped by all eight wrappers, including binds, viewports, draws and finishes, which keep no
    // other record.
    static inline int calls = 0;  // every counted call

    static void reset() {
        loads.clear();
        scissors.clear();
        blits = calls = 0;
    }
    // Compares addresses only, so it counts loads made from that exact buffer.
    static int loads_of(const void* pixels) {
        int n = 0;
        for (const void* p : loads) n += p == pixels ? 1 : 0;
        return n;
    }

    static void APIENTRY tex_image(GLenum target, GLint level, GLint internal, GLsizei w, GLsizei h, GLint border,
                                   GLenum format, GLenum type, const void* pixels) {
        ++calls;
        loads.push_back(pixels);
        real_tex_image(target, level, internal, w, h, border, format, type, pixels);
    }
    static void APIENTRY tex_sub_image(GLenum target, GLint level, GLint x, GLint y, GLsizei w, GLsizei h,
                                       GLenum format, GLenum type, const void* pixels) {
        ++calls;
        loads.push_back(pixels);
        real_tex_sub_image(target, level, x, y, w, h, format, type, pixels);
    }
    static void APIENTRY blit(GLint a, GLint b, GLint c, GLint d, GLint e, GLint f, GLint g, GLint h, GLbitfield m,
                              GLenum filter) {
        ++calls;
        ++blits;
        real_blit(a, b, c, d, e, f, g, h, m, filter);
    }
    static void APIENTRY scissor(GLint x, GLint y, GLsizei w, GLsizei h) {
        ++calls;
        scissors.push_back({x, y, w, h});
        real_scissor(x, y, w, h);
    }
    static void APIENTRY bind_framebuffer(GLenum target, GLuint name) {
        ++calls;
        real_bind_framebuffer(target, name);
    }
    static void APIENTRY viewport(GLint x, GLint y, GLsizei w, GLsizei h) {
        ++calls;
        real_viewport(x, y, w, h);
    }
    static void APIENTRY draw_arrays(GLenum mode, GLint first, GLsizei count) {
        ++calls;
        real_draw_arrays(mode, first, count);
    }
    static void APIENTRY finish() {
        ++calls;
        real_finish();
    }

    // The driver's entry point goes into `slot`; the backend gets `wrapper` in its place.
    struct Interposed {
        const char* name;
        void* slot;
        void* wrapper;
    };

    // Clears the previous record first, so counts start at zero for each backend built with this
    // lookup.
    static Native3dOpenGlBackend::ProcLookup lookup() {
        reset();
        return [](const PlatformGlContext& shell, const char* name) -> void* {
            // Pairs each intercepted name with the slot for the driver's pointer and the wrapper
            // handed out instead.
            const Interposed table[] = {
                {"glTexImage2D", &real_tex_image, reinterpret_cast<void*>(&tex_image)},
                {"glTexSubImage2D", &real_tex_sub_image, reinterpret_cast<void*>(&tex_sub_image)},
                {"glBlitFramebuffer", &real_blit, reinterpret_cast<void*>(&blit)},
                {"glScissor", &real_scissor, reinterpret_cast<void*>(&scissor)},
                {"glBindFramebuffer", &real_bind_framebuffer, reinterpret_cast<void*>(&bind_framebuffer)},
                {"glViewport", &real_viewport, reinterpret_cast<void*>(&viewport)},
                {"glDrawArrays", &real_draw_arrays, reinterpret_cast<void*>(&draw_arrays)},
                {"glFinish", &real_finish, reinterpret_cast<void*>(&finish)},
            };
            // The driver pointer is fetched before matching, so names outside the table pass
            // through unchanged.
            void* real = shell.proc(name);
            for (const Interposed& entry : table) {
                if (std::strcmp(entry.name, name) != 0) continue;
                // Writes the pointer's bytes into the typed function-pointer slot, which the
                // matching wrapper then calls.
                std::memcpy(entry.slot, &real, sizeof real);
                return entry.wrapper;
            }
            return real;
        };
    }
};

}  // namespace tolmo::gltest
