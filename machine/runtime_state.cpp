/*
 * Implements RuntimeState's Work RAM accessors and its state file. Work RAM accesses reduce the
 * address to 24 bits, index the 64 KiB array from $FF0000, and check where words and longs end.
 * One template, persist_payload, lists the payload fields in order. PayloadWriter drives it to
 * build the canonical payload and PayloadReader drives it to restore one, so the two directions
 * share one field order. serialize wraps the payload in a 128-byte header with sizes, the payload
 * digest, the ROM digest and the header's own digest; deserialize checks all of these before it
 * reads any field.
 */
#include "machine/runtime_state.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/byte_order.hpp"
#include "base/rom_image.hpp"
#include "base/sha256.hpp"

namespace tolmo {
namespace {

// Only the low 24 bits select Work RAM, so $00FF1234 and $12FF1234 reach the same byte.
constexpr std::uint32_t kAddressMask = 0xFFFFFFu;
constexpr std::uint32_t kFormatVersion = 1;
constexpr char kMagic[8] = {'T', 'O', 'L', 'M', 'O', 'S', 'T', '\0'};
// The highest RuntimeScene value (race); a loaded scene above it is refused.
constexpr std::uint32_t kMaxScene = 5;

// Example: $FF1234 gives index 0x1234 and $FE0000 throws. No upper check is needed, because a
// 24-bit value of at least $FF0000 gives an index of at most 0xFFFF.
std::size_t work_index(std::uint32_t address) {
    const std::uint32_t reduced = address & kAddressMask;
    if (reduced < RuntimeState::kWorkRamBase) {
        throw std::out_of_range("runtime Work RAM address is below $FF0000");
    }
    return reduced - RuntimeState::kWorkRamBase;
}

std::size_t work_word_index(std::uint32_t address) {
    const std::size_t index = work_index(address);
    // A word needs index + 1 inside the array: $FFFFFE (index 0xFFFE) passes, and $FFFFFF (index
    // 0xFFFF) throws.
    if (index + 1 >= RuntimeState::kWorkRamSize) {
        throw std::out_of_range("runtime Work RAM access crosses $FFFFFF");
    }
    return index;
}

// The canonical payload, in file order: the scalars little-endian at their own widths, the byte images
// as held, the word arrays little-endian.
template <class Io, class State>
void persist_payload(Io& io, State& s) {
    // The fields sum to kPayloadSize = 394120: 40 bytes of scalars, 65536 of Work RAM, 65536 of
    // VRAM, 262144 of framebuffers and 864 of word arrays (432 words). Any change to this list
    // changes that total, which both canonical_payload and deserialize check.
    io.number(s.tick);
    io.scene(s.scene);
    io.number(s.scene_tick);
    io.number(s.input);
    io.number(s.previous_input);
    io.number(s.boot_marker);
    io.number(s.scheduler_phase);
    io.number(s.framebuffer_select);
    io.number(s.scheduler_latch);
    io.bytes(s.work_ram);
    io.words(s.reserved_words16);
    io.words(s.md_vdp_registers);
    io.words(s.reserved_words32);
    io.bytes(s.vram);
    io.words(s.md_cram);
    io.words(s.md_vsram);
    io.words(s.mars_cram);
    io.bytes(s.framebuffers);
}

class PayloadWriter {
public:
    explicit PayloadWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    template <class T>
    void number(T value) {
        // The low bytes of the value's eight-byte little-endian image.
        std::uint8_t image[8];
        // The value is widened to 64 bits and only the first sizeof(T) bytes are kept, so a
        // uint16_t 0x1234 is written as 34 12.
        store_le64(image, value);
        out_.insert(out_.end(), image, image + sizeof(T));
    }
    // The writer does no range check on the scene; only the reader refuses values above kMaxScene.
    void scene(std::uint32_t value) { number(value); }
    template <class Bytes>
    void bytes(const Bytes& image) {
        out_.insert(out_.end(), image.begin(), image.end());
    }
    template <std::size_t N>
    void words(const std::array<std::uint16_t, N>& words) {
        // Each word goes through number as two little-endian bytes, the same bytes the reader's
        // load_le16 expects.
        for (const std::uint16_t w : words) number(w);
    }

private:
    std::vector<std::uint8_t>& out_;
};

// Reads the payload field by field and refuses to step past its end.
class PayloadReader {
public:
    explicit PayloadReader(std::span<const std::uint8_t> payload) : payload_(payload) {}

