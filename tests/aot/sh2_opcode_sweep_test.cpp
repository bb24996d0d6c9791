#include "aot/sh2_sweep/sh2_opcode_record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace sweep = tolmo::testing::sh2_sweep;

namespace {

// The golden was written by tolmo-sh2-opcode-capture on the translation before it was table-driven.
std::vector<std::string> golden_lines() {
    std::ifstream in(TOLMO_SOURCE_DIR "/tests/aot/sh2_sweep/sh2_opcode_sweep.golden");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every one of the 65 536 words translates, costs and ends blocks as the golden recorded; a
// difference names the words whose record changed and shows what they give now. The words are
// checked in parts of 4096, one test each, so that the parts run side by side.
constexpr unsigned kChunksPerPart = 16;

class Sh2OpcodeSweep : public ::testing::TestWithParam<unsigned> {};

TEST_P(Sh2OpcodeSweep, EveryWordTranslatesAsTheGoldenRecorded) {
    const std::vector<std::string> golden = golden_lines();
    ASSERT_EQ(golden.size(), 256u);
    constexpr std::size_t kBytesAt = 22;  // "HH00 " and 16 digest digits and a space
    const unsigned first = GetParam() * kChunksPerPart;
    for (unsigned chunk = first; chunk < first + kChunksPerPart; ++chunk) {
        std::array<std::string, 256> records;
        const std::string now = sweep::chunk_line(chunk, &records);
        if (now == golden[chunk]) continue;
        ADD_FAILURE() << "words " << now.substr(0, 2) << "00-" << now.substr(0, 2) << "FF differ from the golden";
        int shown = 0;
        for (unsigned i = 0; i < 256 && shown < 8; ++i) {
            if (golden[chunk].size() == now.size() &&
                golden[chunk].compare(kBytesAt + 2 * i, 2, now, kBytesAt + 2 * i, 2) == 0)
                continue;
            ADD_FAILURE() << "changed: " << records[i];
            ++shown;
        }
    }
}

// Named by their first word: Words/Sh2OpcodeSweep.EveryWordTranslatesAsTheGoldenRecorded/from_3000.
INSTANTIATE_TEST_SUITE_P(Words, Sh2OpcodeSweep, ::testing::Range(0u, 256u / kChunksPerPart),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "from_%04X", info.param * kChunksPerPart * 256);
                             return std::string(name);
                         });

}  // namespace
