// The host side of the generated code's bus table: the callbacks through which recompiled code and
// the helper library reach a bus object, the record they share with their run loop, and the host
// register block of the 68K with its conversions to and from the interface structure.
//
// Generated code is compiled by TCC and its frames carry no unwind information, so no exception may
// ever leave a callback: each one catches everything, keeps the first exception of the run in the
// context record and returns (0 for a read). The run loop rethrows it once the generated function has
// returned and the registers have been written back.
#pragma once

#include <cstdint>
#include <exception>

#include "aot_runtime/qz_interface.h"

namespace tolmo {

// The 68K registers as the host keeps them between runs.
struct Native68kState {
    std::uint32_t d[8] = {};
    std::uint32_t a[8] = {};
    std::uint32_t pc = 0;
    std::uint32_t usp = 0;
    std::uint32_t ssp = 0;
    std::uint16_t sr = 0;
    bool stopped = false;
    std::uint64_t instruction_count = 0;
    std::uint64_t instruction_budget = 0;
};

}  // namespace tolmo

namespace tolmo::local_aot {

// One per run, on the run loop's stack; the bus table's `context` points to it.
template <class Bus>
struct BusCallbackContext {
    Bus* bus = nullptr;
    std::exception_ptr first_error;
    const std::uint32_t* pc_source = nullptr;  // the run's live processor `pc`
};

// The processor structure a run starts from.
QzCpu68k to_c_cpu(const Native68kState& state);
void from_c_cpu(const QzCpu68k& cpu, Native68kState& state);

namespace detail {

template <class Bus>
void keep_first_error(void* context) noexcept {
    auto* record = static_cast<BusCallbackContext<Bus>*>(context);
    if (!record->first_error) record->first_error = std::current_exception();
}

template <class Bus>
std::uint32_t access_pc(void* context) noexcept {
    const auto* record = static_cast<BusCallbackContext<Bus>*>(context);
    return record->pc_source != nullptr ? *record->pc_source : 0u;
}

}  // namespace detail

// Buses that attribute an access to the reading or writing instruction take its PC as a second
// (or third) argument; the others are called with the address (and value) alone.
template <class Bus>
std::uint8_t cb_read8(void* context, std::uint32_t address) noexcept {
    try {
        Bus& bus = *static_cast<BusCallbackContext<Bus>*>(context)->bus;
        if constexpr (requires { bus.read8(address, std::uint32_t{}); })
            return bus.read8(address, detail::access_pc<Bus>(context));
        else
            return bus.read8(address);
    } catch (...) {
        detail::keep_first_error<Bus>(context);
        return 0;
    }
}

template <class Bus>
std::uint16_t cb_read16(void* context, std::uint32_t address) noexcept {
    try {
        Bus& bus = *static_cast<BusCallbackContext<Bus>*>(context)->bus;
        return bus.read16(address);
    } catch (...) {
        detail::keep_first_error<Bus>(context);
        return 0;
    }
}

template <class Bus>
std::uint32_t cb_read32(void* context, std::uint32_t address) noexcept {
    try {
        Bus& bus = *static_cast<BusCallbackContext<Bus>*>(context)->bus;
        return bus.read32(address);
    } catch (...) {
        detail::keep_first_error<Bus>(context);
        return 0;
    }
}

template <class Bus>
void cb_write8(void* context, std::uint32_t address, std::uint8_t value) noexcept {
    try {
        Bus& bus = *static_cast<BusCallbackContext<Bus>*>(context)->bus;
        if constexpr (requires { bus.write8(address, value, std::uint32_t{}); })
            bus.write8(address, value, detail::access_pc<Bus>(context));
        else
            bus.write8(address, value);
    } catch (...) {
        detail::keep_first_error<Bus>(context);
    }
}

template <class Bus>
void cb_write16(void* context, std::uint32_t address, std::uint16_t value) noexcept {
    try {
        Bus& bus = *static_cast<BusCallbackContext<Bus>*>(context)->bus;
        if constexpr (requires { bus.write16(address, value, std::uint32_t{}); })
            bus.write16(address, value, detail::access_pc<Bus>(context));
        else
            bus.write16(address, value);
    } catch (...) {
        detail::keep_first_error<Bus>(context);
    }
}

template <class Bus>
void cb_write32(void* context, std::uint32_t address, std::uint32_t value) noexcept {
    try {
        Bus& bus = *static_cast<BusCallbackContext<Bus>*>(context)->bus;
        if constexpr (requires { bus.write32(address, value, std::uint32_t{}); })
            bus.write32(address, value, detail::access_pc<Bus>(context));
        else
            bus.write32(address, value);
    } catch (...) {
        detail::keep_first_error<Bus>(context);
    }
}

// Every access is allowed: the write gate and the executable-mapping probe of generated code never
// stop a function here, and the helper library's stack operations never fail through this query.
template <class Bus>
int cb_check_access(void* context, std::uint32_t address, std::uint32_t size, std::uint32_t flags) noexcept {
    (void)context;
    (void)address;
    (void)size;
    (void)flags;
    return QZ_BUS_ACCESS_WRITE;
}

// The bus table of one run over `record`.
template <class Bus>
QzBusApi make_bus_api(BusCallbackContext<Bus>& record) {
    QzBusApi api{};
    api.abi_version = QZ_ABI_VERSION;
    api.struct_size = QZ_BUS_API_SIZE;
    api.capabilities = QZ_BUS_CAPABILITY_CHECK_ACCESS;
    api.context = &record;
    api.read8 = &cb_read8<Bus>;
    api.read16 = &cb_read16<Bus>;
    api.read32 = &cb_read32<Bus>;
    api.write8 = &cb_write8<Bus>;
    api.write16 = &cb_write16<Bus>;
    api.write32 = &cb_write32<Bus>;
    api.check_access = &cb_check_access<Bus>;
    return api;
}

}  // namespace tolmo::local_aot
