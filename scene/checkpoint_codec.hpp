#pragma once

// The bytes of a visual checkpoint: how one value, a fixed-size record and each kind of block
// `persist_visual_checkpoint` hands out (scene/native_visual_checkpoint.hpp) become file bytes and
// back. `CheckpointWriter` writes the blocks as a visit reaches them; `CheckpointReader` reads and
// checks them, staging every assignment until `commit`, so a refused file changes nothing.
//
// Multi-byte values are as the host (little-endian) holds them, guest memory images as the guest
// holds them. Values go in and out one at a time, never as raw structure bytes: padding stays zero in
// the file and a flag byte read back becomes a proper bool.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <istream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "scene/native_visual_checkpoint.hpp"

namespace tolmo {

class NativeMainLoop;
class RomImage;
class RuntimeState;

inline constexpr const char* kCheckpointWriteFailed = "visual checkpoint write failed";
inline constexpr const char* kCheckpointArrayWriteFailed = "visual checkpoint array write failed";
inline constexpr const char* kCheckpointVectorWriteFailed = "visual checkpoint vector write failed";
inline constexpr const char* kCheckpointTruncated = "visual checkpoint is truncated";
inline constexpr const char* kCheckpointArrayTruncated = "visual checkpoint array is truncated";
inline constexpr const char* kCheckpointVectorTruncated = "visual checkpoint vector is truncated";
inline constexpr const char* kCheckpointVectorSizeInvalid = "visual checkpoint vector size is invalid";

// Writes a vector block: the u64 byte count, then the bytes. Throws std::runtime_error with
// "visual checkpoint write failed" when the count cannot be written and "visual checkpoint vector
// write failed" when the bytes cannot.
void checkpoint_write_vector(std::ostream& out, const std::vector<std::uint8_t>& bytes);

// Reads a vector block whose count may be at most `max_count`. Throws std::runtime_error with
// "visual checkpoint is truncated" for a short count, "visual checkpoint vector size is invalid" for a
// count over the limit and "visual checkpoint vector is truncated" for short data.
std::vector<std::uint8_t> checkpoint_read_vector(std::istream& in, std::uint64_t max_count);

namespace checkpoint_codec_detail {

// Integers and arrays of them, bool-free, are their host bytes.
template <class T>
struct HostBytes : std::bool_constant<std::is_integral_v<T> && !std::is_same_v<T, bool>> {};
template <class T, std::size_t N>
struct HostBytes<T[N]> : HostBytes<T> {};
template <class T, std::size_t N>
struct HostBytes<std::array<T, N>> : HostBytes<T> {};

template <class T>
void encode(std::uint8_t* at, const T& value) {
    if constexpr (HostBytes<T>::value) {
        std::memcpy(at, &value, sizeof value);
    } else if constexpr (std::is_same_v<T, bool>) {
        *at = value ? 1 : 0;
    } else {  // an array of flags
        for (std::size_t i = 0; i < std::size(value); ++i) encode(at + i * sizeof value[0], value[i]);
    }
}

template <class T>
void decode(const std::uint8_t* at, T& value) {
    if constexpr (HostBytes<T>::value) {
        std::memcpy(&value, at, sizeof value);
    } else if constexpr (std::is_same_v<T, bool>) {
        value = *at != 0;
    } else {
        for (std::size_t i = 0; i < std::size(value); ++i) decode(at + i * sizeof value[0], value[i]);
    }
}

// A value as the file holds it: the member's own type unless the visit names a narrower one. The box
// makes a C array a value that can be copied and staged.
template <class File, class Member>
struct FileValue {
    std::conditional_t<std::is_void_v<File>, std::remove_const_t<Member>, File> value{};
};

template <class File, class Member>
FileValue<File, Member> file_value(const Member& member) {
    FileValue<File, Member> box;
    if constexpr (std::is_array_v<Member>)
        std::memcpy(&box.value, &member, sizeof member);
    else
        box.value = static_cast<decltype(box.value)>(member);
    return box;
}

template <class Member, class T>
void assign(Member& member, const T& value) {
    if constexpr (std::is_array_v<Member>)
        std::memcpy(&member, &value, sizeof member);
    else
        member = static_cast<Member>(value);
}

inline void check_in_record(std::size_t offset, std::size_t size, std::size_t record) {
    if (offset + size > record) throw std::logic_error("visual checkpoint field lies outside its record");
}

}  // namespace checkpoint_codec_detail

// A record image that fields are read from.
struct CheckpointRecordDecoder {
    const std::uint8_t* image;
    std::size_t size;
    template <class File, class Member>
    checkpoint_codec_detail::FileValue<File, Member> read(std::size_t offset) const {
        checkpoint_codec_detail::FileValue<File, Member> box;
        checkpoint_codec_detail::check_in_record(offset, sizeof box.value, size);
        checkpoint_codec_detail::decode(image + offset, box.value);
        return box;
    }
    template <class File = void, class Member>
    void field(std::size_t offset, Member& member) const {
        checkpoint_codec_detail::assign(member, read<File, Member>(offset).value);
    }
};

// Writes each block as a visit reaches it. Every failure throws std::runtime_error.
class CheckpointWriter {
public:
    explicit CheckpointWriter(std::ostream& file) : file_(file) {}

