/*
 * Runs the options overlay as a small state machine on the shell and renders its text.
 * process_frontend_menu compares each poll's FrontendMenuInput with the previous snapshot to find
 * fresh presses. run_menu then routes those presses to a binding capture or to the current page's
 * handler, which edits shell fields directly and returns a FrontendCommand for the caller. The
 * state lives on PlatformGlContext: options_open, menu_page, selected_row, the capture flags and
 * status_message. options_text rebuilds visual_profile from the renderer's status strings before
 * drawing the page.
 */
#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform_gl_context.hpp"
#include "base/settings_file.hpp"

namespace tolmo {
namespace {

// Values of shell.menu_page; the switches below handle any other value as the main page.
constexpr std::uint8_t kMainPage = 0;
constexpr std::uint8_t kControlsPage = 1;
constexpr std::uint8_t kCustomPage = 2;

// Main page rows.
constexpr std::uint64_t kRowVisualPreset = 0;
constexpr std::uint64_t kRowCustomizeGraphics = 1;
constexpr std::uint64_t kRowFullscreen = 2;
constexpr std::uint64_t kRowPerformanceHud = 3;
constexpr std::uint64_t kRowControls = 4;
constexpr std::uint64_t kRowExitGame = 5;
// Used to wrap selected_row on the main page.
constexpr std::uint64_t kMainRowCount = 6;

// Controls page rows: the button mode, the reset, then one row per action.
constexpr std::uint64_t kRowButtonMode = 0;
constexpr std::uint64_t kRowResetControls = 1;
// Action rows follow the two fixed rows, so the action index is selected_row minus 2.
constexpr std::uint64_t kFirstActionRow = 2;
// Actions listed in three-button mode; six-button mode lists kInputActionCount.
constexpr std::uint64_t kBasicActionCount = 8;

// Custom graphics page rows.
constexpr std::uint64_t kRowRenderer = 0;
constexpr std::uint64_t kRowAspectRatio = 1;
constexpr std::uint64_t kRowVisibility = 2;
constexpr std::uint64_t kRowAntiAliasing = 3;
constexpr std::uint64_t kRowAdaptive2dFilter = 4;
constexpr std::uint64_t kRowDistantCarDetail = 5;
constexpr std::uint64_t kRowEnhancedLighting = 6;
// Row 7 is Environment Reflections; rows 6 to 8 are handled together as the three enhancement
// modes, and rows 11, 12 and 15 are reached through the ranges in custom_page_action.
constexpr std::uint64_t kRowDynamicShadows = 8;
constexpr std::uint64_t kRowAmbientOcclusion = 9;
constexpr std::uint64_t kRowSmoothGeometry = 10;
constexpr std::uint64_t kRowSubdivisionSurface = 13;
constexpr std::uint64_t kRowSurfaceMicrodetail = 14;
// Also the row count used to wrap selection on the custom page.
constexpr std::uint64_t kCustomRowCount = 16;

// The geometry rows list curved surfaces before adaptive tessellation, unlike the refinement indices.
constexpr std::array<std::uint64_t, 4> kGeometryMap{0, 2, 1, 3};

// The command of each preset, in preset order.
constexpr std::array<FrontendCommand, 5> kPresetCommands{
    FrontendCommand::apply_preset_original, FrontendCommand::apply_preset_performance,
    FrontendCommand::apply_preset_balanced, FrontendCommand::apply_preset_quality,
    FrontendCommand::apply_preset_ultra,
};

// Values start at this column of a row, labels at column 2.
constexpr std::size_t kValueColumn = 46;
// Reserved up front for the whole page text.
constexpr std::size_t kTextReserve = 5200;
constexpr std::string_view kRule = "------------------------------------------------------------------\n";

// The controls newly pressed in this poll: held now, not held in the previous snapshot.
struct Presses {
    bool escape;
    // Set when Back and Start together became held in this poll.
    bool back_start;
    bool f8;
    bool pad_b;
    bool up;
    bool down;
    bool left;
    bool right;
    bool activate;  // Enter or pad A
    bool pad_start;
};

// A control held through several polls fires once: Escape held in two polls in a row gives true,
// then false.
Presses presses_of(const FrontendMenuInput& now, const FrontendMenuInput& before) {
    const auto newly = [](bool held, bool was_held) { return held && !was_held; };
    return {
        newly(now.escape, before.escape),
        newly(now.pad_back_start, before.pad_back_start),
        newly(now.f8_held, before.f8_held),
        newly(now.pad_b, before.pad_b),
        newly(now.up, before.up),
        newly(now.down, before.down),
        newly(now.left, before.left),
        newly(now.right, before.right),
        newly(now.enter, before.enter) || newly(now.pad_a, before.pad_a),
        newly(now.pad_start, before.pad_start),
    };
}

// The menu's own writes ("Fullscreen", "PerformanceHUD") ignore failure; a throw counts as one.
void write_setting_ignoring_failure(const std::string& path, const char* key, bool value) {
    // With no settings path, nothing is written.
    if (path.empty()) {
        return;
    }
    try {
        update_ini_value(path, kGraphicsSection, key, on_off(value));
    } catch (const std::exception&) {}
}

std::uint64_t controls_action_count(const PlatformGlContext& shell) {
    return shell.six_button ? kInputActionCount : kBasicActionCount;
}

std::uint64_t page_row_count(const PlatformGlContext& shell) {
    switch (shell.menu_page) {
    // Two fixed rows plus the actions, for example 10 rows in three-button mode.
    case kControlsPage: return kFirstActionRow + controls_action_count(shell);
    case kCustomPage: return kCustomRowCount;
    default: return kMainRowCount;
    }
}

// Clearing the release flags too means the next capture starts its own release tracking.
void end_capture(PlatformGlContext& shell) {
    shell.capture_active = false;
    shell.capture_keys_released = false;
    shell.capture_pad_released = false;
}

// One poll of a running capture. A control already held when the capture began is taken only after
// it has been released, so the Enter or pad A that started it never binds itself.
void run_capture(PlatformGlContext& shell, const FrontendMenuInput& input, const Presses& pressed) {
    // Cancel is checked first, so Escape or Back with Start cancels the capture instead of
    // binding.
    if (pressed.escape || pressed.back_start) {
        end_capture(shell);
        shell.status_message = "Binding capture cancelled.";
        return;
    }
    // Once set, a release flag stays set until the capture ends, so any later press counts.
    if (!input.any_key) {
        shell.capture_keys_released = true;
    }
    if (input.pad_bits == 0) {
        shell.capture_pad_released = true;
    }
    // Below the action rows this subtraction wraps around; the check that follows ends the capture
    // before the value is used.
    const std::uint64_t action = shell.selected_row - kFirstActionRow;
    if (shell.selected_row < kFirstActionRow || action >= kInputActionCount) {
        end_capture(shell);
        return;
    }
    // A key wins over a pad control when both qualify in the same poll.
    if (shell.capture_keys_released && input.any_key && input.first_key_token) {
        std::string& text = shell.keyboard_binding_texts[action];
        text = *input.first_key_token;
        // The token text is kept for display, parsed into the live binding and written to the
        // settings file.
        shell.keyboard_bindings.set(action, text);
        shell.persist_binding(kKeyboardSection, action, text);
    } else if (shell.capture_pad_released && input.pad_bits != 0) {
        // Two controls pressed in the same poll: the lower bit wins.
        const std::uint32_t bit = first_gamepad_bit(input.pad_bits);
        std::string& text = shell.gamepad_binding_texts[action];
        text = std::string(gamepad_bit_token(bit));
        // input_mask reads this mask, so the new pad control takes effect on the next poll.
        shell.gamepad_masks[action] = bit;
        shell.persist_binding(kGamepadSection, action, text);
    } else {
        // Nothing usable yet, so the capture stays active for the next poll.
        return;
    }
    end_capture(shell);
}

void open_page(PlatformGlContext& shell, std::uint8_t page, std::uint64_t row) {
    shell.menu_page = page;
    shell.selected_row = row;
    // Every page change drops the status line.
    shell.status_message.clear();
}

// Back from a sub-page to the main page, on the row that opens it.
void return_to_main_page(PlatformGlContext& shell) {
    // Any page other than controls returns to the Customize Graphics row.
    open_page(shell, kMainPage, shell.menu_page == kControlsPage ? kRowControls : kRowCustomizeGraphics);
}

FrontendCommand main_page_action(PlatformGlContext& shell, const Presses& pressed) {
    // Left and right both count as a change on toggles; only the preset row uses the direction.
    const bool change = pressed.left || pressed.right;
    switch (shell.selected_row) {
    case kRowVisualPreset: {
        if (!change) {
            return FrontendCommand::none;
        }
        std::uint8_t next = 0;
        // A profile beyond ultra is Custom here: left goes to Original and right to Balanced.
        if (shell.visual_profile > static_cast<std::uint8_t>(Native3dVisualPreset::ultra)) {
            next = static_cast<std::uint8_t>(pressed.left ? Native3dVisualPreset::original
                                                          : Native3dVisualPreset::balanced);
        } else {
            // Adding 4 modulo 5 steps back one preset and adding 1 steps forward, wrapping: left
            // from Original (0) gives 4, and right from Ultra (4) gives 0. Left wins when both are
            // pressed.
            next = static_cast<std::uint8_t>((shell.visual_profile + (pressed.left ? 4 : 1)) % 5);
        }
        shell.apply_graphics_profile(static_cast<Native3dVisualPreset>(next));
        // The index into kPresetCommands is the preset just applied.
        return kPresetCommands[next];
    }
    case kRowCustomizeGraphics:
        if (pressed.activate) {
            open_page(shell, kCustomPage, 0);
        }
        return FrontendCommand::none;
    case kRowFullscreen:
        if (change) {
            shell.toggle_fullscreen();
            // Writes the state after the toggle, which stays unchanged if SDL refused fullscreen.
            write_setting_ignoring_failure(shell.settings_path, kGraphicsKeyFullscreen, shell.fullscreen);
        }
        return FrontendCommand::none;
    case kRowPerformanceHud:
        if (change) {
            shell.metrics_shown = !shell.metrics_shown;
            write_setting_ignoring_failure(shell.settings_path, kGraphicsKeyPerformanceHud, shell.metrics_shown);
        }
        return FrontendCommand::none;
    case kRowControls:
        if (pressed.activate) {
            open_page(shell, kControlsPage, kFirstActionRow);
        }
        return FrontendCommand::none;
    // Apart from the preset commands, exit is the only command the main page sends to the caller.
    case kRowExitGame: return pressed.activate ? FrontendCommand::exit_product : FrontendCommand::none;
    default: return FrontendCommand::none;
    }
}

// Where the direction matters and both sides were pressed in one poll, left wins.
FrontendCommand custom_page_action(PlatformGlContext& shell, const Presses& pressed) {
    // Custom rows react only to left or right; Enter does nothing here.
    if (!pressed.left && !pressed.right) {
        return FrontendCommand::none;
    }
    const bool left = pressed.left;
    const std::uint64_t row = shell.selected_row;
    switch (row) {
    // Renderer, aspect and the 2D filter are toggles, so the direction is ignored.
    case kRowRenderer: return FrontendCommand::toggle_renderer;
    case kRowAspectRatio: return FrontendCommand::toggle_aspect;
    case kRowVisibility: return left ? FrontendCommand::previous_draw_distance : FrontendCommand::next_draw_distance;
    case kRowAntiAliasing: return left ? FrontendCommand::previous_anti_aliasing : FrontendCommand::next_anti_aliasing;
    case kRowAdaptive2dFilter: return FrontendCommand::toggle_adaptive_2d_filter;
    case kRowDistantCarDetail:
        return left ? FrontendCommand::previous_distant_car_detail : FrontendCommand::next_distant_car_detail;
    case kRowAmbientOcclusion:
        return left ? FrontendCommand::previous_ambient_occlusion : FrontendCommand::next_ambient_occlusion;
    default: break;
    }
    // Rows 6, 7 and 8 become enhancement indices 0, 1 and 2; the shell applies the change itself
    // and no command is sent.
    if (row >= kRowEnhancedLighting && row <= kRowDynamicShadows) {
        shell.change_enhancement_mode(row - kRowEnhancedLighting, left ? -1 : 1);
        return FrontendCommand::none;
    }
    // Rows 10 to 15 edit geometry_settings directly.
    if (row >= kRowSmoothGeometry && row < kCustomRowCount) {
        std::uint64_t index = 0;
        std::uint8_t next = 0;
        if (row <= kRowSubdivisionSurface) {
            // Modes cycle Off, Conservative, Balanced, Aggressive; Custom leaves to Off or Aggressive.
            index = kGeometryMap[row - kRowSmoothGeometry];
            const std::uint8_t mode = experimental_mode_value(shell.geometry_settings, index);
            // Mode 0 with left gives 3. Custom (4) with left is read as 0 and gives 3; with right
            // it is capped to 3 and gives 0.
            next = left ? static_cast<std::uint8_t>(((mode <= 3 ? mode : 0) + 3) % 4)
                        : static_cast<std::uint8_t>((std::min<std::uint8_t>(mode, 3) + 1) % 4);
        } else {
            // Rows 14 and 15 use indices 4 and 5, whose levels wrap through 0 to 3; for example, 0
            // with left gives 3.
            index = 4 + (row - kRowSurfaceMicrodetail);
            const std::uint8_t level = experimental_mode_value(shell.geometry_settings, index);
            next = static_cast<std::uint8_t>((level + (left ? 3 : 1)) % 4);
        }
        set_experimental_mode_value(shell.geometry_settings, index, next);
        // Any geometry edit drops the preset to Custom at once; options_text derives it again from
        // the status text on the next render.
        shell.visual_profile = static_cast<std::uint8_t>(Native3dVisualPreset::custom);
        shell.mark_experimental_geometry_changed(index);
    }
    return FrontendCommand::none;
}

FrontendCommand controls_page_action(PlatformGlContext& shell, const FrontendMenuInput& input, const Presses& pressed) {
    const bool select = pressed.activate || pressed.pad_start;
    // The mode row reacts alike to select or either direction.
    if (shell.selected_row == kRowButtonMode) {
        if (!select && !pressed.left && !pressed.right) {
            return FrontendCommand::none;
        }
        shell.toggle_controller_button_mode();
        return shell.six_button ? FrontendCommand::six_button_pad : FrontendCommand::three_button_pad;
    }
    if (!select) {
        return FrontendCommand::none;
    }
    if (shell.selected_row == kRowResetControls) {
        shell.reset_control_bindings();
        return FrontendCommand::three_button_pad;
    }
    // A release flag starts true only if nothing of its kind is held now, so the Enter or pad A
    // that began the capture must be let go first.
    shell.capture_active = true;
    shell.capture_keys_released = !input.any_key;
    shell.capture_pad_released = input.pad_bits == 0;
    shell.status_message.clear();
    return FrontendCommand::none;
}

// Order matters: a running capture takes every press; next, Escape or Back with Start opens the
// menu, steps back or closes it; then F8 is checked; only an open menu sees the rest.
FrontendCommand run_menu(PlatformGlContext& shell, const FrontendMenuInput& input, const Presses& pressed) {
    if (shell.capture_active) {
        run_capture(shell, input, pressed);
        return FrontendCommand::none;
    }
    if (pressed.escape || pressed.back_start) {
        if (!shell.options_open) {
            shell.options_open = true;
            open_page(shell, kMainPage, 0);
        } else if (shell.menu_page == kMainPage) {
            // The control that closed the menu must not reach the game.
            shell.options_open = false;
            // input_mask stays at 0 until platform_menu_input sees every key and pad control
            // released.
            shell.focus_latch = true;
            shell.selected_row = 0;
            shell.status_message.clear();
        } else {
            return_to_main_page(shell);
        }
        return FrontendCommand::none;
    }
    // F8 requests a snapshot whether or not the menu is open.
    if (pressed.f8) {
        return FrontendCommand::save_snapshot;
    }
    if (!shell.options_open) {
        return FrontendCommand::none;
    }
    // Pad B steps back from a sub-page but never closes the menu.
    if (pressed.pad_b) {
        if (shell.menu_page != kMainPage) {
            return_to_main_page(shell);
        }
        return FrontendCommand::none;
    }

    const std::uint64_t rows = page_row_count(shell);
    if (pressed.up) {
        // Selection wraps: with 6 rows, up from row 0 gives row 5 and down from row 5 gives row 0.
        // Up and down in the same poll cancel out.
        shell.selected_row = shell.selected_row == 0 ? rows - 1 : shell.selected_row - 1;
        shell.status_message.clear();
    }
    if (pressed.down) {
        shell.selected_row = shell.selected_row + 1 >= rows ? 0 : shell.selected_row + 1;
        shell.status_message.clear();
    }

    // The page handler runs after the move, so a row change and a left or right in the same poll
    // act on the new row.
    switch (shell.menu_page) {
    case kControlsPage: return controls_page_action(shell, input, pressed);
    case kCustomPage: return custom_page_action(shell, pressed);
    default: return main_page_action(shell, pressed);
    }
}

// --- The page text --------------------------------------------------------------------------------

// The driver's values as the status text shows them.
struct StatusValues {
    // Fields follow the order of options_text's parameters; each view points into the caller's
    // strings and is used only within that call.
    std::string_view renderer;
    std::string_view draw;
    std::string_view aspect;
    std::string_view anti_aliasing;
    std::string_view car_detail;
    std::string_view filter_2d;
    std::string_view lighting;
    std::string_view reflections;
    std::string_view shadows;
    std::string_view ao_preset;
    std::string_view surface_microdetail;
    std::string_view temporal_stability;
    std::string_view smooth_geometry;
    std::string_view adaptive_tessellation;
    std::string_view curved_surfaces;
    std::string_view subdivision_surface;
};

// The position of `text` among `names`, if it is one of them, compared exactly.
template <std::size_t N>
std::optional<std::uint8_t> index_of(std::string_view text, const std::array<std::string_view, N>& names) {
    // Linear search in which the first equal name gives the index.
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) {
            return static_cast<std::uint8_t>(i);
        }
    }
    return std::nullopt;
}

