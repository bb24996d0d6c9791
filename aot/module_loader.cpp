/*
 * Loads shared libraries into the process. load_aot_runtime opens the helper library beside the
 * executable at most once. open_module opens a generated module and appends it to g_modules, which
 * close_loaded_modules releases and empties. A failed load becomes a runtime error that carries
 * dlerror's text.
 */
#include "aot/module_loader.hpp"

#include "aot/tcc_binding.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace tolmo::local_aot {

std::vector<LoadedModule> g_modules;

std::filesystem::path executable_dir() {
    std::string buffer(4096, '\0');
    for (;;) {
        // readlink neither adds a terminator nor reports truncation, so a result that fills the
        // buffer may be cut. The buffer is doubled (4096, 8192, …) until the length is smaller
        // than the buffer.
        ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            throw std::runtime_error(std::string("cannot find the executable's folder: ") + std::strerror(errno));
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::filesystem::path(buffer).parent_path();
}

std::string native_library_error() {
    const char* text = ::dlerror();
    std::string message = text != nullptr ? text : "the dynamic loader reported no error";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
}

void* open_native_library(const std::filesystem::path& path) {
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void load_aot_runtime() {
    // The mutex makes concurrent first calls open the library only once. A failed open leaves
    // handle null, so a later call tries again.
    static std::mutex mutex;
    static void* handle = nullptr;
    std::lock_guard lock(mutex);
    if (handle != nullptr) return;
    std::filesystem::path path = executable_dir() / std::string(aot_runtime_file_name);
    handle = open_native_library(path);
    if (handle == nullptr)
        throw std::runtime_error("cannot load AOT runtime " + path.string() + ": " + native_library_error());
}

void* open_module(const std::filesystem::path& path) {
    void* handle = open_native_library(path);
    if (handle == nullptr)
        throw std::runtime_error("cannot load AOT cache " + path.string() + ": " + native_library_error());
    // Only a handle that opened successfully is recorded.
    g_modules.push_back(LoadedModule{handle, path});
    return handle;
}

void close_loaded_modules() {
    for (const LoadedModule& module : g_modules)
        if (module.handle != nullptr) ::dlclose(module.handle);
    g_modules.clear();
}

}  // namespace tolmo::local_aot
