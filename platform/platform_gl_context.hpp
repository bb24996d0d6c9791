#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/frontend_command.hpp"
#include "platform/frontend_menu_input.hpp"
#include "graphics/graphics_settings.hpp"
#include "platform/input_bindings.hpp"

struct SDL_Window;
struct SDL_KeyboardEvent;
struct _SDL_GameController;
union SDL_Event;

namespace tolmo {

struct Native3dNativeRenderConfig;

// Where a window of a requested output size goes on a screen: the screen as the fit uses it (at
// least 640 x 480), the largest client area allowed (nine tenths of the screen, never narrower than
// 640), the client size (the request, shrunk with its aspect kept when it exceeds a limit, then
// raised to at least 640 x 360) and the position that centres it.
struct NativeWindowFit {
    std::int32_t screen_width = 0;
    std::int32_t screen_height = 0;
    std::int32_t width_limit = 0;
    std::int32_t height_limit = 0;
    std::int32_t client_width = 0;
    std::int32_t client_height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;

    bool operator==(const NativeWindowFit&) const = default;
};

// The fit of a width x height request on a screen reported as screen_width x screen_height (0 when
// the size could not be read).
NativeWindowFit native_window_fit(std::int32_t screen_width, std::int32_t screen_height, std::uint32_t width,
                                  std::uint32_t height);

// Keeps the 256-entry table of held virtual keys from one key event. Shift, Ctrl and Alt are kept
// per side (0xA0-0xA5) and their plain codes (0x10-0x12) are held while either side is; keys
// without a virtual-key code change nothing.
void native_track_key_message(std::array<std::uint8_t, 256>& key_down, const SDL_KeyboardEvent& message);

// What the window itself does with an event once the pump has looked at it: a request to close a
// window whose "close_requested" data is set sets the flag that data points to.
void native3d_window_proc(const SDL_Event& event);

// The platform shell of the native renderer: the program's only window and its OpenGL 4.3 core
// context, the keys held down and the first game controller, the player's key and pad bindings, the
// button count, and the shell's own copy of the enhancement and geometry settings that the options
// menu edits, loaded from the settings file at construction and written back key by key whenever
// they change. Everything runs on the thread that created it, the thread the context is current on.
class PlatformGlContext {
public:
    // Loads the keys of the eight basic actions, creates the hidden window with its 4.3 core
    // context made current on this thread, opens the first game controller, then loads the whole
    // input profile: the settings path from TOLMO_CONFIG, the button count, the saved fullscreen
    // and performance-overlay flags, every key and pad binding, and the enhancement and geometry
    // settings. A failure throws std::runtime_error after releasing everything acquired so far.
    PlatformGlContext();
    // No context is current afterwards; the window, the context and the libraries are released.
    ~PlatformGlContext();
    PlatformGlContext(const PlatformGlContext&) = delete;
    PlatformGlContext& operator=(const PlatformGlContext&) = delete;

    // --- Window and context ---------------------------------------------------------------------

    // The address of an OpenGL entry point, null when the driver does not know the name (or there
    // is no context); the renderer reports a missing one itself. GLX answers any name, so a non-null
    // result does not prove the context has the function: the constructor's 4.3 core check does.
    void* proc(const char* name) const;
    // Sizes, centres, titles and (unless TOLMO_HEADLESS_CAPTURE is "1", "on" or "true") shows the
    // window for a width x height output; input is held back until everything is released. Called
    // once before the first present; again after a close, it shows the window again.
    void begin_visible(std::uint32_t width, std::uint32_t height);
    // Handles every pending event. False exactly at the poll that saw a close; true before
    // begin_visible and after a close, without touching the queue.
    bool pump_visible();
    // Presents the back buffer while the window is shown and not closed; then, when swap_us is
    // given, stores the swap's duration in whole microseconds (untouched when nothing was swapped).
    void swap_visible(std::uint32_t* swap_us);
    // Between the framed window and borderless fullscreen on the window's screen.
    void toggle_fullscreen();
    // The drawable size in pixels, each side at least 1; (1, 1) without a window.
    std::pair<std::int32_t, std::int32_t> client_size() const;
    // Puts the first line of the status text into the title when it changed.
    void set_status(std::string_view text);
    bool metrics_visible() const { return metrics_shown; }
    bool options_visible() const { return options_open; }

    // --- Input sampling -------------------------------------------------------------------------

