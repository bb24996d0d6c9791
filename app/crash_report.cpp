#include "app/crash_report.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/byte_order.hpp"
#include "base/signal_stack.hpp"
#include "scene/native_retail_scene.hpp"

// Crash state. Constant-initialised, so the values are part of the program image and readable before
// any constructor has run.
char g_tolmo_crash_executable_sha256[65] = "unknown";
char g_tolmo_crash_source_sha256[65] = "unknown";
std::atomic<std::uint64_t> g_tolmo_crash_frame{0};
std::atomic<std::uint32_t> g_tolmo_crash_handler{0};
std::atomic<std::uint32_t> g_tolmo_crash_next_handler{0};
std::atomic<std::uint32_t> g_tolmo_crash_input{0};
std::atomic<std::uint32_t> g_tolmo_crash_command{0};
std::atomic<std::uint32_t> g_tolmo_crash_width{0};
std::atomic<std::uint32_t> g_tolmo_crash_height{0};
std::atomic<std::uint32_t> g_tolmo_crash_msaa{1};
std::atomic<std::uint32_t> g_tolmo_crash_aspect{0};
std::atomic<std::uint32_t> g_tolmo_crash_draw_distance{0};
std::atomic<std::uint32_t> g_tolmo_crash_renderer_mode{0};
std::atomic<std::uint32_t> g_tolmo_crash_backend_preference{0};
std::atomic<std::uint32_t> g_tolmo_crash_sh2_diagnostics{0};
std::atomic<std::uint32_t> g_tolmo_crash_render_diagnostics{0};
std::atomic<std::uint32_t> g_tolmo_crash_perf_diagnostics{0};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "the crash filter reads the crash state from a signal handler");

