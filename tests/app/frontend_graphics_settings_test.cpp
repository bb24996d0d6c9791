/*
 * Tests how the graphics keys saved in the settings file named by TOLMO_CONFIG are parsed, merged
 * into the boot-stream options, and written back. Each test points TOLMO_CONFIG at a file in a
 * temporary directory through ConfigVariable, writes the file's text, then calls a loader, the
 * options builder or the writer and checks the result. Saved values reach the boot options only
 * when the command line asks for the standalone window. The last test covers the low-level readers
 * for single keys, booleans, case folding, trimming and the six-button pad check.
 */
#include "app/frontend_graphics_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/boot_stream_options.hpp"
#include "program_runner.hpp"

namespace {

using tolmo::BootStreamOptions;
using tolmo::Native3dAaMode;
using tolmo::Native3dAspectMode;
using tolmo::Native3dRendererMode;
using tolmo::OpponentDetailLevel;
using tolmo::WorldVisibilityMode;
using tolmo_test::read_text_file;
using tolmo_test::TempDir;

// Points TOLMO_CONFIG at a value for one test and restores what was there.
class ConfigVariable {
public:
    // Saves the current value before changing it, so the destructor can restore it; an unset
    // variable leaves old_ empty, and the destructor then unsets the variable again.
    explicit ConfigVariable(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("TOLMO_CONFIG")) old_ = old;
        if (value) {
            ::setenv("TOLMO_CONFIG", value->c_str(), 1);
        } else {
            ::unsetenv("TOLMO_CONFIG");
        }
    }
    ~ConfigVariable() {
        if (old_) {
            ::setenv("TOLMO_CONFIG", old_->c_str(), 1);
        } else {
            ::unsetenv("TOLMO_CONFIG");
        }
    }
    // Copying is deleted so that two objects never restore the same saved value, which would undo
    // a later change.
    ConfigVariable(const ConfigVariable&) = delete;
    ConfigVariable& operator=(const ConfigVariable&) = delete;

private:
    std::optional<std::string> old_;
};

