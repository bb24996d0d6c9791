/*
 * Binds a Tiny C Compiler library and turns generated C sources into module files installed in the
 * cache. load_tcc takes the first library among its candidates that opens, or falls back to the
 * copy linked into the program. compile_module runs each compilation under one process-wide mutex
 * and has the compiler write a temporary file private to the caller. It then renames that file
 * over the target, while guards delete the compiler state and any temporary that was not renamed
 * on every way out. compile_batch runs a list of jobs on the calling thread or on one worker
 * thread it joins at once, and releases the library exactly once either way.
 */
#include "aot/tcc_binding.hpp"

#include "aot/module_loader.hpp"
#include "base/signal_stack.hpp"

#include <libtcc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace tolmo::local_aot {

// compile_module puts this text ahead of every source, so that on a target other than x86_64 the
// compile stops at the preprocessor with the #error text and no module is written.
const std::string_view tcc_entry_stub =
    "\n"
    "#if !defined(__x86_64__)\n"
    "#error TOLMO local AOT currently requires x86_64\n"
    "#endif\n";

namespace {

// Raised once at the very start of each compile_module call, before anything can fail, so the
// count includes attempts that throw.
std::atomic<uint64_t> g_compile_count{0};
// Numbers the temporary files of this process.
std::atomic<uint64_t> g_temporary_count{0};
// Set by set_before_install and read by compile_module without any locking; when it is null, no
// hook runs.
BeforeInstall g_before_install = nullptr;

// The compiler keeps process-wide state of its own; one compilation at a time keeps it sound
// whichever copy of the library is bound.
std::mutex g_compile_mutex;

// This is also the last candidate in load_tcc, passed as a bare name with no folder, so the
// loader's own search decides which file it opens.
constexpr const char* kLibraryName = "libtcc.so";

// Only the function pointers are filled. handle and path stay empty, so release_tcc does nothing
// for this copy and compile_batch keeps the jobs on the calling thread.
TccApi built_in_tcc() {
    TccApi tcc;
    tcc.tcc_new = &::tcc_new;
    tcc.tcc_delete = &::tcc_delete;
    tcc.tcc_set_error_func = &::tcc_set_error_func;
    tcc.tcc_set_options = &::tcc_set_options;
    tcc.tcc_set_output_type = &::tcc_set_output_type;
    tcc.tcc_compile_string = &::tcc_compile_string;
    tcc.tcc_add_file = &::tcc_add_file;
    tcc.tcc_output_file = &::tcc_output_file;
    return tcc;
}

// This uses the error_code overload, so a path that cannot be examined counts as absent instead of
// throwing.
bool regular_file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// Deletes the compiler state on every way out of compile_module.
struct StateGuard {
    // Held by reference, so the guard must not outlive the TccApi passed to compile_module.
    TccApi& tcc;
    TCCState* state;
    ~StateGuard() { tcc.tcc_delete(state); }
};

// Removes what earlier writers of `output` left behind: the single ".tmp" name of earlier
// versions of the program, and "<output>.<pid>.<n>.tmp" of a process that no longer runs. Files
// of a running process, this one included, may still be on their way to a rename and stay.
void remove_stale_temporaries(const std::filesystem::path& output) {
    // Example: output "/c/mod.so" gives the prefix "mod.so." and the folder "/c". A file named
    // "mod.so.1234.7.tmp" then leaves rest as "1234.7.tmp".
    const std::string prefix = output.filename().string() + ".";
    const std::filesystem::path folder = output.has_parent_path() ? output.parent_path() : ".";
    std::error_code error;
    // A failure to open or step through the folder ends the scan without an error; stale files
    // then simply stay.
    std::filesystem::directory_iterator entry(folder, error);
    for (const std::filesystem::directory_iterator end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        bool stale = rest == "tmp";
        // "<pid>.<n>.tmp"
        const std::size_t dot = rest.find('.');
        // The pid part must be 1 to 9 digits, which keeps std::stol within the range of long. A
        // name such as "x.7.tmp" fails the digit test and is kept.
        if (!stale && rest.ends_with(".tmp") && dot != std::string::npos && dot > 0 && dot <= 9 &&
            std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dot),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            const long pid = std::stol(rest.substr(0, dot));
            // kill with signal 0 only probes for the process. A file counts as stale only on
            // ESRCH, so EPERM, where the process exists under another user, keeps it. Pid 0 is
            // excluded because kill(0, ...) addresses the caller's process group.
            stale = pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        }
        if (stale) {
            std::error_code ignored;
            std::filesystem::remove(entry->path(), ignored);
        }
    }
}

