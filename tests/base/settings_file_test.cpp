/*
 * Tests the INI settings helpers: ASCII trimming and upper-casing, ini_value with its bool and
 * level readers, and update_ini_value, which rewrites a single key. A fixture gives each test a
 * fresh directory that holds the settings path and removes it afterwards. Its helpers write and
 * read the exact file bytes and list the directory, so a case can check both the resulting
 * contents and that no temporary file was left beside the settings file.
 */
#include "base/settings_file.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tolmo {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp creates the directory and overwrites the trailing XXXXXX in place, so the
        // pattern string becomes the real path. A null return stops the test in SetUp.
        std::string pattern = (fs::temp_directory_path() / "tolmo-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "TOLMO.ini").string();
    }
    void TearDown() override {
        // Errors are ignored so that a test which replaced the file with a directory or a link
        // still tears down.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void write(const std::string& contents) const {
        // Binary mode and truncation make the file hold exactly the given bytes, CR LF endings
        // included.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << contents;
    }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Lists names only, in directory order, which is unspecified. A test that expects more than
    // one name sorts them first.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    fs::path dir_;
    std::string path_;
};

TEST(SettingsTextTest, TrimAndUpperTouchOnlyTheirBytes) {
    EXPECT_EQ(ascii_trim(" \t\r\n a b \n\r\t "), "a b");
    // Only space, tab, CR and LF are trimmed. Vertical tab and form feed stay at both ends.
    EXPECT_EQ(ascii_trim("\v x \f"), "\v x \f");
    EXPECT_EQ(ascii_trim(" \t\r\n"), "");
    EXPECT_EQ(ascii_upper("abz AZ 09 [_]"), "ABZ AZ 09 [_]");
    // Bytes above 0x7F are no letters here, whatever the locale says.
    EXPECT_EQ(ascii_upper("\xE9\xFF\x80"), "\xE9\xFF\x80");
    EXPECT_STREQ(on_off(true), "ON");
    EXPECT_STREQ(on_off(false), "OFF");
}

// One lookup: the file contents, the section and key asked for, and the string ini_value must
// return.
struct ReadCase {
    const char* name;
    const char* contents;
    const char* section;
    const char* key;
    const char* expected;  // "<fallback>" when the fallback comes back
};

TEST_F(SettingsFileTest, ReadsTheFirstMatchingKeyOfTheSection) {
    // Together these fix the lookup rules. Section and key match regardless of case and
    // surrounding blanks. The value is trimmed but keeps later '=' and ';'. Every occurrence of a
    // section is searched and the first match wins. A header with trailing text is not a header,
    // so the lines under it stay in the previous section. Lines before any header belong to no
    // section, and only lines starting with ';' or '#' after blanks are comments.
    const ReadCase cases[] = {
        {"exact", "[graphics]\nFullscreen=ON\n", "graphics", "Fullscreen", "ON"},
        {"any case and blanks", "[  GraPhics ]\n  fullscreen  =  off  \n", "GRAPHICS", "FULLSCREEN", "off"},
        {"section asked in lower case", "[Graphics]\nKey=v\n", "graphics", "key", "v"},
        {"empty value is a value", "[g]\nK=\n", "g", "K", ""},
        {"value keeps further equals", "[g]\nK = a=b = c\n", "g", "K", "a=b = c"},
        {"semicolon belongs to the value", "[g]\nK=1 ; note\n", "g", "K", "1 ; note"},
        {"vertical tab is not trimmed", "[g]\nK=\v1\v\n", "g", "K", "\v1\v"},
        {"first duplicate wins", "[g]\nK=1\nK=2\n", "g", "K", "1"},
        {"section occurring twice", "[g]\nA=1\n[h]\nK=9\n[g]\nK=2\n", "g", "K", "2"},
        {"other section", "[h]\nK=1\n", "g", "K", "<fallback>"},
        {"header with trailing comment is no header", "[g]\n[h] ; note\nK=1\n", "g", "K", "1"},
        {"key above the first header", "K=1\n[g]\nA=1\n", "g", "K", "<fallback>"},
        {"comment lines", "[g]\n; K=1\n# K=2\n  ;K=3\n", "g", "K", "<fallback>"},
        {"other lines ignored", "[g]\njunk line\n[\nK=4\n", "g", "K", "4"},
        {"empty brackets open an unnamed section", "[g]\n[]\nK=4\n", "", "K", "4"},
        {"CR LF line ends", "[g]\r\nA=1\r\nK=two\r\n", "g", "K", "two"},
        {"last line without line end", "[g]\nK=end", "g", "K", "end"},
        {"empty file", "", "g", "K", "<fallback>"},
    };
    // The same file is overwritten for each case, so no case sees another's contents.
    for (const ReadCase& c : cases) {
        write(c.contents);
        EXPECT_EQ(ini_value(path_.c_str(), c.section, c.key, "<fallback>"), c.expected) << c.name;
    }
}

