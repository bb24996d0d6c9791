/*
 * Builds a per-pixel owner map of the 320 x 224 screen from a scene frame's drawable primitives
 * and, when asked, audits the captured raster writes against those primitives. Primitives are
 * filled in list order as clipped spans, so a later primitive overwrites an earlier one. Alongside
 * the byte map, two one-bit-per-pixel bitmaps track which pixels currently hold value 2 and value
 * 3. After the fill, each bitmap is dilated by one pixel in all eight directions through a rolling
 * window of three rows, and uncovered pixels next to exactly one kind become 4 or 5. The writer
 * context id is a separate FNV-1a hash that shares no state with the map.
 */
#include "bridge/native3d_semantic_owner.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "retail/retail_car_renderer.hpp"

namespace tolmo {
namespace {

constexpr int kWidth = static_cast<int>(kNative3dOwnerMapWidth);
constexpr int kHeight = static_cast<int>(kNative3dOwnerMapHeight);
constexpr int kRowWords = kWidth / 64;             // 5: pixel x in word x / 64 at bit x % 64
constexpr int kBitmapWords = kRowWords * kHeight;  // 1 120
static_assert(kWidth % 64 == 0, "rows must fill whole words so that shifts need no masking");

using Bitmap = std::array<std::uint64_t, kBitmapWords>;

// Calls f(word index within the row, mask) for the words covering pixels x0..x1 of one row.
template <class F>
void for_each_run_word(int x0, int x1, F&& f) {
    // Example: x0 = 60, x1 = 130 gives words 0 to 2, with bits 60-63 of word 0, all of word 1 and
    // bits 0-2 of word 2.
    const int first = x0 / 64;
    const int last = x1 / 64;
    for (int w = first; w <= last; ++w) {
        const int lo = w == first ? x0 % 64 : 0;
        const int hi = w == last ? x1 % 64 : 63;
        // hi == 63 is handled apart because shifting a 64-bit value by 64 is undefined.
        const std::uint64_t upper = hi == 63 ? ~0ull : (1ull << (hi + 1)) - 1;
        const std::uint64_t lower = (1ull << lo) - 1;
        f(w, upper & ~lower);
    }
}

// One row of a bitmap spread by one pixel left and right; bits carry across the row's words.
void spread_row(const std::uint64_t* row, std::uint64_t* out) {
    for (int w = 0; w < kRowWords; ++w) {
        const std::uint64_t from_left = w > 0 ? row[w - 1] >> 63 : 0;               // pixel 64w - 1 reaches 64w
        const std::uint64_t from_right = w + 1 < kRowWords ? row[w + 1] << 63 : 0;  // pixel 64w + 64 reaches 64w + 63
        // Pixel x is set in the output when x - 1, x or x + 1 is set; the end words take no carry,
        // so pixels 0 and 319 never wrap into each other.
        out[w] = row[w] | (row[w] << 1) | from_left | (row[w] >> 1) | from_right;
    }
}

}  // namespace

bool build_native3d_semantic_owner(const Native3dSceneFrame& frame,
                                   std::span<const Native3dRenderBridge::RasterWrite> raster_writes,
                                   std::span<const std::uint16_t> palette, Native3dOwnerAudit* audit,
                                   std::vector<std::uint8_t>& owner_map) {
    if (palette.size() < 256) throw std::invalid_argument("Native3D semantic owner palette has fewer than 256 entries");

    // Every byte is reset, so nothing from a previous call survives; the bitmaps likewise start at
    // zero.
    owner_map.assign(kNative3dOwnerMapSize, 0);
    Bitmap p2{};
    Bitmap p3{};

    if (audit != nullptr) {
        *audit = Native3dOwnerAudit{};
        audit->writes = static_cast<std::uint32_t>(raster_writes.size());
        const auto& primitives = frame.primitives;
        for (const Native3dRenderBridge::RasterWrite& write : raster_writes) {
            // The counters nest: a write counts toward publication_matches only if its ring index
            // names an in-range primitive stored at its own publication index, and toward
            // bank_matches only if the low bit of its bank also agrees.
            const std::uint32_t k = static_cast<std::uint32_t>(write.ring_index);
            if (k >= primitives.size()) continue;
            const Native3dScenePrimitive& primitive = primitives[k];
            if (primitive.publication_index != k) continue;
            ++audit->publication_matches;
            if ((write.producer_bank & 1) != primitive.producer_bank) continue;
            ++audit->bank_matches;
            if (native3d_presentable_primitive(primitive)) ++audit->presentable_writes;
        }
    }

    // Drawing in list order makes the last drawable primitive over a pixel its owner.
    for (const Native3dScenePrimitive& primitive : frame.primitives) {
        if (!primitive.display.drawable) continue;
        // Bit 15 of the palette colour picks 3 over 2: an entry of 0x8000 gives 3, one of 0x7FFF
        // gives 2.
        const std::uint8_t value = native3d_presentable_primitive(primitive)
                                       ? static_cast<std::uint8_t>(2 + (palette[primitive.palette] >> 15))
                                       : std::uint8_t{1};
        for (const PackedSpan& span : build_raster_spans(primitive.display)) {
            const int y = span.y;
            if (y < 0 || y >= kHeight) continue;
            const int x0 = std::max<int>(span.left, 0);
            const int x1 = std::min<int>(span.right, kWidth - 1);
            // A span lying entirely off one side is dropped here: left = 330, right = 400 clamps
            // to x0 = 330, x1 = 319.
            if (x0 > x1) continue;
            std::memset(owner_map.data() + y * kWidth + x0, value, static_cast<std::size_t>(x1 - x0 + 1));
            if (audit != nullptr) audit->semantic_span_pixels += static_cast<std::uint32_t>(x1 - x0 + 1);
            std::uint64_t* row2 = p2.data() + y * kRowWords;
            std::uint64_t* row3 = p3.data() + y * kRowWords;
            for_each_run_word(x0, x1, [&](int w, std::uint64_t mask) {
                // Each fill sets the bit in its own value's bitmap and clears it in the other, so
                // a value-1 primitive drawn over a value-2 one clears both; a bitmap bit is then
                // set exactly where the map byte holds that value.
                row2[w] = value == 2 ? row2[w] | mask : row2[w] & ~mask;
                row3[w] = value == 3 ? row3[w] | mask : row3[w] & ~mask;
            });
        }
    }

    // Border: both bitmaps dilated by one pixel in every direction, inside the screen only. A pixel of
    // value 2 or 3 sits in its own bitmap, and one of value 1 in neither, so only value-0 pixels can
    // be named by a border mask that excludes the bitmaps themselves; the value test below keeps it so.
    std::array<std::uint64_t, kRowWords> spread2[3];
    std::array<std::uint64_t, kRowWords> spread3[3];
    // Fills a slot with row y spread horizontally, or with zeros for rows outside the screen, so
    // that the top and bottom rows see no neighbour.
    const auto spread = [&](int y, int slot) {
        if (y < 0 || y >= kHeight) {
            spread2[slot].fill(0);
            spread3[slot].fill(0);
            return;
        }
        spread_row(p2.data() + y * kRowWords, spread2[slot].data());
        spread_row(p3.data() + y * kRowWords, spread3[slot].data());
    };
    // Primes the window with row -1 (zeros) in slot 0 and row 0 in slot 1.
    spread(-1, 0);
    spread(0, 1);
    for (int y = 0; y < kHeight; ++y) {
        // Row y + 1 goes into the slot that held row y - 2, which is no longer needed; for y = 0,
        // slots 0, 1 and 2 then hold rows -1, 0 and 1.
        spread(y + 1, (y + 2) % 3);
        const auto& above2 = spread2[y % 3];
        const auto& here2 = spread2[(y + 1) % 3];
        const auto& below2 = spread2[(y + 2) % 3];
        const auto& above3 = spread3[y % 3];
        const auto& here3 = spread3[(y + 1) % 3];
        const auto& below3 = spread3[(y + 2) % 3];
        std::uint8_t* row = owner_map.data() + y * kWidth;
        for (int w = 0; w < kRowWords; ++w) {
            // ORing the three horizontally spread rows completes the 3 x 3 dilation.
            const std::uint64_t near2 = above2[w] | here2[w] | below2[w];
            const std::uint64_t near3 = above3[w] | here3[w] | below3[w];
            // A pixel near both kinds drops out here and keeps value 0.
            std::uint64_t border = near2 ^ near3;  // one kind only
            while (border != 0) {
                const int bit = std::countr_zero(border);
                // Clears the lowest set bit, so the loop visits each border pixel once.
                border &= border - 1;
                std::uint8_t& pixel = row[w * 64 + bit];
                if (pixel == 0) pixel = (near2 >> bit & 1) != 0 ? 4 : 5;
            }
        }
    }

    if (audit != nullptr) {
        // The count is taken after the border pass, so the 4 and 5 pixels are included.
        audit->final_native_pixels = static_cast<std::uint32_t>(
            std::count_if(owner_map.begin(), owner_map.end(), [](std::uint8_t v) { return v >= 2 && v <= 5; }));
    }

    std::uint64_t any = 0;
    // Since the bitmaps follow the final bytes, a value-2 primitive that was later covered by a
    // value-1 one adds nothing here.
    for (int i = 0; i < kBitmapWords; ++i) any |= p2[i] | p3[i];
    return any != 0;
}

std::uint32_t native3d_writer_context_id(std::uint32_t writer_pc, std::uint32_t writer_pr, std::uint32_t writer_r8,
                                         std::uint32_t writer_r9) {
    // The four words are hashed as 16 bytes, each word least significant byte first.
    std::uint32_t h = 0x811c9dc5u;
    for (const std::uint32_t word : {writer_pc, writer_pr, writer_r8, writer_r9}) {
        for (int shift = 0; shift < 32; shift += 8) {
            h ^= (word >> shift) & 0xFF;
            h *= 0x01000193u;
        }
    }
    return h == 0 ? 1 : h;
}

std::uint32_t native3d_writer_context_id(const Native3dRasterWriteEvent& event) {
    return native3d_writer_context_id(event.writer_pc, event.writer_pr, event.r8, event.r9);
}

}  // namespace tolmo
