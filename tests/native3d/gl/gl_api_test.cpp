/*
 * Tests GlApi's entry lookup and its shader helpers against a fake driver and, in one test,
 * against the real one. kEntryOrder is the exact order in which GlApi must request its 77 names,
 * and a lookup returning null must stop the requests there with an error naming that entry.
 * FakeDriver implements only shader and program objects, through static state, and resolves every
 * other name to a no-op. Tests set compile and link results, the log text and the lengths it
 * reports, then check which objects were never deleted. Tests that read the fake's state call
 * FakeDriver::reset first, because static state outlives each test.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "native3d/gl/gl_test_support.hpp"
#include "native3d/gl_api.hpp"
#include "native3d/gl_shader_sources.hpp"
#include "support/error_text.hpp"

namespace tolmo {
namespace {

using testing::error_text;

// Counts in the lookup test are 1-based positions in this list: glGetString 1, glMultiDrawArrays
// 64, glBlendFuncSeparate 77.
const std::vector<std::string> kEntryOrder = {
    "glGetString",
    "glCreateShader",
    "glShaderSource",
    "glCompileShader",
    "glGetShaderiv",
    "glGetShaderInfoLog",
    "glDeleteShader",
    "glCreateProgram",
    "glAttachShader",
    "glLinkProgram",
    "glGetProgramiv",
    "glGetProgramInfoLog",
    "glDeleteProgram",
    "glUseProgram",
    "glGenBuffers",
    "glDeleteBuffers",
    "glBindBuffer",
    "glBufferData",
    "glBufferSubData",
    "glBindBufferBase",
    "glGetBufferSubData",
    "glGetUniformLocation",
    "glUniform1ui",
    "glUniform1i",
    "glUniform1f",
    "glUniform2f",
    "glUniform4f",
    "glDispatchCompute",
    "glMemoryBarrier",
    "glBindImageTexture",
    "glFinish",
    "glGetIntegerv",
    "glGenFramebuffers",
    "glDeleteFramebuffers",
    "glBindFramebuffer",
    "glDrawBuffers",
    "glDrawBuffer",
    "glReadBuffer",
    "glCheckFramebufferStatus",
    "glFramebufferTexture2D",
    "glFramebufferRenderbuffer",
    "glGenTextures",
    "glDeleteTextures",
    "glBindTexture",
    "glActiveTexture",
    "glTexImage2D",
    "glTexSubImage2D",
    "glTexParameteri",
    "glGenRenderbuffers",
    "glDeleteRenderbuffers",
    "glBindRenderbuffer",
    "glGetRenderbufferParameteriv",
    "glRenderbufferStorage",
    "glRenderbufferStorageMultisample",
    "glGenVertexArrays",
    "glDeleteVertexArrays",
    "glBindVertexArray",
    "glViewport",
    "glScissor",
    "glClearColor",
    "glClearDepth",
    "glClear",
    "glDrawArrays",
    "glMultiDrawArrays",
    "glBlitFramebuffer",
    "glReadPixels",
    "glEnable",
    "glDisable",
    "glDepthFunc",
    "glDepthMask",
    "glPolygonOffset",
    "glClearStencil",
    "glStencilFunc",
    "glStencilOp",
    "glStencilMask",
    "glColorMask",
    "glBlendFuncSeparate",
};

// A driver of shader and program objects only: compile and link results and logs are set per test,
// and it keeps the set of objects still alive.
struct FakeDriver {
    // One counter names both shaders and programs, so no name repeats between resets.
    static inline GLuint next_name = 1;
    // Maps each live shader to its stage. delete_shader erases the entry, so an empty map after a
    // failure means every shader was deleted.
    static inline std::map<GLuint, GLenum> shaders;
    static inline std::set<GLuint> programs;
    // A shader whose stage is listed here reports GL_FALSE for GL_COMPILE_STATUS.
    static inline std::set<GLenum> failing_stages;
    static inline bool link_fails = false;
    static inline GLint reported_log_length = 0;  // GL_INFO_LOG_LENGTH, terminating NUL included
    static inline std::string log_text;
    static inline GLsizei written_override = -100;  // when not -100, the count the log call reports

    static void reset() {
        next_name = 1;
        shaders.clear();
        programs.clear();
        failing_stages.clear();
        link_fails = false;
        set_log("");
        written_override = -100;
    }
    // The length counts the NUL, so "ab" reports 3 and an empty log reports 0.
    static void set_log(const std::string& text) {
        log_text = text;
        reported_log_length = text.empty() ? 0 : static_cast<GLint>(text.size() + 1);
    }

    static void APIENTRY unused() {}
    static GLuint APIENTRY create_shader(GLenum type) {
        shaders[next_name] = type;
        return next_name++;
    }
    static void APIENTRY shader_source(GLuint, GLsizei, const GLchar* const*, const GLint*) {}
    static void APIENTRY compile_shader(GLuint) {}
    static void APIENTRY get_shaderiv(GLuint shader, GLenum pname, GLint* out) {
        // shaders.at throws for a name create_shader never made or one already deleted.
        if (pname == GL_COMPILE_STATUS) *out = failing_stages.count(shaders.at(shader)) != 0 ? GL_FALSE : GL_TRUE;
        if (pname == GL_INFO_LOG_LENGTH) *out = reported_log_length;
    }
    // Copies at most size - 1 characters and adds a NUL when size > 0. With "error", size 6 copies
    // all 5, size 1 writes only the NUL, and size 0 writes nothing. written is n unless
    // overridden, so size 0 reports -1.
    static void copy_log(GLsizei size, GLsizei* written, GLchar* text) {
        const GLsizei n = std::min<GLsizei>(size - 1, static_cast<GLsizei>(log_text.size()));
        std::copy(log_text.begin(), log_text.begin() + std::max<GLsizei>(n, 0), text);
        if (size > 0) text[std::max<GLsizei>(n, 0)] = 0;
        if (written != nullptr) *written = written_override != -100 ? written_override : n;
    }
    static void APIENTRY get_shader_info_log(GLuint, GLsizei size, GLsizei* written, GLchar* text) {
        copy_log(size, written, text);
    }
    static void APIENTRY delete_shader(GLuint shader) { shaders.erase(shader); }
    static GLuint APIENTRY create_program() {
        programs.insert(next_name);
        return next_name++;
    }
    static void APIENTRY attach_shader(GLuint, GLuint) {}
    static void APIENTRY link_program(GLuint) {}
    static void APIENTRY get_programiv(GLuint, GLenum pname, GLint* out) {
        if (pname == GL_LINK_STATUS) *out = link_fails ? GL_FALSE : GL_TRUE;
        if (pname == GL_INFO_LOG_LENGTH) *out = reported_log_length;
    }
    static void APIENTRY get_program_info_log(GLuint, GLsizei size, GLsizei* written, GLchar* text) {
        copy_log(size, written, text);
    }
    static void APIENTRY delete_program(GLuint program) { programs.erase(program); }

    // Names not listed resolve to unused rather than to null, so a lookup fails only where a test
    // returns nullptr itself.
    static void* resolve(const char* name) {
        const std::string n(name);
        if (n == "glCreateShader") return reinterpret_cast<void*>(&create_shader);
        if (n == "glShaderSource") return reinterpret_cast<void*>(&shader_source);
        if (n == "glCompileShader") return reinterpret_cast<void*>(&compile_shader);
        if (n == "glGetShaderiv") return reinterpret_cast<void*>(&get_shaderiv);
        if (n == "glGetShaderInfoLog") return reinterpret_cast<void*>(&get_shader_info_log);
        if (n == "glDeleteShader") return reinterpret_cast<void*>(&delete_shader);
        if (n == "glCreateProgram") return reinterpret_cast<void*>(&create_program);
        if (n == "glAttachShader") return reinterpret_cast<void*>(&attach_shader);
        if (n == "glLinkProgram") return reinterpret_cast<void*>(&link_program);
        if (n == "glGetProgramiv") return reinterpret_cast<void*>(&get_programiv);
        if (n == "glGetProgramInfoLog") return reinterpret_cast<void*>(&get_program_info_log);
        if (n == "glDeleteProgram") return reinterpret_cast<void*>(&delete_program);
        return reinterpret_cast<void*>(&unused);
    }
};

TEST(GlApi, LooksUpEveryEntryInOrderAndStopsAtTheFirstMissingOne) {
    struct Case {
        const char* missing;
        std::size_t lookups;  // including the one that failed
    };
    // In each case only the named entry yields null. lookups includes the failing request, and
    // asked must equal the first lookups names of kEntryOrder.
    for (const Case c : {Case{"glBlendFuncSeparate", 77}, Case{"glGetString", 1}, Case{"glMultiDrawArrays", 64}}) {
        std::vector<std::string> asked;
        const GlApi::Lookup lookup = [&](const char* name) -> void* {
            asked.emplace_back(name);
            return std::string(name) == c.missing ? nullptr : FakeDriver::resolve(name);
        };
        // The message is "Native3D OpenGL missing " followed by the entry's name.
        EXPECT_EQ(error_text<std::runtime_error>([&] { GlApi api(lookup); }),
                  std::string("Native3D OpenGL missing ") + c.missing);
        ASSERT_EQ(asked.size(), c.lookups) << c.missing;
        EXPECT_EQ(asked, std::vector<std::string>(kEntryOrder.begin(), kEntryOrder.begin() + c.lookups));
    }

    std::vector<std::string> asked;
    // With every entry found, each name is asked once in list order, and the stored pointer is the
    // one the lookup returned.
    GlApi api([&](const char* name) {
        asked.emplace_back(name);
        return FakeDriver::resolve(name);
    });
    EXPECT_EQ(asked, kEntryOrder);
    EXPECT_EQ(reinterpret_cast<void*>(api.glCreateProgram), reinterpret_cast<void*>(&FakeDriver::create_program));
}

TEST(GlApi, InfoLogsWithoutTheTerminatingNul) {
    GlApi api(&FakeDriver::resolve);
    struct Case {
        GLint length;
        const char* text;
        GLsizei written;  // -100: what the driver copied
        const char* expected;
    };
    // The fields are set directly rather than through set_log, so the reported length can disagree
    // with the text. Whatever the length, the expected text never includes the NUL.
    const Case cases[] = {
        {0, "", -100, ""},      {1, "", -100, ""},     // a lone NUL
        {1, "x", -100, ""},                            // length 1 is never read
        {3, "ab", -100, "ab"},  {6, "error", -3, ""},  // a negative count
        {6, "error", 3, "err"},                        // cut to the reported count
    };
    for (const Case& c : cases) {
        FakeDriver::reset();
        FakeDriver::log_text = c.text;
        FakeDriver::reported_log_length = c.length;
        FakeDriver::written_override = c.written;
        // Each case is checked through both shader_log and program_log, on a fresh shader and
        // program from the reset driver.
        const GLuint shader = api.glCreateShader(GL_VERTEX_SHADER);
        EXPECT_EQ(shader_log(api, shader), c.expected) << c.length << " " << c.text;
        EXPECT_EQ(program_log(api, api.glCreateProgram()), c.expected) << c.length << " " << c.text;
    }
}

TEST(GlApi, CompileAndLinkFailuresCarryTheLogAndDeleteEverything) {
    GlApi api(&FakeDriver::resolve);
    struct Case {
        std::set<GLenum> failing;
        bool link_fails;
        bool compute;
        const char* label;
        const char* expected;
    };
    // When both vertex and fragment fail, the vertex failure is reported. A compile message reads
    // "<label> <stage> compile failed", with a compute stage named "shader"; a link message reads
    // "<label> program link failed". Both end with the driver log.
    const Case cases[] = {
        {{GL_FRAGMENT_SHADER},
         false,
         false,
         "fxaa",
         "Native3D OpenGL fxaa fragment compile failed: 0:3(1): error: bad"},
        {{GL_VERTEX_SHADER}, false, false, "fxaa", "Native3D OpenGL fxaa vertex compile failed: 0:3(1): error: bad"},
        {{GL_VERTEX_SHADER, GL_FRAGMENT_SHADER},
         false,
         false,
         "gtao",
         "Native3D OpenGL gtao vertex compile failed: 0:3(1): error: bad"},
        {{}, true, false, "smaa-blend", "Native3D OpenGL smaa-blend program link failed: 0:3(1): error: bad"},
        {{GL_COMPUTE_SHADER}, false, true, "span", "Native3D OpenGL span shader compile failed: 0:3(1): error: bad"},
        {{}, true, true, "projection", "Native3D OpenGL projection program link failed: 0:3(1): error: bad"},
    };
    for (const Case& c : cases) {
        FakeDriver::reset();
        FakeDriver::failing_stages = c.failing;
        FakeDriver::link_fails = c.link_fails;
        FakeDriver::set_log("0:3(1): error: bad");
        const std::string message = error_text<std::runtime_error>([&] {
            if (c.compute)
                compile_compute_program(api, "compute", c.label);
            else
                compile_graphics_program(api, "vertex", "fragment", c.label);
        });
        EXPECT_EQ(message, c.expected);
        // After any failure no shader or program may still be alive.
        EXPECT_TRUE(FakeDriver::shaders.empty()) << c.expected;
        EXPECT_TRUE(FakeDriver::programs.empty()) << c.expected;
    }

    // Success keeps the program and only the program.
    FakeDriver::reset();
    // On success the linked program stays alive and both shaders are deleted.
    const GLuint program = compile_graphics_program(api, "vertex", "fragment", "fxaa");
    EXPECT_EQ(FakeDriver::programs, std::set<GLuint>{program});
    EXPECT_TRUE(FakeDriver::shaders.empty());
}

TEST(GlApi, DriverLogOfARealFragmentFailure) {
    // Built without a lookup, this backend compiles with the real driver. The broken fragment uses
    // a name it never declares, so the driver's own log should name it.
    Native3dOpenGlBackend backend;
    const GlApi& gl = backend.impl().gl;
    const char* broken = "#version 430 core\nout vec4 c;\nvoid main() { c = undefined_name; }\n";
    const std::string message =
        error_text<std::runtime_error>([&] { compile_graphics_program(gl, kCompositeVertexShader, broken, "fxaa"); });
    const std::string prefix = "Native3D OpenGL fxaa fragment compile failed: ";
    // rfind(prefix, 0) is 0 only when the message begins with the prefix.
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_NE(message.find("undefined_name"), std::string::npos) << message;
}

}  // namespace
}  // namespace tolmo
