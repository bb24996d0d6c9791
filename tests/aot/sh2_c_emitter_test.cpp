/*
 * Tests the SH-2 to C emitter one 16-bit instruction word at a time: each case goes through emit,
 * which calls emit_opcode and gathers the C text, bus-access flags, control-transfer description
 * and error it reports. The corpus test checks an assembled fixture binary against its listing and
 * against a table of expected needs and control fields. The other tests pin the exact statement
 * text, the refusal of whole families of encodings, literal reads from a code image, branch
 * targets, cycle costs, the bus helpers and the helper prelude. Every emit call builds a fresh
 * Emitted, so no state carries from one case to the next.
 */
#include "aot/sh2_c_emitter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sh2_c = tolmo::bootstrap::sh2_c;

namespace {

// Everything one emit_opcode call reports; ok holds its return value and text holds whatever was
// written to the stream, even when the call fails.
struct Emitted {
    bool ok = false;
    std::string text;
    sh2_c::Needs needs;
    sh2_c::Control control;
    std::string error;
};

// Image, image_base and runtime_base default to empty and zero, so a case that needs no
// PC-relative literal only passes the word and its address.
Emitted emit(std::uint16_t word, std::uint32_t pc, const std::vector<std::uint8_t>& image = {},
             std::uint32_t image_base = 0, std::uint32_t runtime_base = 0) {
    Emitted result;
    std::ostringstream out;
    result.ok =
        sh2_c::emit_opcode(word, pc, image, image_base, runtime_base, out, result.needs, result.control, result.error);
    result.text = out.str();
    return result;
}

// Flags are listed in a fixed order, read then write, narrow to wide, separated by single spaces,
// so both reads and writes come out as "r8 w16"; no flags gives "", which is what most corpus rows
// expect.
std::string needs_string(const sh2_c::Needs& needs) {
    std::string text;
    if (needs.read8) text += "r8 ";
    if (needs.read16) text += "r16 ";
    if (needs.read32) text += "r32 ";
    if (needs.write8) text += "w8 ";
    if (needs.write16) text += "w16 ";
    if (needs.write32) text += "w32 ";
    // Drops the trailing space after the last flag; the guard keeps pop_back off an empty string.
    if (!text.empty()) text.pop_back();
    return text;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector, which
// the corpus test's size assertion then rejects.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Instruction text of each address of the reference disassembler's listing ("mnemonic operands").
std::map<std::uint32_t, std::string> read_listing(const std::string& path) {
    std::map<std::uint32_t, std::string> result;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) fields.push_back(field);
        // Only lines whose first tab-separated field ends in ':' are instruction lines; others,
        // such as headers or blank lines, are skipped.
        if (fields.size() < 3 || fields[0].empty() || fields[0].back() != ':') continue;
        // Field 2 holds the mnemonic and field 3, when present, the operands; they are joined with
        // one space to match the table strings.
        std::string text = fields[2];
        if (fields.size() > 3) text += " " + fields[3];
        while (!text.empty() && text.back() == ' ') text.pop_back();
        // stoul parses the address as hex and stops at the colon; a later line with the same
        // address overwrites an earlier one.
        result[static_cast<std::uint32_t>(std::stoul(fields[0], nullptr, 16))] = text;
    }
    return result;
}

// The defaults describe an instruction that transfers no control (kind 0, reg -1, branch_if_t
// true, everything else zero), so plain rows only give text and needs. In the table, kind 1 is
// BRA/BSR, 2 the conditional branches, 3 the register jumps, 4 RTS, 5 RTE, 6 TRAPA and 7 SLEEP.
struct CorpusRow {
    const char* disassembly;
    const char* needs;
    std::uint8_t kind = 0;
    bool delayed = false;
    bool sets_pr = false;
    bool branch_if_t = true;
    std::uint32_t target = 0;
    std::int32_t reg = -1;
    bool add_pc = false;
    std::uint32_t pr_value = 0;
    std::uint8_t trap_vector = 0;
};

