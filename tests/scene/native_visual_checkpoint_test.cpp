// The visual checkpoint on the fixture cartridge: save, load into a second runtime and save again give
// the same bytes and the same next frames, also in the middle of a master command and while the slave
// renders; the load's fresh presentation; every refused file with its message and the runtime left
// as it was; failed saves that keep the earlier file.
#include "scene/native_visual_checkpoint.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/rom_image.hpp"
#include "base/sha256.hpp"
#include "scene/checkpoint_codec.hpp"
#include "scene/native_retail_scene.hpp"
#include "scene/native_sh2_onchip.hpp"
#include "support/error_text.hpp"
#include "support/fixture_cartridge.hpp"
#include "support/vertex_loader_caller.hpp"

namespace tolmo {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kDreqScene = 0x889A00;
constexpr std::uint32_t kComm2 = 0xA15124;
constexpr std::uint32_t kComm6 = 0xA1512C;

using tolmo::testing::error_text;
using tolmo::testing::fixture_cartridge;

std::unique_ptr<NativeRetailSceneRuntime> make_runtime() {
    return std::make_unique<NativeRetailSceneRuntime>(
        fixture_cartridge(), 50'000'000, false, Native3dRendererMode::retail, Native3dBackendPreference::reference,
        WorldVisibilityMode::original, true);
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
T at(const Bytes& bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

template <class T>
void set(Bytes& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Where each block of a checkpoint lies, found by walking its counts.
struct Block {
    int number = 0;
    std::size_t offset = 0;
    std::size_t size = 0;  // the whole block, a vector's count included
    enum Kind { plain, array, vector, counted } kind = plain;
};

std::vector<Block> layout(const Bytes& file) {
    std::vector<Block> blocks;
    std::size_t offset = 0;
    const auto add = [&](int number, std::size_t size, Block::Kind kind) {
        blocks.push_back(Block{number, offset, size, kind});
        offset += size;
    };
    const auto add_vector = [&](int number) { add(number, 8 + at<std::uint64_t>(file, offset), Block::vector); };
    add(1, 8, Block::plain);
    for (int n = 2; n <= 5; ++n) add(n, 4, Block::plain);
    add_vector(6);
    add(7, 96, Block::plain);
    add(8, 9136, Block::plain);
    add(9, 9136, Block::plain);
    add(10, 4, Block::plain);
    add(11, 2, Block::plain);
    add(12, 88, Block::plain);
    add(13, 24, Block::plain);
    add(14, 20, Block::array);
    const auto fifo = at<std::uint32_t>(file, offset);
    add(15, 4, Block::plain);
    add(16, 2 * fifo, Block::plain);
    add(17, 256, Block::array);
    add(18, 65536, Block::array);
    add(19, 4864, Block::array);
    add(20, 4, Block::array);
    for (int n = 21; n <= 24; ++n) add(n, 2, Block::array);
    add(25, 72, Block::plain);
    add_vector(26);
    add_vector(27);
    const auto writers = at<std::uint64_t>(file, offset);
    add(28, 8, Block::plain);
    add(29, 4 * writers, Block::counted);
    add(30, 8192, Block::plain);
    add(31, 2, Block::array);
    add(32, 2, Block::array);
    add(33, 4, Block::array);
    add(34, 4, Block::array);
    add(35, 8, Block::array);
    add(36, 2, Block::array);
    add(37, 1, Block::plain);
    add(38, 4096, Block::array);
    add(39, 512, Block::array);
    add(40, 48, Block::array);
    add_vector(41);
    add(42, 120, Block::plain);
    const auto identities = at<std::uint32_t>(file, offset);
    add(43, 4, Block::plain);
    add(44, 96 * std::size_t{identities}, Block::plain);
    return blocks;
}

const Block& block(const std::vector<Block>& blocks, int number) {
    return blocks.at(number - 1);
}

// Block `number` replaced by `bytes`.
Bytes splice(const Bytes& file, int number, const Bytes& bytes) {
    const Block b = block(layout(file), number);
    Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(b.offset));
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(b.offset + b.size), file.end());
    return out;
}

std::string golden_path(const std::string& name) {
    return std::string(TOLMO_SOURCE_DIR) + "/tests/scene/golden/" + name;
}

std::string digest_prefix(const Bytes& file, const Block& b) {
    return sha256_hex(sha256(std::span<const std::uint8_t>(file.data() + b.offset, b.size))).substr(0, 16);
}

void steps(NativeRetailSceneRuntime& rt, int count) {
    for (int i = 0; i < count; ++i) rt.step(0, false, false);
}

// Twenty frames with picture and audio.
std::vector<NativeRetailSceneRuntime::Frame> twenty_frames(NativeRetailSceneRuntime& rt) {
    std::vector<NativeRetailSceneRuntime::Frame> frames;
    for (int i = 0; i < 20; ++i) frames.push_back(rt.step(0, true, true));
    return frames;
}

void expect_same_frames(const std::vector<NativeRetailSceneRuntime::Frame>& a,
                        const std::vector<NativeRetailSceneRuntime::Frame>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(a[i].main_loop, b[i].main_loop);
        EXPECT_EQ(a[i].vint, b[i].vint);
        EXPECT_TRUE(a[i].rgb == b[i].rgb);
        EXPECT_TRUE(a[i].audio == b[i].audio);
    }
}

class VisualCheckpoint : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::path(TOLMO_TEST_OUTPUT_DIR) / "scene" / (std::string("checkpoint_") + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // The runtime's whole machine as its own checkpoint bytes.
    Bytes image_of(const NativeRetailSceneRuntime& rt, std::uint32_t tag = 0) {
        const std::string file = path("image.qzcp");
        rt.save_diagnostic_visual_checkpoint(file, tag);
        return read_file(file);
    }

    // A good checkpoint whose every block has bytes (a DREQ FIFO, two identities), a target runtime
    // that refused files are loaded into, and its twin, stepped alike, that never sees them. The good
    // file's scheduler handler (the title's) is not the target's (the logos'), so a refused load that
    // patched the scheduler before the file was read whole would show.
    void prepare_refusals() {
        auto source = make_runtime();
        steps(*source, 9);
        source->dreq.fifo = {0x1111, 0x2222};
        source->sh2_bus.builder_identities[3].valid = 1;
        source->sh2_bus.builder_identities[9].valid = 1;
        source->sh2_bus.builder_identities[9].vertex_count = 4;
        source->save_diagnostic_visual_checkpoint(path("good.qzcp"), 11);
        good_ = read_file(path("good.qzcp"));

        target_ = make_runtime();
        twin_ = make_runtime();
        steps(*target_, 5);
        steps(*twin_, 5);
        ASSERT_NE(source->main_loop.scheduler().handler, target_->main_loop.scheduler().handler);
        before_ = image_of(*target_);
    }

    // Loads `file` into the target: it must fail with `message` and leave the target as it was.
    void expect_refused(const Bytes& file, const std::string& message) {
        write_file(path("bad.qzcp"), file);
        EXPECT_EQ(error_text([&] { target_->load_diagnostic_visual_checkpoint(path("bad.qzcp")); }), message);
        EXPECT_TRUE(image_of(*target_) == before_);
    }

    void TearDown() override {
        // After refused files the target still steps exactly as a runtime that never saw them.
        if (target_ != nullptr && !HasFailure()) expect_same_frames(twenty_frames(*target_), twenty_frames(*twin_));
    }

    fs::path dir_;
    Bytes good_;
    Bytes before_;
    std::unique_ptr<NativeRetailSceneRuntime> target_;
    std::unique_ptr<NativeRetailSceneRuntime> twin_;
};

// ---- Round trip ----

// Gets the machine to the point a case saves at.
struct RoundTripCase {
    const char* name;
    std::function<void(NativeRetailSceneRuntime&)> reach;
    std::function<void(const NativeRetailSceneRuntime&)> check;  // what the saved runtime is doing
};

TEST_F(VisualCheckpoint, RoundTripGivesTheSameBytesAndTheSameNextFrames) {
    const RoundTripCase cases[] = {
        // The logos: the PWM stream starts sounding within the next twenty frames.
        {"logos", [](NativeRetailSceneRuntime& rt) { steps(rt, 4); },
         [](const NativeRetailSceneRuntime& rt) { EXPECT_TRUE(rt.bus.logo_pwm_active); }},
        // Command 05 stopped at its DREQ wait, the transfer armed, between the two DREQ frames.
        {"dreq wait",
         [](NativeRetailSceneRuntime& rt) {
             steps(rt, 1);
             rt.bus.write32(rt.rom_data.scene_handler_slot, kDreqScene);
             steps(rt, 1);
         },
         [](const NativeRetailSceneRuntime& rt) {
             EXPECT_EQ(rt.cmd05_resume, 1);
             EXPECT_EQ(rt.dreq.length(), 4);
         }},
        // Master command 20 waits on COMM6, saved between two of its stretches.
        {"command 20 waits on COMM6",
         [](NativeRetailSceneRuntime& rt) {
             steps(rt, 1);
             rt.bus.write16(0xA15122, 0);
             rt.bus.write16(0xA15120, 0x0120);
             rt.service_comm();
             rt.bus.write16(kComm6, 1);
             rt.service_comm();
         },
         [](const NativeRetailSceneRuntime& rt) {
             EXPECT_EQ(rt.cmd20_phase, 2);
             EXPECT_EQ(rt.master.pc, 0x29ABCu);  // its second COMM6 wait
         }},
        // The slave in its render loop with a frame to draw in the next step.
        {"slave renders",
         [](NativeRetailSceneRuntime& rt) {
             steps(rt, 1);
             rt.bus.write16(kComm2, 0x0100);
             rt.service_slave_comm();
             rt.sh2_bus.current_processor = 1;
             (void)rt.sh2_bus.read8(0x20004024, rt.rom_data.slave_dispatch.comm_wait);
             rt.sh2_bus.current_processor = 0;
             rt.bus.write16(kComm6, 1);
         },
         [](const NativeRetailSceneRuntime& rt) { EXPECT_EQ(rt.slave_render_active, 1); }},
    };
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto original = make_runtime();
        c.reach(*original);
        c.check(*original);
        const std::string first = path("first.qzcp"), second = path("second.qzcp");
        original->save_diagnostic_visual_checkpoint(first, 0xC0FFEE01u);

        // The second runtime has been running and composing pictures of its own.
        auto loaded = make_runtime();
        for (int i = 0; i < 8; ++i) loaded->step(0, true, true);
        const std::uint64_t revision = loaded->state.video_revision;
        EXPECT_EQ(loaded->load_diagnostic_visual_checkpoint(first), 0xC0FFEE01u);
        EXPECT_GT(loaded->state.video_revision, revision);
        loaded->save_diagnostic_visual_checkpoint(second, 0xC0FFEE01u);
        EXPECT_TRUE(read_file(first) == read_file(second));
        c.check(*loaded);

        // The sound synthesiser's own state (tone registers, phases, filter history) is not in the
        // file, and the cartridge's boot tone keeps it busy: the loaded runtime is given the
        // original's, so that the frames compare everything the file does hold.
        loaded->bus.audio = original->bus.audio;
        expect_same_frames(twenty_frames(*original), twenty_frames(*loaded));
        EXPECT_TRUE(image_of(*original) == image_of(*loaded));
    }
}

