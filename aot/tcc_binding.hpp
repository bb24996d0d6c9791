// The Tiny C Compiler binding: which compiler library is used, how one generated source becomes a
// module file in the cache, and the one compile batch that may run on its own thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

struct TCCState;

namespace tolmo::local_aot {

// The bound compiler library, copied by value. `handle` is the dlopen handle of a libtcc.so, or
// null for the copy linked into the program; `path` is the file it came from, empty when it came
// from the system search or is the built-in copy (then the 68K batch compiles on the calling
// thread).
struct TccApi {
    void* handle = nullptr;
    std::filesystem::path path;
    TCCState* (*tcc_new)() = nullptr;
    void (*tcc_delete)(TCCState*) = nullptr;
    void (*tcc_set_error_func)(TCCState*, void*, void (*)(void*, const char*)) = nullptr;
    void (*tcc_set_options)(TCCState*, const char*) = nullptr;  // its result, if any, is not used
    int (*tcc_set_output_type)(TCCState*, int) = nullptr;
    int (*tcc_compile_string)(TCCState*, const char*) = nullptr;
    int (*tcc_add_file)(TCCState*, const char*) = nullptr;
    int (*tcc_output_file)(TCCState*, const char*) = nullptr;
};

// One module to build: the C source (referenced, not copied) and the module file to install.
struct CompileJob {
    const std::string& source;
    std::filesystem::path output;
};

// The helper library that 68K modules link against, beside the executable.
inline constexpr std::string_view aot_runtime_file_name = "libtolmo-aot-runtime.so";

// The text placed ahead of every generated source. Linux modules need no entry routine and TCC
// emits no stack probes here, so only the processor check remains.
extern const std::string_view tcc_entry_stub;

// Binds the compiler library: the first of TOLMO_LIBTCC (when set and not empty), libtcc.so
// beside the executable, libtcc.so in its "lib" folder and the bare name "libtcc.so" that loads,
// else the copy linked into the program. A library that loads but lacks an entry point fails
// with "missing symbol <name>: <loader text>".
TccApi load_tcc();

// Releases a library bound by load_tcc once (a no-op for the built-in copy).
void release_tcc(TccApi& tcc);

// Compiles `source` into a shared object and installs it at `output`: the compiler writes this
// writer's own file "<output>.<pid>.<n>.tmp" (n counts within the process), which is then renamed
// over `output`, so a module file, once it has its name, never changes and several writers of one
// module never touch each other's files. Temporary files of `output` left by processes that no
// longer run (and the plain "<output>.tmp" of earlier versions) are removed first; this writer's
// own file is removed when the compile or the rename fails. A source containing "qz_runtime_m68k_" is linked against the helper library beside
// the executable, which must exist. Failures: "tcc_new failed", "missing bundled AOT runtime
// library: <path>", "TinyCC compilation failed for <file name>\n<log>", "cannot install AOT cache
// artifact: <text>". Does not release the library.
void compile_module(TccApi& tcc, const std::string& source, const std::filesystem::path& output);

// Called by compile_module between writing a module's temporary file and renaming it into place;
// tests use it to interleave two writers of one module. Null (the default) calls nothing.
using BeforeInstall = void (*)(const std::filesystem::path& output);
void set_before_install(BeforeInstall hook);

// The compile batch: takes the library by value and releases it once, also on failure. With a
// known library file the jobs run on one short-lived thread that the caller joins at once, while
// the folder ".tcc-workers-<pid>" exists beside the first job's output; otherwise, or when that
// folder cannot be made, on the calling thread. A failure is rethrown on the calling thread.
void compile_batch(TccApi tcc, std::span<const CompileJob> jobs);

template <std::size_t N>
void compile_modules(TccApi tcc, const std::array<CompileJob, N>& jobs) {
    compile_batch(std::move(tcc), std::span<const CompileJob>(jobs.data(), jobs.size()));
}

// The compiler's error callback: `context` is the compile log (std::string*); messages are joined
// by line feeds with none at the end.
void tcc_error(void* context, const char* message);

// The part of a generated source from the definition of `symbol` ("QZ_EXPORT int QZ_CALL "
// followed by the symbol) to its end; fails with "generated C function marker missing: <symbol>".
std::string function_only(const std::string& source, const std::string& symbol);

// Number of modules this process has tried to compile (every compile_module call).
uint64_t compile_count();

}  // namespace tolmo::local_aot
