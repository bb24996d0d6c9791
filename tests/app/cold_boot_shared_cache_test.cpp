// Many processes of the fixture build starting together on one empty module cache: each builds or
// waits for the modules the others are building, and none sees a module half written.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.hpp"

extern char** environ;

namespace {

using tolmo_test::fixture_rom;
using tolmo_test::read_text_file;

// One process started with standard output and error in files of its own.
struct Started {
    pid_t pid = -1;
    std::string out;
    std::string err;
};

TEST(ColdBootSharedCache, SixteenProcessesOnAnEmptyCacheAllSucceedWithTheSameState) {
    constexpr int kProcesses = 16;
    const std::filesystem::path dir =
        std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / ("cold-boot-shared-cache-" + std::to_string(::getpid()));
    const std::filesystem::path cache = dir / "cache";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    // Everything a child needs is made before the first fork: after it, only system calls.
    const std::string program = TOLMO_BIN_DIR "/tolmo-native-fixture";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "TOLMO_AOT_CACHE=", 16) != 0) environment.emplace_back(*entry);
    environment.push_back("TOLMO_AOT_CACHE=" + cache.string());
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<Started> started(kProcesses);
    std::vector<std::vector<std::string>> arguments(kProcesses);
    std::vector<std::vector<char*>> argvs(kProcesses);
    for (int i = 0; i < kProcesses; ++i) {
        started[i].out = (dir / ("stdout-" + std::to_string(i))).string();
        started[i].err = (dir / ("stderr-" + std::to_string(i))).string();
        arguments[i] = {program,       "cold-boot", "--rom",
                        fixture_rom(), "--out",     (dir / ("state-" + std::to_string(i) + ".qzrs")).string()};
        for (std::string& a : arguments[i]) argvs[i].push_back(a.data());
        argvs[i].push_back(nullptr);
    }

    // The children wait on a pipe until all of them exist, then start at once.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            while (::read(gate[0], &byte, 1) > 0) {}
            ::close(gate[0]);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(started[i].out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(started[i].err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(program.c_str(), argvs[i].data(), envp.data());
            ::_exit(127);
        }
        started[i].pid = pid;
    }
    ::close(gate[0]);
    ::close(gate[1]);

    std::string first_state;
    for (int i = 0; i < kProcesses; ++i) {
        ASSERT_GT(started[i].pid, 0) << i;
        int status = 0;
        ASSERT_EQ(::waitpid(started[i].pid, &status, 0), started[i].pid) << i;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "process " << i << " ended with " << status << ":\n"
            << read_text_file(started[i].err);
        EXPECT_EQ(read_text_file(started[i].err), "") << i;
        const std::string state = read_text_file((dir / ("state-" + std::to_string(i) + ".qzrs")).string());
        EXPECT_FALSE(state.empty()) << i;
        if (i == 0)
            first_state = state;
        else
            EXPECT_TRUE(state == first_state) << "state file " << i << " differs from the first";
    }

    // Every module was installed whole: no writer's temporary file is left.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();

    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
