/*
 * Checks the boot-stream program against a NativeRetailSceneRuntime stepped in this process on the
 * same controller masks. Most tests launch the program through run_stream, with masks on standard
 * input or in a replay file. They parse its header line and its per-tick output, either JSON lines
 * or TLQB binary frames walked by read_tlqb, and compare each member with the ReferenceTick
 * records that reference_run reads from a fresh runtime. Other tests cover input parsing and stop
 * lines, the autopilot index and flight recorder files, and crash context captured by driving
 * run_stream_loop directly through stdio streams. The rest cover saving and restoring visual
 * checkpoints. Every runtime built by make_runtime starts from the same fixture ROM, so two runs
 * fed the same masks are expected to agree tick for tick.
 */
#include "app/stream_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/boot_stream_setup.hpp"
#include "app/crash_report.hpp"
#include "app/stream_output.hpp"
#include "json_reader.hpp"
#include "base/rom_image.hpp"
#include "program_runner.hpp"

namespace {

using tolmo::NativeRetailSceneRuntime;
using tolmo_test::JsonReader;
using tolmo_test::JsonValue;
using tolmo_test::ProgramResult;
using tolmo_test::TempDir;

// The exact first line expected from boot-stream runs other than the external-control stream,
// compared byte for byte. Its sizes fix the payload lengths checked later: 320 × 224 × 3 = 215040
// RGB bytes a tick, and 800 frames × 2 channels × 2 bytes of s16le = 3200 PCM bytes a tick.
const std::string kHeader =
    "{\"schema\":\"tolmo.boot-stream/v1\",\"width\":320,\"height\":224,\"audio\":{\"sample_rate\":48000,"
    "\"channels\":2,\"format\":\"s16le\",\"frames_per_tick\":800}}\n";

const tolmo::RomImage& fixture_image() {
    // A function-local static, initialised once on first use, so the fixture file is read once
    // however many runtimes the tests build.
    static const tolmo::RomImage image = tolmo::RomImage::from_file(tolmo_test::fixture_rom());
    return image;
}

// The runtime as the program builds it for a run without options and without a settings file.
std::unique_ptr<NativeRetailSceneRuntime> make_runtime() {
    // Each call gives an independent runtime, so reference runs and the runtimes stepped inside
    // tests never see each other's steps.
    return std::make_unique<NativeRetailSceneRuntime>(
        fixture_image(), 8000000, false, tolmo::Native3dRendererMode::retail,
        tolmo::Native3dBackendPreference::automatic, tolmo::WorldVisibilityMode::original, false);
}

ProgramResult run_stream(std::vector<std::string> args, const std::string& input) {
    // Prepends the subcommand and the fixture ROM, so callers pass only the options under test.
    // For example, {"--binary"} runs as boot-stream --rom <fixture> --binary, with input written
    // to the program's standard input.
    args.insert(args.begin(), {"boot-stream", "--rom", tolmo_test::fixture_rom()});
    return tolmo_test::run_fixture_build_with_input(args, input);
}

// One decimal mask per line, each ending in a newline, which is the stream's plain input form: {0,
// 128} becomes "0\n128\n".
std::string mask_lines(const std::vector<std::uint32_t>& masks) {
    std::string text;
    for (const std::uint32_t m : masks) text += std::to_string(m) + "\n";
    return text;
}

// Counts the bytes in [p, p + n) that are not zero. Used for the *_nonzero pipeline members, so n
// must stay inside the buffer.
std::uint64_t nonzero(const std::uint8_t* p, std::size_t n) {
    return static_cast<std::uint64_t>(std::count_if(p, p + n, [](std::uint8_t b) { return b != 0; }));
}

// Reads a big-endian 16-bit word at byte offset at: bytes 0x12 0x34 give 0x1234. at + 1 must be
// inside v, because operator[] does no bounds check.
std::uint16_t be16(const std::vector<std::uint8_t>& v, std::size_t at) {
    return static_cast<std::uint16_t>((v[at] << 8) | v[at + 1]);
}

// What the in-process runtime says about one step, read straight from the machine.
struct ReferenceTick {
    // The handler this step ran, taken from the frame's main_loop value. The stream's "handler"
    // member and the TLQB handler field must equal it.
    std::uint32_t handler = 0;
    // The handler the runtime reports after the step. The JSON test also expects it to equal the
    // following tick's handler.
    std::uint32_t next_handler = 0;
    std::string scene;
    // Bits 16 to 31 of the frame's vint value; reference_run shows the split.
    std::uint64_t command = 0;
    std::uint64_t vint_calls = 0;
    std::uint64_t c87a = 0;
    std::uint64_t a7 = 0, a5 = 0, pc = 0;
    // The picture as the step returned it, compared byte for byte with the stream's base64 image
    // and with the TLQB rgb payload.
    std::vector<std::uint8_t> rgb;
    // The samples as the step returned them. The stream's PCM must be these samples as
    // little-endian 16-bit bytes.
    std::vector<std::int16_t> audio;
    // Keyed by the exact names of the stream's "pipeline" members, so the test can look each
    // member up by its key.
    std::map<std::string, std::uint64_t> pipeline;
    std::map<std::string, std::uint64_t> audio_state;
};

// Steps one fresh runtime once per mask, in order, and records after each step what the stream
// should print for that tick. Entry i therefore reflects masks[0..i] applied from the start. An
// empty mask list gives an empty result.
std::vector<ReferenceTick> reference_run(const std::vector<std::uint32_t>& masks) {
    const auto rt = make_runtime();
    std::vector<ReferenceTick> ticks;
    for (const std::uint32_t mask : masks) {
        NativeRetailSceneRuntime::Frame f = rt->step(mask, true, true);
        ReferenceTick t;
        t.handler = static_cast<std::uint32_t>(f.main_loop);
        // Read after step returns, so this is the handler for the next tick rather than the one
        // just run.
        t.next_handler = rt->handler_pc();
        t.scene = rt->scene_name(t.handler);
        // vint packs two values: vint = 0x00120003 gives command 0x12, and vint_calls is 3 because
        // only the low 8 bits are kept.
        t.command = (f.vint >> 16) & 0xFFFF;
        t.vint_calls = f.vint & 0xFF;
        t.c87a = rt->vint_state();
        t.a7 = rt->m68k.a[7];
        t.a5 = rt->m68k.a[5];
        t.pc = rt->m68k.pc;
        t.rgb = f.rgb;
        t.audio = f.audio;
        const auto& st = rt->state;
        const auto& fb = st.framebuffers;
        const auto& regs = rt->bus.mars_registers;
        auto& p = t.pipeline;
        // Only the low two bits of register byte 0x81 count, so a value of 0x83 gives mode 3.
        p["mars_bitmap_mode"] = regs[0x81] & 3;
        p["framebuffer_select"] = st.framebuffer_select;
        p["mars_framebuffer_nonzero"] = nonzero(fb.data(), fb.size());
        p["mars_cram_nonzero"] = std::count_if(st.mars_cram.begin(), st.mars_cram.end(), [](auto w) { return w != 0; });
        p["presented_rgb_nonzero"] = nonzero(f.rgb.data(), f.rgb.size());
        p["md_cram_nonzero"] = std::count_if(st.md_cram.begin(), st.md_cram.end(), [](auto w) { return w != 0; });
        p["md_vram_nonzero"] = nonzero(st.vram.data(), st.vram.size());
        p["comm_writes"] = rt->comm.write_count;
        p["vdp_writes"] = rt->bus.mmio_writes.size();
        // The framebuffer is read as two banks of 0x20000 bytes, with bank1 starting at byte
        // 0x20000. fb must therefore hold at least 0x40000 bytes for these reads.
        p["mars_fb_bank0_nonzero"] = nonzero(fb.data(), 0x20000);
        p["mars_fb_bank1_nonzero"] = nonzero(fb.data() + 0x20000, 0x20000);
        // Each bank1 offset is the matching bank0 offset plus 0x20000: 0 pairs with 0x20000,
        // 0x3E00 with 0x23E00, and 0x4000 with 0x24000.
        p["line0_bank0"] = be16(fb, 0);
        p["line0_bank1"] = be16(fb, 0x20000);
        p["word_0x1f00_bank0"] = be16(fb, 0x3E00);
        p["word_0x1f00_bank1"] = be16(fb, 0x23E00);
        p["pixel_word_line0_bank0"] = be16(fb, 0x4000);
        p["pixel_word_line0_bank1"] = be16(fb, 0x24000);
        // Sampled palette entries are cram0 to cram3, cram8, cram16 and entry 255 as cram_last, so
        // mars_cram needs at least 256 entries.
        for (const int i : {0, 1, 2, 3, 8, 16}) p["cram" + std::to_string(i)] = st.mars_cram[i];
        p["cram_last"] = st.mars_cram[255];
        // Six register words, each with an even byte as the high half and the byte after it as the
        // low half. For example, reg2 is (regs[0x84] << 8) | regs[0x85].
        for (int i = 0; i < 6; ++i)
            p["mars_vdp_reg" + std::to_string(i)] = (regs[0x80 + 2 * i] << 8) | regs[0x81 + 2 * i];
        // The largest absolute sample of the tick. The negation is done in 64 bits, so -32768
        // becomes 32768 instead of overflowing a 16-bit value.
        std::uint64_t peak = 0;
        for (const std::int16_t s : f.audio)
            peak = std::max<std::uint64_t>(peak, s < 0 ? -static_cast<std::int64_t>(s) : s);
        const auto& a = rt->bus.audio;
        // Uses the same names and order as the stream's "audio_state" object. Except for peak, the
        // values are counters read from the bus after the step.
        t.audio_state = {{"peak", peak},
                         {"fm_port_writes", a.fm_port_writes},
                         {"fm_register_writes", a.fm_register_writes},
                         {"psg_writes", a.psg_writes},
                         {"pwm_writes", a.pwm_writes},
                         {"z80_dac_commands", a.z80_dac_commands},
                         {"z80_dac_samples", a.z80_dac_samples},
                         {"last_z80_dac_command", a.last_z80_dac_command}};
        ticks.push_back(std::move(t));
    }
    return ticks;
}

// Through the logos into the title attract, Start at frame 8, which leaves for the title menu two
// frames later and mode select after it; the logo sound joins the boot tone at frame 12.
const std::vector<std::uint32_t> kMasks = {0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0};

// Copies n bytes of s starting at at. The caller must check at + n <= s.size() first, as read_tlqb
// does.
std::vector<std::uint8_t> bytes_of(const std::string& s, std::size_t at, std::size_t n) {
    return std::vector<std::uint8_t>(s.begin() + static_cast<std::ptrdiff_t>(at),
                                     s.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Little-endian: the byte at at + 3 is shifted in first and ends up highest, so bytes 01 02 00 00
// give 0x201. Each char passes through uint8_t so that bytes above 0x7F do not sign-extend.
std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
    return v;
}

// One decoded TLQB frame: the three 32-bit header values and the two payloads. Either payload is
// empty when the run used --no-rgb or --no-audio.
struct BinaryFrame {
    std::uint32_t frame, handler, input;
    std::vector<std::uint8_t> rgb, pcm;
};

// Walks the TLQB frames after the header line; `rest` receives what follows the last whole frame.
std::vector<BinaryFrame> read_tlqb(const std::string& out, std::string& rest) {
    // The header is JSON text ending at the first newline, and binary frames begin right after it.
    const std::size_t header_end = out.find('\n');
    EXPECT_NE(header_end, std::string::npos);
    std::size_t at = header_end + 1;
    std::vector<BinaryFrame> frames;
    // A frame starts with a 24-byte header: the "TLQB" tag, then frame, handler, input, rgb length
    // and pcm length as little-endian 32-bit words. The walk stops at anything else, such as a
    // JSON stop line.
    while (at + 24 <= out.size() && out.compare(at, 4, "TLQB") == 0) {
        BinaryFrame f{le32(out, at + 4), le32(out, at + 8), le32(out, at + 12), {}, {}};
        const std::uint32_t rgb = le32(out, at + 16);
        const std::uint32_t pcm = le32(out, at + 20);
        // A frame whose payloads run past the end of the output is not taken. at stays at that
        // frame's start, so the partial frame ends up in rest.
        if (at + 24 + rgb + pcm > out.size()) break;
        f.rgb = bytes_of(out, at + 24, rgb);
        f.pcm = bytes_of(out, at + 24 + rgb, pcm);
        frames.push_back(std::move(f));
        at += 24 + rgb + pcm;
    }
    // Everything after the last whole frame: empty when input ended normally, or the stop line
    // after a failed tick.
    rest = out.substr(at);
    return frames;
}

// The program's JSON stream against the runtime stepped in this process with the same masks.
TEST(StreamLoop, VisualTicksMatchTheRuntimeSteppedInProcess) {
    // The reference comes from its own runtime, while the program run below is a separate process
    // fed the same masks.
    const std::vector<ReferenceTick> ref = reference_run(kMasks);
    // Default options: JSON lines carrying both the image and the sound.
    const ProgramResult r = run_stream({}, mask_lines(kMasks));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // compare returns 0 only when the output begins with the exact header.
    ASSERT_EQ(r.out.compare(0, kHeader.size(), kHeader), 0);
    const std::vector<std::string> lines = tolmo_test::split_lines(r.out.substr(kHeader.size()));
    // Exactly one line per mask: no stop line is expected when the input ends normally.
    ASSERT_EQ(lines.size(), kMasks.size());
    ASSERT_EQ(r.out.back(), '\n');

    // The expected member order of a visual tick when no flight recorder is given. keys() is
    // compared as a list, so order matters as well as membership.
    const std::vector<std::string> keys = {"kind",    "frame",      "scene", "handler",     "next_handler", "input",
                                           "command", "vint_calls", "c87a",  "cpu_a7",      "cpu_a5",       "cpu_pc",
                                           "source",  "pipeline",   "boot",  "audio_state", "audio"};
    const std::vector<std::string> pipeline_keys = {"mars_bitmap_mode",
                                                    "framebuffer_select",
                                                    "mars_framebuffer_nonzero",
                                                    "mars_cram_nonzero",
                                                    "presented_rgb_nonzero",
                                                    "md_cram_nonzero",
                                                    "md_vram_nonzero",
                                                    "comm_writes",
                                                    "vdp_writes",
                                                    "mars_fb_bank0_nonzero",
                                                    "mars_fb_bank1_nonzero",
                                                    "line0_bank0",
                                                    "line0_bank1",
                                                    "word_0x1f00_bank0",
                                                    "word_0x1f00_bank1",
                                                    "pixel_word_line0_bank0",
                                                    "pixel_word_line0_bank1",
                                                    "cram0",
                                                    "cram1",
                                                    "cram2",
                                                    "cram3",
                                                    "cram8",
                                                    "cram16",
                                                    "cram_last",
                                                    "mars_vdp_reg0",
                                                    "mars_vdp_reg1",
                                                    "mars_vdp_reg2",
                                                    "mars_vdp_reg3",
                                                    "mars_vdp_reg4",
                                                    "mars_vdp_reg5"};
    const std::vector<std::string> audio_keys = {
        "peak",       "fm_port_writes",   "fm_register_writes", "psg_writes",
        "pwm_writes", "z80_dac_commands", "z80_dac_samples",    "last_z80_dac_command"};
    // Guards against a match that passes only because both sides are silent or black: at least one
    // tick must have sound and one must have a picture that is not black.
    bool some_audio = false;
    bool some_picture = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("tick " + std::to_string(i));
        const JsonValue v = JsonReader::parse(lines[i]);
        const ReferenceTick& t = ref[i];
        EXPECT_EQ(v.keys(), keys);
        EXPECT_EQ(v["kind"].text, "visual_tick");
        EXPECT_EQ(v["frame"].u(), i);
        EXPECT_EQ(v["scene"].text, t.scene);
        EXPECT_EQ(v["handler"].u(), t.handler);
        EXPECT_EQ(v["next_handler"].u(), t.next_handler);
        // The last line has no following line to check against.
        if (i + 1 < lines.size()) {
            EXPECT_EQ(v["next_handler"].u(), JsonReader::parse(lines[i + 1])["handler"].u());
        }
        EXPECT_EQ(v["input"].u(), kMasks[i]);
        EXPECT_EQ(v["command"].u(), t.command);
        EXPECT_EQ(v["vint_calls"].u(), t.vint_calls);
        EXPECT_EQ(v["c87a"].u(), t.c87a);
        EXPECT_EQ(v["cpu_a7"].u(), t.a7);
        EXPECT_EQ(v["cpu_a5"].u(), t.a5);
        EXPECT_EQ(v["cpu_pc"].u(), t.pc);
        EXPECT_EQ(v["source"].text, "native_generated_68k_32x");
        EXPECT_EQ(v["pipeline"].keys(), pipeline_keys);
        for (const auto& k : pipeline_keys) EXPECT_EQ(v["pipeline"][k].u(), t.pipeline.at(k)) << k;
        EXPECT_EQ(v["audio_state"].keys(), audio_keys);
        for (const auto& k : audio_keys) EXPECT_EQ(v["audio_state"][k].u(), t.audio_state.at(k)) << k;
        const JsonValue& boot = v["boot"];
        EXPECT_EQ(boot.keys(), (std::vector<std::string>{"width", "height", "rgb_base64"}));
        EXPECT_EQ(boot["width"].u(), 320u);
        EXPECT_EQ(boot["height"].u(), 224u);
        const std::vector<unsigned char> rgb = tolmo_test::decode_base64(boot["rgb_base64"].text);
        // 215040 = 320 × 224 × 3 bytes, matching the size in the header.
        ASSERT_EQ(rgb.size(), 215040u);
        EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), t.rgb.begin(), t.rgb.end()));
        const JsonValue& audio = v["audio"];
        EXPECT_EQ(audio.keys(), (std::vector<std::string>{"pcm_base64", "frames"}));
        EXPECT_EQ(audio["frames"].u(), 800u);
        const std::vector<unsigned char> pcm = tolmo_test::decode_base64(audio["pcm_base64"].text);
        // 3200 = 800 frames × 2 channels × 2 bytes.
        ASSERT_EQ(pcm.size(), 3200u);
        for (std::size_t s = 0; s < t.audio.size(); ++s) {
            // Rebuilds each little-endian s16 sample from two bytes: bytes 0x18 0xFC give 0xFC18,
            // which is -1000. ASSERT ends the test at the first mismatch instead of reporting
            // thousands of failures.
            ASSERT_EQ(static_cast<std::int16_t>(pcm[2 * s] | (pcm[2 * s + 1] << 8)), t.audio[s]) << s;
        }
        some_audio = some_audio || v["audio_state"]["peak"].u() != 0;
        some_picture = some_picture || v["pipeline"]["presented_rgb_nonzero"].u() != 0;
    }
    EXPECT_TRUE(some_audio);
    EXPECT_TRUE(some_picture);

    // Start on the title attract moves the game on; without it the attract stays.
    const std::vector<ReferenceTick> idle = reference_run(std::vector<std::uint32_t>(kMasks.size(), 0));
    // At tick 8, where Start is pressed, the game is on the title attract, so the two runs differ
    // only afterwards.
    EXPECT_EQ(ref[8].scene, "demo_32x");
    EXPECT_EQ(idle.back().scene, "demo_32x");
    // With Start pressed, the last tick has left the attract scene and runs a different handler
    // from the idle run's last tick.
    EXPECT_NE(JsonReader::parse(lines.back())["scene"].text, "demo_32x");
    EXPECT_NE(JsonReader::parse(lines.back())["handler"].u(), idle.back().handler);
}

