/*
 * Derives the 68K instructions reachable from one entry by walking a depth-first stack, decoding
 * each address once and growing a running lowest-start and highest-end span. Any edge that would
 * break the count or span limit, leave the image or hit a stop pc is flagged external on its
 * instruction instead of being followed; unaligned targets and decode failures end the walk with
 * an error. The public entry point checks its inputs, runs the walk into the caller's vector, then
 * sorts the result by pc and reports the span's exclusive end.
 */
#include "isa/m68k_derivation.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tolmo::bootstrap {
namespace {

class LocalWalk {
public:
    LocalWalk(std::span<const std::uint8_t> image, std::uint32_t base, std::uint32_t entry,
              M68kLocalDerivationLimits limits, std::vector<M68kDerivedInstruction>& out, std::string& error)
        : image_(image),
          base_(base),
          image_end_(std::uint64_t{base} + image.size()),
          entry_(entry),
          limits_(limits),
          out_(out),
          error_(error),
          low_(entry),
          high_(entry) {}

    std::uint64_t high() const { return high_; }

    bool run() {
        push(entry_);
        while (!stack_.empty()) {
            const std::uint32_t pc = stack_.back();
            stack_.pop_back();
            on_stack_.erase(pc);
            if (derived_.contains(pc)) {
                continue;
            }
            // The count limit is checked before decoding: the address is cut, so every recorded
            // edge into it becomes external, and an edge added later that queues it again is cut
            // the same way when it is popped.
            if (out_.size() >= limits_.max_instruction_count) {
                cut(pc);
                continue;
            }
            M68kDerivedInstruction in;
            if (!decode_m68k_instruction(image_, base_, pc, in, error_)) {
                return false;
            }
            if (std::uint64_t{pc} + in.length > image_end_) {
                return fail("68K instruction crosses code-image boundary during local derivation");
            }
            const std::uint64_t end = std::uint64_t{pc} + in.length;
            // In the span test a target counts as a 2-byte instruction. Example: low 0x880100,
            // high 0x880104, max_span 0x20, target 0x880140 gives 0x880142 - 0x880100 = 0x42 >
            // 0x20, so the branch is flagged external rather than followed.
            if (in.has_target && !in.target_external) {
                const std::uint64_t target = in.target;
                if (is_stop_pc(in.target)) {
                    in.target_external = true;
                } else if ((target & 1) != 0) {
                    return fail("68K local derivation static target is unaligned");
                } else if (exceeds(std::min({low_, target, std::uint64_t{pc}}), std::max({high_, target + 2, end}))) {
                    in.target_external = true;
                } else if (target < base_ || target >= image_end_) {
                    in.target_external = true;
                }
            }
            const std::uint64_t new_low = std::min(low_, std::uint64_t{pc});
            const std::uint64_t new_high = std::max(high_, end);
            // The instruction alone would widen the span past the limit; at the entry nothing
            // could be derived, so that is fatal, elsewhere the address is cut.
            if (exceeds(new_low, new_high)) {
                if (pc == entry_) {
                    return fail("68K local derivation entry instruction exceeds bounded control-flow span");
                }
                cut(pc);
                continue;
            }
            low_ = new_low;
            high_ = new_high;
            derived_.emplace(pc, out_.size());
            out_.push_back(in);
            // The target goes on the stack before the fall-through so that straight-line code is walked
            // first.
            if (in.has_target && !in.target_external && !enqueue(in.target)) {
                return false;
            }
            if (m68k_instruction_continues(in)) {
                // An instruction that ends exactly at the image end, or whose next instruction
                // would break the span, keeps its fall-through but flagged external.
                if (end < base_ || end >= image_end_ || exceeds(std::min(low_, end), std::max(high_, end + 2))) {
                    out_.back().fallthrough_external = true;
                } else if (!enqueue(end)) {
                    return false;
                }
            }
        }
        if (out_.empty()) {
            return fail("68K local derivation produced no instructions");
        }
        return true;
    }

private:
    bool fail(const char* message) {
        error_ = message;
        return false;
    }