TEST_F(SettingsFileTest, ReadersGiveFallbacksWithoutAFile) {
    // A null path, an empty path and a path never written all count as no file. The last check
    // shows that reading never creates it.
    for (const char* path : {static_cast<const char*>(nullptr), "", path_.c_str()}) {
        EXPECT_EQ(ini_value(path, "g", "K", "fb"), "fb");
        // A null fallback comes back as an empty string.
        EXPECT_EQ(ini_value(path, "g", "K", nullptr), "");
        EXPECT_TRUE(ini_bool(path, "g", "K", true));
        EXPECT_FALSE(ini_bool(path, "g", "K", false));
        EXPECT_EQ(ini_level(path, "g", "K", 3, 5), 3);
    }
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SettingsFileTest, BooleanWords) {
    struct Case {
        const char* value;
        std::optional<bool> expected;  // nullopt: the fallback
    };
    // Recognized words match in any case: 1, on, yes and true, or 0, off, no and false. Anything
    // else, including inner blanks or a trailing ';', yields the fallback.
    const Case cases[] = {
        {"1", true},    {"ON", true}, {"On", true},    {"yes", true},  {"YeS", true}, {"TRUE", true},
        {"true", true}, {"0", false}, {"off", false},  {"OFF", false}, {"no", false}, {"False", false},
        {"2", {}},      {"", {}},     {"enabled", {}}, {"o n", {}},    {"on;", {}},
    };
    for (const Case& c : cases) {
        write(std::string("[g]\nK=") + c.value + "\n");
        // Both fallbacks are tried, so a recognized word is shown to ignore the fallback and an
        // unknown one to return it.
        for (const bool fallback : {false, true}) {
            EXPECT_EQ(ini_bool(path_.c_str(), "g", "K", fallback), c.expected.value_or(fallback))
                << c.value << " fallback " << fallback;
        }
    }
}

TEST_F(SettingsFileTest, LevelsReadLikeStrtoulAndClamp) {
    struct Case {
        const char* value;
        int expected;  // -1: the fallback
    };
    // Parsing follows strtoul. Leading whitespace such as a vertical tab and a sign are accepted,
    // and trailing text after the digits is dropped. A minus negates modulo 2^32, so "-2" becomes
    // 4294967294 and clamps to 5, while "-4294967295" becomes 1. Zero is raised to 1. No digits,
    // or a magnitude above 4294967295, gives the fallback.
    const Case cases[] = {
        {"0", 1},
        {"3x", 3},
        {"7", 5},
        {"-2", 5},
        {"abc", -1},
        {"", -1},
        {"99999999999", -1},
        {"+4", 4},
        {"4294967295", 5},
        {"4294967296", -1},
        {"-0", 1},
        {"\v2", 2},
        {"- 2", -1},
        {"x3", -1},
        {"5", 5},
        {"-4294967295", 1},
        {"00000000000000000000004", 4},
    };
    for (const Case& c : cases) {
        write(std::string("[g]\nK=") + c.value + "\n");
        const int fallback = 2;
        // The result is clamped to the range 1 to the given maximum of 5.
        EXPECT_EQ(ini_level(path_.c_str(), "g", "K", fallback, 5), c.expected < 0 ? fallback : c.expected) << c.value;
    }
}