TEST(StreamLoop, BinaryFramesCarryTheSameImageAndAudio) {
    const std::vector<ReferenceTick> ref = reference_run(kMasks);
    // Same masks as the JSON test, but each tick arrives as a TLQB frame after the header.
    const ProgramResult r = run_stream({"--binary"}, mask_lines(kMasks));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.compare(0, kHeader.size(), kHeader), 0);
    std::string rest;
    const std::vector<BinaryFrame> frames = read_tlqb(r.out, rest);
    // No stop line and no stray bytes after a run whose input ends normally.
    EXPECT_EQ(rest, "");
    ASSERT_EQ(frames.size(), kMasks.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("tick " + std::to_string(i));
        EXPECT_EQ(frames[i].frame, i);
        EXPECT_EQ(frames[i].handler, ref[i].handler);
        EXPECT_EQ(frames[i].input, kMasks[i]);
        EXPECT_EQ(frames[i].rgb, ref[i].rgb);
        // The PCM payload must equal the library's own s16le packing of the reference samples.
        EXPECT_EQ(frames[i].pcm, tolmo::pcm_s16le_bytes(ref[i].audio));
    }

    struct Case {
        std::vector<std::string> args;
        std::size_t rgb, pcm;
    };
    // Each flag empties only its own payload. A frame is still written for every tick, with a zero
    // length field for the dropped payload.
    const Case cases[] = {{{"--binary", "--no-rgb"}, 0, 3200},
                          {{"--binary", "--no-audio"}, 215040, 0},
                          {{"--binary", "--no-rgb", "--no-audio"}, 0, 0}};
    for (const Case& c : cases) {
        const ProgramResult q = run_stream(c.args, mask_lines(kMasks));
        ASSERT_EQ(q.status, 0) << q.err;
        ASSERT_EQ(q.out.compare(0, kHeader.size(), kHeader), 0);
        std::string tail;
        const std::vector<BinaryFrame> got = read_tlqb(q.out, tail);
        EXPECT_EQ(tail, "");
        // c.args[1] names the flag in the failure message, and every case has at least two
        // arguments.
        ASSERT_EQ(got.size(), kMasks.size()) << c.args[1];
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].rgb.size(), c.rgb);
            ASSERT_EQ(got[i].pcm.size(), c.pcm);
            if (c.rgb != 0) {
                EXPECT_EQ(got[i].rgb, ref[i].rgb);
            }
            if (c.pcm != 0) {
                EXPECT_EQ(got[i].pcm, tolmo::pcm_s16le_bytes(ref[i].audio));
            }
        }
    }
}