namespace {

constexpr const char* kBuildId = "tolmo-aot-native-v7.9.0-runtime-ui-a2-qz2d-hybrid-target-v1-perf-r4-candidate-r1";
constexpr const char* kCrashesFolder = "diagnostics/crashes";
// The longest file name of a report, with the separator before it.
constexpr std::size_t kLongestFileSuffix = sizeof("/crash.json") - 1;
constexpr std::size_t kReportBytes = 4096;
constexpr std::size_t kLogBytes = 1024;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// What start-up took from the environment, so that the filter needs neither getenv nor the heap.
struct CapturedEnvironment {
    bool captured = false;
    bool crash_dir_set = false;       // TOLMO_CRASH_DIR set and not empty
    bool crash_dir_too_long = false;  // ... but no report fits under it
    char crash_dir[kTolmoCrashPathCapacity] = {};
    long utc_offset_seconds = 0;  // local time minus UTC at start-up
};
CapturedEnvironment g_environment;

// The command line, arguments joined by blanks; allocated once at start-up and kept for the process.
std::atomic<const char*> g_command_line{nullptr};
std::atomic<std::size_t> g_command_line_length{0};

// Id of the thread writing a report, 0 while none is.
std::atomic<long> g_reporting_thread{0};

long current_thread_id() noexcept {
    return static_cast<long>(::syscall(SYS_gettid));
}

// Writes all of `bytes` with the system call itself: in a sanitizer build the library's write is
// checked against the memory it reads, and the filter copies stack memory that may be poisoned.
bool write_all(int fd, const void* bytes, std::size_t length) noexcept {
    const auto* at = static_cast<const char*>(bytes);
    while (length > 0) {
        const long n = ::syscall(SYS_write, fd, at, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

int create_file(const char* path) noexcept {
    return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Bounded text building in a caller's buffer, snprintf-like: what does not fit is dropped and the
// text stays terminated.
class TextOut {
public:
    TextOut(char* buffer, std::size_t capacity) noexcept : buffer_(buffer), capacity_(capacity) {
        if (capacity_ > 0) buffer_[0] = '\0';
    }

    TextOut& text(const char* s) noexcept {
        while (*s != '\0') put(*s++);
        return *this;
    }
    TextOut& text(const char* s, std::size_t at_most) noexcept {
        for (std::size_t i = 0; i < at_most && s[i] != '\0'; ++i) put(s[i]);
        return *this;
    }
    TextOut& dec(std::uint64_t value) noexcept {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) put(digits[--n]);
        return *this;
    }
    // `width` digits with leading zeros; 0 means as few digits as the value needs.
    TextOut& hex(std::uint64_t value, int width, bool upper) noexcept {
        const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char digits[16];
        int n = 0;
        do {
            digits[n++] = alphabet[value & 0xF];
            value >>= 4;
        } while (value != 0);
        while (n < width && n < 16) digits[n++] = '0';
        while (n > 0) put(digits[--n]);
        return *this;
    }
    TextOut& boolean(bool value) noexcept { return text(value ? "true" : "false"); }

    std::size_t length() const noexcept { return length_; }

private:
    void put(char c) noexcept {
        if (length_ + 1 >= capacity_) return;
        buffer_[length_++] = c;
        buffer_[length_] = '\0';
    }

    char* buffer_;
    std::size_t capacity_;
    std::size_t length_ = 0;
};

// "YYYYMMDD_hhmmss_<pid>" for the current local time, computed from the clock and the offset taken at
// start-up, since the time-zone functions are not safe in a signal handler.
void append_stamp(TextOut& out) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t local = static_cast<std::int64_t>(now.tv_sec) + g_environment.utc_offset_seconds;
    std::int64_t days = local / 86400;
    std::int64_t seconds = local % 86400;
    if (seconds < 0) {
        seconds += 86400;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 in the proleptic Gregorian calendar (eras of 400 years).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    auto two = [&out](std::int64_t v) {
        out.dec(static_cast<std::uint64_t>(v / 10)).dec(static_cast<std::uint64_t>(v % 10));
    };
    const std::uint64_t y = year < 0 ? 0 : static_cast<std::uint64_t>(year);
    out.dec(y / 1000 % 10).dec(y / 100 % 10).dec(y / 10 % 10).dec(y % 10);
    two(month);
    two(day);
    out.text("_");
    two(seconds / 3600);
    two(seconds / 60 % 60);
    two(seconds % 60);
    out.text("_").dec(static_cast<std::uint64_t>(::getpid()));
}

// `folder` + "/" + `name` into `path`; false when it does not fit whole.
bool join_path(char* path, const char* folder, const char* name) noexcept {
    TextOut out(path, kTolmoCrashPathCapacity);
    out.text(folder).text("/").text(name);
    const std::size_t wanted = std::strlen(folder) + 1 + std::strlen(name);
    if (out.length() != wanted) {
        path[0] = '\0';
        return false;
    }
    return true;
}

const char* aspect_name(std::uint32_t aspect) noexcept {
    return aspect == 1 ? "16:9" : "4:3";
}

const char* draw_distance_name(std::uint32_t mode) noexcept {
    switch (mode) {
    case 0: return "original";
    case 1: return "extended";
    case 2: return "balanced";
    case 3: return "detail";
    case 4: return "maximum";
    default: return "unknown";
    }
}

// The facts of one report that do not come from the crash state.
struct ReportFacts {
    bool handled = false;
    std::uint32_t exception_code = 0;
    std::uint64_t fault_address = 0;
    long process_id = 0;
    long thread_id = 0;
    const char* scene = "";
    std::uint32_t handler = 0;
    bool minidump_written = false;
};

// "crash.json" is the one JSON text of the program not written with app/json_object.hpp: it is
// written from inside the fatal signal handler, where nothing may allocate, so it is built in a fixed
// buffer through TextOut (its layout is the writer's indented one, spelt out here).
std::size_t format_report(char* buffer, std::size_t capacity, const ReportFacts& facts) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    TextOut out(buffer, capacity);
    out.text("{\n");
    out.text("  \"schema\": \"tolmo.crash/v1\",\n");
    out.text("  \"build_id\": \"").text(kBuildId).text("\",\n");
    out.text("  \"executable_sha256\": \"").text(g_tolmo_crash_executable_sha256, 64).text("\",\n");
    out.text("  \"source_sha256\": \"").text(g_tolmo_crash_source_sha256, 64).text("\",\n");
    if (facts.handled) {
        out.text("  \"exception_code\": \"handled_std_exception\",\n");
        out.text("  \"fault_address\": \"\",\n");
    } else {
        out.text("  \"exception_code\": \"0x").hex(facts.exception_code, 8, true).text("\",\n");
        out.text("  \"fault_address\": \"").hex(facts.fault_address, 16, false).text("\",\n");
    }
    out.text("  \"process_id\": ").dec(static_cast<std::uint64_t>(facts.process_id)).text(",\n");
    out.text("  \"thread_id\": ").dec(static_cast<std::uint64_t>(facts.thread_id)).text(",\n");
    out.text("  \"frame\": ").dec(g_tolmo_crash_frame.load(relaxed)).text(",\n");
    out.text("  \"scene\": \"").text(facts.scene).text("\",\n");
    out.text("  \"handler\": ").dec(facts.handler).text(",\n");
    out.text("  \"next_handler\": ").dec(g_tolmo_crash_next_handler.load(relaxed)).text(",\n");
    out.text("  \"input\": ").dec(g_tolmo_crash_input.load(relaxed)).text(",\n");
    out.text("  \"command\": ").dec(g_tolmo_crash_command.load(relaxed)).text(",\n");
    out.text("  \"minidump\": \"").text(!facts.handled && facts.minidump_written ? "crash.dmp" : "").text("\",\n");
    if (facts.handled) out.text("  \"failure_kind\": \"handled_fatal_error\",\n");
    out.text("  \"config\": {\"width\": ").dec(g_tolmo_crash_width.load(relaxed));
    out.text(", \"height\": ").dec(g_tolmo_crash_height.load(relaxed));
    out.text(", \"msaa\": ").dec(g_tolmo_crash_msaa.load(relaxed));
    out.text(", \"aspect\": \"").text(aspect_name(g_tolmo_crash_aspect.load(relaxed)));
    out.text("\", \"draw_distance\": \"").text(draw_distance_name(g_tolmo_crash_draw_distance.load(relaxed)));
    out.text("\", \"renderer_mode\": ").dec(g_tolmo_crash_renderer_mode.load(relaxed));
    out.text(", \"backend_preference\": ").dec(g_tolmo_crash_backend_preference.load(relaxed)).text("},\n");
    out.text("  \"diagnostics\": {\"sh2_instruction\": ").boolean(g_tolmo_crash_sh2_diagnostics.load(relaxed) != 0);
    out.text(", \"render_bridge\": ").boolean(g_tolmo_crash_render_diagnostics.load(relaxed) != 0);
    out.text(", \"perf_stage\": ").boolean(g_tolmo_crash_perf_diagnostics.load(relaxed) != 0).text("}\n");
    out.text("}\n");
    return out.length();
}

// ---- crash.dmp (layout in crash_dump_format.md) ----

enum DumpTag : std::uint32_t {
    kDumpEnd = 0,
    kDumpSignal = 1,
    kDumpRegisters = 2,
    kDumpMaps = 3,
    kDumpFrames = 4,
    kDumpStack = 5,
};
constexpr std::uint32_t kDumpVersion = 1;
constexpr std::size_t kDumpStackBytes = 4096;
constexpr std::size_t kDumpMaxFrames = 64;

// Little-endian fields straight to the file; remembers whether every write went through.
class DumpOut {
public:
    explicit DumpOut(int fd) noexcept : fd_(fd) {}
    void bytes(const void* data, std::size_t length) noexcept {
        if (length > 0 && !write_all(fd_, data, length)) ok_ = false;
    }
    void u32(std::uint32_t value) noexcept {
        std::uint8_t b[4];
        tolmo::store_le32(b, value);
        bytes(b, sizeof b);
    }
    void u64(std::uint64_t value) noexcept {
        std::uint8_t b[8];
        tolmo::store_le64(b, value);
        bytes(b, sizeof b);
    }
    void record(std::uint32_t tag, std::uint32_t length) noexcept {
        u32(tag);
        u32(length);
    }
    void fail() noexcept { ok_ = false; }
    bool ok() const noexcept { return ok_; }
    int fd() const noexcept { return fd_; }

private:
    int fd_;
    bool ok_ = true;
};

// Finds the readable mapping that holds one address while /proc/self/maps streams past, one
// character at a time ("start-end perms offset device inode path" per line).
class MappingScanner {
public:
    explicit MappingScanner(std::uint64_t address) noexcept : address_(address) {}

    void feed(char c) noexcept {
        if (c == '\n') {
            if (!found_ && field_ >= 2 && readable_ && start_ <= address_ && address_ < end_) {
                found_ = true;
                low_ = start_;
                high_ = end_;
            }
            field_ = 0;
            start_ = end_ = 0;
            perm_index_ = 0;
            readable_ = false;
            return;
        }
        switch (field_) {
        case 0:
            if (c == '-')
                field_ = 1;
            else
                start_ = (start_ << 4) | hex_value(c);
            break;
        case 1:
            if (c == ' ')
                field_ = 2;
            else
                end_ = (end_ << 4) | hex_value(c);
            break;
        case 2:
            if (c == ' ')
                field_ = 3;
            else if (perm_index_++ == 0)
                readable_ = c == 'r';
            break;
        default: break;
        }
    }

    bool found() const noexcept { return found_; }
    std::uint64_t low() const noexcept { return low_; }
    std::uint64_t high() const noexcept { return high_; }

private:
    static std::uint64_t hex_value(char c) noexcept {
        if (c >= '0' && c <= '9') return static_cast<std::uint64_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint64_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint64_t>(c - 'A' + 10);
        return 0;
    }

    std::uint64_t address_;
    int field_ = 0;
    std::uint64_t start_ = 0;
    std::uint64_t end_ = 0;
    int perm_index_ = 0;
    bool readable_ = false;
    bool found_ = false;
    std::uint64_t low_ = 0;
    std::uint64_t high_ = 0;
};

// Return addresses along the saved frame-pointer chain, reading only inside [stack_low, stack_high):
// each frame must lie above the last, inside the mapping and aligned, so a broken chain just ends
// the walk. Stack words may sit in a sanitizer's poisoned zones, hence no instrumentation here.
__attribute__((no_sanitize("address", "undefined"))) std::size_t walk_frames(std::uint64_t frame,
                                                                             std::uint64_t stack_low,
                                                                             std::uint64_t stack_high,
                                                                             std::uint64_t* out,
                                                                             std::size_t capacity) noexcept {
    std::size_t count = 0;
    while (count < capacity && frame >= stack_low && frame % 8 == 0 && frame <= stack_high - 16) {
        const auto* slot = reinterpret_cast<const std::uint64_t*>(frame);
        const std::uint64_t saved_frame = slot[0];
        const std::uint64_t return_address = slot[1];
        if (return_address == 0) break;
        out[count++] = return_address;
        if (saved_frame <= frame) break;
        frame = saved_frame;
    }
    return count;
}

bool write_dump(int fd, int signal, const siginfo_t* info, const ucontext_t* context, long thread_id) noexcept {
    DumpOut out(fd);
    out.bytes("TOLMODMP", 8);
    out.u32(kDumpVersion);

    out.record(kDumpSignal, 24);
    out.u32(static_cast<std::uint32_t>(signal));
    out.u32(static_cast<std::uint32_t>(info != nullptr ? info->si_code : 0));
    out.u64(info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    out.u64(static_cast<std::uint64_t>(thread_id));

    std::uint64_t registers[NGREG] = {};
    if (context != nullptr) {
        for (int i = 0; i < NGREG; ++i) registers[i] = static_cast<std::uint64_t>(context->uc_mcontext.gregs[i]);
    }
    out.record(kDumpRegisters, sizeof registers);
    for (const std::uint64_t r : registers) out.u64(r);
    const std::uint64_t stack_pointer = registers[REG_RSP];
    const std::uint64_t frame_pointer = registers[REG_RBP];

    // The maps' length is known only once they are copied, so it is patched into the record header.
    const off_t maps_header = ::lseek(fd, 0, SEEK_CUR);
    out.record(kDumpMaps, 0);
    MappingScanner stack_mapping(stack_pointer);
    std::uint32_t maps_length = 0;
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char chunk[4096];
        for (;;) {
            const long n = ::syscall(SYS_read, maps, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (long i = 0; i < n; ++i) stack_mapping.feed(chunk[i]);
            out.bytes(chunk, static_cast<std::size_t>(n));
            maps_length += static_cast<std::uint32_t>(n);
        }
        ::close(maps);
    } else {
        out.fail();
    }
    if (maps_header < 0 || ::lseek(fd, maps_header + 4, SEEK_SET) < 0) {
        out.fail();
    } else {
        out.u32(maps_length);
        if (::lseek(fd, 0, SEEK_END) < 0) out.fail();
    }

    std::uint64_t frames[kDumpMaxFrames];
    std::size_t frame_count = 0;
    std::size_t stack_bytes = 0;
    if (stack_mapping.found()) {
        frame_count = walk_frames(frame_pointer, stack_pointer, stack_mapping.high(), frames, kDumpMaxFrames);
        const std::uint64_t room = stack_mapping.high() - stack_pointer;
        stack_bytes = room < kDumpStackBytes ? static_cast<std::size_t>(room) : kDumpStackBytes;
    }
    out.record(kDumpFrames, static_cast<std::uint32_t>(frame_count * 8));
    for (std::size_t i = 0; i < frame_count; ++i) out.u64(frames[i]);

    out.record(kDumpStack, static_cast<std::uint32_t>(8 + stack_bytes));
    out.u64(stack_pointer);
    out.bytes(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(stack_pointer)), stack_bytes);

    out.record(kDumpEnd, 0);
    return out.ok();
}

std::uint32_t exception_code_of(int signal, const siginfo_t* info) noexcept {
    switch (signal) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005u;
    case SIGILL: return 0xC000001Du;
    case SIGFPE:
        if (info != nullptr && info->si_code == FPE_INTDIV) return 0xC0000094u;
        if (info != nullptr && info->si_code == FPE_INTOVF) return 0xC0000095u;
        return 0xC0000090u;
    case SIGABRT: return 0x40000015u;
    case SIGTRAP: return 0x80000003u;
    default: return 0;
    }
}

void write_signal_report(int signal, const siginfo_t* info, const ucontext_t* context, long thread_id) noexcept {
    const long process_id = static_cast<long>(::getpid());
    char folder[kTolmoCrashPathCapacity] = {};
    if (!tolmo_prepare_crash_directory(folder)) return;
    char path[kTolmoCrashPathCapacity];

    bool minidump_written = false;
    if (join_path(path, folder, "crash.dmp")) {
        const int fd = create_file(path);
        if (fd >= 0) {
            minidump_written = write_dump(fd, signal, info, context, thread_id);
            if (::close(fd) != 0) minidump_written = false;
        }
    }

    ReportFacts facts;
    facts.exception_code = exception_code_of(signal, info);
    facts.fault_address = context != nullptr ? static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]) : 0;
    facts.process_id = process_id;
    facts.thread_id = thread_id;
    facts.handler = g_tolmo_crash_handler.load(std::memory_order_relaxed);
    facts.scene = tolmo::native_retail_scene_name(facts.handler);
    facts.minidump_written = minidump_written;