    // Callers always pass low no greater than high, so the unsigned difference cannot wrap.
    bool exceeds(std::uint64_t low, std::uint64_t high) const { return high - low > limits_.max_span; }

    bool is_stop_pc(std::uint32_t address) const {
        return std::find(limits_.stop_pcs.begin(), limits_.stop_pcs.end(), address) != limits_.stop_pcs.end();
    }

    void push(std::uint32_t address) {
        stack_.push_back(address);
        on_stack_.insert(address);
    }

    bool enqueue(std::uint64_t address) {
        if ((address & 1) != 0 || address < base_ || address >= image_end_) {
            return fail("68K local derivation target leaves code image");
        }
        if (exceeds(std::min(low_, address), std::max(high_, address + 2))) {
            return fail("68K local derivation exceeds bounded control-flow span");
        }
        const auto pc = static_cast<std::uint32_t>(address);
        // Skipping derived and already-queued addresses keeps each pc decoded at most once and
        // stops loops from refilling the stack.
        if (!derived_.contains(pc) && !on_stack_.contains(pc)) {
            push(pc);
        }
        return true;
    }

    // An address left out because of a limit: every edge into it leaves the derivation.
    void cut(std::uint32_t address) {
        // Scans every derived instruction, so both kinds of edge recorded so far into the address
        // are marked.
        for (M68kDerivedInstruction& in : out_) {
            if (in.has_target && !in.target_external && in.target == address) {
                in.target_external = true;
            }
            if (m68k_instruction_continues(in) && std::uint64_t{in.pc} + in.length == address) {
                in.fallthrough_external = true;
            }
        }
    }

    std::span<const std::uint8_t> image_;
    std::uint32_t base_;
    std::uint64_t image_end_;
    std::uint32_t entry_;
    M68kLocalDerivationLimits limits_;
    std::vector<M68kDerivedInstruction>& out_;
    std::string& error_;
    std::uint64_t low_;
    std::uint64_t high_;
    // derived_ maps a pc to its index in out_ in discovery order; those indices no longer match
    // once the list is sorted after the walk.
    std::vector<std::uint32_t> stack_;
    std::unordered_set<std::uint32_t> on_stack_;
    std::unordered_map<std::uint32_t, std::size_t> derived_;
};

}  // namespace

bool derive_m68k_local_control_flow_image(std::span<const std::uint8_t> image, std::uint32_t base, std::uint32_t entry,
                                          M68kLocalDerivation& derivation, std::string& error,
                                          M68kLocalDerivationLimits limits) {
    derivation.entry = 0;
    derivation.end = 0;
    derivation.instructions.clear();
    error.clear();
    // A zero count or a span below one 2-byte instruction would let nothing be derived.
    if ((entry & 1) != 0 || entry < base || limits.max_instruction_count == 0 || limits.max_span < 2) {
        error = "68K local derivation requires an aligned code-image entry and non-zero limits";
        return false;
    }
    if (std::uint64_t{entry} >= std::uint64_t{base} + image.size()) {
        error = "68K local derivation entry lies outside code image";
        return false;
    }
    LocalWalk walk(image, base, entry, limits, derivation.instructions, error);
    if (!walk.run()) {
        return false;
    }
    // The walk appends in depth-first discovery order; sorting gives pc order, and each pc appears
    // once because derived pcs are skipped.
    std::sort(derivation.instructions.begin(), derivation.instructions.end(),
              [](const M68kDerivedInstruction& a, const M68kDerivedInstruction& b) { return a.pc < b.pc; });
    derivation.entry = entry;
    derivation.end = static_cast<std::uint32_t>(walk.high());
    return true;
}

bool derive_m68k_local_control_flow(std::span<const std::uint8_t> image, std::uint32_t entry,
                                    M68kLocalDerivation& derivation, std::string& error,
                                    M68kLocalDerivationLimits limits) {
    return derive_m68k_local_control_flow_image(image, kM68kCartridgeBase, entry, derivation, error, limits);
}

}  // namespace tolmo::bootstrap
