/*
 * Tests the SH-2 dispatch layer. It covers the per-image tables that map guest addresses to block
 * functions, and the lazy path that, on a miss, loads a cached per-block module or materializes
 * and compiles one. It also covers the cache listing, the block-key rule and the image profile.
 * The tables, images, cache folder, runtime profile and initialized flag are process-wide globals,
 * so the fixture clears them around every test. Lazy-path tests read compile_count() before and
 * after a call to tell a fresh compile from a load of a module already in the cache folder.
 */
#include "aot/sh2_dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "aot/module_cache.hpp"
#include "aot/module_loader.hpp"
#include "aot/tcc_binding.hpp"
#include "aot_test_support.hpp"

namespace tolmo::local_aot {
namespace {

using U32s = std::vector<std::uint32_t>;

// Reads the fixture cartridge whole; initialise_for_fixture makes these bytes image 0, so the
// lazy-path tests decode real code from it.
std::vector<std::uint8_t> cartridge() {
    std::ifstream in(TOLMO_FIXTURE_DIR "/cartridge.32x", std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Distinct non-null block functions for table tests; never called.
int QZ_CALL block_one(QzCpuSh2*, const QzBusApi*, QzYieldEvent*) {
    return 0;
}
int QZ_CALL block_two(QzCpuSh2*, const QzBusApi*, QzYieldEvent*) {
    return 1;
}

// Table slots point into loaded modules, so the modules are closed and every table emptied
// together. Clearing g_initialized makes the lazy path refuse again until a test initialises it.
void reset_state() {
    close_loaded_modules();
    for (Sh2DispatchTable& table : g_sh2) table = {};
    for (auto& image : g_sh2_images) image.clear();
    g_cache_dir.clear();
    g_runtime_profile = {};
    g_initialized = false;
}

// Every test starts and ends with reset globals, so no test sees another's tables, images, cache
// folder or profile.
class Sh2Dispatch : public ::testing::Test {
protected:
    void SetUp() override { reset_state(); }
    void TearDown() override { reset_state(); }

    // The recompiler as initialisation leaves it for the fixture cartridge, with `cache` as the
    // cache-key folder.
    void initialise_for_fixture(const std::filesystem::path& cache) {
        g_sh2_images[0] = cartridge();
        // One slot per 2-byte instruction position from base 0, rounded up: a 5-byte image gets 3
        // slots.
        g_sh2[0] = {0, std::vector<QzSh2Function>((g_sh2_images[0].size() + 1) / 2)};
        g_cache_dir = cache;
        g_initialized = true;
    }

    // The file the lazy path writes and loads for block `pc` of `image`, under the cache folder's
    // "dynamic" subfolder.
    std::filesystem::path dynamic_file(const std::filesystem::path& cache, unsigned image, std::uint32_t pc) {
        return module_path(cache / "dynamic", sh2_dynamic_module_name(image, pc));
    }
};

// Turns a throw into its message, or "no failure" when the call returns, so tests can compare
// error text directly.
std::string failure_of(Sh2Image image, std::uint32_t address) {
    try {
        resolve_sh2_or_materialize(image, address);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// Slot index is (address - base) / 2. Installing 0x100 below base 0x200 moves the base down and
// prepends (0x200 - 0x100) / 2 = 128 slots, so 10 becomes 138 and the old slot 0 moves to 128.
TEST_F(Sh2Dispatch, InstallGrowsTheTableAtEitherEnd) {
    auto& table = g_sh2[0];
    table.base = 0x200;
    table.slots.assign(10, nullptr);
    table.slots[0] = block_two;
    install_sh2_symbol(Sh2Image::rom_sdram, 0x100, block_one);
    EXPECT_EQ(table.base, 0x100u);
    ASSERT_EQ(table.slots.size(), 138u);
    EXPECT_EQ(table.slots[0], block_one);
    EXPECT_EQ(table.slots[128], block_two);

    // An address already inside the table does not resize it, and installing it again replaces the
    // function.
    install_sh2_symbol(Sh2Image::rom_sdram, 0x130, block_one);
    EXPECT_EQ(table.slots.size(), 138u);
    install_sh2_symbol(Sh2Image::rom_sdram, 0x130, block_two);
    EXPECT_EQ(resolve_sh2(Sh2Image::rom_sdram, 0x130), block_two);
    // Growth at the top: (0x300 - 0x100) / 2 = 0x100 is the new last index, so the size becomes
    // 0x101.
    install_sh2_symbol(Sh2Image::rom_sdram, 0x300, block_one);
    EXPECT_EQ(table.slots.size(), 0x101u);

    // An empty table takes the first address as its base.
    install_sh2_symbol(Sh2Image::raster_overlay, 0x40, block_one);
    // Image 2 is raster_overlay; its table was empty and now holds one slot.
    EXPECT_EQ(g_sh2[2].base, 0x40u);
    EXPECT_EQ(g_sh2[2].slots.size(), 1u);

    using Entry = std::pair<std::uint32_t, QzSh2Function>;
    // An odd address and a null function are both refused with the same message.
    for (auto [address, function] : {Entry{0x101u, block_one}, Entry{0x100u, nullptr}}) {
        try {
            install_sh2_symbol(Sh2Image::rom_sdram, address, function);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid SH2 dispatch entry");
        }
    }
    // The refused installs left the table at its earlier size.
    EXPECT_EQ(table.slots.size(), 0x101u);
}

TEST_F(Sh2Dispatch, LookupRefusesAddressesTheTableDoesNotServe) {
    // Base 0x100 with three slots serves 0x100, 0x102 and 0x104; the middle slot is empty.
    g_sh2[1] = {0x100, {block_one, nullptr, block_two}};
    EXPECT_EQ(resolve_sh2(Sh2Image::transform_program, 0x100), block_one);
    EXPECT_EQ(resolve_sh2(Sh2Image::transform_program, 0x104), block_two);
    for (std::uint32_t address : {0x0FEu, 0x101u, 0x102u, 0x106u, 0xFFFFFFFEu})
        EXPECT_EQ(resolve_sh2(Sh2Image::transform_program, address), nullptr) << address;
    // The view exposes the table as it stands: base, slot count and slot pointer.
    const Sh2DispatchView view = sh2_dispatch_view(Sh2Image::transform_program);
    EXPECT_EQ(view.base, 0x100u);
    EXPECT_EQ(view.count, 3u);
    EXPECT_EQ(view.slots[2], block_two);
}

TEST_F(Sh2Dispatch, LazyPathRefusesToRunWithoutItsState) {
    // Before initialisation the lazy path throws rather than touching the tables.
    EXPECT_EQ(failure_of(Sh2Image::rom_sdram, 0x20000), "local AOT is not initialized for lazy SH2 materialization");
    testing::TempDir cache("sh2-lazy-state");
    initialise_for_fixture(cache.path());
    // After initialisation, image 1 still has no bytes and image 3 is out of range, and both give
    // the same refusal.
    EXPECT_EQ(failure_of(Sh2Image::transform_program, 0x0), "SH2 image is unavailable for lazy materialization");
    EXPECT_EQ(failure_of(static_cast<Sh2Image>(3), 0x0), "SH2 image is unavailable for lazy materialization");
}

// Only images 0 to 2 have tables; any other number must not alias image 0 when looking up,
// viewing, installing or materializing.
TEST_F(Sh2Dispatch, AnImageAboveTwoHasNoTableAndIsRefusedByTheLazyPath) {
    testing::TempDir cache("sh2-lazy-image3");
    initialise_for_fixture(cache.path());
    // Image 0 serves 0x20000; images 3 and 6 must not borrow its table.
    install_sh2_symbol(Sh2Image::rom_sdram, 0x20000, block_one);
    for (unsigned number : {3u, 6u}) {
        const auto image = static_cast<Sh2Image>(number);
        EXPECT_EQ(resolve_sh2(image, 0x20000), nullptr) << number;
        EXPECT_EQ(sh2_dispatch_view(image).count, 0u) << number;
        EXPECT_EQ(failure_of(image, 0x20000), "SH2 image is unavailable for lazy materialization") << number;
        EXPECT_THROW(install_sh2_symbol(image, 0x20002, block_two), std::runtime_error) << number;
    }
    // The refused installs did not land in image 0's table: 0x20002 stays empty while 0x20000
    // keeps its function.
    EXPECT_EQ(resolve_sh2(Sh2Image::rom_sdram, 0x20002), nullptr);
    EXPECT_EQ(resolve_sh2(Sh2Image::rom_sdram, 0x20000), block_one);
}

// The first miss compiles one module and writes it to the cache. Later calls, lazy or plain,
// return the same installed pointer without compiling.
TEST_F(Sh2Dispatch, LazyPathCompilesABlockOnceAndLoadsItInTheNextProcess) {
    testing::TempDir cache("sh2-lazy");
    initialise_for_fixture(cache.path());
    const std::uint64_t compiles = compile_count();
    QzSh2Function first = resolve_sh2_or_materialize(Sh2Image::rom_sdram, 0x20000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(compile_count(), compiles + 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(dynamic_file(cache.path(), 0, 0x20000)));
    EXPECT_EQ(resolve_sh2_or_materialize(Sh2Image::rom_sdram, 0x20000), first);
    EXPECT_EQ(resolve_sh2(Sh2Image::rom_sdram, 0x20000), first);
    EXPECT_EQ(compile_count(), compiles + 1);

    // As a later run finds it: loaded from the cache, not compiled.
    reset_state();
    initialise_for_fixture(cache.path());
    EXPECT_NE(resolve_sh2_or_materialize(Sh2Image::rom_sdram, 0x20000), nullptr);
    EXPECT_EQ(compile_count(), compiles + 1);
    EXPECT_EQ(cached_dynamic_sh2_pcs(cache.path(), 0), U32s{0x20000});
}

TEST_F(Sh2Dispatch, DamagedPerBlockModuleIsRebuiltOnce) {
    testing::TempDir cache("sh2-damaged");
    initialise_for_fixture(cache.path());
    const auto file = dynamic_file(cache.path(), 0, 0x20004);
    std::filesystem::create_directories(file.parent_path());
    // A file that is not a loadable module sits at the expected path; the lazy path rebuilds it
    // with exactly one compile.
    std::ofstream(file) << "not a module";
    const std::uint64_t compiles = compile_count();
    EXPECT_NE(resolve_sh2_or_materialize(Sh2Image::rom_sdram, 0x20004), nullptr);
    EXPECT_EQ(compile_count(), compiles + 1);

    // A module that loads but exports another block's function is rebuilt the same way.
    reset_state();
    initialise_for_fixture(cache.path());
    // A valid module copied under block 0x20000's name exports block 0x20004's symbol, so the
    // lookup fails and the module is rebuilt, giving a second compile.
    std::filesystem::copy_file(file, dynamic_file(cache.path(), 0, 0x20000));
    EXPECT_NE(resolve_sh2_or_materialize(Sh2Image::rom_sdram, 0x20000), nullptr);
    EXPECT_EQ(compile_count(), compiles + 2);
}

// Whether some thread waits for the flock of `file` (a "->" line of /proc/locks names the waiters).
bool someone_waits_for_lock(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return false;
    std::ifstream locks("/proc/locks");
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

TEST_F(Sh2Dispatch, ABlockThatAnotherWriterIsBuildingIsWaitedForAndNotBuiltAgain) {
    testing::TempDir cache("sh2-wait");
    initialise_for_fixture(cache.path());
    const auto file = dynamic_file(cache.path(), 0, 0x20000);
    bootstrap::Sh2MaterializedProgram program;
    std::string error;
    // The C source is produced here, before the compile count is taken, so that only the compile
    // below is counted.
    ASSERT_TRUE(materialize_sh2_block(Sh2Image::rom_sdram, 0x20000, program, error)) << error;
    const std::uint64_t compiles = compile_count();

    // This thread plays the other writer: it holds the cache's build lock while the lazy path,
    // on a thread of its own, finds no module and waits.
    auto other_writer = std::make_optional<CacheBuildLock>(cache.path());
    std::atomic<bool> done{false};
    QzSh2Function found = nullptr;
    std::string failure;
    std::thread lazy([&] {
        try {
            found = resolve_sh2_or_materialize(Sh2Image::rom_sdram, 0x20000);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        done = true;
    });
    // Polls until the lazy thread is seen waiting on the lock. The done flag ends the loop if the
    // thread returns or throws without ever waiting.
    while (!done && !someone_waits_for_lock(cache.path() / ".build-lock"))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    TccApi tcc = load_tcc();
    // Writes the module while still holding the lock, as the other writer would; compile_module
    // counts toward compile_count.
    compile_module(tcc, program.source, file);
    release_tcc(tcc);
    // Releasing the lock lets the lazy thread continue; it must find and load this module instead
    // of compiling its own.
    other_writer.reset();
    lazy.join();

    EXPECT_EQ(failure, "");
    EXPECT_NE(found, nullptr);
    EXPECT_EQ(compile_count(), compiles + 1);  // the other writer's compile only
}

TEST_F(Sh2Dispatch, BlocksThatCannotBeMaterializedFailWithTheirAddressAndWriteNothing) {
    testing::TempDir cache("sh2-refused");
    initialise_for_fixture(cache.path());
    // XOR R11,R10 at the entry.
    g_sh2_images[0][0x21234] = 0x2A;
    g_sh2_images[0][0x21235] = 0xBA;
    // The message names the block address and the failing opcode.
    EXPECT_EQ(failure_of(Sh2Image::rom_sdram, 0x21234),
              "lazy SH2 materialization failed at 0x00021234: unsupported SH-2 opcode 0x2ABA at 0x00021234u");
    // A failed materialization writes no module file and installs no table entry.
    EXPECT_FALSE(std::filesystem::exists(dynamic_file(cache.path(), 0, 0x21234)));
    EXPECT_EQ(resolve_sh2(Sh2Image::rom_sdram, 0x21234), nullptr);
    // An odd entry also fails; rfind(prefix, 0) == 0 checks that the message starts with the
    // address prefix.
    EXPECT_EQ(failure_of(Sh2Image::rom_sdram, 0x20001).rfind("lazy SH2 materialization failed at 0x00020001: ", 0), 0u);
}

TEST_F(Sh2Dispatch, OnChipBlocksAreNamedByImageAndMaterializedAtTheirRuntimeBase) {
    testing::TempDir cache("sh2-onchip");
    initialise_for_fixture(cache.path());
    // Image 1 (transform_program) gets 0x200 zero bytes so that the block at 0x1A4 lies inside it.
    g_sh2_images[1].assign(0x200, 0);
    // MOVA @(4,PC),R0 / RTS / NOP at 0x1A4: the text carries the on-chip address MOVA computes.
    const std::uint8_t code[] = {0xC7, 0x01, 0x00, 0x0B, 0x00, 0x09};
    std::copy(std::begin(code), std::end(code), g_sh2_images[1].begin() + 0x1A4);
    bootstrap::Sh2MaterializedProgram program;
    std::string error;
    ASSERT_TRUE(materialize_sh2_block(Sh2Image::transform_program, 0x1A4, program, error)) << error;
    EXPECT_EQ(program.symbol, "qz_runtime_sh2_000001a4");
    EXPECT_NE(program.source.find("0xC00001ACu"), std::string::npos);

    EXPECT_NE(resolve_sh2_or_materialize(Sh2Image::transform_program, 0x1A4), nullptr);
    // The file name carries the image number and the pc as 8 lowercase hex digits, and each
    // image's listing sees only its own files.
    EXPECT_TRUE(std::filesystem::is_regular_file(cache.path() / "dynamic" / "sh2-dynamic-1-000001a4.so"));
    EXPECT_EQ(cached_dynamic_sh2_pcs(cache.path(), 1), U32s{0x1A4});
    EXPECT_TRUE(cached_dynamic_sh2_pcs(cache.path(), 0).empty());
}

// Only names of the form sh2-dynamic-<image>-<8 hex digits>.so count, with hex in either case.
// Other suffixes, temporary names, short or non-hex stems and directories are skipped. The symlink
// to a regular file is counted.
TEST(Sh2DispatchListing, CountsEightHexDigitStemsOfTheImage) {
    testing::TempDir cache("sh2-listing");
    EXPECT_TRUE(cached_dynamic_sh2_pcs(cache.path(), 0).empty());
    const auto dynamic = cache.path() / "dynamic";
    std::filesystem::create_directories(dynamic / "sh2-dynamic-0-00000100.so");  // a folder: not counted
    for (const char* name : {"sh2-dynamic-0-0000ABCD.so", "sh2-dynamic-0-0000abcd.old", "sh2-dynamic-0-123.so",
                             "sh2-dynamic-1-00000010.so", "sh2-dynamic-0-00021234.so.tmp",
                             "sh2-dynamic-0-00021236.so.4242.7.tmp", "sh2-dynamic-0-0002123g.so"})
        std::ofstream(dynamic / name) << "x";
    std::filesystem::create_symlink(dynamic / "sh2-dynamic-1-00000010.so", dynamic / "sh2-dynamic-1-00000020.so");
    EXPECT_EQ(cached_dynamic_sh2_pcs(cache.path(), 0), U32s{0xABCD});
    EXPECT_EQ(cached_dynamic_sh2_pcs(cache.path(), 1), (U32s{0x10, 0x20}));
    EXPECT_TRUE(cached_dynamic_sh2_pcs(cache.path(), 2).empty());
}

TEST(Sh2BlockKey, SdramCodeIsKeyedByTheCartridgeOffsetItWasLoadedFrom) {
    // With these rules, an SDRAM pc from 0x06000000 to 0x063FFFFE maps to pc - 0x06000000 -
    // (second field) + (first field). For `game` that is pc - 0x05FE0000; for `moved`, 0x06001236
    // gives 0x236 - 0x1000 + 0x24000... rebased to 0x24236.
    const Sh2KeyRule game{0x20000, 0, 0x30000, 0x800};
    for (std::uint32_t pc : {0x06000000u, 0x06000124u, 0x0603FFFEu, 0x063FFFFEu})
        EXPECT_EQ(sh2_block_key(Sh2Image::rom_sdram, pc, game), pc - 0x05FE0000u) << pc;
    // Another initial data load: image offset 0x24000 copied to SDRAM offset 0x1000.
    const Sh2KeyRule moved{0x24000, 0x1000, 0x30000, 0x800};
    EXPECT_EQ(sh2_block_key(Sh2Image::rom_sdram, 0x06001000, moved), 0x24000u);
    EXPECT_EQ(sh2_block_key(Sh2Image::rom_sdram, 0x06001236, moved), 0x24236u);
    // Addresses outside SDRAM, including 0x06400000 just past it, come back unchanged.
    for (std::uint32_t pc : {0x00000400u, 0x02020000u, 0x06400000u, 0xC0000010u})
        EXPECT_EQ(sh2_block_key(Sh2Image::rom_sdram, pc, moved), pc) << pc;

    // On-chip images: on-chip offsets, and the transform range by its offset in it.
    EXPECT_EQ(sh2_block_key(Sh2Image::transform_program, 0xC0000FFE, game), 0xFFEu);
    // 0x06010010 maps to image offset 0x30010, which lies in the range starting at 0x30000, so the
    // key is its offset 0x10. 0x30800 is one past the 0x800 bytes and stays as it is.
    EXPECT_EQ(sh2_block_key(Sh2Image::transform_program, 0x06010010, game), 0x10u);  // 0x30010
    EXPECT_EQ(sh2_block_key(Sh2Image::transform_program, 0x00030800, game), 0x30800u);
    EXPECT_EQ(sh2_block_key(Sh2Image::raster_overlay, 0xC0000100, game), 0x100u);
    EXPECT_EQ(sh2_block_key(Sh2Image::raster_overlay, 0x000307FE, game), 0x7FEu);
    // For raster_overlay an SDRAM address is not translated, while cartridge 0x307FE inside the
    // range becomes 0x7FE.
    EXPECT_EQ(sh2_block_key(Sh2Image::raster_overlay, 0x06010010, game), 0x06010010u);
}

TEST(Sh2ImageProfile, OnChipImagesReportTheirCartridgeRanges) {
    // This plain test has no fixture, so it restores the global profile itself at the end. Image 0
    // reports zero for both source pc and size.
    g_runtime_profile = {0x880800, 0x30000, 0x800, 0x31000, 0x200};
    EXPECT_EQ(sh2_image_source_pc(Sh2Image::rom_sdram), 0u);
    EXPECT_EQ(sh2_image_size(Sh2Image::rom_sdram), 0u);
    EXPECT_EQ(sh2_image_source_pc(Sh2Image::transform_program), 0x30000u);
    EXPECT_EQ(sh2_image_size(Sh2Image::transform_program), 0x800u);
    EXPECT_EQ(sh2_image_source_pc(Sh2Image::raster_overlay), 0x31000u);
    EXPECT_EQ(sh2_image_size(Sh2Image::raster_overlay), 0x200u);
    g_runtime_profile = {};
}

}  // namespace
}  // namespace tolmo::local_aot