// The corpus in address order (tests/fixtures/sh2/emitter_corpus.s, assembled at offset 0).
const std::vector<CorpusRow> kCorpus = {
    {"clrt", ""},
    {"nop", ""},
    {"rts", "", 4, true},
    {"sett", ""},
    {"sleep", "", 7},
    {"clrmac", ""},
    {"rte", "", 5, true},
    {"stc sr,r1", ""},
    {"stc gbr,r2", ""},
    {"stc vbr,r3", ""},
    {"sts mach,r4", ""},
    {"sts macl,r5", ""},
    {"sts pr,r6", ""},
    {"movt r7", ""},
    {"bsrf r8", "", 3, true, true, true, 0, 8, true, 0x20},
    {"braf r9", "", 3, true, false, true, 0, 9, true},
    {"mov.b r1,@(r0,r2)", "w8"},
    {"mov.w r3,@(r0,r4)", "w16"},
    {"mov.l r5,@(r0,r6)", "w32"},
    {"mul.l r7,r8", ""},
    {"mov.b @(r0,r9),r10", "r8"},
    {"mov.w @(r0,r11),r12", "r16"},
    {"mov.l @(r0,r13),r14", "r32"},
    {"mac.l @r1+,@r2+", "r32"},
    {"mov.l r3,@(60,r4)", "w32"},
    {"mov.b r5,@r6", "w8"},
    {"mov.w r7,@r8", "w16"},
    {"mov.l r9,@r10", "w32"},
    {"mov.b r11,@-r12", "w8"},
    {"mov.w r13,@-r14", "w16"},
    {"mov.l r15,@-r1", "w32"},
    {"tst r2,r3", ""},
    {"and r4,r5", ""},
    {"or r6,r7", ""},
    {"xtrct r8,r9", ""},
    {"muls.w r10,r11", ""},
    {"cmp/eq r12,r13", ""},
    {"cmp/hs r14,r15", ""},
    {"cmp/ge r1,r2", ""},
    {"cmp/gt r3,r4", ""},
    {"sub r5,r6", ""},
    {"subc r7,r8", ""},
    {"add r9,r10", ""},
    {"dmuls.l r11,r12", ""},
    {"shll r1", ""},
    {"shal r2", ""},
    {"shlr r3", ""},
    {"shar r4", ""},
    {"rotcl r5", ""},
    {"dt r6", ""},
    {"cmp/pz r7", ""},
    {"cmp/pl r8", ""},
    {"shll2 r9", ""},
    {"shll8 r10", ""},
    {"shll16 r11", ""},
    {"shlr2 r12", ""},
    {"shlr8 r13", ""},
    {"shlr16 r14", ""},
    {"sts.l mach,@-r15", "w32"},
    {"sts.l macl,@-r1", "w32"},
    {"sts.l pr,@-r15", "w32"},
    {"lds.l @r2+,mach", "r32"},
    {"lds.l @r3+,macl", "r32"},
    {"lds.l @r15+,pr", "r32"},
    {"lds r4,mach", ""},
    {"lds r5,macl", ""},
    {"lds r6,pr", ""},
    {"ldc r7,sr", ""},
    {"ldc r8,gbr", ""},
    {"ldc r9,vbr", ""},
    {"jsr @r10", "", 3, true, true, true, 0, 10, false, 0x90},
    {"jmp @r11", "", 3, true, false, true, 0, 11},
    {"mac.w @r12+,@r13+", "r16"},
    {"mov.l @(8,r14),r15", "r32"},
    {"mov.b @r1,r2", "r8"},
    {"mov.w @r3,r4", "r16"},
    {"mov.l @r5,r6", "r32"},
    {"mov r7,r8", ""},
    {"mov.b @r9+,r10", "r8"},
    {"mov.w @r11+,r12", "r16"},
    {"mov.l @r13+,r14", "r32"},
    {"swap.b r1,r2", ""},
    {"swap.w r3,r4", ""},
    {"neg r5,r6", ""},
    {"extu.b r7,r8", ""},
    {"extu.w r9,r10", ""},
    {"exts.w r11,r12", ""},
    {"add #-4,r2", ""},
    {"mov.b r0,@(15,r3)", "w8"},
    {"mov.w r0,@(30,r4)", "w16"},
    {"mov.b @(7,r5),r0", "r8"},
    {"mov.w @(6,r2),r0", "r16"},
    {"cmp/eq #-128,r0", ""},
    {"bt 0xba", "", 2, false, false, true, 0xBA},
    {"bf 0xc4", "", 2, false, false, false, 0xC4},
    {"bt.s 0xba", "", 2, true, false, true, 0xBA},
    {"bf.s 0x128", "", 2, true, false, false, 0x128},
    {"mov.w 0xe8,r1", ""},
    {"bra 0xc8", "", 1, true, false, true, 0xC8},
    {"bsr 0xfffff0ca", "", 1, true, true, true, 0xFFFFF0CA, -1, false, 0xCA},
    {"mov.b r0,@(255,gbr)", "w8"},
    {"mov.w r0,@(4,gbr)", "w16"},
    {"mov.l r0,@(12,gbr)", "w32"},
    {"trapa #34", "", 6, false, false, true, 0, -1, false, 0, 34},
    {"mov.b @(1,gbr),r0", "r8"},
    {"mov.w @(2,gbr),r0", "r16"},
    {"mov.l @(12,gbr),r0", "r32"},
    {"mova 0xe4,r0", ""},
    {"tst #15,r0", ""},
    {"and #255,r0", ""},
    {"or #128,r0", ""},
    {"mov.l 0xe4,r3", ""},
    {"mov #-1,r3", ""},
};

