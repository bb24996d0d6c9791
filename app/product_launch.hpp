#pragma once

// The product launch: the program started without arguments runs the game in its window with the
// recommended graphics. It points the settings file at TOLMO.ini beside the executable unless the
// user chose another, finds the one cartridge image beside the executable (or in its "rom" folder, or
// at TOLMO_ROM) and hands boot-stream a built-in argument list that selects the window.

#include <filesystem>
#include <string>
#include <vector>

namespace tolmo {

// The folder of the running executable; else that of `program_name` (null: none) made absolute; else
// the current folder.
std::filesystem::path default_product_executable_dir(const char* program_name);

// Sets TOLMO_CONFIG to TOLMO.ini in `executable_dir` when it is unset or empty; a chosen file stays.
void point_settings_file_beside(const std::filesystem::path& executable_dir);

// The cartridge image to launch: TOLMO_ROM when set and not empty (it must name a regular file), else
// the one image file (".32x" or ".bin", any case) in `executable_dir` and its "rom" folder. Fails with
// the launch's messages.
std::filesystem::path find_product_rom_in(const std::filesystem::path& executable_dir);

// find_product_rom_in for the executable's own folder.
std::filesystem::path find_default_product_rom(const char* program_name);

// The image files of one folder (not its subfolders) added to `candidates`: regular files, links
// followed, whose extension is ".32x" or ".bin" in any case. A missing folder adds nothing; an error
// while listing keeps what was found before it.
void collect_product_rom_candidates(std::vector<std::filesystem::path>& candidates, const std::filesystem::path& dir);

// The 43 arguments of the launch's boot-stream run, the program name first ("tolmo-native" when the
// system passed none).
std::vector<std::string> product_launch_arguments(const char* program_name, const std::filesystem::path& rom);

}  // namespace tolmo
