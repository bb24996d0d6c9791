// The handled-failure writer and the crash state, driven in this process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/crash_report.hpp"
#include "crash_test_support.hpp"

namespace {

using tolmo_test::entries_of;
using tolmo_test::member;
using tolmo_test::read_text_file;
using tolmo_test::TempDir;

// Each test gets its own report folder through TOLMO_CRASH_DIR. The crash globals are
// process-wide, so they are reset both before and after each test; otherwise a value set by one
// test would show up in the next test's report.
class CrashReportsInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the capture, so the writer starts each test from the defaults and
        // not from values left by an earlier test.
        reset_crash_state();
        ::setenv("TOLMO_CRASH_DIR", folder_.c_str(), 1);
        // Setting the variable is not enough on its own. `PreparedFolderFollowsTheEnvironment`
        // shows that the folder is taken from the environment as it was captured, so the capture
        // must follow `setenv`.
        tolmo_capture_crash_environment();
    }
    void TearDown() override {
        reset_crash_state();
        ::unsetenv("TOLMO_CRASH_DIR");
        // Capturing again after the unset keeps later code from still using this test's temporary
        // folder once it is gone.
        tolmo_capture_crash_environment();
    }

    // Puts every crash global back to its default: both digests "unknown", frame 0, each word 0,
    // and msaa 1 rather than 0.
    static void reset_crash_state() {
        std::strcpy(g_tolmo_crash_executable_sha256, "unknown");
        std::strcpy(g_tolmo_crash_source_sha256, "unknown");
        g_tolmo_crash_frame = 0;
        // A braced list of addresses deduces to a single pointer type, so every word listed here
        // has the same type.
        for (auto* word :
             {&g_tolmo_crash_handler, &g_tolmo_crash_next_handler, &g_tolmo_crash_input, &g_tolmo_crash_command,
              &g_tolmo_crash_width, &g_tolmo_crash_height, &g_tolmo_crash_aspect, &g_tolmo_crash_draw_distance,
              &g_tolmo_crash_renderer_mode, &g_tolmo_crash_backend_preference, &g_tolmo_crash_sh2_diagnostics,
              &g_tolmo_crash_render_diagnostics, &g_tolmo_crash_perf_diagnostics}) {
            *word = 0;
        }
        g_tolmo_crash_msaa = 1;
    }

    // Each call writes the report again, so the members returned always come from the failure just
    // written. They stay in file order, which lets tests check positions.
    tolmo_test::ReportMembers write_and_read(const char* what = "failure") {
        tolmo_write_handled_failure(what);
        return tolmo_test::report_members(read_text_file(folder_ + "/crash.json"));
    }

    TempDir dir_;
    // `dir_` is declared first, so it exists before `file()` is called. The report folder itself
    // is not created here; it is left to the writer, or to a test's own `mkdir`.
    std::string folder_ = dir_.file("report");
};

// Only aspect value 1 is named "16:9"; 0, 2, 255 and 0xFFFFFFFF all fall back to "4:3". Draw
// distances 0 to 4 have names, and 5 or 0xFFFFFFFF give "unknown".
TEST_F(CrashReportsInProcess, SettingsAreNamedInTheConfigObject) {
    struct Case {
        std::uint32_t aspect;
        std::uint32_t draw_distance;
        const char* aspect_name;
        const char* draw_distance_name;
    };
    // For example, {255, 3} expects aspect "4:3" and draw distance "detail".
    const Case cases[] = {
        {0, 0, "4:3", "original"},         {1, 1, "16:9", "extended"},        {2, 2, "4:3", "balanced"},
        {255, 3, "4:3", "detail"},         {0xFFFFFFFF, 4, "4:3", "maximum"}, {1, 5, "16:9", "unknown"},
        {0, 0xFFFFFFFF, "4:3", "unknown"},
    };
    // The numeric settings are set again in every pass, so each case differs only in aspect and
    // draw distance.
    for (const auto& c : cases) {
        g_tolmo_crash_aspect = c.aspect;
        g_tolmo_crash_draw_distance = c.draw_distance;
        g_tolmo_crash_width = 2560;
        g_tolmo_crash_height = 1440;
        g_tolmo_crash_msaa = 4;
        g_tolmo_crash_renderer_mode = 1;
        g_tolmo_crash_backend_preference = 2;
        // The streamed raw values say which case failed.
        EXPECT_EQ(member(write_and_read(), "config"),
                  std::string("{\"width\": 2560, \"height\": 1440, \"msaa\": 4, \"aspect\": \"") + c.aspect_name +
                      "\", \"draw_distance\": \"" + c.draw_distance_name +
                      "\", \"renderer_mode\": 1, \"backend_preference\": 2}")
            << c.aspect << " " << c.draw_distance;
    }
}

