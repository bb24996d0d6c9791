// The SH-2 on-chip peripherals the game uses: the divider and DMA channel 0, which moves the words the
// 68K feeds through the DREQ FIFO.
#include <cstdint>
#include <cstdio>
#include <limits>

#include "machine/aot_sh2_bus.hpp"

namespace tolmo {

namespace {

constexpr std::uint32_t kChcrEnable = 1u;
constexpr std::uint32_t kChcrTransferEnd = 2u;
constexpr std::uint32_t kChcrSizeMask = 0xC00u;
constexpr std::uint32_t kChcrSizeWord = 0x400u;

void trace_line(const char* format, unsigned a, unsigned b = 0) {
    // The second argument is always passed; printf ignores it when the format uses only one.
    std::fprintf(stderr, format, a, b);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The offset is rounded down to its longword; unknown offsets return the caller's scratch none, so
// writes to them are discarded.
std::uint32_t& dmac_register(std::uint32_t offset, std::uint32_t& sar0, std::uint32_t& dar0, std::uint32_t& tcr0,
                             std::uint32_t& chcr0, std::uint32_t& dmaor, std::uint32_t& none) {
    switch (offset & ~3u) {
    case 0x80: return sar0;
    case 0x84: return dar0;
    case 0x88: return tcr0;
    case 0x8C: return chcr0;
    case 0xB0: return dmaor;
    default: return none;
    }
}

bool is_dmac_register(std::uint32_t offset) {
    const std::uint32_t base = offset & ~3u;
    return base == 0x80 || base == 0x84 || base == 0x88 || base == 0x8C || base == 0xB0;
}

}  // namespace

std::uint32_t Sh2SdramBus::read_peripheral(std::uint32_t address, Width width) {
    const std::uint32_t offset = address & 0xFFu;
    const unsigned p = current_processor & 1u;
    // Divider registers read only as longwords; 0x10/0x18 and 0x14/0x1C are aliases of each other.
    if (offset < 0x20) {
        if (width != Width::longword) return 0;
        switch (offset) {
        case 0x00: return dvsr[p];
        case 0x04: return dvdnt[p];
        case 0x08: return dvcr[p];
        case 0x0C: return vcrdiv[p];
        case 0x10:
        case 0x18: return dvdnth[p];
        case 0x14:
        case 0x1C: return dvdntl[p];
        default: return 0;
        }
    }
    if (offset >= 0x80 && offset < 0xB4) {
        const bool aligned = (offset & 3u) == 0;
        // A byte read of any byte of CHCR0 counts, while word and longword reads count only at
        // 0x8C itself.
        const bool reads_chcr0 = width == Width::byte ? (offset & ~3u) == 0x8C : offset == 0x8C;
        // Words that had to wait are moved before the program looks at the channel's state.
        if (reads_chcr0) service_queued_dreq();
        if (!is_dmac_register(offset)) return 0;
        std::uint32_t none = 0;
        const std::uint32_t reg = dmac_register(offset, sar0, dar0, tcr0, chcr0, dmaor, none);
        switch (width) {
        // Bytes are extracted big-endian: offset 0x8F gives shift 0, the lowest byte.
        case Width::byte: return (reg >> (8 * (3 - (offset & 3u)))) & 0xFFu;
        case Width::word: return aligned ? (reg & 0xFFFFu) : 0;
        case Width::longword: return aligned ? reg : 0;
        }
    }
    // Offsets outside the divider and DMA windows fall through to rom_at.
    const std::uint8_t* bytes = rom_at(address, static_cast<unsigned>(width));
    if (bytes == nullptr) return 0;
    return load_be(bytes, static_cast<unsigned>(width));
}

void Sh2SdramBus::write_peripheral(std::uint32_t address, std::uint32_t value, Width width) {
    const std::uint32_t offset = address & 0xFFu;
    if (offset < 0x20) {
        if (width == Width::longword) write_divider(offset, value);
        return;
    }
    // Writes outside the divider and DMA windows are ignored, as are non-longword divider writes.
    if (offset < 0x80 || offset >= 0xB4) return;
    std::uint32_t none = 0;
    std::uint32_t& reg = dmac_register(offset, sar0, dar0, tcr0, chcr0, dmaor, none);
    switch (width) {
    case Width::byte: {
        const unsigned shift = 8 * (3 - (offset & 3u));
        // A byte write replaces one big-endian lane and always services the queue.
        reg = (reg & ~(0xFFu << shift)) | ((value & 0xFFu) << shift);
        service_queued_dreq();
        return;
    }
    case Width::word:
        // Unaligned word and longword writes match none of these offsets and change nothing.
        if (offset == 0x80 || offset == 0x84 || offset == 0x88 || offset == 0xB0) {
            reg = (reg & 0xFFFF0000u) | (value & 0xFFFFu);
        } else if (offset == 0x8C) {
            chcr0 = value & 0xFFFFu;
        }
        // Only CHCR0 or DMAOR can make the channel ready, so only their writes drain queued words.
        if (offset == 0x8C || offset == 0xB0) service_queued_dreq();
        return;
    case Width::longword:
        if (offset == 0x80 || offset == 0x84 || offset == 0x88 || offset == 0xB0) {
            reg = value;
        } else if (offset == 0x8C) {
            chcr0 = value & 0xFFFFu;
        }
        if (offset == 0x8C || offset == 0xB0) service_queued_dreq();
        return;
    }
}

void Sh2SdramBus::write_divider(std::uint32_t offset, std::uint32_t value) {
    const unsigned p = current_processor & 1u;
    switch (offset) {
    case 0x00: dvsr[p] = value; return;
    case 0x08: dvcr[p] = value & 3u; return;
    case 0x0C: vcrdiv[p] = value; return;
    case 0x10:
    case 0x18: dvdnth[p] = value; return;
    // Writing DVDNT starts a 32/32 signed division; C++ truncation gives -7 / 2 = -3 with
    // remainder -1.
    case 0x04: {
        const auto dividend = static_cast<std::int32_t>(value);
        const auto divisor = static_cast<std::int32_t>(dvsr[p]);
        std::uint32_t quotient;
        std::uint32_t remainder = 0;
        if (divisor == 0) {
            // Division by zero saturates by the dividend's sign and sets DVCR bit 0; the remainder
            // is 0.
            quotient = dividend >= 0 ? 0x7FFFFFFFu : 0x80000000u;
            dvcr[p] |= 1u;
        } else if (dividend == std::numeric_limits<std::int32_t>::min() && divisor == -1) {
            quotient = 0x7FFFFFFFu;
            dvcr[p] |= 1u;
        } else {
            quotient = static_cast<std::uint32_t>(dividend / divisor);
            remainder = static_cast<std::uint32_t>(dividend % divisor);
            dvcr[p] &= ~1u;
        }
        dvdnt[p] = dvdntl[p] = quotient;
        dvdnth[p] = remainder;
        return;
    }
    case 0x14:
    case 0x1C: {
        // Writing DVDNTL divides the 64-bit value whose high word is DVDNTH.
        const auto dividend = static_cast<std::int64_t>((std::uint64_t{dvdnth[p]} << 32) | value);
        const std::int64_t divisor = static_cast<std::int32_t>(dvsr[p]);
        std::uint32_t quotient;
        std::uint32_t remainder = 0;
        bool overflow = true;
        if (divisor == 0) {
            quotient = dividend >= 0 ? 0x7FFFFFFFu : 0x80000000u;
        } else if (dividend == std::numeric_limits<std::int64_t>::min() && divisor == -1) {
            quotient = 0x7FFFFFFFu;
        } else {
            const std::int64_t q = dividend / divisor;
            if (q > std::numeric_limits<std::int32_t>::max() || q < std::numeric_limits<std::int32_t>::min()) {
                // A quotient outside int32 saturates by the true quotient's sign: DVDNTH 1, value
                // 0, DVSR 1 gives 2^32, so 0x7FFFFFFF with the overflow flag set.
                quotient = (dividend < 0) == (divisor < 0) ? 0x7FFFFFFFu : 0x80000000u;
            } else {
                quotient = static_cast<std::uint32_t>(static_cast<std::int32_t>(q));
                remainder = static_cast<std::uint32_t>(static_cast<std::int32_t>(dividend % divisor));
                overflow = false;
            }
        }
        if (overflow)
            dvcr[p] |= 1u;
        else
            dvcr[p] &= ~1u;
        dvdnt[p] = dvdntl[p] = quotient;
        dvdnth[p] = remainder;
        return;
    }
    default: return;
    }
}

bool Sh2SdramBus::dma_ready() const {
    // The channel is ready when the DREQ link exists and is enabled, DE is set and TE clear, DMAOR
    // bit 0 is set, the size is word and the destination mode is not 3.
    return dreq != nullptr && dreq->transfer_enabled() && (chcr0 & (kChcrEnable | kChcrTransferEnd)) == kChcrEnable &&
           (dmaor & 1u) != 0 && (chcr0 & kChcrSizeMask) == kChcrSizeWord && ((chcr0 >> 14) & 3u) != 3u;
}

bool Sh2SdramBus::dreq_fifo_sink(void* context, std::uint16_t word) {
    // false reports that the word was not taken because the channel is not ready.
    return context != nullptr && static_cast<Sh2SdramBus*>(context)->consume_dreq_word(word);
}

bool Sh2SdramBus::consume_dreq_word(std::uint16_t word) {
    if (!dma_ready()) return false;
    transfer_dreq_word(word);
    return true;
}

void Sh2SdramBus::service_queued_dreq() {
    // A transfer whose store reaches the DMA registers must not drain the same front word again.
    if (draining_dreq) return;
    draining_dreq = true;
    // The flag is reset on an exception too, so later calls can still drain.
    try {
        while (dreq != nullptr && !dreq->fifo.empty() && dma_ready()) {
            // The front word is popped only after its transfer returns, so a throwing transfer
            // leaves it queued.
            transfer_dreq_word(dreq->fifo.front());
            dreq->fifo.pop_front();
        }
    } catch (...) {
        draining_dreq = false;
        throw;
    }
    draining_dreq = false;
}

void Sh2SdramBus::transfer_dreq_word(std::uint16_t word) {
    write16(dar0, word, 0);
    // Destination mode 1 steps DAR0 up by 2 and mode 2 down by 2; other modes keep it fixed.
    switch ((chcr0 >> 14) & 3u) {
    case 1: dar0 += 2; break;
    case 2: dar0 -= 2; break;
    default: break;
    }
    std::uint32_t count = tcr0 & 0xFFFFFFu;
    // TCR0 uses 24 bits, and 0 counts as 2^24: a count of 0 becomes 0xFFFFFF after one word.
    if (count == 0) count = 0x1000000u;
    tcr0 = count - 1;

    // Each word also decrements the DREQ length register; consuming the last word keeps only the
    // low two bits of the control register.
    const std::uint16_t length = dreq->length();
    if (length != 0) {
        dreq->set_register16(MarsDreqLink::length_offset, static_cast<std::uint16_t>(length - 1));
        if (length == 1) {
            const bool trace = dreq_trace_enabled();
            const unsigned control = dreq->control_as_read();
            const auto kept = static_cast<std::uint8_t>(dreq->control() & 3u);
            if (trace) {
                trace_line("native-dreq-consume-before len=0x%x ctrl=0x%x", 1, control);
                trace_line("native-dreq-consume-zero ctrl-before=0x%x", control);
            }
            dreq->set_register16(MarsDreqLink::control_offset, kept);
            if (trace) trace_line("native-dreq-control value=0x%x", kept);
        }
    }
    // TE is set once the count reaches zero, which makes dma_ready false for further words.
    if (tcr0 == 0) chcr0 |= kChcrTransferEnd;
}

}  // namespace tolmo
