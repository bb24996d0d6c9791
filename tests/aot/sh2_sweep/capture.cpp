// Writes the SH-2 opcode sweep golden (tests/aot/sh2_sweep/sh2_opcode_sweep.golden): run it on a
// build of the translation the golden is to hold.
#include "aot/sh2_sweep/sh2_opcode_record.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tolmo-sh2-opcode-capture GOLDEN\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary);
    for (unsigned chunk = 0; chunk < 256; ++chunk) out << tolmo::testing::sh2_sweep::chunk_line(chunk) << '\n';
    out.close();
    if (!out) {
        std::cerr << "cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
