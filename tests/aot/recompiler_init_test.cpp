#include "aot/recompiler_init.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "aot/m68k_root_discovery.hpp"
#include "aot/module_cache.hpp"
#include "aot/module_loader.hpp"
#include "aot/sh2_dispatch.hpp"
#include "aot/tcc_binding.hpp"
#include "aot_runtime/qz_preludes.hpp"
#include "aot_test_support.hpp"
#include "support/error_text.hpp"
#include "support/fixture_cartridge.hpp"

namespace tolmo::local_aot {
namespace {

using U32s = std::vector<std::uint32_t>;

using tolmo::testing::error_text;
using tolmo::testing::fixture_cartridge;

// The ROM analysis's record as the fixture cartridge would give it: its routine at $880800 as every
// entry point, the given scene handlers, and an on-chip program made of the SH-2 block.
RetailRomData fixture_record(U32s handlers) {
    RetailRomData rom;
    rom.scene_handlers = std::move(handlers);
    rom.z80_guarded_call_entry = rom.z80_audio_upload_entry = 0x880800;
    rom.bulk_table_copy_entry = rom.input_bootstrap_entry = 0x880800;
    rom.transform_overlay = {0x20000, 0x40};
    rom.raster_overlay = {0x20010, 0x10};
    return rom;
}

// Every dispatch shape of the fixture and the call and wait routines.
const U32s kShapeRoots = {0x881000, 0x881040, 0x88108C, 0x8810C0, 0x881100, 0x881140, 0x881180, 0x8811C0, 0x881200,
                          0x881240, 0x881282, 0x8812C0, 0x881600, 0x881640, 0x881680, 0x881300, 0x881400};
// What their computed jumps, calls and branches reach.
const U32s kShapeTargets = {0x881800, 0x881804, 0x881808, 0x88180C, 0x881186, 0x881188, 0x88118A,
                            0x88118C, 0x8811C6, 0x8811CA, 0x8811CE, 0x8811D2, 0x881206, 0x88120A,
                            0x881246, 0x881248, 0x881620, 0x881630, 0x881420};

void reset_recompiler() {
    close_modules();
    g_initialized = false;
    g_rom_sha.clear();
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

U32s roots_of(const std::vector<M68kDerivedClosure>& closures) {
    U32s roots;
    for (const M68kDerivedClosure& closure : closures) roots.push_back(closure.root);
    return roots;
}

class RecompilerInit : public ::testing::Test {
protected:
    RecompilerInit() : cache_("recinit"), env_("TOLMO_AOT_CACHE", (cache_.path() / "root").string()) {}
    void SetUp() override { reset_recompiler(); }
    void TearDown() override { reset_recompiler(); }

    std::filesystem::path key_dir() const {
        return cache_.path() / "root" / fixture_cartridge().source_rom_sha256_hex() / std::string(aot_cache_key);
    }

    testing::TempDir cache_;
    testing::ScopedEnv env_;
};

TEST(M68kRootDiscovery, ClosuresFollowTheirRootsFirstInFirstOut) {
    const RetailRomData rom = fixture_record({0x881400, 0x881300});
    std::string source = "kept";
    const auto closures = derive_m68k(fixture_cartridge(), rom, false, &source);
    // The named roots and the V-INT vector's handler ascending, then what their closures reach, in
    // the order it was found. The JSR abs.L callee lies within the limits and is derived inline; the
    // BSR callee is not; the V-INT handler's indexed table gives its two distinct routines.
    EXPECT_EQ(roots_of(closures),
              (U32s{0x880800, 0x881300, 0x881400, 0x8880C0, 0x881800, 0x881420, 0x888200, 0x888202}));
    EXPECT_EQ(source, "kept");
    EXPECT_EQ(g_runtime_profile.host_wait_pc, 0x881420u);

    // Without the caller the idiom is no closure entry, and there is no host wait PC.
    derive_m68k(fixture_cartridge(), fixture_record({0x881300}), false, nullptr);
    EXPECT_EQ(g_runtime_profile.host_wait_pc, 0u);
    g_runtime_profile = {};
}

TEST(M68kRootDiscovery, SourceIsOnePreludeAndOneFunctionPerClosureWithTheSameClosures) {
    const RetailRomData rom = fixture_record(kShapeRoots);
    const auto plain = derive_m68k(fixture_cartridge(), rom, false, nullptr);
    std::string source;
    const auto with_source = derive_m68k(fixture_cartridge(), rom, true, &source);
    ASSERT_EQ(roots_of(plain), roots_of(with_source));
    for (std::size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(plain[i].derivation.instructions.size(), with_source[i].derivation.instructions.size());
        for (std::size_t k = 0; k < plain[i].derivation.instructions.size(); ++k)
            EXPECT_EQ(plain[i].derivation.instructions[k].pc, with_source[i].derivation.instructions[k].pc);
    }
    EXPECT_EQ(count_of(source, "#define QZ_M68K_HOST_CALL "), 1u);
    // The prelude declares the helper library's imports under the same prefix.
    const std::string marker = "QZ_EXPORT int QZ_CALL qz_runtime_m68k_";
    EXPECT_EQ(count_of(source, marker), plain.size() + count_of(std::string(qz_m68k_prelude), marker));
    for (const M68kDerivedClosure& closure : plain)
        EXPECT_EQ(count_of(source, "QZ_EXPORT int QZ_CALL qz_runtime_m68k_" + hex8(closure.root) + "("), 1u)
            << hex8(closure.root);
    const U32s roots = roots_of(plain);
    for (std::uint32_t target : kShapeTargets)
        EXPECT_NE(std::find(roots.begin(), roots.end(), target), roots.end()) << hex8(target);
    g_runtime_profile = {};
}

TEST(M68kRootDiscovery, AnUnusableRootFailsTheWholeCall) {
    EXPECT_EQ(error_text([] {
                  derive_m68k(fixture_cartridge(), fixture_record({0x881000, 0x8C0000}), false, nullptr);
              }),
              "68K local generation failed at 0x008c0000: 68K local derivation entry lies outside code image");
    const std::string refused = error_text([] {
        derive_m68k(fixture_cartridge(), fixture_record({0x881000, 0x881480}), true, nullptr);
    });
    EXPECT_EQ(refused.rfind("68K local generation failed at 0x00881480: ", 0), 0u) << refused;
    // Without a prepared record the ROM analysis's own: the entry points and every scene handler it
    // finds are roots (the fixture's README).
    const U32s roots = roots_of(derive_m68k(fixture_cartridge(), false, nullptr));
    for (const std::uint32_t root : {0x885000u, 0x888300u, 0x889000u, 0x889400u, 0x8895C0u, 0x889700u, 0x889780u})
        EXPECT_NE(std::find(roots.begin(), roots.end(), root), roots.end()) << hex8(root);
    g_runtime_profile = {};
}

TEST(M68kRootDiscovery, DispatchTargetsBeyondTheWindowAreDropped) {
    // A 4 MB image runs past the 68K window at $C00000. JMP 2(PC,D0.W) at $BFFFF0 indexes a table of
    // BRA.S-to-itself that runs on past the window's end: only the entries inside it become roots.
    std::vector<std::uint8_t> bytes(0x400000, 0);
    const std::size_t jump = 0xBFFFF0 - 0x880000;
    bytes[jump] = 0x4E;
    bytes[jump + 1] = 0xFB;
    bytes[jump + 3] = 0x02;
    for (std::size_t at = jump + 4; at < jump + 4 + 2 * 256; at += 2) {
        bytes[at] = 0x60;
        bytes[at + 1] = 0xFE;
    }
    const RomImage image = RomImage::from_bytes(std::move(bytes));
    RetailRomData rom;
    rom.scene_handlers = {0xBFFFF0};
    rom.z80_guarded_call_entry = rom.z80_audio_upload_entry = 0xBFFFF0;
    rom.bulk_table_copy_entry = rom.input_bootstrap_entry = 0xBFFFF0;
    const auto closures = derive_m68k(image, rom, false, nullptr);
    EXPECT_EQ(roots_of(closures), (U32s{0xBFFFF0, 0xBFFFF4, 0xBFFFF6, 0xBFFFF8, 0xBFFFFA, 0xBFFFFC, 0xBFFFFE}));
    g_runtime_profile = {};
}

TEST_F(RecompilerInit, TheFixturesScenesAndEntriesCompileWithEveryDispatchState) {
    // The scene handlers and entry points the ROM analysis finds in the fixture (its README).
    RetailRomData rom =
        fixture_record({0x889000, 0x889040, 0x889080, 0x8890C0, 0x889140, 0x889180, 0x889280, 0x889300, 0x889380,
                        0x8893C0, 0x889400, 0x889480, 0x889500, 0x889540, 0x889580, 0x8895C0, 0x889240, 0x8892C0});
    rom.z80_guarded_call_entry = 0x889700;
    rom.bulk_table_copy_entry = 0x888300;
    rom.input_bootstrap_entry = 0x889780;
    initialize(fixture_cartridge(), rom);
    ASSERT_TRUE(initialized());
    // Every state of the dispatching scenes' tables, the scene set-up and the register loader.
    for (const std::uint32_t pc :
         {0x8890D4u, 0x8890F0u, 0x889198u, 0x8891A0u, 0x8891C0u, 0x889318u, 0x889320u, 0x889340u,
          0x889418u, 0x889440u, 0x889448u, 0x88949Cu, 0x8894A4u, 0x889558u, 0x889560u, 0x889598u,
          0x8895A0u, 0x8895D8u, 0x8895E0u, 0x889600u, 0x889740u, 0x880540u})
        EXPECT_TRUE(contains_m68k(pc)) << hex8(pc);
    EXPECT_FALSE(contains_m68k(0x8890CC));  // the title attract's state table is data
}

TEST_F(RecompilerInit, BeforeInitialisationNothingResolves) {
    EXPECT_FALSE(initialized());
    EXPECT_EQ(m68k_dispatch_view().count, 0u);
    EXPECT_EQ(resolve_m68k(0x880800), nullptr);
    EXPECT_FALSE(contains_m68k(0));
    // Without a prepared record the ROM analysis runs on the cartridge itself.
    EXPECT_EQ(error_text([] { initialize(fixture_cartridge()); }), "no exception");
    EXPECT_TRUE(initialized());
    EXPECT_NE(resolve_m68k(0x885000), nullptr);  // the Z80 audio upload it found
    EXPECT_EQ(g_runtime_profile.transform_source, 0x28000u);
    EXPECT_EQ(g_runtime_profile.raster_length, 8u);
    g_runtime_profile = {};
}

TEST_F(RecompilerInit, FirstStartCompilesTheModuleOnceAndEveryTargetResolves) {
    const RetailRomData rom = fixture_record(kShapeRoots);
    const std::uint64_t compiles = compile_count();
    initialize(fixture_cartridge(), rom);
    EXPECT_TRUE(initialized());
    EXPECT_EQ(compile_count(), compiles + 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(key_dir() / "m68k.so"));
    EXPECT_EQ(g_cache_dir, key_dir());
    EXPECT_EQ(m68k_host_wait_pc(), 0x881420u);

    const auto closures = derive_m68k(fixture_cartridge(), rom, false, nullptr);
    for (const M68kDerivedClosure& closure : closures) {
        for (const auto& instruction : closure.derivation.instructions)
            EXPECT_TRUE(contains_m68k(instruction.pc)) << hex8(instruction.pc);
        // An entry runs its own closure's function.
        EXPECT_EQ(resolve_m68k(closure.root),
                  load_symbol<QzM68kFunction>(g_modules.front().handle, "qz_runtime_m68k_" + hex8(closure.root)));
    }
    for (std::uint32_t target : kShapeTargets) EXPECT_TRUE(contains_m68k(target)) << hex8(target);
    EXPECT_FALSE(contains_m68k(0x881801));
    EXPECT_FALSE(contains_m68k(m68k_dispatch_view().base - 2));

    // The SH-2 images and their tables.
    EXPECT_EQ(g_sh2_images[0].size(), fixture_cartridge().size());
    EXPECT_EQ(g_sh2_images[1].size(), 0x40u);
    EXPECT_EQ(sh2_dispatch_view(Sh2Image::transform_program).count, 0x20u);
    EXPECT_TRUE(std::equal(g_sh2_images[2].begin(), g_sh2_images[2].begin() + 0x10,
                           fixture_cartridge().bytes().begin() + 0x20010));
    EXPECT_TRUE(std::equal(g_sh2_images[2].begin() + 0x10, g_sh2_images[2].end(), g_sh2_images[1].begin() + 0x10));
    EXPECT_EQ(sh2_image_source_pc(Sh2Image::raster_overlay), 0x20010u);

    // A repeat is a no-op, even with the file gone.
    std::filesystem::remove(key_dir() / "m68k.so");
    initialize(fixture_cartridge(), rom);
    EXPECT_EQ(compile_count(), compiles + 1);
    EXPECT_FALSE(std::filesystem::exists(key_dir() / "m68k.so"));
}

TEST(RecompilerInitChild, DISABLED_StartFromTheCache) {
    initialize(fixture_cartridge(), fixture_record(kShapeRoots));
    std::printf("compiles %llu contains %d\n", static_cast<unsigned long long>(compile_count()),
                contains_m68k(0x881800) ? 1 : 0);
}

TEST_F(RecompilerInit, ANewProcessWithTheSameCacheCompilesNothing) {
    initialize(fixture_cartridge(), fixture_record(kShapeRoots));
    std::string output;
    EXPECT_EQ(testing::run_test_child(std::filesystem::read_symlink("/proc/self/exe"),
                                      "RecompilerInitChild.DISABLED_StartFromTheCache", output),
              0)
        << output;
    EXPECT_NE(output.find("compiles 0 contains 1"), std::string::npos) << output;
}

TEST_F(RecompilerInit, ADamagedModuleIsRebuiltExactlyOnce) {
    const RetailRomData rom = fixture_record(kShapeRoots);
    initialize(fixture_cartridge(), rom);
    reset_recompiler();
    std::filesystem::resize_file(key_dir() / "m68k.so", 64);
    const auto block = module_path(key_dir() / "dynamic", sh2_dynamic_module_name(0, 0x20000));
    std::filesystem::create_directories(block.parent_path());
    std::ofstream(block) << "x";
    const std::uint64_t compiles = compile_count();
    initialize(fixture_cartridge(), rom);
    EXPECT_TRUE(initialized());
    EXPECT_EQ(compile_count(), compiles + 1);
    EXPECT_TRUE(contains_m68k(0x881000));
    // The whole key folder went, the per-block modules with it.
    EXPECT_FALSE(std::filesystem::exists(block));
}

TEST_F(RecompilerInit, AFreshBuildThatFailsRemovesTheKeyFolderBeforeTheErrorPropagates) {
    // Per-block modules of an earlier run, but no 68K module: the stage builds it, and the
    // compiler gives no state.
    const auto block = module_path(key_dir() / "dynamic", sh2_dynamic_module_name(0, 0x20000));
    std::filesystem::create_directories(block.parent_path());
    std::ofstream(block) << "x";
    testing::ScopedEnv library("TOLMO_LIBTCC",
                               (std::filesystem::path(TOLMO_BIN_DIR) / "libtolmo-test-fake-tcc.so").string());
    testing::ScopedEnv fails("TOLMO_TEST_FAKE_TCC_NEW_FAILS", "1");
    EXPECT_EQ(error_text([] { initialize(fixture_cartridge(), fixture_record(kShapeRoots)); }), "tcc_new failed");
    EXPECT_FALSE(initialized());
    EXPECT_FALSE(std::filesystem::exists(key_dir()));
    EXPECT_TRUE(g_modules.empty());
    EXPECT_EQ(m68k_dispatch_view().count, 0u);
}

TEST_F(RecompilerInit, LazyBlocksBecomeOneAggregateAtTheNextStart) {
    const RetailRomData rom = fixture_record(kShapeRoots);
    initialize(fixture_cartridge(), rom);
    ASSERT_NE(resolve_sh2_or_materialize(Sh2Image::rom_sdram, 0x20000), nullptr);
    ASSERT_NE(resolve_sh2_or_materialize(Sh2Image::rom_sdram, 0x20004), nullptr);
    ASSERT_NE(resolve_sh2_or_materialize(Sh2Image::transform_program, 0x4), nullptr);

    reset_recompiler();
    const std::uint64_t compiles = compile_count();
    initialize(fixture_cartridge(), rom);
    EXPECT_EQ(compile_count(), compiles + 2);  // one aggregate for image 0, one for image 1
    const U32s pcs{0x20000, 0x20004};
    EXPECT_TRUE(std::filesystem::is_regular_file(key_dir() / "dynamic" /
                                                 (sh2_aggregate_module_name(0, sh2_aggregate_hash(pcs)) + ".so")));
    EXPECT_NE(resolve_sh2(Sh2Image::rom_sdram, 0x20000), nullptr);
    EXPECT_NE(resolve_sh2(Sh2Image::rom_sdram, 0x20004), nullptr);
    EXPECT_NE(resolve_sh2(Sh2Image::transform_program, 0x4), nullptr);
    EXPECT_EQ(resolve_sh2(Sh2Image::rom_sdram, 0x20002), nullptr);

    // The same blocks again: the aggregates are loaded, nothing is compiled.
    reset_recompiler();
    initialize(fixture_cartridge(), rom);
    EXPECT_EQ(compile_count(), compiles + 2);
    EXPECT_NE(resolve_sh2(Sh2Image::rom_sdram, 0x20004), nullptr);
}

TEST_F(RecompilerInit, ABrokenAggregateIsOneWarningAndStartUpGoesOn) {
    const RetailRomData rom = fixture_record(kShapeRoots);
    initialize(fixture_cartridge(), rom);
    ASSERT_NE(resolve_sh2_or_materialize(Sh2Image::rom_sdram, 0x20000), nullptr);
    std::ofstream(key_dir() / "dynamic" / (sh2_dynamic_module_name(0, 0x20001) + ".so")) << "x";
    reset_recompiler();
    ::testing::internal::CaptureStderr();
    initialize(fixture_cartridge(), rom);
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(initialized());
    EXPECT_EQ(warning.rfind("warning: cached SH2 aggregate unavailable: cached SH2 aggregate materialization "
                            "failed at 0x00020001: ",
                            0),
              0u)
        << warning;
    EXPECT_EQ(count_of(warning, "\n"), 1u);
    EXPECT_EQ(warning.back(), '\n');
    // The image's blocks are left to the lazy path, which still has its per-block module.
    EXPECT_EQ(resolve_sh2(Sh2Image::rom_sdram, 0x20000), nullptr);
    EXPECT_NE(resolve_sh2_or_materialize(Sh2Image::rom_sdram, 0x20000), nullptr);
}

TEST_F(RecompilerInit, OverlayRangesOutsideTheImageFail) {
    struct Case {
        Sh2OverlayRange transform, raster;
        const char* message;
    };
    const std::uint32_t size = static_cast<std::uint32_t>(fixture_cartridge().size());
    for (const Case& c : {Case{{size - 0x10, 0x20}, {0, 0}, "transform source outside ROM"},
                          Case{{0xFFFFFFF0u, 0x20}, {0, 0}, "transform source outside ROM"},
                          Case{{0x20000, 0x40}, {size - 0x8, 0x10}, "raster source outside ROM"},
                          Case{{0x20000, 0x40}, {0x20000, 0x41}, "raster source outside ROM"}}) {
        RetailRomData rom = fixture_record(kShapeRoots);
        rom.transform_overlay = c.transform;
        rom.raster_overlay = c.raster;
        EXPECT_EQ(error_text([&] { initialize(fixture_cartridge(), rom); }), c.message);
        EXPECT_FALSE(initialized());
    }
    // Zero lengths give empty on-chip images.
    RetailRomData rom = fixture_record(kShapeRoots);
    rom.transform_overlay = rom.raster_overlay = {0, 0};
    initialize(fixture_cartridge(), rom);
    EXPECT_TRUE(g_sh2_images[1].empty());
    EXPECT_EQ(sh2_dispatch_view(Sh2Image::raster_overlay).count, 0u);
}

TEST_F(RecompilerInit, AnotherImageFailsItsIdentityAndLeavesNothingLoaded) {
    initialize(fixture_cartridge(), fixture_record(kShapeRoots));
    std::vector<std::uint8_t> bytes(fixture_cartridge().bytes().begin(), fixture_cartridge().bytes().end());
    bytes[0x30000] ^= 1;
    const RomImage other = RomImage::from_bytes(std::move(bytes));
    EXPECT_NE(error_text([&] { initialize(other, fixture_record(kShapeRoots)); }), "no exception");
    EXPECT_FALSE(initialized());
    EXPECT_TRUE(g_modules.empty());
    EXPECT_FALSE(contains_m68k(0x881000));
}

}  // namespace
}  // namespace tolmo::local_aot
