// The fixture cartridge's own 68K routines, emitted from chosen entries, compiled by the TCC binding
// against the helper library and laid out as a dispatch table for the run loop: every instruction PC
// of a closure runs the first closure that covers it, each entry PC its own closure.
#pragma once

#include "aot/m68k_c_emitter.hpp"
#include "aot/m68k_continuation.hpp"
#include "isa/m68k_derivation.hpp"
#include "aot/module_loader.hpp"
#include "aot/tcc_binding.hpp"
#include "tests/machine/m68k_run_support.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

namespace tolmo::testing {

// Reads the whole fixture cartridge as raw bytes, the form that materialization in the constructor
// takes.
inline std::vector<std::uint8_t> read_fixture_cartridge() {
    std::ifstream in(TOLMO_FIXTURE_DIR "/cartridge.32x", std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class FixtureCode {
public:
    // Materializes each entry as C source, stopping at the host wait PC, and compiles it into a
    // shared object in a fresh temporary folder; its function is then mapped from every
    // instruction PC the derivation covers. emplace keeps the first closure's mapping for a shared
    // PC, while an entry PC is always reassigned to its own closure.
    FixtureCode(const std::vector<std::uint8_t>& image, const std::vector<std::uint32_t>& entries,
                std::uint32_t host_wait_pc)
        : host_wait_pc_(host_wait_pc) {
        // mkdtemp rewrites the X's in place, so the template must be a writable array.
        char folder[] = "/tmp/tolmo-fixture-code-XXXXXX";
        if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
        work_ = folder;
        local_aot::load_aot_runtime();
        const std::uint32_t stops[] = {host_wait_pc};
        std::map<std::uint32_t, QzM68kFunction> map;
        for (std::uint32_t entry : entries) {
            bootstrap::M68kMaterializedProgram program;
            bootstrap::M68kLocalDerivation derivation;
            std::string error;
            if (!bootstrap::materialize_m68k_from_entry(image, entry, program, derivation, error,
                                                        {1024, 0x4000, std::span<const std::uint32_t>(stops)}))
                throw std::runtime_error("cannot emit fixture closure: " + error);
            const std::filesystem::path file = work_ / (program.function_name + ".so");
            local_aot::TccApi tcc = local_aot::load_tcc();
            local_aot::compile_module(tcc, program.source, file);
            local_aot::release_tcc(tcc);
            const auto function =
                local_aot::load_symbol<QzM68kFunction>(local_aot::open_module(file), program.function_name);
            for (const auto& instruction : derivation.instructions) map.emplace(instruction.pc, function);
            map[entry] = function;
        }
        // Needs at least one entry, because begin and rbegin of an empty map cannot be
        // dereferenced.
        base_ = map.begin()->first;
        // Slots step by two bytes because 68K instructions sit on even addresses. For example, PCs
        // 0x1000 and 0x1006 give (6 / 2) + 1 = 4 slots, and the two middle slots stay null.
        slots_.assign((map.rbegin()->first - base_) / 2 + 1, nullptr);
        for (const auto& [pc, function] : map) slots_[(pc - base_) / 2] = function;
    }
    // Removes the table from the run loop before closing the modules its slots point into, then
    // deletes the folder and ignores any removal error.
    ~FixtureCode() {
        uninstall_m68k_code();
        local_aot::close_loaded_modules();
        std::error_code ignored;
        std::filesystem::remove_all(work_, ignored);
    }
    // Copies are not allowed, since each object owns the folder and the loaded modules that its
    // destructor releases.
    FixtureCode(const FixtureCode&) = delete;
    FixtureCode& operator=(const FixtureCode&) = delete;

    void install() const { install_m68k_code(base_, slots_, host_wait_pc_); }

private:
    std::filesystem::path work_;
    std::uint32_t base_ = 0;
    std::vector<QzM68kFunction> slots_;
    std::uint32_t host_wait_pc_ = 0;
};

}  // namespace tolmo::testing