// Fails if the fixture's bytes, its listing or this table fall out of step.
TEST(Sh2CEmitter, CorpusGivesExpectedNeedsAndControl) {
    const auto image = read_file(TOLMO_FIXTURE_DIR "/sh2/emitter_corpus.bin");
    const auto listing = read_listing(TOLMO_FIXTURE_DIR "/sh2/emitter_corpus.lst");
    // Each row is one two-byte instruction, so the image must hold at least twice as many bytes as
    // the table has rows.
    ASSERT_GE(image.size(), kCorpus.size() * 2);
    for (std::size_t i = 0; i < kCorpus.size(); ++i) {
        const CorpusRow& row = kCorpus[i];
        // Row i sits at offset 2*i; for example row 14, bsrf r8, is at 0x1C, and its pr_value 0x20
        // is that pc plus 4.
        const auto pc = static_cast<std::uint32_t>(i * 2);
        SCOPED_TRACE(row.disassembly);
        ASSERT_EQ(listing.count(pc), 1u);
        // Catches a table edited without reassembling the fixture, or the reverse.
        EXPECT_EQ(listing.at(pc), row.disassembly) << "corpus and table disagree at " << pc;
        // Instruction words are big-endian: the byte at the lower address is the high byte.
        const auto word = static_cast<std::uint16_t>((image[pc] << 8) | image[pc + 1]);
        const Emitted e = emit(word, pc, image);
        ASSERT_TRUE(e.ok) << e.error;
        EXPECT_EQ(needs_string(e.needs), row.needs);
        EXPECT_EQ(e.control.kind, row.kind);
        EXPECT_EQ(e.control.delayed, row.delayed);
        EXPECT_EQ(e.control.sets_pr, row.sets_pr);
        EXPECT_EQ(e.control.branch_if_t, row.branch_if_t);
        EXPECT_EQ(e.control.target, row.target);
        EXPECT_EQ(e.control.reg, row.reg);
        EXPECT_EQ(e.control.add_pc, row.add_pc);
        EXPECT_EQ(e.control.pr_value, row.pr_value);
        EXPECT_EQ(e.control.trap_vector, row.trap_vector);
        // Control transfers other than SLEEP write their effect at the block's end only.
        if (row.kind != 0 && row.kind != 7) {
            EXPECT_EQ(e.text, "");
        }
    }
}

// One expected translation: the word, the pc it is emitted at, and the statements it should
// produce.
struct TextCase {
    std::uint16_t word;
    std::uint32_t pc;
    const char* text;  // statement lines without their four spaces, separated by line feeds
};

// Prefixes four spaces to each line and ends each with a line feed, so "a\nb" becomes "    a\n
// b\n"; an empty input gives "", which is what the NOP case 0x0009 expects.
std::string lines(const char* joined) {
    std::string result;
    std::stringstream split(joined);
    std::string part;
    while (std::getline(split, part, '\n')) result += "    " + part + "\n";
    return result;
}

