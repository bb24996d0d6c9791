// The 32X system registers as the SH-2 sees them: video registers with the framebuffer select and the
// auto fill, the palette, and the COMM words with the hooks that let the scene runtime run the
// slave's commands.
#include <stdexcept>

#include "machine/aot_sh2_bus.hpp"

namespace tolmo {

std::uint16_t* Sh2SdramBus::palette_words() {
    return shared_palette_words != 0 ? shared_palette : own_palette;
}

std::size_t Sh2SdramBus::palette_word_count() const {
    return shared_palette_words != 0 ? shared_palette_words : 256;
}

std::uint16_t* Sh2SdramBus::comm_words() {
    return comm != nullptr ? comm->words : own_comm.words;
}

void Sh2SdramBus::write_mars_video8(std::uint32_t offset, std::uint8_t value) {
    if (offset >= 0x100 && offset < 0x10C) {
        const std::uint32_t index = offset - 0x80;
        if (shared_video_registers_size != 0) {
            if (index < shared_video_registers_size) shared_video_registers[index] = value;
        } else {
            mars_registers[index] = value;
        }
        // The framebuffer swap takes effect at once.
        if (offset == 0x10B && framebuffer_select != nullptr) *framebuffer_select = value & 1u;
        return;
    }
    if (offset >= 0x200 && offset < 0x400) {
        const std::uint32_t index = (offset - 0x200) / 2;
        if (index >= palette_word_count()) return;
        std::uint16_t& word = palette_words()[index];
        word = (offset & 1u) ? static_cast<std::uint16_t>((word & 0xFF00u) | value)
                             : static_cast<std::uint16_t>((word & 0x00FFu) | (value << 8));
    }
}

std::uint8_t Sh2SdramBus::read_mars_video8(std::uint32_t offset) const {
    if (offset >= 0x100 && offset < 0x10C) {
        const std::uint32_t index = offset - 0x80;
        if (shared_video_registers_size != 0) {
            return index < shared_video_registers_size ? shared_video_registers[index] : 0;
        }
        return mars_registers[index];
    }
    if (offset >= 0x200 && offset < 0x400) {
        const std::uint32_t index = (offset - 0x200) / 2;
        if (index >= palette_word_count()) return 0;
        const std::uint16_t word = (shared_palette_words != 0 ? shared_palette : own_palette)[index];
        return static_cast<std::uint8_t>((offset & 1u) ? word : word >> 8);
    }
    return 0;
}

void Sh2SdramBus::mars_auto_fill() {
    ++auto_fill_count;
    // Length, start address and data words, as the video registers image holds them.
    std::uint8_t fill[6];
    for (std::uint32_t i = 0; i < 6; ++i) fill[i] = read_mars_video8(0x104 + i);
    const std::uint32_t length = load_be16(fill);
    std::uint16_t address = load_be16(fill + 2);
    const std::uint16_t data = load_be16(fill + 4);
    std::uint8_t* storage = framebuffer_storage();
    const std::size_t size = framebuffer_storage_size();
    const std::size_t bank = framebuffer_bank_offset();
    for (std::uint32_t i = 0; i <= length; ++i) {
        const std::size_t offset = bank + 2 * std::size_t{address};
        if (offset + 2 > size) throw std::out_of_range("MARS SH2 auto-fill crosses framebuffer");
        store_be16(storage + offset, data);
        // The fill stays on its 256-word line.
        address = static_cast<std::uint16_t>((address & 0xFF00u) | ((address + 1u) & 0xFFu));
    }
    // The address after the last word filled goes back into its register; the data word is written
    // back as it was.
    store_be16(fill + 2, address);
    for (std::uint32_t i = 2; i < 6; ++i) write_mars_video8(0x104 + i, fill[i]);
}

void Sh2SdramBus::call_hook(Sh2BusHook& hook) {
    if (hook.function == nullptr || hook.busy) return;
    hook.busy = true;
    try {
        hook.function(hook.context);
    } catch (...) {
        hook.busy = false;
        throw;
    }
    hook.busy = false;
}

void Sh2SdramBus::publish_slave_comm() {
    call_hook(slave_comm_request_hook);
}

void Sh2SdramBus::service_slave_comm() {
    if (comm != nullptr && comm->words[2] != 0) call_hook(slave_comm_service_hook);
}

void Sh2SdramBus::service_slave_comm_at_wait() {
    if (comm != nullptr && comm->words[2] != 0) call_hook(slave_comm_service_at_wait_hook);
}

void Sh2SdramBus::service_slave_comm_start() {
    if (current_processor == 0) call_hook(slave_command_start_hook);
}

void Sh2SdramBus::service_slave_render_at_wait() {
    if (current_processor == 0) call_hook(slave_render_at_wait_hook);
}

void Sh2SdramBus::service_comm2_read(std::uint32_t reader_pc) {
    // The slave's own polling loop gets the service that may run its next command there.
    if (slave_comm_wait_pc != 0 && reader_pc == slave_comm_wait_pc)
        service_slave_comm_at_wait();
    else
        service_slave_comm();
}

}  // namespace tolmo