TEST_F(VisualCheckpoint, FileFollowsTheBlockLayout) {
    auto rt = make_runtime();
    steps(*rt, 2);
    rt->sh2_bus.builder_identities[7].vertex_count = 3;
    rt->sh2_bus.builder_identities[2].source[1] = 0x06001234u;
    rt->save_diagnostic_visual_checkpoint(path("a.qzcp"), 77);
    const Bytes file = read_file(path("a.qzcp"));
    const std::vector<Block> blocks = layout(file);
    EXPECT_EQ(blocks.back().offset + blocks.back().size, file.size());
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "TOLMOVC1");
    EXPECT_EQ(at<std::uint32_t>(file, 8), 3u);
    EXPECT_EQ(at<std::uint32_t>(file, 12), 77u);
    EXPECT_EQ(at<std::uint32_t>(file, 16), 96u);
    EXPECT_EQ(at<std::uint32_t>(file, 20), 9136u);
    const Bytes state(file.begin() + 32, file.begin() + 32 + static_cast<std::ptrdiff_t>(at<std::uint64_t>(file, 24)));
    EXPECT_TRUE(state == rt->state.serialize());
    // Registers at their places, padding zero, the SH-2 record's last four bytes empty.
    const std::size_t m68k = block(blocks, 7).offset, master = block(blocks, 8).offset;
    EXPECT_EQ(at<std::uint32_t>(file, m68k + 60), rt->m68k.a[7]);
    EXPECT_EQ(at<std::uint16_t>(file, m68k + 76), rt->m68k.sr);
    EXPECT_EQ(file[m68k + 79], 0);
    EXPECT_EQ(at<std::uint32_t>(file, master + 64), rt->master.pc);
    EXPECT_EQ(at<std::uint32_t>(file, master + 8900), 0xFFFFFFFFu);
    EXPECT_EQ(at<std::uint32_t>(file, master + 9132), 0u);
    for (int i = 93; i < 96; ++i) EXPECT_EQ(file[master + i], 0);
    // The scheduler, the driver's frame counter, the identities in ascending key order.
    EXPECT_EQ(at<std::uint32_t>(file, block(blocks, 10).offset), rt->main_loop.scheduler().handler);
    EXPECT_EQ(at<std::uint64_t>(file, block(blocks, 12).offset), rt->bridge_frame_counter);
    EXPECT_EQ(at<std::uint16_t>(file, block(blocks, 12).offset + 80), rt->saved_wait_command);
    EXPECT_EQ(at<std::uint32_t>(file, block(blocks, 29).offset - 8), 0x40000u);
    const std::size_t identities = block(blocks, 44).offset;
    EXPECT_EQ(at<std::uint32_t>(file, identities - 4), 2u);
    EXPECT_EQ(at<std::uint32_t>(file, identities), 2u);
    EXPECT_EQ(at<std::uint32_t>(file, identities + 4 + 8), 0x06001234u);
    EXPECT_EQ(at<std::uint32_t>(file, identities + 96), 7u);
    EXPECT_EQ(file[identities + 96 + 4 + 88], 3);
    EXPECT_EQ(file[identities + 96 + 4 + 1], 0);  // padding after `valid`
}