TEST(Sh2CEmitter, WritesTheStatementsOfEachInstructionForm) {
    // All cases run at pc 0 with no image, so none of them reads a PC-relative literal. The
    // expected text shows the decoding: 0xE3FF sign-extends #-1 to 0xFFFFFFFFu, and in 0x1412 the
    // displacement nibble 2 appears as +8u, scaled by the four-byte access size. In 0x2114, a
    // pre-decrement store of r1 through r1, the stored value is the register after its decrement.
    const TextCase cases[] = {
        {0xE3FF, 0, "cpu->r[3] = 0xFFFFFFFFu;"},
        {0x72FC, 0, "cpu->r[2] += 0xFFFFFFFCu;"},
        {0xC80F, 0, "qz_sh2_set_t(cpu,(cpu->r[0]&0x0Fu)==0u);"},
        {0xC9FF, 0, "cpu->r[0] &= 0xFFu;"},
        {0xCB80, 0, "cpu->r[0] |= 0x80u;"},
        {0x1412, 0, "bus->write32(bus->context,cpu->r[4]+8u,(uint32_t)(cpu->r[1]));"},
        {0x8523, 0, "cpu->r[0] = qz_sh2_sign16((uint32_t)bus->read16(bus->context,cpu->r[2]+6u));"},
        {0xC603, 0, "cpu->r[0] = (uint32_t)bus->read32(bus->context,cpu->gbr+12u);"},
        {0xC0FF, 0, "bus->write8(bus->context,cpu->gbr+255u,(uint8_t)(cpu->r[0]));"},
        {0x843F, 0, "cpu->r[0] = qz_sh2_sign8((uint32_t)bus->read8(bus->context,cpu->r[3]+15u));"},
        {0x813F, 0, "bus->write16(bus->context,cpu->r[3]+30u,(uint16_t)(cpu->r[0]));"},
        {0x4F22, 0, "cpu->r[15]-=4u;\nbus->write32(bus->context,cpu->r[15],(uint32_t)(cpu->pr));"},
        {0x4F26, 0, "cpu->pr = bus->read32(bus->context,cpu->r[15]); cpu->r[15]+=4u;"},
        {0x2126, 0, "cpu->r[1] -= 4u;\nbus->write32(bus->context,cpu->r[1],(uint32_t)(cpu->r[2]));"},
        {0x2114, 0, "cpu->r[1] -= 1u;\nbus->write8(bus->context,cpu->r[1],(uint8_t)(cpu->r[1]));"},
        {0x6125, 0, "cpu->r[1] = qz_sh2_sign16((uint32_t)bus->read16(bus->context,cpu->r[2]));\ncpu->r[2] += 2u;"},
        // A post-increment load into its own address register leaves the loaded value.
        {0x6114, 0, "cpu->r[1] = qz_sh2_sign8((uint32_t)bus->read8(bus->context,cpu->r[1]));"},
        {0x6116, 0, "cpu->r[1] = (uint32_t)bus->read32(bus->context,cpu->r[1]);"},
        {0x6326, 0, "cpu->r[3] = (uint32_t)bus->read32(bus->context,cpu->r[2]);\ncpu->r[2] += 4u;"},
        {0x0A3E, 0, "cpu->r[10] = (uint32_t)bus->read32(bus->context,cpu->r[0]+cpu->r[3]);"},
        {0x0A35, 0, "bus->write16(bus->context,cpu->r[0]+cpu->r[10],(uint16_t)(cpu->r[3]));"},
        {0x021F, 0, "qz_sh2_mac_long(cpu,bus,1u,2u);"},
        {0x421F, 0, "qz_sh2_mac_word(cpu,bus,1u,2u);"},
        {0x0008, 0, "cpu->sr &= ~1u;"},
        {0x0018, 0, "cpu->sr |= 1u;"},
        {0x0028, 0, "cpu->mach=0u; cpu->macl=0u;"},
        {0x001B, 0, "cpu->sleeping=1u;"},
        {0x0009, 0, ""},
        {0x0729, 0, "cpu->r[7] = qz_sh2_t(cpu)?1u:0u;"},
        {0x0212, 0, "cpu->r[2] = cpu->gbr;"},
        {0x062A, 0, "cpu->r[6] = cpu->pr;"},
        {0x4710, 0, "--cpu->r[7]; qz_sh2_set_t(cpu,cpu->r[7]==0u);"},
        {0x4100, 0, "qz_sh2_shift_left1(cpu,1u);"},
        {0x4120, 0, "qz_sh2_shift_left1(cpu,1u);"},
        {0x4121, 0, "qz_sh2_shift_arithmetic_right1(cpu,1u);"},
        {0x4528, 0, "cpu->r[5] <<= 16u;"},
        {0x4519, 0, "cpu->r[5] >>= 8u;"},
        {0x471E, 0, "cpu->gbr = cpu->r[7];"},
        {0x3A7A, 0, "qz_sh2_subc(cpu,10u,7u);"},
        {0x3127, 0, "qz_sh2_set_t(cpu,(int32_t)cpu->r[1] > (int32_t)cpu->r[2]);"},
        {0x312D, 0,
         "{ int64_t p=(int64_t)(int32_t)cpu->r[2]*(int64_t)(int32_t)cpu->r[1]; "
         "cpu->mach=(uint32_t)((uint64_t)p>>32u); cpu->macl=(uint32_t)p; }"},
        {0x212D, 0, "cpu->r[1] = (cpu->r[2]<<16u) | (cpu->r[1]>>16u);"},
        {0x212F, 0, "cpu->macl = (uint32_t)((int32_t)(int16_t)cpu->r[2] * (int32_t)(int16_t)cpu->r[1]);"},
        {0x6128, 0, "{ uint32_t v=cpu->r[2]; cpu->r[1]=(v&0xFFFF0000u)|((v>>8u)&0xFFu)|((v&0xFFu)<<8u); }"},
        {0x6129, 0, "{ uint32_t v=cpu->r[2]; cpu->r[1]=(v>>16u)|(v<<16u); }"},
        {0x612F, 0, "cpu->r[1] = qz_sh2_sign16(cpu->r[2]);"},
        {0x612B, 0, "cpu->r[1] = 0u - cpu->r[2];"},
        {0x8880, 0, "qz_sh2_set_t(cpu,cpu->r[0]==0xFFFFFF80u);"},
    };
    // SCOPED_TRACE prints the word in decimal when a case fails.
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.word);
        const Emitted e = emit(c.word, c.pc);
        ASSERT_TRUE(e.ok) << e.error;
        EXPECT_EQ(e.text, lines(c.text));
    }
}