// A name's position is compared with the numeric value of the preset row's field, so each list
// must keep that enum's order.
constexpr std::array<std::string_view, 5> kRefinementNames{"Off", "Conservative", "Balanced", "Aggressive", "Custom"};
constexpr std::array<std::string_view, 4> kAoNames{"Off", "Classic", "GTAO Quality", "GTAO Performance"};
constexpr std::array<std::string_view, 5> kAaNames{"Off", "FXAA", "SMAA", "MSAA 4x", "MSAA 4x + SMAA"};
// The draw distances a preset can have; "extended" is a diagnostic mode that no preset uses.
constexpr std::array<std::string_view, 5> kDrawNames{"original", "extended", "balanced", "detail", "maximum"};

// Anything other than exactly "On" or "Off", including "?", reads as Custom.
Native3dEnhancementMode enhancement_of(std::string_view text) {
    if (text == "On") {
        return Native3dEnhancementMode::on;
    }
    if (text == "Off") {
        return Native3dEnhancementMode::off;
    }
    return Native3dEnhancementMode::custom;
}

// The preset whose every value the status text shows, or Custom. A value the text does not name
// exactly (a missing label arrives as "?") makes it Custom, and so does any adaptive tessellation,
// which no preset turns on.
std::uint8_t derive_visual_profile(const StatusValues& v, const Native3dEnhancementTargetSettings& targets) {
    constexpr auto custom = static_cast<std::uint8_t>(Native3dVisualPreset::custom);

    std::optional<Native3dRendererMode> renderer;
    if (v.renderer == "Native3D") {
        renderer = Native3dRendererMode::native_gpu;
    } else if (v.renderer == "Retail") {
        renderer = Native3dRendererMode::retail;
    }
    std::optional<WorldVisibilityMode> draw;
    // The extended distance is excluded, which leaves draw empty so the profile becomes Custom.
    if (const auto i = index_of(v.draw, kDrawNames);
        i && *i != static_cast<std::uint8_t>(WorldVisibilityMode::extended)) {
        draw = static_cast<WorldVisibilityMode>(*i);
    }
    std::optional<Native3dAspectMode> aspect;
    if (v.aspect == "16:9 Hor+") {
        aspect = Native3dAspectMode::aspect_16_9;
    } else if (v.aspect == "4:3") {
        aspect = Native3dAspectMode::aspect_4_3;
    }
    const std::optional<std::uint8_t> aa = index_of(v.anti_aliasing, kAaNames);
    OpponentDetailLevel car_detail = OpponentDetailLevel::off;
    // A car detail that does not parse makes the profile Custom through car_detail_known.
    const bool car_detail_known = parse_opponent_detail_level(v.car_detail, car_detail);
    // "ON (saved)" and "OFF (Retail protected)" are states in which the filter is not in effect.
    const bool filter_2d = v.filter_2d == "ON";
    const Native3dEnhancementModeSettings modes{enhancement_of(v.lighting), enhancement_of(v.reflections),
                                                enhancement_of(v.shadows)};
    const std::optional<std::uint8_t> ao = index_of(v.ao_preset, kAoNames);
    const std::optional<std::uint8_t> smooth = index_of(v.smooth_geometry, kRefinementNames);
    const std::optional<std::uint8_t> tessellation = index_of(v.adaptive_tessellation, kRefinementNames);
    const std::optional<std::uint8_t> curved = index_of(v.curved_surfaces, kRefinementNames);
    const std::optional<std::uint8_t> subdivision = index_of(v.subdivision_surface, kRefinementNames);
    std::optional<std::uint8_t> microdetail = index_of(v.surface_microdetail, kRefinementNames);
    std::optional<std::uint8_t> temporal = index_of(v.temporal_stability, kRefinementNames);
    // Clamping reads a shown "Custom" (4) as Aggressive (3) for matching.
    if (microdetail) {
        microdetail = std::min<std::uint8_t>(*microdetail, 3);
    }
    if (temporal) {
        temporal = std::min<std::uint8_t>(*temporal, 3);
    }

    // Every value must be known and tessellation must be Off before any preset row is tried.
    if (!renderer || !draw || !aspect || !aa || !car_detail_known || !ao || !smooth || !tessellation || !curved ||
        !subdivision || !microdetail || !temporal || *tessellation != 0) {
        return custom;
    }
    // The first preset row equal in every field wins; the enhancement targets come from the shell,
    // not from the text.
    for (const Native3dVisualPresetRow& row : kNative3dVisualPresets) {
        if (row.renderer == *renderer && row.aspect == *aspect && row.draw_distance == *draw &&
            static_cast<std::uint8_t>(row.aa_mode) == *aa && row.distant_car_detail == car_detail &&
            row.adaptive_2d_filter == filter_2d && row.ao_preset == *ao && row.enhancement_modes == modes &&
            row.enhancement_targets == targets && static_cast<std::uint8_t>(row.smooth_geometry) == *smooth &&
            static_cast<std::uint8_t>(row.curved_surfaces) == *curved &&
            static_cast<std::uint8_t>(row.subdivision_surface) == *subdivision &&
            row.surface_microdetail == *microdetail && row.temporal_stability == *temporal) {
            return static_cast<std::uint8_t>(row.preset);
        }
    }
    return custom;
}

