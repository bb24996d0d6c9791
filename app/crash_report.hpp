#pragma once

// Crash reports: when the program dies of a fatal signal, or a subcommand ends in a standard
// exception, a folder of evidence stays behind ("crash.json", "crash.log", "repro.txt" and, after a
// signal, "crash.dmp", whose layout crash_dump_format.md describes).
//
// The folder is the value of TOLMO_CRASH_DIR, or "diagnostics/crashes/YYYYMMDD_hhmmss_<pid>" under
// the working folder. The crash state below names the build, the moment of the game and the settings
// in use; the driver keeps it current and the writers read it without a lock, possibly from another
// thread, so every value is one word (the digests are written once, before any other thread exists).

#include <limits.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Digests from the build-provenance file; "unknown" until the entry point fills them at start-up.
extern char g_tolmo_crash_executable_sha256[65];
extern char g_tolmo_crash_source_sha256[65];

// The tick: written by the driver's loops before and after each step.
extern std::atomic<std::uint64_t> g_tolmo_crash_frame;
extern std::atomic<std::uint32_t> g_tolmo_crash_handler;
extern std::atomic<std::uint32_t> g_tolmo_crash_next_handler;  // 0 until the step has returned
extern std::atomic<std::uint32_t> g_tolmo_crash_input;
extern std::atomic<std::uint32_t> g_tolmo_crash_command;  // 0 until the step has returned

// The settings: written after the scene runtime exists and after each menu command.
extern std::atomic<std::uint32_t> g_tolmo_crash_width;
extern std::atomic<std::uint32_t> g_tolmo_crash_height;
extern std::atomic<std::uint32_t> g_tolmo_crash_msaa;                // 1 until first stored
extern std::atomic<std::uint32_t> g_tolmo_crash_aspect;              // Native3dAspectMode value
extern std::atomic<std::uint32_t> g_tolmo_crash_draw_distance;       // WorldVisibilityMode value
extern std::atomic<std::uint32_t> g_tolmo_crash_renderer_mode;       // Native3dRendererMode value
extern std::atomic<std::uint32_t> g_tolmo_crash_backend_preference;  // Native3dBackendPreference value
extern std::atomic<std::uint32_t> g_tolmo_crash_sh2_diagnostics;
extern std::atomic<std::uint32_t> g_tolmo_crash_render_diagnostics;
extern std::atomic<std::uint32_t> g_tolmo_crash_perf_diagnostics;

// Size of every path buffer of the writers. A folder that leaves no room for "/" and the longest file
// name gets no report at all, rather than one written wherever a cut path would point.
inline constexpr std::size_t kTolmoCrashPathCapacity = PATH_MAX;

// Start-up, once, on the driver's thread before dispatching: takes what the filter needs from the
// environment (TOLMO_CRASH_DIR, the command line, the local-time offset), gives the calling thread
// its alternate signal stack, and installs the filter for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and
// SIGTRAP plus a terminate handler that ends in abort. The process keeps it for its whole life.
void tolmo_install_crash_filter() noexcept;

// The environment part of start-up alone. Calling it again takes the environment afresh.
void tolmo_capture_crash_environment() noexcept;

// The fatal-signal filter. Writes the report of the first signal that reaches it, then restores the
// signal's default action and raises it again so that the process dies of it. A second thread that
// faults meanwhile waits to be ended with the process; a fault inside the filter re-raises at once.
void tolmo_crash_signal_filter(int signal, siginfo_t* info, void* context) noexcept;

// Whether a thread is inside the filter writing its report (it stays set until the process is gone).
bool tolmo_crash_report_in_progress() noexcept;

// Fills the zeroed `path` buffer of kTolmoCrashPathCapacity bytes with the crash folder of the moment
// and creates that folder with single, non-recursive calls (TOLMO_CRASH_DIR alone; otherwise
// "diagnostics", "diagnostics/crashes" and the stamp folder). Creation failures are ignored. Returns
// false, leaving `path` empty and creating nothing, when the folder and a file name would not fit.
// Allocates nothing; safe in the filter.
bool tolmo_prepare_crash_directory(char* path) noexcept;

// Creates or replaces `file` and writes `length` bytes of `bytes`; with `length` 0 the file is still
// created, empty. Silent on every failure. Safe in the filter.
void tolmo_write_crash_text(const char* file, const char* bytes, std::uint64_t length) noexcept;

// Called by the entry point when a standard exception ends a subcommand, with its text (null gives
// "unknown handled failure"): writes "crash.json" marked as handled, a two-line "crash.log" and
// "repro.txt", creating every missing level of the folder. Never throws, reports nothing about itself.
void tolmo_write_handled_failure(const char* what) noexcept;