    if (join_path(path, folder, "crash.json")) {
        char report[kReportBytes] = {};
        const std::size_t length = format_report(report, sizeof report, facts);
        tolmo_write_crash_text(path, report, length);
    }

    if (join_path(path, folder, "crash.log")) {
        char line[kLogBytes] = {};
        constexpr auto relaxed = std::memory_order_relaxed;
        TextOut out(line, sizeof line);
        out.text("TOLMO unhandled native exception 0x").hex(facts.exception_code, 8, true);
        out.text(" at ").hex(facts.fault_address, 16, false);
        out.text("; frame=").dec(g_tolmo_crash_frame.load(relaxed));
        out.text(" scene=").text(facts.scene);
        out.text(" handler=0x").hex(facts.handler, 8, true);
        out.text(" next=0x").hex(g_tolmo_crash_next_handler.load(relaxed), 8, true);
        out.text(" input=0x").hex(g_tolmo_crash_input.load(relaxed), 8, true);
        out.text(" command=").dec(g_tolmo_crash_command.load(relaxed));
        out.text("\r\n");
        tolmo_write_crash_text(path, line, out.length());
    }

    const char* command_line = g_command_line.load(std::memory_order_acquire);
    const std::size_t command_line_length = g_command_line_length.load(std::memory_order_acquire);
    if (command_line != nullptr && command_line_length > 0 && join_path(path, folder, "repro.txt")) {
        tolmo_write_crash_text(path, command_line, command_line_length);
    }
}