// Removes this writer's temporary file unless it was renamed into place.
struct TemporaryGuard {
    std::filesystem::path path;
    // compile_module sets this only after install returns, so a throw from the hook or from the
    // rename still removes the temporary.
    bool installed = false;
    ~TemporaryGuard() {
        if (!installed) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
};

// If the first rename fails, the existing output is removed and the rename is tried once more. A
// second failure throws and leaves the temporary for TemporaryGuard to delete.
void install(const std::filesystem::path& temporary, const std::filesystem::path& output) {
    std::error_code error;
    std::filesystem::rename(temporary, output, error);
    if (!error) return;
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    error.clear();
    std::filesystem::rename(temporary, output, error);
    if (error) throw std::runtime_error("cannot install AOT cache artifact: " + error.message());
}

// Jobs run in order, and the first throw stops the rest; modules installed before it stay in
// place.
void compile_jobs(TccApi& tcc, std::span<const CompileJob> jobs) {
    for (const CompileJob& job : jobs) compile_module(tcc, job.source, job.output);
}

}  // namespace

TccApi load_tcc() {
    std::vector<std::filesystem::path> candidates;
    if (const char* named = std::getenv("TOLMO_LIBTCC"); named != nullptr && *named != '\0')
        candidates.emplace_back(named);
    std::filesystem::path exe_dir = executable_dir();
    candidates.push_back(exe_dir / kLibraryName);
    candidates.push_back(exe_dir / "lib" / kLibraryName);
    candidates.emplace_back(kLibraryName);

    // If a library opens but lacks a symbol, load_symbol's exception closes the handle and
    // propagates; later candidates are not tried. path is set only for a candidate with a folder
    // part that is an existing regular file, so the bare-name candidate leaves path empty.
    for (const std::filesystem::path& candidate : candidates) {
        void* handle = open_native_library(candidate);
        if (handle == nullptr) continue;
        TccApi tcc;
        tcc.handle = handle;
        if (candidate.has_parent_path() && regular_file_exists(candidate)) tcc.path = candidate;
        try {
            tcc.tcc_new = load_symbol<decltype(tcc.tcc_new)>(handle, "tcc_new");
            tcc.tcc_delete = load_symbol<decltype(tcc.tcc_delete)>(handle, "tcc_delete");
            tcc.tcc_set_error_func = load_symbol<decltype(tcc.tcc_set_error_func)>(handle, "tcc_set_error_func");
            tcc.tcc_set_options = load_symbol<decltype(tcc.tcc_set_options)>(handle, "tcc_set_options");
            tcc.tcc_set_output_type = load_symbol<decltype(tcc.tcc_set_output_type)>(handle, "tcc_set_output_type");
            tcc.tcc_compile_string = load_symbol<decltype(tcc.tcc_compile_string)>(handle, "tcc_compile_string");
            tcc.tcc_add_file = load_symbol<decltype(tcc.tcc_add_file)>(handle, "tcc_add_file");
            tcc.tcc_output_file = load_symbol<decltype(tcc.tcc_output_file)>(handle, "tcc_output_file");
        } catch (...) {
            ::dlclose(handle);
            throw;
        }
        return tcc;
    }
    return built_in_tcc();
}

// Clearing the handle makes a second call on the same copy do nothing.
void release_tcc(TccApi& tcc) {
    if (tcc.handle != nullptr) ::dlclose(tcc.handle);
    tcc.handle = nullptr;
}

// Example: the messages "a" and then "b" leave the log as "a\nb".
void tcc_error(void* context, const char* message) {
    if (context == nullptr || message == nullptr) return;
    std::string& log = *static_cast<std::string*>(context);
    if (!log.empty()) log += '\n';
    log += message;
}

