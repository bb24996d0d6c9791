#pragma once

// The driver's own access to the settings file: the graphics values it owns, saved in the section
// "graphics", and the controller button count it needs before the platform shell exists. Every
// operation reads TOLMO_CONFIG afresh; unset or empty means there is no settings file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graphics/graphics_settings.hpp"
#include "graphics/native3d_modes.hpp"
#include "graphics/visibility_modes.hpp"

// Bits of FrontendSavedGraphics::ini_given_mask: which keys gave a value.
inline constexpr std::uint16_t kSavedGraphicsRenderer = 0x01;
inline constexpr std::uint16_t kSavedGraphicsDrawDistance = 0x02;
inline constexpr std::uint16_t kSavedGraphicsAspect = 0x04;
inline constexpr std::uint16_t kSavedGraphicsAntiAliasing = 0x08;
inline constexpr std::uint16_t kSavedGraphicsDistantCarDetail = 0x10;
inline constexpr std::uint16_t kSavedGraphicsAdaptive2dFilter = 0x20;
inline constexpr std::uint16_t kSavedGraphicsAoPreset = 0x40;
inline constexpr std::uint16_t kSavedGraphicsProfile = 0x80;

struct FrontendSavedGraphics {
    std::optional<tolmo::Native3dRendererMode> renderer;
    std::optional<tolmo::WorldVisibilityMode> draw_distance;
    std::optional<tolmo::Native3dAspectMode> aspect;
    std::optional<tolmo::Native3dAaMode> aa_mode;
    std::optional<tolmo::OpponentDetailLevel> distant_car_detail;
    bool car_detail_follows_draw_distance = false;
    std::optional<bool> adaptive_2d_filter;
    std::optional<std::uint8_t> ao_preset;  // 0 Off, 1 Classic, 2 GTAO Quality, 3 GTAO Performance
    std::string profile;
    std::uint16_t ini_given_mask = 0;
};

// The value of TOLMO_CONFIG, or "" when unset.
std::string frontend_settings_path();

std::string frontend_ascii_trim(std::string text);
std::string frontend_ascii_upper(std::string text);
// The trimmed value of the first matching key line (possibly empty); nothing when there is none.
std::optional<std::string> frontend_ini_value(const char* path, const char* section, const char* key);
// A boolean of the section "graphics" ("1", "ON", "YES", "TRUE" / "0", "OFF", "NO", "FALSE", any
// case); nothing for no value or any other text.
std::optional<bool> frontend_ini_bool(const char* path, const char* key);
// Sets key=value in the section. The caller does not learn whether the file was written.
void frontend_update_ini_value(const std::string& path, const std::string& section, const std::string& key,
                               const std::string& value);

// The saved graphics values; everything absent without a settings file. Values the driver does not
// know are left absent.
FrontendSavedGraphics load_frontend_saved_graphics();

// Writes one key of "graphics" when there is a settings file. Failures are not reported: the change
// holds for the run either way.
void persist_frontend_graphics_setting(std::string_view key, std::string_view value);

// Whether the saved "ButtonCount" of "controls" selects the six-button pad; only "6" does.
bool frontend_six_button_pad();