    // True only while the window is begun, shown, not minimised and has the keyboard focus; every
    // false answer holds input back until everything has been released.
    bool platform_accepts_input() const;
    // The 11-bit controller mask (bits 8-10 only on the six-button pad); 0 unless input is
    // accepted, nothing is held back and the options menu is closed.
    std::uint32_t input_mask() const;
    // What the options menu sees this poll; empty unless input is accepted. Consumes a short ESC
    // press and ends the hold-back once no key and no pad control is held.
    FrontendMenuInput platform_menu_input() const;
    // The first game controller's controls as pad bits, 0 without one; keeps the pad status.
    std::uint32_t platform_gamepad_bits() const;

    // --- Bindings -------------------------------------------------------------------------------

    // Reads TOLMO_CONFIG into `settings_path`, then the button count, the two saved "graphics"
    // flags, every binding and the graphics profiles from that file.
    void initialize_input_profile();
    // Replaces one action's keys by the parsed text; an index above 10 changes nothing.
    void apply_keyboard_binding(std::uint64_t index, std::string_view text);
    // Writes one binding the caller has already put into effect ("keyboard" or "gamepad") and
    // reports the outcome in `status_message`. An index above 10 does nothing at all.
    void persist_binding(const std::string& section, std::uint64_t index, const std::string& text);
    // Back to the three-button pad with every default binding, written key by key.
    void reset_control_bindings();
    // Switches between the three- and six-button pad. The A and B keys follow the new pad's
    // defaults unless the user chose them.
    void toggle_controller_button_mode();

    // --- Graphics settings copy -----------------------------------------------------------------

    // Overlay the copy with the enhancement sections and the geometry sections of the settings file.
    void initialize_enhancement_target_profile();
    void initialize_experimental_geometry_profile();
    // The shell's half of a visual preset: the enhancement and refinement columns, written to all
    // nine sections. Only the five presets have a half; any other value changes nothing.
    void apply_graphics_profile(Native3dVisualPreset preset);
    // One menu step of an enhancement mode: Off and On alternate, Custom leaves towards the
    // direction's side. An index above 2 or a direction of 0 does nothing.
    void change_enhancement_mode(std::uint64_t index, int direction);
    // Records a refinement value the options menu has just stored.
    void mark_experimental_geometry_changed(std::uint64_t index);
    // Write one section (or all six geometry sections) and report in `status_message`.
    void persist_enhancement_target_settings(std::uint64_t index);
    void persist_experimental_geometry(std::uint64_t index);
    void persist_all_experimental_geometry();
    // Copy from the render settings every value that neither the settings file nor the user set.
    void sync_enhancement_target_settings(const Native3dNativeRenderConfig& config);
    void sync_experimental_geometry_settings(const Native3dNativeRenderConfig& config);
    // Hand the values to the driver once per change: true and the outputs filled when something
    // changed since the last take, else false with the outputs untouched.
    bool take_enhancement_target_settings(Native3dEnhancementTargetSettings& targets,
                                          Native3dEnhancementModeSettings& modes, bool& custom,
                                          std::uint8_t& explicit_modes);
    bool take_experimental_geometry_settings(Native3dExperimentalGeometrySettings& settings, bool& custom,
                                             std::uint8_t& explicit_sections, bool& explicit_values);

    // --- Options menu ---------------------------------------------------------------------------

    // One poll of the options menu: newly pressed controls (against `previous_menu_input`) open,
    // close and move through the pages, change the settings the shell owns and start binding
    // captures; what the driver owns comes back as a command code. A running capture takes every
    // poll until it has a control or is cancelled.
    FrontendCommand process_frontend_menu(const FrontendMenuInput& input);
    // The text of the page shown, from the driver's values as the status text names them ("?" for a
    // missing one), the performance line and the output height in pixels, which decides how many
    // rows fit. Re-derives `visual_profile` from the same values first.
    std::string options_text(std::string_view renderer, std::string_view draw, std::string_view aspect,
                             std::string_view anti_aliasing, std::string_view car_detail, std::string_view filter_2d,
                             std::string_view lighting, std::string_view reflections, std::string_view shadows,
                             std::string_view ao_preset, std::string_view surface_microdetail,
                             std::string_view temporal_stability, std::string_view smooth_geometry,
                             std::string_view adaptive_tessellation, std::string_view curved_surfaces,
                             std::string_view subdivision_surface, std::string_view performance_line,
                             std::uint32_t output_height) const;
    // Samples the menu input and runs one poll of the menu with it.
    FrontendCommand frontend_command();