// One row: the selection marker, the label from column 2 and, when there is one, the value from
// column 46 (or right after a label that reaches past it).
void append_row(std::string& text, bool selected, std::string_view label, std::string_view value) {
    text += selected ? "> " : "  ";
    text += label;
    if (!value.empty()) {
        const std::size_t line_feed = text.rfind('\n');
        // The column counts from the last line feed because text holds the whole page: after ">
        // Fullscreen" it is 12, so 34 spaces bring the value to column 46.
        const std::size_t column = line_feed == std::string::npos ? text.size() : text.size() - line_feed - 1;
        // A label that already reaches past column 46 gets its value appended with no space
        // between.
        if (column < kValueColumn) {
            text.append(kValueColumn - column, ' ');
        }
        text += value;
    }
    text += '\n';
}

void append_padded(std::string& text, std::string_view value, std::size_t width) {
    text += value;
    // A longer value is kept whole with no trailing space, so the next column shifts right.
    if (value.size() < width) {
        text.append(width - value.size(), ' ');
    }
}

void append_main_page(const PlatformGlContext& shell, std::string& text, std::string_view performance_line) {
    const std::uint64_t s = shell.selected_row;
    text += "TOLMO  SETTINGS                                      [ESC] Close\n";
    text += kRule;
    text += "VISUAL\n";
    std::string preset(native3d_visual_preset_name(static_cast<Native3dVisualPreset>(shell.visual_profile)));
    // Only Balanced carries the recommendation tag.
    if (shell.visual_profile == static_cast<std::uint8_t>(Native3dVisualPreset::balanced)) {
        preset += " [Recommended]";
    }
    append_row(text, s == kRowVisualPreset, "Visual Preset", preset);
    append_row(text, s == kRowCustomizeGraphics, "Customize Graphics >", "");
    text += "\nDISPLAY\n";
    append_row(text, s == kRowFullscreen, "Fullscreen", shell.fullscreen ? "ON" : "OFF");
    text += "\nSYSTEM\n";
    append_row(text, s == kRowPerformanceHud, "Performance HUD", shell.metrics_shown ? "ON" : "OFF");
    text += "\nINPUT\n";
    // The Controls row shows whether the last pad poll found a controller.
    append_row(text, s == kRowControls, "Controls >", shell.pad_connected ? "Gamepad connected" : "Keyboard / Gamepad");
    append_row(text, s == kRowExitGame, "Exit Game", "ENTER");
    text += "\nUP/DOWN select   LEFT/RIGHT change   ENTER/PAD A opens/executes";
    text += "\nSaved automatically. ESC or PAD BACK/VIEW+START closes/returns; PAD B returns.";
    // The performance line appears only while the HUD is on.
    if (shell.metrics_shown && !performance_line.empty()) {
        text += "\n\n";
        text += performance_line;
    }
}