// Binary mode keeps "\r\n" in the text byte for byte, so the CRLF case reaches the parser as
// written; the temporary stream closes and flushes before the function returns.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Takes args by value so that data() gives mutable char pointers, which stay valid for the whole
// call; argc counts the strings only, not the trailing null.
BootStreamOptions prepare(std::vector<std::string> args) {
    args.insert(args.begin(), {"tolmo-native", "boot-stream"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return tolmo::prepare_boot_stream_options(static_cast<int>(args.size()), argv.data());
}

// "--standalone-present" is the flag that lets saved graphics override the command line; "--rom r"
// only needs to be present and is never opened by these checks.
const std::vector<std::string> kWindowed = {"--rom", "r", "--native3d-resolution", "1080p", "--standalone-present"};

std::vector<std::string> windowed_with(const std::vector<std::string>& extra) {
    std::vector<std::string> args = kWindowed;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(FrontendSavedGraphics, EachKeyWithItsAcceptedAndIgnoredValues) {
    TempDir dir;
    const std::string ini = dir.file("TOLMO.ini");
    // The file does not exist yet; each write below creates or replaces it while the variable
    // keeps pointing at it.
    ConfigVariable config(ini);
    struct Case {
        std::string lines;
        std::uint16_t mask;
        std::optional<Native3dRendererMode> renderer;
        std::optional<WorldVisibilityMode> draw_distance;
        std::optional<Native3dAspectMode> aspect;
        std::optional<Native3dAaMode> aa;
        std::optional<OpponentDetailLevel> car_detail;
        bool follows;
        std::optional<bool> filter;
        std::optional<std::uint8_t> ao;
    };
    // Mask bits, as the cases show: 0x01 renderer, 0x02 draw distance, 0x04 aspect, 0x08
    // anti-aliasing, 0x10 distant car detail, 0x20 2D filter, 0x40 AO preset, 0x80 profile. A
    // value that matches nothing leaves both its bit and its field empty. "yes" and "no" for
    // DistantCarDetail set the level to off and choose whether it follows the draw distance. An
    // empty Profile still sets 0x80.
    const Case cases[] = {
        {"", 0, {}, {}, {}, {}, {}, false, {}, {}},
        {"Renderer=native-gpu", 0x01, Native3dRendererMode::native_gpu, {}, {}, {}, {}, false, {}, {}},
        {"Renderer=NATIVE-Gpu", 0x01, Native3dRendererMode::native_gpu, {}, {}, {}, {}, false, {}, {}},
        {"Renderer=Native3D", 0x01, Native3dRendererMode::native_gpu, {}, {}, {}, {}, false, {}, {}},
        {"renderer = native", 0x01, Native3dRendererMode::native_gpu, {}, {}, {}, {}, false, {}, {}},
        {"Renderer=retail", 0x01, Native3dRendererMode::retail, {}, {}, {}, {}, false, {}, {}},
        {"Renderer=GPU", 0, {}, {}, {}, {}, {}, false, {}, {}},
        {"DrawDistance=DETAIL", 0x02, {}, WorldVisibilityMode::detail, {}, {}, {}, false, {}, {}},
        {"DrawDistance=far", 0, {}, {}, {}, {}, {}, false, {}, {}},
        {"AspectRatio=16:9 hor+", 0x04, {}, {}, Native3dAspectMode::aspect_16_9, {}, {}, false, {}, {}},
        {"AspectRatio=16x9", 0x04, {}, {}, Native3dAspectMode::aspect_16_9, {}, {}, false, {}, {}},
        {"AspectRatio=4x3", 0x04, {}, {}, Native3dAspectMode::aspect_4_3, {}, {}, false, {}, {}},
        {"AspectRatio=hor+", 0, {}, {}, {}, {}, {}, false, {}, {}},
        {"AntiAliasing=msaa4", 0x08, {}, {}, {}, Native3dAaMode::msaa_4x, {}, false, {}, {}},
        {"AntiAliasing=MSAA 4x", 0x08, {}, {}, {}, Native3dAaMode::msaa_4x, {}, false, {}, {}},
        {"AntiAliasing=4", 0x08, {}, {}, {}, Native3dAaMode::msaa_4x, {}, false, {}, {}},
        {"AntiAliasing=MSAA 4x + SMAA", 0x08, {}, {}, {}, Native3dAaMode::msaa_4x_smaa, {}, false, {}, {}},
        {"AntiAliasing=msaa4-smaa", 0x08, {}, {}, {}, Native3dAaMode::msaa_4x_smaa, {}, false, {}, {}},
        {"AntiAliasing=fxaa", 0x08, {}, {}, {}, Native3dAaMode::fxaa, {}, false, {}, {}},
        {"AntiAliasing=8x", 0, {}, {}, {}, {}, {}, false, {}, {}},
        {"DistantCarDetail=medium", 0x10, {}, {}, {}, {}, OpponentDetailLevel::medium, false, {}, {}},
        {"DistantCarDetail=yes", 0x10, {}, {}, {}, {}, OpponentDetailLevel::off, true, {}, {}},
        {"DistantCarDetail=no", 0x10, {}, {}, {}, {}, OpponentDetailLevel::off, false, {}, {}},
        {"DistantCarDetail=Off", 0x10, {}, {}, {}, {}, OpponentDetailLevel::off, false, {}, {}},
        {"DistantCarDetail=2", 0, {}, {}, {}, {}, {}, false, {}, {}},
        {"Adaptive2DFilter=ON", 0x20, {}, {}, {}, {}, {}, false, true, {}},
        {"Adaptive2DFilter=0", 0x20, {}, {}, {}, {}, {}, false, false, {}},
        {"Adaptive2DFilter=maybe", 0, {}, {}, {}, {}, {}, false, {}, {}},
        {"AOPreset=GTAO Quality", 0x40, {}, {}, {}, {}, {}, false, {}, 2},
        {"AOPreset=performance", 0x40, {}, {}, {}, {}, {}, false, {}, 3},
        {"AOPreset=classic", 0x40, {}, {}, {}, {}, {}, false, {}, 1},
        {"AOPreset=gtao-quality", 0, {}, {}, {}, {}, {}, false, {}, {}},
        {"Profile=", 0x80, {}, {}, {}, {}, {}, false, {}, {}},
    };
    // The whole file is rewritten for each case, so no key carries over from the case before.
    for (const Case& c : cases) {
        write_text(ini, "[graphics]\n" + c.lines + "\n");
        const FrontendSavedGraphics s = load_frontend_saved_graphics();
        EXPECT_EQ(s.ini_given_mask, c.mask) << c.lines;
        EXPECT_EQ(s.renderer, c.renderer) << c.lines;
        EXPECT_EQ(s.draw_distance, c.draw_distance) << c.lines;
        EXPECT_EQ(s.aspect, c.aspect) << c.lines;
        EXPECT_EQ(s.aa_mode, c.aa) << c.lines;
        EXPECT_EQ(s.distant_car_detail, c.car_detail) << c.lines;
        EXPECT_EQ(s.car_detail_follows_draw_distance, c.follows) << c.lines;
        EXPECT_EQ(s.adaptive_2d_filter, c.filter) << c.lines;
        EXPECT_EQ(s.ao_preset, c.ao) << c.lines;
    }

    // Every key at once, read from "graphics" only, with the profile text copied as it stands.
    write_text(ini,
               "Profile=Outside\n[graphics]\r\nRenderer=Retail\r\nDrawDistance=maximum\r\nAspectRatio=16:9\r\n"
               "AntiAliasing=SMAA\r\nDistantCarDetail=Ultra\r\nAdaptive2DFilter=off\r\nAOPreset=Off\r\n"
               "Profile= My Own \r\n[graphics.enhanced_lighting]\r\nRenderer=Native3D\r\n");
    const FrontendSavedGraphics all = load_frontend_saved_graphics();
    // 0xFF means all eight bits are set, even though the lines before "[graphics]" and in
    // "[graphics.enhanced_lighting]" also name keys; only the section named exactly "graphics"
    // counts.
    EXPECT_EQ(all.ini_given_mask, 0xFF);
    EXPECT_EQ(all.renderer, Native3dRendererMode::retail);
    EXPECT_EQ(all.draw_distance, WorldVisibilityMode::maximum);
    EXPECT_EQ(all.distant_car_detail, OpponentDetailLevel::ultra);
    EXPECT_EQ(all.ao_preset, std::uint8_t{0});
    // The leading and trailing spaces and the "\r" are trimmed; the space inside the value stays.
    EXPECT_EQ(all.profile, "My Own");
}

TEST(FrontendSavedGraphics, NothingWithoutASettingsFile) {
    TempDir dir;
    write_text(dir.file("TOLMO.ini"), "[graphics]\nRenderer=Retail\nProfile=Quality\n");
    // The three cases are: variable unset, set to an empty string, and set to a path that does not
    // exist. The real file beside them holds valid keys, which must not be found.
    for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                    std::optional<std::string>{dir.file("none.ini")}}) {
        ConfigVariable config(value);
        const FrontendSavedGraphics s = load_frontend_saved_graphics();
        EXPECT_EQ(s.ini_given_mask, 0);
        EXPECT_FALSE(s.renderer.has_value());
        EXPECT_EQ(s.profile, "");
    }
}

// In the windowed mode the saved values beat the command line; without the window they are not read.
TEST(FrontendSavedGraphics, WindowedModeOverridesTheCommandLine) {
    TempDir dir;
    const std::string ini = dir.file("TOLMO.ini");
    ConfigVariable config(ini);

    write_text(ini,
               "[graphics]\nAntiAliasing=MSAA 4x\nRenderer=Retail\nProfile=Custom\nAOPreset=Classic\n"
               "AspectRatio=16:9\nDrawDistance=balanced\nAdaptive2DFilter=no\n");
    // Three command-line graphics flags are given here, and command_line_graphics_mask below
    // records exactly three bits for them.
    BootStreamOptions o =
        prepare(windowed_with({"--native3d-aa", "smaa", "--ao-preset", "quality", "--qz2d-filter", "on"}));
    EXPECT_EQ(o.render_config.aa_mode, Native3dAaMode::msaa_4x);
    // The saved "MSAA 4x" sets both the mode and the sample count, 4, replacing the command line's
    // SMAA.
    EXPECT_EQ(o.render_config.msaa_samples, 4u);
    EXPECT_EQ(o.render_config.ao_preset, 1);
    EXPECT_EQ(o.render_config.aspect, Native3dAspectMode::aspect_16_9);
    EXPECT_EQ(o.draw_distance, WorldVisibilityMode::balanced);
    EXPECT_FALSE(o.filter_2d);
    EXPECT_EQ(o.render_config.adaptive_2d_filter, 0);
    // The saved renderer is kept aside for the scene runtime; the checks still see the command line's.
    EXPECT_EQ(o.renderer, Native3dRendererMode::native_gpu);
    EXPECT_EQ(o.settings_file_renderer, Native3dRendererMode::retail);
    // Every bit but 0x10 is set, because this file has no DistantCarDetail line.
    EXPECT_EQ(o.settings_file_graphics_mask, 0x01 | 0x02 | 0x04 | 0x08 | 0x20 | 0x40 | 0x80);
    EXPECT_EQ(o.saved_profile, "Custom");
    EXPECT_EQ(o.command_line_graphics_mask, 0x0001 | 0x0040 | 0x0004);

    // Values that match nothing leave the command line's.
    write_text(ini, "[graphics]\nAntiAliasing=8x\nAdaptive2DFilter=maybe\nRenderer=GPU\nAspectRatio=wide\n");
    o = prepare(windowed_with({"--native3d-aa", "smaa", "--qz2d-filter", "off"}));
    EXPECT_EQ(o.render_config.aa_mode, Native3dAaMode::smaa);
    EXPECT_EQ(o.render_config.msaa_samples, 1u);
    EXPECT_FALSE(o.filter_2d);
    EXPECT_FALSE(o.settings_file_renderer.has_value());
    // The unknown "wide" leaves the aspect at 4:3, since no aspect flag is on the command line.
    EXPECT_EQ(o.render_config.aspect, Native3dAspectMode::aspect_4_3);
    EXPECT_EQ(o.settings_file_graphics_mask, 0);

    // A saved "MSAA 4x + SMAA" keeps 4 samples; a saved "SMAA" drops the command line's to 1.
    write_text(ini, "[graphics]\nAntiAliasing=MSAA4+SMAA\n");
    // "MSAA4+SMAA" without spaces is accepted too; it raises the samples to 4 even though the
    // command line turns anti-aliasing off.
    EXPECT_EQ(prepare(windowed_with({"--native3d-aa", "off"})).render_config.msaa_samples, 4u);
    write_text(ini, "[graphics]\nAntiAliasing=smaa\n");
    EXPECT_EQ(prepare(windowed_with({"--native3d-aa", "4"})).render_config.msaa_samples, 1u);

    // Without "--standalone-present" nothing of "graphics" is taken.
    write_text(ini, "[graphics]\nAntiAliasing=MSAA 4x\nRenderer=Retail\nProfile=Quality\nDistantCarDetail=High\n");
    // Built without windowed_with, so "--standalone-present" is missing and the file is never
    // applied.
    o = prepare({"--rom", "r", "--native3d-aa", "smaa"});
    EXPECT_EQ(o.render_config.aa_mode, Native3dAaMode::smaa);
    EXPECT_EQ(o.settings_file_graphics_mask, 0);
    EXPECT_EQ(o.saved_profile, "");
    EXPECT_FALSE(o.settings_file_renderer.has_value());
    // The saved "High" would change the car detail level; it stays off here because the file was
    // not read.
    EXPECT_EQ(o.car_detail_level, OpponentDetailLevel::off);
}

TEST(FrontendSavedGraphics, DistantCarDetailReplacesBothCarDetailSettings) {
    TempDir dir;
    const std::string ini = dir.file("TOLMO.ini");
    ConfigVariable config(ini);
    struct Case {
        const char* saved;
        std::vector<std::string> args;
        bool follows;
        OpponentDetailLevel level;
    };
    // "yes" makes player_subpixel_detail true and the level off, even against "ultra" on the
    // command line. "no" and "medium" turn the subpixel detail off even though the command line
    // says "on". "bright" matches nothing, so the command line's "on" is kept.
    const Case cases[] = {
        {"yes", {"--native3d-player-subpixel-detail", "ultra"}, true, OpponentDetailLevel::off},
        {"no", {"--native3d-player-subpixel-detail", "on"}, false, OpponentDetailLevel::off},
        {"medium", {"--native3d-player-subpixel-detail", "on"}, false, OpponentDetailLevel::medium},
        {"bright", {"--native3d-player-subpixel-detail", "on"}, true, OpponentDetailLevel::off},
    };
    for (const Case& c : cases) {
        write_text(ini, std::string("[graphics]\nDistantCarDetail=") + c.saved + "\n");
        const BootStreamOptions o = prepare(windowed_with(c.args));
        EXPECT_EQ(o.player_subpixel_detail, c.follows) << c.saved;
        EXPECT_EQ(o.car_detail_level, c.level) << c.saved;
    }
}

TEST(FrontendSavedGraphics, PersistWritesOneKeyOfGraphicsAndNeverFails) {
    TempDir dir;
    const std::string ini = dir.file("TOLMO.ini");
    write_text(ini, "[controls]\nButtonCount=6\n");
    {
        ConfigVariable config(ini);
        persist_frontend_graphics_setting("AOPreset", "GTAO Quality");
        persist_frontend_graphics_setting("Profile", "Custom");
        persist_frontend_graphics_setting("AOPreset", "Off");
    }
    // The new section is appended after a blank line, and the existing [controls] text is kept.
    // The second AOPreset write changes its value in place, so AOPreset still comes before
    // Profile.
    EXPECT_EQ(read_text_file(ini), "[controls]\nButtonCount=6\n\n[graphics]\nAOPreset=Off\nProfile=Custom\n");

    // No settings file: nothing is written anywhere; an unwritable one is silent.
    for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ConfigVariable config(value);
        persist_frontend_graphics_setting("Profile", "Quality");
    }
    {
        // The parent directories do not exist; the write must neither create them nor throw.
        ConfigVariable config(dir.file("missing/dir/TOLMO.ini"));
        persist_frontend_graphics_setting("Profile", "Quality");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
    // The earlier file is unchanged, which shows that none of the failed writes touched it.
    EXPECT_EQ(read_text_file(ini), "[controls]\nButtonCount=6\n\n[graphics]\nAOPreset=Off\nProfile=Custom\n");
}

TEST(FrontendSavedGraphics, DriverSettingsReadersAndTheButtonCount) {
    TempDir dir;
    const std::string ini = dir.file("TOLMO.ini");
    write_text(ini, "[graphics]\nEmpty=\nFlag = Yes \nOdd=2\n[controls]\nButtonCount=6\n");
    // Section and key names match regardless of case, and an empty value comes back as "" rather
    // than nullopt.
    EXPECT_EQ(frontend_ini_value(ini.c_str(), "GRAPHICS", "empty"), std::optional<std::string>(""));
    EXPECT_EQ(frontend_ini_value(ini.c_str(), "graphics", "Missing"), std::nullopt);
    // A null path and an empty path both give nullopt instead of opening anything.
    EXPECT_EQ(frontend_ini_value(nullptr, "graphics", "Flag"), std::nullopt);
    EXPECT_EQ(frontend_ini_value("", "graphics", "Flag"), std::nullopt);
    // The value " Yes " is trimmed and read as true. An empty value and "2" are not booleans, even
    // though "0" is accepted elsewhere in this file.
    EXPECT_EQ(frontend_ini_bool(ini.c_str(), "Flag"), std::optional<bool>(true));
    EXPECT_EQ(frontend_ini_bool(ini.c_str(), "Empty"), std::nullopt);
    EXPECT_EQ(frontend_ini_bool(ini.c_str(), "Odd"), std::nullopt);
    // ButtonCount lives under [controls], and the boolean reader looks only in the graphics
    // section.
    EXPECT_EQ(frontend_ini_bool(ini.c_str(), "ButtonCount"), std::nullopt);
    // The literal is split after "\xe9" because a hex escape would otherwise swallow the following
    // "aa". The expected result shows that the non-ASCII byte is left unchanged.
    EXPECT_EQ(frontend_ascii_upper("ms\xe9"
                                   "aa 4x"),
              "MS\xe9"
              "AA 4X");
    // Tabs, spaces, "\r" and "\n" are trimmed from both ends.
    EXPECT_EQ(frontend_ascii_trim("\t a b \r\n"), "a b");

    struct Case {
        std::optional<std::string> contents;  // none: no settings file named
        bool six;
    };
    // Only a trimmed value of exactly "6" under a controls section, in any case, counts. "06",
    // other counts, a missing key and the key under [graphics] all give false. So does having no
    // file named.
    const Case cases[] = {
        {"[controls]\nButtonCount=6\n", true},   {"[Controls]\nbuttoncount = 6 \n", true},
        {"[controls]\nButtonCount=3\n", false},  {"[controls]\nButtonCount=8\n", false},
        {"[controls]\nButtonCount=06\n", false}, {"[controls]\n", false},
        {"[graphics]\nButtonCount=6\n", false},  {std::nullopt, false},
    };
    for (const Case& c : cases) {
        if (c.contents) write_text(ini, *c.contents);
        // In the nullopt case the previous file is left on disk, but the variable is unset, so the
        // result must be false anyway.
        ConfigVariable config(c.contents ? std::optional<std::string>(ini) : std::nullopt);
        EXPECT_EQ(frontend_six_button_pad(), c.six) << c.contents.value_or("(unset)");
    }
}

}  // namespace
