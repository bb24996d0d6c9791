// tolmo-crash-probe MODE: a test-only program that dies the ways the crash filter must report. It
// starts the filter as the entry point does, sets known crash-state values, prints the runtime
// address of the function that will fault ("fault_function NAME 0xADDRESS") and then faults in the
// chosen way. Any allocation while the filter writes its report ends it with status 86 instead.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/crash_report.hpp"
#include "base/signal_stack.hpp"

namespace {

// The filter must allocate nothing: its process's heap may be what broke.
void guard_allocation() {
    if (!tolmo_crash_report_in_progress()) return;
    static const char message[] = "allocation inside the crash filter\n";
    ::syscall(SYS_write, 2, message, sizeof message - 1);
    ::syscall(SYS_exit_group, 86);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime calls these hooks on every allocation it serves.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

// The sanitizer's own handling of fatal signals would take them before the filter; the probe must
// behave the same whether a test or a person runs it.
extern "C" const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:detect_leaks=0";
}

namespace {
void allocation_hook(const volatile void*, std::size_t) {
    guard_allocation();
}
void release_hook(const volatile void*) {}
// The runtime takes the hooks only as a pair.
void install_allocation_guard() {
    __sanitizer_install_malloc_and_free_hooks(allocation_hook, release_hook);
}
}  // namespace
#else
// Without a sanitizer the C library's allocator is wrapped directly.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
    guard_allocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    guard_allocation();
    return __libc_calloc(count, size);
}
void* realloc(void* old, std::size_t size) {
    guard_allocation();
    return __libc_realloc(old, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    guard_allocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    guard_allocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    guard_allocation();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void* p) {
    __libc_free(p);
}
}
namespace {
void install_allocation_guard() {}
}  // namespace
#endif