// The draw distance as the Visibility row shows it.
std::string_view visibility_text(std::string_view draw) {
    if (draw == "original") return "ORIGINAL";
    if (draw == "balanced") return "BALANCED";
    if (draw == "detail") return "DETAIL";
    if (draw == "maximum") return "MAXIMUM";
    if (draw == "extended") return "EXTENDED [DIAG]";
    // Any other text is shown unchanged.
    return draw;
}

void append_custom_page(const PlatformGlContext& shell, std::string& text, const StatusValues& v,
                        std::uint32_t height) {
    const std::uint64_t s = shell.selected_row;
    text += "TOLMO  CUSTOM GRAPHICS                              [ESC] Back\n";
    text += kRule;

    // Fewer rows fit a smaller output; the window follows the selection.
    std::uint64_t shown = 0;
    std::uint64_t first = 0;
    // At height 750, 10 rows show; with row 12 selected, first is min(7, 6) = 6, so rows 6 to 15
    // show. At 900 or more, any selection past row 11 shows rows 4 to 15.
    if (height >= 900) {
        shown = 12;
        first = s <= 11 ? 0 : 4;
    } else if (height >= 700) {
        shown = 10;
        first = s <= 9 ? 0 : std::min<std::uint64_t>(s - 5, 6);
    } else if (height >= 520) {
        shown = 8;
        first = s <= 7 ? 0 : std::min<std::uint64_t>(s - 4, 8);
    } else {
        shown = 6;
        first = s <= 5 ? 0 : std::min<std::uint64_t>(s - 3, 10);
    }
    // Caps last at row 15 whatever first the branches give.
    const std::uint64_t last = std::min<std::uint64_t>(first + shown - 1, kCustomRowCount - 1);
    if (first != 0) {
        text += "  ^ more\n";
    }

    // The three enhancement rows show the shell's own modes, not the lighting, reflections and
    // shadows strings passed in.
    const auto shell_mode = [&](std::size_t index) -> std::string_view {
        const Native3dEnhancementModeSettings& m = shell.enhancement_modes;
        const Native3dEnhancementMode mode = index == 0   ? m.enhanced_lighting
                                             : index == 1 ? m.environment_reflections
                                                          : m.dynamic_shadows;
        return native3d_enhancement_mode_name(mode);
    };
    struct Row {
        std::string_view label;
        std::string_view value;
    };
    // Entries are in row order, so the row constants index this array.
    const std::array<Row, kCustomRowCount> rows{{
        {"Renderer", v.renderer},
        {"Aspect Ratio", v.aspect},
        {"Visibility", visibility_text(v.draw)},
        {"Anti-Aliasing", v.anti_aliasing},
        {"Adaptive 2D Filter", v.filter_2d},
        {"Distant Car Detail", v.car_detail},
        {"Enhanced Lighting", shell_mode(0)},
        {"Environment Reflections", shell_mode(1)},
        {"Dynamic Shadows", shell_mode(2)},
        {"Ambient Occlusion", v.ao_preset},
        {"Smooth Geometry", v.smooth_geometry},
        {"Curved Surfaces / PN-Triangles", v.curved_surfaces},
        {"Adaptive Tessellation", v.adaptive_tessellation},
        {"Subdivision Surface", v.subdivision_surface},
        {"Surface Microdetail", v.surface_microdetail},
        {"Temporal Stability", v.temporal_stability},
    }};
    const auto group_of = [](std::uint64_t row) -> std::string_view {
        if (row < kRowAntiAliasing) return "PRESENTATION";
        if (row < kRowEnhancedLighting) return "IMAGE QUALITY";
        if (row < kRowSmoothGeometry) return "LIGHTING & EFFECTS";
        return "GEOMETRY";
    };
    for (std::uint64_t row = first; row <= last; ++row) {
        // A group heading goes before the first visible row and before each group's first row.
        if (row == first || row == kRowAntiAliasing || row == kRowEnhancedLighting || row == kRowSmoothGeometry) {
            text += "\n-- ";
            text += group_of(row);
            text += " --\n";
        }
        append_row(text, row == s, rows[row].label, rows[row].value);
    }
    // The down marker appears unless row 15 is visible.
    if (last != kCustomRowCount - 1) {
        text += "  v more\n";
    }
    text += "\nLEFT/RIGHT changes the selected option. Every change saves automatically.";
    text += "\nAny individual graphics change becomes Custom. ESC/B returns to Settings.";
}

