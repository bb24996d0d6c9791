/*
 * Tests the SH-2 image materializer, which turns words of a big-endian code image into one C
 * module, either linearly over a byte range or by discovering a block from an entry address. The
 * helpers build NOP-filled images, call both entry points with yield reason 0, and strip the
 * shared preamble so that the function text can be compared exactly. The tests cover the exact
 * output for a small block, range and discovery limits, delay-slot handling, each kind of control
 * transfer, and base offsets. They also check that every failure returns its exact message and
 * leaves the output program empty.
 */
#include "aot/sh2_image_materializer.hpp"

#include "aot/sh2_c_emitter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tolmo::bootstrap::materialize_sh2_image_from_entry;
using tolmo::bootstrap::materialize_sh2_image_linear;
using tolmo::bootstrap::normalize_sh2_runtime_pc;
using tolmo::bootstrap::Sh2MaterializedProgram;

// Reason 0, which the generated code writes back as "out_yield->reason = 0u;".
constexpr QzYieldReason kReason0 = static_cast<QzYieldReason>(0);

// An image of `size` bytes filled with NOP, with `words` placed at byte offset `at`.
std::vector<std::uint8_t> image_with(std::size_t size, std::uint32_t at, std::vector<std::uint16_t> words) {
    std::vector<std::uint8_t> image(size, 0);
    // Even bytes stay 0 and odd bytes become 0x09, so every big-endian word reads 0x0009 (NOP);
    // for an odd size the last byte stays 0.
    for (std::size_t i = 0; i + 1 < size; i += 2) image[i + 1] = 0x09;
    for (std::uint16_t w : words) {
        // High byte first, as SH-2 words are big-endian; there is no bounds check, so the caller
        // keeps at + 2 * words.size() within size.
        image[at] = static_cast<std::uint8_t>(w >> 8);
        image[at + 1] = static_cast<std::uint8_t>(w);
        at += 2;
    }
    return image;
}

struct Result {
    bool ok;
    Sh2MaterializedProgram program;
    std::string error;
};

// The options argument defaults to 1; the cycle test shows that with 1 no cycle_count text
// appears, while 0 adds per-instruction cycle statements.
Result linear(const std::vector<std::uint8_t>& image, std::uint32_t start, std::uint32_t end, std::uint32_t base = 0,
              std::uint32_t options = 1) {
    Result r;
    r.ok = materialize_sh2_image_linear(image, base, start, end, r.program, r.error, kReason0, 0, options);
    return r;
}

// With base 0, image byte i is address i, so entry is also the byte offset of the first word.
Result from_entry(const std::vector<std::uint8_t>& image, std::uint32_t entry, std::uint32_t base = 0) {
    Result r;
    r.ok = materialize_sh2_image_from_entry(image, base, entry, r.program, r.error, kReason0, 0, 1);
    return r;
}

// The function text from its head on (the module minus the preamble).
std::string function_text(const Sh2MaterializedProgram& program) {
    // The preamble is identical for every module, so only the text after it tells one program from
    // another.
    const std::string& preamble = tolmo::bootstrap::sh2_c::sh2_module_preamble();
    EXPECT_EQ(program.source.compare(0, preamble.size(), preamble), 0);
    return program.source.substr(preamble.size());
}

// A failed call must leave every field of the program at its default, so callers never see partial
// output next to an error.
void expect_failed(const Result& r, const std::string& message) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, message);
    EXPECT_EQ(r.program.entry, 0u);
    EXPECT_EQ(r.program.end, 0u);
    EXPECT_EQ(r.program.symbol, "");
    EXPECT_EQ(r.program.source, "");
    EXPECT_TRUE(r.program.words.empty());
}

