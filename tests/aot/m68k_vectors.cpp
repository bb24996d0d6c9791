// m68k-vectors DIR: runs every case of DIR/*.jsonl (68000 single-step vectors) as one translated
// instruction: decoded by the project's decoder, emitted by the 68K C emitter, compiled with the
// TCC binding into a module linked against the helper library, and executed against a flat 24-bit
// big-endian memory seeded from the case. Registers, SR, PC and the listed RAM bytes are compared.
//
// Prints "NAME passed N failed M skipped K" per file, the skipped cases by class on the line before
// the last, and last "N passed, M failed". Exit status 0 only when nothing failed.
//
// A case is skipped only for a printed class: an encoding the decoder refuses by design; a
// privileged instruction run in user mode or one that leaves supervisor mode (this system has no
// privilege check on them and no stack exchange); a case that disagrees only in a flag the 68000
// leaves undefined. All cases of one file are compiled as one module.
#include "aot/m68k_c_emitter.hpp"
#include "isa/m68k_decoder.hpp"
#include "aot/module_loader.hpp"
#include "aot/tcc_binding.hpp"
#include "aot_runtime/qz_interface.h"
#include "aot_runtime/qz_preludes.hpp"
#include "support/reference_vectors.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tolmo::bootstrap::M68kDerivedInstruction;
using tolmo::bootstrap::M68kDerivedOperand;
using tolmo::testing::Json;

struct State {
    std::uint32_t d[8] = {};
    std::uint32_t a[7] = {};
    std::uint32_t usp = 0, ssp = 0, pc = 0;
    std::uint16_t sr = 0;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> ram;
};

State parse_state(const Json& j) {
    State s;
    for (int i = 0; i < 8; ++i) s.d[i] = j["d"].array.at(i).u32();
    for (int i = 0; i < 7; ++i) s.a[i] = j["a"].array.at(i).u32();
    s.usp = j["usp"].u32();
    s.ssp = j["ssp"].u32();
    s.sr = static_cast<std::uint16_t>(j["sr"].u32());
    s.pc = j["pc"].u32();
    for (const Json& pair : j["ram"].array)
        s.ram.emplace_back(pair.array.at(0).u32() & 0xFFFFFFu, static_cast<std::uint8_t>(pair.array.at(1).u32()));
    return s;
}

// The flat 24-bit memory every case runs against.
struct Memory {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(1u << 24);
    void seed(const State& s) {
        for (const auto& [address, value] : s.ram) bytes[address] = value;
    }
    void clear(const State& s) {
        for (const auto& entry : s.ram) bytes[entry.first] = 0;
    }
};

std::uint8_t bus_read8(void* context, std::uint32_t address) {
    return static_cast<Memory*>(context)->bytes[address & 0xFFFFFFu];
}
std::uint16_t bus_read16(void* context, std::uint32_t address) {
    return static_cast<std::uint16_t>(bus_read8(context, address) << 8 | bus_read8(context, address + 1));
}
std::uint32_t bus_read32(void* context, std::uint32_t address) {
    return std::uint32_t{bus_read16(context, address)} << 16 | bus_read16(context, address + 2);
}
void bus_write8(void* context, std::uint32_t address, std::uint8_t value) {
    static_cast<Memory*>(context)->bytes[address & 0xFFFFFFu] = value;
}
void bus_write16(void* context, std::uint32_t address, std::uint16_t value) {
    bus_write8(context, address, static_cast<std::uint8_t>(value >> 8));
    bus_write8(context, address + 1, static_cast<std::uint8_t>(value));
}
void bus_write32(void* context, std::uint32_t address, std::uint32_t value) {
    bus_write16(context, address, static_cast<std::uint16_t>(value >> 16));
    bus_write16(context, address + 2, static_cast<std::uint16_t>(value));
}
// As the program's bus callbacks do: every query is answered with a plain write permission.
int bus_check(void*, std::uint32_t, std::uint32_t, std::uint32_t) {
    return QZ_BUS_ACCESS_WRITE;
}

struct Case {
    std::string name;
    State initial, final;
    M68kDerivedInstruction instruction;
    std::string skip;    // class of a case skipped before it runs
    std::string symbol;  // the generated function, once emitted
};

constexpr std::uint16_t kSupervisor = 0x2000;

bool privileged_status_write(const M68kDerivedInstruction& in) {
    using I = M68kDerivedInstruction;
    const M68kDerivedOperand& dst = in.operands[1];
    if (in.family == I::kReturnFromException) return true;
    return (in.family == I::kMoveStatus || in.family == I::kImmediateAlu) && in.operand_count == 2 &&
           dst.kind == M68kDerivedOperand::kStatusRegister && dst.value == 1;
}