// How many action lines fit an output of `height` pixels: the panel's text lines at the overlay's
// font size, less the eight lines of titles, rows and footers, and never fewer than three.
std::uint64_t controls_capacity(std::uint32_t height) {
    std::int64_t lines = 0;
    // At height 1080 the font is min(20, 28) = 20, and (1080 - 20) / 25 = 42 lines, leaving 34;
    // below 864, height 720 gives (720 - 16) / 21 = 33, leaving 25.
    if (height >= 864) {
        const std::int64_t font = std::min<std::int64_t>(height / 54, 28);
        // font & ~1 rounds the font down to an even size.
        lines = (static_cast<std::int64_t>(height) - (font & ~std::int64_t{1})) / (font + 5);
    } else if (height > 204) {
        lines = (static_cast<std::int64_t>(height) - 16) / 21;
    } else {
        return 3;
    }
    return static_cast<std::uint64_t>(std::max<std::int64_t>(lines - 8, 3));
}

void append_controls_page(const PlatformGlContext& shell, std::string& text, std::uint32_t height) {
    const std::uint64_t s = shell.selected_row;
    const std::uint64_t actions = controls_action_count(shell);
    const std::uint64_t capacity = controls_capacity(height);
    const std::uint64_t shown = std::min(capacity, actions);
    // On the mode or reset rows, the list shows from the first action.
    const std::uint64_t a = s < kFirstActionRow ? 0 : s - kFirstActionRow;
    // Scrolls only as far as needed to keep the selected action on the last shown line: capacity 3
    // with action 5 selected gives first 3, so the header shows 4-6/8.
    const std::uint64_t first = a >= shown ? std::min(a + 1 - shown, actions - shown) : 0;
    const std::uint64_t last = first + shown - 1;

    text += "TOLMO CONTROLS - UP/DOWN selects";
    if (capacity < actions) {
        text += " (" + std::to_string(first + 1) + "-" + std::to_string(last + 1) + "/" + std::to_string(actions) + ")";
    }
    text += "\nGamepad: ";
    text += shell.pad_connected ? std::string_view(shell.pad_status) : std::string_view("Not connected");
    text += s == kRowButtonMode ? "\n> " : "\n  ";
    text += shell.six_button ? "BUTTON MODE: 6 BUTTONS" : "BUTTON MODE: 3 BUTTONS";
    text += s == kRowResetControls ? "\n> " : "\n  ";
    text += "RESET ALL CONTROLS TO DEFAULTS\n";
    text += "  ACTION      KEYBOARD              GAMEPAD\n";
    for (std::uint64_t action = first; action <= last; ++action) {
        text += s == action + kFirstActionRow ? "> " : "  ";
        append_padded(text, kInputActionNames[action], 12);
        const std::string& keys = shell.keyboard_binding_texts[action];
        // Keyboard texts longer than 19 characters are cut to 16 plus "...", then padded to the
        // 22-wide column.
        if (keys.size() > 19) {
            append_padded(text, keys.substr(0, 16) + "...", 22);
        } else {
            append_padded(text, keys, 22);
        }
        text += shell.gamepad_binding_texts[action];
        text += '\n';
    }
    text += "ENTER/PAD A/START: select or map. ESC/B: back.";
    if (shell.capture_active) {
        text += "\nCAPTURE: press a new key/pad control. ESC or BACK/VIEW+START cancels.";
    }
}

}  // namespace

