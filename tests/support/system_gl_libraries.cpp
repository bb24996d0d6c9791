// Linked into every test program that opens the shell's window.
//
// Mesa unloads its driver when the last display connection closes, and LeakSanitizer then cannot
// name the library that made the driver's process-long allocations, so its suppressions (which name
// system libraries only) miss them. These programs keep the system GL libraries resident for the
// life of the process.

#include <dlfcn.h>

#include <initializer_list>

namespace {

struct SystemGlLibrariesResident {
    SystemGlLibrariesResident() {
        for (const char* library : {"libGL.so.1", "libGLX_mesa.so.0", "libEGL_mesa.so.0", "libglapi.so.0",
                                    "libLLVM-15.so.1", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
            dlopen(library, RTLD_LAZY | RTLD_NODELETE);
    }
};

const SystemGlLibrariesResident resident;

}  // namespace
