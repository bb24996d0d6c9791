// The visual checkpoint file: the five header blocks, then the blocks `persist_visual_checkpoint`
// declares, multi-byte values as the host (little-endian) holds them, guest memory images as the guest
// holds them.
//
// A load reads and checks the whole file first, staging every value it will assign, and changes the
// runtime only once all of it is good, so a refused file leaves the running machine exactly as it was.
// A save writes a temporary file beside the target and renames it over the target only when every
// byte is on disk, so a failed save never costs the checkpoint that was there before.
#include "scene/native_visual_checkpoint.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "base/rom_image.hpp"
#include "scene/native_retail_scene.hpp"

namespace tolmo {

namespace {

// Recorded in the header: only a build of the same CPU state structures reads a checkpoint back.
constexpr std::uint32_t k68kStateSize = k68kStateImageSize;
constexpr std::uint32_t kSh2StateSize = kSh2StateImageSize;
static_assert(sizeof(Native68kState) == k68kStateSize);
static_assert(sizeof(NativeSh2State) == kSh2StateSize);
static_assert(sizeof(Native3dBuilderVertexIdentity) == kIdentityImageSize);

constexpr const char* kWriteFailed = "visual checkpoint write failed";
constexpr const char* kArrayWriteFailed = "visual checkpoint array write failed";
constexpr const char* kVectorWriteFailed = "visual checkpoint vector write failed";
constexpr const char* kTruncated = "visual checkpoint is truncated";
constexpr const char* kArrayTruncated = "visual checkpoint array is truncated";
constexpr const char* kVectorTruncated = "visual checkpoint vector is truncated";
constexpr const char* kVectorSizeInvalid = "visual checkpoint vector size is invalid";

// ---- Values as file bytes ----
// Values go in and out one at a time, never as raw structure bytes: padding stays zero in the file
// and a flag byte read back becomes a proper bool. Integers and arrays of them, bool-free, are their
// host bytes.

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

void check_in_record(std::size_t offset, std::size_t size, std::size_t record) {
    if (offset + size > record) throw std::logic_error("visual checkpoint field lies outside its record");
}

// A record image that fields are read from.
struct ImageDecoder {
    const std::uint8_t* image;
    std::size_t size;
    template <class File, class Member>
    FileValue<File, Member> read(std::size_t offset) const {
        FileValue<File, Member> box;
        check_in_record(offset, sizeof box.value, size);
        decode(image + offset, box.value);
        return box;
    }
    template <class File = void, class Member>
    void field(std::size_t offset, Member& member) const {
        assign(member, read<File, Member>(offset).value);
    }
};

// ---- Save ----

class CheckpointWriter {
public:
    explicit CheckpointWriter(std::ostream& file) : file_(file) {}

    void bytes(const void* data, std::size_t size, const char* message) {
        file_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!file_) throw std::runtime_error(message);
    }
    template <class T>
    void value(const T& member, const char* message = kWriteFailed) {
        std::vector<std::uint8_t> image(sizeof member);
        encode(image.data(), member);
        bytes(image.data(), image.size(), message);
    }

    void state(const RuntimeState& state) { checkpoint_write_vector(file_, state.serialize()); }
    template <class Fields>
    void record(std::size_t size, Fields&& fields) {
        record_.assign(size, 0);
        fields();
        bytes(record_.data(), size, kWriteFailed);
    }
    template <class File = void, class Member>
    void field(std::size_t offset, const Member& member) {
        const auto box = file_value<File>(member);
        check_in_record(offset, sizeof box.value, record_.size());
        encode(record_.data() + offset, box.value);
    }
    template <class T>
    void image(const T& member) {
        value(member, kWriteFailed);
    }
    template <class T>
    void array(const T& member) {
        value(member, kArrayWriteFailed);
    }
    template <class Item, std::size_t N, class Member>
    void array(const Item (&items)[N], Member Item::*member) {
        std::array<Member, N> values{};
        for (std::size_t i = 0; i < N; ++i) values[i] = items[i].*member;
        array(values);
    }
    void vector(const std::vector<std::uint8_t>& member, std::uint64_t, std::size_t) {
        checkpoint_write_vector(file_, member);
    }
    template <class T>
    void counted(const std::vector<T>& member, std::uint64_t, std::size_t) {
        static_assert(HostBytes<T>::value);
        value(static_cast<std::uint64_t>(member.size()));
        bytes(member.data(), member.size() * sizeof(T), kVectorWriteFailed);
    }
    template <class Fifo>
    void fifo(const Fifo& member, std::size_t) {
        value(static_cast<std::uint32_t>(member.size()));
        for (const auto word : member) value(word);
    }
    void scheduler(const NativeMainLoop& main_loop) {
        value(main_loop.scheduler().handler);
        value(main_loop.scheduler().command);
    }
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

// ---- Load ----

// Reads the blocks and stages every assignment; `commit` makes them all, once the whole file is good.
class CheckpointReader {
public:
    CheckpointReader(std::istream& file, const RomImage* rom) : file_(file), rom_(rom) {}

