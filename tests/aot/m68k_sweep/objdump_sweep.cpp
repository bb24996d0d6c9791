// Every 16-bit first word through the decoder, checked against GNU objdump's 68000 disassembly of the
// same bytes (generated at build time): for every word the decoder accepts, objdump must decode an
// instruction of the same length with the same static target.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "isa/m68k_decoder.hpp"
#include "support/hex_text.hpp"

namespace {

using tolmo::bootstrap::M68kDerivedInstruction;
using tolmo::bootstrap::M68kDerivedOperand;
using tolmo::testing::padded_upper_hex;

constexpr std::uint32_t kBase = 0x880000;
constexpr std::uint32_t kStride = 16;

struct ListedInstruction {
    std::uint32_t address = 0;
    std::string text;  // mnemonic and operands
};

std::vector<ListedInstruction> read_listing(const char* path) {
    std::ifstream in(path);
    std::vector<ListedInstruction> listed;
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(":\t");
        if (colon == std::string::npos) {
            continue;
        }
        const auto mnemonic = line.find('\t', colon + 2);
        if (mnemonic == std::string::npos) {
            continue;  // the second line of a long instruction's bytes
        }
        ListedInstruction entry;
        entry.address = static_cast<std::uint32_t>(std::stoul(line.substr(0, colon), nullptr, 16));
        entry.text = line.substr(mnemonic + 1);
        listed.push_back(entry);
    }
    return listed;
}

// The last "0x..." of the operand text: the branch or call target objdump resolved.
bool last_address(const std::string& text, std::uint32_t& address) {
    const auto at = text.rfind("0x");
    if (at == std::string::npos) {
        return false;
    }
    address = static_cast<std::uint32_t>(std::stoul(text.substr(at + 2), nullptr, 16));
    return true;
}

// "%pc@(0x...)": the address of a d16(PC) operand as objdump resolved it.
bool pc_relative_address(const std::string& text, std::uint32_t& address) {
    const auto at = text.find("%pc@(0x");
    if (at == std::string::npos) {
        return false;
    }
    address = static_cast<std::uint32_t>(std::stoul(text.substr(at + 7), nullptr, 16));
    return true;
}

// Encodings the decoder takes although the 68000 has no such instruction: the register-to-register
// ALU forms read An as a source at every size, byte included, and for AND and OR too. They never
// appear in assembled code; the emitter handles them like any other source.
bool wider_than_68000(const M68kDerivedInstruction& in) {
    const M68kDerivedOperand& source = in.operands[0];
    if (in.family == M68kDerivedInstruction::kBinaryAlu && source.kind == M68kDerivedOperand::kAddressRegister) {
        return in.size == 8 || in.alu_op == 2 || in.alu_op == 3;
    }
    return false;
}

TEST(M68kDecoderSweep, AgreesWithObjdumpOnEveryAcceptedFirstWord) {
    std::ifstream image_file(TOLMO_M68K_SWEEP_IMAGE, std::ios::binary);
    const std::vector<std::uint8_t> image(std::istreambuf_iterator<char>(image_file), {});
    ASSERT_EQ(image.size(), 65536u * kStride);
    const std::vector<ListedInstruction> listed = read_listing(TOLMO_M68K_SWEEP_LISTING);
    ASSERT_FALSE(listed.empty());

    // Index the listing by record: the instruction at each record start and the address after it.
    std::vector<std::size_t> at_record(65536, listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const std::uint32_t offset = listed[i].address - kBase;
        if (offset % kStride == 0 && offset / kStride < 65536) {
            at_record[offset / kStride] = i;
        }
    }

    std::size_t accepted = 0;
    std::size_t compared = 0;
    std::size_t wider = 0;
    std::size_t refused = 0;
    std::size_t refused_by_us_only = 0;
    std::map<std::string, std::size_t> refusal_classes;  // words objdump decodes that the subset leaves out
    std::vector<std::string> mismatches;
    auto mismatch = [&](std::uint32_t word, const std::string& what) {
        if (mismatches.size() < 40) {
            mismatches.push_back(padded_upper_hex(word, 4) + ": " + what);
        }
    };

    for (std::uint32_t word = 0; word < 65536; ++word) {
        const std::uint32_t pc = kBase + word * kStride;
        const std::size_t index = at_record[word];
        if (index + 1 >= listed.size()) {
            mismatch(word, "objdump lost step at this record");
            continue;
        }
        const ListedInstruction& theirs = listed[index];
        const bool objdump_decodes = theirs.text.rfind(".short", 0) != 0;
        M68kDerivedInstruction in;
        std::string error;
        if (!tolmo::bootstrap::decode_m68k_instruction(image, kBase, pc, in, error)) {
            ++refused;
            if (objdump_decodes) {
                ++refused_by_us_only;
                const bool unsupported = error.rfind("unsupported 68K opcode", 0) == 0;
                ++refusal_classes[unsupported ? std::string("unsupported 68K opcode") : error];
            }
            if (error.empty()) {
                mismatch(word, "refused without a message");
            }
            continue;
        }
        ++accepted;
        if (!objdump_decodes) {
            if (wider_than_68000(in)) {
                ++wider;
            } else {
                mismatch(word, "accepted but objdump has no 68000 instruction");
            }
            continue;
        }
        ++compared;
        const std::uint32_t their_length = listed[index + 1].address - theirs.address;
        if (in.length != their_length) {
            mismatch(word, "length " + std::to_string(in.length) + " vs objdump " + std::to_string(their_length) +
                               " (" + theirs.text + ")");
        }
        if (in.has_target) {
            std::uint32_t target = 0;
            if (!last_address(theirs.text, target) || target != in.target) {
                mismatch(word, "target " + padded_upper_hex(in.target, 8) + " vs objdump (" + theirs.text + ")");
            }
        }
        for (int slot = 0; slot < in.operand_count; ++slot) {
            const M68kDerivedOperand& operand = in.operands[slot];
            if (operand.kind == M68kDerivedOperand::kDisplacement && operand.pc_relative) {
                std::uint32_t address = 0;
                if (!pc_relative_address(theirs.text, address) || address != operand.value) {
                    mismatch(word, "PC-relative address " + padded_upper_hex(operand.value, 8) + " vs objdump (" +
                                       theirs.text + ")");
                }
            }
        }
    }

    std::ostringstream summary;
    summary << "accepted " << accepted << " (compared " << compared << ", wider than the 68000 " << wider
            << "), refused " << refused << " (of which objdump decodes " << refused_by_us_only << ")";
    std::printf("%s\n", summary.str().c_str());
    for (const auto& [message, count] : refusal_classes) {
        std::printf("  outside the subset, decoded by objdump: %zu x %s\n", count, message.c_str());
    }
    for (const std::string& line : mismatches) {
        ADD_FAILURE() << line;
    }
    EXPECT_TRUE(mismatches.empty()) << summary.str();
    // The supported subset is a large part of the 68000: a decoder that refused everything would pass
    // the comparison above trivially.
    EXPECT_GT(compared, 30000u);
}

}  // namespace
