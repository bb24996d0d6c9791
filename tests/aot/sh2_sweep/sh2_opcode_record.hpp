#pragma once
// What the SH-2 translation makes of one instruction word, as one line of text: the emitter's
// statements, needs, control transfer and refusal (with its literals inside and outside the image),
// the cycle cost and cycle statement, and the block the materializer finds and writes when the word
// opens a block and when it sits in a delay slot. The sweep over all words keeps a digest of these
// lines, so that any change in the translation of any word shows.

#include "aot/sh2_c_emitter.hpp"
#include "aot/sh2_image_materializer.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace tolmo::testing::sh2_sweep {

inline constexpr std::uint32_t kRuntimeBase = 0x06000000u;
inline constexpr std::uint32_t kImageSize = 0x800u;
inline constexpr std::uint32_t kInsidePc = 0x200u;            // every literal lies in the image
inline constexpr std::uint32_t kOutsidePc = kImageSize - 2u;  // every literal leaves it
inline constexpr std::uint32_t kBlockEntry = 0x100u;

inline std::uint64_t fnv1a64(const std::string& text) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001B3ull;
    }
    return hash;
}

// Bytes that differ from address to address, so that a literal's text shows where it was read.
inline std::vector<std::uint8_t> patterned_image() {
    std::vector<std::uint8_t> image(kImageSize);
    for (std::uint32_t i = 0; i < kImageSize; ++i) image[i] = static_cast<std::uint8_t>(i * 7u + 3u);
    return image;
}

// NOPs with `words` placed from `at` on.
inline std::vector<std::uint8_t> nop_image(std::uint32_t at, std::initializer_list<std::uint16_t> words) {
    std::vector<std::uint8_t> image(kImageSize);
    for (std::uint32_t i = 0; i < kImageSize; i += 2) {
        image[i] = 0x00;
        image[i + 1] = 0x09;
    }
    for (const std::uint16_t word : words) {
        image[at] = static_cast<std::uint8_t>(word >> 8);
        image[at + 1] = static_cast<std::uint8_t>(word);
        at += 2;
    }
    return image;
}

inline void escape_into(std::string& line, const std::string& text) {
    for (const char c : text) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\\')
            line += "\\\\";
        else
            line += c;
    }
}

inline void append_emitted(std::string& line, std::uint16_t word, std::uint32_t pc,
                           const std::vector<std::uint8_t>& image) {
    namespace sh2_c = tolmo::bootstrap::sh2_c;
    sh2_c::Needs needs{};
    sh2_c::Control control{};
    std::string error;
    std::ostringstream out;
    const bool ok = sh2_c::emit_opcode(word, pc, image, 0, kRuntimeBase, out, needs, control, error);
    char fields[160];
    std::snprintf(fields, sizeof fields,
                  "ok=%d needs=%d%d%d%d%d%d kind=%u delayed=%d pr=%d/%08X if_t=%d target=%08X "
                  "reg=%d add_pc=%d trap=%u error=",
                  ok ? 1 : 0, needs.read8, needs.read16, needs.read32, needs.write8, needs.write16, needs.write32,
                  control.kind, control.delayed, control.sets_pr, control.pr_value, control.branch_if_t, control.target,
                  control.reg, control.add_pc, control.trap_vector);
    line += fields;
    line += error;
    line += " text=";
    escape_into(line, out.str());
    line += " | ";
}

inline void append_block(std::string& line, const std::vector<std::uint8_t>& image) {
    tolmo::bootstrap::Sh2MaterializedProgram program;
    std::string error;
    const bool ok = tolmo::bootstrap::materialize_sh2_image_from_entry(image, 0, kBlockEntry, program, error,
                                                                       static_cast<QzYieldReason>(3), kRuntimeBase, 0);
    const std::string& preamble = tolmo::bootstrap::sh2_c::sh2_module_preamble();
    std::string source = program.source;
    if (source.compare(0, preamble.size(), preamble) == 0) source.erase(0, preamble.size());
    char fields[64];
    std::snprintf(fields, sizeof fields, "ok=%d end=%08X words=%zu error=", ok ? 1 : 0, program.end,
                  program.words.size());
    line += fields;
    line += error;
    line += " source=";
    escape_into(line, source);
    line += " | ";
}

inline std::string record(std::uint16_t word) {
    static const std::vector<std::uint8_t> patterned = patterned_image();
    std::string line;
    char head[32];
    std::snprintf(head, sizeof head, "%04X cost=%u | ", word, tolmo::bootstrap::sh2_c::sh2_cycle_cost(word));
    line += head;
    std::ostringstream cycles;
    tolmo::bootstrap::sh2_c::emit_cycle_statement(cycles, word);
    escape_into(line, cycles.str());
    line += " | ";
    append_emitted(line, word, kInsidePc, patterned);
    append_emitted(line, word, kOutsidePc, patterned);
    append_block(line, nop_image(kBlockEntry, {word, 0x0009u, 0x000Bu, 0x0009u}));  // then NOP, RTS, NOP
    append_block(line, nop_image(kBlockEntry, {0xA010u, word}));                    // in the delay slot of a BRA
    return line;
}

// One golden line per 256 words: "HH00 <digest of the 256 records> <one byte of each record's digest>".
inline std::string chunk_line(unsigned chunk, std::array<std::string, 256>* records = nullptr) {
    std::uint64_t digest = 0xCBF29CE484222325ull;
    std::string bytes;
    for (unsigned i = 0; i < 256; ++i) {
        const std::string text = record(static_cast<std::uint16_t>(chunk * 256u + i));
        const std::uint64_t hash = fnv1a64(text);
        digest = (digest ^ hash) * 0x100000001B3ull;
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned>((hash ^ (hash >> 32)) & 0xFFu));
        bytes += byte;
        if (records != nullptr) (*records)[i] = text;
    }
    char head[40];
    std::snprintf(head, sizeof head, "%02X00 %016llX ", chunk, static_cast<unsigned long long>(digest));
    return head + bytes;
}

}  // namespace tolmo::testing::sh2_sweep
