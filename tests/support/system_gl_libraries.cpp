// Linked into every test program that opens the shell's window.
//
// Mesa unloads its driver when the last display connection closes, and LeakSanitizer then cannot
// name the library that made the driver's process-long allocations, so its suppressions (which name
// system libraries only) miss them. These programs keep the system GL libraries resident for the
// life of the process.
//
// LeakSanitizer looks for leaks as the process ends, after stopping every other thread of the process
// from a tracer of its own. The driver's threads (the shader cache's writer; llvmpipe's own when it
// is given any) end when the display connection closes, but on a loaded machine a joined thread can
// still be on its way out of the kernel when the process ends a moment later. These programs wait,
// as they end, until their own thread is the only one left, so the leak check meets no driver thread.

#include <dirent.h>
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>
#include <initializer_list>

namespace {

// Threads of this process, the calling one included; 0 when the list cannot be read.
int process_threads() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    int count = 0;
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

// Bounded, so that a thread that never ends (a context a failed test left behind) only delays the
// check: about ten seconds of 1 ms naps.
void wait_for_other_threads_to_end() {
    const timespec nap{0, 1'000'000};
    for (int attempt = 0; attempt < 10'000 && process_threads() > 1; ++attempt) nanosleep(&nap, nullptr);
}

struct SystemGlLibrariesResident {
    SystemGlLibrariesResident() {
        for (const char* library : {"libGL.so.1", "libGLX_mesa.so.0", "libEGL_mesa.so.0", "libglapi.so.0",
                                    "libLLVM-15.so.1", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
            dlopen(library, RTLD_LAZY | RTLD_NODELETE);
        // Handlers run before the libraries' own finalisers, among which is the leak check.
        std::atexit(wait_for_other_threads_to_end);
    }
};

const SystemGlLibrariesResident resident;

}  // namespace
