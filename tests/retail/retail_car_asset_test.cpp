/*
 * Table-driven tests of the retail model command decoder. Each case pairs a vertex count and a
 * word stream with either the expected primitives and word count, or the exact error text. `prim`
 * builds an expected primitive the way the cases read a command: the command word's low byte is
 * the opcode and its high byte the cache variant, and the attribute's high byte is the palette.
 * `after_quad` puts a plain quad in front of a continuation under test. Separate tests cover the
 * 16-bit wrap of the primitive offset and the vertex-offset check on its own.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "retail/retail_car_asset.hpp"

namespace tolmo {
namespace {

// One decoder case. `words_used` counts every word consumed, the terminator included:
// `terminator_alone` consumes its single word, so it expects 1.
struct DecodeCase {
    const char* name;
    size_t vertex_count;
    std::vector<uint16_t> words;
    std::string error;                            // empty: the stream decodes
    std::vector<RetailModelPrimitive> want = {};  // when it decodes
    uint64_t words_used = 0;
};

// Splits `command` and `attribute` as the cases expect. For example, 0x0401 gives opcode 0x01 and
// cache variant 0x04, and attribute 0x0200 gives palette 0x02. The normal stays zero and absent
// unless it is passed.
RetailModelPrimitive prim(std::array<uint16_t, 4> indices, uint8_t count, uint16_t command, uint16_t attribute,
                          uint16_t offset, std::array<int16_t, 3> normal = {}, bool has_normal = false) {
    RetailModelPrimitive p;
    p.indices = indices;
    p.count = count;
    p.opcode = uint8_t(command & 0xFF);
    p.cache_variant = uint8_t(command >> 8);
    p.attribute = attribute;
    p.palette = uint8_t(attribute >> 8);
    p.offset = offset;
    p.normal = normal;
    p.has_normal = has_normal;
    return p;
}

// A quad over vertices 0..3, then the continuation under test.
std::vector<uint16_t> after_quad(std::vector<uint16_t> tail) {
    // Command 0x0000 and attribute 0x0100, then four vertex offsets. At 16 bytes per vertex, 0x00,
    // 0x10, 0x20 and 0x30 name vertices 0 to 3, so a continuation that follows starts at word 6.
    std::vector<uint16_t> w{0x0000, 0x0100, 0x00, 0x10, 0x20, 0x30};
    w.insert(w.end(), tail.begin(), tail.end());
    return w;
}

// Offset 0 is the word position of the quad's command word in the stream.
const RetailModelPrimitive kQuad = prim({0, 1, 2, 3}, 4, 0x0000, 0x0100, 0);

// In the expected values, a primitive's offset is the word index of its command. In
// `quad_variant_4`, the continuation's command is word 6 and its two new offsets 0x40 and 0x50
// name vertices 4 and 5. Corners 3 and 2 are taken from the cached quad, giving {3, 2, 4, 5}. The
// words used are 6 + 4 + 1 terminator = 11. Variant 6 reuses corners 2 and 1, and variant 2 reuses
// corners 0 and 3.
std::vector<DecodeCase> decode_cases() {
    // An odd low command byte (0x01, 0x0401, 0x0621) makes a triangle with three indices, and in a
    // continuation it takes one new vertex. Opcodes with 0x20 set read three signed words after
    // the offsets: 0x0001, 0xFFFF and 0x8000 become {1, -1, -32768}. 0x7E also has 0x20 set, so
    // its three zero words are consumed and `has_normal` is true. The error cases expect bit 7
    // (0x81, 0x80) and cache variant 8 to be refused.
    return {
        {"terminator_alone", 1, {0x0C00}, "", {}, 1},
        {"new_triangle",
         3,
         {0x0001, 0x1234, 0x00, 0x10, 0x20, 0x0C00},
         "",
         {prim({0, 1, 2, 0}, 3, 0x0001, 0x1234, 0)},
         6},
        {"new_quad", 4, {0x0000, 0x0100, 0x00, 0x10, 0x20, 0x30, 0x0C00}, "", {kQuad}, 7},
        {"quad_variant_4",
         6,
         after_quad({0x0400, 0x0200, 0x40, 0x50, 0x0C00}),
         "",
         {kQuad, prim({3, 2, 4, 5}, 4, 0x0400, 0x0200, 6)},
         11},
        {"quad_variant_6",
         6,
         after_quad({0x0600, 0x0200, 0x40, 0x50, 0x0C00}),
         "",
         {kQuad, prim({2, 1, 4, 5}, 4, 0x0600, 0x0200, 6)},
         11},
        {"quad_variant_2",
         6,
         after_quad({0x0200, 0x0200, 0x40, 0x50, 0x0C00}),
         "",
         {kQuad, prim({0, 3, 4, 5}, 4, 0x0200, 0x0200, 6)},
         11},
        {"triangle_continuation_repeats_corner_2",
         6,
         after_quad({0x0401, 0x0200, 0x40, 0x0C00}),
         "",
         {kQuad, prim({3, 2, 4, 4}, 3, 0x0401, 0x0200, 6)},
         10},
        // After a triangle 0, 1, 2 the cache's D is its third corner.
        {"variant_4_after_triangle",
         5,
         {0x0001, 0x0100, 0x00, 0x10, 0x20, 0x0400, 0x0200, 0x30, 0x40, 0x0C00},
         "",
         {prim({0, 1, 2, 0}, 3, 0x0001, 0x0100, 0), prim({2, 2, 3, 4}, 4, 0x0400, 0x0200, 5)},
         10},
        // The cache holds the continuation's corners: a second variant 4 reuses its last edge.
        {"chained_continuations",
         8,
         after_quad({0x0400, 0x0200, 0x40, 0x50, 0x0400, 0x0300, 0x60, 0x70, 0x0C00}),
         "",
         {kQuad, prim({3, 2, 4, 5}, 4, 0x0400, 0x0200, 6), prim({5, 4, 6, 7}, 4, 0x0400, 0x0300, 10)},
         15},
        {"normal_payload",
         4,
         {0x0020, 0x0700, 0x00, 0x10, 0x20, 0x30, 0x0001, 0xFFFF, 0x8000, 0x0C00},
         "",
         {prim({0, 1, 2, 3}, 4, 0x0020, 0x0700, 0, {1, -1, -32768}, true)},
         10},
        {"continuation_with_normal",
         6,
         after_quad({0x0621, 0x0200, 0x40, 0x0005, 0x0006, 0x0007, 0x0C00}),
         "",
         {kQuad, prim({2, 1, 4, 4}, 3, 0x0621, 0x0200, 6, {5, 6, 7}, true)},
         13},
        {"other_opcode_bits_carried",
         4,
         {0x007E, 0xABCD, 0x00, 0x10, 0x20, 0x30, 0, 0, 0, 0x0C00},
         "",
         {prim({0, 1, 2, 3}, 4, 0x007E, 0xABCD, 0, {0, 0, 0}, true)},
         10},

        {"empty_view", 1, {}, "retail model command stream has no terminator"},
        {"no_terminator_after_command",
         3,
         {0x0001, 0x0100, 0x00, 0x10, 0x20},
         "retail model command stream has no terminator"},
        {"missing_attribute", 3, {0x0001}, "retail model command misses attribute word"},
        {"bit_7_refused", 3, {0x0081, 0x0100, 0x00, 0x10, 0x20, 0x0C00}, "retail opcode leaves the valid bit family"},
        {"bit_7_refused_in_continuation", 6, after_quad({0x0480, 0x0100, 0x40, 0x50, 0x0C00}),
         "retail opcode leaves the valid bit family"},
        {"new_polygon_cut_short", 4, {0x0000, 0x0100, 0x00, 0x10, 0x20}, "retail primitive misses vertex offset"},
        {"continuation_first", 6, {0x0400, 0x0100, 0x40, 0x50, 0x0C00}, "retail continuation has no vertex cache"},
        {"continuation_cut_short", 6, after_quad({0x0400, 0x0100, 0x40}), "retail continuation has no vertex cache"},
        {"unknown_variant_8", 6, after_quad({0x0800, 0x0100, 0x40, 0x50, 0x0C00}),
         "retail quad continuation has an unknown cache variant"},
        {"unaligned_index",
         3,
         {0x0001, 0x0100, 0x00, 0x18, 0x20, 0x0C00},
         "retail model vertex offset is not 16-byte aligned"},
        {"index_out_of_range",
         3,
         {0x0001, 0x0100, 0x00, 0x10, 0x30, 0x0C00},
         "retail model vertex offset is out of range"},
        {"continuation_index_out_of_range", 4, after_quad({0x0401, 0x0100, 0x40, 0x0C00}),
         "retail model vertex offset is out of range"},
        {"normal_cut_short",
         4,
         {0x0020, 0x0100, 0x00, 0x10, 0x20, 0x30, 0x0001, 0x0002},
         "retail strip misses normal payload"},
    };
}

// Each case builds a model of `vertex_count` default vertices around the case's words and either
// compares the primitives and word count or the exact error text.
TEST(RetailModelDecoder, Cases) {
    for (const DecodeCase& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<RetailModelVertex> vertices(c.vertex_count);
        const RetailModelAsset asset{0x22001000, "test", vertices, c.words};
        // A sentinel value, so that the error path can prove the count is left untouched.
        uint64_t used = 0xDEAD;
        if (c.error.empty()) {
            EXPECT_EQ(decode_retail_model_commands(asset, &used), c.want);
            EXPECT_EQ(used, c.words_used);
            // Decoding again with a null count pointer must give the same primitives, so the count
            // output is optional.
            EXPECT_EQ(decode_retail_model_commands(asset, nullptr), c.want);
        } else {
            try {
                decode_retail_model_commands(asset, &used);
                ADD_FAILURE() << "decoded a malformed stream";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            // The try block swallows only `runtime_error`. A case that throws something else fails
            // the test outright.
            EXPECT_EQ(used, 0xDEADu) << "words_used is written only on success";
        }
    }
}

// The stream is a 5-word triangle, then 3-word continuations, then the terminator. The last
// continuation's command sits at 5 + 3 × 21 999 = 66 002. Keeping only its low 16 bits gives 66
// 002 − 65 536 = 466.
TEST(RetailModelDecoder, CommandOffsetIsTruncatedTo16Bits) {
    // 22 000 triangle continuations after one triangle: offsets pass 65 535 and wrap.
    std::vector<uint16_t> words{0x0001, 0x0100, 0x00, 0x10, 0x20};
    const size_t continuations = 22000;
    // Each continuation is 0x0401, an attribute and offset 0x10. That names vertex 1, which stays
    // in range for the three vertices.
    for (size_t i = 0; i < continuations; ++i) words.insert(words.end(), {0x0401, 0x0100, 0x10});
    words.push_back(0x0C00);
    const std::vector<RetailModelVertex> vertices(3);
    uint64_t used = 0;
    const auto prims = decode_retail_model_commands({0, "live", vertices, words}, &used);
    ASSERT_EQ(prims.size(), continuations + 1);
    // The decoder consumes 5 + 3 × 22 000 + 1 = 66 006 words, which is every word in the stream.
    EXPECT_EQ(used, words.size());
    const size_t last_offset = 5 + 3 * (continuations - 1);
    EXPECT_EQ(prims.back().offset, uint16_t(last_offset & 0xFFFF));
    EXPECT_GT(last_offset, 0xFFFFu);
}

// An offset names vertex offset / 16 and must be below the count. 0xFFF0 gives 4095, which is
// below 4096, while 0x4000 gives 1024, which is not below 1024. A count of 0 refuses even offset
// 0. 0xFFFF fails both the alignment rule and the range rule, and the expected text shows which
// check runs first.
TEST(RetailModelDecoder, VertexOffset) {
    EXPECT_EQ(decode_vertex_offset(0x0000, 1), 0u);
    EXPECT_EQ(decode_vertex_offset(0x3FF0, 1024), 1023u);
    EXPECT_EQ(decode_vertex_offset(0xFFF0, 4096), 4095u);
    EXPECT_THROW(decode_vertex_offset(0x0000, 0), std::runtime_error);
    EXPECT_THROW(decode_vertex_offset(0x4000, 1024), std::runtime_error);
    // Alignment is checked before the range.
    try {
        decode_vertex_offset(0xFFFF, 1);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "retail model vertex offset is not 16-byte aligned");
    }
}

}  // namespace
}  // namespace tolmo
