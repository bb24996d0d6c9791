// Loading generated modules into the process and finding their functions.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace tolmo::local_aot {

struct LoadedModule {
    void* handle = nullptr;
    std::filesystem::path path;
};

// Every generated module loaded by open_module, in load order. Entries are released only all
// together (close_loaded_modules); the recompiler's callers keep them apart under their mutexes.
extern std::vector<LoadedModule> g_modules;

// The folder of the running executable, from /proc/self/exe. Fails rather than falling back to
// the working folder, where a planted library would be loaded.
std::filesystem::path executable_dir();

// dlerror()'s text for the last failure of the calling thread, without line endings at its end.
// Call it right after the failing loader call.
std::string native_library_error();

// dlopen(RTLD_NOW | RTLD_LOCAL); null on failure.
void* open_native_library(const std::filesystem::path& path);

// Loads the helper library beside the executable by its absolute path, once per process, so
// that 68K modules (which need it by its SONAME) resolve against it. Fails with "cannot load AOT
// runtime <path>: <loader text>".
void load_aot_runtime();

// Loads a generated module and records it in g_modules; fails with
// "cannot load AOT cache <path>: <loader text>".
void* open_module(const std::filesystem::path& path);

// Releases every module of g_modules in load order and empties the list.
void close_loaded_modules();

// The exported function `name` of `module`; fails with "missing symbol <name>: <loader text>".
template <typename Fn>
Fn load_symbol(void* module, const std::string& name) {
    ::dlerror();
    void* address = ::dlsym(module, name.c_str());
    if (address == nullptr) throw std::runtime_error("missing symbol " + name + ": " + native_library_error());
    return reinterpret_cast<Fn>(address);
}

}  // namespace tolmo::local_aot
