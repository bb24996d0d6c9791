/*
 * Checks the runtime state file format end to end. serialize puts a 128-byte header in front of
 * the canonical payload, and deserialize and load_file refuse each kind of damage with its own
 * message. save_file and load_file report open and write failures together with the path. Most
 * cases start from filled_state, edit the bytes and call reseal, so that only the fault under test
 * gets past the digest checks. The oversized-file tests show that the loader judges the size
 * without reading a huge or endless input to its end, and keeps the decoder's order of checks.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/rom_image.hpp"
#include "machine/runtime_state.hpp"
#include "base/sha256.hpp"
#include "support/fixture_cartridge.hpp"

namespace {

using tolmo::RuntimeState;
using Bytes = std::vector<std::uint8_t>;

// Runs f and returns the text of the std::runtime_error it throws, or a fixed placeholder if f
// returns normally. Any other exception, such as the writer's std::logic_error, passes on to the
// test.
template <typename F>
std::string runtime_error_of(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no runtime_error)";
}

// The process id keeps the paths of test processes running at the same time apart inside the gtest
// temporary directory.
std::string temp_path(const char* name) {
    return std::string(::testing::TempDir()) + "tolmo-state-" + std::to_string(getpid()) + "-" + name;
}

// Stores the low n bytes of v at offset at, least significant first, into a buffer that already
// holds at+n bytes. For example, put_le(b, 8, 2, 4) sets bytes 8..11 to 2, 0, 0, 0.
void put_le(Bytes& b, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Re-signs a hand-edited file image so that only the intended fault remains.
void reseal(Bytes& b) {
    // The payload digest covers everything from byte 128 on and goes into header bytes 32..63. It
    // must be written before the header digest, because the header digest covers those bytes.
    const auto payload = tolmo::sha256(std::span<const std::uint8_t>(b).subspan(128));
    std::memcpy(b.data() + 32, payload.data(), 32);
    // The header digest slot, bytes 96..127, is zeroed before the 128-byte header is hashed, the
    // same way the writer takes it.
    std::memset(b.data() + 96, 0, 32);
    const auto header = tolmo::sha256(std::span<const std::uint8_t>(b.data(), 128));
    std::memcpy(b.data() + 96, header.data(), 32);
}

// Every stored field gets its own value, so a misplaced offset shows up. The bytes 01..08 of tick
// make the little-endian order visible, and each buffer follows its own index pattern.
RuntimeState filled_state() {
    RuntimeState s(tolmo::RomImage::from_bytes({4, 5, 6}));
    s.tick = 0x0102030405060708ull;
    s.scene = 5;
    s.scene_tick = 11;
    s.input = 12;
    s.previous_input = 13;
    s.boot_marker = 14;
    s.scheduler_phase = 15;
    s.framebuffer_select = 1;
    s.scheduler_latch = 17;
    // video_revision is set here but does not come back from the file. RoundTripThroughFile shows
    // that it reads back as 2.
    s.video_revision = 99;
    for (std::size_t i = 0; i < s.work_ram.size(); ++i) s.work_ram[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < s.vram.size(); ++i) s.vram[i] = static_cast<std::uint8_t>(i * 3 + 1);
    // Byte i of the framebuffers is i >> 9 cut to 8 bits, so the value changes every 512 bytes.
    for (std::size_t i = 0; i < s.framebuffers.size(); ++i) s.framebuffers[i] = static_cast<std::uint8_t>(i >> 9);
    for (std::size_t i = 0; i < 16; ++i) s.reserved_words16[i] = static_cast<std::uint16_t>(0x1100 + i);
    for (std::size_t i = 0; i < 24; ++i) s.md_vdp_registers[i] = static_cast<std::uint16_t>(0x2200 + i);
    for (std::size_t i = 0; i < 32; ++i) s.reserved_words32[i] = static_cast<std::uint16_t>(0x3300 + i);
    for (std::size_t i = 0; i < 64; ++i) s.md_cram[i] = static_cast<std::uint16_t>(0x0E00 + i);
    for (std::size_t i = 0; i < 40; ++i) s.md_vsram[i] = static_cast<std::uint16_t>(0x0500 + i);
    for (std::size_t i = 0; i < 256; ++i) s.mars_cram[i] = static_cast<std::uint16_t>(0x8000 + i * 3);
    return s;
}

// Compares every field the file carries. video_revision is left out because the loaded value is 2
// rather than the saved one. The large buffers go through EXPECT_TRUE so that a failure does not
// print their contents.
void expect_same_stored_fields(const RuntimeState& a, const RuntimeState& b) {
    EXPECT_EQ(a.tick, b.tick);
    EXPECT_EQ(a.scene, b.scene);
    EXPECT_EQ(a.scene_tick, b.scene_tick);
    EXPECT_EQ(a.input, b.input);
    EXPECT_EQ(a.previous_input, b.previous_input);
    EXPECT_EQ(a.boot_marker, b.boot_marker);
    EXPECT_EQ(a.scheduler_phase, b.scheduler_phase);
    EXPECT_EQ(a.framebuffer_select, b.framebuffer_select);
    EXPECT_EQ(a.scheduler_latch, b.scheduler_latch);
    EXPECT_EQ(a.reserved_words16, b.reserved_words16);
    EXPECT_EQ(a.md_vdp_registers, b.md_vdp_registers);
    EXPECT_EQ(a.reserved_words32, b.reserved_words32);
    EXPECT_EQ(a.md_cram, b.md_cram);
    EXPECT_EQ(a.md_vsram, b.md_vsram);
    EXPECT_EQ(a.mars_cram, b.mars_cram);
    EXPECT_EQ(a.source_rom_sha256, b.source_rom_sha256);
    EXPECT_TRUE(a.work_ram == b.work_ram);
    EXPECT_TRUE(a.vram == b.vram);
    EXPECT_TRUE(a.framebuffers == b.framebuffers);
}

TEST(RuntimeStateFile, LayoutOfHeaderAndPayload) {
    const auto s = filled_state();
    const Bytes file = s.serialize();
    // 394248 is the 128-byte header plus a 394120-byte payload. The size fields at 16 and 24 are 8
    // bytes wide, and only their low three bytes are checked here.
    ASSERT_EQ(file.size(), 394248u);
    EXPECT_EQ(std::memcmp(file.data(), "TOLMOST\0", 8), 0);
    EXPECT_EQ(file[8], 1);
    EXPECT_EQ(file[12], 128);
    EXPECT_EQ(file[16] | (file[17] << 8) | (file[18] << 16), 394248);
    EXPECT_EQ(file[24] | (file[25] << 8) | (file[26] << 16), 394120);
    const Bytes payload(file.begin() + 128, file.end());
    EXPECT_EQ(payload, s.canonical_payload());
    EXPECT_EQ(tolmo::sha256(payload), s.canonical_sha256());
    // The payload digest sits at offset 32 and the source ROM digest at 64. The header digest at
    // 96 is checked at the end of this test.
    EXPECT_EQ(std::memcmp(file.data() + 32, s.canonical_sha256().data(), 32), 0);
    EXPECT_EQ(std::memcmp(file.data() + 64, s.source_rom_sha256.data(), 32), 0);

    // Payload fields at their offsets, numbers little-endian, guest memories byte for byte.
    EXPECT_EQ(payload[0], 0x08);
    // tick 0x0102030405060708 fills bytes 0..7 low byte first, so byte 0 is 0x08 and byte 7 is
    // 0x01. Scene 5 follows at offset 8.
    EXPECT_EQ(payload[7], 0x01);
    EXPECT_EQ(payload[8], 5);
    EXPECT_EQ(payload[12], 11);  // scene tick
    EXPECT_EQ(payload[16], 12);  // input
    EXPECT_EQ(payload[20], 13);  // previous input
    EXPECT_EQ(payload[24], 14);  // boot marker
    EXPECT_EQ(payload[28], 15);  // scheduler phase
    EXPECT_EQ(payload[32], 1);   // framebuffer select
    EXPECT_EQ(payload[36], 17);
    // Work RAM starts at payload offset 40 and runs 65536 bytes, up to 65576.
    EXPECT_EQ(payload[40 + 3], s.work_ram[3]);
    // The 16-bit tables follow, each entry little-endian. reserved_words16 has 16 entries at
    // 65576, so entry 0 (0x1100) is stored as 00 11. md_vdp_registers has 24 entries at 65608, and
    // reserved_words32 has 32 two-byte entries at 65656.
    EXPECT_EQ(payload[65576], 0x00);
    EXPECT_EQ(payload[65577], 0x11);
    EXPECT_EQ(payload[65608 + 2], 0x01);
    EXPECT_EQ(payload[65608 + 3], 0x22);
    EXPECT_EQ(payload[65656 + 1], 0x33);
    // VRAM (65536 bytes) sits at 65720. Then come md_cram (64 entries) at 131256, md_vsram (40) at
    // 131384 and mars_cram (256) at 131464.
    EXPECT_EQ(payload[65720 + 5], s.vram[5]);
    EXPECT_EQ(payload[131256 + 1], 0x0E);
    EXPECT_EQ(payload[131384 + 1], 0x05);
    // mars_cram[1] is 0x8000 + 3 = 0x8003, stored as 03 80.
    EXPECT_EQ(payload[131464 + 2], 0x03);
    EXPECT_EQ(payload[131464 + 3], 0x80);
    // The framebuffers take the last 262144 bytes from offset 131976, ending exactly at the
    // payload size of 394120.
    EXPECT_EQ(payload[131976 + 200000], s.framebuffers[200000]);

    // The header digest was taken with its own slot zero, so it does not match the header as written.
    Bytes header(file.begin(), file.begin() + 128);
    EXPECT_NE(std::memcmp(tolmo::sha256(header).data(), file.data() + 96, 32), 0);
    std::memset(header.data() + 96, 0, 32);
    EXPECT_EQ(std::memcmp(tolmo::sha256(header).data(), file.data() + 96, 32), 0);
}

// The file the base Release build's "runtime-state-create" wrote for the fixture cartridge, with a
// work RAM image whose byte i is i * 7 and "--tick 0x0102030405060708 --scene-tick 11 --input 12
// --phase 2 --latch 17"; the state is built here as that command builds it.
TEST(RuntimeStateFile, ACreatedStateIsTheFileAsReleased) {
    RuntimeState s(tolmo::testing::fixture_cartridge());
    s.tick = 0x0102030405060708ull;
    // The scene comes from the race enumerator rather than from a literal number.
    s.scene = static_cast<std::uint32_t>(tolmo::RuntimeScene::race);
    s.scene_tick = 11;
    s.input = 12;
    s.previous_input = 12;
    s.scheduler_phase = 2;
    s.scheduler_latch = 17;
    for (std::size_t i = 0; i < s.work_ram.size(); ++i) s.work_ram[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes file = s.serialize();
    // A digest of the whole file pins every byte of the header and payload to the expected image.
    EXPECT_EQ(tolmo::sha256_hex(tolmo::sha256(file)),
              "9bd457f9a803492da4a920909070cb098a40d2fb63462e623a74893b9dcc2a5b");
    // Decoding and then encoding again gives back the same bytes, so nothing that is stored
    // changes on the way.
    EXPECT_EQ(RuntimeState::deserialize(file).serialize(), file);
}

TEST(RuntimeStateFile, RoundTripThroughFile) {
    const auto s = filled_state();
    const std::string path = temp_path("roundtrip");
    s.save_file(path);
    const auto loaded = RuntimeState::load_file(path);
    // The file is removed before the checks, so a failing expectation does not leave it behind.
    std::remove(path.c_str());
    expect_same_stored_fields(s, loaded);
    // The saved state had video_revision 99. Reading it back gives 2, both from a file and from
    // bytes.
    EXPECT_EQ(loaded.video_revision, 2u);
    EXPECT_EQ(loaded.canonical_sha256(), s.canonical_sha256());
    EXPECT_EQ(RuntimeState::deserialize(s.serialize()).video_revision, 2u);
}

TEST(RuntimeStateFile, EachCorruptionGivesItsMessage) {
    const Bytes good = filled_state().serialize();
    struct Case {
        const char* what;
        std::function<void(Bytes&)> edit;
        const char* message;
    };
    // Each case edits a good image. The cases that change header fields call reseal, so the
    // digests stay right and only the intended check can fire.
    const Case cases[] = {
        {"127 bytes", [](Bytes& b) { b.resize(127); }, "runtime state magic/header mismatch"},
        {"empty", [](Bytes& b) { b.clear(); }, "runtime state magic/header mismatch"},
        {"magic's zero byte",
         [](Bytes& b) {
             // Byte 7 is the zero at the end of the magic; changing it alone still fails the magic
             // check.
             b[7] = 'X';
             reseal(b);
         },
         "runtime state magic/header mismatch"},
        {"magic letter",
         [](Bytes& b) {
             b[0] = 't';
             reseal(b);
         },
         "runtime state magic/header mismatch"},
        {"version 2",
         [](Bytes& b) {
             // The version at offset 8 becomes 2. After resealing, the reader refuses the version
             // rather than a digest.
             put_le(b, 8, 2, 4);
             reseal(b);
         },
         "unsupported runtime state version/layout"},
        {"header size 120",
         [](Bytes& b) {
             put_le(b, 12, 120, 4);
             reseal(b);
         },
         "unsupported runtime state version/layout"},
        {"one byte longer",
         [](Bytes& b) {
             b.push_back(0);
             // The total size field is updated to the new length, so it agrees with the file and
             // the refusal comes from another size check.
             put_le(b, 16, b.size(), 8);
             reseal(b);
         },
         "runtime state size mismatch"},
        {"one byte shorter", [](Bytes& b) { b.pop_back(); }, "runtime state size mismatch"},
        {"total size field",
         [](Bytes& b) {
             // The total size field is set one below the real length, with the digests resealed.
             put_le(b, 16, 394247, 8);
             reseal(b);
         },
         "runtime state size mismatch"},
        {"payload size field",
         [](Bytes& b) {
             put_le(b, 24, 394119, 8);
             reseal(b);
         },
         "runtime state size mismatch"},
        {"header byte 40", [](Bytes& b) { b[40] ^= 1; }, "runtime state header SHA-256 mismatch"},
        {"header byte 95", [](Bytes& b) { b[95] ^= 0x80; }, "runtime state header SHA-256 mismatch"},
        {"image digest", [](Bytes& b) { b[64] ^= 0xFF; }, "runtime state header SHA-256 mismatch"},
        {"header digest", [](Bytes& b) { b[127] ^= 1; }, "runtime state header SHA-256 mismatch"},
        {"payload byte", [](Bytes& b) { b[128 + 70000] ^= 1; }, "runtime state payload SHA-256 mismatch"},
        {"last payload byte", [](Bytes& b) { b.back() ^= 1; }, "runtime state payload SHA-256 mismatch"},
        {"scene 6",
         [](Bytes& b) {
             put_le(b, 128 + 8, 6, 4);
             reseal(b);
         },
         "runtime state scene value is invalid"},
    };
    // The cases without reseal show the order of checks. Byte 40 lies in the payload digest slot,
    // yet the header digest is named. Dropping the last byte leaves the header digest valid, and
    // this is named as a size fault rather than a payload digest fault.
    for (const auto& c : cases) {
        Bytes b = good;
        c.edit(b);
        EXPECT_EQ(runtime_error_of([&] { RuntimeState::deserialize(b); }), c.message) << c.what;
    }
    // A state with scene 6 is written as it is; only the reader refuses it.
    RuntimeState s;
    // Scene 6 is one past the six named scenes; serialize writes it without complaint.
    s.scene = 6;
    EXPECT_EQ(runtime_error_of([&] { RuntimeState::deserialize(s.serialize()); }),
              "runtime state scene value is invalid");
}

TEST(RuntimeStateFile, VideoBuffersOfAnotherSizeAreRefusedByTheWriter) {
    RuntimeState s;
    // VRAM one byte short of 65536: the writer throws std::logic_error rather than write a file of
    // the wrong size.
    s.vram.pop_back();
    EXPECT_THROW(s.canonical_payload(), std::logic_error);
    EXPECT_THROW(s.serialize(), std::logic_error);
    RuntimeState t;
    // Framebuffers one byte too long fail the same size check, which is also reached through
    // canonical_sha256.
    t.framebuffers.push_back(0);
    try {
        t.canonical_sha256();
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "runtime state video buffers have invalid sizes");
    }
}

TEST(RuntimeStateFile, FileFailures) {
    // The parent directory does not exist, so opening the path fails both for reading and for
    // writing.
    const std::string missing = temp_path("missing/none");
    EXPECT_EQ(runtime_error_of([&] { RuntimeState::load_file(missing); }), "cannot open runtime state: " + missing);
    EXPECT_EQ(runtime_error_of([&] { RuntimeState().save_file(missing); }),
              "cannot open runtime state output: " + missing);
    // /dev/full opens but refuses writes, and the writer reports this with a different message
    // from an open failure.
    EXPECT_EQ(runtime_error_of([] { RuntimeState().save_file("/dev/full"); }), "cannot write runtime state: /dev/full");
    // An unreadable path (a directory) arrives at the decoder empty.
    EXPECT_EQ(runtime_error_of([] { RuntimeState::load_file("/tmp"); }), "runtime state magic/header mismatch");
}

// An endless input would exhaust memory if it were read to its end before the size is judged.
TEST(RuntimeStateFile, OversizedFileIsRefusedWithoutReadingItWhole) {
    const std::string path = temp_path("oversized");
    // A valid default image plus one byte, small enough to write in the normal way.
    Bytes file = RuntimeState().serialize();
    file.push_back(0);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    EXPECT_EQ(runtime_error_of([&] { RuntimeState::load_file(path); }), "runtime state size mismatch");
    // A sparse file of 64 GiB: refused at once.
    ASSERT_EQ(truncate(path.c_str(), 64ll << 30), 0);
    EXPECT_EQ(runtime_error_of([&] { RuntimeState::load_file(path); }), "runtime state size mismatch");
    std::remove(path.c_str());
}

// The bound on the read changes no verdict: an oversized file is judged in the decoder's own order,
// so a wrong magic or version is named before the size.
TEST(RuntimeStateFile, OversizedFileIsJudgedInTheDecodersOrder) {
    const std::string path = temp_path("oversized-order");
    const auto write = [&](const Bytes& file) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    };
    Bytes file = RuntimeState().serialize();
    file.resize(file.size() + 5000, 0);
    // The image has 5000 extra bytes and a wrong first magic letter. The magic fault is named, not
    // the size.
    file[0] = 't';
    write(file);
    EXPECT_EQ(runtime_error_of([&] { RuntimeState::load_file(path); }), "runtime state magic/header mismatch");
    file[0] = 'T';
    // With the magic restored, version 2 is named before the size.
    put_le(file, 8, 2, 4);
    write(file);
    EXPECT_EQ(runtime_error_of([&] { RuntimeState::load_file(path); }), "unsupported runtime state version/layout");
    std::remove(path.c_str());
    // An endless run of zero bytes has no magic.
    EXPECT_EQ(runtime_error_of([] { RuntimeState::load_file("/dev/zero"); }), "runtime state magic/header mismatch");
}

}  // namespace
