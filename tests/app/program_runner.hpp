#pragma once

// Runs the real program binaries of the build and captures what they print, for end-to-end tests.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace tolmo_test {

struct ProgramResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status; -1 when the program did not exit normally
};

inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory under `base` (/tmp unless given), removed with everything in it when the object
// goes.
class TempDir {
public:
    explicit TempDir(const std::string& base = "/tmp") {
        std::string pattern = base + "/tolmo-test-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs `program` (a path) once with `args`, standard input from /dev/null (or from the file
// `stdin_source`), and collects its output. With `stdout_target` set, standard output goes there
// instead and `out` stays empty.
inline ProgramResult run_program_once(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& stdout_target, const std::string& stdin_source) {
    TempDir scratch;
    const std::string out_path = stdout_target.empty() ? scratch.file("stdout") : stdout_target;
    const std::string err_path = scratch.file("stderr");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(stdin_source.empty() ? "/dev/null" : stdin_source.c_str(), O_RDONLY);
        const int out = stdout_target.empty() ? ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                              : ::open(out_path.c_str(), O_WRONLY);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(127);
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
    ProgramResult result;
    int wstatus = 0;
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (stdout_target.empty()) result.out = read_text_file(out_path);
    result.err = read_text_file(err_path);
    return result;
}

// True when a run failed only because LeakSanitizer's exit-time tracer faulted: with Mesa loaded it
// has been seen to do so now and then after the program had done all its work. That says nothing
// about leaks; a leak report is never taken for it.
inline bool leak_check_tracer_faulted(const ProgramResult& r) {
    return r.status != 0 && r.err.find("Tracer caught signal") != std::string::npos &&
           r.err.find("LeakSanitizer has encountered a fatal error") != std::string::npos &&
           r.err.find("ERROR: LeakSanitizer: detected memory leaks") == std::string::npos;
}

// run_program_once, run once more when only the leak check's tracer faulted (its input comes from a
// file and its outputs are written afresh, so the second run sees what the first saw).
inline ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& stdout_target = "", const std::string& stdin_source = "") {
    ProgramResult result = run_program_once(program, args, stdout_target, stdin_source);
    if (leak_check_tracer_faulted(result)) result = run_program_once(program, args, stdout_target, stdin_source);
    return result;
}

// The product program (the configured supported revision) and the program as test builds see it
// (the fixture cartridge is the supported revision).
inline ProgramResult run_product(const std::vector<std::string>& args) {
    return run_program(TOLMO_BIN_DIR "/tolmo-native", args);
}
inline ProgramResult run_fixture_build(const std::vector<std::string>& args) {
    return run_program(TOLMO_BIN_DIR "/tolmo-native-fixture", args);
}

// The fixture build with `input` as its standard input.
inline ProgramResult run_fixture_build_with_input(const std::vector<std::string>& args, const std::string& input) {
    TempDir scratch;
    const std::string in_path = scratch.file("stdin");
    std::ofstream(in_path, std::ios::binary) << input;
    return run_program(TOLMO_BIN_DIR "/tolmo-native-fixture", args, "", in_path);
}

// `count` input lines of mask 0.
inline std::string zero_masks(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "0\n";
    return text;
}

inline const std::string& fixture_rom() {
    static const std::string path = TOLMO_FIXTURE_DIR "/cartridge.32x";
    return path;
}

}  // namespace tolmo_test