void compile_module(TccApi& tcc, const std::string& source, const std::filesystem::path& output) {
    ++g_compile_count;
    // create_directories throws on failure before any temporary name exists, so nothing is left
    // behind.
    if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path());
    remove_stale_temporaries(output);
    // This writer's own file: no other writer, in this process or another, ever opens it.
    const std::filesystem::path temporary =
        output.string() + "." + std::to_string(::getpid()) + "." + std::to_string(++g_temporary_count) + ".tmp";
    TemporaryGuard temporary_guard{temporary};

    {
        // The lock covers only the compiler calls; the clean-up of stale files, the hook and the
        // rename run outside it.
        std::lock_guard lock(g_compile_mutex);
        TCCState* state = tcc.tcc_new();
        if (state == nullptr) throw std::runtime_error("tcc_new failed");
        // The guard is made after the null check, so tcc_delete is never handed a null state.
        StateGuard guard{tcc, state};

        std::string log;
        tcc.tcc_set_error_func(state, &log, &tcc_error);
        tcc.tcc_set_options(state, "-nostdlib -w");
        bool failed = tcc.tcc_set_output_type(state, TCC_OUTPUT_DLL) < 0;

        // Only sources that call the helper library are linked with it. If the file is missing,
        // the call throws before anything is compiled.
        if (!failed && source.find("qz_runtime_m68k_") != std::string::npos) {
            std::filesystem::path runtime = executable_dir() / std::string(aot_runtime_file_name);
            if (!regular_file_exists(runtime))
                throw std::runtime_error("missing bundled AOT runtime library: " + runtime.string());
            failed = tcc.tcc_add_file(state, runtime.c_str()) < 0;
        }

        if (!failed) {
            std::string text;
            text.reserve(tcc_entry_stub.size() + source.size());
            text.append(tcc_entry_stub);
            text.append(source);
            // Because of the ||, the output file is written only when the source compiled.
            failed =
                tcc.tcc_compile_string(state, text.c_str()) < 0 || tcc.tcc_output_file(state, temporary.c_str()) < 0;
        }
        // log holds every message the compiler passed to tcc_error during this state's life.
        if (failed)
            throw std::runtime_error("TinyCC compilation failed for " + output.filename().string() + "\n" + log);
    }
    // The hook runs after the temporary file is complete and before the rename.
    if (g_before_install != nullptr) g_before_install(output);
    install(temporary, output);
    temporary_guard.installed = true;
}

void set_before_install(BeforeInstall hook) {
    g_before_install = hook;
}

void compile_batch(TccApi tcc, std::span<const CompileJob> jobs) {
    if (jobs.empty()) {
        release_tcc(tcc);
        return;
    }
    std::filesystem::path worker_folder;
    if (!tcc.path.empty()) {
        // The folder sits beside the first job's output and is named after the process id. A
        // leftover folder with the same name is removed first; if creating it fails, the jobs run
        // on the calling thread.
        worker_folder = jobs.front().output.parent_path() / (".tcc-workers-" + std::to_string(::getpid()));
        std::error_code error;
        std::filesystem::remove_all(worker_folder, error);
        error.clear();
        std::filesystem::create_directory(worker_folder, error);
        if (error) worker_folder.clear();
    }

    if (worker_folder.empty()) {
        try {
            compile_jobs(tcc, jobs);
        } catch (...) {
            release_tcc(tcc);
            throw;
        }
        release_tcc(tcc);
        return;
    }

    std::exception_ptr failure;
    // Only this copy is released, by the worker. The same handle is in tcc, which is not released
    // on this path, so the library is closed once.
    TccApi worker_copy = tcc;
    std::thread worker([&] {
        // Like every thread of the program: a crash here, a stack overflow included, is reported.
        tolmo_use_alternate_signal_stack();
        try {
            compile_jobs(worker_copy, jobs);
        } catch (...) {
            failure = std::current_exception();
        }
        release_tcc(worker_copy);
    });
    // The thread is joined at once, so the lambda's references to jobs, failure and worker_copy
    // stay valid.
    worker.join();
    std::error_code ignored;
    // The folder is removed after the join, whether or not a job failed, and before the failure is
    // rethrown.
    std::filesystem::remove_all(worker_folder, ignored);
    if (failure) std::rethrow_exception(failure);
}

// This returns everything from the first occurrence of the marker to the end of the source,
// including any definitions that follow it.
std::string function_only(const std::string& source, const std::string& symbol) {
    const std::string marker = "QZ_EXPORT int QZ_CALL " + symbol;
    size_t at = source.find(marker);
    if (at == std::string::npos) throw std::runtime_error("generated C function marker missing: " + symbol);
    return source.substr(at);
}

uint64_t compile_count() {
    return g_compile_count.load();
}

}  // namespace tolmo::local_aot
