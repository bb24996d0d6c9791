// Shared by the 68K emitter tests: the assembled shapes, a flat 24-bit bus, and generated functions
// compiled through the TCC binding against the helper library, as the program builds them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "aot/aot_test_support.hpp"
#include "aot/m68k_c_emitter.hpp"
#include "isa/m68k_test_support.hpp"
#include "aot/module_loader.hpp"
#include "aot/tcc_binding.hpp"
#include "aot_runtime/qz_interface.h"

namespace tolmo::bootstrap::test {

constexpr std::uint32_t kShapes = 0x880000;
constexpr std::uint32_t shape_slot(unsigned n) {
    return kShapes + 0x40 * n;
}

inline const std::vector<std::uint8_t>& emitter_shapes() {
    static const std::vector<std::uint8_t> image = read_m68k_fixture("emitter_shapes");
    return image;
}

inline M68kLocalDerivationLimits shape_limits() {
    return {256, 4096, {}};
}

// 16 MiB of big-endian guest memory behind the bus callbacks, with the answers check_access gives.
class FlatBus {
public:
    FlatBus() : memory_(1u << 24) {
        api_.abi_version = QZ_ABI_VERSION;
        api_.struct_size = sizeof(QzBusApi);
        api_.context = this;
        api_.read8 = [](void* c, std::uint32_t a) { return self(c).get8(a); };
        api_.read16 = [](void* c, std::uint32_t a) { return self(c).get16(a); };
        api_.read32 = [](void* c, std::uint32_t a) { return self(c).get32(a); };
        api_.write8 = [](void* c, std::uint32_t a, std::uint8_t v) { self(c).put8(a, v); };
        api_.write16 = [](void* c, std::uint32_t a, std::uint16_t v) { self(c).put16(a, v); };
        api_.write32 = [](void* c, std::uint32_t a, std::uint32_t v) { self(c).put32(a, v); };
        api_.check_access = [](void* c, std::uint32_t a, std::uint32_t size, std::uint32_t flags) {
            FlatBus& bus = self(c);
            bus.queries.emplace_back(a, size, flags);
            if ((flags & QZ_BUS_ACCESS_SCHEDULER_PROBE) != 0) {
                return bus.gate_answer;
            }
            if ((flags & QZ_BUS_ACCESS_EXECUTABLE_MAPPING_PROBE) != 0 && a == bus.probe_boundary_at) {
                return static_cast<int>(QZ_BUS_ACCESS_BOUNDARY_REQUIRED);
            }
            return static_cast<int>(QZ_BUS_ACCESS_WRITE);
        };
        const auto& image = emitter_shapes();
        for (std::size_t i = 0; i < image.size(); ++i) {
            memory_[(kShapes + i) & 0xFFFFFF] = image[i];
        }
    }

    const QzBusApi* api() const { return &api_; }

    std::uint8_t get8(std::uint32_t a) const { return memory_[a & 0xFFFFFF]; }
    std::uint16_t get16(std::uint32_t a) const { return static_cast<std::uint16_t>(get8(a) << 8 | get8(a + 1)); }
    std::uint32_t get32(std::uint32_t a) const { return std::uint32_t{get16(a)} << 16 | get16(a + 2); }
    void put8(std::uint32_t a, std::uint8_t v) { memory_[a & 0xFFFFFF] = v; }
    void put16(std::uint32_t a, std::uint16_t v) {
        put8(a, static_cast<std::uint8_t>(v >> 8));
        put8(a + 1, static_cast<std::uint8_t>(v));
    }
    void put32(std::uint32_t a, std::uint32_t v) {
        put16(a, static_cast<std::uint16_t>(v >> 16));
        put16(a + 2, static_cast<std::uint16_t>(v));
    }