// Sets every field the records' visits name to bytes of its own, made from its record and its
// place in the visit (flags to true), and checks that no two fields of a record share a byte; the
// other blocks it leaves alone.
class FieldValues {
public:
    // Blocks 7, 8, 9, 12, 25 and 42 in file order, with the seeds the golden was saved with.
    static constexpr std::size_t kSeeds[] = {96, 9136, 9137, 88, 72, 120};

    template <class Fields>
    void record(std::size_t size, Fields&& fields) {
        used_.assign(size, false);
        seed_ = kSeeds[records_++];
        ordinal_ = 0;
        fields();
    }
    template <class File = void, class Member>
    void field(std::size_t offset, Member& member) {
        if constexpr (std::is_void_v<File>) {
            set(offset, 0, member);
        } else {
            File narrow{};
            set(offset, 0, narrow);
            member = narrow;
        }
        ++ordinal_;
    }
    template <class... Any>
    void state(Any&&...) {}
    template <class... Any>
    void value(Any&&...) {}
    template <class... Any>
    void image(Any&&...) {}
    template <class... Any>
    void array(Any&&...) {}
    template <class... Any>
    void vector(Any&&...) {}
    template <class... Any>
    void counted(Any&&...) {}
    template <class... Any>
    void fifo(Any&&...) {}
    template <class... Any>
    void scheduler(Any&&...) {}
    template <class... Any>
    void processor(Any&&...) {}
    template <class... Any>
    void identities(Any&&...) {}

    std::size_t records() const { return records_; }

private:
    // Byte `at` of the field is the first byte of `value`.
    template <class T>
    void set(std::size_t offset, std::size_t at, T& value) {
        if constexpr (std::is_array_v<T>) {
            for (std::size_t i = 0; i < std::extent_v<T>; ++i)
                set(offset + i * sizeof value[0], at + i * sizeof value[0], value[i]);
            return;
        }
        ASSERT_LE(offset + sizeof(T), used_.size());
        for (std::size_t k = 0; k < sizeof(T); ++k) {
            EXPECT_FALSE(used_[offset + k]) << "record " << records_ << " byte " << offset + k;
            used_[offset + k] = true;
        }
        if constexpr (std::is_same_v<T, bool>) {
            value = true;
        } else if constexpr (!std::is_array_v<T>) {
            std::uint8_t bytes[sizeof(T)];
            for (std::size_t k = 0; k < sizeof(T); ++k)
                bytes[k] = static_cast<std::uint8_t>(ordinal_ * 41 + (at + k) * 7 + seed_ * 11 + 1);
            std::memcpy(&value, bytes, sizeof(T));
        }
    }

