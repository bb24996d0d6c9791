// Every 16-bit first word through the decoder, under four fixed sets of extension words, against the
// results recorded in tests/isa/golden/m68k_decoder_sweep.txt. The golden file holds, per set and per
// block of 256 first words, a digest of the whole records and error messages, and one character per
// word (six bits of that word's own digest) that points at the words of a block that changed.
// A text that differs from the golden file is left in the test output folder for comparison.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "isa/m68k_decoder.hpp"
#include "isa/m68k_test_support.hpp"
#include "support/hex_text.hpp"

namespace tolmo::bootstrap {
namespace {

using testing::padded_upper_hex;

const char* const kGoldenPath = TOLMO_SOURCE_DIR "/tests/isa/golden/m68k_decoder_sweep.txt";

// The words after the first word, and where the image lies: the first word is always at its start,
// so the shorter sets end the image inside the extension words the longer forms need.
struct ExtensionSet {
    const char* name;
    std::uint32_t base;
    std::vector<std::uint16_t> tail;
};

const ExtensionSet kSets[] = {
    // Positive displacements, data-register indexes, small immediates and masks; enough words for
    // the longest form.
    {"forward", 0x880000, {0x7002, 0x7204, 0x7406, 0x7608, 0x4E71}},
    // Negative displacements, address-register long indexes, immediates with the high bits set.
    {"backward", 0xFF0000, {0xFFFE, 0x8C80, 0xF9F0, 0x8001, 0xFFFF}},
    // Two words: a long read fits once, a second operand runs off the end.
    {"short", 0x000400, {0x1234, 0x5678}},
    // The first word alone: every form with an extension word is truncated.
    {"bare", 0x000400, {}},
};

std::uint64_t fnv1a64(const std::string& text, std::uint64_t h = 0xCBF29CE484222325ull) {
    for (const char c : text) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ull;
    return h;
}

const char kWordMarks[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";

// The decoder's whole result for `word` under `set`: the record when it decodes, else the message.
std::string decode_text(const ExtensionSet& set, std::uint16_t word) {
    std::vector<std::uint8_t> image{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    for (const std::uint16_t tail : set.tail) {
        image.push_back(static_cast<std::uint8_t>(tail >> 8));
        image.push_back(static_cast<std::uint8_t>(tail));
    }
    M68kDerivedInstruction in;
    std::string error;
    if (!decode_m68k_instruction(image, set.base, set.base, in, error)) return "error " + error;
    return test::describe(in) + (m68k_instruction_continues(in) ? " continues" : " ends");
}

struct Block {
    std::string digest;  // 16 hex digits
    std::string marks;   // one character per word
};

Block block_of(const ExtensionSet& set, std::uint32_t first) {
    Block block;
    std::uint64_t digest = 0xCBF29CE484222325ull;
    for (std::uint32_t word = first; word < first + 256; ++word) {
        const std::string text = decode_text(set, static_cast<std::uint16_t>(word)) + "\n";
        digest = fnv1a64(text, digest);
        block.marks += kWordMarks[fnv1a64(text) >> 58];
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(digest));
    block.digest = hex;
    return block;
}

std::string key(const ExtensionSet& set, std::uint32_t block) {
    return std::string(set.name) + " " + padded_upper_hex(block, 2);
}

std::map<std::string, Block> golden_blocks() {
    std::map<std::string, Block> golden;
    std::ifstream in(kGoldenPath);
    EXPECT_TRUE(in) << kGoldenPath;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, block;
        Block recorded;
        fields >> name >> block >> recorded.digest >> recorded.marks;
        golden[name + " " + block] = recorded;
    }
    return golden;
}

// The sweep runs in parts, one test each, so that the parts run side by side: one set of extension
// words and a quarter of the first words.
constexpr std::uint32_t kBlocksPerPart = 64;

struct SweepPart {
    const ExtensionSet* set;
    std::uint32_t first_block;
};

std::vector<SweepPart> sweep_parts() {
    std::vector<SweepPart> parts;
    for (const ExtensionSet& set : kSets)
        for (std::uint32_t block = 0; block < 256; block += kBlocksPerPart) parts.push_back({&set, block});
    return parts;
}

class M68kDecoderSweep : public ::testing::TestWithParam<SweepPart> {};

TEST_P(M68kDecoderSweep, EveryFirstWordDecodesAsRecorded) {
    const ExtensionSet& set = *GetParam().set;
    const std::uint32_t first_block = GetParam().first_block;
    const std::map<std::string, Block> golden = golden_blocks();

    std::ostringstream text;
    std::vector<std::string> changed;
    for (std::uint32_t block = first_block; block < first_block + kBlocksPerPart; ++block) {
        const Block now = block_of(set, block << 8);
        text << key(set, block) << ' ' << now.digest << ' ' << now.marks << '\n';
        const auto recorded = golden.find(key(set, block));
        if (recorded != golden.end() && recorded->second.digest == now.digest) continue;
        if (recorded == golden.end() || recorded->second.marks.size() != now.marks.size()) {
            changed.push_back(key(set, block) + ": not recorded");
            continue;
        }
        std::size_t listed = 0;
        for (std::size_t i = 0; i < now.marks.size(); ++i) {
            if (recorded->second.marks[i] == now.marks[i]) continue;
            const auto word = static_cast<std::uint16_t>((block << 8) | i);
            if (listed++ < 4)
                changed.push_back(key(set, block) + " word " + padded_upper_hex(word, 4) + ": " +
                                  decode_text(set, word));
        }
        if (listed == 0) changed.push_back(key(set, block) + ": digest differs, no word mark does");
    }
    for (std::size_t i = 0; i < changed.size() && i < 40; ++i) ADD_FAILURE() << changed[i];
    EXPECT_EQ(changed.size(), 0u) << "blocks or words changed; the new results are in the test output folder";
    if (!changed.empty()) {
        // The part's lines of the golden file as they are now; the parts in order, after the header
        // line, make the whole file.
        const std::filesystem::path dir = std::filesystem::path(TOLMO_TEST_OUTPUT_DIR) / "isa";
        std::filesystem::create_directories(dir);
        std::ofstream(
            (dir / ("m68k_decoder_sweep_" + std::string(set.name) + "_" + padded_upper_hex(first_block, 2) + ".txt"))
                .string())
            << text.str();
    }
}

// Named by the set and the first word: Sweep/M68kDecoderSweep.EveryFirstWordDecodesAsRecorded/short_4000.
INSTANTIATE_TEST_SUITE_P(Sweep, M68kDecoderSweep, ::testing::ValuesIn(sweep_parts()),
                         [](const ::testing::TestParamInfo<SweepPart>& info) {
                             return std::string(info.param.set->name) + "_" +
                                    padded_upper_hex(info.param.first_block << 8, 4);
                         });

}  // namespace
}  // namespace tolmo::bootstrap