    void bytes(void* data, std::size_t size, const char* message) {
        file_.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
        if (static_cast<std::size_t>(file_.gcount()) != size) throw std::runtime_error(message);
    }
    template <class T>
    T value(const char* message = kTruncated) {
        FileValue<void, T> box;
        std::vector<std::uint8_t> image(sizeof box.value);
        bytes(image.data(), image.size(), message);
        decode(image.data(), box.value);
        return box.value;
    }
    bool at_end() { return file_.peek() == std::char_traits<char>::eof(); }

    void state(RuntimeState& member) {
        RuntimeState staged = RuntimeState::deserialize(checkpoint_read_vector(file_, kStateImageLimit));
        // A checkpoint of another cartridge image is refused before anything else is read.
        rom_->require_source_rom(staged.source_rom_sha256_hex());
        later(member, std::move(staged));
    }
    template <class Fields>
    void record(std::size_t size, Fields&& fields) {
        record_.resize(size);
        bytes(record_.data(), size, kTruncated);
        fields();
    }
    template <class File = void, class Member>
    void field(std::size_t offset, Member& member) {
        const auto staged = ImageDecoder{record_.data(), record_.size()}.read<File, Member>(offset);
        commits_.push_back([&member, staged] { assign(member, staged.value); });
    }
    template <class T>
    void value(T& member) {
        later(member, value<T>());
    }
    template <class T>
    void image(T& member) {
        staged_values(member, kTruncated);
    }
    template <class T>
    void array(T& member) {
        staged_values(member, kArrayTruncated);
    }
    template <class Item, std::size_t N, class Member>
    void array(Item (&items)[N], Member Item::*member) {
        const auto staged = value<std::array<Member, N>>(kArrayTruncated);
        commits_.push_back([&items, member, staged] {
            for (std::size_t i = 0; i < N; ++i) items[i].*member = staged[i];
        });
    }
    void vector(std::vector<std::uint8_t>& member, std::uint64_t limit, std::size_t window) {
        std::vector<std::uint8_t> staged = checkpoint_read_vector(file_, limit);
        grow_to(staged, window);
        later(member, std::move(staged));
    }
    template <class T>
    void counted(std::vector<T>& member, std::uint64_t limit, std::size_t window) {
        static_assert(HostBytes<T>::value);
        const auto count = value<std::uint64_t>();
        if (count > limit) throw std::runtime_error(kVectorSizeInvalid);
        std::vector<T> staged(static_cast<std::size_t>(count));
        bytes(staged.data(), staged.size() * sizeof(T), kVectorTruncated);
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
    void scheduler(NativeMainLoop& main_loop) {
        const auto handler = value<std::uint32_t>();
        const auto command = value<std::uint16_t>();
        // Checked as the scheduler's patch checks them.
        Scheduler68k{}.patch(handler, command);
        commits_.push_back([&main_loop, handler, command] { main_loop.patch(handler, command); });
    }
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
        const ImageDecoder decoder{image.data(), image.size()};
        for (std::uint32_t i = 0; i < count; ++i) {
            bytes(image.data(), image.size(), kTruncated);
            std::uint32_t key = 0;
            decoder.field(0, key);
            typename Map::mapped_type identity;
            entry(decoder, identity);
            staged.emplace(key, identity);
        }
        later(map, std::move(staged));
    }

