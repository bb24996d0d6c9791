/*
 * Finds the 68K code to recompile, starting from known roots and working outward. The roots are
 * the exception vectors pointing into the cartridge window, the scene handlers and four fixed
 * entries from the parsed ROM data. Interrupt-wait idiom starts become stop PCs, so no derivation
 * runs into the spin loop. A worklist then materializes each root once. It queues external branch
 * targets, external fall-through addresses and the targets that the dispatch recognisers find for
 * computed calls and jumps. When asked, it also gathers each root's C source, and at the end it
 * records where the host should perform the wait.
 */
#include "aot/m68k_root_discovery.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "aot/m68k_c_emitter.hpp"
#include "aot/m68k_dispatch_targets.hpp"
#include "aot/m68k_interrupt_wait.hpp"
#include "aot/module_cache.hpp"
#include "aot/recompiler_state.hpp"
#include "aot/tcc_binding.hpp"
#include "base/byte_order.hpp"

namespace tolmo::local_aot {
namespace {

using bootstrap::M68kDerivedInstruction;
using bootstrap::M68kDerivedOperand;

constexpr std::uint32_t kWindowFirst = 0x880000;
constexpr std::uint32_t kWindowLast = 0xBFFFFF;

// Both conditions are required: the address must be even and inside the cartridge window. The
// 64-bit parameter lets pc + length be checked without wrapping first.
bool takeable(std::uint64_t address) {
    return (address & 1) == 0 && address >= kWindowFirst && address <= kWindowLast;
}

void sort_unique(std::vector<std::uint32_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Exception vectors 2 to 63 that point into the cartridge window.
std::vector<std::uint32_t> vector_roots(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint32_t> roots;
    // Offsets 8 to 252 cover 62 longwords, vectors 2 to 63. The 12-byte minimum ensures at least
    // vector 2 is present.
    if (bytes.size() < 12) return roots;
    const std::size_t end = std::min<std::size_t>(bytes.size(), 256);
    for (std::size_t offset = 8; offset + 4 <= end; offset += 4) {
        const std::uint32_t value = load_be32(bytes.data() + offset);
        if (takeable(value)) roots.push_back(value);
    }
    sort_unique(roots);
    return roots;
}

}  // namespace

// Parses the retail ROM data from the same bytes and delegates to the full overload.
std::vector<M68kDerivedClosure> derive_m68k(const RomImage& image, bool produce_source, std::string* source) {
    return derive_m68k(image, RetailRomData::parse(image.bytes()), produce_source, source);
}

std::vector<M68kDerivedClosure> derive_m68k(const RomImage& image, const RetailRomData& rom, bool produce_source,
                                            std::string* source) {
    const std::span<const std::uint8_t> bytes = image.bytes();
    const std::vector<std::uint32_t> vectors = vector_roots(bytes);

    std::vector<std::uint32_t> roots = vectors;
    roots.insert(roots.end(), rom.scene_handlers.begin(), rom.scene_handlers.end());
    for (const std::uint32_t entry :
         {rom.z80_guarded_call_entry, rom.z80_audio_upload_entry, rom.bulk_table_copy_entry, rom.input_bootstrap_entry})
        roots.push_back(entry);
    sort_unique(roots);

    std::vector<runtime::M68kInterruptWaitBoundary> boundaries;
    std::string error;
    if (!bootstrap::derive_m68k_interrupt_wait_boundaries(bytes, bootstrap::kM68kCartridgeBase, boundaries, error))
        throw std::runtime_error("68K interrupt-wait discovery failed: " + error);
    std::vector<std::uint32_t> stop_pcs;
    for (const runtime::M68kInterruptWaitBoundary& boundary : boundaries) stop_pcs.push_back(boundary.start);
    // Derivation stops at the first instruction of each idiom, the store of the command word.
    std::sort(stop_pcs.begin(), stop_pcs.end());

    // Each root's derivation is bounded to 1024 instructions and a 4096-byte span.
    bootstrap::M68kLocalDerivationLimits limits;
    limits.max_instruction_count = 1024;
    limits.max_span = 4096;
    limits.stop_pcs = stop_pcs;

    const bool with_source = produce_source && source != nullptr;
    std::vector<M68kDerivedClosure> closures;
    std::vector<std::uint32_t> work = roots;
    std::unordered_set<std::uint32_t> visited;
    // `work` grows while it is being walked. The loop indexes by position, which stays valid
    // across push_back reallocation. The visited set makes a target queued several times derive
    // only once.
    for (std::size_t position = 0; position < work.size(); ++position) {
        const std::uint32_t root = work[position];
        if (!visited.insert(root).second) continue;

        bootstrap::M68kMaterializedProgram program;
        M68kDerivedClosure closure;
        closure.root = root;
        if (!bootstrap::materialize_m68k_from_entry(bytes, root, program, closure.derivation, error, limits))
            throw std::runtime_error("68K local generation failed at 0x" + hex8(root) + ": " + error);

        const auto& instructions = closure.derivation.instructions;
        for (std::size_t index = 0; index < instructions.size(); ++index) {
            const M68kDerivedInstruction& in = instructions[index];
            if (in.has_target && in.target_external && takeable(in.target)) work.push_back(in.target);
            if (in.fallthrough_external && takeable(std::uint64_t{in.pc} + in.length))
                work.push_back(in.pc + in.length);
            // A call or jump with no static target is computed. If its first operand is absolute
            // or PC-relative, operand.value still gives a direct address to queue.
            const bool computed = (in.control == M68kDerivedInstruction::kControlCall ||
                                   in.control == M68kDerivedInstruction::kControlJump) &&
                                  !in.has_target;
            if (!computed) continue;
            if (in.operand_count >= 1) {
                const M68kDerivedOperand& operand = in.operands[0];
                if ((operand.kind == M68kDerivedOperand::kAbsolute ||
                     (operand.kind == M68kDerivedOperand::kDisplacement && operand.pc_relative)) &&
                    takeable(operand.value))
                    work.push_back(operand.value);
            }
            // Each recogniser returns candidate addresses for the instruction at `index`, or for
            // its pc. All of them are filtered through `takeable` before queuing.
            for (const auto& found :
                 {discover_m68k_pc_indexed_pointer_targets(bytes, closure.derivation, index, vectors),
                  discover_m68k_lea_table_targets(bytes, closure.derivation, index),
                  discover_m68k_branch_table_targets(bytes, closure.derivation, index),
                  discover_m68k_register_dispatch_targets(bytes, in.pc)})
                // The recognisers check against the image, which may run past the 68K window.
                for (const std::uint32_t target : found)
                    if (takeable(target)) work.push_back(target);
        }

        if (with_source) {
            // The first function carries the C prelude; the others are cut down to their function.
            if (closures.empty())
                *source += program.source;
            else
                *source += function_only(program.source, program.function_name);
            *source += '\n';
        }
        closures.push_back(std::move(closure));
    }

    // The reset to 0 means a run with no match leaves no wait PC. Because boundaries are in
    // ascending order, the lowest idiom that ends in its RTS form and whose start was itself
    // processed as a root is chosen.
    g_runtime_profile.host_wait_pc = 0;
    for (const runtime::M68kInterruptWaitBoundary& boundary : boundaries)
        if (boundary.ends_with_rts && visited.count(boundary.start) != 0) {
            g_runtime_profile.host_wait_pc = boundary.start;
            break;
        }
    return closures;
}

}  // namespace tolmo::local_aot