// Any set bit counts as true: 7 gives true, and so does a word with only the top bit, 0x80000000.
TEST_F(CrashReportsInProcess, DiagnosticsAreTrueForAnyNonZeroWord) {
    g_tolmo_crash_sh2_diagnostics = 7;
    g_tolmo_crash_render_diagnostics = 0;
    g_tolmo_crash_perf_diagnostics = 0x80000000u;
    EXPECT_EQ(member(write_and_read(), "diagnostics"),
              "{\"sh2_instruction\": true, \"render_bridge\": false, \"perf_stage\": true}");
}

TEST_F(CrashReportsInProcess, TickStateAndDigestsAreReported) {
    const std::string digest(64, 'c');
    // Copying 65 bytes takes the 64 digest characters and the terminating NUL from `c_str()`.
    std::memcpy(g_tolmo_crash_executable_sha256, digest.c_str(), 65);
    // 0x1'0000'0001 is 4294967297, more than 32 bits, so the check shows the frame is not cut to
    // 32 bits.
    g_tolmo_crash_frame = 0x1'0000'0001ull;
    // 0x00FF12AB is written as 16716459 in JSON and as 0xff12ab in the log: lowercase hex without
    // leading zeros.
    g_tolmo_crash_handler = 0x00FF12AB;
    g_tolmo_crash_next_handler = 0x00000010;
    g_tolmo_crash_input = 0x7FF;
    g_tolmo_crash_command = 0xFFFF;
    const auto members = write_and_read("broken");
    EXPECT_EQ(member(members, "executable_sha256"), "\"" + digest + "\"");
    EXPECT_EQ(member(members, "source_sha256"), "\"unknown\"");
    EXPECT_EQ(member(members, "frame"), "4294967297");
    EXPECT_EQ(member(members, "scene"), "\"unknown_native_handler\"");
    EXPECT_EQ(member(members, "handler"), "16716459");
    EXPECT_EQ(member(members, "next_handler"), "16");
    EXPECT_EQ(member(members, "input"), "2047");
    EXPECT_EQ(member(members, "command"), "65535");
    // Each log line ends in CRLF; the first line carries the tick state and the second the failure
    // text.
    EXPECT_EQ(read_text_file(folder_ + "/crash.log"),
              "TOLMO handled fatal error; frame=4294967297 scene=unknown_native_handler handler=0xff12ab next=0x10\r\n"
              "broken\r\n");
}

// A null text gives the log line "unknown handled failure" and empty strings for fault address and
// minidump.
TEST_F(CrashReportsInProcess, NullTextIsAnUnknownHandledFailure) {
    const auto members = write_and_read(nullptr);
    EXPECT_EQ(member(members, "exception_code"), "\"handled_std_exception\"");
    EXPECT_EQ(member(members, "fault_address"), "\"\"");
    EXPECT_EQ(member(members, "minidump"), "\"\"");
    // The size is asserted first so that indexing members 14 and 15 cannot go out of range. The
    // order check shows that failure_kind comes straight after minidump.
    ASSERT_GE(members.size(), 16u);
    EXPECT_EQ(members[14].first, "minidump");
    EXPECT_EQ(members[15].first, "failure_kind");
    EXPECT_EQ(members[15].second, "\"handled_fatal_error\"");
    EXPECT_EQ(read_text_file(folder_ + "/crash.log"),
              "TOLMO handled fatal error; frame=0 scene=unknown_native_handler handler=0x0 next=0x0\r\n"
              "unknown handled failure\r\n");
}

