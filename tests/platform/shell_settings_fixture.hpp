#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tolmo::testing {

// A private folder for TOLMO.ini and a clean TOLMO_CONFIG: tests that construct the shell choose
// the variable themselves, whatever the environment that runs them holds.
class ShellSettingsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolmo-shell-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "TOLMO.ini").string();
        ::unsetenv("TOLMO_CONFIG");
    }
    void TearDown() override {
        ::unsetenv("TOLMO_CONFIG");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Points TOLMO_CONFIG at the test's TOLMO.ini.
    void use_settings_file() const { ::setenv("TOLMO_CONFIG", path_.c_str(), 1); }
    // Points TOLMO_CONFIG into a folder that does not exist, so that every write fails.
    void use_unwritable_settings_file() const {
        ::setenv("TOLMO_CONFIG", (dir_ / "missing" / "TOLMO.ini").string().c_str(), 1);
    }

    void write(const std::string& contents) const { write_file(path_, contents); }
    std::string read() const { return read_file(path_); }
    bool settings_file_exists() const { return std::filesystem::exists(path_); }

    static void write_file(const std::string& path, const std::string& contents) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << contents;
    }
    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A settings file kept beside the tests (tests/platform/ini/).
    static std::string ini_fixture(const std::string& name) {
        const std::string path = std::string(TOLMO_SOURCE_DIR) + "/tests/platform/ini/" + name;
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
        return read_file(path);
    }
    // The same lines with CR LF line ends, as a file saved on Windows holds them.
    static std::string with_crlf(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\n') {
                out += '\r';
            }
            out += c;
        }
        return out;
    }

    std::filesystem::path dir_;
    std::string path_;
};

}  // namespace tolmo::testing
