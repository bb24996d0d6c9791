/*
 * Declares the renderer's OpenGL function table and the shader helpers built on it.
 * TOLMO_GL_API_ENTRIES is an X-macro: GlApi expands it once to declare a typed pointer member for
 * each entry, and the loader in gl_api.cpp expands it again to fill those members in the same
 * order. A new entry point therefore needs one added line, and a driver that lacks it makes
 * construction throw. The log and build helpers take a loaded GlApi and pass GL object names as
 * std::uint32_t, which their definitions convert to and from GLuint.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <GL/glcorearb.h>

namespace tolmo {

// A forward declaration is enough here, because the header only takes the context by reference in
// a constructor. The shell's header is included only by gl_api.cpp, which calls its `proc`.
class PlatformGlContext;

// Every OpenGL entry point the renderer calls, in the order they are looked up.
#define TOLMO_GL_API_ENTRIES(X)                                                  \
    X(glGetString, PFNGLGETSTRINGPROC)                                           \
    X(glCreateShader, PFNGLCREATESHADERPROC)                                     \
    X(glShaderSource, PFNGLSHADERSOURCEPROC)                                     \
    X(glCompileShader, PFNGLCOMPILESHADERPROC)                                   \
    X(glGetShaderiv, PFNGLGETSHADERIVPROC)                                       \
    X(glGetShaderInfoLog, PFNGLGETSHADERINFOLOGPROC)                             \
    X(glDeleteShader, PFNGLDELETESHADERPROC)                                     \
    X(glCreateProgram, PFNGLCREATEPROGRAMPROC)                                   \
    X(glAttachShader, PFNGLATTACHSHADERPROC)                                     \
    X(glLinkProgram, PFNGLLINKPROGRAMPROC)                                       \
    X(glGetProgramiv, PFNGLGETPROGRAMIVPROC)                                     \
    X(glGetProgramInfoLog, PFNGLGETPROGRAMINFOLOGPROC)                           \
    X(glDeleteProgram, PFNGLDELETEPROGRAMPROC)                                   \
    X(glUseProgram, PFNGLUSEPROGRAMPROC)                                         \
    X(glGenBuffers, PFNGLGENBUFFERSPROC)                                         \
    X(glDeleteBuffers, PFNGLDELETEBUFFERSPROC)                                   \
    X(glBindBuffer, PFNGLBINDBUFFERPROC)                                         \
    X(glBufferData, PFNGLBUFFERDATAPROC)                                         \
    X(glBufferSubData, PFNGLBUFFERSUBDATAPROC)                                   \
    X(glBindBufferBase, PFNGLBINDBUFFERBASEPROC)                                 \
    X(glGetBufferSubData, PFNGLGETBUFFERSUBDATAPROC)                             \
    X(glGetUniformLocation, PFNGLGETUNIFORMLOCATIONPROC)                         \
    X(glUniform1ui, PFNGLUNIFORM1UIPROC)                                         \
    X(glUniform1i, PFNGLUNIFORM1IPROC)                                           \
    X(glUniform1f, PFNGLUNIFORM1FPROC)                                           \
    X(glUniform2f, PFNGLUNIFORM2FPROC)                                           \
    X(glUniform4f, PFNGLUNIFORM4FPROC)                                           \
    X(glDispatchCompute, PFNGLDISPATCHCOMPUTEPROC)                               \
    X(glMemoryBarrier, PFNGLMEMORYBARRIERPROC)                                   \
    X(glBindImageTexture, PFNGLBINDIMAGETEXTUREPROC)                             \
    X(glFinish, PFNGLFINISHPROC)                                                 \
    X(glGetIntegerv, PFNGLGETINTEGERVPROC)                                       \
    X(glGenFramebuffers, PFNGLGENFRAMEBUFFERSPROC)                               \
    X(glDeleteFramebuffers, PFNGLDELETEFRAMEBUFFERSPROC)                         \
    X(glBindFramebuffer, PFNGLBINDFRAMEBUFFERPROC)                               \
    X(glDrawBuffers, PFNGLDRAWBUFFERSPROC)                                       \
    X(glDrawBuffer, PFNGLDRAWBUFFERPROC)                                         \
    X(glReadBuffer, PFNGLREADBUFFERPROC)                                         \
    X(glCheckFramebufferStatus, PFNGLCHECKFRAMEBUFFERSTATUSPROC)                 \
    X(glFramebufferTexture2D, PFNGLFRAMEBUFFERTEXTURE2DPROC)                     \
    X(glFramebufferRenderbuffer, PFNGLFRAMEBUFFERRENDERBUFFERPROC)               \
    X(glGenTextures, PFNGLGENTEXTURESPROC)                                       \
    X(glDeleteTextures, PFNGLDELETETEXTURESPROC)                                 \
    X(glBindTexture, PFNGLBINDTEXTUREPROC)                                       \
    X(glActiveTexture, PFNGLACTIVETEXTUREPROC)                                   \
    X(glTexImage2D, PFNGLTEXIMAGE2DPROC)                                         \
    X(glTexSubImage2D, PFNGLTEXSUBIMAGE2DPROC)                                   \
    X(glTexParameteri, PFNGLTEXPARAMETERIPROC)                                   \
    X(glGenRenderbuffers, PFNGLGENRENDERBUFFERSPROC)                             \
    X(glDeleteRenderbuffers, PFNGLDELETERENDERBUFFERSPROC)                       \
    X(glBindRenderbuffer, PFNGLBINDRENDERBUFFERPROC)                             \
    X(glGetRenderbufferParameteriv, PFNGLGETRENDERBUFFERPARAMETERIVPROC)         \
    X(glRenderbufferStorage, PFNGLRENDERBUFFERSTORAGEPROC)                       \
    X(glRenderbufferStorageMultisample, PFNGLRENDERBUFFERSTORAGEMULTISAMPLEPROC) \
    X(glGenVertexArrays, PFNGLGENVERTEXARRAYSPROC)                               \
    X(glDeleteVertexArrays, PFNGLDELETEVERTEXARRAYSPROC)                         \
    X(glBindVertexArray, PFNGLBINDVERTEXARRAYPROC)                               \
    X(glViewport, PFNGLVIEWPORTPROC)                                             \
    X(glScissor, PFNGLSCISSORPROC)                                               \
    X(glClearColor, PFNGLCLEARCOLORPROC)                                         \
    X(glClearDepth, PFNGLCLEARDEPTHPROC)                                         \
    X(glClear, PFNGLCLEARPROC)                                                   \
    X(glDrawArrays, PFNGLDRAWARRAYSPROC)                                         \
    X(glMultiDrawArrays, PFNGLMULTIDRAWARRAYSPROC)                               \
    X(glBlitFramebuffer, PFNGLBLITFRAMEBUFFERPROC)                               \
    X(glReadPixels, PFNGLREADPIXELSPROC)                                         \
    X(glEnable, PFNGLENABLEPROC)                                                 \
    X(glDisable, PFNGLDISABLEPROC)                                               \
    X(glDepthFunc, PFNGLDEPTHFUNCPROC)                                           \
    X(glDepthMask, PFNGLDEPTHMASKPROC)                                           \
    X(glPolygonOffset, PFNGLPOLYGONOFFSETPROC)                                   \
    X(glClearStencil, PFNGLCLEARSTENCILPROC)                                     \
    X(glStencilFunc, PFNGLSTENCILFUNCPROC)                                       \
    X(glStencilOp, PFNGLSTENCILOPPROC)                                           \
    X(glStencilMask, PFNGLSTENCILMASKPROC)                                       \
    X(glColorMask, PFNGLCOLORMASKPROC)                                           \
    X(glBlendFuncSeparate, PFNGLBLENDFUNCSEPARATEPROC)

// The renderer's table of OpenGL 4.3 core entry points, loaded once from the shell's current context.
// Nothing else in the program calls OpenGL. Every entry is required.
struct GlApi {
    // Resolves an entry point by name; null when it does not exist.
    using Lookup = std::function<void*(const char* name)>;

    // Loads the table through the shell's `proc`; the shell's context must be current.
    explicit GlApi(const PlatformGlContext& context);
    // Loads the table through `lookup`, which tests use to wrap or replace the shell's `proc`.
    explicit GlApi(const Lookup& lookup);

// Each entry becomes a function pointer member named exactly like the GL function, so call sites
// read gl.glCreateShader(...). It starts null, and the loader replaces it or throws.
#define TOLMO_GL_API_MEMBER(name, type) type name = nullptr;
    // One member per list entry, declared in list order, with the pointer type from glcorearb.h
    // that the list names. Changing a type there changes both the member and the cast in the
    // loader.
    TOLMO_GL_API_ENTRIES(TOLMO_GL_API_MEMBER)
#undef TOLMO_GL_API_MEMBER
};

// The info log of a shader or program object; "" when the driver has nothing to say.
std::string shader_log(const GlApi& gl, std::uint32_t shader);
// The same as shader_log, but for a program object. It reads the length through glGetProgramiv,
// and link_checked uses it to build the link failure message.
std::string program_log(const GlApi& gl, std::uint32_t program);

// Linked programs from NUL-terminated GLSL texts. A failed compile or link throws std::runtime_error
// "Native3D OpenGL <label> ..." with the driver's log, after deleting every object it made.
std::uint32_t compile_compute_program(const GlApi& gl, const char* source, const char* label);
// The vertex stage is compiled first. If the fragment stage fails, the vertex stage is deleted
// along with it, and a failed link deletes the program. On success, both stages are deleted right
// after the link, so the returned program is the only object the caller must delete.
std::uint32_t compile_graphics_program(const GlApi& gl, const char* vertex_source, const char* fragment_source,
                                       const char* label);

}  // namespace tolmo