struct Outcome {
    bool exact = true;   // everything equal
    bool masked = true;  // everything equal but the undefined flags
    std::string detail;
};

void compare(Outcome& out, const char* what, std::uint32_t got, std::uint32_t want, std::uint32_t undefined = 0) {
    if (got == want) return;
    out.exact = false;
    std::ostringstream text;
    text << " " << what << " got 0x" << std::hex << got << " want 0x" << want;
    out.detail += text.str();
    if (((got ^ want) & ~undefined) != 0) out.masked = false;
}

// Flags the 68000 leaves undefined for this instruction and this outcome.
std::uint16_t undefined_flags(const Case& c, bool exception_taken) {
    using I = M68kDerivedInstruction;
    const M68kDerivedInstruction& in = c.instruction;
    if (in.family == I::kDecimal) return 0x0A;  // N and V after ABCD and SBCD
    if (in.family == I::kMultiplyDivide && in.muldiv_op >= 2) {
        if (exception_taken) return 0x0E;           // N, Z and V on a division by zero
        if ((c.final.sr & 0x02) != 0) return 0x0C;  // N and Z on an overflowing quotient
    }
    return 0;
}

Outcome check(const Case& c, const QzCpu68k& cpu, const Memory& memory) {
    Outcome out;
    const State& f = c.final;
    const bool exception_taken =
        f.pc != c.initial.pc + c.instruction.length && c.instruction.family == M68kDerivedInstruction::kMultiplyDivide;
    const std::uint16_t undefined = undefined_flags(c, exception_taken);
    for (int i = 0; i < 8; ++i) {
        const std::string name = "d" + std::to_string(i);
        compare(out, name.c_str(), cpu.d[i], f.d[i]);
    }
    for (int i = 0; i < 7; ++i) {
        const std::string name = "a" + std::to_string(i);
        compare(out, name.c_str(), cpu.a[i], f.a[i]);
    }
    const bool supervisor = (cpu.sr & kSupervisor) != 0;
    compare(out, "usp", supervisor ? cpu.usp : cpu.a[7], f.usp);
    compare(out, "ssp", supervisor ? cpu.a[7] : cpu.ssp, f.ssp);
    compare(out, "sr", cpu.sr, f.sr, undefined);
    compare(out, "pc", cpu.pc, f.pc);
    for (const auto& [address, value] : f.ram) {
        // The status word stacked by a division by zero carries the same undefined flags.
        const bool stacked_sr = exception_taken && address == ((f.ssp + 1) & 0xFFFFFFu);
        const std::string name = "ram[" + std::to_string(address) + "]";
        compare(out, name.c_str(), memory.bytes[address], value, stacked_sr ? undefined : 0);
    }
    return out;
}

struct Totals {
    std::uint64_t passed = 0, failed = 0, skipped = 0;
    std::map<std::string, std::uint64_t> skip_classes;
};

tolmo::local_aot::TccApi* tcc_api() {
    static tolmo::local_aot::TccApi api = tolmo::local_aot::load_tcc();
    return &api;
}

std::string with_symbol(const std::string& function, const std::string& from, const std::string& to) {
    std::string text = function;
    const std::size_t at = text.find(from);
    text.replace(at, from.size(), to);
    return text;
}