    std::vector<bool> used_;
    std::size_t seed_ = 0;
    std::size_t records_ = 0;
    std::size_t ordinal_ = 0;
};

// Save and load mirror each other, so a round trip cannot see two swapped fields: every field of the
// record blocks is set to its own value through the records' visits, and the blocks must be those
// the base build's record code saved for the same values (golden/visual_checkpoint_records.txt).
TEST_F(VisualCheckpoint, RecordFieldsSitAtTheirOffsets) {
    auto rt = make_runtime();
    FieldValues values;
    persist_visual_checkpoint(values, *rt);
    ASSERT_EQ(values.records(), std::size(FieldValues::kSeeds));
    // The per-CPU on-chip upload state, master then slave.
    for (int cpu = 0; cpu < 2; ++cpu) {
        Sh2SdramBus::OnchipEngineState& engine = rt->sh2_bus.onchip_engine[cpu];
        engine.raster_overlay = std::uint8_t(cpu);
        engine.engine_active = std::uint8_t(1 - cpu);
        engine.copy_run_length = std::uint16_t(cpu == 0 ? 0 : 0x0102);
        engine.longest_copy_run = std::uint16_t(cpu == 0 ? 0x0304 : 0);
        engine.next_copy_address = cpu == 0 ? 0 : 0xC0000404u;
        engine.copy_tracking = std::uint8_t(1 - cpu);
    }
    rt->sh2_bus.dvdntl[1] = 0xDEADBEEFu;

    const Bytes file = image_of(*rt);
    const std::vector<Block> blocks = layout(file);
    std::ifstream golden(golden_path("visual_checkpoint_records.txt"));
    std::vector<std::string> expected, saved;
    for (std::string line; std::getline(golden, line);)
        if (!line.empty() && line[0] != '#') expected.push_back(line);
    for (const int number : {7, 8, 9, 12, 25, 42}) {
        const Block& b = block(blocks, number);
        saved.push_back(std::to_string(number) + " " + std::to_string(b.size) + " " + digest_prefix(file, b));
    }
    EXPECT_EQ(saved, expected);
    const std::size_t port = block(blocks, 25).offset, sh2 = block(blocks, 42).offset;
    EXPECT_EQ(file[port + 0], 1);
    EXPECT_EQ(file[port + 18], 1);
    EXPECT_EQ(file[port + 33], 1);
    EXPECT_EQ(file[port + 64], 1);
    EXPECT_EQ(file[sh2 + 116], 1);
    for (const std::size_t zero : {9, 15, 50, 51, 73, 74, 75, 82, 87})
        EXPECT_EQ(file[block(blocks, 12).offset + zero], 0) << zero;
    EXPECT_EQ((Bytes{file.begin() + static_cast<std::ptrdiff_t>(block(blocks, 31).offset),
                     file.begin() + static_cast<std::ptrdiff_t>(block(blocks, 37).offset)}),
              (Bytes{0, 1, 1, 0, 0, 0, 2, 1, 4, 3, 0, 0, 0, 0, 0, 0, 4, 4, 0, 0xC0, 1, 0}));
    EXPECT_EQ(at<std::uint32_t>(file, block(blocks, 40).offset + 5 * 8 + 4), 0xDEADBEEFu);

    // And back: a second runtime loads every one of them.
    auto loaded = make_runtime();
    loaded->load_diagnostic_visual_checkpoint(path("image.qzcp"));
    EXPECT_EQ(loaded->sh2_bus.dvdntl[1], 0xDEADBEEFu);
    EXPECT_EQ(loaded->bus.logo_pwm_clock, rt->bus.logo_pwm_clock);
    EXPECT_EQ(loaded->sh2_bus.raster_kind_override, rt->sh2_bus.raster_kind_override);
    EXPECT_TRUE(image_of(*loaded) == file);
}

