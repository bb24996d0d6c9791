#pragma once
// The game's 3D model format: a big-endian block of a vertex list followed by a stream of 16-bit
// command words. Most polygons are strips that reuse an edge of the polygon before them; the
// decoder turns the stream into polygons with explicit vertex indices.
//
// Byte layout of a model at its root (all values big-endian):
//   +0       u16  vertex count n (1..1024)
//   +2       u16  not interpreted
//   +4       6n   vertices, s16 x, y, z each
//   +4+6n         command words, ended by the word 0x0C00
// A command is: command word (high byte cache variant, low byte opcode), attribute word (high
// byte palette), 4/3 index words for a new quad/triangle or 2/1 for a continuation, then three
// normal words when opcode bit 5 is set. An index word is a byte offset into a table of 16-byte
// vertex records.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tolmo {

// The word that ends a command stream wherever a command word is expected.
inline constexpr uint16_t kRetailModelEndWord = 0x0C00;

// Opcode bits the rest of the system interprets.
inline constexpr uint8_t kRetailOpcodeTriangle = 0x01;
inline constexpr uint8_t kRetailOpcodeNormal = 0x20;
inline constexpr uint8_t kRetailOpcodeOutsideFamily = 0x80;

struct RetailModelVertex {
    int16_t x = 0;
    int16_t y = 0;
    int16_t z = 0;

    friend bool operator==(const RetailModelVertex&, const RetailModelVertex&) = default;
};

// A non-owning view of one model. Its owner (the world catalog, or the scene runtime's copy of a
// model in guest memory) keeps the viewed storage alive and in place while the view is used.
struct RetailModelAsset {
    uint32_t root = 0;  // SH-2 address of the model's first byte; 0 for live views without one
    std::string_view key;
    std::span<const RetailModelVertex> vertices;
    std::span<const uint16_t> command_words;  // host order, from the first command word
};

// One decoded polygon.
struct RetailModelPrimitive {
    std::array<uint16_t, 4> indices{};  // corners in drawing order (vertex index = word / 16)
    uint8_t count = 0;                  // 4, or 3 for a triangle
    uint8_t opcode = 0;                 // low byte of the command word
    uint8_t palette = 0;                // high byte of the attribute word
    uint16_t attribute = 0;
    uint8_t cache_variant = 0;  // high byte of the command word, 0 for a new polygon
    bool has_normal = false;
    uint16_t offset = 0;              // word index of the command word, truncated to 16 bits
    std::array<int16_t, 3> normal{};  // x, y, z when has_normal

    friend bool operator==(const RetailModelPrimitive&, const RetailModelPrimitive&) = default;
};

// The vertex index named by an index word; throws std::runtime_error when the word is not a
// multiple of 16 or names no vertex.
uint64_t decode_vertex_offset(uint16_t word, uint64_t vertex_count);

// Decodes the asset's command stream, one primitive per command in stream order. Only the count
// of `vertices` is read. `words_used`, when given, receives the words consumed including the end
// word (written only on success). Malformed streams throw std::runtime_error.
std::vector<RetailModelPrimitive> decode_retail_model_commands(const RetailModelAsset& asset, uint64_t* words_used);

}  // namespace tolmo
