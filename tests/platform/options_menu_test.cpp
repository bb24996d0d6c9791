/*
 * Drives PlatformGlContext's options menu through scripted polls and checks what each poll returns
 * and leaves behind. held and pad build the FrontendMenuInput snapshots an input sampler would
 * make. run_steps feeds them one per process_frontend_menu call and, after every poll, compares
 * the returned command, open flag, page, row, status message, focus latch, capture flag and the
 * fixture's settings file. Because the shell stores each snapshot in previous_menu_input, a key
 * counts only on the poll where it first appears, so sequences put released polls between repeated
 * presses. Later tests call options_text through text_of to check the preset it derives and the
 * page texts against golden files, then rasterize a page with NativeOverlayBitmapRenderer and
 * probe its pixels.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "graphics/graphics_settings.hpp"
#include "platform/native_overlay_bitmap_renderer.hpp"
#include "platform/platform_gl_context.hpp"
#include "base/settings_file.hpp"
#include "shell_settings_fixture.hpp"
#include "support/png_writer.hpp"

namespace tolmo {
namespace {

// Virtual-key codes the tests hold.
constexpr int kEnter = 0x0D;
constexpr int kEscape = 0x1B;
// Left, up, right and down are consecutive codes; held maps each one to its own flag by equality,
// so their order in a call does not matter.
constexpr int kLeft = 0x25;
constexpr int kUp = 0x26;
constexpr int kRight = 0x27;
constexpr int kDown = 0x28;
// F8 returns save_snapshot on a fresh press with the menu open or closed, but while a capture is
// waiting it is bound as an ordinary key.
constexpr int kF8 = 0x77;

using Cmd = FrontendCommand;

// The snapshot the input sampler makes of these held keys and pad controls.
FrontendMenuInput held(std::initializer_list<int> keys, std::uint32_t pad = 0) {
    // A default snapshot has every flag clear and no first_key_token, the same as kNothing.
    FrontendMenuInput in;
    // Starts one past the largest byte-sized code, so it stays 256 when no key, or only Escape, is
    // held; then no first_key_token is set.
    int lowest = 256;
    for (int key : keys) {
        // Each flag is OR-ed, so a key listed twice, or in any position, yields the same snapshot.
        in.escape |= key == kEscape;
        in.f8_held |= key == kF8;
        in.up |= key == kUp;
        in.down |= key == kDown;
        in.left |= key == kLeft;
        in.right |= key == kRight;
        in.enter |= key == kEnter;
        // Every listed key sets any_key, Escape included, so held({kEscape}) differs from kNothing
        // even though it names no token.
        in.any_key = true;
        // Escape is skipped, so it can never be the token: with held({kF8, kEscape}) Escape's code
        // is the lower one, yet lowest ends at F8's 0x77.
        if (key != kEscape && key < lowest) {
            lowest = key;
        }
    }
    // Only the single lowest non-Escape code is reported, so held({kEnter, 'Q'}) carries Enter's
    // token, and Q shows only through any_key.
    if (lowest < 256) {
        in.first_key_token = native_key_token(lowest);
    }
    // Pad directions merge into the same flags as the arrow keys, so the d-pad or the left stick
    // pushed up sets the same up flag as the Up arrow.
    in.up |= (pad & (kPadDpadUp | kPadLeftStickUp)) != 0;
    in.down |= (pad & (kPadDpadDown | kPadLeftStickDown)) != 0;
    // Shoulders count as left and right too, which is why pad(kPadRightShoulder) steps a
    // custom-page value just as the Right arrow does.
    in.left |= (pad & (kPadDpadLeft | kPadLeftShoulder | kPadLeftStickLeft)) != 0;
    in.right |= (pad & (kPadDpadRight | kPadRightShoulder | kPadLeftStickRight)) != 0;
    // Assigned rather than OR-ed, because no keyboard key feeds these pad buttons.
    in.pad_a = (pad & kPadA) != 0;
    in.pad_b = (pad & kPadB) != 0;
    in.pad_start = (pad & kPadStart) != 0;
    // True only when both bits are present: pad(kPadBack) gives false, and pad(kPadStart) gives
    // false here while still setting pad_start.
    in.pad_back_start = (pad & (kPadBack | kPadStart)) == (kPadBack | kPadStart);
    // The raw bits stay available for binding a pad control during a capture, beyond the few flags
    // decoded above.
    in.pad_bits = pad;
    return in;
}
// A pad-only snapshot: with no keys, any_key stays false and no key token is set.
FrontendMenuInput pad(std::uint32_t bits) {
    return held({}, bits);
}
// An all-clear snapshot, used as the released poll between presses.
const FrontendMenuInput kNothing{};

// The driver's values as the status text of a present carries them.
struct Status {
    std::string renderer, draw, aspect, aa, car_detail, filter_2d, lighting, reflections, shadows, ao, microdetail,
        temporal, smooth, tessellation, curved, subdivision;
};

// Values that options_text maps to visual_profile 2; likewise kOriginalStatus gives 0,
// kPerformanceStatus 1, kQualityStatus 3 and kUltraStatus 4, as PresetIsDerivedFromTheStatusValues
// checks.
const Status kBalancedStatus{
    "Native3D", "balanced",         "16:9 Hor+",    "SMAA",         "Medium",       "ON",  "On",  "Off",
    "On",       "GTAO Performance", "Conservative", "Conservative", "Conservative", "Off", "Off", "Off"};
// The only preset status with the Retail renderer, yet Balanced's values with the renderer set to
// Retail give profile 5 rather than 0, so the renderer alone does not decide the preset.
const Status kOriginalStatus{"Retail", "original", "4:3", "Off", "Off", "OFF", "Off", "Off",
                             "Off",    "Off",      "Off", "Off", "Off", "Off", "Off", "Off"};
// Shares the Native3D renderer, 16:9 aspect and SMAA with Balanced, but has the original draw
// distance, Low car detail, the 2D filter off and no shadows, AO or refinements.
const Status kPerformanceStatus{"Native3D", "original", "16:9 Hor+", "SMAA", "Low", "OFF", "On",  "Off",
                                "Off",      "Off",      "Off",       "Off",  "Off", "Off", "Off", "Off"};
// Quality and Ultra differ in draw distance, car detail, reflections and curved surfaces, Balanced
// against Aggressive.
const Status kQualityStatus{"Native3D", "detail", "16:9 Hor+",    "MSAA 4x + SMAA", "High",     "ON",       "On",
                            "Off",      "On",     "GTAO Quality", "Balanced",       "Balanced", "Balanced", "Off",
                            "Balanced", "Off"};
const Status kUltraStatus{"Native3D",   "maximum", "16:9 Hor+",    "MSAA 4x + SMAA", "Ultra",    "ON",       "On",
                          "On",         "On",      "GTAO Quality", "Balanced",       "Balanced", "Balanced", "Off",
                          "Aggressive", "Off"};

// Builds the options text for one status at the given window height and returns it; tests also
// call it for its side effect, since options_text rederives visual_profile from the values passed.
std::string text_of(const PlatformGlContext& shell, const Status& s, std::uint32_t height,
                    const std::string& performance_line = "FPS: 59.9 | Frame: 1234") {
    return shell.options_text(s.renderer, s.draw, s.aspect, s.aa, s.car_detail, s.filter_2d, s.lighting, s.reflections,
                              s.shadows, s.ao, s.microdetail, s.temporal, s.smooth, s.tessellation, s.curved,
                              s.subdivision, performance_line, height);
}

// One poll of a scripted sequence and the state expected after it.
struct Step {
    // Label shown by SCOPED_TRACE, so a failure names the step.
    const char* what;
    // The snapshot for this poll; run_steps also expects the shell to have stored exactly this as
    // previous_menu_input.
    FrontendMenuInput input;
    // Command process_frontend_menu must return: none on most polls, otherwise an action for the
    // driver such as save_snapshot or six_button_pad.
    Cmd command;
    bool open;
    // Page 0 is the main page, 1 the controls page and 2 the custom graphics page, as the Enter
    // and pad A steps into them show.
    std::uint8_t page;
    // Row within the current page; leaving a subpage restores the main-page row that opened it,
    // for example 4 after the controls page and 1 after the custom page.
    std::uint64_t row;
    // Expected status_message; a row move, a page change or a newly started capture clears it, so
    // a saved message lasts only until the next such step.
    const char* status;
    // Raised when Escape or Back+Start closes the menu; the tests clear it first so that change is
    // visible.
    bool focus_latch;
    // True while a binding capture waits for its key or pad control.
    bool capture;
    // The whole settings file after the step; null: unchanged by it.
    const char* settings = nullptr;
};

// Uses the base fixture's settings-file helpers: after use_settings_file the shell's saves land in
// the file that read returns, and without it the no-file tests show saves stay in memory and no
// file appears.
class OptionsMenu : public testing::ShellSettingsFixture {
protected:
    // Returns "<no file>" when no settings file exists, so one comparison covers both the content
    // and whether the file was ever created.
    std::string file() const { return settings_file_exists() ? read() : std::string("<no file>"); }

    // Runs the steps on the shell, checking the command and the menu's state after each, and that
    // the settings file changes only where a step says so.
    void run_steps(PlatformGlContext& shell, const std::vector<Step>& steps) const {
        // Baseline taken before the first poll: a step that leaves settings null expects the file
        // to equal whatever the latest step that set it gave, or else this baseline.
        std::string settings = file();
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            // One poll per step; EXPECT rather than ASSERT lets every mismatched field of a step
            // be reported.
            EXPECT_EQ(shell.process_frontend_menu(step.input), step.command);
            EXPECT_EQ(shell.options_open, step.open);
            EXPECT_EQ(shell.menu_page, step.page);
            EXPECT_EQ(shell.selected_row, step.row);
            EXPECT_EQ(shell.status_message, step.status);
            EXPECT_EQ(shell.focus_latch, step.focus_latch);
            EXPECT_EQ(shell.capture_active, step.capture);
            // The stored snapshot is what makes a held key no new press on the next poll, so every
            // poll must record it, including polls that change nothing.
            EXPECT_EQ(shell.previous_menu_input, step.input) << "every poll keeps its snapshot";
            // Expectations carry forward: once a step sets the file text, later steps expect that
            // same text until another step replaces it.
            if (step.settings != nullptr) {
                settings = step.settings;
            }
            // Compared on every step, so a poll that writes unexpectedly fails at that step rather
            // than at the end.
            EXPECT_EQ(file(), settings);
        }
    }

    // A text that differs from its golden file (tests/platform/options_text/NAME.txt) is left in
    // the test output folder for comparison.
    static void expect_golden(const std::string& text, const std::string& name) {
        // Builds the golden path from TOLMO_SOURCE_DIR and the case name.
        const std::string path = std::string(TOLMO_SOURCE_DIR) + "/tests/platform/options_text/" + name + ".txt";
        // Checked apart from the text comparison, so a missing golden is reported by its path.
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
        const std::string expected = read_file(path);
        EXPECT_EQ(text, expected) << name;
        // On a mismatch the actual text is written under the test output folder with the golden's
        // name, ready to diff against the golden or to replace it.
        if (text != expected) {
            const std::filesystem::path dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "options_text";
            // create_directories does not fail when the folder already exists, so several
            // mismatches in one run can all be written.
            std::filesystem::create_directories(dir);
            write_file((dir / (name + ".txt")).string(), text);
        }
    }
};

// Walks the main and controls pages by keyboard: Escape opens on row 0, Up wraps row 0 to 5 (Exit
// Game), Enter on row 4 enters the controls page at row 2, Enter on row 0 there picks six buttons,
// Escape returns to row 4, and Escape on the main page closes, resets page and row to 0 and raises
// focus_latch.
TEST_F(OptionsMenu, EscapeOpensReturnsAndCloses) {
    // With a settings file in place the six-button choice is saved, and its status says so.
    use_settings_file();
    PlatformGlContext shell;
    // Cleared so the step that closes the menu can show it being raised.
    shell.focus_latch = false;
    run_steps(shell, {
                         {.what = "nothing held, menu closed",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = false,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "Escape opens on the main page",
                          .input = held({kEscape}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "a held Escape is no new press",
                          .input = held({kEscape}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "up from row 0 wraps to Exit Game",
                          .input = held({kUp}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 5,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 5,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "up again: Controls",
                          .input = held({kUp}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 4,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "Enter opens the controls page",
                          .input = held({kUp, kEnter}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "up",
                          .input = held({kUp}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 1,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 1,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "up to the button mode",
                          .input = held({kUp}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "Enter: six buttons",
                          .input = held({kEnter}),
                          .command = Cmd::six_button_pad,
                          .open = true,
                          .page = 1,
                          .row = 0,
                          .status = "6-button mode active and saved.",
                          .focus_latch = false,
                          .capture = false,
                          .settings = "[keyboard]\nA=LCTRL|RCTRL\nB=LALT|RALT\n\n[controls]\nButtonCount=6\n"},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 0,
                          .status = "6-button mode active and saved.",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "Escape returns to Controls",
                          .input = held({kEscape}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 4,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 4,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "Escape closes and holds the game's input back",
                          .input = held({kEscape}),
                          .command = Cmd::none,
                          .open = false,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = true,
                          .capture = false},
                         {.what = "released, still closed",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = false,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = true,
                          .capture = false},
                     });
}

// The pad equivalents: Back+Start opens, returns from a subpage and closes like Escape, pad A
// enters like Enter, and pad B returns from a subpage but does nothing on the main page or with
// the menu closed. The combination counts again once a poll lacks one of the bits, as the
// Back-held, Start-released step shows.
TEST_F(OptionsMenu, PadBackStartOpensReturnsAndClosesAndPadBGoesBack) {
    PlatformGlContext shell;
    shell.focus_latch = false;
    // Both bits are needed for pad_back_start, so the step holding only Back leaves the menu open.
    const std::uint32_t back_start = kPadBack | kPadStart;
    run_steps(shell, {
                         {.what = "Back+Start opens",
                          .input = pad(back_start),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "pad B on the main page does nothing",
                          .input = pad(kPadB),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "d-pad down",
                          .input = pad(kPadDpadDown),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 1,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "pad A opens the custom page",
                          .input = pad(kPadDpadDown | kPadA),
                          .command = Cmd::none,
                          .open = true,
                          .page = 2,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 2,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "pad B returns to Customize Graphics",
                          .input = pad(kPadB),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 1,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 1,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "left stick up",
                          .input = pad(kPadLeftStickUp),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "d-pad up wraps",
                          .input = pad(kPadDpadUp),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 5,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 5,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "up",
                          .input = pad(kPadDpadUp),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 4,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "pad A opens the controls page",
                          .input = pad(kPadDpadUp | kPadA),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "pad B returns to Controls",
                          .input = pad(kPadB),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 4,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 4,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "pad A again",
                          .input = pad(kPadA),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "Back+Start returns to Controls",
                          .input = pad(back_start),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 4,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "Back held, Start released",
                          .input = pad(kPadBack),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 4,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "Start again with Back held closes",
                          .input = pad(back_start),
                          .command = Cmd::none,
                          .open = false,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = true,
                          .capture = false},
                         {.what = "pad B with the menu closed",
                          .input = pad(kPadB),
                          .command = Cmd::none,
                          .open = false,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = true,
                          .capture = false},
                     });
}

// Down wraps the last row, 15, to 0 and Up wraps 0 to 15, so the custom page has sixteen rows;
// with Up and Down in one poll, up first, row 0 goes to 15 and back to 0.
TEST_F(OptionsMenu, RowsWrapOnTheCustomPage) {
    PlatformGlContext shell;
    shell.focus_latch = false;
    // State is set directly instead of being opened with Escape: the menu is open on the main page
    // at row 1, Customize Graphics, which Enter turns into page 2.
    shell.options_open = true;
    shell.selected_row = 1;
    run_steps(shell, {
                         {.what = "Enter on Customize Graphics",
                          .input = held({kEnter}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 2,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "up from row 0 selects the last row",
                          .input = held({kUp}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 2,
                          .row = 15,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 2,
                          .row = 15,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "down from the last row wraps to 0",
                          .input = held({kDown}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 2,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 2,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "up and down in one poll: up first",
                          .input = held({kUp, kDown}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 2,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "Escape returns to Customize Graphics",
                          .input = held({kEscape}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 1,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                     });
}

// A capture starts only on a fresh Enter on a binding row, and then it ignores every input until
// all keys and pad controls are released; the first key after that release is saved under
// [keyboard].
TEST_F(OptionsMenu, CaptureStartedWithEnterWaitsForItsRelease) {
    use_settings_file();
    PlatformGlContext shell;
    shell.focus_latch = false;
    shell.options_open = true;
    // Row 4 of the main page is Controls; entering the controls page lands on row 2, the Up
    // binding, index 0 of the binding arrays.
    shell.selected_row = 4;
    run_steps(shell, {
                         {.what = "Enter on Controls opens the controls page",
                          .input = held({kEnter}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "the still-held Enter starts no capture",
                          .input = held({kEnter}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "Enter on Up starts a capture",
                          .input = held({kEnter}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "Q with Enter still held is not taken",
                          .input = held({kEnter, 'Q'}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "F8 and down wait too",
                          .input = held({kEnter, kF8, kDown}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "everything released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "the next key is taken",
                          .input = held({'Q'}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "keyboard Up = Q saved.",
                          .focus_latch = false,
                          .capture = false,
                          .settings = "[keyboard]\nUp=Q\n"},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 2,
                          .status = "keyboard Up = Q saved.",
                          .focus_latch = false,
                          .capture = false},
                     });
    // Besides the file, the in-memory text and the parsed binding are updated for action index 0,
    // row 2 minus 2.
    EXPECT_EQ(shell.keyboard_binding_texts[0], "Q");
    EXPECT_EQ(shell.keyboard_bindings.actions[0], native_keyboard_binding_from_text("Q"));
}

// Escape or Back+Start cancels a waiting capture without leaving the controls page; pad Start can
// start a capture; while Start is held the d-pad neither moves the row nor binds; and F8 pressed
// during a capture is bound as the Down key instead of asking for a snapshot.
TEST_F(OptionsMenu, CaptureCancelsAndNavigationAndF8Wait) {
    use_settings_file();
    PlatformGlContext shell;
    shell.focus_latch = false;
    shell.options_open = true;
    // Row 3 of page 1 is the Down binding, index 1.
    shell.menu_page = 1;
    shell.selected_row = 3;
    run_steps(shell, {
                         {.what = "Enter on Down starts a capture",
                          .input = held({kEnter}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 3,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 3,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "Escape cancels",
                          .input = held({kEscape}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 3,
                          .status = "Binding capture cancelled.",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released; the menu stays on the page",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 3,
                          .status = "Binding capture cancelled.",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "pad Start starts a capture",
                          .input = pad(kPadStart),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 3,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "d-pad up with Start held: no move, no binding",
                          .input = pad(kPadStart | kPadDpadUp),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 3,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "Back+Start cancels",
                          .input = pad(kPadStart | kPadBack),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 3,
                          .status = "Binding capture cancelled.",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 3,
                          .status = "Binding capture cancelled.",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "Enter again",
                          .input = held({kEnter}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 3,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 3,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "F8 is taken as the key, not as a snapshot",
                          .input = held({kF8}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 3,
                          .status = "keyboard Down = F8 saved.",
                          .focus_latch = false,
                          .capture = false,
                          .settings = "[keyboard]\nDown=F8\n"},
                         {.what = "F8 released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 3,
                          .status = "keyboard Down = F8 saved.",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "after the capture F8 asks for a snapshot",
                          .input = held({kF8}),
                          .command = Cmd::save_snapshot,
                          .open = true,
                          .page = 1,
                          .row = 3,
                          .status = "keyboard Down = F8 saved.",
                          .focus_latch = false,
                          .capture = false},
                     });
}

// A keyboard key is taken at once even while the pad A that started the capture is still held, but
// a pad control is taken only after the pad has been released; of two pad buttons pressed
// together, Y is bound and written to a new [gamepad] section after a blank line.
TEST_F(OptionsMenu, CaptureStartedWithPadATakesAKeyAtOnceAndAPadControlAfterARelease) {
    use_settings_file();
    PlatformGlContext shell;
    shell.focus_latch = false;
    shell.options_open = true;
    shell.menu_page = 1;
    // Binding rows start at row 2, so row 6 is index 4 in the arrays checked at the end.
    shell.selected_row = 6;  // A
    run_steps(shell, {
                         {.what = "pad A on action A starts a capture",
                          .input = pad(kPadA),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 6,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "a key while pad A is held is taken",
                          .input = held({'K'}, kPadA),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 6,
                          .status = "keyboard A = K saved.",
                          .focus_latch = false,
                          .capture = false,
                          .settings = "[keyboard]\nA=K\n"},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 6,
                          .status = "keyboard A = K saved.",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "pad A again",
                          .input = pad(kPadA),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 6,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "pad X with A still held is not taken",
                          .input = pad(kPadA | kPadX),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 6,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "the pad released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 6,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "RB and Y together bind the lower bit",
                          .input = pad(kPadRightShoulder | kPadY),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 6,
                          .status = "gamepad A = Y saved.",
                          .focus_latch = false,
                          .capture = false,
                          .settings = "[keyboard]\nA=K\n\n[gamepad]\nA=Y\n"},
                     });
    // The pad binding holds Y's mask alone, and the keyboard binding captured earlier in the test
    // survives it.
    EXPECT_EQ(shell.gamepad_binding_texts[4], "Y");
    EXPECT_EQ(shell.gamepad_masks[4], kPadY);
    EXPECT_EQ(shell.keyboard_binding_texts[4], "K");
    EXPECT_EQ(shell.keyboard_bindings.actions[4].keys[0], static_cast<std::uint32_t>('K'));
}

// With no settings file a captured binding still takes effect in memory, the status says it lasts
// only for this run, and no file is created.
TEST_F(OptionsMenu, CaptureWithoutASettingsFileHoldsForTheRun) {
    PlatformGlContext shell;
    shell.focus_latch = false;
    shell.options_open = true;
    shell.menu_page = 1;
    // Row 9 is index 7, the slot read at the end.
    shell.selected_row = 9;  // Start
    run_steps(shell, {
                         {.what = "pad A starts a capture",
                          .input = pad(kPadA),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 9,
                          .status = "",
                          .focus_latch = false,
                          .capture = true},
                         {.what = "P",
                          .input = held({'P'}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 9,
                          .status = "Binding active for this run; TOLMO_CONFIG is not set.",
                          .focus_latch = false,
                          .capture = false},
                     });
    EXPECT_EQ(shell.keyboard_binding_texts[7], "P");
    EXPECT_EQ(file(), "<no file>");
}

// F8 returns save_snapshot once per press in either menu state and changes no menu state; Escape
// still opens while F8 is held; Enter or pad A on Exit Game returns exit_product and leaves the
// menu open.
TEST_F(OptionsMenu, F8AsksForASnapshotWithTheMenuOpenOrClosed) {
    PlatformGlContext shell;
    shell.focus_latch = false;
    run_steps(shell, {
                         {.what = "F8 with the menu closed",
                          .input = held({kF8}),
                          .command = Cmd::save_snapshot,
                          .open = false,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "held F8 is no new press",
                          .input = held({kF8}),
                          .command = Cmd::none,
                          .open = false,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "Escape while F8 is held opens",
                          .input = held({kF8, kEscape}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "F8 with the menu open",
                          .input = held({kF8}),
                          .command = Cmd::save_snapshot,
                          .open = true,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 0,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "Exit Game",
                          .input = held({kUp}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 5,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "Enter on Exit Game",
                          .input = held({kEnter}),
                          .command = Cmd::exit_product,
                          .open = true,
                          .page = 0,
                          .row = 5,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 5,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "pad A on Exit Game",
                          .input = pad(kPadA),
                          .command = Cmd::exit_product,
                          .open = true,
                          .page = 0,
                          .row = 5,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                     });
}

// One custom-page row, a fresh input and the command that row should return.
struct CustomRowCase {
    // Row selected before the poll.
    std::uint64_t row;
    FrontendMenuInput input;
    // Command expected from the shell for that row and input.
    Cmd command;
};

// Rows 0 to 5 and 9 of the custom page only return commands to the driver: left steps back, right
// forward, the toggles answer both, Left with Right together acts as Left, and Enter or pad A
// returns none. The shell moves no row or page, writes no file and raises no change flag.
TEST_F(OptionsMenu, CustomRowsOfTheDriverGiveTheirCodes) {
    const std::vector<CustomRowCase> cases = {
        {0, held({kLeft}), Cmd::toggle_renderer},
        {0, held({kRight}), Cmd::toggle_renderer},
        {0, held({kEnter}), Cmd::none},
        {1, held({kLeft}), Cmd::toggle_aspect},
        {1, pad(kPadRightShoulder), Cmd::toggle_aspect},
        {2, held({kLeft}), Cmd::previous_draw_distance},
        {2, held({kRight}), Cmd::next_draw_distance},
        {2, held({kLeft, kRight}), Cmd::previous_draw_distance},
        {3, held({kLeft}), Cmd::previous_anti_aliasing},
        {3, pad(kPadDpadRight), Cmd::next_anti_aliasing},
        {3, held({kLeft, kRight}), Cmd::previous_anti_aliasing},
        {4, held({kLeft}), Cmd::toggle_adaptive_2d_filter},
        {4, held({kRight}), Cmd::toggle_adaptive_2d_filter},
        {5, pad(kPadLeftShoulder), Cmd::previous_distant_car_detail},
        {5, held({kRight}), Cmd::next_distant_car_detail},
        {5, held({kLeft, kRight}), Cmd::previous_distant_car_detail},
        {9, held({kLeft}), Cmd::previous_ambient_occlusion},
        {9, held({kRight}), Cmd::next_ambient_occlusion},
        {9, held({kLeft, kRight}), Cmd::previous_ambient_occlusion},
        {9, pad(kPadA), Cmd::none},
    };
    use_settings_file();
    PlatformGlContext shell;
    shell.options_open = true;
    shell.menu_page = 2;
    for (const CustomRowCase& c : cases) {
        shell.selected_row = c.row;
        // Cleared before each case so its input is a fresh press, whatever the previous case held.
        shell.previous_menu_input = {};
        EXPECT_EQ(shell.process_frontend_menu(c.input), c.command) << "row " << c.row;
        // Neither row nor page moves on these inputs.
        EXPECT_EQ(shell.selected_row, c.row);
        EXPECT_EQ(shell.menu_page, 2);
    }
    // Nothing is written for these rows even with a settings file in place.
    EXPECT_EQ(file(), "<no file>") << "the driver writes its own settings";
    // The change flags stay false, so the driver's rows leave the shell's enhancement and geometry
    // state untouched.
    EXPECT_FALSE(shell.enhancement_changed);
    EXPECT_FALSE(shell.geometry_changed);
}

// One enhancement row, the mode stored before the poll, the input and the mode expected after it.
struct EnhancementRowCase {
    std::uint64_t row;
    Native3dEnhancementMode before;
    FrontendMenuInput input;
    Native3dEnhancementMode after;
    const char* mode;  // its "Mode" in the settings file afterwards
};

// Rows 6, 7 and 8 set enhanced_lighting, environment_reflections and dynamic_shadows: right took
// off and custom to on, left took on and custom to off, the left shoulder took off to on, and both
// arrows act as left. Each change marks the profile Custom (5), records that mode as explicit and
// saves its section and Profile=Custom.
TEST_F(OptionsMenu, EnhancementRowsStepTheShellsModes) {
    using Mode = Native3dEnhancementMode;
    const std::vector<EnhancementRowCase> cases = {
        {6, Mode::off, held({kRight}), Mode::on, "On"},
        {6, Mode::on, held({kLeft}), Mode::off, "Off"},
        {7, Mode::custom, held({kRight}), Mode::on, "On"},
        {7, Mode::custom, held({kLeft}), Mode::off, "Off"},
        {8, Mode::custom, held({kLeft, kRight}), Mode::off, "Off"},
        {8, Mode::off, pad(kPadLeftShoulder), Mode::on, "On"},
    };
    for (const EnhancementRowCase& c : cases) {
        // Row 6 is index 0, so row 8 maps to dynamic_shadows and to bit 1u << 2 = 4 in
        // explicit_enhancement_modes.
        const std::size_t index = c.row - 6;
        // Each case starts from a newly created settings file, so its Mode and Profile entries
        // come from this case alone.
        std::filesystem::remove(path_);
        use_settings_file();
        PlatformGlContext shell;
        shell.options_open = true;
        shell.menu_page = 2;
        shell.selected_row = c.row;
        // Starts at Balanced (2), so the change to 5 is visible.
        shell.visual_profile = 2;
        // Pointers in row order, so modes[index] is the field the row changes.
        Native3dEnhancementMode* modes[] = {&shell.enhancement_modes.enhanced_lighting,
                                            &shell.enhancement_modes.environment_reflections,
                                            &shell.enhancement_modes.dynamic_shadows};
        *modes[index] = c.before;
        // Enhancement rows return no command; the shell applies and saves the change itself.
        EXPECT_EQ(shell.process_frontend_menu(c.input), Cmd::none) << c.row;
        EXPECT_EQ(*modes[index], c.after) << c.row;
        EXPECT_EQ(shell.visual_profile, 5);
        EXPECT_TRUE(shell.enhancement_changed);
        // Only the changed mode's bit is set; the other two modes stay implicit.
        EXPECT_EQ(shell.explicit_enhancement_modes, 1u << index);
        EXPECT_EQ(shell.status_message, "Enhancement mode/Custom scope saved to TOLMO.ini.");
        // The section name comes from kEnhancementTargetSections in the same index order as the
        // modes.
        EXPECT_EQ(ini_value(path_.c_str(), kEnhancementTargetSections[index], "Mode", "<absent>"), c.mode) << c.row;
        EXPECT_EQ(ini_value(path_.c_str(), "graphics", "Profile", "<absent>"), "Custom");
    }
}

// One refinement row: the starting level, the input, which refinement index it should change, and
// the level expected afterwards.
struct GeometryRowCase {
    std::uint64_t row;
    std::uint8_t before;
    FrontendMenuInput input;
    std::uint64_t index;  // the refinement the row changes
    std::uint8_t after;
    const char* mode;  // its "Mode" in the settings file afterwards
};

// Rows 10 to 15 each step one refinement through levels 0 to 3 (Off, Conservative, Balanced,
// Aggressive), wrapping both ways, with both arrows acting as left; an out-of-range level 4 goes
// to 0 on right and 3 on left. Rows map to indices 10 to 0, 11 to 2, 12 to 1, 13 to 3, 14 to 4 and
// 15 to 5, not in row order.
TEST_F(OptionsMenu, GeometryRowsStepTheirRefinements) {
    const std::vector<GeometryRowCase> cases = {
        {.row = 10, .before = 0, .input = held({kRight}), .index = 0, .after = 1, .mode = "Conservative"},
        {.row = 10, .before = 3, .input = held({kRight}), .index = 0, .after = 0, .mode = "Off"},
        {.row = 10, .before = 0, .input = held({kLeft}), .index = 0, .after = 3, .mode = "Aggressive"},
        {.row = 10, .before = 4, .input = held({kRight}), .index = 0, .after = 0, .mode = "Off"},
        {.row = 10, .before = 4, .input = held({kLeft}), .index = 0, .after = 3, .mode = "Aggressive"},
        {.row = 11, .before = 1, .input = held({kRight}), .index = 2, .after = 2, .mode = "Balanced"},
        {.row = 11, .before = 4, .input = held({kLeft, kRight}), .index = 2, .after = 3, .mode = "Aggressive"},
        {.row = 12, .before = 2, .input = held({kLeft}), .index = 1, .after = 1, .mode = "Conservative"},
        {.row = 13, .before = 0, .input = pad(kPadRightShoulder), .index = 3, .after = 1, .mode = "Conservative"},
        {.row = 14, .before = 3, .input = held({kRight}), .index = 4, .after = 0, .mode = "Off"},
        {.row = 14, .before = 0, .input = held({kLeft}), .index = 4, .after = 3, .mode = "Aggressive"},
        {.row = 15, .before = 1, .input = held({kLeft}), .index = 5, .after = 0, .mode = "Off"},
        {.row = 15, .before = 2, .input = held({kRight}), .index = 5, .after = 3, .mode = "Aggressive"},
    };
    for (const GeometryRowCase& c : cases) {
        std::filesystem::remove(path_);
        use_settings_file();
        PlatformGlContext shell;
        shell.options_open = true;
        shell.menu_page = 2;
        shell.selected_row = c.row;
        // Starts at Quality (3); any refinement change leaves the profile at 5.
        shell.visual_profile = 3;
        // The expected settings are a copy with only the one level changed, so a row that touches
        // any other refinement fails the comparison.
        set_experimental_mode_value(shell.geometry_settings, c.index, c.before);
        Native3dExperimentalGeometrySettings expected = shell.geometry_settings;
        set_experimental_mode_value(expected, c.index, c.after);

        // Refinement rows are handled in the shell and return none.
        EXPECT_EQ(shell.process_frontend_menu(c.input), Cmd::none) << c.row;
        EXPECT_EQ(shell.geometry_settings, expected) << "row " << c.row << " from " << int(c.before);
        EXPECT_EQ(shell.visual_profile, 5);
        // All three flags rise together on a refinement change, unlike a preset, which raises
        // geometry_changed with geometry_custom false.
        EXPECT_TRUE(shell.geometry_changed && shell.geometry_custom && shell.geometry_explicit);
        EXPECT_EQ(shell.status_message, "Presentation tuning saved to TOLMO.ini.");
        EXPECT_EQ(ini_value(path_.c_str(), kExperimentalGeometrySections[c.index], "Mode", "<absent>"), c.mode)
            << c.row;
        EXPECT_EQ(ini_value(path_.c_str(), "graphics", "Profile", "<absent>"), "Custom");
    }
}

// One poll on the preset row: the status last shown, the input, and the command, profile, status
// message and optional golden settings file expected.
struct PresetRowCase {
    const char* what;
    std::optional<Status> shown;  // the status the menu text was last built from; none: profile Custom
    FrontendMenuInput input;
    Cmd command;
    // Expected visual_profile afterwards, the preset's own number from 0 to 4.
    std::uint8_t profile;
    const char* status;
    const char* golden;  // the settings file afterwards, or null
};

// Row 0 of the main page steps through Original, Performance, Balanced, Quality and Ultra in that
// order, wrapping at both ends; from Custom, left lands on Original and right on Balanced, and
// left wins when both are held. The shell returns the matching apply command, sets its own profile
// and writes its share of the settings, compared with golden files where a case names one.
TEST_F(OptionsMenu, VisualPresetRowAppliesTheShellsHalf) {
    const std::vector<PresetRowCase> cases = {
        {"Custom, left", std::nullopt, held({kLeft}), Cmd::apply_preset_original, 0,
         "Original applied: Retail renderer, 4:3 and original presentation.", "original_preset.ini"},
        {"Custom, right", std::nullopt, held({kRight}), Cmd::apply_preset_balanced, 2,
         "Balanced applied: recommended Native3D quality/performance preset.", "balanced_preset.ini"},
        {"Custom, both", std::nullopt, held({kLeft, kRight}), Cmd::apply_preset_original, 0,
         "Original applied: Retail renderer, 4:3 and original presentation.", "original_preset.ini"},
        {"Ultra, right", kUltraStatus, held({kRight}), Cmd::apply_preset_original, 0,
         "Original applied: Retail renderer, 4:3 and original presentation.", "original_preset.ini"},
        {"Ultra, left", kUltraStatus, pad(kPadDpadLeft), Cmd::apply_preset_quality, 3,
         "Quality applied: high image quality without maximum visibility/reflections.", nullptr},
        {"Original, left", kOriginalStatus, held({kLeft}), Cmd::apply_preset_ultra, 4,
         "Ultra applied: maximum validated visual quality.", nullptr},
        {"Original, right", kOriginalStatus, pad(kPadRightShoulder), Cmd::apply_preset_performance, 1,
         "Performance applied: Native3D + 16:9 with low GPU cost.", nullptr},
        {"Balanced, right", kBalancedStatus, held({kRight}), Cmd::apply_preset_quality, 3,
         "Quality applied: high image quality without maximum visibility/reflections.", nullptr},
        {"Quality, right", kQualityStatus, held({kRight}), Cmd::apply_preset_ultra, 4,
         "Ultra applied: maximum validated visual quality.", nullptr},
    };
    for (const PresetRowCase& c : cases) {
        SCOPED_TRACE(c.what);
        use_settings_file();
        // Every case starts from the same file holding Profile=Custom, so the goldens show only
        // what the preset itself writes.
        write("[graphics]\nProfile=Custom\n");
        PlatformGlContext shell;
        shell.options_open = true;
        // Building the text sets visual_profile from the status, the preset the row steps from;
        // without it the shell keeps its starting profile, which these cases treat as Custom.
        if (c.shown) {
            text_of(shell, *c.shown, 1080);
        }
        EXPECT_EQ(shell.process_frontend_menu(c.input), c.command);
        EXPECT_EQ(shell.visual_profile, c.profile);
        EXPECT_EQ(shell.status_message, c.status);
        // A preset marks the enhancement modes as changed and custom, but the geometry as changed
        // without custom.
        EXPECT_TRUE(shell.enhancement_changed && shell.enhancement_custom);
        EXPECT_TRUE(shell.geometry_changed && !shell.geometry_custom);
        if (c.golden != nullptr) {
            // The whole file is compared with the golden settings text named by the case.
            EXPECT_EQ(read(), ini_fixture(c.golden));
        }
        EXPECT_EQ(ini_value(path_.c_str(), "graphics", "Profile", "<absent>"), "Custom")
            << "the preset's name is the driver's to write";
    }
}

// Rows 2 and 3 of the main page, Fullscreen and Performance HUD, change on an arrow and save their
// state under [graphics] without a status message: right turned Fullscreen on and the HUD off,
// left turned each back, and Enter leaves Fullscreen alone.
TEST_F(OptionsMenu, FullscreenAndPerformanceHudRowsWriteTheirState) {
    use_settings_file();
    PlatformGlContext shell;
    shell.focus_latch = false;
    shell.options_open = true;
    // Row 2 is Fullscreen.
    shell.selected_row = 2;
    run_steps(shell, {
                         {.what = "right on Fullscreen",
                          .input = held({kRight}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = false,
                          .settings = "[graphics]\nFullscreen=ON\n"},
                         {.what = "Enter does not change it",
                          .input = held({kEnter}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "left back",
                          .input = held({kLeft}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 2,
                          .status = "",
                          .focus_latch = false,
                          .capture = false,
                          .settings = "[graphics]\nFullscreen=OFF\n"},
                         {.what = "down to Performance HUD",
                          .input = held({kDown}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 3,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "right hides the overlay",
                          .input = held({kRight}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 3,
                          .status = "",
                          .focus_latch = false,
                          .capture = false,
                          .settings = "[graphics]\nFullscreen=OFF\nPerformanceHUD=OFF\n"},
                         {.what = "released",
                          .input = kNothing,
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 3,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "left shows it",
                          .input = held({kLeft}),
                          .command = Cmd::none,
                          .open = true,
                          .page = 0,
                          .row = 3,
                          .status = "",
                          .focus_latch = false,
                          .capture = false,
                          .settings = "[graphics]\nFullscreen=OFF\nPerformanceHUD=ON\n"},
                     });
    // The in-memory flags match the last saved values: HUD shown, fullscreen off.
    EXPECT_TRUE(shell.metrics_shown);
    EXPECT_FALSE(shell.fullscreen);
}

// Without a settings file the HUD row still flips the in-memory flag, but it writes nothing and
// sets no status.
TEST_F(OptionsMenu, FullscreenAndPerformanceHudWithoutASettingsFile) {
    PlatformGlContext shell;
    shell.options_open = true;
    shell.selected_row = 3;
    EXPECT_EQ(shell.process_frontend_menu(held({kRight})), Cmd::none);
    EXPECT_FALSE(shell.metrics_shown);
    EXPECT_EQ(shell.status_message, "");
    EXPECT_EQ(file(), "<no file>");
}

// Row 0 of the controls page switches between three and six buttons on either arrow, Enter, pad A
// or pad Start, returning the matching pad command; six buttons run to row 12 (Z), three stop at 9
// (Start), and three-button mode adds Z and X to the saved A and B keys. Row 1 resets every
// binding to the three-button defaults on Enter but ignores Left.
TEST_F(OptionsMenu, ButtonModeAndResetTellTheDriverTheButtonCount) {
    use_settings_file();
    PlatformGlContext shell;
    shell.focus_latch = false;
    shell.options_open = true;
    // selected_row keeps its default 0, the button-mode row.
    shell.menu_page = 1;
    run_steps(
        shell,
        {
            {.what = "right on the button mode",
             .input = held({kRight}),
             .command = Cmd::six_button_pad,
             .open = true,
             .page = 1,
             .row = 0,
             .status = "6-button mode active and saved.",
             .focus_latch = false,
             .capture = false,
             .settings = "[keyboard]\nA=LCTRL|RCTRL\nB=LALT|RALT\n\n[controls]\nButtonCount=6\n"},
            {.what = "released",
             .input = kNothing,
             .command = Cmd::none,
             .open = true,
             .page = 1,
             .row = 0,
             .status = "6-button mode active and saved.",
             .focus_latch = false,
             .capture = false},
            {.what = "up wraps to Z on six buttons",
             .input = held({kUp}),
             .command = Cmd::none,
             .open = true,
             .page = 1,
             .row = 12,
             .status = "",
             .focus_latch = false,
             .capture = false},
            {.what = "released",
             .input = kNothing,
             .command = Cmd::none,
             .open = true,
             .page = 1,
             .row = 12,
             .status = "",
             .focus_latch = false,
             .capture = false},
            {.what = "down wraps to the button mode",
             .input = held({kDown}),
             .command = Cmd::none,
             .open = true,
             .page = 1,
             .row = 0,
             .status = "",
             .focus_latch = false,
             .capture = false},
            {.what = "pad Start: three buttons",
             .input = pad(kPadStart),
             .command = Cmd::three_button_pad,
             .open = true,
             .page = 1,
             .row = 0,
             .status = "3-button mode active and saved.",
             .focus_latch = false,
             .capture = false,
             .settings = "[keyboard]\nA=LCTRL|RCTRL|Z\nB=LALT|RALT|X\n\n[controls]\nButtonCount=3\n"},
            {.what = "released",
             .input = kNothing,
             .command = Cmd::none,
             .open = true,
             .page = 1,
             .row = 0,
             .status = "3-button mode active and saved.",
             .focus_latch = false,
             .capture = false},
            {.what = "left: six again",
             .input = held({kLeft}),
             .command = Cmd::six_button_pad,
             .open = true,
             .page = 1,
             .row = 0,
             .status = "6-button mode active and saved.",
             .focus_latch = false,
             .capture = false,
             .settings = "[keyboard]\nA=LCTRL|RCTRL\nB=LALT|RALT\n\n[controls]\nButtonCount=6\n"},
            {.what = "down to the reset",
             .input = held({kDown}),
             .command = Cmd::none,
             .open = true,
             .page = 1,
             .row = 1,
             .status = "",
             .focus_latch = false,
             .capture = false},
            {.what = "left on the reset does nothing",
             .input = held({kLeft}),
             .command = Cmd::none,
             .open = true,
             .page = 1,
             .row = 1,
             .status = "",
             .focus_latch = false,
             .capture = false},
            {.what = "Enter resets to three buttons",
             .input = held({kEnter}),
             .command = Cmd::three_button_pad,
             .open = true,
             .page = 1,
             .row = 1,
             .status = "Controls restored to 3-button defaults and saved.",
             .focus_latch = false,
             .capture = false,
             // New keys go after the blank line that closes the section.
             .settings = "[keyboard]\nA=LCTRL|RCTRL|Z\nB=LALT|RALT|X\n\nUp=UP|W\nDown=DOWN|S\nLeft=LEFT|A\n"
                         "Right=RIGHT|D\nC=SPACE\nStart=ENTER\nX=Z\nY=X\nZ=C\n[controls]\nButtonCount=3\n\n[gamepad]\n"
                         "Up=DPAD_UP|LS_UP\nDown=DPAD_DOWN|LS_DOWN\nLeft=DPAD_LEFT|LS_LEFT\nRight=DPAD_RIGHT|LS_RIGHT\n"
                         "A=A\nB=B\nC=X\nStart=START\nX=Y\nY=LB\nZ=RB\n"},
            {.what = "released",
             .input = kNothing,
             .command = Cmd::none,
             .open = true,
             .page = 1,
             .row = 1,
             .status = "Controls restored to 3-button defaults and saved.",
             .focus_latch = false,
             .capture = false},
            {.what = "up to the button mode",
             .input = held({kUp}),
             .command = Cmd::none,
             .open = true,
             .page = 1,
             .row = 0,
             .status = "",
             .focus_latch = false,
             .capture = false},
            {.what = "released",
             .input = kNothing,
             .command = Cmd::none,
             .open = true,
             .page = 1,
             .row = 0,
             .status = "",
             .focus_latch = false,
             .capture = false},
            {.what = "up wraps to Start on three buttons",
             .input = held({kUp}),
             .command = Cmd::none,
             .open = true,
             .page = 1,
             .row = 9,
             .status = "",
             .focus_latch = false,
             .capture = false},
        });
}

// Without a settings file the mode change and the reset still happen and return their commands,
// with status messages saying they were not saved.
TEST_F(OptionsMenu, ButtonModeAndResetWithoutASettingsFile) {
    PlatformGlContext shell;
    shell.focus_latch = false;
    shell.options_open = true;
    shell.menu_page = 1;
    run_steps(shell, {
                         {.what = "pad A: six buttons",
                          .input = pad(kPadA),
                          .command = Cmd::six_button_pad,
                          .open = true,
                          .page = 1,
                          .row = 0,
                          .status = "6-button mode active; could not save to INI.",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "down to the reset",
                          .input = pad(kPadDpadDown),
                          .command = Cmd::none,
                          .open = true,
                          .page = 1,
                          .row = 1,
                          .status = "",
                          .focus_latch = false,
                          .capture = false},
                         {.what = "pad Start resets",
                          .input = pad(kPadStart),
                          .command = Cmd::three_button_pad,
                          .open = true,
                          .page = 1,
                          .row = 1,
                          .status = "Controls restored to 3-button defaults for this run.",
                          .focus_latch = false,
                          .capture = false},
                     });
    // The reset returned the shell to three buttons after the six-button step.
    EXPECT_FALSE(shell.six_button);
}

// --- The visual preset from the status values ----------------------------------------------------

struct ProfileCase {
    // Label for the failure message.
    const char* what;
    Status status;
    // Expected visual_profile: 0 to 4 for the presets, 5 when the status matches none.
    std::uint8_t profile;
};

// Copies the status and overwrites one field through a pointer to member; with(kBalancedStatus,
// &Status::renderer, "Retail") is Balanced on the retail renderer.
Status with(Status s, std::string Status::*field, const char* value) {
    s.*field = value;
    return s;
}

// Passes each status through options_text and checks the profile it derives: exact preset values
// give 0 to 4, while "?", lower-case refinements, Custom levels, the extended draw distance and
// tessellation on give 5. Car detail matches in any case; "ON (saved)" still yields 0 on Original
// and "OFF (Retail protected)" yields 1 on Performance, but "ON (saved)" on Balanced yields 5.
TEST_F(OptionsMenu, PresetIsDerivedFromTheStatusValues) {
    const std::vector<ProfileCase> cases = {
        {"Original", kOriginalStatus, 0},
        {"Performance", kPerformanceStatus, 1},
        {"Balanced", kBalancedStatus, 2},
        {"Quality", kQualityStatus, 3},
        {"Ultra", kUltraStatus, 4},
        {"Balanced on the retail renderer", with(kBalancedStatus, &Status::renderer, "Retail"), 5},
        {"retail with the filter saved for the native renderer",
         with(kOriginalStatus, &Status::filter_2d, "ON (saved)"), 0},
        {"performance with the filter kept from retail",
         with(kPerformanceStatus, &Status::filter_2d, "OFF (Retail protected)"), 1},
        {"Balanced with a filter that is not in effect", with(kBalancedStatus, &Status::filter_2d, "ON (saved)"), 5},
        {"car detail in another case", with(kBalancedStatus, &Status::car_detail, "medium"), 2},
        {"the extended draw distance", with(kBalancedStatus, &Status::draw, "extended"), 5},
        {"adaptive tessellation on", with(kBalancedStatus, &Status::tessellation, "Conservative"), 5},
        {"lighting Custom", with(kBalancedStatus, &Status::lighting, "Custom"), 5},
        {"missing renderer", with(kBalancedStatus, &Status::renderer, "?"), 5},
        {"missing draw", with(kBalancedStatus, &Status::draw, "?"), 5},
        {"missing aspect", with(kBalancedStatus, &Status::aspect, "?"), 5},
        {"missing AA", with(kBalancedStatus, &Status::aa, "?"), 5},
        {"missing car detail", with(kBalancedStatus, &Status::car_detail, "?"), 5},
        {"missing AO", with(kBalancedStatus, &Status::ao, "?"), 5},
        {"missing microdetail", with(kBalancedStatus, &Status::microdetail, "?"), 5},
        {"missing temporal stability", with(kBalancedStatus, &Status::temporal, "?"), 5},
        {"missing smooth geometry", with(kBalancedStatus, &Status::smooth, "?"), 5},
        {"missing tessellation", with(kBalancedStatus, &Status::tessellation, "?"), 5},
        {"missing curved surfaces", with(kBalancedStatus, &Status::curved, "?"), 5},
        {"missing subdivision", with(kBalancedStatus, &Status::subdivision, "?"), 5},
        {"a refinement in lower case", with(kBalancedStatus, &Status::smooth, "conservative"), 5},
        {"Original with a Custom temporal level", with(kOriginalStatus, &Status::temporal, "Custom"), 5},
    };
    // One shell serves all cases, so each options_text call must set the profile afresh.
    PlatformGlContext shell;
    for (const ProfileCase& c : cases) {
        // 7 is a value no case expects, so a case passes only if options_text wrote the profile.
        shell.visual_profile = 7;
        text_of(shell, c.status, 1080);
        EXPECT_EQ(shell.visual_profile, c.profile) << c.what;
    }
    // The masks are the shell's own: a lighting mask off its default is no preset.
    shell.enhancement_targets.enhanced_lighting = 1;
    text_of(shell, kBalancedStatus, 1080);
    EXPECT_EQ(shell.visual_profile, 5);
}

// The renderer row only returns toggle_renderer; the profile follows once the next status text
// reports the new renderer, leaving Balanced for 5 and regaining 2 when the renderer switches
// back.
TEST_F(OptionsMenu, RendererRowLeavesAndRegainsBalanced) {
    PlatformGlContext shell;
    shell.options_open = true;
    shell.menu_page = 2;
    text_of(shell, kBalancedStatus, 1080);
    EXPECT_EQ(shell.visual_profile, 2);
    EXPECT_EQ(shell.process_frontend_menu(held({kRight})), Cmd::toggle_renderer);
    // The driver switches the renderer; the next status text says so.
    text_of(shell, with(kBalancedStatus, &Status::renderer, "Retail"), 1080);
    EXPECT_EQ(shell.visual_profile, 5);
    // A released poll before the next arrow press.
    shell.process_frontend_menu(kNothing);
    EXPECT_EQ(shell.process_frontend_menu(held({kLeft})), Cmd::toggle_renderer);
    text_of(shell, kBalancedStatus, 1080);
    EXPECT_EQ(shell.visual_profile, 2);
}

// --- Page texts ------------------------------------------------------------------------------------

struct TextCase {
    const char* golden;  // tests/platform/options_text/NAME.txt
    // Every height listed must render the same text, matching the one golden file.
    std::vector<std::uint32_t> heights;
    // Puts the new shell into the state the golden shows; it runs once, before all heights.
    std::function<void(PlatformGlContext&)> arrange;
    // Status passed to text_of; Balanced unless a case names another.
    Status status = kBalancedStatus;
    // A case passing "" checks the page without a performance line.
    std::string performance_line = "FPS: 59.9 | Frame: 1234";
};

// An open menu on a shell whose own enhancement modes follow the Balanced preset, as the status
// values of the page texts do.
void on_page(PlatformGlContext& shell, std::uint8_t page, std::uint64_t row) {
    // kNative3dVisualPresets[2] is the Balanced preset, its index matching profile 2, so the
    // shell's own modes agree with kBalancedStatus.
    shell.enhancement_modes = kNative3dVisualPresets[2].enhancement_modes;
    shell.options_open = true;
    shell.menu_page = page;
    shell.selected_row = row;
}

TEST_F(OptionsMenu, PageTextsMatchTheirGoldenFiles) {
    // The main and controls cases render at all four heights.
    const std::vector<std::uint32_t> all_heights{500, 600, 800, 1080};
    const std::vector<TextCase> cases = {
        {"main_balanced", all_heights, [](PlatformGlContext& s) { on_page(s, 0, 0); }},
        {"main_pad_connected_hud_off_status", all_heights,
         [](PlatformGlContext& s) {
             // Row 4 is Controls; the other fields fill the pad, HUD, fullscreen and status parts
             // of the page.
             on_page(s, 0, 4);
             s.pad_connected = true;
             s.pad_status = "XInput Controller";
             s.metrics_shown = false;
             s.fullscreen = true;
             s.status_message = "Balanced applied: recommended Native3D quality/performance preset.";
         }},
        {"main_custom_no_performance_line",
         {800},
         [](PlatformGlContext& s) { on_page(s, 0, 5); },
         with(kBalancedStatus, &Status::ao, "?"),
         ""},
        {"custom_row0_500", {500}, [](PlatformGlContext& s) { on_page(s, 2, 0); }},
        {"custom_row0_600", {600}, [](PlatformGlContext& s) { on_page(s, 2, 0); }},
        {"custom_row0_800", {800}, [](PlatformGlContext& s) { on_page(s, 2, 0); }},
        {"custom_row0_1080", {1080}, [](PlatformGlContext& s) { on_page(s, 2, 0); }},
        {"custom_row15_500", {500}, [](PlatformGlContext& s) { on_page(s, 2, 15); }},
        {"custom_row15_600", {600}, [](PlatformGlContext& s) { on_page(s, 2, 15); }},
        {"custom_row15_800", {800}, [](PlatformGlContext& s) { on_page(s, 2, 15); }},
        {"custom_row15_1080", {1080}, [](PlatformGlContext& s) { on_page(s, 2, 15); }},
        {"custom_row8_600", {600}, [](PlatformGlContext& s) { on_page(s, 2, 8); }},
        {"custom_unknown_values_status",
         {800},
         [](PlatformGlContext& s) {
             on_page(s, 2, 3);
             s.enhancement_modes.environment_reflections = Native3dEnhancementMode::custom;
             // Reflections on custom and a mode value outside the enumerators, together with a
             // status full of "?" values.
             s.enhancement_modes.dynamic_shadows = static_cast<Native3dEnhancementMode>(9);
             s.status_message = "Presentation tuning saved to TOLMO.ini.";
         },
         Status{"?", "extended", "4:3", "?", "?", "OFF (Retail protected)", "?", "?", "?", "?", "Custom", "?", "?", "?",
                "?", "?"}},
        {"controls_three_buttons", all_heights,
         [](PlatformGlContext& s) {
             on_page(s, 1, 2);
             s.keyboard_binding_texts[1] = "LSHIFT|RSHIFT|VK_BA";    // 19 characters: whole
             s.keyboard_binding_texts[2] = "LSHIFT|RSHIFT|VK_BA|Q";  // 21 characters: cut
             s.keyboard_binding_texts[3] = "PAGEDOWN|PAGEUP|HOM";    // 19
             s.keyboard_binding_texts[5] = "INSERT|DELETE|HOME|E";   // 20
         }},
        {"controls_six_buttons_pad_capture", all_heights,
         [](PlatformGlContext& s) {
             on_page(s, 1, 12);
             // Switches to six buttons, so row 12, Z, exists on the controls page.
             s.toggle_controller_button_mode();
             s.pad_connected = true;
             s.pad_status = "XInput Controller";
             s.capture_active = true;
             // Cleared so the page shows the capture state without an earlier message.
             s.status_message.clear();
         }},
        {"controls_six_buttons_300",
         {300},
         [](PlatformGlContext& s) {
             on_page(s, 1, 12);
             s.toggle_controller_button_mode();
             s.status_message = "Binding capture cancelled.";
         }},
        {"controls_three_buttons_200_row0", {200, 100}, [](PlatformGlContext& s) { on_page(s, 1, 0); }},
        {"controls_three_buttons_200_row6", {200}, [](PlatformGlContext& s) { on_page(s, 1, 6); }},
    };
    // A new shell per case, so no arranged state carries over.
    for (const TextCase& c : cases) {
        PlatformGlContext shell;
        c.arrange(shell);
        for (const std::uint32_t height : c.heights) {
            SCOPED_TRACE(std::string(c.golden) + " at " + std::to_string(height));
            // Every height of a case compares to the same golden, and a mismatch writes the text
            // under that name.
            expect_golden(text_of(shell, c.status, height, c.performance_line), c.golden);
        }
    }
}

// On the custom page at 1080 every row line has a two-character marker of two spaces or "> ", a
// label starting at column 2 (counting from 0), a space at column 45 and a value starting at
// column 46.
TEST_F(OptionsMenu, ValuesStartAtColumn46AndLabelsAtColumn2) {
    PlatformGlContext shell;
    on_page(shell, 2, 0);
    const std::string text = text_of(shell, kBalancedStatus, 1080);
    std::size_t rows = 0;
    std::size_t at = 0;
    // Splits the text on newlines; a last line without one ends at text.size().
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // Row lines are told apart by a length over 46, the marker prefix and a non-space at
        // column 2; lines indented further are not counted.
        if (line.size() > 46 && (line.starts_with("  ") || line.starts_with("> ")) && line[2] != ' ') {
            ++rows;
            EXPECT_NE(line[2], ' ') << line;
            EXPECT_EQ(line[45], ' ') << line;
            EXPECT_NE(line[46], ' ') << line;
        }
    }
    // Twelve row lines are expected at this height.
    EXPECT_EQ(rows, 12u) << "every row shown at 1080 carries a value";
}

// --- The panel as the overlay draws it ---------------------------------------------------------------

// Blends the panel over a striped picture, as the backend blends it over the frame, and writes it.
void write_panel_png(const NativeOverlayBitmapRenderer& overlay, const std::string& name) {
    // panel_size holds width then height; pixels are RGBA, four bytes per pixel, row by row.
    const auto [width, height] = overlay.panel_size;
    // Three bytes per output pixel, RGB without alpha.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            // Diagonal stripes 24 pixels wide: x + y = 30 gives 30 / 24 = 1, odd, so the dark
            // colour.
            const bool stripe = ((x + y) / 24) % 2 == 0;
            const std::uint8_t under[3] = {static_cast<std::uint8_t>(stripe ? 200 : 40),
                                           static_cast<std::uint8_t>(stripe ? 120 : 90),
                                           static_cast<std::uint8_t>(stripe ? 60 : 160)};
            const std::size_t p = static_cast<std::size_t>(y) * width + x;
            // The panel's alpha decides how much of it covers the stripe.
            const unsigned alpha = overlay.pixels[p * 4 + 3];
            for (int c = 0; c < 3; ++c) {
                // Integer blend (src * alpha + under * (255 - alpha)) / 255: with alpha 218, a
                // black panel pixel over the light stripe's red 200 gives 200 * 37 / 255 = 29.
                rgb[p * 3 + c] =
                    static_cast<std::uint8_t>((overlay.pixels[p * 4 + c] * alpha + under[c] * (255 - alpha)) / 255);
            }
        }
    }
    // Written under the test output folder for viewing; the test does not read it back.
    testing::write_png_rgb(std::string(TOLMO_TEST_OUTPUT_DIR) + "/" + name, static_cast<std::uint32_t>(width),
                           static_cast<std::uint32_t>(height), rgb);
}

// Whether any pixel of the rectangle has the light text colour at full strength.
bool has_text(const NativeOverlayBitmapRenderer& overlay, std::int32_t x0, std::int32_t y0, std::int32_t x1,
              std::int32_t y1) {
    // The rectangle is half-open, x0 to x1 - 1 and y0 to y1 - 1, and the scan returns at the first
    // matching pixel; callers keep it inside panel_size.
    for (std::int32_t y = y0; y < y1; ++y) {
        for (std::int32_t x = x0; x < x1; ++x) {
            const std::size_t p = (static_cast<std::size_t>(y) * overlay.panel_size[0] + x) * 4;
            // Only the red channel is compared, above 200 with full alpha, so any light opaque
            // pixel counts as text.
            if (overlay.pixels[p] > 200 && overlay.pixels[p + 3] == 255) {
                return true;
            }
        }
    }
    return false;
}

// Rasterizes the main and custom pages at 1920x1080 and probes the panel: the translucent
// background, the title, the rule, the selection marker, and a value that starts at column 46 with
// empty space before it and ends at its expected length.
TEST_F(OptionsMenu, MainAndCustomPagesAsTheOverlayDrawsThemAt1080) {
    struct PanelCase {
        std::uint8_t page;
        const char* png;
        std::size_t selected_line;  // the line of the selected row
        std::size_t value_chars;    // length of its value
    };
    // At 1080 lines: a 20-pixel font, 12 pixels a column, 25 pixels a line, an inset of 10.
    constexpr std::int32_t kColumn = 12, kLine = 25, kInset = 10;
    const PanelCase cases[] = {
        {.page = 0,
         .png = "options_menu_main_1080.png",
         .selected_line = 3,
         .value_chars = std::string_view("Balanced [Recommended]").size()},
        {.page = 2,
         .png = "options_menu_custom_1080.png",
         .selected_line = 4,
         .value_chars = std::string_view("Native3D").size()},
    };
    for (const PanelCase& c : cases) {
        PlatformGlContext shell;
        // Row 0 is selected, so the marker and the value probed belong to the first row.
        on_page(shell, c.page, 0);
        const std::string text = text_of(shell, kBalancedStatus, 1080);
        NativeOverlayBitmapRenderer overlay;
        overlay.rasterize(text, 1920, 1080);
        // ASSERT ends this test on an empty panel before any pixel is read.
        ASSERT_GT(overlay.panel_size[0], 0) << c.png;
        write_panel_png(overlay, c.png);

        // The panel is dark and translucent; the title, the rule and the selected row are drawn.
        EXPECT_EQ(overlay.pixels[(5 * overlay.panel_size[0] + 5) * 4 + 3], 218) << c.png;
        // For the main page: 10 + 3 * 25 = 85.
        const std::int32_t line_top = kInset + static_cast<std::int32_t>(c.selected_line) * kLine;
        EXPECT_TRUE(has_text(overlay, kInset, kInset, kInset + 5 * kColumn, kInset + kLine)) << "title " << c.png;
        EXPECT_TRUE(has_text(overlay, kInset, kInset + kLine, kInset + 66 * kColumn, kInset + 2 * kLine))
            << "rule " << c.png;
        // The selection marker lies in the first two columns of the selected line.
        EXPECT_TRUE(has_text(overlay, kInset, line_top, kInset + 2 * kColumn, line_top + kLine)) << "marker " << c.png;
        // The value starts at column 46 and nothing stands between the label and it.
        const std::int32_t value_left = kInset + 46 * kColumn;
        EXPECT_TRUE(has_text(overlay, value_left, line_top, value_left + kColumn, line_top + kLine)) << c.png;
        // The twelve columns before the value, x 418 to 560, hold no text, so the label ends at
        // least twelve columns before column 46.
        EXPECT_FALSE(has_text(overlay, value_left - 12 * kColumn, line_top, value_left - 1, line_top + kLine)) << c.png;
        // On the main page 22 characters end at 562 + 22 * 12 = 826; the probe covers the last
        // column, x 814 to 826.
        const std::int32_t value_right = value_left + static_cast<std::int32_t>(c.value_chars) * kColumn;
        EXPECT_TRUE(has_text(overlay, value_right - kColumn, line_top, value_right, line_top + kLine)) << c.png;
    }
}

}  // namespace
}  // namespace tolmo
