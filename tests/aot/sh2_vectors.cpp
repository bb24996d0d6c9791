// sh2-vectors DIR: runs the SH-4 single-step reference vectors of DIR/*.jsonl through the SH-2 C
// emitter, the image materializer and the TCC binding, and compares the SH-2 state after each case's four
// instructions. One line per file, then "N passed, M failed"; exit status 0 only without failures.
//
// Each case runs as a chain of blocks. A block starts at the current PC, holds at most the
// instructions the case has left, and ends after a control transfer (with its delay slot) or after
// a PC-relative load, so that the literal such a load reads can be placed in the block's own code
// image without covering any instruction that the block fetches. All cases of a file advance
// together: one module per round holds the next block of every unfinished case.
#include "aot/sh2_c_emitter.hpp"
#include "aot/sh2_image_materializer.hpp"
#include "aot/module_loader.hpp"
#include "aot/tcc_binding.hpp"
#include "aot_runtime/qz_interface.h"
#include "support/reference_vectors.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace sh2_c = tolmo::bootstrap::sh2_c;
using tolmo::testing::Json;

// Guest registers for one side of a case, read from the vector's "initial" or "final" object.
struct State {
    std::uint32_t r[16] = {};
    std::uint32_t pc = 0, pr = 0, gbr = 0, vbr = 0, mach = 0, macl = 0, sr = 0;
};

// What one of the case's four instructions did on the data bus: at most one read and one write.
// The flags record whether the vector listed each of them.
struct Cycle {
    bool read = false;
    std::uint32_t read_addr = 0, read_val = 0;
    bool write = false;
    std::uint32_t write_addr = 0, write_val = 0;
};

// words holds five opcode words. fetch maps the first four to PC through PC+6 and answers every
// other address with the fifth.
struct Case {
    std::string name;
    std::uint16_t words[5] = {};
    State initial, final;
    Cycle cycles[4];
};

State parse_state(const Json& j) {
    State s;
    // at() throws when R has fewer than 16 entries. The exception leaves run_file, and main counts
    // it as one failure for the whole file.
    for (int i = 0; i < 16; ++i) s.r[i] = j["R"].array.at(static_cast<std::size_t>(i)).u32();
    s.pc = j["PC"].u32();
    s.pr = j["PR"].u32();
    s.gbr = j["GBR"].u32();
    s.vbr = j["VBR"].u32();
    s.mach = j["MACH"].u32();
    s.macl = j["MACL"].u32();
    s.sr = j["SR"].u32();
    return s;
}

