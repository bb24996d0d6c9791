/*
 * Checks the SH-2 instruction table that the decoder and emitter share. Rows are mask/match pairs
 * ending in a catch-all row with mask 0, and an exhaustive scan shows that no word matches two of
 * the other rows. Decoding is checked for the n, m and d fields of each operand form. The table's
 * mnemonics are checked against a disassembler listing of a fixture corpus.
 */
#include "aot/sh2_instruction_table.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace sh2_c = tolmo::bootstrap::sh2_c;

namespace {

// No word matches two rows, so that the order of the rows decides nothing but the catch-all.
TEST(Sh2InstructionTable, EveryWordMatchesOneRowAtMost) {
    const auto rows = sh2_c::sh2_rows();
    ASSERT_FALSE(rows.empty());
    // A zero mask matches every word, so the last row catches whatever no other row does; its
    // mnemonic is empty.
    EXPECT_EQ(rows.back().mask, 0u);
    EXPECT_TRUE(rows.back().mnemonic.empty());
    // A match bit outside the mask could never equal a masked word, so such a row would match
    // nothing.
    for (const sh2_c::Sh2Row& row : rows) EXPECT_EQ(row.match & ~row.mask, 0) << row.mnemonic << " " << row.operands;
    for (std::uint32_t word = 0; word < 65536; ++word) {
        int matches = 0;
        // The catch-all row is left out of the count, since it matches every word.
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) matches += (word & rows[i].mask) == rows[i].match ? 1 : 0;
        ASSERT_LE(matches, 1) << std::hex << word;
    }
}

// The fields of each form, as the bus's recognisers read them.
TEST(Sh2InstructionTable, DecodesTheFieldsOfEachForm) {
    struct Case {
        std::uint16_t word;
        const char* instruction;
        unsigned n, m, d;
    };
    // The expected d values are the raw fields, neither scaled nor sign-extended: BT's 0xF0, BSR's
    // 12-bit 0x801 and ADD's 0x80 stay as written.
    const Case cases[] = {
        {0x0009, "NOP", 0, 0, 0},
        {0x0A29, "MOVT Rn", 10, 0, 0},
        {0x4C2B, "JMP @Rm", 0, 12, 0},
        {0x6D35, "MOV.W @Rm+,Rn", 13, 3, 0},
        {0x85A7, "MOV.W @(disp,Rm),R0", 0, 10, 7},
        {0x814E, "MOV.W R0,@(disp,Rn)", 4, 0, 14},
        {0x1F63, "MOV.L Rm,@(disp,Rn)", 15, 6, 3},
        {0x89F0, "BT label", 0, 0, 0xF0},
        {0xB801, "BSR label", 0, 0, 0x801},
        {0xD2FE, "MOV.L @(disp,PC),Rn", 2, 0, 0xFE},
        {0xC3A5, "TRAPA #imm", 0, 0, 0xA5},
        {0x7E80, "ADD #imm,Rn", 14, 0, 0x80},
        {0x4E07, "LDC.L @Rm+,SR", 0, 14, 0},
    };
    for (const Case& c : cases) {
        const sh2_c::Sh2Decoded op = sh2_c::sh2_decode(c.word);
        SCOPED_TRACE(c.instruction);
        EXPECT_TRUE(op.is(c.instruction));
        EXPECT_EQ(op.word, c.word);
        EXPECT_EQ(op.n, c.n);
        EXPECT_EQ(op.m, c.m);
        EXPECT_EQ(op.d, c.d);
    }
    // is() compares the full "mnemonic operands" text, so a mnemonic alone or another form of the
    // same mnemonic does not match.
    EXPECT_FALSE(sh2_c::sh2_decode(0x6D35).is("MOV.W @Rm,Rn"));
    EXPECT_FALSE(sh2_c::sh2_decode(0x6D35).is("MOV.W"));
    EXPECT_FALSE(sh2_c::sh2_decode(0x0009).is("NOP Rn"));
    // 0xFFFF matches no real row and decodes to the catch-all.
    EXPECT_TRUE(sh2_c::sh2_decode(0xFFFF).row->mnemonic.empty());
}

// The mnemonic of each row the emitter corpus holds is the one the reference disassembler reads
// there (which writes the delayed conditional branches bt.s and bf.s).
TEST(Sh2InstructionTable, MnemonicsAgreeWithTheReferenceDisassembler) {
    std::ifstream binary(TOLMO_FIXTURE_DIR "/sh2/emitter_corpus.bin", std::ios::binary);
    const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(binary), std::istreambuf_iterator<char>()};
    std::ifstream listing(TOLMO_FIXTURE_DIR "/sh2/emitter_corpus.lst");
    int checked = 0;
    for (std::string line; std::getline(listing, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        // Only lines whose first tab-separated field is a hex address ending in ':' are
        // instructions; the third field holds the mnemonic.
        if (fields.size() < 3 || fields[0].empty() || fields[0].back() != ':') continue;
        const auto pc = std::stoul(fields[0], nullptr, 16);
        // Addresses whose two bytes do not fit in the corpus image are skipped.
        if (pc + 1 >= image.size()) continue;
        std::string mnemonic = fields[2];
        while (!mnemonic.empty() && mnemonic.back() == ' ') mnemonic.pop_back();
        const auto word = static_cast<std::uint16_t>((image[pc] << 8) | image[pc + 1]);
        std::string ours(sh2_c::sh2_decode(word).row->mnemonic);
        // The table writes BT/S and BF/S where the listing writes bt.s and bf.s, so the slash
        // becomes a dot before lowercasing.
        if (ours == "BT/S" || ours == "BF/S") ours[2] = '.';
        for (char& c : ours) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(ours, mnemonic) << std::hex << word;
        ++checked;
    }
    // A missing or empty fixture would check nothing, so at least 101 compared lines are required.
    EXPECT_GT(checked, 100);
}

}  // namespace