TEST(Sh2ImageMaterializer, WorkedExampleGivesExactlyItsStatementLines) {
    // MOV #1,R0; RTS; MOV.L R0,@R4 in the RTS delay slot: three words from 0x200, so end is 0x200
    // + 3 * 2 = 0x206.
    const auto image = image_with(0x400, 0x200, {0xE001, 0x000B, 0x2402});
    const Result r = from_entry(image, 0x200);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.program.entry, 0x200u);
    EXPECT_EQ(r.program.end, 0x206u);
    EXPECT_EQ(r.program.symbol, "qz_runtime_sh2_00000200");
    EXPECT_EQ(r.program.words, (std::vector<std::uint16_t>{0xE001, 0x000B, 0x2402}));
    // The budget check adds the block's 3 instructions up front. RTS only records pending kind 2
    // and sets pc to the slot address 0x204, the slot's store runs, and only then does the pending
    // kind set pc from PR. The text still ends with a fall-through to end 0x206.
    const std::string expected =
        "QZ_EXPORT int QZ_CALL qz_runtime_sh2_00000200(QzCpuSh2 *cpu, const QzBusApi *bus, QzYieldEvent *out_yield) {\n"
        "    uint32_t qz_pending_target=0u,qz_pending_fallthrough=0u; unsigned qz_pending_kind=0u; int "
        "qz_pending_taken=0;\n"
        "    if (cpu->instruction_budget != 0u && cpu->instruction_count + 3u >= cpu->instruction_budget) return "
        "QZ_STATUS_EXECUTION_ERROR;\n"
        "    cpu->instruction_count += 3u;\n"
        "    cpu->r[0] = 0x00000001u;\n"
        "    qz_pending_kind=2u;\n"
        "    cpu->pc = 0x00000204u;\n"
        "    bus->write32(bus->context,cpu->r[4],(uint32_t)(cpu->r[0]));\n"
        "    if (qz_pending_kind == 1u) { cpu->pc = qz_pending_taken ? qz_pending_target : qz_pending_fallthrough; }\n"
        "    else if (qz_pending_kind == 2u) { cpu->pc = cpu->pr; }\n"
        "    else if (qz_pending_kind == 3u) {\n"
        "        uint32_t qz_return_pc = bus->read32(bus->context,cpu->r[15]);\n"
        "        uint32_t qz_return_sr = bus->read32(bus->context,cpu->r[15]+4u);\n"
        "        cpu->r[15]+=8u; cpu->sr=qz_return_sr; cpu->pc=qz_return_pc;\n"
        "    }\n"
        "    out_yield->reason = 0u;\n"
        "    return QZ_STATUS_OK;\n"
        "    cpu->pc = 0x00000206u;\n"
        "    out_yield->reason = 0u;\n"
        "    return QZ_STATUS_OK;\n"
        "}\n";
    EXPECT_EQ(function_text(r.program), expected);
}

TEST(Sh2ImageMaterializer, ModuleStartsWithThePreludeAndHelpers) {
    const auto image = image_with(0x400, 0x200, {0xE001, 0x000B, 0x0009});
    const Result r = from_entry(image, 0x200);
    ASSERT_TRUE(r.ok);
    // The preamble opens with a newline, so the source's first character is '\n'.
    EXPECT_EQ(r.program.source.front(), '\n');
    EXPECT_NE(r.program.source.find("typedef struct QzCpuSh2"), std::string::npos);
    EXPECT_LT(r.program.source.find("typedef struct QzCpuSh2"), r.program.source.find("#define qz_sh2_t("));
    EXPECT_EQ(r.program.end, 0x206u);
    EXPECT_EQ(r.program.words.size(), 3u);
    // Nothing follows the closing brace.
    EXPECT_EQ(r.program.source.substr(r.program.source.size() - 2), "}\n");
    // The same entry gives the same text again.
    EXPECT_EQ(from_entry(image, 0x200).program.source, r.program.source);
}

TEST(Sh2ImageMaterializer, RangeChecks) {
    // An all-NOP image of 0x2000 bytes, so no transfer ends a linear range early.
    const auto image = image_with(0x2000, 0x100, {});
    const std::string alignment = "SH-2 materializer range must be non-empty and 16-bit aligned";
    const std::string outside = "SH-2 materializer range lies outside supplied code image or exceeds probe limit";
    // Empty, odd-ended, odd-started and reversed ranges all give the alignment message, checked
    // before any bounds.
    expect_failed(linear(image, 0x100, 0x100), alignment);
    expect_failed(linear(image, 0x100, 0x1101), alignment);
    expect_failed(linear(image, 0x101, 0x200), alignment);
    expect_failed(linear(image, 0x200, 0x100), alignment);
    // 0x1100 - 0x100 = 0x1000 bytes = 2048 words, the largest accepted range; one more word
    // (0x1102) exceeds the probe limit.
    const Result full = linear(image, 0x100, 0x1100);
    ASSERT_TRUE(full.ok) << full.error;
    EXPECT_EQ(full.program.words.size(), 2048u);
    EXPECT_NE(full.program.source.find("cpu->instruction_count += 2048u;"), std::string::npos);
    EXPECT_NE(full.program.source.find("cpu->pc = 0x00001100u;"), std::string::npos);
    expect_failed(linear(image, 0x100, 0x1102), outside);
    // The range reaches 0x2002, past the image's 0x2000 bytes; the next case starts at 0x0FE,
    // below base 0x100.
    expect_failed(linear(image, 0x1F00, 0x2002), outside);
    expect_failed(linear(image, 0x0FE, 0x200, 0x100), outside);
}

