/*
 * Tests how the product starts without arguments: it finds the one ROM image beside the executable
 * or in its rom subfolder, or uses TOLMO_ROM when that is set, points TOLMO_CONFIG at a settings
 * file beside the executable, and builds a fixed boot-stream argument list. Discovery reports
 * failure as std::runtime_error with exact messages, which the tests compare in full. The argument
 * list is fed back through the boot-stream option parser to check the values it selects. The last
 * tests start a real copy of the program in an empty temporary folder and check its exit status
 * and stderr.
 */
#include "app/product_launch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/boot_stream_options.hpp"
#include "program_runner.hpp"
#include "scoped_variable.hpp"

namespace {

namespace fs = std::filesystem;
using tolmo_test::ScopedVariable;
using tolmo_test::TempDir;

const std::string kNoRom =
    "no ROM found beside the executable; place one .32x/.bin beside tolmo-native (or in a rom subdirectory), then "
    "launch it again";
const std::string kMultiple =
    "multiple ROM files found beside the executable; keep only the supported ROM there or launch with: tolmo-native "
    "boot-stream --rom FILE ...";
// Used as a prefix, followed by the value of TOLMO_ROM exactly as it was set.
const std::string kMissing = "TOLMO_ROM points to a missing ROM: ";

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // The contents do not matter; the cases vary only names, locations and file types.
    std::ofstream(path, std::ios::binary) << "image";
}

// What the discovery gives for a folder: the path found (relative to the folder) or the message.
std::string discover(const fs::path& dir) {
    try {
        return tolmo::find_product_rom_in(dir).lexically_relative(dir).string();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

TEST(ProductLaunch, DiscoveryFindsTheOneImageBesideTheExecutableOrInRom) {
    // TOLMO_ROM is taken out of play, because a set value replaces the folder search.
    ScopedVariable rom("TOLMO_ROM", std::nullopt);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string expected;
    };
    // The cases show the rules: the extension is matched without regard to case, one image beside
    // the program and one in rom together count as multiple, only regular files count (a link to a
    // file is found under the link's own name), a bare ".bin" does not count, and only one level
    // of rom is searched.
    const Case cases[] = {
        {"beside, upper-case extension", [](const fs::path& d) { touch(d / "Game.32X"); }, "Game.32X"},
        {"in rom", [](const fs::path& d) { touch(d / "rom" / "game.BIN"); }, "rom/game.BIN"},
        {"one in each place",
         [](const fs::path& d) {
             touch(d / "a.32x");
             touch(d / "rom" / "b.bin");
         },
         kMultiple},
        {"two beside",
         [](const fs::path& d) {
             touch(d / "a.32x");
             touch(d / "b.bin");
         },
         kMultiple},
        {"other extensions",
         [](const fs::path& d) {
             touch(d / "game.32x.bak");
             touch(d / "game.zip");
             touch(d / "game");
         },
         kNoRom},
        {"a folder named like an image", [](const fs::path& d) { fs::create_directories(d / "x.32x"); }, kNoRom},
        {"a name that is only the extension", [](const fs::path& d) { touch(d / ".bin"); }, kNoRom},
        {"a link to a file",
         [](const fs::path& d) {
             touch(d / "store" / "data");
             fs::create_symlink(d / "store" / "data", d / "linked.bin");
         },
         "linked.bin"},
        {"a dangling link", [](const fs::path& d) { fs::create_symlink(d / "gone", d / "dangling.bin"); }, kNoRom},
        {"a link to a folder",
         [](const fs::path& d) {
             fs::create_directories(d / "store");
             fs::create_symlink(d / "store", d / "folder.32x");
         },
         kNoRom},
        {"images deeper than rom", [](const fs::path& d) { touch(d / "rom" / "more" / "game.32x"); }, kNoRom},
        {"rom is a file", [](const fs::path& d) { touch(d / "rom"); }, kNoRom},
        {"an empty folder", [](const fs::path&) {}, kNoRom},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so no case sees files left by an earlier one.
        TempDir dir(TOLMO_TEST_OUTPUT_DIR);
        ASSERT_FALSE(dir.path().empty());
        c.make(dir.path());
        EXPECT_EQ(discover(dir.path()), c.expected) << c.name;
    }
}

// TOLMO_ROM, when set and not empty, is the only place looked at.
TEST(ProductLaunch, TolmoRomWinsOverTheFolder) {
    TempDir dir(TOLMO_TEST_OUTPUT_DIR);
    touch(dir.file("beside.32x"));
    touch(dir.file("rom/inside.bin"));
    touch(dir.file("elsewhere/any name.dat"));
    fs::create_directories(dir.file("a folder"));
    struct Case {
        std::string value;
        std::string expected;
    };
    // When set, the value is used as given, with any extension or spaces, and reported as the same
    // absolute path; a path that does not exist, or that names a folder, is reported as missing.
    const Case cases[] = {
        {dir.file("elsewhere/any name.dat"), dir.file("elsewhere/any name.dat")},
        {dir.file("missing.32x"), kMissing + dir.file("missing.32x")},
        {dir.file("a folder"), kMissing + dir.file("a folder")},
    };
    for (const Case& c : cases) {
        ScopedVariable rom("TOLMO_ROM", c.value);
        std::string found;
        try {
            found = tolmo::find_product_rom_in(dir.path()).string();
        } catch (const std::runtime_error& e) {
            found = e.what();
        }
        EXPECT_EQ(found, c.expected);
    }
    // Empty counts as unset: the folder is searched, and there are two images in it.
    ScopedVariable rom("TOLMO_ROM", std::string());
    EXPECT_EQ(discover(dir.path()), kMultiple);
}

TEST(ProductLaunch, SettingsFileBesideTheExecutableUnlessChosen) {
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    // Unset and empty both lead to TOLMO.ini in the given folder; a value that is not empty is
    // left alone.
    const Case cases[] = {
        {std::nullopt, "/opt/game/TOLMO.ini"},
        {std::string(), "/opt/game/TOLMO.ini"},
        {std::string("/home/player/other.ini"), "/home/player/other.ini"},
    };
    for (const Case& c : cases) {
        ScopedVariable config("TOLMO_CONFIG", c.before);
        tolmo::point_settings_file_beside("/opt/game");
        const char* value = std::getenv("TOLMO_CONFIG");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::string(value), c.after);
    }
}

