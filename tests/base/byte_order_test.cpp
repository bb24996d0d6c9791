#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/byte_order.hpp"

namespace {

using tolmo::load_be;
using tolmo::load_be16;
using tolmo::load_be32;
using tolmo::load_be64;
using tolmo::load_be_s16;
using tolmo::load_be_s32;
using tolmo::load_le16;
using tolmo::load_le32;
using tolmo::load_le64;
using tolmo::store_be;
using tolmo::store_be16;
using tolmo::store_be32;
using tolmo::store_be64;
using tolmo::store_le16;
using tolmo::store_le32;
using tolmo::store_le64;

// The loads fold in constant expressions, where the byte-by-byte path runs instead of memcpy.
constexpr std::array<std::uint8_t, 4> kConstantBytes = {0x81, 0x02, 0xFE, 0x7F};
static_assert(load_be16(kConstantBytes.data()) == 0x8102);
static_assert(load_be32(kConstantBytes.data()) == 0x8102FE7Fu);
static_assert(load_be_s16(kConstantBytes.data() + 2) == -385);
static_assert(load_le16(kConstantBytes.data()) == 0x0281);
static_assert(load_le32(kConstantBytes.data()) == 0x7FFE0281u);
static_assert(load_be16(std::span<const std::uint8_t>(kConstantBytes), 3) == 0);
constexpr std::array<std::uint8_t, 4> stored_be32(std::uint32_t value) {
    std::array<std::uint8_t, 4> out{};
    store_be32(out.data(), value);
    return out;
}
static_assert(stored_be32(0x11223344u) == std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0x44});

struct LoadCase {
    std::array<std::uint8_t, 4> bytes;
    std::uint16_t u16;
    std::int16_t s16;
    std::uint32_t u32;
    std::int32_t s32;
};

// The first byte is the most significant; the signed forms extend bit 15 or bit 31.
constexpr LoadCase kLoads[] = {
    {{0x00, 0x00, 0x00, 0x00}, 0x0000, 0, 0x00000000u, 0},
    {{0x12, 0x34, 0x56, 0x78}, 0x1234, 0x1234, 0x12345678u, 0x12345678},
    {{0x00, 0x01, 0x00, 0x02}, 0x0001, 1, 0x00010002u, 0x00010002},
    {{0x7F, 0xFF, 0xFF, 0xFF}, 0x7FFF, 32767, 0x7FFFFFFFu, 2147483647},
    {{0x80, 0x00, 0x00, 0x00}, 0x8000, -32768, 0x80000000u, std::numeric_limits<std::int32_t>::min()},
    {{0xFF, 0xFE, 0xFF, 0xFE}, 0xFFFE, -2, 0xFFFEFFFEu, -65538},
    {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF, -1, 0xFFFFFFFFu, -1},
    {{0x00, 0x80, 0x00, 0x80}, 0x0080, 128, 0x00800080u, 0x00800080},
};

TEST(ByteOrder, BigEndianLoadsOfEveryWidthAndSign) {
    for (const LoadCase& c : kLoads) {
        SCOPED_TRACE(testing::Message() << std::hex << c.u32);
        const std::uint8_t* p = c.bytes.data();
        EXPECT_EQ(load_be16(p), c.u16);
        EXPECT_EQ(load_be_s16(p), c.s16);
        EXPECT_EQ(load_be32(p), c.u32);
        EXPECT_EQ(load_be_s32(p), c.s32);
        // Widened, the signed half-word keeps its value: sign extension, not zero extension.
        EXPECT_EQ(std::int32_t{load_be_s16(p)}, static_cast<std::int32_t>(static_cast<std::int16_t>(c.u16)));
        EXPECT_EQ(load_be(p, 1), c.bytes[0]);
        EXPECT_EQ(load_be(p, 2), c.u16);
        EXPECT_EQ(load_be(p, 3), c.u32 >> 8);
        EXPECT_EQ(load_be(p, 4), c.u32);
        EXPECT_EQ(load_be(p, 0), 0u);
        // Unaligned and at every offset of a larger buffer.
        std::array<std::uint8_t, 7> shifted{0xAA, 0xAA, 0xAA};
        for (std::size_t i = 0; i < 4; ++i) shifted[3 + i] = c.bytes[i];
        EXPECT_EQ(load_be32(shifted.data() + 3), c.u32);
        EXPECT_EQ(load_be_s16(shifted.data() + 3), c.s16);
    }
}

