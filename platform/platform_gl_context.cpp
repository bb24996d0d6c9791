/*
 * Keeps the shell's copy of the player's settings in step with the file named by TOLMO_CONFIG. The
 * constructor and initialize_input_profile read bindings, the button count and the enhancement and
 * geometry sections into members, and the menu-facing methods change those members and write them
 * back key by key, reporting each outcome in status_message. initialize_input_profile must run
 * first because it sets settings_path, and every reader and writer does nothing to the file while
 * that path is empty. The explicit bits and flags record what the file or the user set, so sync_*
 * copies render-config values only into the rest. take_* then hands each batch of changes to the
 * driver once.
 */
#include "platform/platform_gl_context.hpp"

#include <cstdlib>
#include <exception>
#include <optional>

#include "graphics/native_render_config.hpp"
#include "base/settings_file.hpp"

namespace tolmo {
namespace {

// Fallbacks that no settings file holds, so that getting them back means the key is absent.
constexpr const char* kEnhancementSettingMissing = "__TOLMO_ENHANCEMENT_SETTING_MISSING__";
constexpr const char* kGeometrySettingMissing = "__TOLMO_GEOMETRY_SETTING_MISSING__";

// The mask and mode helpers below tell three entries apart, and the explicit bytes keep one bit
// per entry, so the 7 used by apply_graphics_profile covers entries 0 to 2.
constexpr std::size_t kEnhancementCount = kEnhancementTargetSections.size();
// Up, Down, Left, Right, A, B, C and Start: the actions of the three-button pad.
constexpr std::size_t kBasicActionCount = 8;

// Indexed by the preset's row index in apply_graphics_profile, so the order must follow the rows
// of kNative3dVisualPresets.
constexpr std::array<const char*, 5> kPresetStatusLines{
    "Original applied: Retail renderer, 4:3 and original presentation.",
    "Performance applied: Native3D + 16:9 with low GPU cost.",
    "Balanced applied: recommended Native3D quality/performance preset.",
    "Quality applied: high image quality without maximum visibility/reflections.",
    "Ultra applied: maximum validated visual quality.",
};

// A settings write never throws to the menu: running out of memory while rewriting the file counts
// as a failed write.
bool write_setting(const std::string& path, const std::string& section, const std::string& key,
                   const std::string& value) {
    try {
        return update_ini_value(path, section, key, value);
    } catch (const std::exception&) {
        return false;
    }
}

// An unset variable gives an empty path, which every caller reads as "no settings file".
std::string config_path_from_environment() {
    const char* value = std::getenv("TOLMO_CONFIG");
    return value != nullptr ? std::string(value) : std::string();
}

// Only A and B differ on the six-button pad. Every other action, and every action on the
// three-button pad, takes its entry from kDefaultKeyboardBindings, so action must be below that
// table's size.
const char* keyboard_default(std::size_t action, bool six_button) {
    if (six_button && action == kInputActionA) {
        return kSixButtonKeyboardBindingA;
    }
    if (six_button && action == kInputActionB) {
        return kSixButtonKeyboardBindingB;
    }
    return kDefaultKeyboardBindings[action];
}

// Returns a reference so that callers can both read and assign the mask. Any index above 1 maps to
// dynamic_shadows, which is why the public callers check the index first.
std::uint32_t& enhancement_mask(Native3dEnhancementTargetSettings& targets, std::size_t index) {
    switch (index) {
    case 0: return targets.enhanced_lighting;
    case 1: return targets.environment_reflections;
    default: return targets.dynamic_shadows;
    }
}

Native3dEnhancementMode& enhancement_mode(Native3dEnhancementModeSettings& modes, std::size_t index) {
    switch (index) {
    case 0: return modes.enhanced_lighting;
    case 1: return modes.environment_reflections;
    default: return modes.dynamic_shadows;
    }
}

// The target mask and the levels (in the order of kExperimentalGeometryLevelKeys) of the Detailed
// record of refinements 0-3; refinements 4 and 5 have none.
struct DetailedFields {
    // Null for refinements 4 and 5, which callers test before touching anything. Level slots
    // beyond the record's level count stay null and are never dereferenced.
    std::uint32_t* mask = nullptr;
    std::array<std::uint8_t*, 4> levels{};
};

// Fills only as many level slots as the record has. Refinement 0, for example, fills slots 0 and 1
// and leaves slots 2 and 3 null, which matches a level count of 2 in
// kExperimentalGeometryLevelKeys.
DetailedFields detailed_fields(Native3dExperimentalGeometrySettings& settings, std::size_t index) {
    switch (index) {
    case 0: {
        auto& d = settings.smooth_geometry_detailed;
        return {&d.target_mask, {&d.normal_strength_level, &d.hard_edge_level}};
    }
    case 1: {
        auto& d = settings.adaptive_tessellation_detailed;
        return {&d.target_mask, {&d.activation_level, &d.subdivision_level}};
    }
    case 2: {
        auto& d = settings.curved_surfaces_detailed;
        return {&d.target_mask, {&d.strength_level, &d.max_curvature_level, &d.detail_level}};
    }
    case 3: {
        auto& d = settings.subdivision_surface_detailed;
        return {&d.target_mask, {&d.relaxation_level, &d.hard_edge_level, &d.max_movement_level, &d.detail_level}};
    }
    default: return {};
    }
}

// Sets or clears every class bit the section stores from its "ON"/"OFF" keys; a missing key reads
// as on.
void read_class_bits(const std::string& path, const char* section, std::uint32_t section_bits, std::uint32_t& mask) {
    // Only the bits in section_bits are touched. With two class bits in section_bits, two keys are
    // read and every other bit of mask keeps its value.
    for (const Native3dGeometryClassKey& c : kGeometryClassKeys) {
        if ((section_bits & c.bit) == 0) {
            continue;
        }
        if (ini_bool(path.c_str(), section, c.key, true)) {
            mask |= c.bit;
        } else {
            mask &= ~c.bit;
        }
    }
}

// Writes every class key the section stores; false when any write failed.
bool write_class_bits(const std::string& path, const char* section, std::uint32_t section_bits, std::uint32_t mask) {
    // A failed key does not stop the loop, so the keys after it are still written and only the
    // result reports the failure.
    bool ok = true;
    for (const Native3dGeometryClassKey& c : kGeometryClassKeys) {
        if ((section_bits & c.bit) != 0 && !write_setting(path, section, c.key, on_off((mask & c.bit) != 0))) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace

PlatformGlContext::PlatformGlContext() {
    // The keys of the three-button pad's eight actions come first; the input profile, loaded last,
    // reloads every binding.
    const std::string config = config_path_from_environment();
    // The file path is passed in here because settings_path is not set until
    // initialize_input_profile. These keys always use the three-button defaults, whatever the
    // button count.
    for (std::size_t i = 0; i < kBasicActionCount; ++i) {
        keyboard_bindings.actions[i] =
            native_keyboard_binding(config.c_str(), kInputActionNames[i], kDefaultKeyboardBindings[i]);
    }
    // The destructor does not run for a constructor that throws, so whatever the window and
    // context steps acquired is released here.
    try {
        // The order matters: the context needs the window, and the input profile comes last so
        // that everything it reads lands in a fully built object.
        load_opengl_library();
        create_hidden_window();
        create_gl_context();
        open_game_controller_library();
        initialize_input_profile();
    } catch (...) {
        release_window_and_context();
        throw;
    }
}

PlatformGlContext::~PlatformGlContext() {
    // Runs the same release as the constructor's failure path.
    release_window_and_context();
}

void PlatformGlContext::initialize_input_profile() {
    // Set before anything else here, because the two graphics loaders at the end return early on
    // an empty path.
    settings_path = config_path_from_environment();
    const char* path = settings_path.c_str();

    // Exactly "6", after trimming; anything else is the three-button pad.
    six_button = ini_value(path, kControlsSection, kControlsKeyButtonCount, "3") == "6";
    // The last argument is the fallback, so without saved values fullscreen starts off and the
    // performance overlay on.
    fullscreen_requested = ini_bool(path, kGraphicsSection, kGraphicsKeyFullscreen, false);
    metrics_shown = ini_bool(path, kGraphicsSection, kGraphicsKeyPerformanceHud, true);

    for (std::size_t i = 0; i < kInputActionCount; ++i) {
        const char* name = kInputActionNames[i];
        // Depends on six_button, so the button count has to be read before this loop.
        const char* keyboard_fallback = keyboard_default(i, six_button);
        std::string keys = ini_value(path, kKeyboardSection, name, keyboard_fallback);
        // A key that is present but blank also falls back to the default, so a blank entry never
        // leaves an action without keys.
        if (keys.empty()) {
            keys = keyboard_fallback;
        }
        // A file saved on the three-button pad still holds its A and B defaults, which would take
        // Z and X away from the actions X and Y. Only memory changes; the file keeps its value.
        if (six_button && keys == kDefaultKeyboardBindings[i]) {
            if (i == kInputActionA) {
                keys = kSixButtonKeyboardBindingA;
            } else if (i == kInputActionB) {
                keys = kSixButtonKeyboardBindingB;
            }
        }

        std::string pad = ini_value(path, kGamepadSection, name, kDefaultGamepadBindings[i]);
        std::uint32_t mask = gamepad_binding_mask(pad);
        // A pad text that parses to no controls is replaced by the default, and the text is
        // replaced too so that it and the mask agree.
        if (mask == 0) {
            pad = kDefaultGamepadBindings[i];
            mask = gamepad_binding_mask(pad);
        }

        // Unlike the pad, a keyboard text that names no key leaves the action without keys.
        keyboard_bindings.actions[i] = native_keyboard_binding_from_text(keys);
        keyboard_binding_texts[i] = std::move(keys);
        gamepad_binding_texts[i] = std::move(pad);
        gamepad_masks[i] = mask;
    }

    initialize_enhancement_target_profile();
    initialize_experimental_geometry_profile();
}

void PlatformGlContext::apply_keyboard_binding(std::uint64_t index, std::string_view text) {
    // Only the memory copy changes; persist_binding writes the file separately.
    keyboard_bindings.set(index, text);
}

void PlatformGlContext::persist_binding(const std::string& section, std::uint64_t index, const std::string& text) {
    // The index is checked against the action table before kInputActionNames is indexed.
    if (index >= kInputActionCount) {
        return;
    }
    if (settings_path.empty()) {
        status_message = "Binding active for this run; TOLMO_CONFIG is not set.";
        return;
    }
    const char* name = kInputActionNames[index];
    // The message names the section, action and text that were written.
    if (write_setting(settings_path, section, name, text)) {
        status_message = section + " " + name + " = " + text + " saved.";
    } else {
        status_message = "Binding active, but TOLMO.ini could not be written.";
    }
}

void PlatformGlContext::reset_control_bindings() {
    // The button count is written before the bindings. With no path, saved starts false and the
    // "for this run" message follows.
    six_button = false;
    const bool saving = !settings_path.empty();
    bool saved = saving && write_setting(settings_path, kControlsSection, kControlsKeyButtonCount, "3");
    for (std::size_t i = 0; i < kInputActionCount; ++i) {
        keyboard_binding_texts[i] = kDefaultKeyboardBindings[i];
        gamepad_binding_texts[i] = kDefaultGamepadBindings[i];
        // The mask is derived again from the default text, so texts, masks and parsed keys all
        // agree after the reset, even if writing fails.
        gamepad_masks[i] = gamepad_binding_mask(gamepad_binding_texts[i]);
        // Takes effect in memory before any write, so a failed save still leaves the defaults
        // active for this run.
        keyboard_bindings.set(i, keyboard_binding_texts[i]);
        if (!saving) {
            continue;
        }
        // A throw (out of memory) gives up the rest of this action only.
        try {
            if (!update_ini_value(settings_path, kKeyboardSection, kInputActionNames[i], keyboard_binding_texts[i])) {
                saved = false;
            }
            if (!update_ini_value(settings_path, kGamepadSection, kInputActionNames[i], gamepad_binding_texts[i])) {
                saved = false;
            }
        } catch (const std::exception&) {
            saved = false;
        }
    }
    status_message = saved ? "Controls restored to 3-button defaults and saved."
                           : "Controls restored to 3-button defaults for this run.";
}

void PlatformGlContext::toggle_controller_button_mode() {
    const bool was_six_button = six_button;
    // was_six_button is kept so that the A and B texts can be compared with the defaults of the
    // pad being left.
    six_button = !was_six_button;
    const bool saving = !settings_path.empty();
    // Without a path, saved is false from the start and the message says the change could not be
    // saved.
    bool saved = saving;
    for (const std::size_t action : {kInputActionA, kInputActionB}) {
        // A binding the user chose is theirs in either mode; only the old default follows the pad.
        if (keyboard_binding_texts[action] != keyboard_default(action, was_six_button)) {
            continue;
        }
        // Going from three to six buttons, an A text still equal to the three-button default
        // becomes the six-button A default. Going back reverses this.
        keyboard_binding_texts[action] = keyboard_default(action, six_button);
        keyboard_bindings.set(action, keyboard_binding_texts[action]);
        if (saving && !write_setting(settings_path, kKeyboardSection, kInputActionNames[action],
                                     keyboard_binding_texts[action])) {
            saved = false;
        }
    }
    // The button count is written last, after any A and B key changes.
    if (saving && !write_setting(settings_path, kControlsSection, kControlsKeyButtonCount, six_button ? "6" : "3")) {
        saved = false;
    }
    status_message = std::string(six_button ? "6-button mode active" : "3-button mode active") +
                     (saved ? " and saved." : "; could not save to INI.");
}

void PlatformGlContext::initialize_enhancement_target_profile() {
    if (settings_path.empty()) {
        return;
    }
    const char* path = settings_path.c_str();
    bool read_any = false;
    for (std::size_t i = 0; i < kEnhancementCount; ++i) {
        const char* section = kEnhancementTargetSections[i];
        // The sentinel separates an absent key from any real value, since no file holds it.
        const std::string mode = ini_value(path, section, kGraphicsKeyMode, kEnhancementSettingMissing);
        if (mode != kEnhancementSettingMissing) {
            // A mode text that does not parse is ignored: the mode keeps its value and its
            // explicit bit stays clear.
            if (const std::optional<Native3dEnhancementMode> value = enhancement_mode_value(mode)) {
                enhancement_mode(enhancement_modes, i) = *value;
                // Setting this bit stops sync_enhancement_target_settings from overwriting this
                // mode with the render config's value.
                explicit_enhancement_modes |= static_cast<std::uint8_t>(1u << i);
                read_any = true;
            }
        }
        // The class keys count only when the section has its "PlayerCar" key.
        if (ini_value(path, section, kGeometryClassKeys[0].key, kEnhancementSettingMissing) !=
            kEnhancementSettingMissing) {
            // Only the section's class bits are read; every other bit of the mask keeps the value
            // it had.
            read_class_bits(settings_path, section, kEnhancementSectionClassBits[i],
                            enhancement_mask(enhancement_targets, i));
            explicit_enhancement_targets |= static_cast<std::uint8_t>(1u << i);
            read_any = true;
        }
    }
    // The changed flag lets the driver take the file's values at its next take, and custom is
    // false because these values came from the file and not from a menu edit.
    if (read_any) {
        enhancement_changed = true;
        enhancement_custom = false;
    }
}

void PlatformGlContext::initialize_experimental_geometry_profile() {
    if (settings_path.empty()) {
        return;
    }
    const char* path = settings_path.c_str();
    bool read_mode = false;
    for (std::size_t i = 0; i < kExperimentalGeometryCount; ++i) {
        const char* section = kExperimentalGeometrySections[i];
        const std::string mode = ini_value(path, section, kGraphicsKeyMode, kGeometrySettingMissing);
        // A missing or unparsable Mode skips the whole section, including its class keys and
        // levels.
        if (mode == kGeometrySettingMissing) {
            continue;
        }
        const std::optional<std::uint8_t> value = geometry_mode_value(mode);
        if (!value) {
            continue;
        }
        set_experimental_mode_value(geometry_settings, i, *value);
        explicit_geometry_sections |= static_cast<std::uint8_t>(1u << i);
        read_mode = true;

        const DetailedFields fields = detailed_fields(geometry_settings, i);
        // Refinements 4 and 5 stop here after their mode, since they have no Detailed record.
        if (fields.mask == nullptr ||
            ini_value(path, section, kGeometryClassKeys[0].key, kGeometrySettingMissing) == kGeometrySettingMissing) {
            continue;
        }
        read_class_bits(settings_path, section, kExperimentalGeometrySectionClassBits[i], *fields.mask);
        const Native3dGeometrySectionLevels& levels = kExperimentalGeometryLevelKeys[i];
        for (std::size_t k = 0; k < levels.count; ++k) {
            std::uint8_t& level = *fields.levels[k];
            // The current level is passed as the fallback, so a missing key keeps the level
            // already held.
            level = ini_level(path, section, levels.keys[k].key, level, levels.keys[k].maximum);
        }
    }
    if (read_mode) {
        // A single valid section sets this, and it makes sync_experimental_geometry_settings skip
        // every geometry value, including values from sections the file left out.
        geometry_explicit = true;
        geometry_changed = true;
        geometry_custom = false;
    }
}

void PlatformGlContext::apply_graphics_profile(Native3dVisualPreset preset) {
    const auto row_index = static_cast<std::size_t>(preset);
    // Custom, or any value beyond the table, is rejected here before any state changes.
    if (row_index >= kNative3dVisualPresets.size()) {
        return;
    }
    const Native3dVisualPresetRow& row = kNative3dVisualPresets[row_index];

    // Masks go back to their default value; the preset row gives only the modes.
    enhancement_targets = Native3dEnhancementTargetSettings{};
    enhancement_modes = row.enhancement_modes;
    // 7 sets bits 0 to 2, marking all three enhancements as explicit so that later syncs leave
    // them alone.
    explicit_enhancement_targets = 7;
    explicit_enhancement_modes = 7;
    enhancement_changed = true;
    enhancement_custom = true;
    for (std::size_t i = 0; i < kEnhancementCount; ++i) {
        // Each call overwrites status_message, so the preset's line is set last below and is the
        // one shown.
        persist_enhancement_target_settings(i);
    }

    // Only the six top-level modes come from the row; the Detailed records keep their levels and
    // masks, and they are still written out by the persist call below.
    geometry_settings.smooth_geometry = row.smooth_geometry;
    geometry_settings.adaptive_tessellation = row.adaptive_tessellation;
    geometry_settings.curved_surfaces = row.curved_surfaces;
    geometry_settings.subdivision_surface = row.subdivision_surface;
    geometry_settings.surface_microdetail = row.surface_microdetail;
    geometry_settings.temporal_stability = row.temporal_stability;
    geometry_explicit = true;
    geometry_changed = true;
    geometry_custom = false;
    persist_all_experimental_geometry();

    // "Profile" is the driver's to write when it applies its half of the preset.
    visual_profile = static_cast<std::uint8_t>(preset);
    status_message = kPresetStatusLines[row_index];
}

void PlatformGlContext::change_enhancement_mode(std::uint64_t index, int direction) {
    // Bounds the index before enhancement_mode, which would otherwise map any larger index onto
    // dynamic_shadows.
    if (index >= kEnhancementCount || direction == 0) {
        return;
    }
    // Custom is a state of the settings file; the menu steps only between Off and On.
    Native3dEnhancementMode& mode = enhancement_mode(enhancement_modes, index);
    switch (mode) {
    case Native3dEnhancementMode::off: mode = Native3dEnhancementMode::on; break;
    case Native3dEnhancementMode::on: mode = Native3dEnhancementMode::off; break;
    // For example, Custom with direction -1 becomes Off, and with +1 becomes On.
    default: mode = direction > 0 ? Native3dEnhancementMode::on : Native3dEnhancementMode::off; break;
    }
    visual_profile = static_cast<std::uint8_t>(Native3dVisualPreset::custom);
    if (!settings_path.empty()) {
        // The result of this write is ignored; the persist call below sets the status that is
        // shown.
        write_setting(settings_path, kGraphicsSection, kGraphicsKeyProfile, "Custom");
    }
    enhancement_changed = true;
    enhancement_custom = false;
    // Marks the mode as explicit so the next sync does not overwrite the player's choice.
    explicit_enhancement_modes |= static_cast<std::uint8_t>(1u << index);
    persist_enhancement_target_settings(index);
}

void PlatformGlContext::mark_experimental_geometry_changed(std::uint64_t index) {
    geometry_explicit = true;
    geometry_changed = true;
    // Unlike a file load or a preset, a menu edit hands custom = true to the driver.
    geometry_custom = true;
    visual_profile = static_cast<std::uint8_t>(Native3dVisualPreset::custom);
    if (!settings_path.empty()) {
        write_setting(settings_path, kGraphicsSection, kGraphicsKeyProfile, "Custom");
    }
    persist_experimental_geometry(index);
}

void PlatformGlContext::persist_enhancement_target_settings(std::uint64_t index) {
    if (index >= kEnhancementCount) {
        return;
    }
    if (settings_path.empty()) {
        status_message = "Enhancement settings active for this run; TOLMO_CONFIG is not set.";
        return;
    }
    const char* section = kEnhancementTargetSections[index];
    // Both the mode write and the class-bit writes are attempted, even when the first fails.
    bool saved = write_setting(settings_path, section, kGraphicsKeyMode,
                               std::string(native3d_enhancement_mode_name(enhancement_mode(enhancement_modes, index))));
    if (!write_class_bits(settings_path, section, kEnhancementSectionClassBits[index],
                          enhancement_mask(enhancement_targets, index))) {
        saved = false;
    }
    status_message = saved ? "Enhancement mode/Custom scope saved to TOLMO.ini."
                           : "Enhancement setting changed, but TOLMO.ini could not be written.";
}

void PlatformGlContext::persist_experimental_geometry(std::uint64_t index) {
    if (index >= kExperimentalGeometryCount) {
        return;
    }
    if (settings_path.empty()) {
        status_message = "Geometry tuning active for this run; TOLMO_CONFIG is not set.";
        return;
    }
    const char* section = kExperimentalGeometrySections[index];
    // The mode is written for every section; the class keys and levels only for refinements with a
    // Detailed record.
    bool saved = write_setting(settings_path, section, kGraphicsKeyMode,
                               std::string(experimental_mode_name(geometry_settings, index)));
    const DetailedFields fields = detailed_fields(geometry_settings, index);
    if (fields.mask != nullptr) {
        if (!write_class_bits(settings_path, section, kExperimentalGeometrySectionClassBits[index], *fields.mask)) {
            saved = false;
        }
        const Native3dGeometrySectionLevels& levels = kExperimentalGeometryLevelKeys[index];
        for (std::size_t k = 0; k < levels.count; ++k) {
            // Levels are written as decimal text.
            if (!write_setting(settings_path, section, levels.keys[k].key, std::to_string(*fields.levels[k]))) {
                saved = false;
            }
        }
    }
    status_message = saved ? "Presentation tuning saved to TOLMO.ini."
                           : "Presentation tuning active, but TOLMO.ini could not be written.";
}

void PlatformGlContext::persist_all_experimental_geometry() {
    for (std::size_t i = 0; i < kExperimentalGeometryCount; ++i) {
        // status_message ends up holding the report of the last section only.
        persist_experimental_geometry(i);
    }
}

void PlatformGlContext::sync_enhancement_target_settings(const Native3dNativeRenderConfig& config) {
    // The aggregate order must follow the helpers' index order: 0 lighting, 1 reflections, 2
    // shadows.
    Native3dEnhancementTargetSettings targets{config.enhanced_lighting_targets, config.environment_reflection_targets,
                                              config.dynamic_shadow_targets};
    Native3dEnhancementModeSettings modes{config.enhanced_lighting, config.environment_reflections,
                                          config.dynamic_shadows};
    for (std::size_t i = 0; i < kEnhancementCount; ++i) {
        // Bits are tested one by one, so enhancements the file or the user set keep their values
        // while the others follow the render config.
        if ((explicit_enhancement_targets & (1u << i)) == 0) {
            enhancement_mask(enhancement_targets, i) = enhancement_mask(targets, i);
        }
        if ((explicit_enhancement_modes & (1u << i)) == 0) {
            enhancement_mode(enhancement_modes, i) = enhancement_mode(modes, i);
        }
    }
}

void PlatformGlContext::sync_experimental_geometry_settings(const Native3dNativeRenderConfig& config) {
    // This is all or nothing: once any geometry value is explicit, none is copied.
    if (geometry_explicit) {
        return;
    }
    geometry_settings.smooth_geometry = config.smooth_geometry;
    geometry_settings.adaptive_tessellation = config.adaptive_tessellation;
    geometry_settings.curved_surfaces = config.curved_surfaces;
    geometry_settings.subdivision_surface = config.subdivision_surface;
    geometry_settings.surface_microdetail = config.surface_microdetail;
    geometry_settings.temporal_stability = config.temporal_stability;
    geometry_settings.smooth_geometry_detailed = config.smooth_geometry_detailed;
    geometry_settings.adaptive_tessellation_detailed = config.adaptive_tessellation_detailed;
    geometry_settings.curved_surfaces_detailed = config.curved_surfaces_detailed;
    geometry_settings.subdivision_surface_detailed = config.subdivision_surface_detailed;
}

bool PlatformGlContext::take_enhancement_target_settings(Native3dEnhancementTargetSettings& targets,
                                                         Native3dEnhancementModeSettings& modes, bool& custom,
                                                         std::uint8_t& explicit_modes) {
    // Clearing changed and custom after the copy hands each change over once. The explicit bits
    // are kept, so later syncs still leave those values alone.
    if (!enhancement_changed) {
        return false;
    }
    targets = enhancement_targets;
    modes = enhancement_modes;
    custom = enhancement_custom;
    explicit_modes = explicit_enhancement_modes;
    enhancement_changed = false;
    enhancement_custom = false;
    return true;
}

bool PlatformGlContext::take_experimental_geometry_settings(Native3dExperimentalGeometrySettings& settings,
                                                            bool& custom, std::uint8_t& explicit_sections,
                                                            bool& explicit_values) {
    // Same handoff as for enhancements; geometry_explicit is reported but not cleared.
    if (!geometry_changed) {
        return false;
    }
    settings = geometry_settings;
    custom = geometry_custom;
    explicit_sections = explicit_geometry_sections;
    explicit_values = geometry_explicit;
    geometry_changed = false;
    geometry_custom = false;
    return true;
}

}  // namespace tolmo