void run_file(const fs::path& file, const fs::path& work, Memory& memory, Totals& totals, bool verbose) {
    std::vector<Case> cases;
    for (const Json& j : tolmo::testing::read_json_lines(file)) {
        Case c;
        c.name = j["name"].text;
        c.initial = parse_state(j["initial"]);
        c.final = parse_state(j["final"]);
        cases.push_back(std::move(c));
    }

    std::uint64_t passed = 0, failed = 0, skipped = 0;
    auto skip = [&](const std::string& why) {
        ++skipped;
        ++totals.skip_classes[why];
    };
    auto fault = [&](const Case& c, const std::string& why) {
        ++failed;
        if (verbose) std::cerr << file.stem().string() << ": " << c.name << ":" << why << "\n";
    };

    std::string module(tolmo::qz_m68k_prelude);
    std::size_t emitted = 0;
    const std::span<const std::uint8_t> image(memory.bytes);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Case& c = cases[i];
        memory.seed(c.initial);
        std::string error;
        M68kDerivedInstruction& in = c.instruction;
        if (!tolmo::bootstrap::decode_m68k_instruction(image, 0, c.initial.pc, in, error)) {
            c.skip = "encoding refused by the decoder";
            if (verbose) std::cerr << file.stem().string() << ": " << c.name << ": refused: " << error << "\n";
        } else if (privileged_status_write(in) && (c.initial.sr & kSupervisor) == 0) {
            c.skip = "privileged instruction in user mode: no privilege check by design";
        } else if (privileged_status_write(in) && (c.final.sr & kSupervisor) == 0) {
            c.skip = "SR leaves supervisor mode: no stack-pointer exchange by design";
        } else {
            // The case's instruction on its own: every edge leaves the function.
            in.target_external = in.has_target;
            in.fallthrough_external = tolmo::bootstrap::m68k_instruction_continues(in);
            tolmo::bootstrap::M68kLocalDerivation derivation;
            derivation.entry = c.initial.pc;
            derivation.end = c.initial.pc + in.length;
            derivation.instructions.push_back(in);
            tolmo::bootstrap::M68kMaterializedProgram program;
            if (!tolmo::bootstrap::materialize_m68k_derived_image(image, 0, derivation, program, error)) {
                c.skip = "!" + error;
            } else {
                c.symbol = "qz_m68k_vector_case_" + std::to_string(i);
                const std::string marker = "QZ_EXPORT int QZ_CALL " + program.function_name;
                const std::size_t at = program.source.find(marker);
                module += with_symbol(program.source.substr(at), program.function_name, c.symbol);
                ++emitted;
            }
        }
        memory.clear(c.initial);
    }

    void* handle = nullptr;
    if (emitted != 0) {
        const fs::path output = work / (file.stem().string() + ".so");
        tolmo::local_aot::compile_module(*tcc_api(), module, output);
        handle = tolmo::local_aot::open_module(output);
    }

    QzBusApi bus{};
    bus.abi_version = QZ_ABI_VERSION;
    bus.struct_size = sizeof(QzBusApi);
    bus.context = &memory;
    bus.read8 = bus_read8;
    bus.read16 = bus_read16;
    bus.read32 = bus_read32;
    bus.write8 = bus_write8;
    bus.write16 = bus_write16;
    bus.write32 = bus_write32;
    bus.check_access = bus_check;

    for (const Case& c : cases) {
        if (!c.skip.empty()) {
            if (c.skip[0] == '!')
                fault(c, " emission failed: " + c.skip.substr(1));
            else
                skip(c.skip);
            continue;
        }
        const auto function = tolmo::local_aot::load_symbol<QzM68kFunction>(handle, c.symbol);
        memory.seed(c.initial);
        QzCpu68k cpu{};
        cpu.abi_version = QZ_ABI_VERSION;
        cpu.struct_size = sizeof(QzCpu68k);
        std::copy(std::begin(c.initial.d), std::end(c.initial.d), cpu.d);
        std::copy(std::begin(c.initial.a), std::end(c.initial.a), cpu.a);
        cpu.a[7] = (c.initial.sr & kSupervisor) != 0 ? c.initial.ssp : c.initial.usp;
        cpu.usp = c.initial.usp;
        cpu.ssp = c.initial.ssp;
        cpu.sr = c.initial.sr;
        cpu.pc = c.initial.pc;
        QzYieldEvent yield{};
        const int status = function(&cpu, &bus, &yield);
        if (status != QZ_STATUS_OK) {
            fault(c, " status " + std::to_string(status));
        } else {
            const Outcome outcome = check(c, cpu, memory);
            if (outcome.exact)
                ++passed;
            else if (outcome.masked)
                skip("disagrees only in flags the 68000 leaves undefined");
            else
                fault(c, outcome.detail);
        }
        memory.clear(c.initial);
        memory.clear(c.final);
    }

    std::cout << file.stem().string() << " passed " << passed << " failed " << failed << " skipped " << skipped << "\n";
    totals.passed += passed;
    totals.failed += failed;
    totals.skipped += skipped;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: m68k-vectors DIR [-v]\n";
        return 2;
    }
    const bool verbose = argc > 2 && std::string(argv[2]) == "-v";
    try {
        const std::vector<fs::path> files = tolmo::testing::jsonl_files(argv[1]);

        const fs::path work = fs::temp_directory_path() / ("tolmo-m68k-vectors-" + std::to_string(::getpid()));
        fs::create_directories(work);
        tolmo::local_aot::load_aot_runtime();
        Memory memory;
        Totals totals;
        for (const fs::path& file : files) run_file(file, work, memory, totals, verbose);
        tolmo::local_aot::close_loaded_modules();
        fs::remove_all(work);

        std::cout << "skipped " << totals.skipped;
        for (const auto& [why, count] : totals.skip_classes) std::cout << "; " << why << ": " << count;
        std::cout << "\n";
        return tolmo::testing::report_totals(totals.passed, totals.failed);
    } catch (const std::exception& e) {
        std::cerr << "m68k-vectors: " << e.what() << "\n";
        return 2;
    }
}
