/*
 * Implements the DREQ register block and FIFO that both buses share, along with optional tracing
 * on standard error. The registers live as a 20-byte big-endian image. Writes to the control and
 * length registers are masked and traced. A word written to the FIFO port goes through
 * push_fifo_word: it is offered to the sink first and otherwise queued while transfers are enabled
 * and the queue has room. Reads of the control bytes report the FIFO-full bit computed at that
 * moment.
 */
#include "machine/mars_links.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/byte_order.hpp"
#include "base/hex_text.hpp"

namespace tolmo {

namespace {

// Push lines are capped per process: a streaming game pushes thousands of words per second.
std::atomic<std::uint64_t> push_trace_lines{0};

// Appends the newline and flushes each line, so each call's line appears whole and at once.
void trace(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

// Reads the environment on every call rather than caching the answer.
bool dreq_trace_enabled() {
    return std::getenv("TOLMO_NATIVE_DREQ_TRACE") != nullptr;
}

std::uint16_t MarsDreqLink::register16(std::uint32_t offset) const {
    // Both bytes are checked, as two byte reads would be.
    const std::uint8_t& high = registers.at(offset);
    static_cast<void>(registers.at(offset + 1));
    return load_be16(&high);
}

void MarsDreqLink::set_register16(std::uint32_t offset, std::uint16_t value) {
    registers.at(offset) = static_cast<std::uint8_t>(value >> 8);
    registers.at(offset + 1) = static_cast<std::uint8_t>(value);
}

std::uint16_t MarsDreqLink::control_as_read() const {
    const std::uint16_t value = control();
    return static_cast<std::uint16_t>(fifo_full() ? (value | 0x8000u) : (value & 0x7FFFu));
}

void MarsDreqLink::write_control_low(std::uint8_t low) {
    // Only bits 0-2 survive and the high byte is cleared: a byte of $FF leaves the register at
    // $0007.
    const std::uint8_t kept = low & 7u;
    set_register16(control_offset, kept);
    if (dreq_trace_enabled()) trace("native-dreq-control value=0x" + lower_hex(kept));
}

void MarsDreqLink::write_length(std::uint16_t value) {
    // Keeps the length a multiple of four: $0103 becomes $0100.
    const std::uint16_t kept = value & 0xFFFCu;
    set_register16(length_offset, kept);
    if (dreq_trace_enabled()) trace("native-dreq-length value=0x" + lower_hex(kept));
}

void MarsDreqLink::write16(std::uint32_t offset, std::uint16_t value) {
    // Odd or out-of-range offsets are dropped silently, whereas register16 and read8 throw through
    // at().
    if ((offset & 1u) != 0 || offset >= registers.size()) return;
    if (offset == control_offset) {
        write_control_low(static_cast<std::uint8_t>(value));
    } else if (offset == length_offset) {
        write_length(value);
    } else if (offset == fifo_offset) {
        push_fifo_word(value);
    } else {
        set_register16(offset, value);
    }
}

void MarsDreqLink::write8(std::uint32_t offset, std::uint8_t value) {
    if (offset >= registers.size()) return;
    if (offset == control_offset + 1) {
        write_control_low(value);
    } else if (offset == control_offset) {
        // The byte value is discarded: the stored low byte is written back, which clears the high
        // byte.
        write_control_low(registers[control_offset + 1]);
    } else if (offset == length_offset || offset == length_offset + 1) {
        // The length changes as a whole word: the byte written joins the other byte of the image.
        std::uint8_t word[2] = {registers[length_offset], registers[length_offset + 1]};
        word[offset - length_offset] = value;
        write_length(load_be16(word));
    } else {
        registers[offset] = value;
    }
}

std::uint8_t MarsDreqLink::read8(std::uint32_t offset) const {
    if (offset == control_offset) return static_cast<std::uint8_t>(control_as_read() >> 8);
    if (offset == control_offset + 1) return static_cast<std::uint8_t>(control_as_read());
    return registers.at(offset);
}

void MarsDreqLink::push_fifo_word(std::uint16_t word) {
    const char* outcome = nullptr;
    if (!transfer_enabled()) {
        outcome = "drop-disabled";
    } else if (sink != nullptr) {
        // A word the sink accepts leaves the FIFO untouched and produces no trace line.
        if (sink(sink_context, word)) return;
        // The sink may have changed the control register, so the enable bits are checked again
        // before queueing.
        if (!transfer_enabled()) {
            outcome = "drop-after-sink";
        } else if (fifo_full()) {
            outcome = "drop-full";
        } else {
            fifo.push_back(word);
            outcome = "queue";
        }
    } else if (fifo_full()) {
        outcome = "drop-full";
    } else {
        fifo.push_back(word);
        outcome = "queue";
    }
    // The counter advances only while tracing is on and is shared by every link in the process;
    // after push_trace_limit lines, pushes are no longer traced.
    if (dreq_trace_enabled() && push_trace_lines.fetch_add(1) < push_trace_limit) {
        trace(std::string("native-dreq-push ") + outcome + " value=0x" + lower_hex(word) + " ctrl=0x" +
              lower_hex(control_as_read()) + " len=0x" + lower_hex(length()) + " fifo=" + std::to_string(fifo.size()));
    }
}

}  // namespace tolmo
