// The crash writers as they run in a process that fails: the probe dies of each fatal signal, the
// program ends a subcommand in a standard exception.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>

#include <cinttypes>
#include <ctime>
#include <string>
#include <vector>

#include "crash_test_support.hpp"

namespace {

using tolmo_test::CrashRun;
using tolmo_test::entries_of;
using tolmo_test::member;
using tolmo_test::read_text_file;
using tolmo_test::run_for_crash;
using tolmo_test::TempDir;

// Both paths are joined at compile time from the build-defined TOLMO_BIN_DIR macro, so the tests
// run the binaries that the same build produced.
const std::string kProbe = TOLMO_BIN_DIR "/tolmo-crash-probe";
const std::string kProgram = TOLMO_BIN_DIR "/tolmo-native";
// These lists are compared with == against entries_of, so names, count and order must all match.
// The three-file list has no "crash.dmp" because the handled-failure writer writes no dump and
// leaves "minidump" empty.
const std::vector<std::string> kFourFiles = {"crash.dmp", "crash.json", "crash.log", "repro.txt"};
const std::vector<std::string> kThreeFiles = {"crash.json", "crash.log", "repro.txt"};

// The signal writer's members in the exact order it writes them. The handled writer also writes
// "failure_kind", which this list does not have.
const std::vector<std::string> kSignalReportKeys = {"schema",        "build_id",       "executable_sha256",
                                                    "source_sha256", "exception_code", "fault_address",
                                                    "process_id",    "thread_id",      "frame",
                                                    "scene",         "handler",        "next_handler",
                                                    "input",         "command",        "minidump",
                                                    "config",        "diagnostics"};

// stoull throws on text with no hex digits, so callers first check the text with all_of_set.
std::uint64_t hex_value(const std::string& text) {
    return std::stoull(text, nullptr, 16);
}

// Empty text gives false, so a missing field never passes as all digits.
bool all_of_set(const std::string& text, const char* set) {
    return !text.empty() && text.find_first_not_of(set) == std::string::npos;
}

// "YYYYMMDD_hhmmss_<pid>"
bool is_stamp(const std::string& name, pid_t pid) {
    const char* digits = "0123456789";
    // The layout is eight digits at 0..7, '_' at 8, six digits at 9..14, '_' at 15 and the pid
    // from 16 on. The size > 16 check keeps index 15 and both digit runs inside the string before
    // they are read.
    return name.size() > 16 && all_of_set(name.substr(0, 8), digits) && name[8] == '_' &&
           all_of_set(name.substr(9, 6), digits) && name[15] == '_' && name.substr(16) == std::to_string(pid);
}

// The one stamp folder under "diagnostics/crashes" of `cwd`, checked against the process id.
std::string only_stamp_folder(const std::string& cwd, pid_t pid) {
    const std::string crashes = cwd + "/diagnostics/crashes";
    const auto folders = entries_of(crashes);
    // A count other than one fails the test and returns "", which callers stop on with
    // ASSERT_FALSE(folder.empty()).
    EXPECT_EQ(folders.size(), 1u);
    if (folders.size() != 1) return "";
    EXPECT_TRUE(is_stamp(folders[0], pid)) << folders[0];
    return crashes + "/" + folders[0];
}

// Gives the same fixed-width "YYYYMMDD_hhmmss" text as the first 15 characters of a stamp folder,
// so plain string comparison orders the two by time.
std::string local_stamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return text;
}

struct ProbeCase {
    const char* mode;
    int signal;
    const char* exception_code;
    const char* fault_function;  // null: the signal is raised inside the C library
    bool on_main_thread;
};