TEST(ProductLaunch, ExecutableFolderIsTheRunningProgramsFolder) {
    // The folder is read from the Linux /proc link, and the argument, whether null or a different
    // path, does not change the result.
    const fs::path own = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(tolmo::default_product_executable_dir(nullptr), own);
    EXPECT_EQ(tolmo::default_product_executable_dir("/somewhere/else/tolmo-native"), own);
}

// The built-in list is 43 arguments that boot-stream takes as the Balanced values in the window.
TEST(ProductLaunch, BuiltInArgumentsSelectTheWindowWithBalancedValues) {
    std::vector<std::string> args = tolmo::product_launch_arguments("/games/tolmo-native", "/games/rom/My Game.32x");
    ASSERT_EQ(args.size(), 43u);
    EXPECT_EQ(args[0], "/games/tolmo-native");
    EXPECT_EQ(args[1], "boot-stream");
    EXPECT_EQ(args[2], "--rom");
    EXPECT_EQ(args[3], "/games/rom/My Game.32x");
    EXPECT_EQ(args[42], "--standalone-present");
    // A null program name falls back to "tolmo-native" as the first argument.
    EXPECT_EQ(tolmo::product_launch_arguments(nullptr, "g.32x")[0], "tolmo-native");

    // Builds a main-style argv, null-terminated, whose pointers refer to the strings in args, so
    // args must outlive the parse.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const tolmo::BootStreamOptions o = tolmo::parse_boot_stream_options(43, argv.data(), nullptr);
    EXPECT_EQ(o.rom_path, "/games/rom/My Game.32x");
    EXPECT_EQ(o.instruction_cap, 8000000u);
    EXPECT_TRUE(o.standalone_present);
    EXPECT_EQ(o.renderer, tolmo::Native3dRendererMode::native_gpu);
    EXPECT_EQ(o.backend, tolmo::Native3dBackendPreference::opengl);
    EXPECT_EQ(o.draw_distance, tolmo::WorldVisibilityMode::balanced);
    EXPECT_EQ(o.render_config.width, 1920u);
    EXPECT_EQ(o.render_config.height, 1080u);
    EXPECT_EQ(o.render_config.aa_mode, tolmo::Native3dAaMode::smaa);
    EXPECT_EQ(o.render_config.aspect, tolmo::Native3dAspectMode::aspect_16_9);
    EXPECT_TRUE(o.filter_2d);
    EXPECT_TRUE(o.player_subpixel_detail);
    EXPECT_EQ(o.render_config.enhanced_lighting, tolmo::Native3dEnhancementMode::on);
    EXPECT_EQ(o.render_config.environment_reflections, tolmo::Native3dEnhancementMode::off);
    EXPECT_EQ(o.render_config.dynamic_shadows, tolmo::Native3dEnhancementMode::on);
    EXPECT_EQ(o.render_config.ao_preset, 3);
    EXPECT_EQ(o.render_config.smooth_geometry, tolmo::Native3dSmoothGeometryMode::conservative);
    EXPECT_EQ(o.render_config.curved_surfaces, tolmo::Native3dCurvedSurfacesMode::off);
    EXPECT_EQ(o.render_config.adaptive_tessellation, tolmo::Native3dAdaptiveTessellationMode::off);
    EXPECT_EQ(o.render_config.subdivision_surface, tolmo::Native3dSubdivisionSurfaceMode::off);
    EXPECT_EQ(o.render_config.surface_microdetail, 1);
    EXPECT_EQ(o.render_config.temporal_stability, 1);
}

