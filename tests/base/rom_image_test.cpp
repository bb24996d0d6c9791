/*
 * Checks that a RomImage can be built from a fixture file or from a byte vector it takes over, and
 * that each records the SHA-256 of its bytes. require_source_rom accepts the supported digest in
 * either letter case. Failures to load and mismatched or malformed identities throw runtime_error
 * with fixed texts.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cartridge_digest.h"
#include "base/rom_image.hpp"
#include "base/sha256.hpp"
#include "base/supported_rom.hpp"
#include "support/error_text.hpp"

namespace {

using tolmo::testing::error_text;

// Adds the process id to a name in the test temp directory so that parallel runs of the suite
// don't share files. The file itself is not created here.
std::string temp_path(const char* name) {
    return std::string(::testing::TempDir()) + "tolmo-rom-" + std::to_string(getpid()) + "-" + name;
}

TEST(RomImage, FromFileReadsWholeImageAndDigestsIt) {
    const auto rom = tolmo::RomImage::from_file(TOLMO_FIXTURE_DIR "/cartridge.32x");
    EXPECT_EQ(rom.size(), 0x40000u);
    EXPECT_EQ(rom.source_rom_sha256_hex(), TOLMO_FIXTURE_CARTRIDGE_SHA256);
    EXPECT_EQ(rom.sha256(), tolmo::sha256(rom.bytes()));
    // The fixture's digest is the supported one, so this must not throw. The upper-case copy below
    // shows that the hex comparison ignores letter case.
    rom.require_source_rom(tolmo::supported_rom_sha256_hex());
    std::string upper = TOLMO_FIXTURE_CARTRIDGE_SHA256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    rom.require_source_rom(upper);
}

TEST(RomImage, FromBytesTakesTheBytes) {
    std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
    const auto* data = bytes.data();
    const auto rom = tolmo::RomImage::from_bytes(std::move(bytes));
    // The same data pointer shows that from_bytes moves the vector's buffer in rather than copying
    // it.
    EXPECT_EQ(rom.bytes().data(), data);
    EXPECT_EQ(rom.source_rom_sha256_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RomImage, Failures) {
    const std::string empty = temp_path("empty");
    std::ofstream(empty).close();
    const std::string missing = temp_path("missing");
    // An empty file and an empty vector give the same message.
    EXPECT_EQ(error_text<std::runtime_error>([&] { tolmo::RomImage::from_file(empty); }), "cartridge ROM is empty");
    EXPECT_EQ(error_text<std::runtime_error>([&] { tolmo::RomImage::from_bytes({}); }), "cartridge ROM is empty");
    EXPECT_EQ(error_text<std::runtime_error>([&] { tolmo::RomImage::from_file(missing); }),
              "cannot open cartridge ROM: " + missing);
    // A directory opens but cannot be read.
    EXPECT_EQ(error_text<std::runtime_error>([&] { tolmo::RomImage::from_file("/tmp"); }),
              "cannot read cartridge ROM: /tmp");
    // The empty file is removed here, before the /dev/zero case, so that an early failure below
    // cannot leave it behind.
    std::remove(empty.c_str());
    // An input that never ends is refused once it passes the bound, not read until memory runs out.
    EXPECT_EQ(error_text<std::runtime_error>([&] { tolmo::RomImage::from_file("/dev/zero"); }),
              "cartridge ROM exceeds 67108864 bytes: /dev/zero");

    // These three bytes are not the supported image, so a well-formed digest gives the identity
    // error.
    const auto rom = tolmo::RomImage::from_bytes({1, 2, 3});
    EXPECT_EQ(error_text<std::runtime_error>([&] { rom.require_source_rom(tolmo::supported_rom_sha256_hex()); }),
              "cartridge ROM identity does not match the supported revision");
    // Malformed expected text gets the same messages as sha256_from_hex: the length is checked
    // first, then each digit.
    EXPECT_EQ(error_text<std::runtime_error>([&] { rom.require_source_rom("abc"); }),
              "SHA-256 text must contain exactly 64 digits");
    EXPECT_EQ(error_text<std::runtime_error>([&] { rom.require_source_rom(std::string(64, 'x')); }),
              "invalid SHA-256 hexadecimal digit");
}

}  // namespace