FrontendCommand PlatformGlContext::process_frontend_menu(const FrontendMenuInput& input) {
    // The snapshot is replaced after handling, so every poll must pass through here for each press
    // to be detected exactly once.
    const FrontendCommand command = run_menu(*this, input, presses_of(input, previous_menu_input));
    previous_menu_input = input;
    return command;
}

FrontendCommand PlatformGlContext::frontend_command() {
    // Reads the platform's menu input and runs the menu on it in one step.
    return process_frontend_menu(platform_menu_input());
}

std::string PlatformGlContext::options_text(std::string_view renderer, std::string_view draw, std::string_view aspect,
                                            std::string_view anti_aliasing, std::string_view car_detail,
                                            std::string_view filter_2d, std::string_view lighting,
                                            std::string_view reflections, std::string_view shadows,
                                            std::string_view ao_preset, std::string_view surface_microdetail,
                                            std::string_view temporal_stability, std::string_view smooth_geometry,
                                            std::string_view adaptive_tessellation, std::string_view curved_surfaces,
                                            std::string_view subdivision_surface, std::string_view performance_line,
                                            std::uint32_t output_height) const {
    const StatusValues values{renderer,
                              draw,
                              aspect,
                              anti_aliasing,
                              car_detail,
                              filter_2d,
                              lighting,
                              reflections,
                              shadows,
                              ao_preset,
                              surface_microdetail,
                              temporal_stability,
                              smooth_geometry,
                              adaptive_tessellation,
                              curved_surfaces,
                              subdivision_surface};
    // Recomputed on every render, so it overrides what the last menu action set whenever the
    // status text says otherwise.
    visual_profile = derive_visual_profile(values, enhancement_targets);

    std::string text;
    text.reserve(kTextReserve);
    switch (menu_page) {
    case kControlsPage: append_controls_page(*this, text, output_height); break;
    case kCustomPage: append_custom_page(*this, text, values, output_height); break;
    default: append_main_page(*this, text, performance_line); break;
    }
    if (!status_message.empty()) {
        // The controls page puts the status line right under its footer; the other pages leave a
        // blank line first.
        text += menu_page == kControlsPage ? "\n" : "\n\n";
        text += status_message;
    }
    return text;
}

}  // namespace tolmo
