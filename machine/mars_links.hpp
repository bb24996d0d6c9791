#pragma once

#include <array>
#include <cstdint>
#include <deque>

namespace tolmo {

// The eight COMM words shared by the 68K-side bus and the SH-2 bus (68K $A15120-$A1512F, SH-2
// $4020-$402F), in host order. The scene runtime owns the one instance.
struct CommLink {
    std::uint16_t words[8] = {};
    // Bytes the 68K side stored into COMM words (plus what the start-up sequence adds); only the
    // visual checkpoint reads it.
    std::uint64_t write_count = 0;
};

// True when TOLMO_NATIVE_DREQ_TRACE is set (to any value): DREQ register writes and FIFO pushes are
// then traced on standard error.
bool dreq_trace_enabled();

// The 32X DREQ register block ($A15100-$A15113 / SH-2 $4000-$4013) with its FIFO, shared by both
// buses. A pushed word goes to the sink (the SH-2 bus's channel 0) at once when it accepts it; words
// that had to wait stay queued, at most four.
struct MarsDreqLink {
    static constexpr std::uint32_t control_offset = 0x06;
    static constexpr std::uint32_t length_offset = 0x10;
    static constexpr std::uint32_t fifo_offset = 0x12;
    static constexpr std::size_t fifo_capacity = 4;
    // Only this many push lines are traced per process.
    static constexpr std::uint64_t push_trace_limit = 150;

    using Sink = bool (*)(void* context, std::uint16_t word);

    std::array<std::uint8_t, 20> registers{};  // big-endian image
    std::deque<std::uint16_t> fifo;
    void* sink_context = nullptr;
    Sink sink = nullptr;

    std::uint16_t register16(std::uint32_t offset) const;
    void set_register16(std::uint32_t offset, std::uint16_t value);

    std::uint16_t control() const { return register16(control_offset); }
    std::uint16_t length() const { return register16(length_offset); }
    bool fifo_full() const { return fifo.size() >= fifo_capacity; }
    // The control word with bit 15 reporting a full FIFO.
    std::uint16_t control_as_read() const;
    bool transfer_enabled() const { return (control() & 6u) == 4u; }

    // The control register becomes $00, low & 7; traced.
    void write_control_low(std::uint8_t low);
    // The length register becomes value & $FFFC; traced.
    void write_length(std::uint16_t value);

    // A word write to an even offset below $14 (odd offsets are ignored); the FIFO port pushes.
    void write16(std::uint32_t offset, std::uint16_t value);
    // A byte write with the rules both buses share: control and length as registers, other bytes
    // stored as they come (a byte to the FIFO port does not push).
    void write8(std::uint32_t offset, std::uint8_t value);
    // A byte read: the control bytes as read, everything else from the image.
    std::uint8_t read8(std::uint32_t offset) const;

    void push_fifo_word(std::uint16_t word);
};

}  // namespace tolmo
