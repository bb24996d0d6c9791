// Numbers as bytes in a fixed order. The 68K and the SH-2 see memory big-endian, so guest memory,
// the cartridge image and the registers images hold big-endian values; the state, stream and dump
// files the program writes are little-endian. Every load and store of such a value goes through
// here, so that the byte order is spelt out once.
//
// Pointer forms: the caller guarantees that every byte of the value exists. They compile to one
// load or store and a byte swap, and fold to constants in constant expressions.
// Span forms (big-endian only): bounds-checked against the span. A value that does not lie wholly
// inside the span loads as 0, and a store that would not fit writes nothing and returns false. A
// caller that must refuse or report such an access checks the bounds itself and uses the pointer form.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace tolmo {

namespace byte_order_detail {

// Whether `width` bytes from `offset` lie inside `size` bytes, without overflowing on any offset.
constexpr bool fits(std::size_t size, std::size_t offset, std::size_t width) noexcept {
    return offset <= size && size - offset >= width;
}

constexpr std::uint16_t swap_unless_big(std::uint16_t value) noexcept {
    if constexpr (std::endian::native == std::endian::big) return value;
    return __builtin_bswap16(value);
}
constexpr std::uint32_t swap_unless_big(std::uint32_t value) noexcept {
    if constexpr (std::endian::native == std::endian::big) return value;
    return __builtin_bswap32(value);
}
constexpr std::uint64_t swap_unless_big(std::uint64_t value) noexcept {
    if constexpr (std::endian::native == std::endian::big) return value;
    return __builtin_bswap64(value);
}
template <typename T>
constexpr T swap_unless_little(T value) noexcept {
    if constexpr (std::endian::native == std::endian::little) return value;
    return swap_unless_big(value);
}

// Host-order image of the bytes; constant evaluation assembles it byte by byte instead.
template <typename T>
constexpr T load_raw(const std::uint8_t* bytes) noexcept {
    if (std::is_constant_evaluated()) {
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const std::size_t shift = std::endian::native == std::endian::little ? 8 * i : 8 * (sizeof(T) - 1 - i);
            value = static_cast<T>(value | static_cast<T>(T{bytes[i]} << shift));
        }
        return value;
    }
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

template <typename T>
constexpr void store_raw(std::uint8_t* bytes, T value) noexcept {
    if (std::is_constant_evaluated()) {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const std::size_t shift = std::endian::native == std::endian::little ? 8 * i : 8 * (sizeof(T) - 1 - i);
            bytes[i] = static_cast<std::uint8_t>(value >> shift);
        }
        return;
    }
    std::memcpy(bytes, &value, sizeof value);
}

}  // namespace byte_order_detail

// ---- Big-endian, pointer forms ----

constexpr std::uint16_t load_be16(const std::uint8_t* bytes) noexcept {
    return byte_order_detail::swap_unless_big(byte_order_detail::load_raw<std::uint16_t>(bytes));
}
constexpr std::uint32_t load_be32(const std::uint8_t* bytes) noexcept {
    return byte_order_detail::swap_unless_big(byte_order_detail::load_raw<std::uint32_t>(bytes));
}
constexpr std::uint64_t load_be64(const std::uint8_t* bytes) noexcept {
    return byte_order_detail::swap_unless_big(byte_order_detail::load_raw<std::uint64_t>(bytes));
}
// Two's-complement readings of the same bytes (sign-extended when widened).
constexpr std::int16_t load_be_s16(const std::uint8_t* bytes) noexcept {
    return static_cast<std::int16_t>(load_be16(bytes));
}
constexpr std::int32_t load_be_s32(const std::uint8_t* bytes) noexcept {
    return static_cast<std::int32_t>(load_be32(bytes));
}

// A signed value is stored through its two's-complement bits: store_be16(p, std::int16_t{-2}) writes FF FE.
constexpr void store_be16(std::uint8_t* bytes, std::uint16_t value) noexcept {
    byte_order_detail::store_raw(bytes, byte_order_detail::swap_unless_big(value));
}
constexpr void store_be32(std::uint8_t* bytes, std::uint32_t value) noexcept {
    byte_order_detail::store_raw(bytes, byte_order_detail::swap_unless_big(value));
}
constexpr void store_be64(std::uint8_t* bytes, std::uint64_t value) noexcept {
    byte_order_detail::store_raw(bytes, byte_order_detail::swap_unless_big(value));
}

// A bus access of `width` bytes (0 to 4): the first byte is the most significant. Widths 2 and 4 take
// the single-load forms above.
constexpr std::uint32_t load_be(const std::uint8_t* bytes, std::size_t width) noexcept {
    if (width == 2) return load_be16(bytes);
    if (width == 4) return load_be32(bytes);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[i];
    return value;
}
// Stores the low `width` bytes (0 to 4) of `value`, the most significant first.
constexpr void store_be(std::uint8_t* bytes, std::uint32_t value, std::size_t width) noexcept {
    if (width == 2) return store_be16(bytes, static_cast<std::uint16_t>(value));
    if (width == 4) return store_be32(bytes, value);
    for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// ---- Big-endian, bounds-checked span forms ----

constexpr std::uint16_t load_be16(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    return byte_order_detail::fits(bytes.size(), offset, 2) ? load_be16(bytes.data() + offset) : 0;
}
constexpr std::uint32_t load_be32(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    return byte_order_detail::fits(bytes.size(), offset, 4) ? load_be32(bytes.data() + offset) : 0;
}
constexpr std::int16_t load_be_s16(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    return static_cast<std::int16_t>(load_be16(bytes, offset));
}
constexpr std::int32_t load_be_s32(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    return static_cast<std::int32_t>(load_be32(bytes, offset));
}
constexpr bool store_be16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) noexcept {
    if (!byte_order_detail::fits(bytes.size(), offset, 2)) return false;
    store_be16(bytes.data() + offset, value);
    return true;
}
constexpr bool store_be32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) noexcept {
    if (!byte_order_detail::fits(bytes.size(), offset, 4)) return false;
    store_be32(bytes.data() + offset, value);
    return true;
}

// ---- Little-endian, pointer forms ----

constexpr std::uint16_t load_le16(const std::uint8_t* bytes) noexcept {
    return byte_order_detail::swap_unless_little(byte_order_detail::load_raw<std::uint16_t>(bytes));
}
constexpr std::uint32_t load_le32(const std::uint8_t* bytes) noexcept {
    return byte_order_detail::swap_unless_little(byte_order_detail::load_raw<std::uint32_t>(bytes));
}
constexpr std::uint64_t load_le64(const std::uint8_t* bytes) noexcept {
    return byte_order_detail::swap_unless_little(byte_order_detail::load_raw<std::uint64_t>(bytes));
}
constexpr void store_le16(std::uint8_t* bytes, std::uint16_t value) noexcept {
    byte_order_detail::store_raw(bytes, byte_order_detail::swap_unless_little(value));
}
constexpr void store_le32(std::uint8_t* bytes, std::uint32_t value) noexcept {
    byte_order_detail::store_raw(bytes, byte_order_detail::swap_unless_little(value));
}
constexpr void store_le64(std::uint8_t* bytes, std::uint64_t value) noexcept {
    byte_order_detail::store_raw(bytes, byte_order_detail::swap_unless_little(value));
}

}  // namespace tolmo