TEST_F(VisualCheckpoint, LoadStartsAFreshFrameAndPresentation) {
    auto original = make_runtime();
    steps(*original, 3);
    original->save_diagnostic_visual_checkpoint(path("a.qzcp"), 5);

    auto rt = make_runtime();
    steps(*rt, 8);
    rt->bridge.ring_records.resize(2);
    rt->bridge.frame_id = 99;
    rt->ownership.semantic_owner_map.assign(71680, 1);
    rt->ownership.raster_maps[1].coverage.assign(Native3dRasterMaps::kSize, 1);
    rt->ownership.retained_scene.primitives.resize(1);
    rt->ownership.retained_palette_valid = true;
    rt->ownership.native_scene_retained = true;
    rt->ownership.retained_scene_handler = 0x889040;
    rt->ownership.presentation_handler = 0x1234;
    rt->oracle_frame.decoded_records = 3;
    rt->ownership.ownership_frame.decoded_records = 4;
    rt->owner_mask.assign(10, 1);
    rt->world_visibility_stats.retail_track_batches = 6;
    rt->last_presented_scene = 12;
    rt->sh2_bus.auto_fill_count = 41;
    const std::uint64_t scene = rt->ownership.scene_generation, build = rt->ownership.scene_build_generation,
                        activity = rt->ownership.raster_activity_generation;

    EXPECT_EQ(rt->load_diagnostic_visual_checkpoint(path("a.qzcp")), 5u);
    EXPECT_EQ(rt->bridge.frame_id, original->bridge_frame_counter);
    EXPECT_TRUE(rt->bridge.ring_records.empty());
    EXPECT_TRUE(rt->ownership.semantic_owner_map.empty());
    EXPECT_TRUE(rt->ownership.raster_maps[1].coverage.empty());
    EXPECT_TRUE(rt->ownership.retained_scene.primitives.empty());
    EXPECT_FALSE(rt->ownership.retained_palette_valid);
    EXPECT_FALSE(rt->ownership.native_scene_retained);
    EXPECT_EQ(rt->ownership.retained_scene_handler, 0u);
    EXPECT_EQ(rt->ownership.presentation_handler, original->handler_pc());
    EXPECT_EQ(rt->oracle_frame.decoded_records, 0u);
    EXPECT_EQ(rt->oracle_frame.fnv1a64, Native3dRenderBridge::kFnvOffsetBasis);
    EXPECT_EQ(rt->ownership.ownership_frame.decoded_records, 0u);
    EXPECT_TRUE(rt->owner_mask.empty());
    EXPECT_TRUE(rt->retail_rgb.empty());
    EXPECT_EQ(rt->world_visibility_stats.retail_track_batches, 0u);
    EXPECT_EQ(rt->last_presented_scene, ~std::uint64_t{0});
    EXPECT_EQ(rt->last_auto_fill_count, 41u);
    EXPECT_EQ(rt->ownership.scene_generation, scene + 1);
    EXPECT_EQ(rt->ownership.scene_build_generation, build + 1);
    EXPECT_EQ(rt->ownership.raster_activity_generation, activity + 1);
    // The restored state's storage is what the SH-2 bus now sees.
    EXPECT_EQ(rt->sh2_bus.shared_framebuffer, rt->state.framebuffers.data());
    EXPECT_EQ(rt->sh2_bus.framebuffer_select, &rt->state.framebuffer_select);
    EXPECT_EQ(rt->dreq.sink_context, &rt->sh2_bus);
}

// A projection is pending from command 02's vertex loader until the caller stores the slot's screen
// word, so a frame can end with one pending when the command stops between the two. The pending
// slots are the old machine's and no block holds them: a runtime that loads a checkpoint while it
// runs must go on as one that loads it in a fresh process, where none are pending.
TEST_F(VisualCheckpoint, LoadDropsTheRunningMachinesPendingProjections) {
    constexpr std::uint32_t kSlot = 0x0603C010;
    // Only an observing runtime follows projections.
    const auto observing_runtime = [] {
        return std::make_unique<NativeRetailSceneRuntime>(
            fixture_cartridge(), 50'000'000, true, Native3dRendererMode::retail, Native3dBackendPreference::reference,
            WorldVisibilityMode::original, true);
    };
    auto original = observing_runtime();
    steps(*original, 3);
    original->save_diagnostic_visual_checkpoint(path("a.qzcp"), 5);
    auto fresh = observing_runtime();
    EXPECT_EQ(fresh->load_diagnostic_visual_checkpoint(path("a.qzcp")), 5u);

    auto rt = observing_runtime();
    steps(*rt, 8);
    // Command 02's vertex loader, called as the record routine's outer caller calls it.
    const NativeSh2State before = rt->master;
    tolmo::testing::enter_vertex_loader_call(rt->master, kSlot);
    nativegen_sh2::native_sh2_cmd02_vertex_loader_observed(rt->master, rt->sh2_bus, tolmo::testing::kVertexLoaderSource,
                                                           0);
    rt->master = before;
    steps(*rt, 1);
    ASSERT_EQ(rt->sh2_bus.pending_projections.count(kSlot - Sh2SdramBus::kSdramBase), 1u);

    EXPECT_EQ(rt->load_diagnostic_visual_checkpoint(path("a.qzcp")), 5u);
    EXPECT_TRUE(rt->sh2_bus.pending_projections.empty());
    // The loaded machine stores that slot's screen word before any preprojection of its own: no
    // projection completes, so no source tag is written that the fresh process would not write.
    for (NativeRetailSceneRuntime* r : {fresh.get(), rt.get()}) r->sh2_bus.write16(kSlot + 14, 0x0040);
    EXPECT_TRUE(image_of(*rt) == image_of(*fresh));
}

TEST_F(VisualCheckpoint, FlagBytesLoadAsFlagsAndSaveAsOne) {
    auto rt = make_runtime();
    rt->save_diagnostic_visual_checkpoint(path("a.qzcp"), 0);
    Bytes file = read_file(path("a.qzcp"));
    const std::vector<Block> blocks = layout(file);
    file[block(blocks, 8).offset + 92] = 0x5A;   // master sleeping
    file[block(blocks, 7).offset + 78] = 0x02;   // 68K stopped
    file[block(blocks, 21).offset + 1] = 0x80;   // port 1 six-button
    file[block(blocks, 25).offset + 63] = 0x10;  // second control word pending
    file[block(blocks, 37).offset] = 7;          // current CPU
    write_file(path("b.qzcp"), file);
    rt->load_diagnostic_visual_checkpoint(path("b.qzcp"));
    EXPECT_TRUE(rt->master.sleeping);
    EXPECT_TRUE(rt->m68k.stopped);
    EXPECT_TRUE(rt->bus.pad_six_button[1]);
    EXPECT_TRUE(rt->bus.md_control_pending);
    EXPECT_EQ(rt->sh2_bus.current_processor, 1);
    const Bytes again = image_of(*rt);
    EXPECT_EQ(again[block(blocks, 8).offset + 92], 1);
    EXPECT_EQ(again[block(blocks, 7).offset + 78], 1);
    EXPECT_EQ(again[block(blocks, 21).offset + 1], 1);
    EXPECT_EQ(again[block(blocks, 25).offset + 63], 1);
}

