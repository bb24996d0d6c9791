/*
 * Checks the AOT module cache's naming helpers, the aggregate hash of SH-2 block PCs, how the
 * cache root is picked from TOLMO_AOT_CACHE, XDG_CACHE_HOME and HOME and which roots are refused,
 * the per-image key folder, and the build lock. Each test works under its own TempDir, and the
 * root tests set the three variables per case through ScopedEnv.
 */
#include "aot/module_cache.hpp"
#include "aot_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tolmo::local_aot;
using tolmo::testing::ScopedEnv;
using tolmo::testing::TempDir;

TEST(ModuleCache, Names) {
    // hex8 and hex16 zero-pad to 8 and 16 lowercase digits; the dynamic module name joins the
    // image index with the PC in hex8 form, so 2 and 0x6001234 give sh2-dynamic-2-06001234, and
    // module_path adds ".so".
    EXPECT_EQ(hex8(0x600), "00000600");
    EXPECT_EQ(hex8(0xDEADBEEF), "deadbeef");
    EXPECT_EQ(hex16(0xFB01F711D3766071ull), "fb01f711d3766071");
    EXPECT_EQ(hex16(1), "0000000000000001");
    EXPECT_EQ(module_path("/c/k", m68k_module_name), std::filesystem::path("/c/k/m68k.so"));
    EXPECT_EQ(module_path(std::filesystem::path("/c/k") / sh2_dynamic_folder, sh2_dynamic_module_name(2, 0x6001234)),
              std::filesystem::path("/c/k/dynamic/sh2-dynamic-2-06001234.so"));
    // Thirty-one characters is the length of the key folder name KeyFolder expects:
    // "local-aot-c-v4-" plus sixteen hex digits.
    EXPECT_EQ(aot_cache_key.size(), 31u);
}

TEST(ModuleCache, AggregateHash) {
    const std::vector<uint32_t> pcs{0x400, 0x412};
    uint64_t hash = sh2_aggregate_hash(pcs);
    // The aggregate name carries the hash as hex16, so the two PCs pin both the hash and the file
    // name.
    EXPECT_EQ(hash, 0xFB01F711D3766071ull);
    EXPECT_EQ(sh2_aggregate_module_name(0, hash), "sh2-aggregate-0-fb01f711d3766071");
    // The start value is the cache's own, not the customary FNV offset basis.
    EXPECT_EQ(sh2_aggregate_hash({}), 0x14650FB0739D0383ull);
    // One more block gives another name.
    const std::vector<uint32_t> more{0x400, 0x412, 0x420};
    EXPECT_NE(sh2_aggregate_hash(more), hash);
}

mode_t mode_of(const std::filesystem::path& path) {
    // Zero-initialised, so a failed stat yields mode 0 after its failure is recorded.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Masking with 07777 keeps permission and special bits and drops the file type, so results
    // compare directly against 0700.
    return info.st_mode & 07777;
}

TEST(ModuleCache, RootSelection) {
    TempDir temp("cache-root");
    const auto explicit_root = temp.path() / "explicit" / "root";
    const auto xdg = temp.path() / "xdg";
    const auto home = temp.path() / "home";
    std::filesystem::create_directories(xdg);
    std::filesystem::create_directories(home);
    ::chmod(xdg.c_str(), 0755);
    ::chmod(home.c_str(), 0755);

    // Precedence: a non-empty TOLMO_AOT_CACHE is used as given; otherwise an absolute
    // XDG_CACHE_HOME plus tolmo-native; otherwise HOME/.cache/tolmo-native. Empty and relative
    // values fall through to the next choice.
    struct Case {
        std::optional<std::string> aot, xdg, home;
        std::filesystem::path expected;
    } cases[] = {
        {explicit_root.string(), xdg.string(), home.string(), explicit_root},
        {"", xdg.string(), home.string(), xdg / "tolmo-native"},  // empty counts as unset
        {std::nullopt, xdg.string(), home.string(), xdg / "tolmo-native"},
        {std::nullopt, "", home.string(), home / ".cache" / "tolmo-native"},
        {std::nullopt, "relative/xdg", home.string(), home / ".cache" / "tolmo-native"},
        {std::nullopt, std::nullopt, home.string(), home / ".cache" / "tolmo-native"},
    };
    for (const Case& c : cases) {
        ScopedEnv a("TOLMO_AOT_CACHE", c.aot), x("XDG_CACHE_HOME", c.xdg), h("HOME", c.home);
        std::filesystem::path root = cache_root();
        EXPECT_EQ(root, c.expected);
        EXPECT_TRUE(std::filesystem::is_directory(root));
        // Every chosen root, even the nested explicit one, must exist as a directory with mode
        // 0700.
        EXPECT_EQ(mode_of(root), 0700u) << root;
    }
    EXPECT_EQ(mode_of(home / ".cache"), 0700u);

    ScopedEnv a("TOLMO_AOT_CACHE", std::nullopt), x("XDG_CACHE_HOME", std::nullopt), h("HOME", std::nullopt);
    // With no variable set there is nowhere to put the cache.
    EXPECT_THROW(cache_root(), std::runtime_error);
}