// Restores the default action of `signal`, unblocks it and sends it to this thread, so the process
// ends as if no filter had been there.
void raise_default(int signal) noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::syscall(SYS_tgkill, static_cast<long>(::getpid()), current_thread_id(), signal);
}

// An exception nobody catches: the library's own handler names it on standard error (it may
// allocate; the filter has not started yet) and ends in abort, which the filter reports.
[[noreturn]] void terminate_by_abort() noexcept {
    __gnu_cxx::__verbose_terminate_handler();
    std::abort();
}

}  // namespace

void tolmo_capture_crash_environment() noexcept {
    const char* dir = std::getenv("TOLMO_CRASH_DIR");
    g_environment.crash_dir_set = dir != nullptr && dir[0] != '\0';
    g_environment.crash_dir_too_long = false;
    std::memset(g_environment.crash_dir, 0, sizeof g_environment.crash_dir);
    if (g_environment.crash_dir_set) {
        const std::size_t length = std::strlen(dir);
        if (length + kLongestFileSuffix + 1 > kTolmoCrashPathCapacity) {
            g_environment.crash_dir_too_long = true;
        } else {
            std::memcpy(g_environment.crash_dir, dir, length);
        }
    }

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    g_environment.utc_offset_seconds = ::localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;

    // The command line as the kernel holds it: arguments separated by NULs, joined here by blanks.
    try {
        std::string joined;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        char c = 0;
        while (in.get(c)) joined.push_back(c == '\0' ? ' ' : c);
        if (!joined.empty() && joined.back() == ' ') joined.pop_back();
        char* copy = new char[joined.size() + 1];
        std::memcpy(copy, joined.c_str(), joined.size() + 1);
        g_command_line_length.store(0, std::memory_order_release);
        const char* old = g_command_line.exchange(copy, std::memory_order_acq_rel);
        g_command_line_length.store(joined.size(), std::memory_order_release);
        delete[] old;
    } catch (...) {
        // Without it the report just has no "repro.txt".
    }
    g_environment.captured = true;
}

