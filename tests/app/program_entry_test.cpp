/*
 * Runs the built tolmo-native binaries as child processes and checks their command-line entry as
 * seen from outside: the usage text of --help, status 2 for an unknown command, rom-info's one
 * JSON line of size and SHA-256, and the --retail identity check, which the product and fixture
 * builds answer differently. Each run gets stdout, stderr and the exit status captured separately.
 * Every failing case must leave stdout empty and print exactly one "ERROR: ..." line to stderr
 * with status 1.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cartridge_digest.h"
#include "program_runner.hpp"

namespace {

using tolmo_test::fixture_rom;
using tolmo_test::ProgramResult;
using tolmo_test::run_fixture_build;
using tolmo_test::run_product;
using tolmo_test::TempDir;

// std::getline drops the final newline without yielding an empty last element, so "a\nb\n" gives
// two lines; the help test checks the closing '\n' on its own for that reason.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The exact rom-info output, member order included: size 3 gives
// {"schema":"tolmo.rom-info/v1","size":3,"sha256":"..."} followed by a newline.
std::string rom_info_line(std::size_t size, const std::string& digest) {
    return "{\"schema\":\"tolmo.rom-info/v1\",\"size\":" + std::to_string(size) + ",\"sha256\":\"" + digest + "\"}\n";
}

TEST(ProgramEntry, HelpPrintsTheUsageText) {
    const ProgramResult r = run_product({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    const auto lines = lines_of(r.out);
    // 29 lines: the cold-boot and boot-stream lines, 24 boot-stream continuation lines (indices 2
    // to 25), and the three remaining commands.
    ASSERT_EQ(lines.size(), 29u);
    EXPECT_EQ(lines[0], "tolmo-native cold-boot --rom FILE [--out FILE]");
    EXPECT_EQ(lines[1],
              "tolmo-native boot-stream [--rom FILE] [--instruction-cap N] [--no-rgb] [--no-audio] [--binary]");
    // Continuation lines are indented 22 spaces; the 23rd character is "[" for an option and "("
    // only on the closing note at index 25.
    const std::string indent(22, ' ');
    for (std::size_t i = 2; i < 26; ++i) {
        EXPECT_EQ(lines[i].substr(0, 23), indent + (i == 25 ? "(" : "[")) << "line " << i + 1;
    }
    EXPECT_EQ(lines[25], indent + "(product loop presented live; stdin: mask; stdout: JSONL; --no-rgb is diagnostic)");
    EXPECT_EQ(lines[26], "tolmo-native rom-info --rom FILE [--retail]");
    EXPECT_EQ(lines[27],
              "tolmo-native runtime-state-create --rom FILE --work-ram FILE --out FILE [--phase N --latch N]");
    EXPECT_EQ(lines[28], "tolmo-native runtime-state-info --state FILE [--rom FILE]");
}

// The first argument is compared exactly; only "--help" in that form prints the usage text.
TEST(ProgramEntry, UnknownCommandsExitWithStatusTwo) {
    // The empty string is among them, so its message ends in "unknown command: " and then the
    // newline.
    for (const std::string arg : {"-h", "help", "--HELP", "Rom-info", "", "rom-info2"}) {
        // The same valid-looking --rom arguments follow each command, so only the spelling of the
        // command decides the outcome.
        const ProgramResult r = run_product({arg, "--rom", "x"});
        EXPECT_EQ(r.status, 2) << arg;
        EXPECT_EQ(r.out, "") << arg;
        EXPECT_EQ(r.err, "unknown command: " + arg + "\n") << arg;
    }
}

TEST(ProgramEntry, RomInfoReportsSizeAndDigestOfAnyFile) {
    TempDir dir;
    const std::string other = dir.file("other.bin");
    tolmo_test::write_file(other, {'a', 'b', 'c'});
    // The expected SHA-256 of the three bytes written above, in lowercase hex.
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

    ProgramResult r = run_product({"rom-info", "--rom", other});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, rom_info_line(3, abc));

    // A later --rom replaces an earlier one.
    r = run_product({"rom-info", "--rom", other, "--rom", fixture_rom()});
    EXPECT_EQ(r.status, 0);
    // The fixture cartridge is 0x40000 bytes, printed as 262144.
    EXPECT_EQ(r.out, rom_info_line(0x40000, TOLMO_FIXTURE_CARTRIDGE_SHA256));

    // The digest agrees with coreutils.
    const ProgramResult reference = tolmo_test::run_program("/usr/bin/sha256sum", {fixture_rom()});
    ASSERT_EQ(reference.status, 0);
    EXPECT_EQ(reference.out.substr(0, 64), TOLMO_FIXTURE_CARTRIDGE_SHA256);
}

TEST(ProgramEntry, RomInfoRetailChecksTheSupportedRevision) {
    // The fixture build takes the fixture cartridge as the supported revision; the product build does not.
    ProgramResult r = run_fixture_build({"rom-info", "--retail", "--rom", fixture_rom()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, rom_info_line(0x40000, TOLMO_FIXTURE_CARTRIDGE_SHA256));

    // --retail placed after --rom shows that option order is free; the product build rejects the
    // fixture's identity with status 1 and nothing on stdout.
    r = run_product({"rom-info", "--rom", fixture_rom(), "--retail"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: cartridge ROM identity does not match the supported revision\n");
}

// Every write to /dev/full fails, so the program must notice that its JSON line was not written
// and exit 1 instead of 0.
TEST(ProgramEntry, UnwritableStandardOutputIsAFailure) {
    const ProgramResult r =
        tolmo_test::run_program(TOLMO_BIN_DIR "/tolmo-native", {"rom-info", "--rom", fixture_rom()}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: cannot write standard output\n");
}

TEST(ProgramEntry, RomInfoFailures) {
    TempDir dir;
    const std::string empty = dir.file("empty.bin");
    tolmo_test::write_file(empty, {});
    const std::string missing = dir.file("missing.bin");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // An empty --rom value counts as no --rom at all, while --rom as the last argument is a
    // missing value; a directory path opens but cannot be read.
    const Case cases[] = {
        {{"rom-info"}, "rom-info requires --rom"},
        {{"rom-info", "--retail"}, "rom-info requires --rom"},
        {{"rom-info", "--rom", ""}, "rom-info requires --rom"},
        {{"rom-info", "--rom"}, "missing value for ROM path"},
        {{"rom-info", "--rom", fixture_rom(), "--rom"}, "missing value for ROM path"},
        {{"rom-info", "--rom", fixture_rom(), "--verbose"}, "unknown rom-info option: --verbose"},
        {{"rom-info", "--help"}, "unknown rom-info option: --help"},
        {{"rom-info", "--rom", missing}, "cannot open cartridge ROM: " + missing},
        {{"rom-info", "--rom", empty}, "cartridge ROM is empty"},
        {{"rom-info", "--rom", dir.path()}, "cannot read cartridge ROM: " + dir.path()},
        // An input that never ends is refused at the bound instead of filling memory.
        {{"rom-info", "--rom", "/dev/zero"}, "cartridge ROM exceeds 67108864 bytes: /dev/zero"},
        {{"runtime-state-create", "--rom", "/dev/zero", "--work-ram", empty, "--out", dir.file("state.bin")},
         "cartridge ROM exceeds 67108864 bytes: /dev/zero"},
    };
    // Each failure must keep stdout empty and give exactly one "ERROR: " line, so a partial JSON
    // line before the error would fail the case.
    for (const auto& c : cases) {
        const ProgramResult r = run_product(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(r.err, "ERROR: " + c.message + "\n");
    }
}

}  // namespace