std::vector<Case> load_cases(const std::filesystem::path& path) {
    std::vector<Case> cases;
    // One Case per JSON line, in file order. Each line must list five opcodes and four cycles, or
    // at() throws.
    for (const Json& j : tolmo::testing::read_json_lines(path)) {
        Case c;
        c.name = j["name"].text;
        for (std::size_t i = 0; i < 5; ++i) c.words[i] = static_cast<std::uint16_t>(j["opcodes"].array.at(i).number);
        c.initial = parse_state(j["initial"]);
        c.final = parse_state(j["final"]);
        for (std::size_t i = 0; i < 4; ++i) {
            const Json& cy = j["cycles"].array.at(i);
            // A cycle without read_addr keeps read false, so the bus never answers a read from it.
            if (cy.has("read_addr")) {
                c.cycles[i].read = true;
                c.cycles[i].read_addr = cy["read_addr"].u32();
                c.cycles[i].read_val = cy["read_val"].u32();
            }
            if (cy.has("write_addr")) {
                c.cycles[i].write = true;
                c.cycles[i].write_addr = cy["write_addr"].u32();
                c.cycles[i].write_val = cy["write_val"].u32();
            }
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

// Skip classes: the only reasons a case is not compared.
enum class Skip { none, refused, sh4_differs };

// Every value other than refused, including none, maps to the SH-4 text, so call this only for
// skipped classes.
const char* skip_name(Skip s) {
    return s == Skip::refused ? "encoding refused by the emitter" : "SH-4 meaning differs from the SH-2";
}

// Why a case is skipped, with the detail that the summary counts; empty detail for none.
std::pair<Skip, std::string> classify(const Case& c) {
    // Only the second word is classified. Its emitted C text is thrown away; only the refusal and
    // the control info matter.
    const std::uint16_t word = c.words[1];
    sh2_c::Needs needs;
    sh2_c::Control control;
    std::string error;
    std::ostringstream out;
    // Literals are not the question here: give the word an image large enough for any of them.
    static const std::vector<std::uint8_t> image(4096, 0);
    // Refusal is checked first. A word the emitter rejects counts as refused even if it also
    // matches one of the SH-4 differences below.
    if (!sh2_c::emit_opcode(word, 0, image, 0, 0, out, needs, control, error)) return {Skip::refused, "refused"};
    const unsigned low8 = word & 0xFFu;
    const unsigned low = word & 0xFu;
    const unsigned group = word >> 12;
    const unsigned n = (word >> 8) & 0xFu;
    const unsigned m = (word >> 4) & 0xFu;
    if (word == 0x002B) return {Skip::sh4_differs, "RTE"};
    if (word == 0x001B) return {Skip::sh4_differs, "SLEEP"};
    if ((word & 0xFF00u) == 0xC300u) return {Skip::sh4_differs, "TRAPA"};
    // For example, 0x410E (group 4, low byte 0x0E) and 0x0302 (group 0, low byte 0x02) both land
    // here, whatever n is.
    if ((group == 0x4 && low8 == 0x0E) || (group == 0x0 && low8 == 0x02)) return {Skip::sh4_differs, "LDC/STC of SR"};
    // The SH-2 decrements first and stores the decremented register; the SH-4 stores the old value.
    if (group == 0x2 && low >= 0x4 && low <= 0x6 && n == m) return {Skip::sh4_differs, "MOV Rn,@-Rn"};
    // A register branch to an odd address is an address error on the SH-2; the SH-4 core carries on.
    if (control.kind == sh2_c::kControlRegister) {
        std::uint32_t target = c.initial.r[control.reg];
        // With add_pc the target is Rm plus the branch's own address (initial PC + 2) plus 4.
        // Example: PC 0x1000 and Rm 0x21 give 0x1027, which is odd, so the case is skipped.
        if (control.add_pc) target += c.initial.pc + 2u + 4u;
        if ((target & 1u) != 0u) return {Skip::sh4_differs, "odd register branch target"};
    }
    return {Skip::none, ""};
}

// The bus a case runs against: answers the case's data reads and records its writes.
struct CaseBus {
    // Points into the vector of loaded cases, which must outlive the bus.
    const Case* c = nullptr;
    // used[k] marks that cycle k's read has been answered, so repeated reads of one address use up
    // the listed values in cycle order.
    bool used[4] = {};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    std::vector<std::string> faults;

    // Two passes. The first returns the earliest unused read at this address, the second any
    // matching one. Example: reads of 0x100 listed in cycles 0 and 2 return cycle 0's value, then
    // cycle 2's, then cycle 0's again.
    std::uint32_t read(std::uint32_t address, unsigned bytes) {
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t k = 0; k < 4; ++k) {
                const Cycle& cy = c->cycles[k];
                if (cy.read && cy.read_addr == address && (pass == 1 || !used[k])) {
                    used[k] = true;
                    return cy.read_val;
                }
            }
        }
        // A read that no cycle lists returns 0 and is recorded as a fault, so compare reports the
        // case as failed.
        char text[96];
        std::snprintf(text, sizeof text, "unexpected %u-byte read at 0x%08X", bytes, address);
        faults.emplace_back(text);
        return 0;
    }
};

extern "C" {
// C linkage lets these functions sit in QzBusApi's function pointers. context is the CaseBus that
// run_file stores in the API.
std::uint8_t bus_read8(void* context, std::uint32_t address) {
    return static_cast<std::uint8_t>(static_cast<CaseBus*>(context)->read(address, 1));
}
std::uint16_t bus_read16(void* context, std::uint32_t address) {
    return static_cast<std::uint16_t>(static_cast<CaseBus*>(context)->read(address, 2));
}
std::uint32_t bus_read32(void* context, std::uint32_t address) {
    return static_cast<CaseBus*>(context)->read(address, 4);
}
// Writes of every width are stored widened to 32 bits, in order. compare therefore checks address,
// value and sequence, but not width.
void bus_write8(void* context, std::uint32_t address, std::uint8_t value) {
    static_cast<CaseBus*>(context)->writes.emplace_back(address, value);
}
void bus_write16(void* context, std::uint32_t address, std::uint16_t value) {
    static_cast<CaseBus*>(context)->writes.emplace_back(address, value);
}
void bus_write32(void* context, std::uint32_t address, std::uint32_t value) {
    static_cast<CaseBus*>(context)->writes.emplace_back(address, value);
}
}

// Progress of one case across rounds. executed counts completed instructions, done is set at four,
// and a non-empty failure stops the case and is reported instead of a state comparison.
struct Run {
    const Case* c = nullptr;
    QzCpuSh2 cpu{};
    CaseBus bus;
    // api.context points at bus inside the same Run, so a Run must stay at one address once it is
    // set up.
    QzBusApi api{};
    unsigned executed = 0;
    bool done = false;
    std::string failure;
};

// The word the case's instruction fetch at `address` returns.
std::uint16_t fetch(const Case& c, std::uint32_t address) {
    // The unsigned subtraction wraps for addresses below the initial PC, so those also get
    // words[4]. With PC 0x1000, address 0x1006 gives words[3], while 0x1008 and 0x0FFE give
    // words[4].
    const std::uint32_t offset = address - c.initial.pc;
    return offset < 8u ? c.words[offset / 2u] : c.words[4];
}

// Top nibble 9 or D marks the PC-relative MOV.W and MOV.L loads of the SH instruction set.
bool is_pc_relative_load(std::uint16_t word) {
    return (word >> 12) == 0x9 || (word >> 12) == 0xD;
}

// Plans and materializes the next block of `run`; returns its function text or sets the failure.
std::string next_block(Run& run, std::size_t index) {
    const Case& c = *run.c;
    const std::uint32_t start = run.cpu.pc;
    // A block never plans more instructions than the case still has to run.
    const unsigned remaining = 4u - run.executed;
    std::vector<std::uint16_t> words;
    std::uint32_t address = start;
    for (unsigned k = 0; k < remaining; ++k, address += 2u) {
        const std::uint16_t word = fetch(c, address);
        words.push_back(word);
        sh2_c::Needs needs;
        sh2_c::Control control;
        std::string error;
        std::ostringstream scratch;
        static const std::vector<std::uint8_t> big(4096, 0);
        // The emitter runs here only to learn the word's control kind. A refusal ends the case
        // with the emitter's message.
        if (!sh2_c::emit_opcode(word, 0, big, 0, 0, scratch, needs, control, error)) {
            run.failure = error;
            return {};
        }
        if (control.kind != 0) {
            // If the delay slot would be a fifth instruction, the case cannot be split into blocks
            // and it fails.
            if (control.delayed && k + 1 < remaining)
                words.push_back(fetch(c, address + 2u));
            else if (control.delayed) {
                run.failure = "the case ends between a delayed branch and its slot";
                return {};
            }
            break;
        }
        if (is_pc_relative_load(word)) break;
    }

    // The block's code image: the fetched words, and behind them the literal of a closing
    // PC-relative load as the case's data read gives it.
    std::vector<std::uint8_t> image;
    // Each word is stored high byte first, the big-endian order in which the SH-2 fetches it.
    for (std::uint16_t w : words) {
        image.push_back(static_cast<std::uint8_t>(w >> 8));
        image.push_back(static_cast<std::uint8_t>(w));
    }
    const std::uint16_t last = words.back();
    if (is_pc_relative_load(last)) {
        // Takes one cycle entry per instruction: the closing load is instruction executed +
        // words.size() - 1. With one instruction executed and two planned, that is cycles[2].
        const Cycle& cy = c.cycles[run.executed + words.size() - 1];
        const unsigned size = (last >> 12) == 0x9 ? 2u : 4u;
        const std::uint32_t offset = cy.read_addr - start;
        // The literal is placed only if it lies past the fetched words and within 4096 bytes. If
        // it falls inside the fetched range, the image keeps the fetched words there.
        if (cy.read && offset >= image.size() && offset < 4096u) {
            // The gap is filled with the case's own fetch results, two bytes at a time. Example:
            // start 0x1000, two words (size 4), MOV.L literal at 0x100C. Six filler words bring
            // the size to 16, then bytes 12 to 15 take the value.
            while (image.size() < offset + size) {
                const std::uint16_t filler = fetch(c, start + static_cast<std::uint32_t>(image.size()));
                image.push_back(static_cast<std::uint8_t>(filler >> 8));
                image.push_back(static_cast<std::uint8_t>(filler));
            }
            // Byte i takes bits 8*(size-1-i), so 0x11223344 becomes 11 22 33 44.
            for (unsigned i = 0; i < size; ++i)
                image[offset + i] = static_cast<std::uint8_t>(cy.read_val >> (8u * (size - 1u - i)));
        }
    }

    tolmo::bootstrap::Sh2MaterializedProgram program;
    std::string error;
    // The code range ends after the planned words, so the filler and literal bytes are in the
    // image but outside that range.
    if (!tolmo::bootstrap::materialize_sh2_image_linear(image, start, start,
                                                        start + 2u * static_cast<std::uint32_t>(words.size()), program,
                                                        error, static_cast<QzYieldReason>(0), 0, 1)) {
        run.failure = error;
        return {};
    }
    // Only the function text is kept; one shared preamble heads the whole round's module.
    std::string text = tolmo::local_aot::function_only(program.source, program.symbol);
    const std::size_t at = text.find(program.symbol);
    // The first occurrence of the generated symbol is renamed to qz_case_<index>, so many cases'
    // blocks can share one module. run_file loads each block by that same name.
    text.replace(at, program.symbol.size(), "qz_case_" + std::to_string(index));
    return text;
}

std::string compare(const Run& run) {
    const State& want = run.c->final;
    const QzCpuSh2& got = run.cpu;
    std::ostringstream diff;
    // Values print in hex as got/want; register numbers print in decimal.
    diff << std::hex;
    for (int i = 0; i < 16; ++i)
        if (got.r[i] != want.r[i]) diff << " R" << std::dec << i << std::hex << "=" << got.r[i] << "/" << want.r[i];
    auto field = [&](const char* name, std::uint32_t g, std::uint32_t w) {
        if (g != w) diff << " " << name << "=" << g << "/" << w;
    };
    field("PC", got.pc, want.pc);
    field("PR", got.pr, want.pr);
    field("GBR", got.gbr, want.gbr);
    field("VBR", got.vbr, want.vbr);
    field("MACH", got.mach, want.mach);
    field("MACL", got.macl, want.macl);
    // SR is compared only under the mask 0x3F3; differences in its other bits are ignored.
    field("SR", got.sr & 0x3F3u, want.sr & 0x3F3u);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (const Cycle& cy : run.c->cycles)
        if (cy.write) expected.emplace_back(cy.write_addr, cy.write_val);
    // The recorded writes must match the vector's writes in order and count. Reads are not
    // compared; only unexpected reads show up, as faults.
    if (run.bus.writes != expected) {
        diff << " writes";
        for (const auto& [a, v] : run.bus.writes) diff << " [" << a << "]=" << v;
        diff << " expected";
        for (const auto& [a, v] : expected) diff << " [" << a << "]=" << v;
    }
    for (const std::string& fault : run.bus.faults) diff << " " << fault;
    return diff.str();
}

struct FileResult {
    unsigned passed = 0, failed = 0, skipped = 0;
    // skips and details are summed over all files in main for the stderr summary.
    std::map<Skip, unsigned> skips;
    std::map<std::string, unsigned> details;
};

FileResult run_file(const std::filesystem::path& path, tolmo::local_aot::TccApi& tcc,
                    const std::filesystem::path& work) {
    FileResult result;
    // cases must stay alive and unchanged for the whole function, because every Run and CaseBus
    // holds a pointer into it.
    const std::vector<Case> cases = load_cases(path);
    // unique_ptr keeps each Run at a fixed address while the vector grows, which api.context
    // depends on.
    std::vector<std::unique_ptr<Run>> runs;
    for (const Case& c : cases) {
        const auto [skip, detail] = classify(c);
        if (skip != Skip::none) {
            ++result.skipped;
            ++result.skips[skip];
            ++result.details[detail];
            continue;
        }
        auto run = std::make_unique<Run>();
        run->c = &c;
        QzCpuSh2& cpu = run->cpu;
        // Only the header fields and the registers below are set; every other cpu field stays zero
        // from value-initialization.
        cpu.abi_version = QZ_ABI_VERSION;
        cpu.struct_size = QZ_CPU_SH2_SIZE;
        std::copy(std::begin(c.initial.r), std::end(c.initial.r), cpu.r);
        cpu.pc = c.initial.pc;
        cpu.pr = c.initial.pr;
        cpu.gbr = c.initial.gbr;
        cpu.vbr = c.initial.vbr;
        cpu.mach = c.initial.mach;
        cpu.macl = c.initial.macl;
        cpu.sr = c.initial.sr;
        run->bus.c = &c;
        QzBusApi& api = run->api;
        api.abi_version = QZ_ABI_VERSION;
        api.struct_size = QZ_BUS_API_SIZE;
        api.context = &run->bus;
        api.read8 = bus_read8;
        api.read16 = bus_read16;
        api.read32 = bus_read32;
        api.write8 = bus_write8;
        api.write16 = bus_write16;
        api.write32 = bus_write32;
        runs.push_back(std::move(run));
    }

    // Each round compiles one module holding the next block of every active case. The loop ends in
    // the first round in which no case produced a block.
    for (unsigned round = 0;; ++round) {
        std::string module = sh2_c::sh2_module_preamble();
        std::vector<std::size_t> active;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            Run& run = *runs[i];
            if (run.done || !run.failure.empty()) continue;
            const std::string text = next_block(run, i);
            // A case whose planning failed is left out of this round and all later ones.
            if (!run.failure.empty()) continue;
            module += text;
            active.push_back(i);
        }
        if (active.empty()) break;
        // The round number in the file name keeps each round's module file distinct.
        const std::filesystem::path file = work / (path.stem().string() + "-" + std::to_string(round) + ".so");
        tolmo::local_aot::compile_module(tcc, module, file);
        void* compiled = tolmo::local_aot::open_module(file);
        // The file is deleted right after opening. The opened module stays usable until
        // close_loaded_modules below.
        std::filesystem::remove(file);
        for (std::size_t i : active) {
            Run& run = *runs[i];
            QzYieldEvent yield{};
            yield.abi_version = QZ_ABI_VERSION;
            yield.struct_size = QZ_YIELD_EVENT_SIZE;
            const auto function =
                tolmo::local_aot::load_symbol<QzSh2Function>(compiled, "qz_case_" + std::to_string(i));
            const std::uint64_t before = run.cpu.instruction_count;
            const int status = function(&run.cpu, &run.api, &yield);
            if (status != QZ_STATUS_OK) {
                run.failure = "block returned status " + std::to_string(status);
                continue;
            }
            // Progress is measured by how far the instruction counter grew. If a block stops
            // early, the next round plans again from cpu.pc.
            run.executed += static_cast<unsigned>(run.cpu.instruction_count - before);
            if (run.executed >= 4) run.done = true;
        }
    }

    // Modules from all rounds stay loaded until every round has run, then all are closed together.
    tolmo::local_aot::close_loaded_modules();

    unsigned reported = 0;
    for (const auto& run : runs) {
        std::string failure = run->failure;
        // A planning failure or a bad return status replaces the state comparison.
        if (failure.empty()) failure = compare(*run);
        if (failure.empty()) {
            ++result.passed;
            continue;
        }
        ++result.failed;
        // Only the first three failures of each file are printed.
        if (reported++ < 3) std::cerr << "  " << run->c->name << ":" << failure << "\n";
    }
    return result;
}

}  // namespace