void tolmo_install_crash_filter() noexcept {
    tolmo_capture_crash_environment();
    tolmo_use_alternate_signal_stack();
    struct sigaction action {};
    action.sa_sigaction = &tolmo_crash_signal_filter;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
    std::set_terminate(&terminate_by_abort);
}

bool tolmo_crash_report_in_progress() noexcept {
    return g_reporting_thread.load(std::memory_order_acquire) != 0;
}

void tolmo_crash_signal_filter(int signal, siginfo_t* info, void* context) noexcept {
    const int saved_errno = errno;
    const long self = current_thread_id();
    long expected = 0;
    if (!g_reporting_thread.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
        if (expected == self) {
            // The filter itself faulted: no second attempt, just die of it.
            raise_default(signal);
            errno = saved_errno;
            return;
        }
        // Another thread is writing the report; it ends the whole process when it is done.
        for (;;) {
            timespec pause{1, 0};
            ::nanosleep(&pause, nullptr);
        }
    }
    write_signal_report(signal, info, static_cast<const ucontext_t*>(context), self);
    raise_default(signal);
    errno = saved_errno;
}

bool tolmo_prepare_crash_directory(char* path) noexcept {
    path[0] = '\0';
    if (g_environment.crash_dir_set) {
        if (g_environment.crash_dir_too_long) return false;
        TextOut out(path, kTolmoCrashPathCapacity);
        out.text(g_environment.crash_dir);
        ::mkdir(path, 0777);
        return true;
    }
    TextOut out(path, kTolmoCrashPathCapacity - kLongestFileSuffix);
    out.text("diagnostics");
    ::mkdir(path, 0777);
    out.text("/crashes");
    ::mkdir(path, 0777);
    out.text("/");
    append_stamp(out);
    ::mkdir(path, 0777);
    return true;
}