// A binary run whose input turns bad: the frames before are whole, the "stop" line follows the last
// of them, and the program still ends with status 0.
TEST(StreamLoop, FailedBinaryTickEndsWithStopLineAfterWholeFrames) {
    // The third line cannot be parsed, so the run stops before a third tick, and the "7" after it
    // is never used.
    const ProgramResult r = run_stream({"--binary"}, "0\n0x80\nnot-a-mask\n7\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string rest;
    const std::vector<BinaryFrame> frames = read_tlqb(r.out, rest);
    // Frames 0 and 1 are whole. read_tlqb leaves the stop line in rest because it does not start
    // with "TLQB".
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].input, 0x80u);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), '\n');
    const JsonValue stop = JsonReader::parse(rest);
    EXPECT_EQ(stop.keys(), (std::vector<std::string>{"kind", "frame", "handler", "reason"}));
    EXPECT_EQ(stop["kind"].text, "stop");
    // The stop line carries the number of the tick whose input failed, numbered as if that tick
    // had run.
    EXPECT_EQ(stop["frame"].u(), 2u);
    EXPECT_EQ(stop["reason"].text, "stoul");
    const std::vector<ReferenceTick> ref = reference_run({0, 0x80});
    // The handler equals next_handler after tick 1, so the failed tick never stepped the machine.
    EXPECT_EQ(stop["handler"].u(), ref[1].next_handler);
}

