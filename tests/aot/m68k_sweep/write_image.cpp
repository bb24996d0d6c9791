// Writes the image of the decoder sweep: every 16-bit first word, each in a 16-byte record followed by
// the same four extension words and NOP padding. Each extension word also decodes as a two-byte MOVEQ,
// so a disassembler that reads fewer words than the record holds is back in step at the next record.
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    static const unsigned kTail[7] = {0x7002, 0x7204, 0x7406, 0x7608, 0x4E71, 0x4E71, 0x4E71};
    std::vector<unsigned char> bytes;
    bytes.reserve(65536 * 16);
    for (unsigned word = 0; word < 65536; ++word) {
        bytes.push_back(static_cast<unsigned char>(word >> 8));
        bytes.push_back(static_cast<unsigned char>(word));
        for (unsigned tail : kTail) {
            bytes.push_back(static_cast<unsigned char>(tail >> 8));
            bytes.push_back(static_cast<unsigned char>(tail));
        }
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