TEST(ByteOrder, BigEndianStoresWriteOnlyTheirBytesMostSignificantFirst) {
    for (const LoadCase& c : kLoads) {
        SCOPED_TRACE(testing::Message() << std::hex << c.u32);
        std::array<std::uint8_t, 6> out;
        out.fill(0x5A);
        store_be32(out.data() + 1, c.u32);
        EXPECT_EQ(out, (std::array<std::uint8_t, 6>{0x5A, c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3], 0x5A}));
        out.fill(0x5A);
        store_be16(out.data() + 1, c.u16);
        EXPECT_EQ(out, (std::array<std::uint8_t, 6>{0x5A, c.bytes[0], c.bytes[1], 0x5A, 0x5A, 0x5A}));
        // A signed value goes in through its two's-complement bits and comes back unchanged.
        out.fill(0x5A);
        store_be16(out.data(), static_cast<std::uint16_t>(c.s16));
        store_be32(out.data() + 2, static_cast<std::uint32_t>(c.s32));
        EXPECT_EQ(load_be_s16(out.data()), c.s16);
        EXPECT_EQ(load_be_s32(out.data() + 2), c.s32);
        for (std::size_t width : {0u, 1u, 2u, 3u, 4u}) {
            out.fill(0x5A);
            store_be(out.data(), c.u32 >> (8 * (4 - std::max<std::size_t>(width, 1))), width);
            for (std::size_t i = 0; i < out.size(); ++i) {
                EXPECT_EQ(out[i], i < width ? c.bytes[i] : 0x5A) << "width " << width << " byte " << i;
            }
        }
    }
}

TEST(ByteOrder, SixtyFourBitAndLittleEndianForms) {
    const std::array<std::uint8_t, 8> bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(load_be64(bytes.data()), 0x0123456789ABCDEFull);
    EXPECT_EQ(load_le64(bytes.data()), 0xEFCDAB8967452301ull);
    EXPECT_EQ(load_le32(bytes.data() + 1), 0x89674523u);
    EXPECT_EQ(load_le16(bytes.data() + 3), 0x8967u);

    std::array<std::uint8_t, 8> out{};
    store_be64(out.data(), 0x0123456789ABCDEFull);
    EXPECT_EQ(out, bytes);
    store_le64(out.data(), 0xEFCDAB8967452301ull);
    EXPECT_EQ(out, bytes);
    out.fill(0);
    store_le32(out.data() + 2, 0xA1B2C3D4u);
    store_le16(out.data() + 6, 0xFFFE);
    EXPECT_EQ(out, (std::array<std::uint8_t, 8>{0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0xFE, 0xFF}));
}

// The span forms load a value only when all its bytes lie inside the span, and 0 otherwise; a store
// that does not fit changes nothing and says so.
struct SpanCase {
    std::size_t offset;
    std::uint16_t u16;
    std::uint32_t u32;
};

TEST(ByteOrder, SpanFormsLoadZeroAndStoreNothingOutOfBounds) {
    const std::vector<std::uint8_t> bytes = {0x80, 0x01, 0x02, 0xFF, 0xFE};
    constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
    const SpanCase cases[] = {
        {0, 0x8001, 0x800102FFu},  // at the start
        {1, 0x0102, 0x0102FFFEu},  // the long ends at the last byte
        {2, 0x02FF, 0},            // one byte of the long past the end
        {3, 0xFFFE, 0},            // the word ends at the last byte
        {4, 0, 0},                 // only the first byte inside
        {5, 0, 0},                 // at the end
        {6, 0, 0},                 // beyond the end
        {kHuge - 1, 0, 0},         // offset + width would wrap around
        {kHuge, 0, 0},
    };
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset);
        EXPECT_EQ(load_be16(bytes, c.offset), c.u16);
        EXPECT_EQ(load_be32(bytes, c.offset), c.u32);
        EXPECT_EQ(load_be_s16(bytes, c.offset), static_cast<std::int16_t>(c.u16));
        EXPECT_EQ(load_be_s32(bytes, c.offset), static_cast<std::int32_t>(c.u32));

        std::vector<std::uint8_t> target(bytes.size(), 0x5A);
        const bool stored16 = store_be16(target, c.offset, 0xBEEF);
        EXPECT_EQ(stored16, c.offset <= 3);
        for (std::size_t i = 0; i < target.size(); ++i) {
            const bool written = stored16 && (i == c.offset || i == c.offset + 1);
            EXPECT_EQ(target[i], written ? (i == c.offset ? 0xBE : 0xEF) : 0x5A) << "byte " << i;
        }
        target.assign(bytes.size(), 0x5A);
        const bool stored32 = store_be32(target, c.offset, 0x01020304u);
        EXPECT_EQ(stored32, c.offset <= 1);
        for (std::size_t i = 0; i < target.size(); ++i) {
            const bool written = stored32 && i >= c.offset && i < c.offset + 4;
            EXPECT_EQ(target[i], written ? static_cast<int>(i - c.offset + 1) : 0x5A) << "byte " << i;
        }
    }
    // An empty span, also one without storage, holds no value at all.
    EXPECT_EQ(load_be16(std::span<const std::uint8_t>(), 0), 0u);
    EXPECT_EQ(load_be32(std::span<const std::uint8_t>(), 0), 0u);
    EXPECT_FALSE(store_be16(std::span<std::uint8_t>(), 0, 1));
}

}  // namespace
