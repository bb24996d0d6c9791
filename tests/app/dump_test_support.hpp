#pragma once

// Helpers of the tests of the diagnostic dumps: a fresh folder of the build's test output and the
// message of a failing call.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace tolmo_test {

// An empty folder app/`name` of the build's test output, for one test's files.
inline std::filesystem::path fresh_output_dir(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "app" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The message of the std::runtime_error that `action` throws, "no error" when it returns.
inline std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace tolmo_test