    void bytes(const void* data, std::size_t size, const char* message);
    template <class T>
    void value(const T& member, const char* message = kCheckpointWriteFailed) {
        std::vector<std::uint8_t> image(sizeof member);
        checkpoint_codec_detail::encode(image.data(), member);
        bytes(image.data(), image.size(), message);
    }

    void state(const RuntimeState& state);
    template <class Fields>
    void record(std::size_t size, Fields&& fields) {
        record_.assign(size, 0);
        fields();
        bytes(record_.data(), size, kCheckpointWriteFailed);
    }
    template <class File = void, class Member>
    void field(std::size_t offset, const Member& member) {
        const auto box = checkpoint_codec_detail::file_value<File>(member);
        checkpoint_codec_detail::check_in_record(offset, sizeof box.value, record_.size());
        checkpoint_codec_detail::encode(record_.data() + offset, box.value);
    }
    template <class T>
    void image(const T& member) {
        value(member, kCheckpointWriteFailed);
    }
    template <class T>
    void array(const T& member) {
        value(member, kCheckpointArrayWriteFailed);
    }
    template <class Item, std::size_t N, class Member>
    void array(const Item (&items)[N], Member Item::*member) {
        std::array<Member, N> values{};
        for (std::size_t i = 0; i < N; ++i) values[i] = items[i].*member;
        array(values);
    }
    void vector(const std::vector<std::uint8_t>& member, std::uint64_t, std::size_t);
    template <class T>
    void counted(const std::vector<T>& member, std::uint64_t, std::size_t) {
        static_assert(checkpoint_codec_detail::HostBytes<T>::value);
        value(static_cast<std::uint64_t>(member.size()));
        bytes(member.data(), member.size() * sizeof(T), kCheckpointVectorWriteFailed);
    }
    template <class Fifo>
    void fifo(const Fifo& member, std::size_t) {
        value(static_cast<std::uint32_t>(member.size()));
        for (const auto word : member) value(word);
    }
    void scheduler(const NativeMainLoop& main_loop);
    void processor(std::uint8_t member) { value(member); }
    template <class Map, class Entry>
    void identities(const Map& map, Entry&& entry) {
        std::vector<std::uint32_t> keys;
        keys.reserve(map.size());
        for (const auto& item : map) keys.push_back(item.first);
        std::sort(keys.begin(), keys.end());
        value(static_cast<std::uint32_t>(keys.size()));
        for (const std::uint32_t key : keys) {
            record(kIdentityEntrySize, [&] {
                field(0, key);
                entry(*this, map.at(key));
            });
        }
    }

private:
    std::ostream& file_;
    std::vector<std::uint8_t> record_;
};

// Reads the blocks and stages every assignment; `commit` makes them all, once the whole file is good.
// Every refusal throws std::runtime_error before anything is assigned. `rom` checks the run-time
// state's cartridge image; a reader of the header alone needs none.
class CheckpointReader {
public:
    CheckpointReader(std::istream& file, const RomImage* rom) : file_(file), rom_(rom) {}

    void bytes(void* data, std::size_t size, const char* message);
    template <class T>
    T value(const char* message = kCheckpointTruncated) {
        checkpoint_codec_detail::FileValue<void, T> box;
        std::vector<std::uint8_t> image(sizeof box.value);
        bytes(image.data(), image.size(), message);
        checkpoint_codec_detail::decode(image.data(), box.value);
        return box.value;
    }
    bool at_end();

