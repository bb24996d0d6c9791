// cold-boot through the fixture build of the program: the report line, the saved state as
// runtime-state-info reads it back, and the failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json_reader.hpp"
#include "program_runner.hpp"

namespace {

using tolmo_test::fixture_rom;
using tolmo_test::JsonReader;
using tolmo_test::JsonValue;
using tolmo_test::ProgramResult;
using tolmo_test::run_fixture_build;
using tolmo_test::TempDir;

// The report members in the order the JSON must list them. v.keys() is compared to this vector, so
// order matters as well as membership.
const std::vector<std::string> kMembers = {
    "schema",       "reset_pc", "install_handler_pc", "scheduler_handler", "initial_vint_command", "scene",
    "handler_slot", "c87a",     "state_sha256"};

// Runs cold-boot once with no --out and once with --out -. Each must succeed silently on stderr
// and print one compact JSON line holding exactly these members.
TEST(ColdBoot, ReportsTheStartUpAndWritesNoFileForDash) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"cold-boot", "--rom", fixture_rom()},
          std::vector<std::string>{"cold-boot", "--out", "-", "--rom", fixture_rom()}}) {
        const ProgramResult r = run_fixture_build(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n');
        // No space anywhere in the output: the JSON is written without blanks.
        EXPECT_EQ(r.out.find(' '), std::string::npos);
        const JsonValue v = JsonReader::parse(r.out);
        EXPECT_EQ(v.keys(), kMembers);
        EXPECT_EQ(v["schema"].text, "tolmo.cold-boot/v1");
        // The fixture's vectors, hand-off and boot scene.
        EXPECT_EQ(v["reset_pc"].u(), 0x500u);
        EXPECT_EQ(v["install_handler_pc"].u(), 0x880512u);
        EXPECT_EQ(v["scheduler_handler"].u(), 0x889000u);
        EXPECT_EQ(v["handler_slot"].u(), v["scheduler_handler"].u());
        // Only a bound is checked here: the command must fit in 16 bits.
        EXPECT_LE(v["initial_vint_command"].u(), 0xFFFFu);
        EXPECT_EQ(v["scene"].text, "boot_logo");
        EXPECT_EQ(v["c87a"].u(), 0u);
        EXPECT_EQ(v["state_sha256"].text.size(), 64u);
    }
    // A dash means no output file, so no file named "-" appears in the working directory.
    EXPECT_FALSE(std::filesystem::exists("-"));
}

TEST(ColdBoot, SavedStateReadsBackWithTheSameDigest) {
    TempDir dir;
    // The name contains a space and quotes, so the out member must carry the path through JSON
    // escaping and back unchanged.
    const std::string out = dir.file("boot state \"1\".qzrs");
    const ProgramResult r = run_fixture_build({"cold-boot", "--rom", fixture_rom(), "--out", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const JsonValue v = JsonReader::parse(r.out);
    std::vector<std::string> members = kMembers;
    members.push_back("out");
    EXPECT_EQ(v.keys(), members);
    EXPECT_EQ(v["out"].text, out);
    ASSERT_TRUE(std::filesystem::is_regular_file(out));

    // A run without --out reports the same digest, so the digest depends on the state and not on
    // whether a file was written.
    const ProgramResult dash = run_fixture_build({"cold-boot", "--rom", fixture_rom()});
    EXPECT_EQ(JsonReader::parse(dash.out)["state_sha256"].text, v["state_sha256"].text);

    // Reading the saved file with runtime-state-info must give back the same digest, the boot
    // scene and tick 0.
    const ProgramResult info = run_fixture_build({"runtime-state-info", "--state", out, "--rom", fixture_rom()});
    ASSERT_EQ(info.status, 0) << info.err;
    const JsonValue i = JsonReader::parse(info.out);
    EXPECT_EQ(i["state_sha256"].text, v["state_sha256"].text);
    EXPECT_EQ(i["scene"].text, "boot_logo");
    EXPECT_EQ(i["tick"].u(), 0u);
}

TEST(ColdBoot, Failures) {
    TempDir dir;
    const std::string missing = dir.file("missing.32x");
    const std::string empty = dir.file("empty.32x");
    tolmo_test::write_file(empty, {});
    const std::string no_dir = dir.file("no/such/dir/state.qzrs");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // An empty --rom value counts as no --rom. --state belongs to another command and is unknown
    // here. A missing ROM, an empty ROM and an output path in a nonexistent directory each have
    // their own message.
    const Case cases[] = {
        {{}, "cold-boot requires --rom"},
        {{"--rom"}, "missing value for --rom"},
        {{"--rom", fixture_rom(), "--out"}, "missing value for --out"},
        {{"--rom", ""}, "cold-boot requires --rom"},
        {{"--state", "x"}, "unknown cold-boot option: --state"},
        {{"--rom", fixture_rom(), "--bogus"}, "unknown cold-boot option: --bogus"},
        {{"--rom", missing}, "cannot open cartridge ROM: " + missing},
        {{"--rom", empty}, "cartridge ROM is empty"},
        {{"--rom", fixture_rom(), "--out", no_dir}, "cannot open runtime state output: " + no_dir},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "cold-boot");
        const ProgramResult r = run_fixture_build(args);
        // Each refusal exits 1, prints nothing on stdout and exactly one "ERROR: " line on stderr.
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(r.err, "ERROR: " + c.message + "\n");
    }
    // The product program knows only the supported revision.
    const ProgramResult product = tolmo_test::run_product({"cold-boot", "--rom", fixture_rom()});
    // The same fixture ROM that the fixture build accepts is refused by the product program's
    // identity check.
    EXPECT_EQ(product.status, 1);
    EXPECT_EQ(product.err, "ERROR: cartridge ROM identity does not match the supported revision\n");
}

}  // namespace
