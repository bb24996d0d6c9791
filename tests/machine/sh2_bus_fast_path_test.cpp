// The SH-2 callbacks answer SDRAM, on-chip and framebuffer accesses inline. Many random accesses of
// every width, through the callbacks on one bus and through the bus's full PC-carrying accesses on
// a twin, with the observation hooks, the framebuffer attachment, the bank select and the processor
// varied at random, must leave both buses with the same bytes, the same writer PCs, the same call
// records, the same hook events and the same errors, and return the same values.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/sh2_bus_callbacks.hpp"
#include "machine/aot_sh2_bus.hpp"
#include "machine/native_sh2_state.hpp"

namespace tolmo::local_aot {
namespace {

constexpr std::uint32_t kLoadSource = 0x1000;  // cartridge offset of the block loaded into SDRAM
constexpr std::uint32_t kLoadSize = 0x2000;

std::vector<std::uint8_t> cartridge() {
    std::vector<std::uint8_t> image(0x80000);
    std::mt19937 random(7);
    for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
    const auto put32 = [&image](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    };
    put32(0x3D4, kLoadSource);
    put32(0x3D8, 0);
    put32(0x3DC, kLoadSize);
    // A call-record prologue (STS.L PR,@-R15) at the start of the loaded block.
    image[kLoadSource] = 0x4F;
    image[kLoadSource + 1] = 0x22;
    return image;
}

// What the hooks saw, in order.
struct Events {
    std::vector<std::uint64_t> log;
};

void raster(void* context, const Native3dRasterWriteEvent& event) {
    static_cast<Events*>(context)->log.push_back(0x1000000000ull | std::uint64_t{event.address} << 8 | event.value);
}

void ring(void* context, std::uint32_t address, const std::uint8_t*, std::uint64_t, std::uint8_t, std::uint32_t,
          std::uint32_t, std::uint32_t, const Native3dBuilderVertexIdentity&, const std::uint8_t*, std::uint64_t) {
    static_cast<Events*>(context)->log.push_back(0x2000000000ull | address);
}

void preprojection(void* context, const Native3dPreprojectionEvent& event) {
    static_cast<Events*>(context)->log.push_back(0x3000000000ull | event.vertex_address);
}

void projection_result(void* context, const Native3dProjectionResultEvent& event) {
    static_cast<Events*>(context)->log.push_back(0x4000000000ull | event.output_record_address);
}

// One bus with what it is attached to.
struct Side {
    explicit Side(const std::vector<std::uint8_t>& image) {
        bus = std::make_unique<Sh2SdramBus>();
        bus->load_rom(image.data(), image.size());
        bus->live_state[0] = &master;
        bus->live_state[1] = &slave;
        shared.assign(Sh2SdramBus::kFramebufferStorageSize, 0);
    }
    std::unique_ptr<Sh2SdramBus> bus;
    NativeSh2State master;
    NativeSh2State slave;
    std::vector<std::uint8_t> shared;
    std::uint32_t select = 0;
    Events events;
    std::vector<std::string> errors;
};

struct Setting {
    bool ring = false;
    bool raster = false;
    bool preprojection = false;
    bool projection_result = false;
    bool shared = false;
    std::size_t shared_size = 0;
    bool select_attached = false;
    std::uint32_t select = 0;
    std::uint8_t processor = 0;
};

void apply(Side& side, const Setting& s) {
    Sh2SdramBus& bus = *side.bus;
    bus.ring_publication_hook = {s.ring ? &side.events : nullptr, s.ring ? &ring : nullptr};
    bus.raster_write_hook = {s.raster ? &side.events : nullptr, s.raster ? &raster : nullptr};
    bus.projection_hook_context = &side.events;
    bus.preprojection_function = s.preprojection ? &preprojection : nullptr;
    bus.projection_result_function = s.projection_result ? &projection_result : nullptr;
    bus.shared_framebuffer = s.shared ? side.shared.data() : nullptr;
    bus.shared_framebuffer_size = s.shared ? s.shared_size : 0;
    side.select = s.select;
    bus.framebuffer_select = s.select_attached ? &side.select : nullptr;
    bus.current_processor = s.processor;
}

std::uint32_t random_address(std::mt19937& random) {
    struct Window {
        std::uint32_t base;
        std::uint32_t size;
    };
    static constexpr std::array<Window, 9> windows = {{
        {0x06000000, 0x40000},  // SDRAM
        {0x26000000, 0x40000},  // its cache-through alias
        {0x04000000, 0x40000},  // framebuffer
        {0x24000000, 0x40000},
        {0xC0000000, 0x1000},    // on-chip
        {0x22000000, 0x400000},  // the cartridge's cache-through window
        {0x02000000, 0x40000},   // CFG SDRAM
        {0x00000000, 0x40000},
        {0x06040000, 0x10},  // just past SDRAM
    }};
    const Window& w = windows[random() % windows.size()];
    // Often the last bytes of the window, where accesses cross its end.
    const std::uint32_t offset = random() % 4 == 0 ? w.size - 1 - random() % 6 : random() % w.size;
    return w.base + offset;
}

std::uint32_t random_value(std::mt19937& random, const Side& side) {
    switch (random() % 6) {
    case 0: return 0;
    case 1: return 4;                                           // the ring publication's kind word
    case 2: return random() & 0x00FF00FFu;                      // zero bytes: transparent in the overwrite image
    case 3: return 0x06000000u + (random() % kLoadSize & ~1u);  // a return address into the loaded block
    case 4: return side.master.pr;
    default: return random();
    }
}

template <class Access>
void keep_error(Side& side, Access access) {
    try {
        access();
    } catch (const std::exception& error) {
        side.errors.push_back(error.what());
    }
}

void expect_same(const Side& fast, const Side& full, int step) {
    SCOPED_TRACE("after step " + std::to_string(step));
    const Sh2SdramBus& a = *fast.bus;
    const Sh2SdramBus& b = *full.bus;
    ASSERT_EQ(a.sdram, b.sdram);
    ASSERT_EQ(a.sdram_writer_pcs, b.sdram_writer_pcs);
    ASSERT_EQ(a.cfg_sdram, b.cfg_sdram);
    ASSERT_EQ(a.own_framebuffer, b.own_framebuffer);
    ASSERT_EQ(fast.shared, full.shared);
    for (int p = 0; p < 2; ++p)
        ASSERT_EQ(std::vector<std::uint8_t>(a.onchip[p], a.onchip[p] + Sh2SdramBus::kOnchipSize),
                  std::vector<std::uint8_t>(b.onchip[p], b.onchip[p] + Sh2SdramBus::kOnchipSize));
    ASSERT_EQ(a.call_record_count, b.call_record_count);
    ASSERT_EQ(a.last_call_record.return_address, b.last_call_record.return_address);
    ASSERT_EQ(a.onchip_byte_write_count, b.onchip_byte_write_count);
    ASSERT_EQ(fast.events.log, full.events.log);
    ASSERT_EQ(fast.errors, full.errors);
}

TEST(Sh2BusFastPath, CallbacksMatchTheFullAccessesOnRandomTraffic) {
    NativeSh2State::sdram_image_source_ref() = kLoadSource;
    const std::vector<std::uint8_t> image = cartridge();
    Side fast(image);
    Side full(image);

    QzCpuSh2 cpu{};
    BusCallbackContext<Sh2SdramBus> context;
    context.bus = fast.bus.get();
    context.pc_source = &cpu.pc;
    const QzBusApi api = make_bus_api(context);
    const auto rethrow_kept = [&context] {
        if (context.first_error) {
            const std::exception_ptr error = context.first_error;
            context.first_error = nullptr;
            std::rethrow_exception(error);
        }
    };

    std::mt19937 random(20261214);
    Setting setting;
    for (int step = 0; step < 200000; ++step) {
        if (step % 500 == 0) {
            setting.ring = random() % 3 == 0;
            setting.raster = random() % 3 == 0;
            setting.preprojection = random() % 4 == 0;
            setting.projection_result = random() % 4 == 0;
            setting.shared = random() % 2 == 0;
            setting.shared_size = random() % 3 == 0 ? 0x30000 : Sh2SdramBus::kFramebufferStorageSize;
            setting.select_attached = random() % 4 != 0;
            setting.select = random() % 2;
            setting.processor = random() % 2;
            apply(fast, setting);
            apply(full, setting);
            // The call-record test compares the written value with the live PR and R15.
            fast.master.pr = full.master.pr = 0x06000000u + (random() % kLoadSize & ~1u);
            fast.slave.pr = full.slave.pr = fast.master.pr;
        }
        const std::uint32_t address = random_address(random);
        const std::uint32_t value = random_value(random, full);
        // Writer and reader PCs: the loaded block's prologue, its neighbours, or elsewhere.
        const std::uint32_t pc = random() % 4 == 0 ? 0x06000000u + (random() % 8 & ~1u) : random() & 0x0603FFFEu;
        cpu.pc = pc;
        fast.master.r[15] = full.master.r[15] = address;
        fast.slave.r[15] = full.slave.r[15] = address;
        Sh2SdramBus& reference = *full.bus;
        switch (random() % 6) {
        case 0:
            api.write8(api.context, address, static_cast<std::uint8_t>(value));
            keep_error(fast, rethrow_kept);
            keep_error(full, [&] { reference.write8(address, static_cast<std::uint8_t>(value), pc); });
            break;
        case 1:
            api.write16(api.context, address, static_cast<std::uint16_t>(value));
            keep_error(fast, rethrow_kept);
            keep_error(full, [&] { reference.write16(address, static_cast<std::uint16_t>(value), pc); });
            break;
        case 2:
            api.write32(api.context, address, value);
            keep_error(fast, rethrow_kept);
            keep_error(full, [&] { reference.write32(address, value, pc); });
            break;
        case 3: {
            const std::uint8_t got = api.read8(api.context, address);
            keep_error(fast, rethrow_kept);
            std::uint8_t expected = 0;
            keep_error(full, [&] { expected = reference.read8_slow(address, pc); });
            ASSERT_EQ(got, expected) << std::hex << address;
            break;
        }
        case 4: {
            const std::uint16_t got = api.read16(api.context, address);
            keep_error(fast, rethrow_kept);
            std::uint16_t expected = 0;
            keep_error(full, [&] { expected = reference.read16_slow(address, pc); });
            ASSERT_EQ(got, expected) << std::hex << address;
            break;
        }
        default: {
            const std::uint32_t got = api.read32(api.context, address);
            keep_error(fast, rethrow_kept);
            std::uint32_t expected = 0;
            keep_error(full, [&] { expected = reference.read32_slow(address, pc); });
            ASSERT_EQ(got, expected) << std::hex << address;
            break;
        }
        }
        if (step % 997 == 0 || step == 199999) {
            ASSERT_NO_FATAL_FAILURE(expect_same(fast, full, step));
        }
    }
    // The traffic reached the paths it is meant to compare.
    EXPECT_GT(full.bus->call_record_count, 0u);
    EXPECT_FALSE(full.events.log.empty());
    EXPECT_FALSE(full.errors.empty());
    NativeSh2State::sdram_image_source_ref() = 0;
}

}  // namespace
}  // namespace tolmo::local_aot
