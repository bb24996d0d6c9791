// The driver's own functions are local to its translation unit; the unit is compiled in here with its
// entry point renamed so that the provenance reading can be driven directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#define main tolmo_driver_main_under_test
#include "app/main.cpp"
#undef main

#include "program_runner.hpp"

namespace {

const std::string kDigestA(64, 'a');
const std::string kDigestB = "0123456789ABCDEFabcdef0123456789abcdef0123456789abcdef0123456789";

class BuildProvenance : public ::testing::Test {
protected:
    void SetUp() override {
        std::strcpy(g_tolmo_crash_executable_sha256, "unknown");
        std::strcpy(g_tolmo_crash_source_sha256, "unknown");
    }

    // Writes the provenance file beside a pretend executable in `dir` and reads it back.
    void read_with(const std::string& dir, const std::string& json) {
        std::ofstream(dir + "/.tolmo-build-provenance.json", std::ios::binary) << json;
        tolmo_read_build_provenance(dir + "/tolmo-native");
    }

    tolmo_test::TempDir dir_;
};

TEST_F(BuildProvenance, TakesBothDigests) {
    read_with(dir_.path(), "{\n  \"executable_sha256\": \"" + kDigestA + "\",\n  \"source_sha256\":\"" + kDigestB +
                               "\",\n  \"other\": 1\n}\n");
    EXPECT_STREQ(g_tolmo_crash_executable_sha256, kDigestA.c_str());
    EXPECT_STREQ(g_tolmo_crash_source_sha256, kDigestB.c_str());
}

TEST_F(BuildProvenance, OnlyValuesOfSixtyFourCharactersAreTaken) {
    const std::string bad_values[] = {std::string(63, 'a'), std::string(65, 'a'), ""};
    for (const auto& bad : bad_values) {
        SetUp();
        read_with(dir_.path(), "{\"executable_sha256\":\"" + bad + "\",\"source_sha256\":\"" + kDigestA + "\"}");
        EXPECT_STREQ(g_tolmo_crash_executable_sha256, "unknown") << bad;
        EXPECT_STREQ(g_tolmo_crash_source_sha256, kDigestA.c_str()) << bad;
    }
    SetUp();
    read_with(dir_.path(), "{\"source_sha256\":\"" + kDigestB + "\"}");
    EXPECT_STREQ(g_tolmo_crash_executable_sha256, "unknown");
    EXPECT_STREQ(g_tolmo_crash_source_sha256, kDigestB.c_str());
}

// Only the length counts, not what the characters are: 64 of anything is copied as it stands, and a
// value scanned up to a quote after a backslash keeps the backslash as its last character.
TEST_F(BuildProvenance, CharactersOfASixtyFourCharacterValueAreNotTested) {
    const std::string odd = std::string(63, 'a') + "g";
    const std::string blanks = "not a digest at all, but exactly sixty-four characters long ....";
    ASSERT_EQ(blanks.size(), 64u);
    read_with(dir_.path(), "{\"executable_sha256\":\"" + odd + "\",\"source_sha256\":\"" + blanks + "\"}");
    EXPECT_STREQ(g_tolmo_crash_executable_sha256, odd.c_str());
    EXPECT_STREQ(g_tolmo_crash_source_sha256, blanks.c_str());

    SetUp();
    const std::string escaped = std::string(63, 'b') + "\\\"tail";
    read_with(dir_.path(), "{\"executable_sha256\":\"" + escaped + "\"}");
    EXPECT_STREQ(g_tolmo_crash_executable_sha256, (std::string(63, 'b') + "\\").c_str());
}

TEST_F(BuildProvenance, MissingOrMalformedFileLeavesUnknown) {
    tolmo_read_build_provenance(dir_.file("tolmo-native"));
    read_with(dir_.path(), "not json at all \"executable_sha256");
    tolmo_read_build_provenance("");
    tolmo_read_build_provenance("/");
    EXPECT_STREQ(g_tolmo_crash_executable_sha256, "unknown");
    EXPECT_STREQ(g_tolmo_crash_source_sha256, "unknown");
}

TEST_F(BuildProvenance, ExecutablePathsOf260CharactersOrMoreSkipTheFile) {
    // Directory chosen so that dir + "/tolmo-native" is exactly 259, then 260 characters long.
    const std::string suffix = "/tolmo-native";
    for (const std::size_t total : {259u, 260u}) {
        SetUp();
        std::string nested = dir_.path() + "/";
        nested += std::string(total - nested.size() - suffix.size(), 'd');
        ASSERT_EQ(nested.size() + suffix.size(), total);
        std::filesystem::create_directories(nested);
        read_with(nested, "{\"executable_sha256\":\"" + kDigestA + "\"}");
        EXPECT_STREQ(g_tolmo_crash_executable_sha256, total == 259 ? kDigestA.c_str() : "unknown") << total;
    }
}

TEST(JsonStringField, ScansForTheFirstQuotedValueAfterTheMember) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"a":"x"})", "x"},
        {R"({"a" :  "with blanks" })", "with blanks"},
        {R"({"b":"1","a":"2"})", "2"},
        {R"({"a":"abc\"def"})", "abc\\"},  // no escapes: the backslash stays, the quote ends the value
        {R"({"a":""})", ""},
        {R"({"a":5})", ""},
        {R"({"a":5,"b":"later"})", "b"},  // a minimal scanner: it takes whatever is quoted next
        {R"({"A":"x"})", ""},
        {R"({"a")", ""},
        {R"({"a":"unterminated)", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tolmo_json_string_field(c.text, "a"), c.expected) << c.text;
}

}  // namespace