// One update: the file before it (or no file), the key to set, and the exact bytes expected
// afterwards.
struct UpdateCase {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file yet
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

TEST_F(SettingsFileTest, UpdatesKeepEveryOtherLine) {
    // The rewrite rules. A missing section is appended after a single blank line, with none added
    // in an empty file. A missing key goes just before the header that follows its section's first
    // occurrence, or at the end of the file, after any blank or comment lines. A found key's whole
    // line becomes key=value in the caller's spelling. Every line is written back with LF endings,
    // and all other bytes are kept.
    const UpdateCase cases[] = {
        {"no file yet", std::nullopt, "graphics", "Fullscreen", "ON", "[graphics]\nFullscreen=ON\n"},
        {"new section after a last line without end", "[controls]\nButtonCount=3", "keyboard", "Up", "UP|W",
         "[controls]\nButtonCount=3\n\n[keyboard]\nUp=UP|W\n"},
        {"new section after a blank last line", "[controls]\nButtonCount=3\n\n", "keyboard", "Up", "UP|W",
         "[controls]\nButtonCount=3\n\n[keyboard]\nUp=UP|W\n"},
        {"new section in an empty file", "", "g", "K", "1", "[g]\nK=1\n"},
        {"new key before the next header", "[graphics]\nA=1\n\n; note\n[keyboard]\nUp=W\n", "graphics", "B", "2",
         "[graphics]\nA=1\n\n; note\nB=2\n[keyboard]\nUp=W\n"},
        {"new key at the end", "[keyboard]\nUp=W\n[graphics]\nA=1\n\n", "graphics", "B", "2",
         "[keyboard]\nUp=W\n[graphics]\nA=1\n\nB=2\n"},
        {"replaced line takes the caller's spelling", "[  GraPhics ]\n  fullscreen  =  off  \n", "GRAPHICS",
         "Fullscreen", "ON", "[  GraPhics ]\nFullscreen=ON\n"},
        {"first duplicate only", "[g]\nK=1\nK=2\n", "g", "K", "3", "[g]\nK=3\nK=2\n"},
        {"new key ends the first occurrence", "[g]\nA=1\n[h]\nX=1\n[g]\nB=2\n", "g", "C", "3",
         "[g]\nA=1\nC=3\n[h]\nX=1\n[g]\nB=2\n"},
        {"key in the second occurrence", "[g]\nA=1\n[h]\nX=1\n[g]\nB=2\n", "g", "B", "9",
         "[g]\nA=1\n[h]\nX=1\n[g]\nB=9\n"},
        {"header with comment is no header", "[g]\nA=1\n[h] ; c\nB=1\n", "g", "B", "2", "[g]\nA=1\n[h] ; c\nB=2\n"},
        {"key above the first header is left alone", "K=1\n[g]\nA=1\n", "g", "K", "2", "K=1\n[g]\nA=1\nK=2\n"},
        {"commented key is no match", "[g]\n; K=1\n", "g", "K", "2", "[g]\n; K=1\nK=2\n"},
        {"CR LF rewritten in order", "[g]\r\nA=1\r\nK=old\r\n[h]\r\nB=2\r\n", "g", "K", "new",
         "[g]\nA=1\nK=new\n[h]\nB=2\n"},
        {"last line gains its end", "[g]\nA=1", "g", "B", "2", "[g]\nA=1\nB=2\n"},
        {"bytes, indentation and odd lines kept", "\xEF\xBB\xBF; top\n  [g]  \n\tx = 1 \njunk\n\xE9=\xFF\n", "g", "y",
         "a=b", "\xEF\xBB\xBF; top\n  [g]  \n\tx = 1 \njunk\n\xE9=\xFF\ny=a=b\n"},
        {"same value still rewrites", "[g]\r\nK=1", "g", "K", "1", "[g]\nK=1\n"},
    };
    // The file is removed first so that a case with no prior contents really starts without a
    // file.
    for (const UpdateCase& c : cases) {
        std::error_code ignored;
        fs::remove(path_, ignored);
        if (c.before) {
            write(*c.before);
        }
        EXPECT_TRUE(update_ini_value(path_, c.section, c.key, c.value)) << c.name;
        EXPECT_EQ(read(), c.after) << c.name;
        // Only the settings file remains, so no temporary from the rewrite is left over.
        EXPECT_EQ(entries(), std::vector<std::string>{"TOLMO.ini"}) << c.name;
    }
}

TEST_F(SettingsFileTest, WrittenValuesReadBack) {
    // on_off(true) writes ON, which ini_bool reads back as true. A dotted section name is matched
    // as a plain name.
    ASSERT_TRUE(update_ini_value(path_, "graphics", "Fullscreen", on_off(true)));
    ASSERT_TRUE(update_ini_value(path_, "graphics.smooth_geometry", "HardEdgeLevel", "4"));
    ASSERT_TRUE(update_ini_value(path_, "graphics", "Profile", "Custom"));
    EXPECT_TRUE(ini_bool(path_.c_str(), "graphics", "Fullscreen", false));
    EXPECT_EQ(ini_level(path_.c_str(), "graphics.smooth_geometry", "HardEdgeLevel", 1, 5), 4);
    EXPECT_EQ(ini_value(path_.c_str(), "graphics", "Profile", ""), "Custom");
    // The blank line that closes the section stays before the added key.
    EXPECT_EQ(read(), "[graphics]\nFullscreen=ON\n\nProfile=Custom\n[graphics.smooth_geometry]\nHardEdgeLevel=4\n");
}

TEST_F(SettingsFileTest, EmptyPathWritesNothing) {
    // An empty path is refused, and nothing is created in the directory.
    EXPECT_FALSE(update_ini_value("", "g", "K", "1"));
    EXPECT_TRUE(entries().empty());
}

// A write that fails half-way must leave the previous file whole and no temporary behind.
TEST_F(SettingsFileTest, FailedWriteKeepsThePreviousFile) {
    // Forty keys push the file past 512 bytes, well above the 256-byte limit set below, so writing
    // the new contents must hit the limit.
    std::string before = "[controls]\nButtonCount=6\n\n[keyboard]\n";
    for (int i = 0; i < 40; ++i) {
        before += "Key" + std::to_string(i) + "=VALUE" + std::to_string(i) + "\n";
    }
    write(before);
    ASSERT_GT(before.size(), 512u);

    // A file-size limit makes the write of the new contents fail with EFBIG; it binds root too.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {};
    struct sigaction previous {};
    // Exceeding the limit would otherwise raise SIGXFSZ and end the process. Ignoring the signal
    // turns the overflow into a failed write.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit small = saved;
    small.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = update_ini_value(path_, "keyboard", "Up", "UP|W");
    // The limit and the handler are restored right after the call, before the checks below can end
    // the test.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);

    EXPECT_FALSE(written);
    // The old bytes survive intact and only the settings file remains after the failure.
    EXPECT_EQ(read(), before);
    EXPECT_EQ(entries(), std::vector<std::string>{"TOLMO.ini"});
}

// A writer of an earlier process with the same id may have crashed and left its temporary behind.
TEST_F(SettingsFileTest, StaleTemporaryWithThisProcessIdIsLeftAlone) {
    write("[g]\nK=0\n");
    // A file named like a temporary of this process, with counter 0, must be neither reused nor
    // removed by the rewrite below.
    const std::string stale_name = "TOLMO.ini.tmp." + std::to_string(::getpid()) + ".0";
    { std::ofstream(dir_ / stale_name, std::ios::binary) << "stale"; }

    ASSERT_TRUE(update_ini_value(path_, "g", "K", "1"));
    EXPECT_EQ(read(), "[g]\nK=1\n");
    std::ifstream stale(dir_ / stale_name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stale), std::istreambuf_iterator<char>()), "stale");
    std::vector<std::string> names = entries();
    std::sort(names.begin(), names.end());
    // Sorted because directory order is unspecified.
    EXPECT_EQ(names, (std::vector<std::string>{"TOLMO.ini", stale_name}));
}

