// The on-disk cache of compiled modules: where its root lies, how its folders and module files are
// named, and the hash that names an SH-2 aggregate. A module's file name alone says what it holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tolmo::local_aot {

// The key folder below the image's digest folder: the generator tag is the only version record
// of the cache, so modules below one key are used as they are.
inline constexpr std::string_view aot_cache_key = "local-aot-c-v4-07ea36b157ac7d4d";
// Module file names inside the key folder (without the ".so" that module_path appends).
inline constexpr std::string_view m68k_module_name = "m68k";
inline constexpr std::string_view sh2_dynamic_folder = "dynamic";
// The lock file of CacheBuildLock inside the key folder.
inline constexpr std::string_view cache_build_lock_name = ".build-lock";

// Eight lower-case hexadecimal digits with leading zeros (0x600 -> "00000600").
std::string hex8(uint32_t value);
// Sixteen lower-case hexadecimal digits with leading zeros.
std::string hex16(uint64_t value);

// `folder` joined with `name` + ".so".
std::filesystem::path module_path(const std::filesystem::path& folder, std::string_view name);

// The cache root: TOLMO_AOT_CACHE when set and not empty (taken as the root itself), else
// $XDG_CACHE_HOME/tolmo-native (an absolute XDG_CACHE_HOME only), else $HOME/.cache/tolmo-native.
// Missing folders are created with mode 0700. A root that is not a folder, belongs to another
// user or is writable by group or others is refused with a runtime error, since modules loaded
// from it run inside the program.
std::filesystem::path cache_root();

// root / digest / key, created (mode 0700 for missing levels). Failures to create are
// std::filesystem::filesystem_error.
std::filesystem::path cache_key_dir(const std::filesystem::path& root, std::string_view rom_sha256_hex);

// "sh2-dynamic-<image digit>-<hex8 pc>": one SH-2 block, in the folder "dynamic".
std::string sh2_dynamic_module_name(unsigned image, uint32_t entry_pc);

// 64-bit FNV-1a over the PCs (ascending, without duplicates; each four bytes, least significant
// first) with the start value 0x14650FB0739D0383 that the aggregate names were made with.
uint64_t sh2_aggregate_hash(std::span<const uint32_t> entry_pcs);

// "sh2-aggregate-<image digit>-<hex16 hash>": one image's per-block modules of an earlier run.
std::string sh2_aggregate_module_name(unsigned image, uint64_t hash);

// Several processes may share one cache. Holding this lock (an advisory flock on the file
// ".build-lock" in the key folder) while a module is looked for, built and installed lets a
// process wait for a module that another is building instead of building it again. Loading takes
// no lock: a module appears only by the rename of a finished file, so a reader never sees a file
// being written. When the lock file cannot be opened (the key folder is gone) nothing is held;
// modules are then still installed whole, only perhaps built twice.
class CacheBuildLock {
public:
    explicit CacheBuildLock(const std::filesystem::path& key_folder);
    ~CacheBuildLock();
    CacheBuildLock(const CacheBuildLock&) = delete;
    CacheBuildLock& operator=(const CacheBuildLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace tolmo::local_aot
