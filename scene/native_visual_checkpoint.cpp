// The visual checkpoint file: the five header blocks, then the blocks `persist_visual_checkpoint`
// declares, multi-byte values as the host (little-endian) holds them, guest memory images as the guest
// holds them.
//
// A load reads and checks the whole file first, staging every value it will assign, and changes the
// runtime only once all of it is good, so a refused file leaves the running machine exactly as it was.
// A save writes a temporary file beside the target and renames it over the target only when every
// byte is on disk, so a failed save never costs the checkpoint that was there before.
#include "scene/native_visual_checkpoint.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "scene/checkpoint_codec.hpp"
#include "scene/native_retail_scene.hpp"

namespace tolmo {

namespace {

// Recorded in the header: a build whose CPU state structures differ in size refuses the file. A
// change inside them of the same size is caught only by kVisualCheckpointVersion.
constexpr std::uint32_t k68kStateSize = k68kStateImageSize;
constexpr std::uint32_t kSh2StateSize = kSh2StateImageSize;
static_assert(sizeof(Native68kState) == k68kStateSize);
static_assert(sizeof(NativeSh2State) == kSh2StateSize);
static_assert(sizeof(Native3dBuilderVertexIdentity) == kIdentityImageSize);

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
        if (!file) throw std::runtime_error(kCheckpointWriteFailed);
        file.close();
        if (!file) throw std::runtime_error(kCheckpointWriteFailed);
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