TEST(Sh2ImageMaterializer, LinearStopsAfterTheFirstTransferAndItsSlot) {
    // BT at 0x300: no delay slot; the range's end stays the argument, the words stop at the branch.
    const auto image = image_with(0x400, 0x300, {0x8905, 0xE001, 0xE002});
    const Result bt = linear(image, 0x300, 0x306);
    ASSERT_TRUE(bt.ok) << bt.error;
    EXPECT_EQ(bt.program.end, 0x306u);
    EXPECT_EQ(bt.program.words, (std::vector<std::uint16_t>{0x8905}));
    EXPECT_NE(bt.program.source.find("    cpu->pc=((cpu->sr&1u)!=0u)?0x0000030Eu:0x00000302u;\n"
                                     "    out_yield->reason = 0u;\n"),
              std::string::npos);
    EXPECT_EQ(bt.program.source.find("cpu->r[1] = 0x00000001u;"), std::string::npos);
    const Result from = from_entry(image, 0x300);
    ASSERT_TRUE(from.ok);
    // Discovery instead ends the block right after the branch, at 0x302.
    EXPECT_EQ(from.program.end, 0x302u);
}

TEST(Sh2ImageMaterializer, BsrWritesPrBeforeThePendingStatement) {
    // BSR disp 0x010: target 0x400 + 4 + 0x10 * 2 = 0x424, and PR gets the return address 0x404.
    const auto image = image_with(0x800, 0x400, {0xB010, 0x002A});  // BSR; STS PR,R0 in the slot
    const Result r = from_entry(image, 0x400);
    ASSERT_TRUE(r.ok) << r.error;
    // PR is written before the slot runs, so STS PR,R0 in the slot already reads 0x404.
    EXPECT_NE(r.program.source.find("    cpu->pr=0x00000404u;\n"
                                    "    qz_pending_target=0x00000424u; qz_pending_fallthrough=0x00000404u; "
                                    "qz_pending_taken=1; qz_pending_kind=1u;\n"
                                    "    cpu->r[0] = cpu->pr;\n"),
              std::string::npos);
}

TEST(Sh2ImageMaterializer, DelayedTransfersWriteTheirPendingStatements) {
    struct Case {
        std::uint16_t word;
        const char* pending;
    };
    // All at 0x500 with a NOP slot: BT/S and BF/S (disp 2 gives 0x508, taken on T set or clear),
    // BRAF R3 (R3 plus 0x504), JMP @R3, and RTE, which uses pending kind 3 to pop PC and SR from
    // R15.
    const Case cases[] = {
        {0x8D02,
         "qz_pending_target=0x00000508u; qz_pending_fallthrough=0x00000504u; "
         "qz_pending_taken=((cpu->sr&1u)!=0u); qz_pending_kind=1u;"},
        {0x8F02,
         "qz_pending_target=0x00000508u; qz_pending_fallthrough=0x00000504u; "
         "qz_pending_taken=((cpu->sr&1u)==0u); qz_pending_kind=1u;"},
        {0x0323,
         "qz_pending_target=cpu->r[3]+0x00000504u; qz_pending_fallthrough=0x00000504u; "
         "qz_pending_taken=1; qz_pending_kind=1u;"},
        {0x432B,
         "qz_pending_target=cpu->r[3]; qz_pending_fallthrough=0x00000504u; qz_pending_taken=1; "
         "qz_pending_kind=1u;"},
        {0x002B, "qz_pending_kind=3u;"},
    };
    for (const Case& c : cases) {
        const auto image = image_with(0x800, 0x500, {c.word, 0x0009});
        const Result r = from_entry(image, 0x500);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_NE(r.program.source.find(std::string("    ") + c.pending + "\n"), std::string::npos) << c.pending;
    }
}