// The faulting functions. Plain machine code, so that the fault happens in the function itself
// rather than in a sanitizer check.
extern "C" {

__attribute__((noinline, no_sanitize("address", "undefined"))) void tolmo_probe_segv() {
    asm volatile("movl $1, 0x10" ::: "memory");
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void tolmo_probe_fpe() {
    asm volatile("xorl %%ecx, %%ecx\n\txorl %%edx, %%edx\n\tmovl $1, %%eax\n\tdivl %%ecx" ::: "eax", "ecx", "edx");
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void tolmo_probe_ill() {
    asm volatile("ud2");
}

// The trap stops after the breakpoint instruction, still inside the function.
__attribute__((noinline, no_sanitize("address", "undefined"))) void tolmo_probe_trap() {
    asm volatile("int3\n\tnop");
}

volatile unsigned g_probe_stop_depth = 0;

__attribute__((noinline, no_sanitize("address", "undefined"))) unsigned tolmo_probe_recurse(unsigned depth) {
    volatile char frame[512];
    frame[depth % 512] = static_cast<char>(depth);
    if (depth == g_probe_stop_depth) return 0;
    return tolmo_probe_recurse(depth + 1) + static_cast<unsigned char>(frame[depth % 512]);
}

__attribute__((noinline)) void tolmo_probe_throw() {
    throw std::runtime_error("probe exception");
}

__attribute__((noinline)) void tolmo_probe_terminate() noexcept {
    tolmo_probe_throw();
}

}  // extern "C"

namespace {

void announce(const char* name, const void* address) {
    std::printf("fault_function %s %p\n", name, address);
    std::fflush(stdout);
}

void set_known_crash_state() {
    std::memcpy(g_tolmo_crash_executable_sha256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                65);
    std::memcpy(g_tolmo_crash_source_sha256, "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210", 65);
    g_tolmo_crash_frame = 4242;
    g_tolmo_crash_handler = 0x00FF1000;
    g_tolmo_crash_next_handler = 0x00FF2000;
    g_tolmo_crash_input = 0x81;
    g_tolmo_crash_command = 42;
    g_tolmo_crash_width = 1920;
    g_tolmo_crash_height = 1080;
    g_tolmo_crash_msaa = 4;
    g_tolmo_crash_aspect = 1;
    g_tolmo_crash_draw_distance = 9;
    g_tolmo_crash_renderer_mode = 1;
    g_tolmo_crash_backend_preference = 2;
    g_tolmo_crash_sh2_diagnostics = 1;
    g_tolmo_crash_render_diagnostics = 0;
    g_tolmo_crash_perf_diagnostics = 1;
}

void two_threads() {
    announce("tolmo_probe_segv", reinterpret_cast<const void*>(&tolmo_probe_segv));
    std::atomic<int> ready{0};
    auto fault = [&ready] {
        tolmo_use_alternate_signal_stack();
        ready.fetch_add(1);
        while (ready.load() < 2) {}
        tolmo_probe_segv();
    };
    std::thread first(fault);
    std::thread second(fault);
    first.join();
    second.join();
}

void worker_stack_overflow() {
    announce("tolmo_probe_recurse", reinterpret_cast<const void*>(&tolmo_probe_recurse));
    std::thread worker([] {
        tolmo_use_alternate_signal_stack();
        tolmo_probe_recurse(1);
    });
    worker.join();
}

// Shows that the guard catches an allocation made while a report is being written. "crash.dmp" in
// TOLMO_CRASH_DIR is made a pipe, so the filter waits at its first file until the other thread has
// allocated and only then reads the dump: the allocation falls inside the report whatever the timing.
void allocation_guard_check() {
    const char* folder = std::getenv("TOLMO_CRASH_DIR");
    if (folder == nullptr || folder[0] == '\0') {
        std::fprintf(stderr, "allocation-guard needs TOLMO_CRASH_DIR\n");
        std::exit(2);
    }
    const std::string dump = std::string(folder) + "/crash.dmp";
    ::mkdir(folder, 0777);
    if (::mkfifo(dump.c_str(), 0600) != 0) {
        std::fprintf(stderr, "cannot make %s a pipe\n", dump.c_str());
        std::exit(2);
    }
    announce("tolmo_probe_segv", reinterpret_cast<const void*>(&tolmo_probe_segv));
    std::thread allocator([dump] {
        while (!tolmo_crash_report_in_progress()) {}
        void* volatile p = std::malloc(64);
        std::free(p);
        // Not stopped by the guard: let the filter finish so the probe dies of its signal.
        const int fd = ::open(dump.c_str(), O_RDONLY);
        char chunk[4096];
        while (fd >= 0 && ::read(fd, chunk, sizeof chunk) > 0) {}
    });
    tolmo_probe_segv();
    allocator.join();
}

}  // namespace

int main(int argc, char** argv) {
    tolmo_install_crash_filter();
    install_allocation_guard();
    set_known_crash_state();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "segv") {
        announce("tolmo_probe_segv", reinterpret_cast<const void*>(&tolmo_probe_segv));
        tolmo_probe_segv();
    } else if (mode == "fpe") {
        announce("tolmo_probe_fpe", reinterpret_cast<const void*>(&tolmo_probe_fpe));
        tolmo_probe_fpe();
    } else if (mode == "ill") {
        announce("tolmo_probe_ill", reinterpret_cast<const void*>(&tolmo_probe_ill));
        tolmo_probe_ill();
    } else if (mode == "trap") {
        announce("tolmo_probe_trap", reinterpret_cast<const void*>(&tolmo_probe_trap));
        tolmo_probe_trap();
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "terminate") {
        tolmo_probe_terminate();
    } else if (mode == "worker-stack-overflow") {
        worker_stack_overflow();
    } else if (mode == "two-threads") {
        two_threads();
    } else if (mode == "allocation-guard") {
        allocation_guard_check();
    } else {
        std::fprintf(stderr,
                     "usage: tolmo-crash-probe "
                     "segv|fpe|ill|trap|abort|terminate|worker-stack-overflow|two-threads|allocation-guard\n");
        return 2;
    }
    return 0;
}
