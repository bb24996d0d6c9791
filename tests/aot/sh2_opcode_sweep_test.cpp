#include "aot/sh2_sweep/sh2_opcode_record.hpp"

#include <gtest/gtest.h>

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
// difference names the words whose record changed and shows what they give now.
TEST(Sh2OpcodeSweep, EveryWordTranslatesAsTheGoldenRecorded) {
    const std::vector<std::string> golden = golden_lines();
    ASSERT_EQ(golden.size(), 256u);
    constexpr std::size_t kBytesAt = 22;  // "HH00 " and 16 digest digits and a space
    for (unsigned chunk = 0; chunk < 256; ++chunk) {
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

}  // namespace
