#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/graphics_settings.hpp"
#include "platform/input_bindings.hpp"

struct SDL_Window;

namespace tolmo {

struct Native3dNativeRenderConfig;

// The platform shell of the native renderer: the program's only window and its OpenGL 4.3 core
// context, the player's key and pad bindings, the button count, and the shell's own copy of the
// enhancement and geometry settings that the options menu edits, loaded from the settings file at
// construction and written back key by key whenever they change. The renderer's backend holds it
// as its first member, so that a context is current before the backend loads its entry points and
// is destroyed only after every GL object is gone. Everything runs on the thread that created it.
class PlatformGlContext {
public:
    // Loads the keys of the eight basic actions, creates the hidden window with its 4.3 core
    // context current on this thread, then loads the whole input profile: the settings path from
    // TOLMO_CONFIG, the button count, the saved fullscreen and performance-overlay flags, every key
    // and pad binding, and the enhancement and geometry settings.
    PlatformGlContext();
    ~PlatformGlContext();
    PlatformGlContext(const PlatformGlContext&) = delete;
    PlatformGlContext& operator=(const PlatformGlContext&) = delete;

    // --- Window and OpenGL context --------------------------------------------------------------

    // The address of an OpenGL entry point, null when the driver does not know the name. GLX answers
    // any name, so a non-null result does not prove the context has the function; the 4.3 core check
    // of the constructor is what guarantees it.
    void* proc(const char* name) const;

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

    // --- State ----------------------------------------------------------------------------------

    // The settings file as TOLMO_CONFIG named it; empty means nothing is read or saved.
    std::string settings_path;
    std::array<std::string, kInputActionCount> keyboard_binding_texts;
    std::array<std::string, kInputActionCount> gamepad_binding_texts;
    // The parsed gamepad texts.
    std::array<std::uint32_t, kInputActionCount> gamepad_masks{};
    bool six_button = false;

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
    // The preset the options menu shows, or Custom.
    std::uint8_t visual_profile = static_cast<std::uint8_t>(Native3dVisualPreset::custom);

    // The options menu's one-line report of the last change.
    std::string status_message;

    // The saved [graphics] "Fullscreen" value, applied when the window is first shown.
    bool fullscreen_requested = false;

    // The parsed keyboard texts.
    NativeKeyboardBindings keyboard_bindings{};

    // The performance overlay is shown; the saved [graphics] "PerformanceHUD" value, on by default.
    bool metrics_shown = true;

private:
    // --- Window and OpenGL context ----
    // Acquired in this order by open_window_and_context and released in reverse by
    // release_window_and_context.
    bool video_initialised_ = false;  // this object holds a reference on SDL's video subsystem
    bool gl_library_loaded_ = false;  // SDL_GL_LoadLibrary succeeded
    SDL_Window* window_ = nullptr;
    void* gl_context_ = nullptr;  // SDL_GLContext

    // The constructor's window and context steps; throws after releasing what it acquired.
    void open_window_and_context();
    void release_window_and_context() noexcept;
    // --- end of window and OpenGL context ----
};

}  // namespace tolmo