TEST(Sh2ImageMaterializer, TrapaAndSleepExits) {
    // TRAPA #0x22 (34) pushes SR, then return address 0x602, and loads pc from VBR + 34 * 4; no pc
    // store for the trap's own address appears.
    const auto trap = image_with(0x800, 0x600, {0xC322});
    const Result t = from_entry(trap, 0x600);
    ASSERT_TRUE(t.ok) << t.error;
    EXPECT_NE(t.program.source.find("    cpu->r[15]-=4u; bus->write32(bus->context,cpu->r[15],cpu->sr);\n"
                                    "    cpu->r[15]-=4u; bus->write32(bus->context,cpu->r[15],0x00000602u);\n"
                                    "    cpu->pc=bus->read32(bus->context,cpu->vbr+34u*4u);\n"
                                    "    out_yield->reason = 0u;\n"),
              std::string::npos);
    EXPECT_EQ(t.program.source.find("cpu->pc = 0x00000600u;"), std::string::npos);
    const auto sleep = image_with(0x800, 0x600, {0x001B});
    const Result s = from_entry(sleep, 0x600);
    ASSERT_TRUE(s.ok) << s.error;
    // SLEEP sets the sleeping flag and leaves pc at the next word, 0x602.
    EXPECT_NE(s.program.source.find("    cpu->sleeping=1u;\n    cpu->pc=0x00000602u;\n    out_yield->reason = 0u;\n"),
              std::string::npos);
}

TEST(Sh2ImageMaterializer, YieldReasonAndCycleStatements) {
    const auto image = image_with(0x400, 0x200, {0x8901});
    Sh2MaterializedProgram program;
    std::string error;
    ASSERT_TRUE(
        materialize_sh2_image_linear(image, 0, 0x200, 0x202, program, error, QZ_YIELD_SCHEDULER_BOUNDARY, 0, 0));
    EXPECT_NE(program.source.find("out_yield->reason = 5u;"), std::string::npos);
    // QZ_YIELD_SCHEDULER_BOUNDARY is written into the module as 5u.
    EXPECT_NE(program.source.find("{ uint64_t qz_cycles=((cpu->sr&1u)!=0u)?3u:1u;"), std::string::npos);
    const Result without = linear(image, 0x200, 0x202);
    EXPECT_EQ(function_text(without.program).find("cycle_count"), std::string::npos);
}

TEST(Sh2ImageMaterializer, DelaySlotFaults) {
    const std::string linear_slot = "SH-2 materializer encountered control transfer in a delay slot";
    const std::string discovery_slot = "SH-2 block discovery encountered control transfer in a delay slot";
    // BRA, TRAPA, SLEEP and BT in the slot of a BRA are each refused, with a different message
    // from the linear path and from discovery.
    for (std::uint16_t slot :
         {std::uint16_t{0xA000}, std::uint16_t{0xC301}, std::uint16_t{0x001B}, std::uint16_t{0x8900}}) {
        SCOPED_TRACE(slot);
        const auto image = image_with(0x800, 0x100, {0xA010, slot});
        expect_failed(linear(image, 0x100, 0x104), linear_slot);
        expect_failed(from_entry(image, 0x100), discovery_slot);
    }
    // The range 0x100..0x104 ends just after the RTS at 0x102, so its slot at 0x104 lies outside
    // the range.
    const auto image = image_with(0x800, 0x100, {0xE001, 0x000B});
    expect_failed(linear(image, 0x100, 0x104), "SH-2 delayed control transfer is missing its delay-slot instruction");
}

