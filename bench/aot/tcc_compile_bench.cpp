// Compile time of the Tiny C Compiler binding for generated-looking 68K C of a given line count:
// one line per guest instruction, functions of 400 instructions behind one prelude, linked
// against the helper library like a real 68K module.
#include "aot/module_cache.hpp"
#include "aot/tcc_binding.hpp"
#include "aot_runtime/qz_preludes.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Builds the source as the 68K prelude followed by functions of at most 400 instructions each. For
// example, 1000 lines become three functions at entries 0x1000, 0x1320 and 0x1640, of 400, 400 and
// 200 instructions.
std::string generated_source(int lines) {
    using tolmo::local_aot::hex8;
    std::string out(tolmo::qz_m68k_prelude);
    constexpr int per_function = 400;
    // The guest pc advances two bytes per instruction and carries on from one function to the
    // next, so every pc label in the text is distinct.
    uint32_t pc = 0x1000;
    for (int done = 0; done < lines;) {
        const int count = std::min(per_function, lines - done);
        const uint32_t entry = pc;
        out += "QZ_EXPORT int QZ_CALL qz_runtime_m68k_" + hex8(entry) +
               "(QzCpu68k* cpu,const QzBusApi* bus,QzYieldEvent* out_yield){\n"
               " out_yield->reason=0u;out_yield->flags=0u;out_yield->detail=0u;\n";
        // The budget test charges the whole function's instruction count at once, so a budget that
        // would be crossed inside the function refuses it before any instruction runs.
        out += " if(cpu->instruction_budget!=0u && cpu->instruction_count+" + std::to_string(count) +
               "u >= cpu->instruction_budget) return QZ_STATUS_EXECUTION_ERROR;\n";
        // One compare-and-goto per instruction lets a call enter at any pc of the function. A pc
        // outside the function falls through to the execution-error return.
        for (int i = 0; i < count; ++i)
            out += " if(cpu->pc==0x" + hex8(entry + 2u * static_cast<uint32_t>(i)) + "u) goto qz_m68k_pc_" +
                   hex8(entry + 2u * static_cast<uint32_t>(i)) + ";";
        out += " return QZ_STATUS_EXECUTION_ERROR;\n";
        for (int i = 0; i < count; ++i, pc += 2) {
            const std::string label = "qz_m68k_pc_" + hex8(pc) + ": ";
            // The five instruction shapes repeat in turn: word add, read with postincrement, shift
            // helper, compare with a conditional branch back to entry, and long write with
            // postincrement.
            switch (i % 5) {
            case 0:
                out += label +
                       "{ uint32_t v=cpu->d[1]&0xFFFFu; QZ_M68K_ADD(cpu,v,cpu->d[2],0xFFFFu,0x8000u,v); "
                       "cpu->d[1]=(cpu->d[1]&0xFFFF0000u)|v; }\n";
                break;
            case 1:
                out +=
                    label +
                    "{ uint32_t a=cpu->a[0]; uint32_t v=bus->read16(bus->context,a); "
                    "QZ_M68K_MOVE(cpu,v,0xFFFFu,0x8000u,v); cpu->d[3]=(cpu->d[3]&0xFFFF0000u)|v; cpu->a[0]=a+2u; }\n";
                break;
            case 2: out += label + "{ cpu->d[4]=qz_runtime_m68k_lsl(cpu,cpu->d[4],2u,32u); }\n"; break;
            case 3:
                out += label +
                       "{ QZ_M68K_CMP(cpu,cpu->d[0],0x00000010u,0xFFFFFFFFu,0x80000000u); "
                       "if(qz_runtime_m68k_condition(cpu,6u)) goto qz_m68k_pc_" +
                       hex8(entry) + "; }\n";
                break;
            default: out += label + "{ bus->write32(bus->context,cpu->a[1],cpu->d[5]); cpu->a[1]+=4u; }\n"; break;
            }
            ++done;
        }
        // Execution that runs off the last instruction reaches this label, which stores the pc
        // just past that instruction before returning OK.
        out += "qz_m68k_end:\n cpu->pc=0x" + hex8(pc) + "u;\n return QZ_STATUS_OK;\n}\n";
    }
    return out;
}

void BM_CompileGeneratedLines(benchmark::State& state) {
    const std::string source = generated_source(static_cast<int>(state.range(0)));
    // The folder name carries the process id, so concurrent runs write different modules.
    const auto folder = std::filesystem::temp_directory_path() / ("tolmo-bench-aot-" + std::to_string(::getpid()));
    const auto output = tolmo::local_aot::module_path(folder, "m68k");
    // The compiler is loaded once, outside the timed loop. Each iteration then only compiles and
    // overwrites the same output file.
    tolmo::local_aot::TccApi tcc = tolmo::local_aot::load_tcc();
    for (auto _ : state) tolmo::local_aot::compile_module(tcc, source, output);
    tolmo::local_aot::release_tcc(tcc);
    state.counters["source_bytes"] = static_cast<double>(source.size());
    // The module size is read from the last iteration's output, before the folder is removed.
    state.counters["module_bytes"] = static_cast<double>(std::filesystem::file_size(output));
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CompileGeneratedLines)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