// The two words differ only in bit 5 (0x4300 against 0x4320) and must produce identical text.
TEST(Sh2CEmitter, ShllAndShalAreOneTranslation) {
    EXPECT_EQ(emit(0x4300, 0).text, emit(0x4320, 0).text);
}

// Word patterns with no translation; every value of the variable nibbles (mask bits clear) is refused.
TEST(Sh2CEmitter, RefusesEveryUntranslatedEncoding) {
    // Words tried are base OR every value whose set bits all lie within variable.
    struct Pattern {
        std::uint16_t base;
        std::uint16_t variable;
        const char* what;
    };
    const Pattern patterns[] = {
        {0x0019, 0x0000, "DIV0U"},
        {0x0108, 0x0F00, "CLRT with register bits"},
        {0x0109, 0x0F00, "NOP with register bits"},
        {0x010B, 0x0F00, "RTS with register bits"},
        {0x0032, 0x0F00, "STC of a missing control register"},
        {0x0083, 0x0F00, "PREF and other 0n83"},
        {0x0038, 0x0F00, "LDTLB etc."},
        {0x2007, 0x0FF0, "DIV0S"},
        {0x200A, 0x0FF0, "XOR"},
        {0x200C, 0x0FF0, "CMP/STR"},
        {0x200E, 0x0FF0, "MULU.W"},
        {0x2003, 0x0FF0, "2nm3"},
        {0x3001, 0x0FF0, "3nm1"},
        {0x3004, 0x0FF0, "DIV1"},
        {0x3005, 0x0FF0, "DMULU.L"},
        {0x3006, 0x0FF0, "CMP/HI"},
        {0x3009, 0x0FF0, "3nm9"},
        {0x300B, 0x0FF0, "SUBV"},
        {0x300E, 0x0FF0, "ADDC"},
        {0x300F, 0x0FF0, "ADDV"},
        {0x4004, 0x0F00, "ROTL"},
        {0x4005, 0x0F00, "ROTR"},
        {0x4025, 0x0F00, "ROTCR"},
        {0x4003, 0x0F00, "STC.L SR"},
        {0x4013, 0x0F00, "STC.L GBR"},
        {0x4007, 0x0F00, "LDC.L SR"},
        {0x4027, 0x0F00, "LDC.L VBR"},
        {0x401B, 0x0F00, "TAS.B"},
        {0x6007, 0x0FF0, "NOT"},
        {0x600A, 0x0FF0, "NEGC"},
        {0x600E, 0x0FF0, "EXTS.B"},
        {0x8200, 0x00FF, "82xx"},
        {0x8300, 0x00FF, "83xx"},
        {0x8600, 0x00FF, "86xx"},
        {0x8700, 0x00FF, "87xx"},
        {0x8A00, 0x00FF, "8Axx"},
        {0x8C00, 0x00FF, "8Cxx"},
        {0x8E00, 0x00FF, "8Exx"},
        {0xCA00, 0x00FF, "XOR #imm"},
        {0xCC00, 0x03FF, "byte operations on @(R0,GBR)"},
        {0xF000, 0x0FFF, "group F"},
    };
    for (const Pattern& p : patterns) {
        SCOPED_TRACE(p.what);
        for (std::uint32_t v = 0; v <= 0xFFFF; ++v) {
            // Skips any v with a bit outside the mask; a 0x0F00 mask gives 16 words, and 0xCC00
            // with 0x03FF gives 1024, covering 0xCC00 to 0xCFFF.
            if ((v & ~std::uint32_t{p.variable}) != 0) continue;
            const auto word = static_cast<std::uint16_t>(p.base | v);
            // A non-zero pc makes its formatting visible in the error text.
            const Emitted e = emit(word, 0x00021234);
            ASSERT_FALSE(e.ok) << std::hex << word;
            char expected[64];
            // The pc appears as eight hex digits with a trailing u, the same form hex32 produces.
            std::snprintf(expected, sizeof expected, "unsupported SH-2 opcode 0x%04X at 0x00021234u", word);
            ASSERT_EQ(e.error, expected);
            // A refused word must write nothing and leave control at its reset values.
            ASSERT_EQ(e.text, "");
            ASSERT_EQ(e.control.kind, 0);
            ASSERT_EQ(e.control.reg, -1);
        }
    }
    // 0x2ABA is one of the XOR words from 0x200A with the 0x0FF0 mask, checked here with a literal
    // expected message.
    EXPECT_EQ(emit(0x2ABA, 0x00021234).error, "unsupported SH-2 opcode 0x2ABA at 0x00021234u");
}

