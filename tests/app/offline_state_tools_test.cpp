/*
 * Exercises the offline runtime-state tools by running the program: runtime-state-create builds a
 * state file from a cartridge ROM, a 65536-byte Work RAM image and optional scheduler values, and
 * runtime-state-info reads one back as a single JSON line. Each test writes its files into its own
 * temporary folder, then checks the printed output against the state loaded and hashed in-process.
 * The fixture build accepts the fixture cartridge for create, while the product build refuses it;
 * info runs in the product build and only checks that the ROM it is given matches the state.
 * Failing runs exit 1 with a single ERROR line on stderr and nothing on stdout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cartridge_digest.h"
#include "machine/runtime_state.hpp"
#include "base/sha256.hpp"
#include "program_runner.hpp"

namespace {

using tolmo_test::fixture_rom;
using tolmo_test::ProgramResult;
using tolmo_test::run_fixture_build;
using tolmo_test::run_product;
using tolmo_test::TempDir;

// Fills a buffer with a pattern that changes with both the low and high bits of the offset, so a
// shifted, truncated or zeroed copy fails the byte comparison; for example, offset 1 gives 31 and
// offset 256 gives (7936 ^ 1) & 0xFF = 1.
std::vector<unsigned char> work_ram_image(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 31) ^ (i >> 8));
    return bytes;
}

class OfflineStateTools : public ::testing::Test {
protected:
    // Every test starts with a full-size Work RAM file, which is the only size create accepts.
    void SetUp() override {
        work_ram_ = dir_.file("work.ram");
        tolmo_test::write_file(work_ram_, work_ram_image(65536));
    }

    // Checks the whole failure contract at once: exit status 1, empty stdout and exactly one
    // stderr line reading "ERROR: " followed by the message and a newline.
    void expect_error(const ProgramResult& r, const std::string& message) {
        EXPECT_EQ(r.status, 1) << message;
        EXPECT_EQ(r.out, "") << message;
        EXPECT_EQ(r.err, "ERROR: " + message + "\n");
    }

    TempDir dir_;
    std::string work_ram_;
};

TEST_F(OfflineStateTools, CreateWritesTheStateAndInfoReportsIt) {
    const std::string out = dir_.file("made.state");
    // Shows how numbers are parsed with the base taken from the prefix: "0x10" is hex 16, "010" is
    // octal 8 and "0XfFfFfFfF" is mixed-case hex for the largest 32-bit value.
    const ProgramResult made = run_fixture_build({"runtime-state-create", "--rom", fixture_rom(), "--work-ram",
                                                  work_ram_, "--out", out, "--tick", "0x10", "--input", "010",
                                                  "--phase", "2", "--latch", "0XfFfFfFfF", "--scene-tick", "77"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");

    const auto state = tolmo::RuntimeState::load_file(out);
    // The digest printed by create must equal the SHA-256 of the state's canonical form, computed
    // here from the file as loaded.
    const std::string digest = tolmo::sha256_hex(state.canonical_sha256());
    EXPECT_EQ(made.out, "runtime state wrote: " + out + " bytes=394248 sha256=" + digest + "\n");
    EXPECT_EQ(state.tick, 16u);
    EXPECT_EQ(state.input, 8u);
    // The single --input value also becomes the previous input.
    EXPECT_EQ(state.previous_input, 8u);
    EXPECT_EQ(state.scheduler_phase, 2u);
    EXPECT_EQ(state.scheduler_latch, 0xFFFFFFFFu);
    EXPECT_EQ(state.scene_tick, 77u);
    // The scene is not an option of create; the state has scene 5, which info writes out as
    // "race".
    EXPECT_EQ(state.scene, 5u);
    EXPECT_EQ(state.source_rom_sha256_hex(), TOLMO_FIXTURE_CARTRIDGE_SHA256);
    const auto ram = work_ram_image(65536);
    EXPECT_EQ(std::memcmp(state.work_ram.data(), ram.data(), ram.size()), 0);

    // The latch appears in decimal here (4294967295), and state_sha256 is the same digest create
    // printed.
    const std::string info_line =
        "{\"schema\":\"tolmo.runtime-state-info/v1\",\"tick\":16,\"scene\":\"race\","
        "\"scene_tick\":77,\"scheduler_phase\":2,\"scheduler_latch\":4294967295,"
        "\"source_rom_sha256\":\"" TOLMO_FIXTURE_CARTRIDGE_SHA256 "\",\"state_sha256\":\"" +
        digest + "\"}\n";
    ProgramResult info = run_product({"runtime-state-info", "--state", out});
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.err, "");
    EXPECT_EQ(info.out, info_line);
    // The ROM given to info is compared with the state only, never with the supported revision, which
    // the product build does not take the fixture cartridge to be.
    info = run_product({"runtime-state-info", "--rom", fixture_rom(), "--state", out});
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.out, info_line);
}

TEST_F(OfflineStateTools, CreateDefaultsAndRepeatedOptions) {
    const std::string first = dir_.file("first.state");
    const std::string second = dir_.file("second.state");
    // When an option is repeated, the last value wins: the state goes to the second --out and the
    // tick is the largest 64-bit value, which is accepted without overflow.
    const ProgramResult made =
        run_fixture_build({"runtime-state-create", "--out", first, "--rom", fixture_rom(), "--tick", "99", "--tick",
                           "18446744073709551615", "--work-ram", work_ram_, "--out", second});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out.rfind("runtime state wrote: " + second + " bytes=394248 sha256=", 0), 0u) << made.out;
    const auto state = tolmo::RuntimeState::load_file(second);
    EXPECT_EQ(state.tick, 18446744073709551615ull);
    // Options that are not given default to zero.
    EXPECT_EQ(state.input, 0u);
    EXPECT_EQ(state.scene_tick, 0u);
    EXPECT_EQ(state.scheduler_phase, 0u);
    EXPECT_EQ(state.scheduler_latch, 0u);
    EXPECT_EQ(state.boot_marker, tolmo::RuntimeState::kBootMarker);
    // The first --out path was overridden, so nothing may have been written there.
    EXPECT_NE(::access(first.c_str(), F_OK), 0);
}

TEST_F(OfflineStateTools, CreateFailures) {
    const std::string out = dir_.file("out.state");
    const std::string short_ram = dir_.file("short.ram");
    const std::string long_ram = dir_.file("long.ram");
    tolmo_test::write_file(short_ram, work_ram_image(65535));
    tolmo_test::write_file(long_ram, work_ram_image(65537));
    const std::vector<std::string> base = {
        "runtime-state-create", "--rom", fixture_rom(), "--work-ram", work_ram_, "--out", out};
    // Appends options after the valid base list; because the last value wins, an appended "--out"
    // "" replaces the good path and counts as missing.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The "stoul" and "stoull" messages are the what() text of the standard conversion functions
    // passed straight through; the 32-bit fields refuse 0x100000000 and 4294967296 with that same
    // message, and the tick refuses a value one past the 64-bit range.
    const Case cases[] = {
        {with({"--scene", "1"}), "unknown runtime-state-create option: --scene"},
        {with({"--phase"}), "missing value for --phase"},
        {{"runtime-state-create", "--bogus"}, "unknown runtime-state-create option: --bogus"},
        {{"runtime-state-create"}, "runtime-state-create requires --rom, --work-ram and --out"},
        {{"runtime-state-create", "--rom", fixture_rom(), "--work-ram", work_ram_},
         "runtime-state-create requires --rom, --work-ram and --out"},
        {with({"--out", ""}), "runtime-state-create requires --rom, --work-ram and --out"},
        {with({"--phase", "3"}), "--phase must be 0..2"},
        {with({"--phase", "abc"}), "stoul"},
        {with({"--input", ""}), "stoul"},
        {with({"--latch", "0x100000000"}), "stoul"},
        {with({"--scene-tick", "4294967296"}), "stoul"},
        {with({"--tick", "x1"}), "stoull"},
        {with({"--tick", "0x10000000000000000"}), "stoull"},
        {with({"--work-ram", dir_.file("none.ram")}), "cannot open Work RAM input"},
        {with({"--work-ram", short_ram}), "Work RAM input must contain exactly 65536 bytes"},
        {with({"--work-ram", long_ram}), "Work RAM input must contain exactly 65536 bytes"},
        // An endless input is refused without being read whole.
        {with({"--work-ram", "/dev/zero"}), "Work RAM input must contain exactly 65536 bytes"},
        {with({"--rom", dir_.file("none.32x")}), "cannot open cartridge ROM: " + dir_.file("none.32x")},
        {with({"--rom", work_ram_}), "cartridge ROM identity does not match the supported revision"},
        {with({"--out", dir_.file("no/such/dir")}), "cannot open runtime state output: " + dir_.file("no/such/dir")},
    };
    // Every case runs in the fixture build, so the identity error comes only from a ROM file that
    // is not the fixture.
    for (const auto& c : cases) expect_error(run_fixture_build(c.args), c.message);
    // No failing case, including those that fail after reading their inputs, leaves the output
    // file behind.
    EXPECT_NE(::access(out.c_str(), F_OK), 0);

    // The product build does not take the fixture cartridge as the supported revision.
    expect_error(run_product(base), "cartridge ROM identity does not match the supported revision");
}

TEST_F(OfflineStateTools, InfoFailures) {
    const std::string good = dir_.file("good.state");
    ASSERT_EQ(
        run_fixture_build({"runtime-state-create", "--rom", fixture_rom(), "--work-ram", work_ram_, "--out", good})
            .status,
        0);
    // Flips one bit at offset 1128 of the serialized bytes; the expected message shows that this
    // lands in the part covered by the payload digest rather than in the magic or header.
    auto bytes = tolmo::RuntimeState::load_file(good).serialize();
    bytes[128 + 1000] ^= 1;
    const std::string damaged = dir_.file("damaged.state");
    tolmo_test::write_file(damaged, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    const std::string missing = dir_.file("missing.state");

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Info runs in the product build, since unlike create it never compares the ROM with the
    // supported revision.
    const Case cases[] = {
        {{"runtime-state-info", "--state", good, "--rom"}, "runtime-state-info option is missing a value"},
        // The missing value is noticed before the option's name is looked at.
        {{"runtime-state-info", "--bogus"}, "runtime-state-info option is missing a value"},
        {{"runtime-state-info", "--bogus", "1"}, "unknown runtime-state-info option: --bogus"},
        {{"runtime-state-info"}, "runtime-state-info requires --state"},
        {{"runtime-state-info", "--rom", fixture_rom()}, "runtime-state-info requires --state"},
        {{"runtime-state-info", "--state", ""}, "runtime-state-info requires --state"},
        {{"runtime-state-info", "--state", missing}, "cannot open runtime state: " + missing},
        {{"runtime-state-info", "--state", damaged}, "runtime state payload SHA-256 mismatch"},
        {{"runtime-state-info", "--state", work_ram_}, "runtime state magic/header mismatch"},
        {{"runtime-state-info", "--state", "/dev/zero"}, "runtime state magic/header mismatch"},
        {{"runtime-state-info", "--state", good, "--rom", work_ram_},
         "runtime state and cartridge ROM identities differ"},
    };
    for (const auto& c : cases) expect_error(run_product(c.args), c.message);
}

}  // namespace