TEST(CrashReports, EachFatalSignalLeavesOneFolderOfFourFiles) {
    // Both "abort" and "terminate" end in SIGABRT. The last two cases fault off the main thread,
    // on a worker's overflowed stack or on one of two racing threads.
    const ProbeCase cases[] = {
        {"segv", SIGSEGV, "0xC0000005", "tolmo_probe_segv", true},
        {"fpe", SIGFPE, "0xC0000094", "tolmo_probe_fpe", true},
        {"ill", SIGILL, "0xC000001D", "tolmo_probe_ill", true},
        {"trap", SIGTRAP, "0x80000003", "tolmo_probe_trap", true},
        {"abort", SIGABRT, "0x40000015", nullptr, true},
        {"terminate", SIGABRT, "0x40000015", nullptr, true},
        {"worker-stack-overflow", SIGSEGV, "0xC0000005", "tolmo_probe_recurse", false},
        {"two-threads", SIGSEGV, "0xC0000005", "tolmo_probe_segv", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        // With no crash folder given, the report goes under cwd's "diagnostics/crashes", where
        // only_stamp_folder looks for it.
        const CrashRun run = run_for_crash(kProbe, {c.mode}, dir.path(), std::nullopt);
        // An ASSERT inside the loop returns from the whole test, so the cases after a failing one
        // do not run.
        ASSERT_EQ(run.signal, c.signal) << "exit status " << run.exit_status << ": " << run.err;
        if (std::string(c.mode) == "terminate") {
            // The uncaught exception is still named before the process aborts.
            EXPECT_NE(run.err.find("probe exception"), std::string::npos) << run.err;
        }
        const std::string folder = only_stamp_folder(dir.path(), run.pid);
        ASSERT_FALSE(folder.empty());
        ASSERT_EQ(entries_of(folder), kFourFiles);

        // Collecting the keys in order checks member order and also that no member is extra or
        // missing.
        const auto members = tolmo_test::report_members(read_text_file(folder + "/crash.json"));
        std::vector<std::string> keys;
        for (const auto& m : members) keys.push_back(m.first);
        EXPECT_EQ(keys, kSignalReportKeys);
        EXPECT_EQ(member(members, "schema"), "\"tolmo.crash/v1\"");
        EXPECT_EQ(member(members, "executable_sha256"),
                  "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"");
        EXPECT_EQ(member(members, "source_sha256"),
                  "\"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210\"");
        EXPECT_EQ(member(members, "exception_code"), std::string("\"") + c.exception_code + "\"");
        EXPECT_EQ(member(members, "process_id"), std::to_string(run.pid));
        const std::string thread_id = member(members, "thread_id");
        // On Linux the main thread's id equals the process id, so equality holds exactly when the
        // fault happened on the main thread.
        EXPECT_EQ(thread_id == std::to_string(run.pid), c.on_main_thread) << thread_id;
        EXPECT_EQ(member(members, "frame"), "4242");
        EXPECT_EQ(member(members, "scene"), "\"unknown_native_handler\"");
        // The probe sets the handler to 0x00FF1000 = 16715776, the next handler to 0x00FF2000 =
        // 16719872 and the input to 0x81 = 129. The JSON writes them in decimal, and crash.log
        // writes them in hex.
        EXPECT_EQ(member(members, "handler"), "16715776");
        EXPECT_EQ(member(members, "next_handler"), "16719872");
        EXPECT_EQ(member(members, "input"), "129");
        EXPECT_EQ(member(members, "command"), "42");
        EXPECT_EQ(member(members, "minidump"), "\"crash.dmp\"");
        // The probe sets aspect 1 and draw_distance 9, and the report shows them as "16:9" and
        // "unknown".
        EXPECT_EQ(member(members, "config"),
                  "{\"width\": 1920, \"height\": 1080, \"msaa\": 4, \"aspect\": \"16:9\", \"draw_distance\": "
                  "\"unknown\", \"renderer_mode\": 1, \"backend_preference\": 2}");
        EXPECT_EQ(member(members, "diagnostics"),
                  "{\"sh2_instruction\": true, \"render_bridge\": false, \"perf_stage\": true}");

        const std::string fault_text = member(members, "fault_address");
        // A quoted value of 16 lowercase hex digits is 18 characters, quotes included.
        ASSERT_EQ(fault_text.size(), 18u) << fault_text;
        EXPECT_TRUE(fault_text.front() == '"' && fault_text.back() == '"' &&
                    all_of_set(fault_text.substr(1, 16), "0123456789abcdef"))
            << fault_text;
        const std::uint64_t fault = hex_value(fault_text.substr(1, 16));

        const auto dump = tolmo_test::read_dump(read_text_file(folder + "/crash.dmp"));
        ASSERT_TRUE(dump.header_ok);
        EXPECT_TRUE(dump.whole);
        const auto* signal_record = dump.find(1);
        const auto* registers = dump.find(2);
        const auto* maps_record = dump.find(3);
        const auto* frames = dump.find(4);
        const auto* stack = dump.find(5);
        ASSERT_TRUE(signal_record && registers && maps_record && frames && stack);
        // The signal record is 24 bytes: the signal number in the low 4 bytes at 0, an address at
        // 8 and the thread id at 16.
        ASSERT_EQ(signal_record->payload.size(), 24u);
        EXPECT_EQ(tolmo_test::le_at(signal_record->payload, 0, 4), static_cast<std::uint64_t>(c.signal));
        EXPECT_EQ(std::to_string(tolmo_test::le_at(signal_record->payload, 16, 8)), thread_id);
        // Only these modes write to a fixed address: tolmo_probe_segv stores to 0x10.
        if (std::string(c.mode) == "segv" || std::string(c.mode) == "two-threads") {
            EXPECT_EQ(tolmo_test::le_at(signal_record->payload, 8, 8), 0x10u);  // the address written to
        }
        // There are 23 registers of 8 bytes each. Slot 15 holds the stack pointer and slot 16 the
        // instruction pointer, which must equal the reported fault address.
        ASSERT_EQ(registers->payload.size(), 23u * 8);
        const std::uint64_t rsp = tolmo_test::le_at(registers->payload, 15 * 8, 8);
        EXPECT_EQ(tolmo_test::le_at(registers->payload, 16 * 8, 8), fault);  // RIP
        const auto maps = tolmo_test::parse_maps(maps_record->payload);
        EXPECT_NE(maps_record->payload.find("tolmo-crash-probe"), std::string::npos);
        EXPECT_EQ(frames->payload.size() % 8, 0u);
        ASSERT_GE(stack->payload.size(), 8u);
        // The stack record holds an 8-byte copy of the stack pointer, then at most 4096 stack
        // bytes.
        EXPECT_LE(stack->payload.size(), 8u + 4096);
        EXPECT_EQ(tolmo_test::le_at(stack->payload, 0, 8), rsp);

        if (c.fault_function != nullptr) {
            // The probe printed where its faulting function lies; nm gives the function's length.
            char announced_name[64] = {};
            unsigned long long start = 0;
            // The probe prints the address with %p, which glibc writes as 0x followed by hex, so
            // "0x%llx" reads it back. %63s leaves room for the terminator in the 64-byte buffer.
            ASSERT_EQ(std::sscanf(run.out.c_str(), "fault_function %63s 0x%llx", announced_name, &start), 2) << run.out;
            EXPECT_STREQ(announced_name, c.fault_function);
            const std::uint64_t size = tolmo_test::symbol_size(kProbe, c.fault_function);
            ASSERT_GT(size, 0u);
            EXPECT_GE(fault, start);
            // The fault must lie in [start, start + size). For "trap" the instruction pointer sits
            // on the nop after int3, which is still inside the function.
            EXPECT_LT(fault, start + size);
        } else {
            // abort() raises the signal from inside the C library.
            bool in_c_library = false;
            // Mappings do not overlap, so at most one range matches and sets the flag.
            for (const auto& m : maps) {
                if (fault >= m.start && fault < m.end) {
                    in_c_library =
                        m.perms.find('x') != std::string::npos && m.path.find("libc.so") != std::string::npos;
                }
            }
            EXPECT_TRUE(in_c_library) << fault_text;
        }
        // Skipped for the worker overflow, whose stack is exhausted, and for abort, whose fault is
        // inside the C library.
        if (c.on_main_thread && c.fault_function != nullptr) {
            // A fault on an intact stack: its bytes are copied and the frame walk yields return
            // addresses into code.
            EXPECT_GT(stack->payload.size(), 8u);
            ASSERT_GE(frames->payload.size(), 8u);
            // Each 8-byte entry is a return address, and each must fall inside an executable
            // mapping.
            for (std::size_t at = 0; at < frames->payload.size(); at += 8) {
                const std::uint64_t address = tolmo_test::le_at(frames->payload, at, 8);
                bool in_code = false;
                for (const auto& m : maps) {
                    if (address >= m.start && address < m.end) in_code = m.perms.find('x') != std::string::npos;
                }
                EXPECT_TRUE(in_code) << std::hex << address;
            }
        }

        const std::string fault16 = fault_text.substr(1, 16);
        // The log uses eight-digit uppercase hex for handler and input, a bare fault address
        // without the quotes, and ends in CRLF.
        EXPECT_EQ(read_text_file(folder + "/crash.log"),
                  std::string("TOLMO unhandled native exception ") + c.exception_code + " at " + fault16 +
                      "; frame=4242 scene=unknown_native_handler handler=0x00FF1000 next=0x00FF2000 "
                      "input=0x00000081 command=42\r\n");
        // repro.txt is the program path, a space and the mode, with no trailing newline.
        EXPECT_EQ(read_text_file(folder + "/repro.txt"), kProbe + " " + c.mode);
    }
}

// The probe's own check: an allocation made while a report is written ends it with status 86.
TEST(CrashReports, ProbeGuardCatchesAnAllocationDuringTheReport) {
    TempDir dir;
    // The report folder is given here because the probe turns its "crash.dmp" into a pipe before
    // faulting.
    const CrashRun run = run_for_crash(kProbe, {"allocation-guard"}, dir.path(), dir.file("report"));
    EXPECT_EQ(run.signal, 0);
    // Status 86 with no signal shows the guard ended the process before the filter let the SIGSEGV
    // kill it.
    EXPECT_EQ(run.exit_status, 86);
    EXPECT_EQ(run.err, "allocation inside the crash filter\n");
}

TEST(CrashReports, FilterWritesNothingWhenTheFolderHasNoParent) {
    TempDir dir;
    ::mkdir(dir.file("work").c_str(), 0700);
    // The folder's parent "missing" does not exist. The signal writer does not create it and does
    // not fall back to the working folder either.
    const CrashRun run = run_for_crash(kProbe, {"segv"}, dir.file("work"), dir.file("missing/report"));
    EXPECT_EQ(run.signal, SIGSEGV);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"work"});
    EXPECT_TRUE(entries_of(dir.file("work")).empty());
}