// ---- Files of the format as released ----
// The goldens were written by the release build of the earlier format code: the stream program's
// "--visual-checkpoint-save-dir" checkpoints of the fixture cartridge with no input and neither
// pictures nor sound, as per-block SHA-256 prefixes, and its frame-90 checkpoint whole, stored as its
// size and the runs that are not zero.

// The runtime of the stream program's default options, and its steps without a picture: the stream
// synthesises the sound even when it does not send it.
void stream_steps(NativeRetailSceneRuntime& rt, int count) {
    for (int i = 0; i < count; ++i) rt.step(0, false, true);
}

std::unique_ptr<NativeRetailSceneRuntime> make_stream_runtime() {
    return std::make_unique<NativeRetailSceneRuntime>(
        fixture_cartridge(), 8'000'000, false, Native3dRendererMode::retail, Native3dBackendPreference::automatic,
        WorldVisibilityMode::original, false);
}

Bytes released_frame_90() {
    const Bytes sparse = read_file(golden_path("visual_checkpoint_frame_90.sparse"));
    Bytes file(static_cast<std::size_t>(at<std::uint64_t>(sparse, 0)));
    for (std::size_t at_run = 8; at_run < sparse.size();) {
        const auto offset = at<std::uint32_t>(sparse, at_run);
        const auto count = at<std::uint32_t>(sparse, at_run + 4);
        std::copy_n(sparse.begin() + static_cast<std::ptrdiff_t>(at_run + 8), count,
                    file.begin() + static_cast<std::ptrdiff_t>(offset));
        at_run += 8 + count;
    }
    return file;
}

