/*
 * Finds every place in a 68K image where the game's interrupt-wait idiom occurs. It slides an
 * 18-byte window over the image one 16-bit word at a time. match_idiom reads the big-endian words
 * of each window and rejects it unless each fixed opcode word, the command, the status word and
 * the polled address all fit. It also checks that the idiom ends either in the word that sets
 * ends_with_rts or in a short backward branch. Each match becomes one boundary record, so the
 * records come out in ascending address order.
 */
#include "aot/m68k_interrupt_wait.hpp"

#include "base/byte_order.hpp"

namespace tolmo::bootstrap {
namespace {

constexpr std::size_t kIdiomLength = 18;

// Matches the idiom at `offset` (even, with 18 bytes available).
bool match_idiom(std::span<const std::uint8_t> image, std::uint32_t base, std::size_t offset,
                 runtime::M68kInterruptWaitBoundary& boundary) {
    const std::uint16_t command = load_be16(image, offset + 2);
    const std::uint16_t state = load_be16(image, offset + 4);
    const std::uint16_t status = load_be16(image, offset + 8);
    // The word at +12 must equal the one at +4, so the polling instruction reads the same address
    // the store wrote. The status word must have 0x2000 set, and its 0x0700 field must not be all
    // ones.
    if (load_be16(image, offset) != 0x31FC || command == 0 || load_be16(image, offset + 6) != 0x46FC ||
        (status & 0x2000) == 0 || (status & 0x0700) == 0x0700 || load_be16(image, offset + 10) != 0x4A78 ||
        load_be16(image, offset + 12) != state || load_be16(image, offset + 14) != 0x66FA) {
        return false;
    }
    const std::uint64_t start = std::uint64_t{base} + offset;
    const std::uint16_t tail = load_be16(image, offset + 16);
    bool ends_with_rts = false;
    if (tail == 0x4E75) {
        ends_with_rts = true;
    } else if ((tail >> 8) == 0x60 && (tail & 0xFF) != 0) {
        // Only a loop back to code before the idiom counts: the game re-runs its frame work and waits
        // again.
        const std::int64_t displacement = static_cast<std::int8_t>(tail & 0xFF);
        // Example: a tail of 0x60E0 gives displacement -32, so target = start + 18 - 32 = start -
        // 14. That is even and before start, so it is accepted if it is not below base.
        const std::int64_t target = static_cast<std::int64_t>(start) + 18 + displacement;
        const std::int64_t image_end = static_cast<std::int64_t>(base) + static_cast<std::int64_t>(image.size());
        if ((target & 1) != 0 || target < static_cast<std::int64_t>(base) || target >= image_end ||
            target >= static_cast<std::int64_t>(start)) {
            return false;
        }
    } else {
        return false;
    }
    boundary.start = static_cast<std::uint32_t>(start);
    boundary.loop_pc = static_cast<std::uint32_t>(start + 10);
    // The abs.W operand is sign-extended to 32 bits, so a state word of 0xFF00 gives address
    // 0xFFFFFF00.
    boundary.state_address = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(state)));
    boundary.command = command;
    boundary.status_register = status;
    boundary.ends_with_rts = ends_with_rts;
    return true;
}

}  // namespace

bool derive_m68k_interrupt_wait_boundaries(std::span<const std::uint8_t> image, std::uint32_t base,
                                           std::vector<runtime::M68kInterruptWaitBoundary>& boundaries,
                                           std::string& error) {
    boundaries.clear();
    error.clear();
    if ((base & 1) != 0) {
        error = "68K interrupt-wait scan requires aligned image base";
        return false;
    }
    // Offsets stay even to keep instruction alignment, and the bound keeps all 18 bytes inside the
    // image, so an image shorter than 18 bytes yields no boundaries.
    for (std::size_t offset = 0; offset + kIdiomLength <= image.size(); offset += 2) {
        runtime::M68kInterruptWaitBoundary boundary;
        if (match_idiom(image, base, offset, boundary)) {
            boundaries.push_back(boundary);
        }
    }
    return true;
}

}  // namespace tolmo::bootstrap