// The cartridge's frame work fills the entity table every frame: the player at the base moves on by
// one while Right is held (speed 40, else 0; segment x / 16; lap 2), and opponent i holds values made
// from i, with decoys at the other record's lap offset. Every member is checked twice: against the
// record read at the offset the line names in the runtime stepped in this process, and against the
// value the cartridge wrote.
TEST(StreamLoop, ExternalControlLinesCarryTheEntityRecords) {
    // In the controls string below, bit 3 is right and bit 7 is Start. Right is therefore held at
    // ticks 1, 2, 4 and 5, and tick 4 also holds Start.
    const std::vector<std::uint32_t> masks = {0, 8, 8, 0, 0x88, 8};
    const ProgramResult r = run_stream({"--external-control-stream"}, mask_lines(masks));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = tolmo_test::split_lines(r.out);
    // The header line plus one line per tick. This stream has its own header, not kHeader.
    ASSERT_EQ(lines.size(), masks.size() + 1);
    EXPECT_EQ(lines[0],
              "{\"schema\":\"tolmo.external-control-stream/v1\",\"controls\":\"bit0=up bit1=down bit2=left "
              "bit3=right bit4=A bit5=B bit6=C bit7=Start\"}");

    const std::vector<std::string> keys = {"kind",       "frame",        "scene",    "handler",
                                           "input",      "difficulty",   "menu_row", "option_level",
                                           "menu_phase", "transmission", "player",   "opponents"};
    // (key, offset, signed) of the player's plain members, in the line's order around the derived ones.
    struct Field {
        const char* key;
        std::uint32_t offset;
        bool is_signed;
    };
    const Field player_fields[] = {{"x", 48, true},        {"y", 52, true},
                                   {"heading", 64, true},  {"target_heading", 30, true},
                                   {"speed", 6, true},     {"speed_display", 4, true},
                                   {"gear", 122, false},   {"rank", 42, false},
                                   {"segment", 36, false}, {"lap", 46, false},
                                   {"lateral", 114, true}, {"steering", 150, true},
                                   {"surface", 50, true},  {"target_x", 32, true},
                                   {"target_y", 34, true}};
    const Field opponent_fields[] = {{"x", 48, true},        {"y", 52, true},        {"speed", 6, true},
                                     {"heading", 64, true},  {"lateral", 114, true}, {"rank", 42, false},
                                     {"segment", 36, false}, {"lap", 44, false}};
    const std::vector<std::string> player_keys = {"x",
                                                  "y",
                                                  "heading",
                                                  "target_heading",
                                                  "speed",
                                                  "speed_display",
                                                  "gear",
                                                  "rank",
                                                  "segment",
                                                  "lap",
                                                  "progress",
                                                  "lateral",
                                                  "steering",
                                                  "collision",
                                                  "boundary_collision",
                                                  "surface_modifier_mask",
                                                  "surface",
                                                  "target_x",
                                                  "target_y"};
    const std::vector<std::string> opponent_keys = {"i",         "x",    "y",       "speed", "heading", "lateral",
                                                    "collision", "rank", "segment", "lap",   "progress"};

    const auto rt = make_runtime();
    // The player record sits at the table base, and opponent k at base + 256 × k.
    const std::uint32_t base = rt->rom_data.entity_table_base;
    ASSERT_EQ(base, 0xFFC000u);
    const auto& st = rt->state;
    // Reads the 16-bit work value at at, signed or unsigned as the field says, widened so that
    // either kind compares with the JSON value.
    const auto read = [&](std::uint32_t at, bool is_signed) -> std::int64_t {
        return is_signed ? st.read_work16_signed(at) : st.read_work16(at);
    };
    // Reads the JSON member with the same signedness, so both sides of a comparison agree on sign.
    const auto value = [](const JsonValue& v, bool is_signed) -> std::int64_t {
        return is_signed ? v.s() : static_cast<std::int64_t>(v.u());
    };
    // The number of ticks so far with Right held, which the player's x must equal.
    std::int64_t x = 0;
    for (std::size_t i = 0; i < masks.size(); ++i) {
        SCOPED_TRACE("tick " + std::to_string(i));
        // This runtime steps in lock-step with the lines being checked, so its state after step i
        // is compared with line i + 1.
        const NativeRetailSceneRuntime::Frame f = rt->step(masks[i], false, true);
        const JsonValue v = JsonReader::parse(lines[i + 1]);
        EXPECT_EQ(v.keys(), keys);
        EXPECT_EQ(v["kind"].text, "external_control_tick");
        EXPECT_EQ(v["frame"].u(), i);
        EXPECT_EQ(v["handler"].u(), static_cast<std::uint32_t>(f.main_loop));
        EXPECT_EQ(v["scene"].text, rt->scene_name(static_cast<std::uint32_t>(f.main_loop)));
        EXPECT_EQ(v["input"].u(), masks[i]);

        // Traced over masks {0, 8, 8, 0, 0x88, 8}: x goes 0, 1, 2, 2, 3, 4, and speed goes 0, 40,
        // 40, 0, 40, 40. The Start bit at tick 4 does not change either.
        const bool right = (masks[i] & 8u) != 0;
        if (right) ++x;
        const JsonValue& p = v["player"];
        EXPECT_EQ(p.keys(), player_keys);
        for (const Field& k : player_fields)
            EXPECT_EQ(value(p[k.key], k.is_signed), read(base + k.offset, k.is_signed)) << k.key;
        EXPECT_EQ(p["x"].s(), x);
        EXPECT_EQ(p["speed"].s(), right ? 40 : 0);
        // x stays below 16 over six ticks, so segment stays 0 and progress stays 2 × 256 + 0 =
        // 512.
        EXPECT_EQ(p["segment"].u(), static_cast<std::uint64_t>(x / 16));
        EXPECT_EQ(p["lap"].u(), 2u);
        EXPECT_EQ(p["progress"].u(), 2u * 256u + static_cast<std::uint64_t>(x / 16));
        // Apart from x, speed, segment and progress, the player's members are expected to hold the
        // same values at every tick.
        EXPECT_EQ(p["y"].s(), -640);
        EXPECT_EQ(p["heading"].s(), -1024);
        EXPECT_EQ(p["target_heading"].s(), 3072);
        EXPECT_EQ(p["speed_display"].s(), 77);
        EXPECT_EQ(p["gear"].u(), 4u);
        EXPECT_EQ(p["rank"].u(), 3u);
        EXPECT_EQ(p["lateral"].s(), -33);
        EXPECT_EQ(p["steering"].s(), -7);
        EXPECT_EQ(p["surface"].s(), 5);
        EXPECT_EQ(p["target_x"].s(), -1200);
        EXPECT_EQ(p["target_y"].s(), 900);
        // Collision byte 0x35: the boundary bit, surface bits 2 and 4 and bit 5 outside the mask.
        EXPECT_EQ(p["collision"].u(), st.read_work8(base + 85));
        EXPECT_EQ(p["collision"].u(), 0x35u);
        EXPECT_EQ(p["boundary_collision"].u(), 1u);
        EXPECT_EQ(p["surface_modifier_mask"].u(), 0x14u);

        const JsonValue& o = v["opponents"];
        // Fifteen opponents, k = 1 to 15, in record order.
        ASSERT_EQ(o.items.size(), 15u);
        for (std::uint32_t k = 1; k <= 15; ++k) {
            SCOPED_TRACE("opponent " + std::to_string(k));
            const JsonValue& e = o.items[k - 1];
            // Each opponent record starts 256 bytes after the previous one, so k = 3 starts at
            // 0xFFC300.
            const std::uint32_t rec = base + 256 * k;
            const std::int64_t n = k;
            EXPECT_EQ(e.keys(), opponent_keys);
            EXPECT_EQ(e["i"].u(), k);
            for (const Field& f : opponent_fields)
                EXPECT_EQ(value(e[f.key], f.is_signed), read(rec + f.offset, f.is_signed)) << f.key;
            EXPECT_EQ(e["x"].s(), 0x100 + n);
            EXPECT_EQ(e["y"].s(), -(0x200 + n));
            EXPECT_EQ(e["speed"].s(), 0x300 + n);
            EXPECT_EQ(e["heading"].s(), 0x400 + n);
            EXPECT_EQ(e["lateral"].s(), -(0x500 + n));
            EXPECT_EQ(e["rank"].s(), 0x600 + n);
            EXPECT_EQ(e["segment"].u(), 0x800u + k);
            EXPECT_EQ(e["lap"].u(), 0x20u + k);  // +46 holds 0x7F00 in every opponent
            // For k = 1 the expected progress is 0x21 × 256 + 1 = 8449.
            EXPECT_EQ(e["progress"].u(), (0x20u + k) * 256u + k);
            EXPECT_EQ(e["collision"].u(), k);
            // The collision member is one byte at offset 85 of each record, as it is for the
            // player.
            EXPECT_EQ(e["collision"].u(), st.read_work8(rec + 85));
        }
    }
}