TEST_F(VisualCheckpoint, SavesMatchTheReleasedFilesBlockByBlock) {
    // frame -> "block size digest" lines
    std::map<std::uint32_t, std::vector<std::string>> expected;
    std::ifstream golden(golden_path("visual_checkpoint_blocks.txt"));
    for (std::string line; std::getline(golden, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::uint32_t frame = 0;
        std::string rest;
        fields >> frame;
        std::getline(fields >> std::ws, rest);
        expected[frame].push_back(rest);
    }
    ASSERT_EQ(expected.size(), 7u);
    auto rt = make_stream_runtime();
    for (std::uint32_t frame = 0; frame <= expected.rbegin()->first; ++frame) {
        stream_steps(*rt, 1);
        if (expected.count(frame) == 0) continue;
        SCOPED_TRACE("frame " + std::to_string(frame));
        const Bytes file = image_of(*rt, frame);
        std::vector<std::string> blocks;
        for (const Block& b : layout(file))
            blocks.push_back(std::to_string(b.number) + " " + std::to_string(b.size) + " " + digest_prefix(file, b));
        EXPECT_EQ(blocks, expected[frame]);
    }
}

TEST_F(VisualCheckpoint, AReleasedFileLoadsAndRunsOnAsItsWriter) {
    const Bytes released = released_frame_90();
    write_file(path("frame_90.qzcp"), released);
    auto writer = make_stream_runtime();
    stream_steps(*writer, 91);
    auto loaded = make_stream_runtime();
    stream_steps(*loaded, 3);
    EXPECT_EQ(loaded->load_diagnostic_visual_checkpoint(path("frame_90.qzcp")), 90u);
    EXPECT_TRUE(image_of(*loaded, 90) == released);
    // The sound synthesiser's own state is not in the file (see the round trip above).
    loaded->bus.audio = writer->bus.audio;
    stream_steps(*writer, 5);
    stream_steps(*loaded, 5);
    EXPECT_TRUE(image_of(*loaded) == image_of(*writer));
    // Its block 6 is a run-time state file as released, and reads back to the same bytes.
    const Block image = block(layout(released), 6);
    const std::span<const std::uint8_t> state_file(released.data() + image.offset + 8, image.size - 8);
    EXPECT_TRUE(RuntimeState::deserialize(state_file).serialize() == Bytes(state_file.begin(), state_file.end()));
}

// ---- Malformed files ----

TEST_F(VisualCheckpoint, HeaderAndLimitsAreRefusedWithTheirMessages) {
    prepare_refusals();
    const std::vector<Block> blocks = layout(good_);
    const auto with = [&](auto change) {
        Bytes file = good_;
        change(file);
        return file;
    };
    const auto header = [&](std::size_t size) {
        return Bytes(good_.begin(), good_.begin() + static_cast<std::ptrdiff_t>(size));
    };
    const auto count_at = [&](int number) { return block(blocks, number).offset; };
    const struct {
        const char* name;
        Bytes file;
        std::string message;
    } cases[] = {
        {"magic only", header(8), "visual checkpoint is truncated"},
        {"empty", Bytes{}, "visual checkpoint magic mismatch"},
        {"other magic", with([](Bytes& f) { f[7] = '2'; }), "visual checkpoint magic mismatch"},
        // The version is refused before the sizes are read: nothing follows it.
        {"version 2", with([](Bytes& f) {
             set<std::uint32_t>(f, 8, 2);
             f.resize(12);
         }),
         "unsupported visual checkpoint version"},
        {"version 4", with([](Bytes& f) {
             set<std::uint32_t>(f, 8, 4);
             f.resize(12);
         }),
         "unsupported visual checkpoint version"},
        {"68K size 100", with([](Bytes& f) { set<std::uint32_t>(f, 16, 100); }), "visual checkpoint CPU ABI mismatch"},
        {"SH-2 size 9140", with([](Bytes& f) { set<std::uint32_t>(f, 20, 9140); }),
         "visual checkpoint CPU ABI mismatch"},
        {"FIFO count 5", with([&](Bytes& f) { set<std::uint32_t>(f, count_at(15), 5); }),
         "visual checkpoint DREQ FIFO is invalid"},
        {"state image 398217", with([](Bytes& f) { set<std::uint64_t>(f, 24, 398217); }),
         "visual checkpoint vector size is invalid"},
        {"cartridge window 0x40001", with([&](Bytes& f) { set<std::uint64_t>(f, count_at(26), 0x40001); }),
         "visual checkpoint vector size is invalid"},
        {"SDRAM 0x40001", with([&](Bytes& f) { set<std::uint64_t>(f, count_at(27), 0x40001); }),
         "visual checkpoint vector size is invalid"},
        {"writer map 0x40001", with([&](Bytes& f) { set<std::uint64_t>(f, count_at(28), 0x40001); }),
         "visual checkpoint vector size is invalid"},
        {"framebuffer 0x40001", with([&](Bytes& f) { set<std::uint64_t>(f, count_at(41), 0x40001); }),
         "visual checkpoint vector size is invalid"},
        {"identities 0x10001", with([&](Bytes& f) { set<std::uint32_t>(f, count_at(43), 0x10001); }),
         "visual checkpoint provenance count is invalid"},
        {"one trailing byte", with([](Bytes& f) { f.push_back(0); }), "visual checkpoint has unexpected trailing data"},
        {"scheduler command not a table offset", with([&](Bytes& f) { set<std::uint16_t>(f, count_at(11), 6); }),
         "68K scheduler command is not a V-INT table offset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(c.file, c.message);
    }
    // A missing file and a folder cannot be opened as a checkpoint alike.
    fs::create_directories(path("folder.qzcp"));
    for (const char* name : {"missing.qzcp", "folder.qzcp"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_text([&] { target_->load_diagnostic_visual_checkpoint(path(name)); }),
                  "cannot open visual checkpoint: " + path(name));
        EXPECT_TRUE(image_of(*target_) == before_);
    }
}

// The blocks are cut in groups, one test each, so that the groups run side by side.
struct BlockRange {
    int first;
    int last;
};

class VisualCheckpointTruncation : public VisualCheckpoint, public ::testing::WithParamInterface<BlockRange> {};

TEST_P(VisualCheckpointTruncation, TruncationAtEveryBlockAndInsideEachIsRefused) {
    prepare_refusals();
    const std::vector<Block> blocks = layout(good_);
    ASSERT_EQ(blocks.size(), 44u);
    const auto message = [](const Block& b, std::size_t into) -> std::string {
        if (b.number == 1) return "visual checkpoint magic mismatch";
        if (b.kind == Block::array) return "visual checkpoint array is truncated";
        if (b.kind == Block::counted) return "visual checkpoint vector is truncated";
        if (b.kind == Block::vector && into >= 8) return "visual checkpoint vector is truncated";
        return "visual checkpoint is truncated";
    };
    for (const Block& b : blocks) {
        if (b.number < GetParam().first || b.number > GetParam().last) continue;
        ASSERT_GT(b.size, 0u) << "block " << b.number;
        std::vector<std::size_t> cuts = {0, b.size / 2};
        if (b.kind == Block::vector) cuts = {0, 4, 9};
        for (const std::size_t into : cuts) {
            SCOPED_TRACE("block " + std::to_string(b.number) + " + " + std::to_string(into));
            expect_refused(Bytes(good_.begin(), good_.begin() + static_cast<std::ptrdiff_t>(b.offset + into)),
                           message(b, into));
        }
    }
}

// Every block of the 44 in one group: Blocks/VisualCheckpointTruncation.TruncationAtEveryBlockAndInsideEachIsRefused/blocks_1_to_7.
constexpr BlockRange kTruncatedBlocks[] = {{1, 7}, {8, 14}, {15, 21}, {22, 28}, {29, 35}, {36, 44}};

INSTANTIATE_TEST_SUITE_P(Blocks, VisualCheckpointTruncation, ::testing::ValuesIn(kTruncatedBlocks),
                         [](const ::testing::TestParamInfo<BlockRange>& info) {
                             return "blocks_" + std::to_string(info.param.first) + "_to_" +
                                    std::to_string(info.param.last);
                         });

TEST_F(VisualCheckpoint, CheckpointOfAnotherCartridgeFailsTheIdentityCheck) {
    prepare_refusals();
    const Block image = block(layout(good_), 6);
    RuntimeState state =
        RuntimeState::deserialize(std::span<const std::uint8_t>(good_.data() + image.offset + 8, image.size - 8));
    state.source_rom_sha256[0] ^= 0x01;
    Bytes vector(8);
    const Bytes serialized = state.serialize();
    set<std::uint64_t>(vector, 0, serialized.size());
    vector.insert(vector.end(), serialized.begin(), serialized.end());
    expect_refused(splice(good_, 6, vector), "cartridge ROM identity does not match the supported revision");
}

TEST_F(VisualCheckpoint, FifoCountsUpToFourLoad) {
    prepare_refusals();
    for (std::uint32_t n = 0; n <= 4; ++n) {
        SCOPED_TRACE(n);
        Bytes count(4);
        set<std::uint32_t>(count, 0, n);
        Bytes words;
        for (std::uint32_t i = 0; i < n; ++i) {
            words.push_back(static_cast<std::uint8_t>(0x10 + i));
            words.push_back(0xA0);
        }
        Bytes fifo = count;
        fifo.insert(fifo.end(), words.begin(), words.end());
        const std::vector<Block> blocks = layout(good_);
        Bytes file(good_.begin(), good_.begin() + static_cast<std::ptrdiff_t>(block(blocks, 15).offset));
        file.insert(file.end(), fifo.begin(), fifo.end());
        file.insert(file.end(), good_.begin() + static_cast<std::ptrdiff_t>(block(blocks, 17).offset), good_.end());
        write_file(path("fifo.qzcp"), file);
        auto rt = make_runtime();
        EXPECT_EQ(rt->load_diagnostic_visual_checkpoint(path("fifo.qzcp")), 11u);
        ASSERT_EQ(rt->dreq.fifo.size(), n);
        for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(rt->dreq.fifo[i], 0xA010 + i);
    }
    target_.reset();
}

TEST_F(VisualCheckpoint, DuplicateIdentityKeysKeepTheFirstEntry) {
    prepare_refusals();
    Bytes file = good_;
    const std::size_t entries = block(layout(file), 44).offset;
    set<std::uint32_t>(file, entries + 96, 3);  // the second entry (key 9, count 4) now also has key 3
    write_file(path("dup.qzcp"), file);
    auto rt = make_runtime();
    rt->load_diagnostic_visual_checkpoint(path("dup.qzcp"));
    ASSERT_EQ(rt->sh2_bus.builder_identities.size(), 1u);
    EXPECT_EQ(rt->sh2_bus.builder_identities.at(3).valid, 1);
    EXPECT_EQ(rt->sh2_bus.builder_identities.at(3).vertex_count, 0);
    target_.reset();
}

TEST_F(VisualCheckpoint, IdentityCountAtTheLimitLoads) {
    prepare_refusals();
    const std::vector<Block> blocks = layout(good_);
    const std::size_t count = block(blocks, 43).offset;
    const std::size_t first_entry = block(blocks, 44).offset;
    // 0x10000 entries, copies of the good file's first one under keys of their own.
    Bytes file(good_.begin(), good_.begin() + static_cast<std::ptrdiff_t>(count));
    const std::uint32_t limit = 0x10000;
    file.resize(count + 4 + 96 * std::size_t{limit});
    set<std::uint32_t>(file, count, limit);
    for (std::uint32_t key = 0; key < limit; ++key) {
        const std::size_t entry = count + 4 + 96 * std::size_t{key};
        std::copy_n(good_.begin() + static_cast<std::ptrdiff_t>(first_entry), 96,
                    file.begin() + static_cast<std::ptrdiff_t>(entry));
        set<std::uint32_t>(file, entry, key);
    }
    write_file(path("limit.qzcp"), file);
    auto rt = make_runtime();
    EXPECT_EQ(rt->load_diagnostic_visual_checkpoint(path("limit.qzcp")), 11u);
    EXPECT_EQ(rt->sh2_bus.builder_identities.size(), std::size_t{limit});
    EXPECT_EQ(rt->sh2_bus.builder_identities.at(limit - 1).valid, 1);
    target_.reset();
}

// ---- Save failures ----

TEST_F(VisualCheckpoint, SaveIntoAMissingFolderFails) {
    auto rt = make_runtime();
    const std::string target = path("no_such_folder/a.qzcp");
    EXPECT_EQ(error_text([&] { rt->save_diagnostic_visual_checkpoint(target, 0); }),
              "cannot create visual checkpoint: " + target);
    EXPECT_FALSE(fs::exists(path("no_such_folder")));
}

TEST_F(VisualCheckpoint, SaveThatFailsOnTheFinalFlushKeepsTheEarlierFile) {
    auto rt = make_runtime();
    const std::string target = path("a.qzcp");
    rt->save_diagnostic_visual_checkpoint(target, 1);
    const Bytes earlier = read_file(target);
    steps(*rt, 3);

    // In a child: a file-size limit one byte short of the checkpoint makes only the last buffered
    // bytes fail, when the save flushes them.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, nullptr);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = earlier.size() - 1;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int code = 1;
        try {
            rt->save_diagnostic_visual_checkpoint(target, 2);
        } catch (const std::runtime_error& e) {
            code = std::string(e.what()) == "visual checkpoint write failed" ? 0 : 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // the save threw with the write failure
    EXPECT_TRUE(read_file(target) == earlier);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.qzcp"});
}

TEST_F(VisualCheckpoint, VectorBlocksWriteTheCountAndReadWithinTheLimit) {
    std::stringstream stream;
    checkpoint_write_vector(stream, Bytes{1, 2, 3});
    EXPECT_EQ(stream.str(), std::string("\x03\0\0\0\0\0\0\0\x01\x02\x03", 11));
    EXPECT_EQ(checkpoint_read_vector(stream, 3), (Bytes{1, 2, 3}));

    const auto failure = [](const std::string& bytes, std::uint64_t limit) {
        std::stringstream in(bytes);
        return error_text([&] { checkpoint_read_vector(in, limit); });
    };
    EXPECT_EQ(failure(std::string("\x03\0\0\0\0\0\0\0\x01\x02\x03", 11), 2),
              "visual checkpoint vector size is invalid");
    EXPECT_EQ(failure(std::string("\x03\0\0\0", 4), 3), "visual checkpoint is truncated");
    EXPECT_EQ(failure(std::string("\x03\0\0\0\0\0\0\0\x01", 9), 3), "visual checkpoint vector is truncated");
}

}  // namespace
}  // namespace tolmo