// Control is preset to non-default values and error to a non-empty string; a successful NOP must
// bring kind back to 0, reg to -1 and branch_if_t to true, and must clear error.
TEST(Sh2CEmitter, ResetsControlAndErrorOnEntry) {
    sh2_c::Needs needs;
    sh2_c::Control control;
    control.kind = 3;
    control.reg = 5;
    control.branch_if_t = false;
    std::string error = "stale";
    std::ostringstream out;
    ASSERT_TRUE(sh2_c::emit_opcode(0x0009, 0, {}, 0, 0, out, needs, control, error));
    EXPECT_EQ(control.kind, 0);
    EXPECT_EQ(control.reg, -1);
    EXPECT_TRUE(control.branch_if_t);
    EXPECT_EQ(error, "");
}

TEST(Sh2CEmitter, ReadsPcRelativeLiteralsFromTheImage) {
    // 16 bytes based at 0x1000; MOV.L at 0x1002 (4k+2) with disp 1 reads ((0x1006)&~3)+4 = 0x1008.
    std::vector<std::uint8_t> image(16, 0);
    // Byte i holds 0xA0+i, so a literal's value shows which offsets were read: 0xA8A9AAAB means
    // offsets 8 to 11, read big-endian.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(emit(0xD301, 0x1002, image, 0x1000).text, lines("cpu->r[3] = 0xA8A9AAABu;"));
    // The literal ending at the last byte of the image is accepted; one further is refused.
    EXPECT_EQ(emit(0xD302, 0x1002, image, 0x1000).text, lines("cpu->r[3] = 0xACADAEAFu;"));
    // At pc 0x1004, displacement 2 gives ((0x1008)&~3)+8 = 0x1010, one byte past the 16-byte image
    // at 0x1000.
    const Emitted beyond = emit(0xD302, 0x1004, image, 0x1000);
    // Even on this failure, no partial statement may be written.
    EXPECT_EQ(emit(0xD302, 0x1004, image, 0x1000).text, "");
    EXPECT_FALSE(beyond.ok);
    EXPECT_EQ(beyond.error, "SH-2 MOV.L literal leaves supplied code image");
    // MOV.W: pc + 4 + 2*disp without alignment.
    EXPECT_EQ(emit(0x9101, 0x1002, image, 0x1000).text, lines("cpu->r[1] = qz_sh2_sign16(0xA8A9u);"));
    // 0x1002+4+8 = 0x100E, which reads the last two bytes 0xAEAF; the same word at 0x1004 reaches
    // 0x1010 and is refused.
    EXPECT_EQ(emit(0x9104, 0x1002, image, 0x1000).text, lines("cpu->r[1] = qz_sh2_sign16(0xAEAFu);"));
    EXPECT_EQ(emit(0x9104, 0x1004, image, 0x1000).error, "SH-2 MOV.W literal leaves supplied code image");
    // Below the image base.
    EXPECT_EQ(emit(0xD300, 0x0FF0, image, 0x1000).error, "SH-2 MOV.L literal leaves supplied code image");
    // Literals near the top of the address space do not wrap into the image.
    EXPECT_EQ(emit(0xD3FF, 0xFFFFFFF0u, image, 0x1000).error, "SH-2 MOV.L literal leaves supplied code image");
}