// Start on the title attract leads through the title menu, which draws the colour bars, and mode
// select to the options and the camera state, where the stream runs on. The picture is then eight
// uniform bars of 40 columns; the last is grey, and orange in the frames with Right held. The boot
// tone sounds in every tick.
TEST(StreamLoop, StartLeadsToColourBarsWhoseLastBarFollowsRight) {
    std::vector<std::uint32_t> masks(8, 0);
    masks.push_back(0x80);                                                  // 8: Start on the title attract
    for (int i = 0; i < 5; ++i) masks.push_back(0);                         // 11: title menu, 12-13: mode select
    for (const std::uint32_t m : {8u, 8u, 0u, 8u, 0u}) masks.push_back(m);  // 14: options, 15 on: camera
    const ProgramResult r = run_stream({}, mask_lines(masks));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.compare(0, kHeader.size(), kHeader), 0);
    const std::vector<std::string> lines = tolmo_test::split_lines(r.out.substr(kHeader.size()));
    ASSERT_EQ(lines.size(), masks.size());

    struct Scene {
        std::size_t frame;
        const char* scene;
        std::uint32_t handler;
    };
    // Expected scene and handler at chosen ticks. The ticks not listed are checked only against
    // the runtime stepped below.
    const Scene scenes[] = {{8, "demo_32x", 0x8890C0},
                            {10, "demo_32x", 0x8890C0},
                            {11, "scene_handler", 0x889140},
                            {12, "mode_select", 0x889180},
                            {13, "mode_select", 0x889180},
                            {14, "scene_handler", 0x889240},
                            {15, "camera_state_dispatch", 0x889280},
                            {18, "camera_state_dispatch", 0x889280}};
    using Rgb = std::array<std::uint8_t, 3>;
    // The colour of each 40-column bar from left to right. Only bar 7 changes, with Right held.
    const Rgb bars[8] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},     {255, 255, 0},
                         {0, 255, 255}, {255, 0, 255}, {255, 255, 255}, {145, 145, 145}};
    const Rgb orange = {255, 145, 0};

    // Stepped alongside the lines so that every tick's picture and handler is also compared with
    // an in-process runtime.
    const auto rt = make_runtime();
    std::vector<std::vector<unsigned char>> pictures;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("tick " + std::to_string(i));
        const NativeRetailSceneRuntime::Frame f = rt->step(masks[i], true, true);
        const JsonValue v = JsonReader::parse(lines[i]);
        EXPECT_EQ(v["handler"].u(), static_cast<std::uint32_t>(f.main_loop));
        const std::vector<unsigned char> pcm = tolmo_test::decode_base64(v["audio"]["pcm_base64"].text);
        // Every tick, not just some, must carry sound in both the peak counter and the PCM bytes.
        EXPECT_NE(v["audio_state"]["peak"].u(), 0u);
        EXPECT_TRUE(std::any_of(pcm.begin(), pcm.end(), [](unsigned char b) { return b != 0; }));
        pictures.push_back(tolmo_test::decode_base64(v["boot"]["rgb_base64"].text));
        ASSERT_EQ(pictures.back().size(), 215040u);
        EXPECT_TRUE(std::equal(pictures.back().begin(), pictures.back().end(), f.rgb.begin(), f.rgb.end()));
    }
    for (const Scene& s : scenes) {
        SCOPED_TRACE("tick " + std::to_string(s.frame));
        const JsonValue v = JsonReader::parse(lines[s.frame]);
        EXPECT_EQ(v["scene"].text, s.scene);
        EXPECT_EQ(v["handler"].u(), s.handler);
    }
    // Until the title menu the logos' picture stays.
    EXPECT_EQ(pictures[10], pictures[7]);
    for (std::size_t i = 11; i < pictures.size(); ++i) {
        SCOPED_TRACE("tick " + std::to_string(i));
        const bool right = (masks[i] & 8u) != 0;
        std::size_t wrong = 0;
        for (std::size_t p = 0; p < 320 * 224; ++p) {
            // The column p % 320 picks the bar: pixel p = 300 is column 300, which is bar 7, and p
            // = 320 starts row 1 at column 0, which is bar 0.
            const std::size_t bar = (p % 320) / 40;
            const Rgb want = bar == 7 && right ? orange : bars[bar];
            // Pixel p occupies bytes 3p to 3p + 2, compared in the order of the Rgb triples above.
            if (!std::equal(want.begin(), want.end(), pictures[i].begin() + static_cast<std::ptrdiff_t>(3 * p)))
                ++wrong;
        }
        // Counting mismatches instead of asserting per pixel keeps a bad tick to one failure
        // message.
        EXPECT_EQ(wrong, 0u);
    }
}