// A fixed folder reused by a later report: each file written again replaces the old one whole, and a
// file the later report does not write stays as it was.
TEST_F(CrashReportsInProcess, LaterReportReplacesTheFilesItWrites) {
    ::mkdir(folder_.c_str(), 0700);
    // The junk is longer than any report. If a file were written over without being truncated, '#'
    // bytes would be left after the new text.
    const std::string junk(10000, '#');
    for (const char* name : {"crash.json", "crash.log", "repro.txt"}) {
        tolmo_write_crash_text((folder_ + "/" + name).c_str(), junk.data(), junk.size());
    }
    const std::string old_dump = "an earlier dump";
    // The handled-failure writer does not write crash.dmp, so this earlier content must survive
    // unchanged.
    tolmo_write_crash_text((folder_ + "/crash.dmp").c_str(), old_dump.data(), old_dump.size());

    tolmo_write_handled_failure("second");
    const std::string json = read_text_file(folder_ + "/crash.json");
    // Position 0 from `rfind` means the file starts with "{\n".
    EXPECT_EQ(json.rfind("{\n", 0), 0u);
    // The file ends with the two closing braces, so no tail of the old junk remains.
    EXPECT_EQ(json.substr(json.size() - 4), "}\n}\n");
    EXPECT_EQ(json.find('#'), std::string::npos);
    EXPECT_EQ(read_text_file(folder_ + "/crash.log"),
              "TOLMO handled fatal error; frame=0 scene=unknown_native_handler handler=0x0 next=0x0\r\nsecond\r\n");
    // repro.txt is rewritten by the later report as well, so none of its junk is left.
    EXPECT_EQ(read_text_file(folder_ + "/repro.txt").find('#'), std::string::npos);
    EXPECT_EQ(read_text_file(folder_ + "/crash.dmp"), old_dump);
}

TEST_F(CrashReportsInProcess, CrashTextCreatesReplacesAndIsSilentOnFailure) {
    ::mkdir(folder_.c_str(), 0700);
    const std::string file = folder_ + "/text";
    // Writing a shorter text afterwards must truncate, leaving "short" and not "shortr text".
    tolmo_write_crash_text(file.c_str(), "longer text", 11);
    EXPECT_EQ(read_text_file(file), "longer text");
    tolmo_write_crash_text(file.c_str(), "short", 5);
    EXPECT_EQ(read_text_file(file), "short");
    // A length of 0 ignores the text but still creates an empty file, or empties an existing one.
    tolmo_write_crash_text(file.c_str(), "ignored", 0);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(read_text_file(file), "");
    // The parent folder does not exist; the call must return quietly.
    tolmo_write_crash_text((folder_ + "/missing/text").c_str(), "x", 1);  // nothing to see, nothing thrown
    // Only "text" is listed, so the failed write created no "missing" folder.
    EXPECT_EQ(entries_of(folder_), std::vector<std::string>{"text"});
}

// The folder is named by the environment as start-up took it; an empty value means the stamp folder.
TEST_F(CrashReportsInProcess, PreparedFolderFollowsTheEnvironment) {
    // The buffer is zeroed so that whatever the call writes reads as a terminated string.
    char path[kTolmoCrashPathCapacity] = {};
    ASSERT_TRUE(tolmo_prepare_crash_directory(path));
    // With a non-empty TOLMO_CRASH_DIR, the prepared path is exactly that value, and the folder
    // now exists.
    EXPECT_EQ(std::string(path), folder_);
    EXPECT_TRUE(std::filesystem::is_directory(folder_));

    ::setenv("TOLMO_CRASH_DIR", "", 1);
    // Captured again, or the earlier folder would still be used.
    tolmo_capture_crash_environment();
    const std::string cwd = std::filesystem::current_path().string();
    // The stamp folder is relative to the working folder, so the test moves into its temporary
    // folder to keep the new folder there.
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    std::memset(path, 0, sizeof path);
    const bool prepared = tolmo_prepare_crash_directory(path);
    // The working folder is restored before any assertion, because a failed ASSERT returns and
    // would otherwise leave the process in the temporary folder.
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    ASSERT_TRUE(prepared);
    const std::string stamp_folder = path;
    // Position 0 from `rfind` means the path starts with "diagnostics/crashes/".
    EXPECT_EQ(stamp_folder.rfind("diagnostics/crashes/", 0), 0u) << stamp_folder;
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/" + stamp_folder));
}

}  // namespace
