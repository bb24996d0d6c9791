/*
 * Holds the non-template parts of the checkpoint writer and reader: vector blocks as a u64 count
 * followed by bytes, the run-time state as one such block, and the scheduler's handler and
 * command. Reading turns each checked value into a closure in commits_, and commit runs them in
 * read order.
 */
#include "scene/checkpoint_codec.hpp"

#include "base/rom_image.hpp"
#include "machine/native_main_loop.hpp"
#include "machine/runtime_state.hpp"
#include "machine/scheduler68k.hpp"

namespace tolmo {

// ---- Vector blocks ----

void checkpoint_write_vector(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
    CheckpointWriter writer(out);
    writer.value(static_cast<std::uint64_t>(bytes.size()));
    writer.bytes(bytes.data(), bytes.size(), kCheckpointVectorWriteFailed);
}

std::vector<std::uint8_t> checkpoint_read_vector(std::istream& in, std::uint64_t max_count) {
    CheckpointReader reader(in, nullptr);
    const auto count = reader.value<std::uint64_t>();
    // The count is checked before allocating, so a corrupt count cannot request a huge buffer.
    if (count > max_count) throw std::runtime_error(kCheckpointVectorSizeInvalid);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    reader.bytes(bytes.data(), bytes.size(), kCheckpointVectorTruncated);
    return bytes;
}

// ---- Save ----

void CheckpointWriter::bytes(const void* data, std::size_t size, const char* message) {
    file_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file_) throw std::runtime_error(message);
}

void CheckpointWriter::state(const RuntimeState& state) {
    checkpoint_write_vector(file_, state.serialize());
}

// The limit and window matter only when reading.
void CheckpointWriter::vector(const std::vector<std::uint8_t>& member, std::uint64_t, std::size_t) {
    checkpoint_write_vector(file_, member);
}

void CheckpointWriter::scheduler(const NativeMainLoop& main_loop) {
    value(main_loop.scheduler().handler);
    value(main_loop.scheduler().command);
}

// ---- Load ----

void CheckpointReader::bytes(void* data, std::size_t size, const char* message) {
    file_.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    // A short read leaves gcount below size and throws.
    if (static_cast<std::size_t>(file_.gcount()) != size) throw std::runtime_error(message);
}

bool CheckpointReader::at_end() {
    // peek looks at the next byte without consuming it.
    return file_.peek() == std::char_traits<char>::eof();
}

void CheckpointReader::state(RuntimeState& member) {
    RuntimeState staged = RuntimeState::deserialize(checkpoint_read_vector(file_, kStateImageLimit));
    // A checkpoint of another cartridge image is refused before anything else is read.
    rom_->require_source_rom(staged.source_rom_sha256_hex());
    later(member, std::move(staged));
}

void CheckpointReader::vector(std::vector<std::uint8_t>& member, std::uint64_t limit, std::size_t window) {
    std::vector<std::uint8_t> staged = checkpoint_read_vector(file_, limit);
    // A block shorter than the window is padded with zeros.
    grow_to(staged, window);
    later(member, std::move(staged));
}

void CheckpointReader::scheduler(NativeMainLoop& main_loop) {
    const auto handler = value<std::uint32_t>();
    const auto command = value<std::uint16_t>();
    // Checked as the scheduler's patch checks them.
    Scheduler68k{}.patch(handler, command);
    // The closure holds main_loop by reference, so it must still exist when commit runs.
    commits_.push_back([&main_loop, handler, command] { main_loop.patch(handler, command); });
}

void CheckpointReader::commit() {
    // Runs the staged assignments in the order their blocks were read.
    for (auto& assignment : commits_) assignment();
}

}  // namespace tolmo