TEST(ModuleCache, RootRefusals) {
    TempDir temp("cache-refuse");
    const auto open_root = temp.path() / "open";
    std::filesystem::create_directories(open_root);
    ::chmod(open_root.c_str(), 0770);
    const auto file_root = temp.path() / "file";
    std::ofstream(file_root) << "x";

    // Yields the exception text, or "accepted" when cache_root returns.
    auto message_of = [](const std::filesystem::path& root) {
        ScopedEnv env("TOLMO_AOT_CACHE", root.string());
        try {
            cache_root();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    // Write permission for the group (0770) or for others (0702) is refused with the same message;
    // 0755 passes.
    EXPECT_EQ(message_of(open_root), "AOT cache root is writable by group or others: " + open_root.string());
    ::chmod(open_root.c_str(), 0702);
    EXPECT_EQ(message_of(open_root), "AOT cache root is writable by group or others: " + open_root.string());
    ::chmod(open_root.c_str(), 0755);
    EXPECT_EQ(message_of(open_root), "accepted");  // readable by others is fine
    // A regular file as root must be refused; its message is not pinned.
    EXPECT_NE(message_of(file_root), "accepted");

    // A root owned by someone else; only possible to arrange with the right to change owners.
    const auto foreign = temp.path() / "foreign";
    std::filesystem::create_directories(foreign);
    ::chmod(foreign.c_str(), 0700);
    // Changing a folder's owner needs privilege, so without it the check is skipped instead of
    // failing.
    if (::chown(foreign.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot hand a folder to another user here";
    EXPECT_EQ(message_of(foreign), "AOT cache root is owned by another user: " + foreign.string());
}

TEST(ModuleCache, KeyFolder) {
    TempDir temp("cache-key");
    const std::string digest(64, 'a');
    std::filesystem::path folder = cache_key_dir(temp.path(), digest);
    // The folder is root, then the image digest, then the cache key, and the digest level is
    // created with mode 0700.
    EXPECT_EQ(folder, temp.path() / digest / "local-aot-c-v4-07ea36b157ac7d4d");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(mode_of(temp.path() / digest), 0700u);
    EXPECT_EQ(cache_key_dir(temp.path(), digest), folder);  // the same image, the same folder

    std::ofstream(temp.path() / "blocked") << "x";
    // A regular file in the path makes directory creation throw filesystem_error.
    EXPECT_THROW(cache_key_dir(temp.path() / "blocked", digest), std::filesystem::filesystem_error);
}

// Whether a flock of `file` could be taken now through a descriptor of its own.
bool lock_is_free(const std::filesystem::path& file) {
    // A fresh open gives its own open file description, and flock locks conflict between
    // descriptions even in one process, so this probe sees the lock held by CacheBuildLock.
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << file;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST(ModuleCache, BuildLockIsHeldForTheLifeOfTheObject) {
    TempDir temp("build-lock");
    const auto lock_file = temp.path() / ".build-lock";
    {
        // Construction creates .build-lock in the folder and keeps it locked until destruction.
        CacheBuildLock lock(temp.path());
        ASSERT_TRUE(std::filesystem::is_regular_file(lock_file));
        EXPECT_FALSE(lock_is_free(lock_file));
    }
    EXPECT_TRUE(lock_is_free(lock_file));
    // Without its folder nothing is held and nothing fails.
    CacheBuildLock without(temp.path() / "gone");
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "gone"));
}

}  // namespace
