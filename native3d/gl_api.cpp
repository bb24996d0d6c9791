/*
 * Loads OpenGL entry points into GlApi and builds shader programs, turning compile and link
 * failures into exceptions that carry the driver's info log. Each build helper creates its stage
 * objects, links them, and deletes whatever it created if a step fails, so a thrown error leaves
 * no shader or program behind. shader_log and program_log share info_log, which copies the
 * driver's text into a std::string.
 */
#include "native3d/gl_api.hpp"

#include <stdexcept>
#include <vector>

#include "platform/platform_gl_context.hpp"

namespace tolmo {

// The lambda captures the context by reference; it is only called while the delegated constructor
// runs.
GlApi::GlApi(const PlatformGlContext& context)
    : GlApi(Lookup([&context](const char* name) { return context.proc(name); })) {}

GlApi::GlApi(const Lookup& lookup) {
    // Members start null; the first name the lookup cannot resolve ends the load.
#define TOLMO_GL_API_LOAD(name, type)             \
    name = reinterpret_cast<type>(lookup(#name)); \
    if (name == nullptr) throw std::runtime_error("Native3D OpenGL missing " #name);
    // Expands to one load-and-check per entry, in list order. The exception names the first entry
    // the lookup returns null for, and the constructor does not finish.
    TOLMO_GL_API_ENTRIES(TOLMO_GL_API_LOAD)
#undef TOLMO_GL_API_LOAD
}

namespace {

std::string info_log(GLint length, const std::function<void(GLsizei, GLsizei*, GLchar*)>& read) {
    // The length GL reports includes the terminating NUL, so 0 or 1 means there is no text to
    // read.
    if (length <= 1) return {};
    std::vector<GLchar> text(static_cast<std::size_t>(length), 0);
    GLsizei written = 0;
    read(length, &written, text.data());
    if (written <= 0) return {};
    // Clamps the count the driver reports to the buffer size before building the string from it.
    if (written > length) written = length;
    // Uses only the `written` characters, so the terminating NUL is not part of the result.
    return std::string(text.data(), static_cast<std::size_t>(written));
}

// Compiles one shader stage; on failure deletes `also_delete` (a stage compiled before) with it.
GLuint compile_stage(const GlApi& gl, GLenum type, const char* source, const std::string& failure_prefix,
                     GLuint also_delete) {
    const GLuint shader = gl.glCreateShader(type);
    gl.glShaderSource(shader, 1, &source, nullptr);
    gl.glCompileShader(shader);
    GLint status = 0;
    gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status == GL_FALSE) {
        std::string log = shader_log(gl, shader);
        gl.glDeleteShader(shader);
        // Lets a caller hand over an earlier stage so that it is released on this stage's failure
        // too.
        if (also_delete != 0) gl.glDeleteShader(also_delete);
        throw std::runtime_error(failure_prefix + log);
    }
    return shader;
}

GLuint link_checked(const GlApi& gl, GLuint program, const char* label) {
    GLint status = 0;
    gl.glGetProgramiv(program, GL_LINK_STATUS, &status);
    if (status == GL_FALSE) {
        std::string log = program_log(gl, program);
        // The attached shaders were already flagged for deletion, so deleting the program releases
        // them as well.
        gl.glDeleteProgram(program);
        throw std::runtime_error(std::string("Native3D OpenGL ") + label + " program link failed: " + log);
    }
    return program;
}

}  // namespace

std::string shader_log(const GlApi& gl, std::uint32_t shader) {
    GLint length = 0;
    gl.glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    return info_log(length, [&](GLsizei size, GLsizei* written, GLchar* text) {
        gl.glGetShaderInfoLog(shader, size, written, text);
    });
}

std::string program_log(const GlApi& gl, std::uint32_t program) {
    GLint length = 0;
    gl.glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    return info_log(length, [&](GLsizei size, GLsizei* written, GLchar* text) {
        gl.glGetProgramInfoLog(program, size, written, text);
    });
}

std::uint32_t compile_compute_program(const GlApi& gl, const char* source, const char* label) {
    const GLuint shader = compile_stage(gl, GL_COMPUTE_SHADER, source,
                                        std::string("Native3D OpenGL ") + label + " shader compile failed: ", 0);
    const GLuint program = gl.glCreateProgram();
    gl.glAttachShader(program, shader);
    gl.glLinkProgram(program);
    gl.glDeleteShader(shader);  // the program keeps it alive
    return link_checked(gl, program, label);
}

std::uint32_t compile_graphics_program(const GlApi& gl, const char* vertex_source, const char* fragment_source,
                                       const char* label) {
    // For example, label "native" gives "Native3D OpenGL native vertex compile failed: " followed
    // by the log.
    const std::string prefix = std::string("Native3D OpenGL ") + label + " ";
    const GLuint vertex = compile_stage(gl, GL_VERTEX_SHADER, vertex_source, prefix + "vertex compile failed: ", 0);
    // A failing fragment stage takes the compiled vertex stage with it, so nothing leaks.
    const GLuint fragment =
        compile_stage(gl, GL_FRAGMENT_SHADER, fragment_source, prefix + "fragment compile failed: ", vertex);
    const GLuint program = gl.glCreateProgram();
    gl.glAttachShader(program, vertex);
    gl.glAttachShader(program, fragment);
    gl.glLinkProgram(program);
    // Both stages are already attached and linked; deleting them only flags them, and the program
    // keeps what it needs.
    gl.glDeleteShader(vertex);
    gl.glDeleteShader(fragment);
    return link_checked(gl, program, label);
}

}  // namespace tolmo