// ((0x102+4)&~3)+4*3 = 0x110 in both cases; only runtime_base is added, here 0xC0000000, with no
// image involved.
TEST(Sh2CEmitter, MovaAddsTheRuntimeBaseOnly) {
    EXPECT_EQ(emit(0xC703, 0x102, {}, 0, 0xC0000000u).text, lines("cpu->r[0] = 0xC0000110u;"));
    EXPECT_EQ(emit(0xC703, 0x102, {}, 0, 0).text, lines("cpu->r[0] = 0x00000110u;"));
}

// Targets are pc+4 plus twice the sign-extended displacement: BF with 0xFE (-2) gives 0x300+4-4 =
// 0x300, and BRA's 12-bit field spans -4096 (0x800) to +4094 (0x7FF).
TEST(Sh2CEmitter, BranchTargets) {
    EXPECT_EQ(emit(0x8BFE, 0x300).control.target, 0x300u);
    EXPECT_EQ(emit(0xA800, 0x2000).control.target, 0x2000u + 4u - 4096u);
    EXPECT_EQ(emit(0xA7FF, 0x2000).control.target, 0x2000u + 4u + 4094u);
}

// The read takes a width in bits, a destination register number, an address expression and whether
// to sign-extend; the write takes a width, an address expression and a value expression. Each sets
// only the needs flag for its own width and direction.
TEST(Sh2CEmitter, BusHelpersSetTheirNeedsFlag) {
    sh2_c::Needs needs;
    std::ostringstream out;
    sh2_c::emit_bus_read(out, needs, 8, 4, "cpu->r[5]", true);
    sh2_c::emit_bus_write(out, needs, 16, "cpu->gbr+2u", "cpu->macl");
    EXPECT_EQ(needs_string(needs), "r8 w16");
    EXPECT_EQ(out.str(), lines("cpu->r[4] = qz_sh2_sign8((uint32_t)bus->read8(bus->context,cpu->r[5]));\n"
                               "bus->write16(bus->context,cpu->gbr+2u,(uint16_t)(cpu->macl));"));
}