// A folder path that leaves no room for "/crash.json" in a path buffer gets no report at all, from
// either writer: a cut path would point somewhere else. The folder name is padded with slashes, so
// that every cut of it still names the folder "x" that a wrong writer would fill.
TEST(CrashReports, OverLongFolderGetsNothingWrittenAnywhere) {
    struct Case {
        const char* name;
        std::size_t length;  // of the whole folder path
        bool written;
    };
    const Case cases[] = {
        {"far beyond the buffer", 5000, false},
        {"no room for the longest file name", PATH_MAX - 11, false},
        {"just room for the longest file name", PATH_MAX - 12, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::mkdir(dir.file("work").c_str(), 0700);
        std::string folder = dir.file("x");
        // The unpadded path must be shorter than the target length, or the padding count below
        // would wrap.
        ASSERT_LT(folder.size(), c.length);
        // Trailing slashes leave the path naming the same folder "x", so any truncation still
        // points a wrong writer at "x".
        folder.append(c.length - folder.size(), '/');

        const CrashRun crashed = run_for_crash(kProbe, {"segv"}, dir.file("work"), folder);
        EXPECT_EQ(crashed.signal, SIGSEGV);
        EXPECT_TRUE(entries_of(dir.file("work")).empty());
        if (c.written) {
            EXPECT_EQ(entries_of(dir.file("x")), kFourFiles);
            // Removing "x" lets the handled run below start from nothing, so its three files are
            // not mixed with the crash dump.
            std::filesystem::remove_all(dir.file("x"));
        } else {
            EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"work"});
        }

        // rom-info without --rom fails through the handled path with status 1, which exercises the
        // second writer on the same folder.
        const CrashRun handled = run_for_crash(kProgram, {"rom-info"}, dir.file("work"), folder);
        EXPECT_EQ(handled.exit_status, 1);
        EXPECT_EQ(handled.err, "ERROR: rom-info requires --rom\n");
        EXPECT_TRUE(entries_of(dir.file("work")).empty());
        if (c.written) {
            EXPECT_EQ(entries_of(dir.file("x")), kThreeFiles);
        } else {
            EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"work"});
        }
    }
}