void tolmo_write_crash_text(const char* file, const char* bytes, std::uint64_t length) noexcept {
    const int fd = create_file(file);
    if (fd < 0) return;
    // One write moves at most 4 GiB - 1 bytes, as the report's single write call would; the system call
    // may take less, and write_all goes on with the rest.
    const std::uint64_t limit = 0xFFFFFFFFull;
    write_all(fd, bytes, static_cast<std::size_t>(length < limit ? length : limit));
    ::close(fd);
}

void tolmo_write_handled_failure(const char* what) noexcept {
    try {
        if (!g_environment.captured) tolmo_capture_crash_environment();
        char folder[kTolmoCrashPathCapacity] = {};
        if (!tolmo_prepare_crash_directory(folder)) return;
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error || !std::filesystem::is_directory(folder, error)) return;

        ReportFacts facts;
        facts.handled = true;
        facts.handler = g_tolmo_crash_handler.load(std::memory_order_relaxed);
        facts.scene = tolmo::native_retail_scene_name(facts.handler);
        facts.process_id = static_cast<long>(::getpid());
        facts.thread_id = current_thread_id();

        char path[kTolmoCrashPathCapacity];
        if (!join_path(path, folder, "crash.json")) return;
        char report[kReportBytes] = {};
        const std::size_t length = format_report(report, sizeof report, facts);
        tolmo_write_crash_text(path, report, length);

        if (!join_path(path, folder, "crash.log")) return;
        std::ofstream log(path, std::ios::binary | std::ios::out | std::ios::trunc);
        if (log) {
            char line[kLogBytes] = {};
            TextOut out(line, sizeof line);
            out.text("TOLMO handled fatal error; frame=").dec(g_tolmo_crash_frame.load(std::memory_order_relaxed));
            out.text(" scene=").text(facts.scene);
            out.text(" handler=0x").hex(facts.handler, 0, false);
            out.text(" next=0x").hex(g_tolmo_crash_next_handler.load(std::memory_order_relaxed), 0, false);
            out.text("\r\n");
            log.write(line, static_cast<std::streamsize>(out.length()));
            log << (what != nullptr ? what : "unknown handled failure") << "\r\n";
        }
        log.close();

        const char* command_line = g_command_line.load(std::memory_order_acquire);
        const std::size_t command_line_length = g_command_line_length.load(std::memory_order_acquire);
        if (command_line != nullptr && command_line_length > 0 && join_path(path, folder, "repro.txt")) {
            tolmo_write_crash_text(path, command_line, command_line_length);
        }
    } catch (...) {
        // A crash report never turns into a second failure.
    }
}