    int gate_answer = QZ_BUS_ACCESS_WRITE;
    std::uint32_t probe_boundary_at = 0xFFFFFFFF;  // the next PC at which the probe asks for a boundary
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> queries;

private:
    static FlatBus& self(void* context) { return *static_cast<FlatBus*>(context); }
    std::vector<std::uint8_t> memory_;
    QzBusApi api_{};
};

// A supervisor-mode processor with its stack at 0xFF8000 holding the return address kOuterReturn,
// so that a shape's final RTS leaves the function with that address.
constexpr std::uint32_t kStack = 0xFF8000;
constexpr std::uint32_t kOuterReturn = 0x00ABCDE0;

inline QzCpu68k shape_cpu(FlatBus& bus, std::uint32_t pc) {
    QzCpu68k cpu{};
    cpu.abi_version = QZ_ABI_VERSION;
    cpu.struct_size = sizeof(QzCpu68k);
    cpu.sr = 0x2700;
    cpu.a[7] = kStack - 4;
    cpu.ssp = kStack - 4;
    cpu.pc = pc;
    bus.put32(kStack - 4, kOuterReturn);
    return cpu;
}

// Generated modules compiled into one temporary folder and loaded into this process.
class ModuleBuilder {
public:
    ModuleBuilder() : dir_("m68k-emitter") { local_aot::load_aot_runtime(); }

    QzM68kFunction compile(const M68kMaterializedProgram& program) {
        const auto path = dir_.path() / (program.function_name + "-" + std::to_string(count_++) + ".so");
        local_aot::TccApi tcc = local_aot::load_tcc();
        local_aot::compile_module(tcc, program.source, path);
        local_aot::release_tcc(tcc);
        return local_aot::load_symbol<QzM68kFunction>(local_aot::open_module(path), program.function_name);
    }

private:
    testing::TempDir dir_;
    int count_ = 0;
};

// Materializes the shape at `entry` from the assembled image; fails the test on an error.
inline M68kMaterializedProgram shape_program(std::uint32_t entry, M68kLocalDerivation* derivation_out = nullptr) {
    M68kMaterializedProgram program;
    M68kLocalDerivation derivation;
    std::string error;
    EXPECT_TRUE(materialize_m68k_from_entry(emitter_shapes(), entry, program, derivation, error, shape_limits()))
        << error;
    if (derivation_out != nullptr) {
        *derivation_out = derivation;
    }
    return program;
}

// The instructions of [from, to) decoded in a row as one derivation: targets outside the row leave
// it, and the last instruction's fall-through leaves it when `fall_out` is set.
inline M68kLocalDerivation linear_derivation(std::uint32_t from, std::uint32_t to, bool fall_out = true) {
    M68kLocalDerivation derivation;
    derivation.entry = from;
    derivation.end = to;
    for (std::uint32_t pc = from; pc < to;) {
        M68kDerivedInstruction in;
        std::string error;
        EXPECT_TRUE(decode_m68k_instruction(emitter_shapes(), kShapes, pc, in, error)) << error;
        if (in.length == 0) {
            break;
        }
        if (in.has_target && (in.target < from || in.target >= to)) {
            in.target_external = true;
        }
        derivation.instructions.push_back(in);
        pc += in.length;
    }
    M68kDerivedInstruction& last = derivation.instructions.back();
    last.fallthrough_external = fall_out && m68k_instruction_continues(last);
    return derivation;
}

inline M68kMaterializedProgram linear_program(std::uint32_t from, std::uint32_t to, bool fall_out = true) {
    M68kMaterializedProgram program;
    std::string error;
    EXPECT_TRUE(materialize_m68k_derived_image(emitter_shapes(), kShapes, linear_derivation(from, to, fall_out),
                                               program, error))
        << error;
    return program;
}

// Functions by the PCs they hold: a minimal run loop that calls the function holding the PC until
// the PC leaves every function or equals `stop`.
class ShapeRunner {
public:
    explicit ShapeRunner(ModuleBuilder& builder) : builder_(builder) {}

    void add(std::uint32_t entry) {
        M68kLocalDerivation derivation;
        const QzM68kFunction function = builder_.compile(shape_program(entry, &derivation));
        for (const M68kDerivedInstruction& in : derivation.instructions) {
            by_pc_[in.pc] = function;
        }
    }

    // Returns the number of calls; every call must return QZ_STATUS_OK with a zero yield reason.
    int run(QzCpu68k& cpu, FlatBus& bus, std::uint32_t stop) {
        int calls = 0;
        while (cpu.pc != stop && by_pc_.contains(cpu.pc) && calls < 100) {
            QzYieldEvent yield{};
            EXPECT_EQ(by_pc_[cpu.pc](&cpu, bus.api(), &yield), QZ_STATUS_OK);
            EXPECT_EQ(yield.reason, 0u);
            ++calls;
        }
        return calls;
    }

private:
    ModuleBuilder& builder_;
    std::map<std::uint32_t, QzM68kFunction> by_pc_;
};

}  // namespace tolmo::bootstrap::test