TEST(CrashReports, HandledFailureOfTheProgramCreatesTheWholeFolder) {
    TempDir dir;
    // Two missing levels show the handled writer creates every missing parent, unlike the signal
    // writer.
    const std::string folder = dir.file("not/yet/there");
    const CrashRun run = run_for_crash(kProgram, {"rom-info"}, dir.path(), folder);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "ERROR: rom-info requires --rom\n");
    ASSERT_EQ(entries_of(folder), kThreeFiles);
    const std::string pid = std::to_string(run.pid);
    // With no crash state set, the values are defaults: "unknown" hashes, empty fault address and
    // minidump, and zeros. An extra "failure_kind" member comes before "config".
    EXPECT_EQ(read_text_file(folder + "/crash.json"),
              "{\n"
              "  \"schema\": \"tolmo.crash/v1\",\n"
              "  \"build_id\": \"tolmo-aot-native-v7.9.0-runtime-ui-a2-qz2d-hybrid-target-v1-perf-r4-candidate-r1\",\n"
              "  \"executable_sha256\": \"unknown\",\n"
              "  \"source_sha256\": \"unknown\",\n"
              "  \"exception_code\": \"handled_std_exception\",\n"
              "  \"fault_address\": \"\",\n"
              "  \"process_id\": " +
                  pid +
                  ",\n"
                  "  \"thread_id\": " +
                  pid +
                  ",\n"
                  "  \"frame\": 0,\n"
                  "  \"scene\": \"unknown_native_handler\",\n"
                  "  \"handler\": 0,\n"
                  "  \"next_handler\": 0,\n"
                  "  \"input\": 0,\n"
                  "  \"command\": 0,\n"
                  "  \"minidump\": \"\",\n"
                  "  \"failure_kind\": \"handled_fatal_error\",\n"
                  "  \"config\": {\"width\": 0, \"height\": 0, \"msaa\": 1, \"aspect\": \"4:3\", \"draw_distance\": "
                  "\"original\", \"renderer_mode\": 0, \"backend_preference\": 0},\n"
                  "  \"diagnostics\": {\"sh2_instruction\": false, \"render_bridge\": false, \"perf_stage\": false}\n"
                  "}\n");
    // The second log line is the exception's message, also ending in CRLF.
    EXPECT_EQ(read_text_file(folder + "/crash.log"),
              "TOLMO handled fatal error; frame=0 scene=unknown_native_handler handler=0x0 next=0x0\r\n"
              "rom-info requires --rom\r\n");
    EXPECT_EQ(read_text_file(folder + "/repro.txt"), kProgram + " rom-info");
}

TEST(CrashReports, WithoutCrashFolderTheReportGoesUnderTheWorkingFolder) {
    // An unset variable and an empty one must both fall back to the working folder.
    for (const std::optional<std::string>& crash_dir : {std::optional<std::string>(), std::optional<std::string>("")}) {
        SCOPED_TRACE(crash_dir ? "set but empty" : "unset");
        TempDir dir;
        // The two stamps bracket the run. Second resolution means the folder's stamp can equal
        // either bound, hence the LE checks.
        const std::string before = local_stamp_now();
        const CrashRun run = run_for_crash(kProgram, {"rom-info"}, dir.path(), crash_dir);
        const std::string after = local_stamp_now();
        EXPECT_EQ(run.exit_status, 1);
        const std::string folder = only_stamp_folder(dir.path(), run.pid);
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(entries_of(folder), kThreeFiles);
        // The first 15 characters are the "YYYYMMDD_hhmmss" part, without the pid.
        const std::string stamp = std::filesystem::path(folder).filename().string().substr(0, 15);
        EXPECT_LE(before, stamp);
        EXPECT_LE(stamp, after);
    }
}

}  // namespace