TEST_F(SettingsFileTest, UnreadableOrUnreachableFileIsNeverReplaced) {
    // A directory where the file should be cannot be read as settings.
    fs::create_directory(path_);
    // A nested entry makes the directory non-empty, so the check below shows it was neither
    // removed nor replaced.
    fs::create_directory(fs::path(path_) / "inside");
    EXPECT_FALSE(update_ini_value(path_, "g", "K", "1"));
    EXPECT_TRUE(fs::is_directory(fs::path(path_) / "inside"));
    // The readers also treat a directory at the path as no file.
    EXPECT_EQ(ini_value(path_.c_str(), "g", "K", "fb"), "fb");
    EXPECT_EQ(entries(), std::vector<std::string>{"TOLMO.ini"});

    // A path below a regular file can be neither read nor written.
    const std::string regular = (dir_ / "plain").string();
    { std::ofstream(regular) << "[g]\nK=0\n"; }
    const std::string below = regular + "/TOLMO.ini";
    // The path's parent is a regular file, so the update fails and that file must keep its bytes.
    EXPECT_FALSE(update_ini_value(below, "g", "K", "1"));
    std::ifstream in(regular);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "[g]\nK=0\n");
}

TEST_F(SettingsFileTest, RewriteKeepsPermissionsAndLinks) {
    write("[g]\nK=0\n");
    // A non-default mode, checked again after the rewrite.
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    const std::string link = (dir_ / "link.ini").string();
    fs::create_symlink(path_, link);

    // Updating through the symlink must change its target and leave the link in place, not replace
    // it with a regular file.
    ASSERT_TRUE(update_ini_value(link, "g", "K", "1"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(), "[g]\nK=1\n");
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    // All mode bits, including setuid, setgid and sticky, still match the original 0640.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace tolmo