// hex32 pads to eight uppercase digits and appends u; sh2_symbol pads to eight lowercase digits
// after a fixed prefix.
TEST(Sh2CEmitter, Hex32AndSymbols) {
    EXPECT_EQ(sh2_c::hex32(0x6001234), "0x06001234u");
    EXPECT_EQ(sh2_c::hex32(0xABCDEF01u), "0xABCDEF01u");
    EXPECT_EQ(sh2_c::sh2_symbol(0x21234), "qz_runtime_sh2_00021234");
    EXPECT_EQ(sh2_c::sh2_symbol(0xC0), "qz_runtime_sh2_000000c0");
}

TEST(Sh2CEmitter, CycleCosts) {
    // Fixed cost of each word, checked in hex on failure; words not listed here are not covered by
    // this test.
    const std::pair<std::uint16_t, unsigned> costs[] = {
        {0x8D10, 2}, {0x8F10, 2}, {0xA123, 2}, {0xB123, 2}, {0x000B, 2}, {0x0303, 2}, {0x0323, 2},
        {0x430B, 2}, {0x432B, 2}, {0x002B, 4}, {0xC312, 8}, {0x001B, 3}, {0x4307, 3}, {0x4317, 3},
        {0x4327, 3}, {0x4303, 2}, {0x4313, 2}, {0x4323, 2}, {0x431B, 4}, {0xCC01, 3}, {0xCF01, 3},
        {0x0127, 2}, {0x3125, 2}, {0x312D, 2}, {0x012F, 3}, {0x412F, 3}, {0x6123, 1}, {0x0009, 1},
    };
    for (const auto& [word, cost] : costs) EXPECT_EQ(sh2_c::sh2_cycle_cost(word), cost) << std::hex << word;
    std::ostringstream bt;
    // For BF (0x8B05) the cost depends on T at run time: 3 cycles when T is clear and the branch
    // is taken, 1 otherwise. A zero budget means no limit; otherwise the block returns an error
    // before counting any cycles that would exceed the budget.
    sh2_c::emit_cycle_statement(bt, 0x8B05);
    EXPECT_EQ(bt.str(), lines("{ uint64_t qz_cycles=((cpu->sr&1u)==0u)?3u:1u; if(cpu->cycle_budget!=0u && "
                              "cpu->cycle_count+qz_cycles>cpu->cycle_budget) return QZ_STATUS_EXECUTION_ERROR; "
                              "cpu->cycle_count+=qz_cycles; }"));
    std::ostringstream mac;
    // A fixed-cost word such as MAC.W gets the plain check with a constant instead of a computed
    // qz_cycles.
    sh2_c::emit_cycle_statement(mac, 0x412F);
    EXPECT_EQ(mac.str(), lines("if(cpu->cycle_budget!=0u && cpu->cycle_count+3u>cpu->cycle_budget) return "
                               "QZ_STATUS_EXECUTION_ERROR; cpu->cycle_count+=3u;"));
}

TEST(Sh2CEmitter, HelperPreludeDefinesTheMacrosInOrder) {
    std::ostringstream out;
    sh2_c::emit_helper_prelude(out);
    const std::string text = out.str();
    ASSERT_FALSE(text.empty());
    // The prelude begins with a line feed, so it stays apart from whatever text was already
    // written before it.
    EXPECT_EQ(text.front(), '\n');
    const char* names[] = {
        "qz_sh2_t(",        "qz_sh2_set_t(",       "qz_sh2_sign8(",        "qz_sh2_sign16(",
        "qz_sh2_subc(",     "qz_sh2_shift_left1(", "qz_sh2_shift_right1(", "qz_sh2_shift_arithmetic_right1(",
        "qz_sh2_rotcl(",    "qz_sh2_mac_value(",   "qz_sh2_set_mac(",      "qz_sh2_sat48(",
        "qz_sh2_mac_long(", "qz_sh2_mac_word("};
    std::size_t at = 0;
    // Each search starts where the previous name was found, so every name must appear as a #define
    // and they must appear in this order.
    for (const char* name : names) {
        const std::size_t found = text.find(std::string("#define ") + name, at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found;
    }
}

}  // namespace