// Returns 2 on usage or setup errors; otherwise returns whatever report_totals gives.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: sh2-vectors DIR\n";
        return 2;
    }
    std::vector<std::filesystem::path> files;
    try {
        files = tolmo::testing::jsonl_files(argv[1]);
    } catch (const std::exception&) {
        std::cerr << "sh2-vectors: no .jsonl files in " << argv[1] << "\n";
        return 2;
    }

    char folder[] = "/tmp/tolmo-sh2-vectors-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so folder then names the created directory.
    if (::mkdtemp(folder) == nullptr) {
        std::cerr << "sh2-vectors: cannot create a temporary folder\n";
        return 2;
    }
    const std::filesystem::path work(folder);
    tolmo::local_aot::TccApi tcc = tolmo::local_aot::load_tcc();

    unsigned passed = 0, failed = 0;
    std::map<Skip, unsigned> skips;
    std::map<std::string, unsigned> details;
    for (const auto& path : files) {
        FileResult r;
        try {
            // An exception from one file counts as a single failure for that file, after closing
            // any modules it left loaded. The remaining files still run.
            r = run_file(path, tcc, work);
        } catch (const std::exception& e) {
            tolmo::local_aot::close_loaded_modules();
            std::cerr << "  " << path.filename().string() << ": " << e.what() << "\n";
            r.failed = 1;
        }
        for (const auto& [detail, count] : r.details) details[detail] += count;
        passed += r.passed;
        failed += r.failed;
        std::cout << path.filename().string() << ": " << r.passed << " passed, " << r.failed << " failed";
        for (const auto& [skip, count] : r.skips) {
            std::cout << ", " << count << " skipped (" << skip_name(skip) << ")";
            skips[skip] += count;
        }
        std::cout << "\n" << std::flush;
    }
    tolmo::local_aot::release_tcc(tcc);
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    // Skip totals and their details go to stderr, after the per-file lines on stdout.
    for (const auto& [skip, count] : skips) std::cerr << "skipped: " << count << " cases (" << skip_name(skip) << ")\n";
    for (const auto& [detail, count] : details) std::cerr << "  " << detail << ": " << count << "\n";
    return tolmo::testing::report_totals(passed, failed);
}