    void state(RuntimeState& member);
    template <class Fields>
    void record(std::size_t size, Fields&& fields) {
        record_.resize(size);
        bytes(record_.data(), size, kCheckpointTruncated);
        fields();
    }
    template <class File = void, class Member>
    void field(std::size_t offset, Member& member) {
        const auto staged = CheckpointRecordDecoder{record_.data(), record_.size()}.read<File, Member>(offset);
        commits_.push_back([&member, staged] { checkpoint_codec_detail::assign(member, staged.value); });
    }
    template <class T>
    void value(T& member) {
        later(member, value<T>());
    }
    template <class T>
    void image(T& member) {
        staged_values(member, kCheckpointTruncated);
    }
    template <class T>
    void array(T& member) {
        staged_values(member, kCheckpointArrayTruncated);
    }
    template <class Item, std::size_t N, class Member>
    void array(Item (&items)[N], Member Item::*member) {
        const auto staged = value<std::array<Member, N>>(kCheckpointArrayTruncated);
        commits_.push_back([&items, member, staged] {
            for (std::size_t i = 0; i < N; ++i) items[i].*member = staged[i];
        });
    }
    void vector(std::vector<std::uint8_t>& member, std::uint64_t limit, std::size_t window);
    template <class T>
    void counted(std::vector<T>& member, std::uint64_t limit, std::size_t window) {
        static_assert(checkpoint_codec_detail::HostBytes<T>::value);
        const auto count = value<std::uint64_t>();
        if (count > limit) throw std::runtime_error(kCheckpointVectorSizeInvalid);
        std::vector<T> staged(static_cast<std::size_t>(count));
        bytes(staged.data(), staged.size() * sizeof(T), kCheckpointVectorTruncated);
        grow_to(staged, window);
        later(member, std::move(staged));
    }
    template <class Fifo>
    void fifo(Fifo& member, std::size_t capacity) {
        const auto count = value<std::uint32_t>();
        if (count > capacity) throw std::runtime_error("visual checkpoint DREQ FIFO is invalid");
        Fifo staged;
        for (std::uint32_t i = 0; i < count; ++i) staged.push_back(value<typename Fifo::value_type>());
        later(member, std::move(staged));
    }
    void scheduler(NativeMainLoop& main_loop);
    // The bus indexes its per-CPU tables with this byte: anything but 0 is the slave.
    void processor(std::uint8_t& member) {
        later(member, static_cast<std::uint8_t>(value<std::uint8_t>() != 0 ? 1 : 0));
    }
    // Of two entries with one key the first stays.
    template <class Map, class Entry>
    void identities(Map& map, Entry&& entry) {
        const auto count = value<std::uint32_t>();
        if (count > kIdentityLimit) throw std::runtime_error("visual checkpoint provenance count is invalid");
        Map staged;
        std::array<std::uint8_t, kIdentityEntrySize> image{};
        const CheckpointRecordDecoder decoder{image.data(), image.size()};
        for (std::uint32_t i = 0; i < count; ++i) {
            bytes(image.data(), image.size(), kCheckpointTruncated);
            std::uint32_t key = 0;
            decoder.field(0, key);
            typename Map::mapped_type identity;
            entry(decoder, identity);
            staged.emplace(key, identity);
        }
        later(map, std::move(staged));
    }

    // Nothing in here can fail: every value has been read and checked.
    void commit();

private:
    template <class T>
    static void grow_to(std::vector<T>& v, std::size_t size) {
        if (v.size() < size) v.resize(size, T{});
    }
    template <class T>
    void staged_values(T& member, const char* message) {
        checkpoint_codec_detail::FileValue<void, T> staged;
        std::vector<std::uint8_t> image(sizeof member);
        bytes(image.data(), image.size(), message);
        checkpoint_codec_detail::decode(image.data(), staged.value);
        commits_.push_back([&member, staged] { checkpoint_codec_detail::assign(member, staged.value); });
    }
    template <class T, class Staged>
    void later(T& member, Staged&& staged) {
        commits_.push_back([&member, value = T(std::forward<Staged>(staged))]() mutable { member = std::move(value); });
    }

    std::istream& file_;
    const RomImage* rom_;
    std::vector<std::uint8_t> record_;
    std::vector<std::function<void()>> commits_;
};

}  // namespace tolmo