    template <class T>
    void number(T& value) {
        if (remaining() < sizeof(T)) throw std::runtime_error("runtime state payload is truncated");
        // A field of fewer than eight bytes is the start of an eight-byte little-endian image.
        std::uint8_t image[8] = {};
        // A partial copy into a zero-filled image: a four-byte field 78 56 34 12 loads as
        // 0x12345678 with its upper bytes zero.
        std::memcpy(image, payload_.data() + offset_, sizeof(T));
        offset_ += sizeof(T);
        value = static_cast<T>(load_le64(image));
    }
    void scene(std::uint32_t& value) {
        number(value);
        if (value > kMaxScene) throw std::runtime_error("runtime state scene value is invalid");
    }
    template <class Bytes>
    void bytes(Bytes& out) {
        if (remaining() < out.size()) throw std::runtime_error("runtime state payload is truncated");
        // The guard keeps memcpy from receiving the data pointer of an empty container.
        if (!out.empty()) std::memcpy(out.data(), payload_.data() + offset_, out.size());
        offset_ += out.size();
    }
    template <std::size_t N>
    void words(std::array<std::uint16_t, N>& out) {
        if (remaining() < N * 2) throw std::runtime_error("runtime state word array is truncated");
        for (std::size_t i = 0; i < N; ++i) out[i] = load_le16(payload_.data() + offset_ + i * 2);
        offset_ += N * 2;
    }

    // This never underflows, because every reader method checks remaining() before it advances
    // offset_.
    std::size_t remaining() const { return payload_.size() - offset_; }

private:
    std::span<const std::uint8_t> payload_;
    std::size_t offset_ = 0;
};

using FileHandle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

}  // namespace

const char* runtime_scene_name(RuntimeScene scene) {
    switch (scene) {
    case RuntimeScene::boot_logo: return "boot_logo";
    case RuntimeScene::mode_select: return "mode_select";
    case RuntimeScene::car_select: return "car_select";
    case RuntimeScene::course_select: return "course_select";
    case RuntimeScene::attract_demo: return "attract_demo";
    case RuntimeScene::race: return "race";
    }
    // Reached only for a value outside the enum's cases, which a cast from a plain integer can
    // produce.
    throw std::runtime_error("invalid runtime scene");
}

RuntimeState::RuntimeState() = default;

// Ties the state to this image: serialize stores the digest, and require_source_rom compares
// against it.
RuntimeState::RuntimeState(const RomImage& rom) : source_rom_sha256(rom.sha256()) {}

// input moves into previous_input before the new value is stored, so a handler sees both this
// frame's and the last frame's input.
void RuntimeState::advance_tick(std::uint32_t new_input) {
    ++tick;
    ++scene_tick;
    previous_input = input;
    input = new_input;
}

std::uint8_t RuntimeState::read_work8(std::uint32_t address) const {
    return work_ram[work_index(address)];
}

void RuntimeState::write_work8(std::uint32_t address, std::uint8_t value) {
    work_ram[work_index(address)] = value;
}

std::uint16_t RuntimeState::read_work16(std::uint32_t address) const {
    const std::size_t i = work_word_index(address);
    return load_be16(work_ram.data() + i);
}

std::int16_t RuntimeState::read_work16_signed(std::uint32_t address) const {
    return static_cast<std::int16_t>(read_work16(address));
}

void RuntimeState::write_work16(std::uint32_t address, std::uint16_t value) {
    const std::size_t i = work_word_index(address);
    store_be16(work_ram.data() + i, value);
}

std::uint32_t RuntimeState::read_work32(std::uint32_t address) const {
    const std::size_t i = work_word_index(address);
    // The second word is checked as a word of its own: a long at $FFFFFE crosses the end.
    static_cast<void>(work_word_index(address + 2u));
    return load_be32(work_ram.data() + i);
}

void RuntimeState::write_work32(std::uint32_t address, std::uint32_t value) {
    write_work16(address, static_cast<std::uint16_t>(value >> 16));
    write_work16(address + 2u, static_cast<std::uint16_t>(value));
}

std::vector<std::uint8_t> RuntimeState::canonical_payload() const {
    // The video buffers are public vectors that callers can resize. A wrong size would shift every
    // later field, so it is refused before anything is written.
    if (vram.size() != kVramSize || framebuffers.size() != kFramebuffersSize) {
        throw std::logic_error("runtime state video buffers have invalid sizes");
    }
    std::vector<std::uint8_t> out;
    out.reserve(kPayloadSize);
    PayloadWriter writer(out);
    persist_payload(writer, *this);
    // Catches a disagreement between the fields' sizes and kPayloadSize.
    if (out.size() != kPayloadSize) throw std::logic_error("runtime state payload size invariant failed");
    return out;
}

std::array<std::uint8_t, 32> RuntimeState::canonical_sha256() const {
    return sha256(canonical_payload());
}

std::vector<std::uint8_t> RuntimeState::serialize() const {
    const std::vector<std::uint8_t> payload = canonical_payload();
    std::vector<std::uint8_t> image(kHeaderSize + payload.size(), 0);
    // Header layout: magic at 0, version at 8, header size at 12, file size at 16, payload size at
    // 24, payload SHA-256 at 32, ROM SHA-256 at 64, header SHA-256 at 96.
    std::memcpy(image.data(), kMagic, sizeof kMagic);
    store_le32(image.data() + 8, kFormatVersion);
    store_le32(image.data() + 12, kHeaderSize);
    store_le64(image.data() + 16, image.size());
    store_le64(image.data() + 24, payload.size());
    const auto payload_digest = sha256(payload);
    std::memcpy(image.data() + 32, payload_digest.data(), 32);
    std::memcpy(image.data() + 64, source_rom_sha256.data(), 32);
    // The header digest covers the header with its own slot still zero.
    const auto header_digest = sha256(std::span<const std::uint8_t>(image.data(), kHeaderSize));
    std::memcpy(image.data() + 96, header_digest.data(), 32);
    std::memcpy(image.data() + kHeaderSize, payload.data(), payload.size());
    return image;
}

void RuntimeState::save_file(const std::string& path) const {
    const std::vector<std::uint8_t> image = serialize();
    // The handle closes the file on any early throw; on the normal path, release hands it to the
    // explicit fclose so that its result can be checked.
    FileHandle file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) throw std::runtime_error("cannot open runtime state output: " + path);
    const std::size_t written = std::fwrite(image.data(), 1, image.size(), file.get());
    // The flush and the stream's error state are checked before closing, since buffered write
    // failures surface only at flush or close.
    const bool flushed = std::fflush(file.get()) == 0;
    const bool failed = written != image.size() || !flushed || std::ferror(file.get());
    const bool closed = std::fclose(file.release()) == 0;
    if (failed || !closed) throw std::runtime_error("cannot write runtime state: " + path);
}

