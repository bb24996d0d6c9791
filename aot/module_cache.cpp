/*
 * Finds and guards the on-disk module cache. cache_root picks a root from the environment, creates
 * any missing levels privately and refuses a root that has the wrong owner or mode; cache_key_dir
 * then creates the digest and key folders below it. The hex and name helpers build module file
 * names, and sh2_aggregate_hash folds a list of PCs into the aggregate's name. CacheBuildLock
 * holds an exclusive flock on a file in the key folder for as long as the object lives, so that
 * folder must already exist when the lock is taken.
 */
#include "aot/module_cache.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolmo::local_aot {

namespace {

// An unset variable and one set to the empty string both give an empty string, and the callers
// treat the two alike.
std::string env_value(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Creates every missing folder of `path` with mode 0700; folders that exist are left alone.
void create_private_directories(const std::filesystem::path& path) {
    std::filesystem::path partial;
    // Walking a path yields its root and then each element, and joining them one by one visits
    // every level in turn. For example, /a/b gives /, /a and /a/b, and / is skipped.
    for (const std::filesystem::path& part : path) {
        partial /= part;
        if (partial.empty() || partial == partial.root_path()) continue;
        // EEXIST is also returned when a file, not a folder, has that name; the is_directory check
        // after the loop refuses that case. An existing folder keeps its own mode.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::filesystem::filesystem_error("cannot create AOT cache folder", partial,
                                                    std::error_code(errno, std::generic_category()));
    }
    if (!std::filesystem::is_directory(path))
        throw std::filesystem::filesystem_error("cannot create AOT cache folder", path,
                                                std::make_error_code(std::errc::not_a_directory));
}

}  // namespace

std::string hex8(uint32_t value) {
    char text[9];
    // %08x needs exactly eight digits plus the terminator, so the nine-byte buffer is filled
    // exactly.
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

std::string hex16(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::filesystem::path module_path(const std::filesystem::path& folder, std::string_view name) {
    std::string file(name);
    file += ".so";
    return folder / file;
}

std::filesystem::path cache_root() {
    std::filesystem::path root;
    if (std::string explicit_root = env_value("TOLMO_AOT_CACHE"); !explicit_root.empty()) {
        // A relative TOLMO_AOT_CACHE is resolved against the current working folder.
        root = std::filesystem::absolute(explicit_root);
    } else if (std::string xdg = env_value("XDG_CACHE_HOME");
               !xdg.empty() && std::filesystem::path(xdg).is_absolute()) {
        // A relative XDG_CACHE_HOME is ignored, and the HOME fallback is used instead.
        root = std::filesystem::path(xdg) / "tolmo-native";
    } else if (std::string home = env_value("HOME"); !home.empty()) {
        root = std::filesystem::path(home) / ".cache" / "tolmo-native";
    } else {
        throw std::runtime_error("AOT cache root is unknown: set TOLMO_AOT_CACHE, XDG_CACHE_HOME or HOME");
    }
    create_private_directories(root);

    struct stat info {};
    // stat follows symbolic links, so a root that is a link is judged by its target.
    if (::stat(root.c_str(), &info) != 0)
        throw std::filesystem::filesystem_error("cannot inspect AOT cache folder", root,
                                                std::error_code(errno, std::generic_category()));
    if (!S_ISDIR(info.st_mode)) throw std::runtime_error("AOT cache root is not a folder: " + root.string());
    if (info.st_uid != ::geteuid())
        throw std::runtime_error("AOT cache root is owned by another user: " + root.string());
    // Only the group and other write bits are refused. For example, mode 0755 passes and 0775
    // fails.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw std::runtime_error("AOT cache root is writable by group or others: " + root.string());
    return root;
}

std::filesystem::path cache_key_dir(const std::filesystem::path& root, std::string_view rom_sha256_hex) {
    // The digest text becomes a folder name as it is given. Missing levels get mode 0700, but no
    // owner or mode check is made here.
    std::filesystem::path folder = root / std::string(rom_sha256_hex) / std::string(aot_cache_key);
    create_private_directories(folder);
    return folder;
}

std::string sh2_dynamic_module_name(unsigned image, uint32_t entry_pc) {
    return "sh2-dynamic-" + std::to_string(image) + "-" + hex8(entry_pc);
}

uint64_t sh2_aggregate_hash(std::span<const uint32_t> entry_pcs) {
    // Each byte is XORed in, and then the state is multiplied modulo 2^64. Because order and
    // repeats change the result, the same PC list must be passed to get the same name.
    uint64_t state = 0x14650FB0739D0383ull;
    for (uint32_t pc : entry_pcs) {
        for (int byte = 0; byte < 4; ++byte) {
            // Bytes go least significant first: pc 0x06000100 feeds 0x00, 0x01, 0x00, 0x06.
            state ^= (pc >> (8 * byte)) & 0xFFu;
            state *= 0x100000001B3ull;
        }
    }
    return state;
}

std::string sh2_aggregate_module_name(unsigned image, uint64_t hash) {
    return "sh2-aggregate-" + std::to_string(image) + "-" + hex16(hash);
}

CacheBuildLock::CacheBuildLock(const std::filesystem::path& key_folder) {
    const std::filesystem::path lock_file = key_folder / std::string(cache_build_lock_name);
    // When the open fails, fd_ stays negative and the object holds no lock. O_CLOEXEC keeps the
    // descriptor out of programs that this process executes.
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // flock waits until the exclusive lock is free. An interrupted wait (EINTR) is restarted,
    // while any other error closes the file and leaves nothing held.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

CacheBuildLock::~CacheBuildLock() {
    // Closing the only descriptor of the open file releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tolmo::local_aot
