/*
 * Tests RetailWorldCatalog::load_from_rom against the fixture cartridge and against copies patched
 * with put32 and put16, checking the decoded assets, courses, index views and variant roots, or
 * the exact error text. The helpers cell and offset_of turn 68K table addresses and SH-2 model
 * roots into image offsets, so each row can state its edit in the catalog's own addresses. The
 * mutation table keeps the image size and expects one error per edit, while the separate tests
 * append models past the image end, where put16 and put32 grow the image, to probe the command cap
 * and the family size rule.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "retail/retail_world_catalog.hpp"

namespace tolmo {
namespace {

// The catalog block of the fixture cartridge (tests/fixtures/cartridge/catalog.s at image offset
// 0x010000). Course tables are 68K addresses, models SH-2 addresses.
constexpr uint32_t kDirectory = 0x010008;
constexpr uint32_t kTableA = 0x811000;
constexpr uint32_t kTableB = 0x812000;
constexpr uint32_t kM2 = 0x22013000;
constexpr uint32_t kM3 = 0x22013024;
constexpr uint32_t kM1 = 0x22013054;
constexpr uint32_t kM4 = 0x220130A8;
constexpr uint32_t kM5 = 0x2201318C;  // the closed car body
constexpr uint32_t kCars[] = {0x220130D8, 0x220130FC, 0x22013120, 0x22013144, 0x22013168};
constexpr uint32_t kFamily = 0x014004;  // five records of three longs
constexpr uint32_t kSpare = 0x018000;   // zero bytes inside the block

using Image = std::vector<uint8_t>;

// The file is read once into a function-local static, and every test takes its own copy before
// patching, so all tests start from the same bytes.
const Image& fixture() {
    static const Image image = [] {
        std::ifstream in(TOLMO_FIXTURE_DIR "/cartridge.32x", std::ios::binary);
        return Image(std::istreambuf_iterator<char>(in), {});
    }();
    return image;
}

// Grows the image when the write ends past its size; tests rely on this to place a model at
// 0x40000, just past the 0x40000-byte fixture.
void put32(Image& image, uint64_t offset, uint32_t value) {
    if (image.size() < offset + 4) image.resize(offset + 4);
    for (int i = 0; i < 4; ++i) image[offset + i] = uint8_t(value >> (24 - 8 * i));
}
void put16(Image& image, uint64_t offset, uint16_t value) {
    if (image.size() < offset + 2) image.resize(offset + 2);
    image[offset] = uint8_t(value >> 8);
    image[offset + 1] = uint8_t(value);
}
// Subtracts the 0x800000 base of 68K addresses; for example cell(kTableB, 300) = 0x812000 -
// 0x800000 + 1200 = 0x124B0.
uint64_t cell(uint32_t table, int index) {
    return table - 0x800000u + 4u * uint32_t(index);
}
// Subtracts the 0x22000000 base of SH-2 roots, for example offset_of(kM2) = 0x13000.
uint64_t offset_of(uint32_t root) {
    return root - 0x22000000u;
}

// Returns "loaded" when no exception escapes, so rows that expect success and rows that expect
// failure compare one string.
std::string load_error(const Image& image) {
    try {
        RetailWorldCatalog::load_from_rom(image);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "loaded";
}

TEST(RetailWorldCatalog, DecodesTheFixtureBlock) {
    ASSERT_EQ(fixture().size(), 0x40000u);
    const RetailWorldCatalog catalog = RetailWorldCatalog::load_from_rom(fixture());

    // One asset per distinct root of any course table, ascending by root.
    ASSERT_EQ(catalog.assets.size(), 5u);
    const uint32_t roots[] = {kM2, kM3, kM1, kM4, kM5};
    for (size_t i = 0; i < 5; ++i) {
        char key[48];
        std::snprintf(key, sizeof key, "retail/world:0x%08X:model-v1", roots[i]);
        EXPECT_EQ(catalog.assets[i].root, roots[i]);
        EXPECT_EQ(catalog.assets[i].key, key);
    }
    EXPECT_EQ(catalog.assets[3].key, "retail/world:0x220130A8:model-v1");  // upper-case digits

    const RetailModelAsset& m2 = catalog.assets[0];
    EXPECT_EQ(std::vector<RetailModelVertex>(m2.vertices.begin(), m2.vertices.end()),
              (std::vector<RetailModelVertex>{{-100, 50, -32768}, {200, -50, 32767}, {0, 0, 0}}));
    EXPECT_EQ(std::vector<uint16_t>(m2.command_words.begin(), m2.command_words.end()),
              (std::vector<uint16_t>{0x0001, 0x4500, 0x00, 0x10, 0x20, 0x0C00}));

    // Every catalog model decodes; M1 is a strip of variants 4, 6 and 2 with a normal.
    for (const RetailModelAsset& asset : catalog.assets) {
        // used must equal the command word count, so the decoder consumed each model's stream up
        // to and including its end word.
        uint64_t used = 0;
        decode_retail_model_commands(asset, &used);
        EXPECT_EQ(used, asset.command_words.size()) << asset.key;
    }
    const auto m1 = decode_retail_model_commands(catalog.assets[2], nullptr);
    ASSERT_EQ(m1.size(), 4u);
    EXPECT_EQ(m1[1].indices, (std::array<uint16_t, 4>{3, 2, 4, 5}));
    EXPECT_EQ(m1[2].indices, (std::array<uint16_t, 4>{4, 2, 1, 1}));
    EXPECT_EQ(m1[2].normal, (std::array<int16_t, 3>{0x0100, -0x100, 0}));
    EXPECT_EQ(m1[3].indices, (std::array<uint16_t, 4>{4, 1, 0, 5}));

    // Directory A, B, A: the table used twice gives two courses with equal index lists.
    ASSERT_EQ(catalog.courses.size(), 3u);
    ASSERT_EQ(catalog.course_asset_indices.size(), 3u);
    const std::vector<std::vector<uint16_t>> indices{{0, 1, 2}, {0, 3, 4}, {0, 1, 2}};
    const uint32_t tables[] = {kTableA, kTableB, kTableA};
    for (uint16_t i = 0; i < 3; ++i) {
        const RetailWorldCourseCatalog* course = catalog.course(i);
        ASSERT_NE(course, nullptr);
        EXPECT_EQ(course->course_index, i);
        EXPECT_EQ(course->table_address, tables[i]);
        EXPECT_EQ(std::vector<uint16_t>(course->asset_indices.begin(), course->asset_indices.end()), indices[i]);
        // The course's index list is a view into course_asset_indices, not a copy: both point at
        // the same data.
        EXPECT_EQ(course->asset_indices.data(), catalog.course_asset_indices[i].data());
    }
    EXPECT_EQ(catalog.course(3), nullptr);

    EXPECT_EQ(catalog.asset(4), &catalog.assets[4]);
    EXPECT_EQ(catalog.asset(5), nullptr);
    EXPECT_EQ(catalog.asset(0xFFFF), nullptr);

    std::vector<uint32_t> variants{kM4};
    variants.insert(variants.end(), std::begin(kCars), std::end(kCars));
    EXPECT_EQ(catalog.variant_roots, variants);

    for (const uint32_t root : roots) {
        EXPECT_TRUE(catalog.is_course_model_root(root));
        // Roots match only exactly; an address 2 bytes off either side is not a course root.
        EXPECT_FALSE(catalog.is_course_model_root(root + 2));
        EXPECT_FALSE(catalog.is_course_model_root(root - 2));
    }
    EXPECT_FALSE(catalog.is_course_model_root(kCars[0]));
    EXPECT_FALSE(catalog.is_course_model_root(0));
    EXPECT_FALSE(catalog.is_course_model_root(0xFFFFFFFF));
    for (const uint32_t root : variants) {
        EXPECT_TRUE(catalog.is_variant_model_root(root));
        EXPECT_FALSE(catalog.is_variant_model_root(root + 2));
    }
    EXPECT_FALSE(catalog.is_variant_model_root(kM1));
}

TEST(RetailWorldCatalog, MovesKeepViewsAndCopiesAreRefused) {
    static_assert(!std::is_copy_constructible_v<RetailWorldCatalog>);
    static_assert(!std::is_copy_assignable_v<RetailWorldCatalog>);
    static_assert(std::is_nothrow_move_constructible_v<RetailWorldCatalog>);
    RetailWorldCatalog first = RetailWorldCatalog::load_from_rom(fixture());
    // Pointers into the first catalog's buffers are taken before the move; finding them unchanged
    // in second and third shows the move carried the buffers, so views such as asset_indices still
    // point at live data.
    const char* key = first.assets[0].key.data();
    const uint16_t* words = first.assets[0].command_words.data();
    RetailWorldCatalog second = std::move(first);
    EXPECT_EQ(second.assets[0].key.data(), key);
    EXPECT_EQ(second.assets[0].command_words.data(), words);
    EXPECT_EQ(second.assets[0].key, "retail/world:0x22013000:model-v1");
    RetailWorldCatalog third = RetailWorldCatalog::load_from_rom(fixture());
    third = std::move(second);
    EXPECT_EQ(third.assets[0].command_words.data(), words);
    EXPECT_EQ(third.course(1)->asset_indices[1], 3);
}

// A 1-vertex model at `offset` of `commands` commands before the end word: one new triangle,
// then variant-4 triangle continuations.
void put_long_model(Image& image, uint64_t offset, size_t commands) {
    // Writes a vertex count of 1 and a zero word, then leaves the one vertex zero so that the
    // commands start at offset + 10: a first triangle of five words, then three words per
    // continuation, then the end word 0x0C00.
    put16(image, offset, 1);
    put16(image, offset + 2, 0);
    uint64_t p = offset + 10;  // past the one vertex (left zero)
    // (p += 2) - 2 writes at the current p and advances it in the same expression.
    for (const uint16_t w : {0x0001, 0x0100, 0, 0, 0}) put16(image, (p += 2) - 2, w);
    for (size_t i = 1; i < commands; ++i)
        for (const uint16_t w : {0x0401, 0x0100, 0}) put16(image, (p += 2) - 2, w);
    put16(image, p, 0x0C00);
}

TEST(RetailWorldCatalog, CommandCap) {
    // 16383 commands is the largest accepted stream: its command words are 5 + 3 * 16382 + 1 =
    // 49152; one more command makes the load fail.
    for (const size_t commands : {size_t(16383), size_t(16384)}) {
        Image image = fixture();
        // Table B's cell 300 (image 0x124B0) is pointed at 0x22040000, image 0x40000, where the
        // appended model begins; being the highest root, it sorts last at asset index 4.
        put32(image, cell(kTableB, 300), 0x22040000);
        put_long_model(image, 0x40000, commands);
        if (commands == 16383) {
            const RetailWorldCatalog catalog = RetailWorldCatalog::load_from_rom(image);
            ASSERT_EQ(catalog.assets.size(), 5u);
            EXPECT_EQ(catalog.assets[4].command_words.size(), 5 + 3 * (commands - 1) + 1);
            EXPECT_EQ(decode_retail_model_commands(catalog.assets[4], nullptr).size(), commands);
        } else {
            EXPECT_EQ(load_error(image), "retail world model command stream exceeds safety cap");
        }
    }
}

// A family member is a model by the size rule alone: at most 16 383 commands before the end word,
// no opcode bit 7, and any non-zero high byte read as a continuation (even one the decoder refuses).
TEST(RetailWorldCatalog, FamilyMembersFollowTheSizeRule) {
    struct Case {
        const char* name;
        void (*model)(Image&);
        bool member;
    };
    const Case cases[] = {
        {"16383_commands", [](Image& im) { put_long_model(im, 0x40000, 16383); }, true},
        {"16384_commands", [](Image& im) { put_long_model(im, 0x40000, 16384); }, false},
        {"continuation_variant_8",
         [](Image& im) {
             // The first command takes offset + 10 to + 19, so + 20 is the word after it; a
             // continuation with high byte 0x08 is written there and the end word follows at + 26.
             put_long_model(im, 0x40000, 1);
             put16(im, 0x40000 + 20, 0x0801);
             put16(im, 0x40000 + 22, 0x0100);
             put16(im, 0x40000 + 24, 0);
             put16(im, 0x40000 + 26, 0x0C00);
         },
         true},
        {"opcode_bit_7",
         [](Image& im) {
             // With two commands, offset + 20 is the second command's first word; its low byte
             // changes from 0x01 to 0x81, setting bit 7.
             put_long_model(im, 0x40000, 2);
             put16(im, 0x40000 + 20, 0x0481);
         },
         false},
        {"normal_payload_cut_by_image_end",
         [](Image& im) {
             put_long_model(im, 0x40000, 1);
             put16(im, 0x40000 + 10, 0x0021);  // asks for three normal words; one word remains
             im.resize(0x40000 + 22);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image = fixture();
        c.model(image);
        // Records are three longs, 12 bytes, so kFamily + 12 is the second record's first member;
        // the root it replaces, kCars[2], must no longer be reported.
        put32(image, kFamily + 12, 0x22040000);  // replaces the second record's first member
        if (c.member) {
            const auto catalog = RetailWorldCatalog::load_from_rom(image);
            EXPECT_TRUE(catalog.is_variant_model_root(0x22040000));
            EXPECT_FALSE(catalog.is_variant_model_root(kCars[2]));
        } else {
            // The second record fails, which leaves runs of one and three records.
            EXPECT_EQ(load_error(image), "retail model-family table is missing or structurally ambiguous");
        }
    }
}

TEST(RetailWorldCatalog, DirectoryRuns) {
    {  // A longer run anywhere wins; its entries become the courses.
        Image image = fixture();
        // Four valid entries at kSpare outrun the three-entry directory, so these four become the
        // courses in this order.
        const uint32_t run[] = {kTableB, kTableA, kTableB, kTableB};
        for (int i = 0; i < 4; ++i) put32(image, kSpare + 4 * i, run[i]);
        const auto catalog = RetailWorldCatalog::load_from_rom(image);
        ASSERT_EQ(catalog.courses.size(), 4u);
        for (uint16_t i = 0; i < 4; ++i) EXPECT_EQ(catalog.course(i)->table_address, run[i]);
    }
    {  // 64 valid entries are one run of 32: the 33rd does not start a second run of 32.
        Image image = fixture();
        // Entry 0 is table B and every third after it; course 31 gets table A because 31 % 3 is 1,
        // and no course 32 exists.
        for (int i = 0; i < 64; ++i) put32(image, kSpare + 4 * i, i % 3 ? kTableA : kTableB);
        const auto catalog = RetailWorldCatalog::load_from_rom(image);
        ASSERT_EQ(catalog.courses.size(), 32u);
        EXPECT_EQ(catalog.course(31)->table_address, kTableA);
        EXPECT_EQ(catalog.course(32), nullptr);
        EXPECT_EQ(catalog.assets.size(), 5u);  // tables are parsed once however often they repeat
    }
    {  // 513 filler cells still make a course table: the parse then reaches its cells.
        Image image = fixture();
        // One cell fewer than the filler_in_exactly_512_cells mutation: the directory still
        // qualifies, and the failure comes from parsing 0x22018000, image 0x18000 (kSpare, zero
        // bytes), as a model whose vertex count is 0.
        for (int i = 0; i < 509; ++i) put32(image, cell(kTableB, 10 + i), 0x22018000);
        EXPECT_EQ(load_error(image), "retail world model has implausible vertex count");
    }
}

// One in-place edit of the fixture with the exact error it must produce; apply stays within the
// image, as the size check in FailuresByOneMutation requires.
struct Mutation {
    const char* name;
    void (*apply)(Image&);
    const char* error;
};

const Mutation kMutations[] = {
    {"filler_in_exactly_512_cells",
     [](Image& im) {
         for (int i = 0; i < 510; ++i) put32(im, cell(kTableB, 10 + i), 0x22018000);
     },
     "retail course directory is missing or structurally ambiguous"},
    {"odd_model_address_in_table", [](Image& im) { put32(im, cell(kTableB, 100), 0x22013001); },
     "retail course directory is missing or structurally ambiguous"},
    {"model_address_outside_image", [](Image& im) { put32(im, cell(kTableB, 100), 0x22040000); },
     "retail course directory is missing or structurally ambiguous"},
    {"two_equal_directory_runs",
     [](Image& im) {
         // The run B, A, B has the same length as the fixture's A, B, A, so neither run is longer
         // and the directory is ambiguous.
         for (int i = 0; i < 3; ++i) put32(im, kSpare + 4 * i, i == 1 ? kTableA : kTableB);
     },
     "retail course directory is missing or structurally ambiguous"},
    {"directory_of_one_entry",
     [](Image& im) {
         // Zeroing the directory's second and third entries leaves one entry.
         put32(im, kDirectory + 4, 0);
         put32(im, kDirectory + 8, 0);
     },
     "retail course directory is missing or structurally ambiguous"},
    {"family_table_of_three_records",
     [](Image& im) {
         // kFamily + 36 and kFamily + 48 are the first longs of the fourth and fifth records, so
         // only three records remain.
         put32(im, kFamily + 36, 0);
         put32(im, kFamily + 48, 0);
     },
     "retail model-family table is missing or structurally ambiguous"},
    {"second_family_run_at_another_stride",
     [](Image& im) {
         // Five car records at a 16-byte stride, with 0xFFFFFFFF markers before and after, compete
         // with the fixture's 12-byte run of the same length.
         put32(im, kSpare, 0xFFFFFFFF);
         for (int r = 0; r < 5; ++r) put32(im, kSpare + 4 + 16 * r, kCars[r]);
         put32(im, kSpare + 4 + 80, 0xFFFFFFFF);
     },
     "retail model-family table is missing or structurally ambiguous"},
    {"second_family_run_at_another_offset",
     [](Image& im) {
         // The same five cars in reverse order at the fixture's 12-byte stride but at another
         // place, again a run of equal length.
         put32(im, kSpare, 0xFFFFFFFF);
         for (int r = 0; r < 5; ++r) put32(im, kSpare + 4 + 12 * r, kCars[4 - r]);
         put32(im, kSpare + 4 + 60, 0xFFFFFFFF);
     },
     "retail model-family table is missing or structurally ambiguous"},
    // The middle record fails: two runs of two remain.
    {"family_member_not_a_model", [](Image& im) { put32(im, kFamily + 24 + 4, 0x22018000); },
     "retail model-family table is missing or structurally ambiguous"},
    {"vertex_count_0", [](Image& im) { put16(im, offset_of(kM2), 0); },
     "retail world model has implausible vertex count"},
    {"vertex_count_1025", [](Image& im) { put16(im, offset_of(kM2), 1025); },
     "retail world model has implausible vertex count"},
    {"vertex_stream_overruns_image",
     [](Image& im) {
         // A model at image 0x3FFF0 that declares 16 vertices, with only 16 bytes of image left
         // for its header and vertices.
         put32(im, cell(kTableB, 300), 0x2203FFF0);
         put16(im, 0x3FFF0, 16);
     },
     "retail world model vertex stream overruns cartridge image"},
    {"command_stream_runs_off_image",
     [](Image& im) {
         // Two complete triangles, then a command word in the image's last two bytes.
         put32(im, cell(kTableB, 300), 0x2203FFE0);
         // One vertex puts the commands at 0x3FFEA; the 11 words up to 0x40000 repeat the
         // five-word pattern, giving two complete triangles and a lone command word at 0x3FFFE.
         put16(im, 0x3FFE0, 1);
         const uint16_t pattern[] = {0x0001, 0x0100, 0, 0, 0};
         for (uint32_t o = 0x3FFEA, i = 0; o + 2 <= 0x40000; o += 2, ++i) put16(im, o, pattern[i % 5]);
     },
     "retail world catalog read exceeds cartridge image"},
    {"command_bit_7", [](Image& im) { put16(im, offset_of(kM3) + 4 + 24 + 10, 0x0481); },
     "retail world model uses unsupported command family"},
};

TEST(RetailWorldCatalog, FailuresByOneMutation) {
    for (const Mutation& m : kMutations) {
        SCOPED_TRACE(m.name);
        Image image = fixture();
        m.apply(image);
        // Mutations overwrite existing bytes only; a grown image would mean an edit reached past
        // the fixture.
        ASSERT_EQ(image.size(), fixture().size());
        EXPECT_EQ(load_error(image), m.error);
    }
}

TEST(RetailWorldCatalog, FamilyTableFailuresAreRuntimeErrors) {
    // An empty image fails with a runtime_error; a 7-byte zero image fails at the family table
    // search.
    EXPECT_THROW(RetailWorldCatalog::load_from_rom({}), std::runtime_error);
    EXPECT_EQ(load_error(Image(7, 0)), "retail model-family table is missing or structurally ambiguous");
}

TEST(RetailWorldCatalog, LongerFamilyRunWins) {
    Image image = fixture();
    // Six records alternating kM2 and kM1 between markers outrun the fixture's five, and each
    // repeated root is reported only once.
    put32(image, kSpare, 0xFFFFFFFF);
    for (int r = 0; r < 6; ++r) put32(image, kSpare + 4 + 12 * r, r % 2 ? kM1 : kM2);
    put32(image, kSpare + 4 + 72, 0xFFFFFFFF);
    EXPECT_EQ(RetailWorldCatalog::load_from_rom(image).variant_roots, (std::vector<uint32_t>{kM2, kM1}));
}

}  // namespace
}  // namespace tolmo