TEST(Sh2ImageMaterializer, DiscoveryLimits) {
    const std::string limit = "SH-2 basic block exceeds discovery limit or code image";
    const std::string pending = "SH-2 block discovery ended before pending delay slot";
    // No transfer within 4096 bytes.
    expect_failed(from_entry(image_with(0x3000, 0, {}), 0x100), limit);
    // A transfer as the last instruction of a 4096-byte block is accepted.
    const Result last = from_entry(image_with(0x3000, 0x100 + 4094, {0x8900}), 0x100);
    ASSERT_TRUE(last.ok) << last.error;
    EXPECT_EQ(last.program.end, 0x1100u);
    // So is a delay slot as the last instruction.
    const Result slot = from_entry(image_with(0x3000, 0x100 + 4092, {0x000B, 0x0009}), 0x100);
    ASSERT_TRUE(slot.ok) << slot.error;
    EXPECT_EQ(slot.program.words.size(), 2048u);
    // A delayed transfer whose slot would lie at entry + 4096.
    expect_failed(from_entry(image_with(0x3000, 0x100 + 4094, {0x000B}), 0x100), pending);
    // The image's end: a non-transfer in the last word, a delayed transfer in the last word.
    expect_failed(from_entry(image_with(0x200, 0, {}), 0x1FE), limit);
    // The RTS at 0x1FE is the image's last word, so its slot would lie past the image.
    expect_failed(from_entry(image_with(0x200, 0x1FE, {0x000B}), 0x1F0), pending);
    // The entry itself.
    const std::string entry = "SH-2 block entry lies outside supplied code image or is not 16-bit aligned";
    expect_failed(from_entry(image_with(0x200, 0, {}), 0x101), entry);
    // The entry must be even and inside [base, base + size); 0x200 equals the size, and 0x0FE lies
    // below base 0x100.
    expect_failed(from_entry(image_with(0x200, 0, {}), 0x200), entry);
    expect_failed(from_entry(image_with(0x200, 0, {}), 0x0FE, 0x100), entry);
    // Emitter failures pass through unchanged.
    expect_failed(from_entry(image_with(0x200, 0x10, {0xE001, 0x2ABA, 0x000B, 0x0009}), 0x10),
                  "unsupported SH-2 opcode 0x2ABA at 0x00000012u");
    // MOV.L @(0xFF*4,PC) from 0x10 reads (0x10 & ~3) + 4 + 0x3FC = 0x410, beyond the 0x20-byte
    // image.
    expect_failed(from_entry(image_with(0x20, 0x10, {0xD3FF, 0x000B, 0x0009}), 0x10),
                  "SH-2 MOV.L literal leaves supplied code image");
}

TEST(Sh2ImageMaterializer, ImageBaseOffsetsTheImage) {
    // With base 0x06000000, entry 0x06000004 is byte 4; MOV.L @(1*4,PC) reads 0x06000004 + 4 + 4 =
    // 0x0600000C, byte 0xC, whose words are 0x1234 and 0x5678.
    const auto image = image_with(0x20, 0x4, {0xD301, 0x000B, 0x0009, 0x0009, 0x1234, 0x5678});
    const Result r = from_entry(image, 0x06000004, 0x06000000);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.program.symbol, "qz_runtime_sh2_06000004");
    EXPECT_NE(r.program.source.find("cpu->r[3] = 0x12345678u;"), std::string::npos);
}

TEST(Sh2ImageMaterializer, NormalizesRuntimeAddresses) {
    // Addresses from 0xC0000000 up to 0xC0000FFF become their offset whatever the second argument
    // is. Addresses from 0x06000000 below 0x06400000 become their offset plus the second argument,
    // for example 0x1000 + 0x20000 = 0x21000. All others pass through unchanged.
    EXPECT_EQ(normalize_sh2_runtime_pc(0xC0000010u, 0x12345), 0x10u);
    EXPECT_EQ(normalize_sh2_runtime_pc(0xC0000FFFu, 0), 0xFFFu);
    EXPECT_EQ(normalize_sh2_runtime_pc(0xC0001000u, 0), 0xC0001000u);
    EXPECT_EQ(normalize_sh2_runtime_pc(0x06001000u, 0x20000), 0x21000u);
    EXPECT_EQ(normalize_sh2_runtime_pc(0x063FFFFEu, 0x20000), 0x41FFFEu);
    EXPECT_EQ(normalize_sh2_runtime_pc(0x06400000u, 0x20000), 0x06400000u);
    EXPECT_EQ(normalize_sh2_runtime_pc(0x02001000u, 0x20000), 0x02001000u);
}

TEST(Sh2ImageMaterializer, RuntimeBasePerImage) {
    using tolmo::local_aot::Sh2Image;
    // Only the transform program image is based at 0xC0000000; the other two images use 0.
    EXPECT_EQ(tolmo::local_aot::sh2_image_runtime_base(Sh2Image::rom_sdram), 0u);
    EXPECT_EQ(tolmo::local_aot::sh2_image_runtime_base(Sh2Image::transform_program), 0xC0000000u);
    EXPECT_EQ(tolmo::local_aot::sh2_image_runtime_base(Sh2Image::raster_overlay), 0u);
}

}  // namespace
