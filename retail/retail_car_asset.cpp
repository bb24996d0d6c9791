/*
 * Decodes a retail car model's 16-bit command stream into polygon primitives that index the
 * model's vertex list. Each primitive is a command word (low byte opcode, high byte cache
 * variant), an attribute word (high byte palette), vertex offsets and an optional three-word
 * normal. A full primitive lists all its corners, while a continuation reuses an edge of the
 * previous polygon from a four-slot cache, so primitives must be read in order. Any malformed or
 * truncated stream throws.
 */
#include "retail/retail_car_asset.hpp"

#include <stdexcept>

namespace tolmo {

// Vertex offsets are byte offsets to 16-byte vertices, so word 0x0030 gives index 3; misaligned
// words or indices past the vertex list throw.
uint64_t decode_vertex_offset(uint16_t word, uint64_t vertex_count) {
    if ((word & 0x0Fu) != 0) throw std::runtime_error("retail model vertex offset is not 16-byte aligned");
    const uint64_t index = word / 16u;
    if (index >= vertex_count) throw std::runtime_error("retail model vertex offset is out of range");
    return index;
}

// words_used, if given, receives the word count including the end word, which is only recognised
// where a command word would start.
std::vector<RetailModelPrimitive> decode_retail_model_commands(const RetailModelAsset& asset, uint64_t* words_used) {
    const std::span<const uint16_t> words = asset.command_words;
    const uint64_t vertex_count = asset.vertices.size();
    const size_t size = words.size();
    std::vector<RetailModelPrimitive> out;

    if (size == 0) throw std::runtime_error("retail model command stream has no terminator");
    size_t p = 0;
    // A stream holding only the end word is an empty model: no primitives, one word used.
    if (words[0] == kRetailModelEndWord) {
        if (words_used) *words_used = 1;
        return out;
    }

    // Corners of the previous polygon: a continuation shares one of its edges.
    std::array<uint16_t, 4> cache{};  // A, B, C, D
    bool have_cache = false;

    for (;;) {
        if (p + 1 >= size) throw std::runtime_error("retail model command misses attribute word");
        const uint16_t command = words[p];
        const uint16_t attribute = words[p + 1];
        RetailModelPrimitive prim;
        prim.opcode = uint8_t(command & 0xFFu);
        prim.cache_variant = uint8_t(command >> 8);
        prim.attribute = attribute;
        prim.palette = uint8_t(attribute >> 8);
        prim.count = (prim.opcode & kRetailOpcodeTriangle) ? 3 : 4;
        // offset keeps the stream position of this primitive's command word.
        prim.offset = uint16_t(p);
        if (prim.opcode & kRetailOpcodeOutsideFamily)
            throw std::runtime_error("retail opcode leaves the valid bit family");

        size_t next = p + 2;
        if (prim.cache_variant == 0) {
            for (size_t i = 0; i < prim.count; ++i) {
                if (next + i >= size) throw std::runtime_error("retail primitive misses vertex offset");
                prim.indices[i] = uint16_t(decode_vertex_offset(words[next + i], vertex_count));
            }
            next += prim.count;
            // A triangle repeats C in slot D, so continuations reading slot 3 still get a corner.
            cache = {prim.indices[0], prim.indices[1], prim.indices[2],
                     prim.count == 4 ? prim.indices[3] : prim.indices[2]};
        } else {
            // A continuation reads only its fresh corners (two for a quad, one for a triangle) and
            // takes the other two from the cache.
            const size_t fresh = prim.count == 4 ? 2 : 1;
            if (!have_cache || size < next + fresh) throw std::runtime_error("retail continuation has no vertex cache");
            uint16_t c0 = 0;
            uint16_t c1 = 0;
            // After a quad with indices 1,2,3,4, variant 4 with fresh indices 5 and 6 yields
            // 4,3,5,6.
            switch (prim.cache_variant) {
            case 4:
                c0 = cache[3];
                c1 = cache[2];
                break;
            case 6:
                c0 = cache[2];
                c1 = cache[1];
                break;
            case 2:
                c0 = cache[0];
                c1 = cache[3];
                break;
            default: throw std::runtime_error("retail quad continuation has an unknown cache variant");
            }
            const auto c2 = uint16_t(decode_vertex_offset(words[next], vertex_count));
            // A triangle continuation repeats its fresh corner in slot 3, matching the
            // full-triangle layout.
            const auto c3 = fresh == 2 ? uint16_t(decode_vertex_offset(words[next + 1], vertex_count)) : c2;
            prim.indices = {c0, c1, c2, c3};
            cache = prim.indices;
            next += fresh;
        }

        if (prim.opcode & kRetailOpcodeNormal) {
            if (next + 2 >= size) throw std::runtime_error("retail strip misses normal payload");
            // The normal words are reinterpreted as signed components.
            prim.normal = {int16_t(words[next]), int16_t(words[next + 1]), int16_t(words[next + 2])};
            prim.has_normal = true;
            next += 3;
        }

        out.push_back(prim);
        have_cache = true;
        p = next;
        if (p >= size) throw std::runtime_error("retail model command stream has no terminator");
        if (words[p] == kRetailModelEndWord) {
            if (words_used) *words_used = p + 1;
            return out;
        }
    }
}

}  // namespace tolmo