    // Nothing in here can fail: every value has been read and checked.
    void commit() {
        for (auto& assignment : commits_) assignment();
    }

private:
    template <class T>
    static void grow_to(std::vector<T>& v, std::size_t size) {
        if (v.size() < size) v.resize(size, T{});
    }
    template <class T>
    void staged_values(T& member, const char* message) {
        FileValue<void, T> staged;
        std::vector<std::uint8_t> image(sizeof member);
        bytes(image.data(), image.size(), message);
        decode(image.data(), staged.value);
        commits_.push_back([&member, staged] { assign(member, staged.value); });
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

// Blocks 1 to 5: returns the frame tag.
std::uint32_t read_checkpoint_header(std::istream& file) {
    CheckpointReader in(file, nullptr);
    char magic[sizeof kVisualCheckpointMagic] = {};
    file.read(magic, sizeof magic);
    if (file.gcount() != static_cast<std::streamsize>(sizeof magic) ||
        std::memcmp(magic, kVisualCheckpointMagic, sizeof magic) != 0)
        throw std::runtime_error("visual checkpoint magic mismatch");
    if (in.value<std::uint32_t>() != kVisualCheckpointVersion)
        throw std::runtime_error("unsupported visual checkpoint version");
    const auto frame_tag = in.value<std::uint32_t>();
    const auto m68k_size = in.value<std::uint32_t>();
    const auto sh2_size = in.value<std::uint32_t>();
    if (m68k_size != k68kStateSize || sh2_size != kSh2StateSize)
        throw std::runtime_error("visual checkpoint CPU ABI mismatch");
    return frame_tag;
}

}  // namespace

// ---- Vector blocks ----

void checkpoint_write_vector(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
    CheckpointWriter writer(out);
    writer.value(static_cast<std::uint64_t>(bytes.size()));
    writer.bytes(bytes.data(), bytes.size(), kVectorWriteFailed);
}

std::vector<std::uint8_t> checkpoint_read_vector(std::istream& in, std::uint64_t max_count) {
    CheckpointReader reader(in, nullptr);
    const auto count = reader.value<std::uint64_t>();
    if (count > max_count) throw std::runtime_error(kVectorSizeInvalid);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    reader.bytes(bytes.data(), bytes.size(), kVectorTruncated);
    return bytes;
}

void NativeRetailSceneRuntime::save_diagnostic_visual_checkpoint(const std::string& path,
                                                                 std::uint32_t frame_tag) const {
    const std::string temporary = path + ".tmp";
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot create visual checkpoint: " + path);

    try {
        // Blocks 1 to 5; the magic and the version are checked together.
        CheckpointWriter writer(file);
        file.write(kVisualCheckpointMagic, sizeof kVisualCheckpointMagic);
        writer.value(kVisualCheckpointVersion);
        writer.value(frame_tag);
        writer.value(k68kStateSize);
        writer.value(kSh2StateSize);
        persist_visual_checkpoint(writer, *this);

        // Everything must reach the disk before the new file may replace the old one.
        file.flush();
        if (!file) throw std::runtime_error(kWriteFailed);
        file.close();
        if (!file) throw std::runtime_error(kWriteFailed);
        if (std::rename(temporary.c_str(), path.c_str()) != 0)
            throw std::runtime_error("cannot create visual checkpoint: " + path);
    } catch (...) {
        if (file.is_open()) file.close();
        std::remove(temporary.c_str());
        throw;
    }
}

std::uint32_t NativeRetailSceneRuntime::load_diagnostic_visual_checkpoint(const std::string& path) {
    // A folder opens for reading here but holds no bytes to read; it cannot be a checkpoint file.
    std::error_code kind_error;
    const bool folder = std::filesystem::is_directory(path, kind_error);
    std::ifstream file;
    if (!folder) file.open(path, std::ios::binary);
    if (folder || !file) throw std::runtime_error("cannot open visual checkpoint: " + path);

    const std::uint32_t frame_tag = read_checkpoint_header(file);
    CheckpointReader reader(file, rom_image);
    persist_visual_checkpoint(reader, *this);
    if (!reader.at_end()) throw std::runtime_error("visual checkpoint has unexpected trailing data");
    file.close();

    // ---- Everything is good: the machine takes the checkpoint's state. Nothing below can fail. ----
    // The video state has changed, so its revision moves on from the old one rather than starting over.
    const std::uint64_t video_revision = state.video_revision;
    reader.commit();
    state.video_revision = video_revision + 1;
    start_over_after_checkpoint_load();
    return frame_tag;
}

}  // namespace tolmo
