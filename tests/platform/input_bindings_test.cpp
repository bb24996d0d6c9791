/*
 * Tests the binding parsers and how the shell loads, migrates, resets, toggles and saves control
 * bindings. The parser tests turn key tokens into key codes and back, keyboard texts into at most
 * four codes, and pad tokens into one-bit masks. The shell tests first write a settings file
 * through the fixture. They then construct a PlatformGlContext, which reads the file when built,
 * and compare its binding texts, its parsed forms and the file left after each call. Several tests
 * also check that every parsed binding equals the parse of its text.
 */
#include "platform/input_bindings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform_gl_context.hpp"
#include "base/settings_file.hpp"
#include "shell_settings_fixture.hpp"

namespace tolmo {
namespace {

// Adds nothing to the settings fixture; use_settings_file, write, read, ini_fixture, path_ and
// dir_ all come from it.
class InputBindings : public testing::ShellSettingsFixture {};

// Builds an expected binding with the codes in the order given and a count equal to their number;
// the tests never pass more than four, the most a parsed text keeps.
NativeKeyboardBinding keys_of(std::vector<std::uint32_t> codes) {
    NativeKeyboardBinding binding;
    for (std::uint32_t code : codes) {
        binding.keys[binding.count++] = code;
    }
    return binding;
}

// Checks the shell's invariant: the parsed forms are those of the texts.
void expect_parsed_forms_match_texts(const PlatformGlContext& shell) {
    // Both the keyboard and the pad forms are checked for every action, so a caller that changes a
    // text without reparsing it fails here.
    for (std::size_t i = 0; i < kInputActionCount; ++i) {
        EXPECT_EQ(shell.keyboard_bindings.actions[i],
                  native_keyboard_binding_from_text(shell.keyboard_binding_texts[i]))
            << kInputActionNames[i];
        EXPECT_EQ(shell.gamepad_masks[i], gamepad_binding_mask(shell.gamepad_binding_texts[i])) << kInputActionNames[i];
    }
}

// Six-button mode swaps only the keyboard defaults of A and B: A drops Z and B drops X. The pad
// defaults are the same in both modes.
void expect_default_bindings(const PlatformGlContext& shell, bool six_button) {
    for (std::size_t i = 0; i < kInputActionCount; ++i) {
        std::string keyboard = kDefaultKeyboardBindings[i];
        if (six_button && i == kInputActionA) {
            keyboard = "LCTRL|RCTRL";
        }
        if (six_button && i == kInputActionB) {
            keyboard = "LALT|RALT";
        }
        EXPECT_EQ(shell.keyboard_binding_texts[i], keyboard) << kInputActionNames[i];
        EXPECT_EQ(shell.gamepad_binding_texts[i], kDefaultGamepadBindings[i]) << kInputActionNames[i];
    }
    expect_parsed_forms_match_texts(shell);
}

TEST_F(InputBindings, EveryKeyTokenReadsBackToItsCode) {
    // Codes 1 to 255 must all read back, so each named token and each VK_ form parses to the code
    // it came from.
    for (std::int32_t code = 1; code <= 255; ++code) {
        EXPECT_EQ(native_key_code(native_key_token(code)), code) << native_key_token(code);
    }
    struct Case {
        std::int32_t code;
        const char* token;
    };
    // A code with no name prints as VK_ and two upper-case hex digits of its low byte: 27 gives
    // VK_1B, 0x141 gives VK_41 and -1 gives VK_FF.
    const Case cases[] = {
        {8, "BACKSPACE"}, {13, "ENTER"},  {17, "CTRL"},   {27, "VK_1B"},  {33, "PAGEUP"},   {34, "PAGEDOWN"},
        {38, "UP"},       {45, "INSERT"}, {46, "DELETE"}, {48, "0"},      {57, "9"},        {65, "A"},
        {90, "Z"},        {112, "F1"},    {135, "F24"},   {136, "VK_88"}, {160, "LSHIFT"},  {162, "LCTRL"},
        {165, "RALT"},    {186, "VK_BA"}, {255, "VK_FF"}, {0, "VK_00"},   {0x141, "VK_41"}, {-1, "VK_FF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native_key_token(c.code), c.token) << c.code;
    }
}

TEST_F(InputBindings, KeyTokensIgnoreBlanksAndCase) {
    struct Case {
        const char* token;
        std::int32_t code;
    };
    // Blanks anywhere are dropped and case is ignored, so "F2 4" reads as F24 (135) and "VK_ B A"
    // as 186. F-keys run from F1 (112) to F24 (135), and F0 and F25 give 0. Digits after the F are
    // read up to the first non-digit, so "F01" and "F1X" both give 112, while a huge number gives
    // 0 rather than wrapping. After VK_ exactly two characters are taken, so "VK_1" and "VK_100"
    // give 0. Those two are read as hex up to the first non-hex character, so "VK_1G" gives 1 and
    // "VK_G1" gives 0.
    const Case cases[] = {
        {"a", 65},
        {"Z", 90},
        {"0", 48},
        {"9", 57},
        {"F", 70},
        {"f", 70},
        {"F1", 112},
        {"f24", 135},
        {"F25", 0},
        {"F0", 0},
        {"F01", 112},
        {"F1X", 112},
        {"F2 4", 135},
        {"F99999999999", 0},
        {"FX", 0},
        {"VK_BA", 186},
        {"vk_1b", 27},
        {"VK_00", 0},
        {"VK_1", 0},
        {"VK_100", 0},
        {"VK_1G", 1},
        {"VK_G1", 0},
        {"VK_ B A", 186},
        {"RETURN", 13},
        {"Enter", 13},
        {"CONTROL", 17},
        {"ctrl", 17},
        {"ESC", 0},
        {"ESCAPE", 0},
        {"PGUP", 33},
        {"PgDn", 34},
        {"INS", 45},
        {"DEL", 46},
        {"up", 38},
        {"\tl ctrl\r\n", 162},
        {"\vR\fAlt", 165},
        {"Shift", 16},
        {"RSHIFT", 161},
        {"", 0},
        {"AB", 0},
        {"-", 0},
        {"\xC3\xA9", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native_key_code(c.token), c.code) << '"' << c.token << '"';
    }
}

TEST_F(InputBindings, KeyboardTextKeepsTheFirstFourKnownKeys) {
    struct Case {
        const char* text;
        NativeKeyboardBinding expected;
    };
    // Pieces are split on '|' and trimmed. Unknown and empty pieces are skipped without using a
    // slot, and duplicates keep a slot each. After four known keys the rest is dropped, so
    // "NOPE|A|B|C|NOPE|D|E" keeps A to D.
    const Case cases[] = {
        {" lctrl | RCtrl | z ", keys_of({162, 163, 90})},
        {"A|B|C|D|E", keys_of({65, 66, 67, 68})},
        {"NOPE|A|B|C|NOPE|D|E", keys_of({65, 66, 67, 68})},
        {"NOPE|W", keys_of({87})},
        {"NOPE", keys_of({})},
        {"", keys_of({})},
        {"|", keys_of({})},
        {"W|", keys_of({87})},
        {"W||S", keys_of({87, 83})},
        {"W|W", keys_of({87, 87})},
        {"VK_1B|F12|Space", keys_of({27, 123, 32})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(native_keyboard_binding_from_text(c.text), c.expected) << c.text;
    }

    // set parses the text into that action's slot; index 11 and the largest 64-bit index are past
    // the last action and leave every slot unchanged.
    NativeKeyboardBindings bindings;
    bindings.set(10, "C|V");
    EXPECT_EQ(bindings.actions[10], keys_of({67, 86}));
    const NativeKeyboardBindings before = bindings;
    bindings.set(11, "Q");
    bindings.set(~std::uint64_t{0}, "Q");
    EXPECT_EQ(bindings, before);
}

TEST_F(InputBindings, PadTokens) {
    const char* tokens[] = {"DPAD_UP", "DPAD_DOWN", "DPAD_LEFT", "DPAD_RIGHT", "A",       "B",
                            "X",       "Y",         "LB",        "RB",         "BACK",    "START",
                            "LSTICK",  "RSTICK",    "LS_UP",     "LS_DOWN",    "LS_LEFT", "LS_RIGHT",
                            "RS_UP",   "RS_DOWN",   "RS_LEFT",   "RS_RIGHT",   "LT",      "RT"};
    // The array order is the bit order: DPAD_UP is bit 0, LS_UP bit 14 and RT bit 23, the highest
    // of the 24 pad bits.
    for (std::uint32_t i = 0; i < 24; ++i) {
        EXPECT_EQ(gamepad_token_bit(tokens[i]), 1u << i) << tokens[i];
        EXPECT_EQ(gamepad_bit_token(1u << i), tokens[i]);
    }

    struct MaskCase {
        const char* text;
        std::uint32_t mask;
    };
    // Unlike key tokens, pad tokens keep inner blanks, so "DPAD UP" is unknown, and a leading \v
    // is not trimmed. Tab, CR and LF at the ends are trimmed, case is ignored and repeats merge:
    // A|B|A gives 0x10|0x20 = 0x30.
    const MaskCase masks[] = {
        {" dpad_up | ls_up ", 0x004001},
        {"DPAD UP", 0},
        {"\tRt\r\n", 0x800000},
        {"A|B|A", 0x30},
        {"NOPE|x", 0x40},
        {"", 0},
        {"|", 0},
        {"START|", 0x800},
        {"\vLB", 0},
        {"DPAD_UP_", 0},
    };
    for (const MaskCase& c : masks) {
        EXPECT_EQ(gamepad_binding_mask(c.text), c.mask) << '"' << c.text << '"';
    }

    // A token comes back only for a mask with exactly one bit, and only within the 24 pad bits.
    // Anything else gives an empty token.
    EXPECT_EQ(gamepad_bit_token(0x30), "");
    EXPECT_EQ(gamepad_bit_token(0), "");
    EXPECT_EQ(gamepad_bit_token(0x1000000), "");
    // first_gamepad_bit returns the lowest set bit, even one above the pad range such as bit 31,
    // and 0 for an empty mask.
    EXPECT_EQ(first_gamepad_bit(0x30), 0x10u);
    EXPECT_EQ(first_gamepad_bit(0x800001), 0x1u);
    EXPECT_EQ(first_gamepad_bit(0x80000000u), 0x80000000u);
    EXPECT_EQ(first_gamepad_bit(0), 0u);
}

TEST_F(InputBindings, ButtonCountSelectsSixButtonsOnlyForASix) {
    struct Case {
        const char* file;
        bool six_button;
    };
    // Only the text "6", blanks around it trimmed, turns six-button mode on. The section and key
    // names ignore case, but the key counts only under a [controls] header, so a ButtonCount line
    // before the header does not count.
    const Case cases[] = {
        {"[controls]\nButtonCount=6\n", true},    {"[controls]\nButtonCount= 6 \n", true},
        {"[Controls]\nbuttoncount =\t6\n", true}, {"[controls]\nButtonCount=06\n", false},
        {"[controls]\nButtonCount=6.0\n", false}, {"[controls]\nButtonCount=six\n", false},
        {"[controls]\nButtonCount=3\n", false},   {"[controls]\nButtonCount=\n", false},
        {"[controls]\nOther=6\n", false},         {"ButtonCount=6\n[controls]\n", false},
    };
    use_settings_file();
    for (const Case& c : cases) {
        write(c.file);
        // Each construction reads the file just written. With no bindings in it, the defaults of
        // whichever mode was chosen must apply.
        const PlatformGlContext shell;
        EXPECT_EQ(shell.six_button, c.six_button) << c.file;
        expect_default_bindings(shell, c.six_button);
    }
}

TEST_F(InputBindings, DefaultsWithoutASettingsFile) {
    // TOLMO_CONFIG unset: nothing is read, not even a TOLMO.ini in the working folder.
    const PlatformGlContext unset;
    EXPECT_EQ(unset.settings_path, "");
    EXPECT_FALSE(unset.six_button);
    EXPECT_FALSE(unset.fullscreen_requested);
    EXPECT_TRUE(unset.metrics_shown);
    expect_default_bindings(unset, false);
    // The default binding at index 4 parses to LCTRL, RCTRL and Z (162, 163, 90), and pad slot 0
    // to DPAD_UP|LS_UP, bits 0 and 14.
    EXPECT_EQ(unset.keyboard_bindings.actions[4], keys_of({162, 163, 90}));
    EXPECT_EQ(unset.gamepad_masks[0], 0x004001u);

    // Set but naming a file that does not exist yet.
    use_settings_file();
    const PlatformGlContext missing;
    EXPECT_EQ(missing.settings_path, path_);
    expect_default_bindings(missing, false);
    // A path that names a missing file is still recorded, but building the shell does not create
    // the file.
    EXPECT_FALSE(settings_file_exists());
}

TEST_F(InputBindings, SixButtonLoadMigratesTheOldDefaultsInMemoryOnly) {
    const std::string file =
        "[controls]\nButtonCount=6\n[keyboard]\nA=LCTRL|RCTRL|Z\nB=LALT|RALT|X\nX=LCTRL|RCTRL|Z\nZ=\n";
    use_settings_file();
    write(file);
    const PlatformGlContext shell;
    EXPECT_TRUE(shell.six_button);
    // In six-button mode an A or B text that exactly matches the three-button default is replaced
    // by the six-button default. The change is made in memory only, and the later read() shows the
    // file untouched.
    EXPECT_EQ(shell.keyboard_binding_texts[kInputActionA], "LCTRL|RCTRL");
    EXPECT_EQ(shell.keyboard_binding_texts[kInputActionB], "LALT|RALT");
    // Only A and B have a second default; X keeps whatever the file says, an empty Z its default.
    EXPECT_EQ(shell.keyboard_binding_texts[8], "LCTRL|RCTRL|Z");
    EXPECT_EQ(shell.keyboard_binding_texts[10], "C");
    EXPECT_EQ(shell.keyboard_bindings.actions[kInputActionA], keys_of({162, 163}));
    EXPECT_EQ(shell.keyboard_bindings.actions[kInputActionB], keys_of({164, 165}));
    expect_parsed_forms_match_texts(shell);
    EXPECT_EQ(read(), file);

    // A binding the user chose stays, also when it resembles a default.
    write("[controls]\nButtonCount=6\n[keyboard]\nA=LCTRL|RCTRL|z\nB=LALT|RALT|X|Q\n");
    const PlatformGlContext chosen;
    // The match is on the exact text: a lower-case z or one extra key is enough for the user's
    // text to be kept.
    EXPECT_EQ(chosen.keyboard_binding_texts[kInputActionA], "LCTRL|RCTRL|z");
    EXPECT_EQ(chosen.keyboard_binding_texts[kInputActionB], "LALT|RALT|X|Q");
}

TEST_F(InputBindings, UnknownTokensFallBackForThePadButNotForTheKeyboard) {
    use_settings_file();
    write(
        "[keyboard]\nUp=NOPE\nDown=\nLeft=NOPE|Q\n"
        "[gamepad]\nUp=NOPE|BAD\nDown=\nLeft= rt | nope \nRight=DPAD RIGHT\n");
    const PlatformGlContext shell;
    // An unknown keyboard text is kept as written and binds no key, and only an empty one falls
    // back to its default. A pad text falls back when it is empty or none of its tokens is known.
    // "rt | nope" is kept because RT is known, and "DPAD RIGHT" falls back because the inner blank
    // makes it unknown.
    EXPECT_EQ(shell.keyboard_binding_texts[0], "NOPE");
    EXPECT_EQ(shell.keyboard_bindings.actions[0], keys_of({}));
    EXPECT_EQ(shell.keyboard_binding_texts[1], "DOWN|S");
    EXPECT_EQ(shell.keyboard_bindings.actions[2], keys_of({81}));
    EXPECT_EQ(shell.gamepad_binding_texts[0], "DPAD_UP|LS_UP");
    EXPECT_EQ(shell.gamepad_masks[0], 0x004001u);
    EXPECT_EQ(shell.gamepad_binding_texts[1], "DPAD_DOWN|LS_DOWN");
    EXPECT_EQ(shell.gamepad_binding_texts[2], "rt | nope");
    EXPECT_EQ(shell.gamepad_masks[2], 0x800000u);
    EXPECT_EQ(shell.gamepad_binding_texts[3], "DPAD_RIGHT|LS_RIGHT");
    expect_parsed_forms_match_texts(shell);
}

TEST_F(InputBindings, SavedWindowFlags) {
    struct Case {
        const char* file;
        bool fullscreen;
        bool metrics;
    };
    // Fullscreen is on only for the values shown, ON or yes, and the HUD is off only for OFF or 0.
    // An unknown or empty value, or a key outside [graphics], leaves the defaults: windowed, HUD
    // shown.
    const Case cases[] = {
        {"", false, true},
        {"[graphics]\nFullscreen=ON\nPerformanceHUD=OFF\n", true, false},
        {"[graphics]\nfullscreen=yes\nperformancehud=0\n", true, false},
        {"[graphics]\nFullscreen=maybe\nPerformanceHUD=\n", false, true},
        {"[other]\nFullscreen=ON\nPerformanceHUD=OFF\n", false, true},
    };
    use_settings_file();
    for (const Case& c : cases) {
        write(c.file);
        const PlatformGlContext shell;
        EXPECT_EQ(shell.fullscreen_requested, c.fullscreen) << c.file;
        EXPECT_EQ(shell.metrics_shown, c.metrics) << c.file;
    }
}

TEST_F(InputBindings, ResetWritesTheButtonCountThenEveryBindingInActionOrder) {
    use_settings_file();
    {
        // On a new file the reset writes the button count first and then every binding in action
        // order, matching the reset_new_file.ini fixture.
        PlatformGlContext shell;
        shell.reset_control_bindings();
        EXPECT_EQ(read(), ini_fixture("reset_new_file.ini"));
        EXPECT_EQ(shell.status_message, "Controls restored to 3-button defaults and saved.");
    }

    write(ini_fixture("user_bindings.ini"));
    PlatformGlContext shell;
    ASSERT_TRUE(shell.six_button);
    ASSERT_EQ(shell.keyboard_binding_texts[kInputActionB], "Q");
    // Reset also leaves six-button mode, so a user's six-button file comes back holding the
    // three-button defaults.
    shell.reset_control_bindings();
    EXPECT_EQ(read(), ini_fixture("reset_user_bindings.ini"));
    EXPECT_FALSE(shell.six_button);
    expect_default_bindings(shell, false);
    EXPECT_EQ(shell.status_message, "Controls restored to 3-button defaults and saved.");
}

TEST_F(InputBindings, ToggleMovesOnlyDefaultAAndBKeys) {
    use_settings_file();
    write(ini_fixture("toggle_three_button.ini"));
    PlatformGlContext shell;
    ASSERT_FALSE(shell.six_button);

    // The toggle moves A or B only when its text is the default of the mode being left. The
    // fixture's B, "LALT|X", is no default, so it stays as it is.
    shell.toggle_controller_button_mode();
    EXPECT_TRUE(shell.six_button);
    EXPECT_EQ(read(), ini_fixture("toggle_six_button.ini"));
    EXPECT_EQ(shell.status_message, "6-button mode active and saved.");
    EXPECT_EQ(shell.keyboard_binding_texts[kInputActionA], "LCTRL|RCTRL");
    EXPECT_EQ(shell.keyboard_binding_texts[kInputActionB], "LALT|X");
    EXPECT_EQ(shell.keyboard_bindings.actions[kInputActionA], keys_of({162, 163}));
    expect_parsed_forms_match_texts(shell);

    shell.toggle_controller_button_mode();
    EXPECT_FALSE(shell.six_button);
    // Toggling back must restore the first file byte for byte, so moving the two defaults is fully
    // reversible.
    EXPECT_EQ(read(), ini_fixture("toggle_three_button.ini"));
    EXPECT_EQ(shell.status_message, "3-button mode active and saved.");
    expect_parsed_forms_match_texts(shell);

    // A and B taken from the defaults (absent from the file) move too, and are written.
    write("[controls]\nButtonCount=6\n");
    PlatformGlContext six;
    six.toggle_controller_button_mode();
    // A and B absent from the file still hold defaults, so they move too. A new [keyboard] section
    // holding both is written after a blank line.
    EXPECT_EQ(read(), "[controls]\nButtonCount=3\n\n[keyboard]\nA=LCTRL|RCTRL|Z\nB=LALT|RALT|X\n");
    EXPECT_EQ(six.keyboard_bindings.actions[kInputActionA], keys_of({162, 163, 90}));
}

TEST_F(InputBindings, CaptureOfAWindowsFileKeepsEveryOtherLine) {
    const std::string lf = ini_fixture("windows_bindings.ini");
    use_settings_file();
    write(lf);
    const PlatformGlContext from_lf;
    // The same file with CRLF line ends must load exactly as the LF copy did; from_lf is the
    // reference.
    write(with_crlf(lf));
    PlatformGlContext shell;

    for (std::size_t i = 0; i < kInputActionCount; ++i) {
        EXPECT_EQ(shell.keyboard_binding_texts[i], from_lf.keyboard_binding_texts[i]);
        EXPECT_EQ(shell.gamepad_binding_texts[i], from_lf.gamepad_binding_texts[i]);
    }
    EXPECT_EQ(shell.keyboard_bindings, from_lf.keyboard_bindings);
    EXPECT_EQ(shell.gamepad_masks, from_lf.gamepad_masks);
    EXPECT_TRUE(shell.six_button);
    EXPECT_FALSE(shell.metrics_shown);
    EXPECT_EQ(shell.keyboard_bindings.actions[0], keys_of({38, 87}));
    EXPECT_EQ(shell.keyboard_bindings.actions[2], keys_of({37}));  // "A ; arrows" names no key
    EXPECT_EQ(shell.keyboard_bindings.actions[kInputActionA], keys_of({162, 163}));
    EXPECT_EQ(shell.keyboard_bindings.actions[kInputActionB], keys_of({186}));
    EXPECT_EQ(shell.keyboard_bindings.actions[7], keys_of({13}));
    EXPECT_EQ(shell.gamepad_masks[kInputActionA], 0x800010u);
    EXPECT_EQ(shell.gamepad_masks[7], 0xC00u);
    EXPECT_EQ(shell.gamepad_binding_texts[8], "Y");

    // What the options menu does after a key capture and after a pad capture.
    shell.keyboard_binding_texts[kInputActionB] = native_key_token(116);
    shell.keyboard_bindings.set(kInputActionB, shell.keyboard_binding_texts[kInputActionB]);
    shell.persist_binding("keyboard", kInputActionB, shell.keyboard_binding_texts[kInputActionB]);
    EXPECT_EQ(shell.status_message, "keyboard B = F5 saved.");
    // 0x018000 holds bits 15 and 16. The lowest, 0x8000, is LS_DOWN, which becomes slot 8's token
    // and mask.
    const std::uint32_t pad_bit = first_gamepad_bit(0x018000);
    shell.gamepad_binding_texts[8] = std::string(gamepad_bit_token(pad_bit));
    shell.gamepad_masks[8] = pad_bit;
    shell.persist_binding("gamepad", 8, shell.gamepad_binding_texts[8]);
    EXPECT_EQ(shell.status_message, "gamepad X = LS_DOWN saved.");
    expect_parsed_forms_match_texts(shell);

    // Only the two saved lines may differ from the loaded CRLF file, and a fresh shell then reads
    // both captures back.
    EXPECT_EQ(read(), ini_fixture("windows_bindings_captured.ini"));
    const PlatformGlContext reloaded;
    EXPECT_EQ(reloaded.keyboard_bindings.actions[kInputActionB], keys_of({116}));
    EXPECT_EQ(reloaded.gamepad_masks[8], 0x8000u);
}

TEST_F(InputBindings, StatusTexts) {
    enum class Setting { unset, unwritable, writable };
    struct Case {
        const char* name;
        Setting setting;
        std::vector<std::string> statuses;  // capture, reset, toggle, toggle
    };
    const Case cases[] = {
        {"TOLMO_CONFIG unset",
         Setting::unset,
         {"Binding active for this run; TOLMO_CONFIG is not set.",
          "Controls restored to 3-button defaults for this run.", "6-button mode active; could not save to INI.",
          "3-button mode active; could not save to INI."}},
        {"write fails",
         Setting::unwritable,
         {"Binding active, but TOLMO.ini could not be written.", "Controls restored to 3-button defaults for this run.",
          "6-button mode active; could not save to INI.", "3-button mode active; could not save to INI."}},
        {"write succeeds",
         Setting::writable,
         {"gamepad Start = BACK|A saved.", "Controls restored to 3-button defaults and saved.",
          "6-button mode active and saved.", "3-button mode active and saved."}},
    };
    for (const Case& c : cases) {
        ::unsetenv("TOLMO_CONFIG");
        if (c.setting == Setting::unwritable) {
            use_unwritable_settings_file();
        } else if (c.setting == Setting::writable) {
            use_settings_file();
        }
        PlatformGlContext shell;
        std::vector<std::string> statuses;
        shell.persist_binding("gamepad", 7, "BACK|A");
        statuses.push_back(shell.status_message);
        shell.reset_control_bindings();
        statuses.push_back(shell.status_message);
        shell.toggle_controller_button_mode();
        statuses.push_back(shell.status_message);
        shell.toggle_controller_button_mode();
        statuses.push_back(shell.status_message);
        // The status text tells the three cases apart: for a capture, no path set and a failed
        // write get different texts, while for a reset or toggle they share one.
        EXPECT_EQ(statuses, c.statuses) << c.name;
        // The change holds for the run whatever became of the write.
        EXPECT_EQ(shell.keyboard_binding_texts[kInputActionA], "LCTRL|RCTRL|Z") << c.name;

        // Index 11 is past the last action, so persist_binding leaves both the status text and the
        // file as they were.
        shell.status_message = "before";
        const std::string file_before = read();
        shell.persist_binding("keyboard", 11, "Q");
        EXPECT_EQ(shell.status_message, "before") << c.name;
        EXPECT_EQ(read(), file_before) << c.name;
    }
    // No case may leave a "missing" entry in the fixture folder, including the one whose write
    // fails.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(InputBindings, ApplyKeyboardBindingChangesOnlyMemory) {
    use_settings_file();
    write("[keyboard]\nC=SPACE\n");
    PlatformGlContext shell;
    // apply_keyboard_binding reparses one slot in memory; index 11 is ignored and the file keeps
    // its earlier text.
    shell.apply_keyboard_binding(6, "V|B");
    EXPECT_EQ(shell.keyboard_bindings.actions[6], keys_of({86, 66}));
    const NativeKeyboardBindings before = shell.keyboard_bindings;
    shell.apply_keyboard_binding(11, "Q");
    EXPECT_EQ(shell.keyboard_bindings, before);
    EXPECT_EQ(read(), "[keyboard]\nC=SPACE\n");
}

}  // namespace
}  // namespace tolmo