// Standard-input lines and their outcome: the masks of the ticks run, then the "stop" reason or none.
TEST(StreamLoop, StandardInputLines) {
    struct Case {
        std::string input;
        std::vector<std::uint32_t> masks;
        std::string stop;  // "" when the input ends normally
    };
    // Traced from the cases: leading blanks and trailing text are ignored ("  0x10 and more" gives
    // 16), and the base comes from the prefix ("010" is 8, "0X1f" is 31). "-1" wraps to
    // 4294967295, and CR before LF and a missing final newline are accepted. A blank line, a "#"
    // line or a value above 32 bits stops the stream with "stoul". The checkpoint command needs a
    // space and a path; without the space the line is parsed as a mask.
    const Case cases[] = {
        {"", {}, ""},
        {"  0x10 and more\n", {16}, ""},
        {"010\n0X1f\n-1\n4294967295\n+3\n", {8, 31, 4294967295u, 4294967295u, 3}, ""},
        {"5\r\n7\r\n", {5, 7}, ""},
        {"5\n6", {5, 6}, ""},
        {"letters\n", {}, "stoul"},
        {"1\n\n2\n", {1}, "stoul"},
        {"   \n", {}, "stoul"},
        {"4294967296\n", {}, "stoul"},
        {"0x100000000\n", {}, "stoul"},
        {"# 5\n", {}, "stoul"},
        {"3\n@visual-checkpoint-load \n4\n", {3}, "empty checkpoint load command path"},
        {"@visual-checkpoint-load \r\n", {}, "empty checkpoint load command path"},
        {"@visual-checkpoint-load\n", {}, "stoul"},
        {"4\n@visual-checkpoint-load /nonexistent/frame_99.qzcp\n5\n",
         {4},
         "cannot open visual checkpoint: /nonexistent/frame_99.qzcp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // Both payloads are turned off to keep lines short, and the test checks that no "boot" or
        // "audio" member appears.
        const ProgramResult r = run_stream({"--no-rgb", "--no-audio"}, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.out.compare(0, kHeader.size(), kHeader), 0);
        const std::vector<std::string> lines = tolmo_test::split_lines(r.out.substr(kHeader.size()));
        // One line per tick run, plus a stop line only when a reason is expected.
        ASSERT_EQ(lines.size(), c.masks.size() + (c.stop.empty() ? 0 : 1));
        for (std::size_t i = 0; i < c.masks.size(); ++i) {
            const JsonValue v = JsonReader::parse(lines[i]);
            EXPECT_EQ(v["frame"].u(), i);
            EXPECT_EQ(v["input"].u(), c.masks[i]);
            EXPECT_FALSE(v.has("boot") || v.has("audio"));
        }
        if (!c.stop.empty()) {
            const JsonValue stop = JsonReader::parse(lines.back());
            EXPECT_EQ(stop["kind"].text, "stop");
            // The stop line's frame is the tick that did not run, which equals the number of ticks
            // before it.
            EXPECT_EQ(stop["frame"].u(), c.masks.size());
            EXPECT_EQ(stop["reason"].text, c.stop);
        }
    }
}

// Replay files: the masks they give (standard input is not read), or the error that stops the run
// before the first tick.
TEST(StreamLoop, ReplayFiles) {
    TempDir dir;
    struct Case {
        std::string text;
        std::vector<std::uint32_t> masks;
        std::string error;
    };
    const Case cases[] = {
        {"5 # five\n\n   # only a comment\n0x20\n", {5, 32}, ""},
        {"1\r\n010\r\n-1", {1, 8, 4294967295u}, ""},
        {"5 6\n", {}, "headless input line must contain one mask at line 1"},
        {"1\n\n# c\n2 3\n", {}, "headless input line must contain one mask at line 4"},
        {"# nothing\n\n", {}, "--standalone-replay is empty"},
        {"x\n", {}, "stoul"},
        {"4294967296\n", {}, "stoul"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = dir.file("replay.txt");
        tolmo_test::write_file(path, std::vector<unsigned char>(c.text.begin(), c.text.end()));
        // Standard input holds a line that would stop the stream with "stoul" if it were read, so
        // the passing cases show that input is ignored.
        const ProgramResult r = run_stream({"--no-rgb", "--no-audio", "--standalone-replay", path}, "letters\n");
        // Replay errors end the program with status 1 and a single ERROR line before any tick, so
        // there are no ticks to check.
        if (!c.error.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "ERROR: " + c.error + "\n");
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = tolmo_test::split_lines(r.out.substr(kHeader.size()));
        ASSERT_EQ(lines.size(), c.masks.size());
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(JsonReader::parse(lines[i])["input"].u(), c.masks[i]);
    }
    const std::string missing = dir.file("none.txt");
    // A replay file that does not exist fails the same way, with its path in the message.
    const ProgramResult r = run_stream({"--standalone-replay", missing}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: cannot open headless input replay: " + missing + "\n");

    tolmo_test::write_file(dir.file("two.txt"), {'1', '\n', '2', '\n'});
    // load_headless_inputs is also called directly, reading the file without running a stream.
    EXPECT_EQ(tolmo::load_headless_inputs(dir.file("two.txt")), (std::vector<std::uint32_t>{1, 2}));
}

// The base taken from the text, as the stream inputs and replay fields are read.
TEST(StreamLoop, MaskConversionTakesTheBaseFromTheText) {
    struct Case {
        std::string text;
        std::uint32_t value;
    };
    // These follow base-0 parsing as in std::stoul. The leading 0 of "09", "0x" and "0xg" is read,
    // and parsing stops at the first character that is not a digit of the chosen base, so each
    // gives 0. Trailing text is dropped, and "-1" wraps to the largest 32-bit value.
    const Case good[] = {{"0x10", 16},
                         {"0X1F", 31},
                         {"010", 8},
                         {"0", 0},
                         {"09", 0},
                         {"0x", 0},
                         {"0xg", 0},
                         {"  +7z", 7},
                         {"-1", 4294967295u},
                         {"0xFFFFFFFF", 4294967295u},
                         {"037777777777", 4294967295u},
                         {"12abc", 12}};
    for (const Case& c : good) EXPECT_EQ(tolmo::stoul32(c.text, 0), c.value) << c.text;
    // With no digit after the optional blanks and sign, the text cannot be converted, and
    // invalid_argument is expected.
    for (const std::string bad : {"", " ", "x10", "-", "@1"}) {
        EXPECT_THROW(tolmo::stoul32(bad, 0), std::invalid_argument) << bad;
    }
    // One more than 0xFFFFFFFF in each base: 4294967296, 0x100000000 and octal 040000000000 are
    // the same value, and each must throw out_of_range.
    for (const std::string big : {"4294967296", "0x100000000", "040000000000"}) {
        EXPECT_THROW(tolmo::stoul32(big, 0), std::out_of_range) << big;
    }
}

// With visual ticks suppressed the stream is the header alone, while the autopilot index and the
// flight recorder still see every tick.
TEST(StreamLoop, SuppressedTicksStillFeedIndexAndRecorder) {
    TempDir dir;
    // Both files sit in subdirectories the test never creates, yet they are read after the run.
    const std::string index = dir.file("deep/dir/index.jsonl");
    const std::string report = dir.file("perf/report.json");
    const std::vector<std::uint32_t> masks = {0, 0, 0x80, 8};
    const std::vector<ReferenceTick> ref = reference_run(masks);
    for (const bool suppress : {true, false}) {
        std::vector<std::string> args = {"--autopilot-index-output", index, "--perf-flight-recorder", report};
        if (suppress) args.push_back("--suppress-visual-ticks");
        const ProgramResult r = run_stream(args, mask_lines(masks));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> out = tolmo_test::split_lines(r.out);
        // With --suppress-visual-ticks only the header line is written; otherwise one line per
        // tick follows it.
        ASSERT_EQ(out.size(), suppress ? 1u : 1u + masks.size());
        EXPECT_EQ(out[0] + "\n", kHeader);
        if (!suppress) {
            // Stage timing comes with the recorder: "perf" sits before "source".
            const JsonValue v = JsonReader::parse(out[1]);
            const std::vector<std::string> keys = v.keys();
            // Without the recorder "source" is member 12. The recorder puts "perf" there and moves
            // "source" to 13.
            ASSERT_EQ(keys[12], "perf");
            EXPECT_EQ(keys[13], "source");
            EXPECT_EQ(v["perf"].keys().size(), 14u);
            EXPECT_EQ(v["perf"].keys().back(), "producer_records");
        }

        // The index holds exactly one line per tick after the second pass too, so a rerun must
        // replace the file rather than append to it.
        const std::vector<std::string> lines = tolmo_test::split_lines(tolmo_test::read_text_file(index));
        ASSERT_EQ(lines.size(), masks.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const JsonValue v = JsonReader::parse(lines[i]);
            EXPECT_EQ(v["schema"].text, "tolmo.autopilot-index/v1");
            EXPECT_EQ(v["frame"].u(), i);
            EXPECT_EQ(v["handler"].u(), ref[i].handler);
            EXPECT_EQ(v["scene"].text, ref[i].scene);
            EXPECT_EQ(v["input"].u(), masks[i]);
        }
        const JsonValue rep = JsonReader::parse(tolmo_test::read_text_file(report));
        EXPECT_EQ(rep["schema"].text, "tolmo.flight-recorder/v2");
        EXPECT_EQ(rep["total_recorded_frames"].u(), masks.size());
        // Removed so that the second pass shows its own run wrote a report.
        std::filesystem::remove(report);
    }
}

// What a crash report would say at the moment each whole line reaches the output.
struct CrashContextAtLines {
    std::string pending;
    std::vector<std::array<std::uint64_t, 5>> lines;  // frame, handler, next handler, input, command

    // The write function for fopencookie. It appends the bytes and, for each line now complete,
    // records the crash globals at that moment, so each line gets the values current when its
    // bytes arrive.
    static ssize_t write(void* cookie, const char* data, std::size_t size) {
        auto& self = *static_cast<CrashContextAtLines*>(cookie);
        self.pending.append(data, size);
        // Handles several newlines in one write, and keeps a trailing partial line pending until
        // its newline arrives.
        for (std::size_t end; (end = self.pending.find('\n')) != std::string::npos;) {
            self.lines.push_back({g_tolmo_crash_frame.load(), g_tolmo_crash_handler.load(),
                                  g_tolmo_crash_next_handler.load(), g_tolmo_crash_input.load(),
                                  g_tolmo_crash_command.load()});
            self.pending.erase(0, end + 1);
        }
        // Returning size reports that every byte was taken. A smaller count would make stdio treat
        // the call as a partial write.
        return static_cast<ssize_t>(size);
    }
};

// A crash in a tick's work after its step (its present, dumps and output) reports the tick as its
// line does: the handler it ran, the one it leaves next, its input and its V-INT command.
TEST(StreamLoop, CrashContextAfterTheStepIsTheTicks) {
    std::vector<std::string> args = {"tolmo-native", "boot-stream", "--rom", tolmo_test::fixture_rom(),
                                     "--no-rgb",     "--no-audio"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must keep its size and contents while argv is
    // in use.
    for (std::string& a : args) argv.push_back(a.data());
    const std::unique_ptr<tolmo::BootStreamRun> run =
        tolmo::set_up_boot_stream(static_cast<int>(argv.size()), argv.data());
    std::string input = mask_lines(kMasks);
    // fmemopen presents the mask text as a FILE*, so run_stream_loop reads it as it would read
    // standard input.
    std::FILE* in = ::fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(in, nullptr);
    CrashContextAtLines seen;
    // Only a write function is given. stdio buffers the output, so the recorded values match each
    // tick only if each line reaches this callback before the next tick changes the globals.
    std::FILE* out = ::fopencookie(&seen, "w", {nullptr, &CrashContextAtLines::write, nullptr, nullptr});
    ASSERT_NE(out, nullptr);
    // The loop runs in this process, so the crash globals it sets are the ones the callback reads.
    EXPECT_EQ(tolmo::run_stream_loop(*run, in, out), 0);
    std::fclose(in);
    std::fclose(out);

    const std::vector<ReferenceTick> ref = reference_run(kMasks);
    // seen.lines[0] is the header, and tick i is at index i + 1.
    ASSERT_EQ(seen.lines.size(), 1 + kMasks.size());  // the header, then one line a tick
    for (std::size_t i = 0; i < kMasks.size(); ++i) {
        SCOPED_TRACE("tick " + std::to_string(i));
        const std::array<std::uint64_t, 5>& at = seen.lines[i + 1];
        EXPECT_EQ(at[0], i);
        EXPECT_EQ(at[1], ref[i].handler);
        EXPECT_EQ(at[2], ref[i].next_handler);
        EXPECT_EQ(at[3], kMasks[i]);
        EXPECT_EQ(at[4], ref[i].command);
    }
}

// A failed tick writes no end-of-input reports.
TEST(StreamLoop, FailedTickWritesNoRecorderReport) {
    TempDir dir;
    const std::string report = dir.file("report.json");
    const ProgramResult r = run_stream({"--perf-flight-recorder", report}, "0\nbad\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // A run stopped by a bad line leaves no recorder report.
    EXPECT_FALSE(std::filesystem::exists(report));
    const ProgramResult empty = run_stream({"--perf-flight-recorder", report}, "");
    // With empty input the output is the header alone, with no tick or stop line, yet the report
    // is still written.
    EXPECT_EQ(empty.out, kHeader);
    EXPECT_TRUE(std::filesystem::exists(report));
}

// ---- Visual checkpoints ----

std::vector<std::uint32_t> masks_from(std::size_t first) {
    // The tail of kMasks from index first, used to continue a run from a checkpoint saved at frame
    // first - 1.
    return std::vector<std::uint32_t>(kMasks.begin() + static_cast<std::ptrdiff_t>(first), kMasks.end());
}

std::vector<std::string> ticks_of(const ProgramResult& r) {
    EXPECT_EQ(r.out.compare(0, kHeader.size(), kHeader), 0);
    // std::min keeps substr from throwing when the output is shorter than the header, such as
    // empty output. The EXPECT above reports that case.
    return tolmo_test::split_lines(r.out.substr(std::min(kHeader.size(), r.out.size())));
}

// The members that follow from the machine alone, the picture included; the sound synthesiser's own
// state is not part of a checkpoint, so the audio is left out.
void expect_same_machine_tick(const std::string& got_line, const std::string& want_line) {
    const JsonValue got = JsonReader::parse(got_line);
    const JsonValue want = JsonReader::parse(want_line);
    for (const char* key :
         {"frame", "scene", "handler", "next_handler", "input", "command", "c87a", "cpu_a7", "cpu_a5", "cpu_pc"}) {
        // next_handler and the CPU values must match as well as the picture, so the restored
        // machine has to continue exactly as the original did.
        EXPECT_EQ(got[key].text, want[key].text) << key;
    }
    EXPECT_EQ(got["boot"]["rgb_base64"].text, want["boot"]["rgb_base64"].text);
}

// Checkpoints at the listed frames land in the directory as frame_N.qzcp, the single one at its own
// path in the same tick as a listed frame, with or without visual ticks. Resumed from one, by the
// command or at set-up, the stream carries on with the ticks of the original run.
TEST(StreamLoop, CheckpointsSavedAtListedFramesResumeTheOriginalRun) {
    TempDir dir;
    std::vector<std::string> original;
    for (const bool suppress : {false, true}) {
        SCOPED_TRACE(suppress ? "suppressed" : "visual ticks");
        // Each pass uses separate paths, so the file checks below see only that pass's
        // checkpoints.
        const std::string ck = dir.file(suppress ? "quiet" : "ck");
        const std::string single = dir.file(suppress ? "quiet.qzcp" : "single.qzcp");
        // The frames are listed out of order as "3,1", and the single checkpoint is also taken at
        // frame 3, written to its own path.
        std::vector<std::string> args = {
            "--visual-checkpoint-save-frames", "3,1",  "--visual-checkpoint-save-dir",   ck,
            "--visual-checkpoint-save",        single, "--visual-checkpoint-save-frame", "3"};
        if (suppress) args.push_back("--suppress-visual-ticks");
        const ProgramResult r = run_stream(args, mask_lines(kMasks));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::vector<std::string> lines = ticks_of(r);
        // With ticks suppressed nothing follows the header, but the checkpoints must still be
        // written.
        ASSERT_EQ(lines.size(), suppress ? 0u : kMasks.size());
        if (!suppress) original = lines;

        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(ck)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        // Only the listed frames are saved into ck, named by frame number; the single checkpoint
        // is not among them.
        EXPECT_EQ(names, (std::vector<std::string>{"frame_1.qzcp", "frame_3.qzcp"}));
        const auto rt = make_runtime();
        // The load returns the checkpoint's frame tag, which shows each file carries the frame it
        // was saved at.
        EXPECT_EQ(rt->load_diagnostic_visual_checkpoint(ck + "/frame_1.qzcp"), 1u);
        EXPECT_EQ(rt->load_diagnostic_visual_checkpoint(ck + "/frame_3.qzcp"), 3u);
        // The single checkpoint carries tag 3 as well.
        EXPECT_EQ(rt->load_diagnostic_visual_checkpoint(single), 3u);
    }

    const std::string frame3 = dir.file("ck/frame_3.qzcp");
    const ProgramResult by_command =
        run_stream({}, "@visual-checkpoint-load " + frame3 + "\n" + mask_lines(masks_from(4)));
    const ProgramResult at_set_up = run_stream({"--visual-checkpoint-load", frame3}, mask_lines(masks_from(4)));
    for (const ProgramResult* r : {&by_command, &at_set_up}) {
        SCOPED_TRACE(r == &by_command ? "command" : "set-up");
        ASSERT_EQ(r->status, 0) << r->err;
        const std::vector<std::string> lines = ticks_of(*r);
        // Only ticks 4 to 12 appear, because the load itself writes no line.
        ASSERT_EQ(lines.size(), kMasks.size() - 4);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE("tick " + std::to_string(i + 4));
            expect_same_machine_tick(lines[i], original[i + 4]);
        }
    }
}

// The command line restores the checkpoint in the middle of a stream: nothing is written for it, the
// next tick is the tag + 1 and runs on the restored machine; the path is the rest of the line, blanks
// and all. The last 32-bit tag stops the stream.
TEST(StreamLoop, CheckpointCommandSetsTheNextFrameFromItsTag) {
    TempDir dir;
    // The blank in the name checks that the command takes the whole rest of its line as the path.
    const std::string tag99 = dir.file("tag 99.qzcp");
    const std::string last = dir.file("last.qzcp");
    std::vector<std::vector<std::uint8_t>> pictures;
    {
        const auto rt = make_runtime();
        // Six ticks, kMasks[0..5], run before both saves, so the two checkpoints hold the same
        // machine and differ only in their tags.
        for (std::size_t i = 0; i < 6; ++i) rt->step(kMasks[i], false, false);
        rt->save_diagnostic_visual_checkpoint(tag99, 99);
        rt->save_diagnostic_visual_checkpoint(last, 0xFFFFFFFFu);
        // Reference pictures for kMasks[6..8], stepped on from the saved state, which the stream
        // must reproduce after loading tag 99.
        for (std::size_t i = 6; i < 9; ++i) pictures.push_back(rt->step(kMasks[i], true, false).rgb);
    }
    std::string input = "0\n0\n@visual-checkpoint-load " + tag99 + "\n";
    for (std::size_t i = 6; i < 9; ++i) input += std::to_string(kMasks[i]) + "\n";
    const ProgramResult r = run_stream({"--no-audio"}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = ticks_of(r);
    ASSERT_EQ(lines.size(), 5u);
    // Two ticks run before the load, and the ticks after it are numbered from tag 99 + 1.
    const std::uint64_t frames[] = {0, 1, 100, 101, 102};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const JsonValue v = JsonReader::parse(lines[i]);
        EXPECT_EQ(v["kind"].text, "visual_tick");
        EXPECT_EQ(v["frame"].u(), frames[i]);
        if (i < 2) continue;
        EXPECT_EQ(v["input"].u(), kMasks[i + 4]);
        const std::vector<unsigned char> rgb = tolmo_test::decode_base64(v["boot"]["rgb_base64"].text);
        EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), pictures[i - 2].begin(), pictures[i - 2].end())) << frames[i];
    }

    const ProgramResult overflow =
        run_stream({"--no-rgb", "--no-audio"}, "0\n@visual-checkpoint-load " + last + "\n0\n");
    ASSERT_EQ(overflow.status, 0) << overflow.err;
    const std::vector<std::string> out = ticks_of(overflow);
    ASSERT_EQ(out.size(), 2u);
    const JsonValue stop = JsonReader::parse(out[1]);
    EXPECT_EQ(stop["kind"].text, "stop");
    // The stop line says frame 1: only tick 0 ran, and no number derived from the tag is used.
    EXPECT_EQ(stop["frame"].u(), 1u);
    EXPECT_EQ(stop["reason"].text, "visual checkpoint frame overflow");
}

// A checkpoint restored before a replay moves the replay position with the frame: tag 99 starts at
// entry 100, and a replay without an entry 100 ends at once. Set-up load failures end the run before
// the header.
TEST(StreamLoop, CheckpointLoadAtSetUpMovesTheReplayPosition) {
    TempDir dir;
    // The name looks like a saved frame file, but only the tag written inside counts: 99, saved
    // after a single tick.
    const std::string tag99 = dir.file("frame_99.qzcp");
    const std::string last = dir.file("last.qzcp");
    {
        const auto rt = make_runtime();
        rt->step(0, false, false);
        rt->save_diagnostic_visual_checkpoint(tag99, 99);
        rt->save_diagnostic_visual_checkpoint(last, 0xFFFFFFFFu);
    }
    const std::string replay = dir.file("replay.txt");
    for (const std::size_t entries : {101u, 100u}) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        std::string text;
        // Entry i holds the mask i, except entry 100, which holds 0x80, so the one tick that runs
        // shows where the replay resumed.
        for (std::size_t i = 0; i < entries; ++i) text += i == 100 ? "0x80\n" : std::to_string(i) + "\n";
        tolmo_test::write_file(replay, std::vector<unsigned char>(text.begin(), text.end()));
        const ProgramResult r = run_stream(
            {"--no-rgb", "--no-audio", "--visual-checkpoint-load", tag99, "--standalone-replay", replay}, "");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = ticks_of(r);
        // Only entries at index 100 and beyond run: 101 entries give one tick, and 100 entries
        // give none.
        ASSERT_EQ(lines.size(), entries - 100);
        if (entries == 101) {
            const JsonValue v = JsonReader::parse(lines[0]);
            EXPECT_EQ(v["frame"].u(), 100u);
            EXPECT_EQ(v["input"].u(), 0x80u);
        }
    }

    // A text file that does not start with the checkpoint's magic.
    const std::string not_a_checkpoint = dir.file("replay.txt");
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {{last, "visual checkpoint frame overflow"},
                          {dir.file("none.qzcp"), "cannot open visual checkpoint: " + dir.file("none.qzcp")},
                          {not_a_checkpoint, "visual checkpoint magic mismatch"}};
    for (const Case& c : cases) {
        const ProgramResult r = run_stream({"--visual-checkpoint-load", c.path}, "0\n");
        EXPECT_EQ(r.status, 1);
        // A set-up failure writes nothing to standard output, not even the header.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ERROR: " + c.message + "\n");
    }
}

// The save does not make directories: a checkpoint path in a missing one stops the stream at its frame
// with the runtime's message, after the ticks before it.
TEST(StreamLoop, CheckpointSaveIntoMissingDirectoryStopsTheStream) {
    TempDir dir;
    // Its parent "missing" is never created, either by the test or by the run.
    const std::string path = dir.file("missing/frame.qzcp");
    const ProgramResult r =
        run_stream({"--no-rgb", "--no-audio", "--visual-checkpoint-save", path, "--visual-checkpoint-save-frame", "1"},
                   "0\n0\n0\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = ticks_of(r);
    // Tick 0 and the stop line: frame 1's own tick line is not written.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(JsonReader::parse(lines[0])["frame"].u(), 0u);
    const JsonValue stop = JsonReader::parse(lines[1]);
    EXPECT_EQ(stop["kind"].text, "stop");
    EXPECT_EQ(stop["frame"].u(), 1u);
    // This is the handler after stepping frame 1, so the machine stepped frame 1 before the save
    // failed.
    EXPECT_EQ(stop["handler"].u(), reference_run({0, 0})[1].next_handler);
    EXPECT_EQ(stop["reason"].text, "cannot create visual checkpoint: " + path);
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

}  // namespace
