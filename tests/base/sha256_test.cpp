/*
 * Tests the SHA-256 helpers. It checks digests of known inputs and agreement with the sha256sum
 * tool over generated inputs of many lengths. It also checks the lower-case hex form, parsing it
 * back in either case, and the messages sha256_from_hex throws for malformed text. hex_of chains
 * sha256 and sha256_hex so that every digest check compares text.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/sha256.hpp"

namespace {

// Copies the string's characters as bytes, without a terminator.
std::vector<std::uint8_t> text_bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string hex_of(const std::vector<std::uint8_t>& data) {
    return tolmo::sha256_hex(tolmo::sha256(data));
}

// Deterministic, non-repeating content so that a mixed-up block or word order shows.
std::vector<std::uint8_t> generated(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> out(size);
    // Multiplying the seed by an odd constant and adding 1 gives seed 0 a nonzero state of 1. A
    // zero xorshift state would produce only zero bytes.
    std::uint32_t x = seed * 2654435761u + 1u;
    for (auto& b : out) {
        // A xorshift32 step with shifts 13, 17 and 5. Each byte then takes bits 11 to 18 of the
        // new state.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 11);
    }
    return out;
}

TEST(Sha256, PublishedVectors) {
    // Known digests: empty input, three bytes, a 56-byte text whose length field forces a second
    // padding block, and a million bytes.
    EXPECT_EQ(hex_of({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_of(text_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_of(text_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex_of(std::vector<std::uint8_t>(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The reference is coreutils' sha256sum over the same bytes, covering every padding case of 0..200
// bytes (across one, two and more block boundaries) and a few multi-megabyte inputs.
TEST(Sha256, AgreesWithCoreutilsOverGeneratedInputs) {
    std::vector<std::size_t> sizes;
    // Every length from 0 to 200 crosses the padding cases at each of the first three block ends.
    for (std::size_t n = 0; n <= 200; ++n) sizes.push_back(n);
    // Adds exactly 1 MiB and two multi-megabyte lengths that end partway through a block.
    sizes.insert(sizes.end(), {1u << 20, 3u * 1024u * 1024u + 17u, 4u * 1024u * 1024u - 1u});

    char dir_template[] = "/tmp/tolmo-sha256-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    std::vector<std::string> expected;
    // A single sha256sum call covers all files. It prints "digest  name" per file in argument
    // order, which matches how expected is built.
    std::string command = "cd " + dir + " && sha256sum";
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto data = generated(sizes[i], static_cast<std::uint32_t>(i));
        const std::string name = "in" + std::to_string(i);
        std::ofstream(dir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        expected.push_back(hex_of(data) + "  " + name);
        command += " " + name;
    }
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text = line;
        // fgets keeps the newline, so it is stripped to match the expected strings. Each line, 64
        // digits plus two spaces and a short name, fits the 256-byte buffer.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        lines.push_back(text);
    }
    // pclose returns the command's wait status, and zero means sha256sum exited with status 0.
    EXPECT_EQ(pclose(pipe), 0);
    // The directory is removed before the comparison, so a mismatch does not leave it behind.
    std::system(("rm -rf " + dir).c_str());
    EXPECT_EQ(lines, expected);
}

TEST(Sha256, HexRoundTripIsLowerCase) {
    const auto digest = tolmo::sha256(generated(77, 9));
    const std::string hex = tolmo::sha256_hex(digest);
    ASSERT_EQ(hex.size(), 64u);
    // Only lower-case hex digits appear in the output.
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(tolmo::sha256_from_hex(hex), digest);
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Parsing also accepts upper-case digits and gives the same digest.
    EXPECT_EQ(tolmo::sha256_from_hex(upper), digest);
}

TEST(Sha256, FromHexRejectsMalformedText) {
    const std::string good(64, 'a');
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {std::string(63, 'a'), "SHA-256 text must contain exactly 64 digits"},
        // The length is judged before any digit: a wrong-length text of bad digits gets the length text.
        {std::string(65, 'g'), "SHA-256 text must contain exactly 64 digits"},
        {"", "SHA-256 text must contain exactly 64 digits"},
        {"g" + good.substr(1), "invalid SHA-256 hexadecimal digit"},
        {good.substr(1) + "g", "invalid SHA-256 hexadecimal digit"},
        {good.substr(0, 31) + " " + good.substr(32), "invalid SHA-256 hexadecimal digit"},
    };
    for (const auto& c : cases) {
        // Accepting the text is a failure. A thrown runtime_error must carry the exact message,
        // and any other exception type escapes and fails the test.
        try {
            tolmo::sha256_from_hex(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

}  // namespace
