#pragma once

// Helpers of the crash report tests: running a program in a chosen folder and environment, reading a
// report folder, and reading the filter's "crash.dmp".

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "program_runner.hpp"

namespace tolmo_test {

struct CrashRun {
    pid_t pid = -1;
    int exit_status = -1;  // -1 unless the program exited
    int signal = 0;        // the signal that ended it, 0 unless it died of one
    std::string out;
    std::string err;
};

// Runs `program` with `args` in folder `cwd`, with TOLMO_CRASH_DIR set to `crash_dir` or removed
// from the environment when it has no value.
inline CrashRun run_for_crash(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                              const std::optional<std::string>& crash_dir) {
    TempDir scratch;
    const std::string out_path = scratch.file("stdout");
    const std::string err_path = scratch.file("stderr");
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (crash_dir) {
            ::setenv("TOLMO_CRASH_DIR", crash_dir->c_str(), 1);
        } else {
            ::unsetenv("TOLMO_CRASH_DIR");
        }
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    CrashRun run;
    run.pid = pid;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    }
    run.out = read_text_file(out_path);
    run.err = read_text_file(err_path);
    return run;
}

// Names of the entries of `folder`, sorted; empty when it does not exist.
inline std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The top-level members of a "crash.json" in their order: key and the value as written, without the
// line's comma.
using ReportMembers = std::vector<std::pair<std::string, std::string>>;
inline ReportMembers report_members(const std::string& json) {
    ReportMembers members;
    std::size_t at = 0;
    while (at < json.size()) {
        std::size_t end = json.find('\n', at);
        if (end == std::string::npos) end = json.size();
        std::string line = json.substr(at, end - at);
        at = end + 1;
        if (line.rfind("  \"", 0) != 0) continue;
        const std::size_t close = line.find("\": ", 3);
        if (close == std::string::npos) continue;
        std::string value = line.substr(close + 3);
        if (!value.empty() && value.back() == ',') value.pop_back();
        members.emplace_back(line.substr(3, close - 3), value);
    }
    return members;
}
inline std::string member(const ReportMembers& members, const std::string& key) {
    for (const auto& [k, v] : members) {
        if (k == key) return v;
    }
    return "<absent>";
}

// The records of a "crash.dmp", after checking its header.
struct DumpRecord {
    std::uint32_t tag = 0;
    std::string payload;
};
struct Dump {
    bool header_ok = false;
    bool whole = false;  // every record fits and the last is the end record
    std::vector<DumpRecord> records;

    const DumpRecord* find(std::uint32_t tag) const {
        for (const auto& r : records) {
            if (r.tag == tag) return &r;
        }
        return nullptr;
    }
};

inline std::uint64_t le_at(const std::string& bytes, std::size_t offset, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

inline Dump read_dump(const std::string& bytes) {
    Dump dump;
    if (bytes.size() < 12 || bytes.compare(0, 8, "TOLMODMP") != 0 || le_at(bytes, 8, 4) != 1) return dump;
    dump.header_ok = true;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        DumpRecord record;
        record.tag = static_cast<std::uint32_t>(le_at(bytes, at, 4));
        const auto length = static_cast<std::size_t>(le_at(bytes, at + 4, 4));
        at += 8;
        if (at + length > bytes.size()) return dump;
        record.payload = bytes.substr(at, length);
        at += length;
        dump.records.push_back(record);
        if (record.tag == 0) {
            dump.whole = at == bytes.size();
            return dump;
        }
    }
    return dump;
}

// Lines of /proc/PID/maps text as (start, end, permissions, path).
struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string perms;
    std::string path;
};
inline std::vector<Mapping> parse_maps(const std::string& text) {
    std::vector<Mapping> maps;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        Mapping m;
        char perms[8] = {};
        int path_at = 0;
        unsigned long long start = 0;
        unsigned long long stop = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %*s %n", &start, &stop, perms, &path_at) < 3) continue;
        m.start = start;
        m.end = stop;
        m.perms = perms;
        if (path_at > 0 && static_cast<std::size_t>(path_at) <= line.size()) m.path = line.substr(path_at);
        maps.push_back(m);
    }
    return maps;
}

// Size of a function symbol of `program` as nm reports it; 0 when it is not found.
inline std::uint64_t symbol_size(const std::string& program, const std::string& symbol) {
    const std::string command = "nm -S --defined-only '" + program + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    char line[512];
    std::uint64_t size = 0;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        unsigned long long value = 0;
        unsigned long long length = 0;
        char type = 0;
        char name[256] = {};
        if (std::sscanf(line, "%llx %llx %c %255s", &value, &length, &type, name) == 4 && symbol == name) {
            size = length;
        }
    }
    ::pclose(pipe);
    return size;
}

}  // namespace tolmo_test