    // --- State ----------------------------------------------------------------------------------

    // The settings file as TOLMO_CONFIG named it; empty means nothing is read or saved.
    std::string settings_path;
    std::array<std::string, kInputActionCount> keyboard_binding_texts;
    std::array<std::string, kInputActionCount> gamepad_binding_texts;
    // The parsed gamepad texts.
    std::array<std::uint32_t, kInputActionCount> gamepad_masks{};
    // The options menu's page: 0 main, 1 controls, 2 custom graphics.
    std::uint8_t menu_page = 0;
    bool six_button = false;
    // The selected row of the menu's page.
    std::uint64_t selected_row = 0;

    Native3dEnhancementTargetSettings enhancement_targets{};
    Native3dEnhancementModeSettings enhancement_modes{};
    // Bit i: the masks (or the mode) of enhancement i come from the settings file or the user.
    std::uint8_t explicit_enhancement_targets = 0;
    std::uint8_t explicit_enhancement_modes = 0;
    // Changed since the driver last took the values; whether it is to write "Profile" = "Custom".
    bool enhancement_changed = false;
    bool enhancement_custom = false;
    Native3dExperimentalGeometrySettings geometry_settings{};
    // The geometry values come from the settings file or the user, so the render settings no
    // longer overwrite them.
    bool geometry_explicit = false;
    // Bit i: geometry section i had a valid "Mode" in the settings file.
    std::uint8_t explicit_geometry_sections = 0;
    bool geometry_changed = false;
    bool geometry_custom = false;
    // The preset the options menu shows, or Custom; the menu text re-derives it whenever it is built.
    mutable std::uint8_t visual_profile = static_cast<std::uint8_t>(Native3dVisualPreset::custom);

    // A binding capture is running; since it began, a poll with no key held and one with no pad
    // control held have been seen, so that the control that started it is not taken.
    bool capture_active = false;
    bool capture_keys_released = false;
    bool capture_pad_released = false;

    // The options menu's one-line report of the last change.
    std::string status_message;

    // The menu's snapshot of the previous poll.
    FrontendMenuInput previous_menu_input;

    // --- Window, context and pad state ----------------------------------------------------------

    // The last pad poll found a controller; "XInput Controller" or "Not connected".
    mutable bool pad_connected = false;
    mutable std::string pad_status = "Not connected";
    // Input held back until every key and pad control has been released once: a key still down
    // from another window must not reach the game.
    mutable bool focus_latch = true;
    // The saved [graphics] "Fullscreen" value, applied when the window is first shown.
    bool fullscreen_requested = false;
    // The first begin_visible has applied fullscreen_requested.
    bool fullscreen_restored = false;
    // A fresh ESC press seen by the pump, kept for the next menu poll so that a tap between two
    // polls is not lost.
    mutable bool escape_latch = false;
    SDL_Window* window = nullptr;
    // The OpenGL 4.3 core context, current on the creating thread.
    void* gl_context = nullptr;
    // The video subsystem is up and the OpenGL library loaded for this object.
    bool opengl_module = false;
    // The window has been begun and not closed since.
    bool visible = false;
    // A close was asked for; the window's "close_requested" data points here.
    bool close_requested = false;
    // The parsed keyboard texts.
    NativeKeyboardBindings keyboard_bindings{};
    // 1 while the key of that virtual-key code is down.
    std::array<std::uint8_t, 256> key_down{};
    bool fullscreen = false;
    // The options menu is shown; it takes the keys and the mask stays 0.
    bool options_open = false;
    // The performance overlay is shown; the saved [graphics] "PerformanceHUD" value, on by default.
    bool metrics_shown = true;
    // The status line last put into the title.
    std::string title_line;
    bool title_line_valid = false;
    // The game controller subsystem is up for this object; without it there is no pad.
    bool xinput_module = false;
    // The first opened game controller, the pad the player uses; null when none is connected.
    mutable _SDL_GameController* game_controller = nullptr;

private:
    // Construction steps between the basic keys and the input profile, and their undoing.
    void load_opengl_library();
    void create_hidden_window();
    void create_gl_context();
    void open_game_controller_library();
    void release_window_and_context() noexcept;
    // Keeps game_controller on an attached controller: the open one, else the first there is.
    void reopen_game_controller() const;
};

}  // namespace tolmo