RuntimeState RuntimeState::deserialize(std::span<const std::uint8_t> bytes) {
    // Checks run cheapest first: magic, version and layout, then the sizes, then both digests. No
    // field is parsed until all of them pass.
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        throw std::runtime_error("runtime state magic/header mismatch");
    }
    if (load_le32(bytes.data() + 8) != kFormatVersion || load_le32(bytes.data() + 12) != kHeaderSize) {
        throw std::runtime_error("unsupported runtime state version/layout");
    }
    if (load_le64(bytes.data() + 16) != bytes.size() || load_le64(bytes.data() + 24) != kPayloadSize ||
        bytes.size() != kFileSize) {
        throw std::runtime_error("runtime state size mismatch");
    }
    std::array<std::uint8_t, kHeaderSize> header{};
    std::memcpy(header.data(), bytes.data(), kHeaderSize);
    // The stored digest was computed with its own slot zero, so the copy is zeroed there before
    // hashing.
    std::memset(header.data() + 96, 0, 32);
    if (std::memcmp(sha256(header).data(), bytes.data() + 96, 32) != 0) {
        throw std::runtime_error("runtime state header SHA-256 mismatch");
    }
    const auto payload = bytes.subspan(kHeaderSize);
    if (std::memcmp(sha256(payload).data(), bytes.data() + 32, 32) != 0) {
        throw std::runtime_error("runtime state payload SHA-256 mismatch");
    }

    RuntimeState state;
    // The ROM digest is taken as stored; require_source_rom is what compares it against an
    // expected image.
    std::memcpy(state.source_rom_sha256.data(), bytes.data() + 64, 32);
    PayloadReader reader(payload);
    persist_payload(reader, state);
    // video_revision is not in the file, so a loaded state bumps it to mark every video buffer as
    // replaced.
    ++state.video_revision;
    // With the size checks above, this fires only if persist_payload reads fewer than kPayloadSize
    // bytes.
    if (reader.remaining() != 0) throw std::runtime_error("runtime state payload has trailing bytes");
    return state;
}

RuntimeState RuntimeState::load_file(const std::string& path) {
    FileHandle file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::runtime_error("cannot open runtime state: " + path);
    // Read at most one byte more than a state file holds, so that an input of any size (a huge file,
    // a device, a pipe) is never read whole: the decoder judges those bytes in its own order and
    // refuses them as a size mismatch at the latest. A short or unreadable file reaches it short.
    std::vector<std::uint8_t> bytes(kFileSize + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const std::size_t n = std::fread(bytes.data() + got, 1, bytes.size() - got, file.get());
        // fread returns 0 both at end of file and on a read error; either way the bytes read so
        // far go to deserialize, which rejects a short result.
        if (n == 0) break;
        got += n;
    }
    // A file of exactly kFileSize bytes stops with got = kFileSize. Any longer input keeps
    // kFileSize + 1 bytes and fails the size check.
    bytes.resize(got);
    return deserialize(bytes);
}

std::string RuntimeState::source_rom_sha256_hex() const {
    return sha256_hex(source_rom_sha256);
}

void RuntimeState::require_source_rom(std::string_view expected_hex) const {
    // The expected hex is decoded first and compared with the 32 stored bytes.
    if (sha256_from_hex(expected_hex) != source_rom_sha256) {
        throw std::runtime_error("runtime state belongs to a different source ROM");
    }
}

}  // namespace tolmo
