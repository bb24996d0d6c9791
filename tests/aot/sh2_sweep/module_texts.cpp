// Prints the C text of SH-2 modules of a cartridge, as the recompiler writes them, so that two
// builds' texts can be compared: every block whose per-block module a run left in the cache
// (TOLMO_AOT_CACHE), and every block that starts at an even offset of the two on-chip images.
//   tolmo-sh2-module-texts ROM > TEXTS
#include "aot/module_cache.hpp"
#include "aot/recompiler_init.hpp"
#include "aot/recompiler_state.hpp"
#include "aot/sh2_dispatch.hpp"
#include "base/rom_image.hpp"

#include <cstdio>
#include <exception>
#include <iostream>

namespace aot = tolmo::local_aot;

namespace {

void print_block(unsigned number, std::uint32_t pc) {
    tolmo::bootstrap::Sh2MaterializedProgram program;
    std::string error;
    const bool ok = aot::materialize_sh2_block(static_cast<aot::Sh2Image>(number), pc, program, error);
    std::cout << "== image " << number << " block " << aot::hex8(pc) << (ok ? "" : " refused: " + error) << "\n";
    if (ok) std::cout << program.source;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tolmo-sh2-module-texts ROM\n";
        return 2;
    }
    try {
        const tolmo::RomImage rom = tolmo::RomImage::from_file(argv[1]);
        aot::initialize(rom);
        for (unsigned number = 0; number < 3; ++number)
            for (const std::uint32_t pc : aot::cached_dynamic_sh2_pcs(aot::g_cache_dir, number))
                print_block(number, pc);
        for (unsigned number = 1; number < 3; ++number) {
            const auto size = static_cast<std::uint32_t>(aot::g_sh2_images[number].size());
            for (std::uint32_t pc = 0; pc + 2 <= size; pc += 2) print_block(number, pc);
        }
    } catch (const std::exception& e) {
        std::cerr << "tolmo-sh2-module-texts: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
