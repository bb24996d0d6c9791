/*
 * Locates the executable's folder, the settings file and the one cartridge image for the launch
 * without arguments, and builds that launch's argument list. default_product_executable_dir
 * supplies the folder that point_settings_file_beside and find_product_rom_in both use. Unless
 * TOLMO_ROM is set, find_product_rom_in scans that folder and its "rom" subfolder through
 * collect_product_rom_candidates. TOLMO_CONFIG is set only when it is unset or empty, and a set
 * TOLMO_ROM replaces the search.
 */
#include "app/product_launch.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tolmo {

namespace fs = std::filesystem;

fs::path default_product_executable_dir(const char* program_name) {
    std::string buffer(32768, '\0');
    // readlink adds no terminating null and returns how many bytes it wrote. A result that fills
    // the whole buffer may have been cut short, so only a shorter one is trusted.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length > 0 && static_cast<std::size_t>(length) < buffer.size()) {
        buffer.resize(static_cast<std::size_t>(length));
        return fs::path(buffer).parent_path();
    }
    std::error_code error;
    // A bare name such as "tolmo-native" becomes the current folder joined with the name, so its
    // parent is the current folder.
    const fs::path absolute = fs::absolute(fs::path(program_name != nullptr ? program_name : ""), error);
    // When neither the link nor the name gives a path, the current folder is used, and an empty
    // path when that fails too.
    if (error || absolute.empty()) {
        const fs::path current = fs::current_path(error);
        return error ? fs::path() : current;
    }
    return absolute.parent_path();
}

void point_settings_file_beside(const fs::path& executable_dir) {
    const char* chosen = std::getenv("TOLMO_CONFIG");
    // An existing non-empty choice is left alone, so the overwrite flag below only ever replaces
    // an empty value.
    if (chosen != nullptr && chosen[0] != '\0') return;
    ::setenv("TOLMO_CONFIG", (executable_dir / "TOLMO.ini").string().c_str(), 1);
}

void collect_product_rom_candidates(std::vector<fs::path>& candidates, const fs::path& dir) {
    std::error_code error;
    if (!fs::is_directory(dir, error)) return;
    fs::directory_iterator it(dir, error);
    // Any error while opening or advancing the listing ends the loop and keeps the entries already
    // added.
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        const fs::directory_entry& entry = *it;
        std::error_code type_error;
        // symlink_status describes the entry itself, so a link shows up as a link and is resolved
        // below with fs::status. A link to a folder, or a broken link, is then not regular.
        const fs::file_type listed = entry.symlink_status(type_error).type();
        bool regular = false;
        if (!type_error && listed == fs::file_type::regular) {
            regular = true;
        } else if (type_error || listed == fs::file_type::symlink || listed == fs::file_type::unknown ||
                   listed == fs::file_type::none) {
            std::error_code status_error;
            const fs::file_status followed = fs::status(entry.path(), status_error);
            regular = !status_error && followed.type() == fs::file_type::regular;
        }
        if (!regular) continue;
        std::string extension = entry.path().extension().string();
        for (char& c : extension) {
            // Lower-casing ASCII letters lets ".32X" and ".BIN" match too.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (extension == ".32x" || extension == ".bin") candidates.push_back(entry.path());
    }
}

fs::path find_product_rom_in(const fs::path& executable_dir) {
    const char* chosen = std::getenv("TOLMO_ROM");
    if (chosen != nullptr && chosen[0] != '\0') {
        std::error_code error;
        // The named file must be a regular file, with links followed. An error while checking
        // counts as missing.
        if (fs::is_regular_file(fs::path(chosen), error)) return fs::path(chosen);
        throw std::runtime_error(std::string("TOLMO_ROM points to a missing ROM: ") + chosen);
    }
    std::vector<fs::path> candidates;
    collect_product_rom_candidates(candidates, executable_dir);
    // Both folders feed one list, so an image in each of them counts as two and fails below.
    collect_product_rom_candidates(candidates, executable_dir / "rom");
    if (candidates.empty()) {
        throw std::runtime_error(
            "no ROM found beside the executable; place one .32x/.bin beside tolmo-native (or in a rom subdirectory), "
            "then launch it again");
    }
    if (candidates.size() > 1) {
        throw std::runtime_error(
            "multiple ROM files found beside the executable; keep only the supported ROM there or launch with: "
            "tolmo-native boot-stream --rom FILE ...");
    }
    // With exactly one candidate, the order of the directory listing does not matter.
    return candidates.front();
}

fs::path find_default_product_rom(const char* program_name) {
    return find_product_rom_in(default_product_executable_dir(program_name));
}

std::vector<std::string> product_launch_arguments(const char* program_name, const fs::path& rom) {
    return {
        program_name != nullptr ? program_name : "tolmo-native",
        "boot-stream",
        "--rom",
        rom.string(),
        "--instruction-cap",
        "8000000",
        "--renderer",
        "native-gpu",
        "--native3d-backend",
        "opengl",
        "--draw-distance",
        "balanced",
        "--native3d-resolution",
        "1080p",
        "--native3d-aa",
        "smaa",
        "--native3d-aspect",
        "16:9",
        "--qz2d-filter",
        "on",
        "--native3d-player-subpixel-detail",
        "on",
        "--enhanced-lighting",
        "on",
        "--environment-reflections",
        "off",
        "--dynamic-shadows",
        "on",
        "--ao-preset",
        "performance",
        "--smooth-geometry",
        "conservative",
        "--curved-surfaces",
        "off",
        "--adaptive-tessellation",
        "off",
        "--subdivision-surface",
        "off",
        "--surface-microdetail",
        "conservative",
        "--temporal-stability",
        "conservative",
        "--standalone-present",
    };
}

}  // namespace tolmo