// A copy of the program in a folder of its own, started without arguments.
class ProgramCopy {
public:
    ProgramCopy() : dir_(TOLMO_TEST_OUTPUT_DIR) {
        const std::string program = dir_.file("tolmo-native");
        // A hard link keeps the folder the program sees as its own; a copy where linking is refused.
        if (::link(TOLMO_BIN_DIR "/tolmo-native", program.c_str()) != 0) {
            fs::copy_file(TOLMO_BIN_DIR "/tolmo-native", program);
        }
    }
    const TempDir& dir() const { return dir_; }
    // Starts the copy with no arguments, the way the product is launched.
    tolmo_test::ProgramResult launch() const { return tolmo_test::run_program(dir_.file("tolmo-native"), {}); }

private:
    TempDir dir_;
};

TEST(ProductLaunch, ProgramInAnEmptyFolderFindsNoImage) {
    ScopedVariable rom("TOLMO_ROM", std::nullopt);
    const ProgramCopy copy;
    ScopedVariable crashes("TOLMO_CRASH_DIR", copy.dir().file("crashes"));
    const tolmo_test::ProgramResult r = copy.launch();
    // Without an image the program prints the same message that discovery throws and exits 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: " + kNoRom + "\n");
}

// The image beside the program is handed to boot-stream, which loads it: the product build does not
// know the fixture cartridge and refuses it.
TEST(ProductLaunch, ProgramHandsTheImageBesideItToTheRun) {
    ScopedVariable rom("TOLMO_ROM", std::nullopt);
    ScopedVariable config("TOLMO_CONFIG", std::nullopt);
    const ProgramCopy copy;
    ScopedVariable crashes("TOLMO_CRASH_DIR", copy.dir().file("crashes"));
    // The upper-case extension is found by the rule shown in the discovery cases; the identity
    // error proves the image was found and handed to boot-stream, which then refused it.
    fs::copy_file(tolmo_test::fixture_rom(), copy.dir().file("Game.32X"));
    const tolmo_test::ProgramResult r = copy.launch();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: cartridge ROM identity does not match the supported revision\n");
}

}  // namespace
