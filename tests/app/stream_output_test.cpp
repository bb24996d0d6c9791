/*
 * Tests the helpers that turn one emulated step into stream output: base64 text, little-endian PCM
 * bytes, the audio peak, JSON string escaping, the "stop" line, the binary TLQB frame, and the
 * external-control and autopilot-index JSON lines. The text helpers are checked by round trip:
 * each result is parsed or decoded again with the test-side JSON reader or base64 decoder. The
 * binary frame is checked byte for byte. The last test writes chosen words into a runtime's work
 * RAM with put_be16 and expects each one back under its key. It builds that runtime from the ROM
 * image that fixture_image loads once per process.
 */
#include "app/stream_output.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "json_reader.hpp"
#include "base/rom_image.hpp"
#include "program_runner.hpp"

namespace {

using tolmo::NativeRetailSceneRuntime;
using tolmo_test::JsonReader;
using tolmo_test::JsonValue;

// The function-local static loads the fixture ROM on the first call only, and every later runtime
// in the process is built from that same image.
const tolmo::RomImage& fixture_image() {
    static const tolmo::RomImage image = tolmo::RomImage::from_file(tolmo_test::fixture_rom());
    return image;
}

std::unique_ptr<NativeRetailSceneRuntime> make_runtime() {
    // The runtime is built with the retail renderer, automatic backend choice and original world
    // visibility, which the external-control test then reads from.
    return std::make_unique<NativeRetailSceneRuntime>(
        fixture_image(), 8000000, false, tolmo::Native3dRendererMode::retail,
        tolmo::Native3dBackendPreference::automatic, tolmo::WorldVisibilityMode::original, false);
}

// Takes an absolute address in the 0xFF0000 work-RAM window and stores the value big-endian, high
// byte first. For example, 0x1234 at 0xFF0010 puts 0x12 in work_ram[0x10] and 0x34 in
// work_ram[0x11]. The address must be at least 0xFF0000.
void put_be16(NativeRetailSceneRuntime& rt, std::uint32_t address, std::uint16_t value) {
    rt.state.work_ram[address - 0xFF0000u] = static_cast<std::uint8_t>(value >> 8);
    rt.state.work_ram[address - 0xFF0000u + 1] = static_cast<std::uint8_t>(value);
}

// The cases cover empty input, one and two padding '=' signs, whole three-byte groups, bytes above
// 0x7F, and NUL bytes, which need the length constructor to stay in the string.
TEST(StreamOutput, Base64OfTheRfcVectorsAndOfHighBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFF\xFE\xFD", "//79"},
        {std::string("\0\0\0\0", 4), "AAAAAA=="},
    };
    for (const Case& c : cases) {
        // The bytes are viewed as unsigned so that 0xFF, 0xFE and 0xFD reach the encoder as high
        // values rather than as negative chars.
        const auto* data = reinterpret_cast<const unsigned char*>(c.in.data());
        const std::string text = tolmo::encode_base64(data, c.in.size());
        EXPECT_EQ(text, c.out) << c.in;
        // The test's own decoder must give the input back, so every encoded string is also valid
        // base64 in both directions.
        const std::vector<unsigned char> back = tolmo_test::decode_base64(text);
        EXPECT_EQ(std::string(back.begin(), back.end()), c.in);
    }
}

TEST(StreamOutput, PcmBytesAreLittleEndianInSampleOrder) {
    // Each sample becomes two bytes, low byte first, in input order. For example, -2 is 0xFFFE, so
    // it gives FE FF, and 0x1234 gives 34 12. An empty input gives no bytes.
    EXPECT_EQ(tolmo::pcm_s16le_bytes({1, -2}), (std::vector<std::uint8_t>{0x01, 0x00, 0xFE, 0xFF}));
    EXPECT_EQ(tolmo::pcm_s16le_bytes({-32768, 32767, 0x1234}),
              (std::vector<std::uint8_t>{0x00, 0x80, 0xFF, 0x7F, 0x34, 0x12}));
    EXPECT_TRUE(tolmo::pcm_s16le_bytes({}).empty());
}

// The peak is the largest absolute sample, returned as uint32, so that the magnitude 32768 of
// -32768 fits. All-zero input and empty input both give 0.
TEST(StreamOutput, PeakCountsMinus32768As32768) {
    struct Case {
        std::vector<std::int16_t> samples;
        std::uint32_t peak;
    };
    const Case cases[] = {{{}, 0}, {{0, 0}, 0}, {{3, -7, 5}, 7}, {{-32768, 32767}, 32768}, {{32767}, 32767}};
    for (const Case& c : cases) EXPECT_EQ(tolmo::audio_peak(c.samples), c.peak);
}

// Plain text comes out exactly as it stands; a quote, a backslash and control characters are
// escaped, so the "stop" line of any failure is valid JSON that gives the message back.
TEST(StreamOutput, StringsAreEscapedOnlyWhereJsonNeedsIt) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"stoul", "\"stoul\""},
        {"a/b c:{}[],é", "\"a/b c:{}[],é\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\tmp\\x", "\"C:\\\\tmp\\\\x\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("\x01\x1f\b\f", 4), "\"\\u0001\\u001f\\b\\f\""},
    };
    for (const Case& c : cases) {
        std::string text;
        tolmo::append_json_string(text, c.in);
        EXPECT_EQ(text, c.out);
        // Parsing the escaped text must give the exact input back, so escaping loses nothing.
        EXPECT_EQ(JsonReader::parse(text).text, c.in);
    }

    // The reason mixes backslashes, embedded quotes and a trailing newline, so every escaping rule
    // meets inside one stop line.
    const std::string reason = "cannot open visual checkpoint: C:\\dir\\\"odd\".qzcp\n";
    const std::string line = tolmo::stop_line(7, 0x889040, reason);
    // Each stream line is one JSON object ended by a newline.
    ASSERT_EQ(line.back(), '\n');
    const JsonValue stop = JsonReader::parse(line);
    // Key order is part of the format: kind, frame, handler, reason.
    EXPECT_EQ(stop.keys(), (std::vector<std::string>{"kind", "frame", "handler", "reason"}));
    EXPECT_EQ(stop["kind"].text, "stop");
    EXPECT_EQ(stop["frame"].u(), 7u);
    EXPECT_EQ(stop["handler"].u(), 0x889040u);
    EXPECT_EQ(stop["reason"].text, reason);
}

// Expected layout: the four magic bytes, then 32-bit little-endian words. Frame 0x01020304 gives
// 04 03 02 01. The low half of main_loop, 0x889040, gives 40 90 88 00, and a fourth word of 0x80
// follows. Next come the RGB byte count and the PCM byte count, then the RGB bytes and then the
// PCM bytes.
TEST(StreamOutput, TlqbFrameCarriesHeaderImageAndAudio) {
    NativeRetailSceneRuntime::Frame f;
    // Setting bits above 32 in main_loop checks that the header keeps only its low 32 bits.
    f.main_loop = (std::uint64_t{0x80} << 32) | 0x889040u;
    f.rgb = {1, 2, 3, 4, 5, 6};
    const std::vector<std::uint8_t> pcm = {0xAA, 0xBB, 0xCC, 0xDD};
    const tolmo::StreamTick tick{0x01020304u, 0x80u, &f};

    struct Case {
        bool rgb;
        bool audio;
        std::vector<std::uint8_t> expected;
    };
    const std::vector<std::uint8_t> head = {'T', 'L', 'Q', 'B', 4, 3, 2, 1, 0x40, 0x90, 0x88, 0, 0x80, 0, 0, 0};
    // Each expected frame is the shared 16-byte header followed by the case's counts and payload.
    auto with = [&](std::vector<std::uint8_t> tail) {
        std::vector<std::uint8_t> v = head;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    // A part that is switched off has a count of 0 and no payload bytes. For audio this is done by
    // passing an empty PCM vector.
    const Case cases[] = {
        {true, true, with({6, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0xAA, 0xBB, 0xCC, 0xDD})},
        {false, true, with({0, 0, 0, 0, 4, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD})},
        {true, false, with({6, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6})},
        {false, false, with({0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tolmo::tlqb_frame(tick, c.rgb, c.audio ? pcm : std::vector<std::uint8_t>{}), c.expected)
            << c.rgb << c.audio;
    }
}

// Every offset of the external-control line and of the autopilot index: each word of the player
// record and of the fifteen opponents gets its own value, and the line must give each back under its
// own key.
TEST(StreamOutput, ExternalControlAndAutopilotReadEachRecordOffset) {
    const auto rt = make_runtime();
    // The entity table base is an absolute address. The assertion keeps every put_be16 and direct
    // work_ram index below from going under the start of work RAM.
    const std::uint32_t base = rt->rom_data.entity_table_base;
    ASSERT_GE(base, 0xFF0000u);
    struct Field {
        const char* key;
        std::uint32_t offset;
        bool is_signed;
    };
    // Byte offsets of 16-bit big-endian words inside the player record, which is record 0 of the
    // entity table.
    const Field player_fields[] = {
        {"x", 48, true},        {"y", 52, true},
        {"heading", 64, true},  {"target_heading", 30, true},
        {"speed", 6, true},     {"speed_display", 4, true},
        {"gear", 122, false},   {"rank", 42, false},
        {"segment", 36, false}, {"lap", 46, false},
        {"lateral", 114, true}, {"steering", 150, true},
        {"surface", 50, true},  {"target_x", 32, true},
        {"target_y", 34, true},
    };
    // Opponent records follow the player at a stride of 256 bytes, with index i from 1 to 15. The
    // opponent lap is read from offset 44, not from the player's 46.
    const Field opponent_fields[] = {
        {"x", 48, true},        {"y", 52, true},     {"speed", 6, true},     {"heading", 64, true},
        {"lateral", 114, true}, {"rank", 42, false}, {"segment", 36, false}, {"lap", 44, false},
    };
    // A distinct value per record and field; negative ones where the field is signed.
    auto value_of = [](std::uint32_t record, std::size_t field, bool is_signed) {
        // The high byte holds record+1 and the low byte holds 0x11 times field+1, so no two words
        // are alike. For example, player field 0 is 0x0111. Because x is signed and its index is
        // even, the value becomes 0x8111, which reads back as -32495.
        const auto v = static_cast<std::uint16_t>(0x0100 * (record + 1) + 0x11 * (field + 1));
        return is_signed && (field % 2 == 0) ? static_cast<std::uint16_t>(0x8000 | v) : v;
    };
    for (std::size_t f = 0; f < std::size(player_fields); ++f) {
        put_be16(*rt, base + player_fields[f].offset, value_of(0, f, player_fields[f].is_signed));
    }
    // Byte 85 of the player record is expected back whole as collision (0x1D), as 1 for
    // boundary_collision, and as 0x1C for surface_modifier_mask.
    rt->state.work_ram[base + 85 - 0xFF0000u] = 0x1D;
    for (std::uint32_t i = 1; i <= 15; ++i) {
        for (std::size_t f = 0; f < std::size(opponent_fields); ++f) {
            put_be16(*rt, base + 256 * i + opponent_fields[f].offset, value_of(i, f, opponent_fields[f].is_signed));
        }
        // Each opponent's collision byte is set to its own index, so a record mixed up with
        // another one would show.
        rt->state.work_ram[base + 256 * i + 85 - 0xFF0000u] = static_cast<std::uint8_t>(i);
    }
    // Signed fields are sign-extended through int16. Unsigned fields stay in the range 0 to 65535.
    auto expected = [&](std::uint32_t record, std::size_t f, bool is_signed) -> std::int64_t {
        const std::uint16_t raw = value_of(record, f, is_signed);
        return is_signed ? std::int64_t{static_cast<std::int16_t>(raw)} : std::int64_t{raw};
    };

    NativeRetailSceneRuntime::Frame f;
    f.main_loop = 0x889040u;
    // Frame 5, input mask 0x88 and the Frame, whose main_loop gives the handler.
    const tolmo::StreamTick tick{5, 0x88, &f};
    const std::string line = tolmo::external_control_tick_line(tick, *rt);
    ASSERT_EQ(line.back(), '\n');
    const JsonValue v = JsonReader::parse(line);
    // The key order of the external-control line is fixed and compared whole.
    EXPECT_EQ(v.keys(),
              (std::vector<std::string>{"kind", "frame", "scene", "handler", "input", "difficulty", "menu_row",
                                        "option_level", "menu_phase", "transmission", "player", "opponents"}));
    EXPECT_EQ(v["frame"].u(), 5u);
    EXPECT_EQ(v["input"].u(), 0x88u);
    EXPECT_EQ(v["handler"].u(), 0x889040u);
    // The scene name is whatever the runtime gives for the handler, so it is not tied to a literal
    // string.
    EXPECT_EQ(v["scene"].text, rt->scene_name(0x889040u));
    const JsonValue& p = v["player"];
    EXPECT_EQ(p.keys(), (std::vector<std::string>{"x", "y", "heading", "target_heading", "speed", "speed_display",
                                                  "gear", "rank", "segment", "lap", "progress", "lateral", "steering",
                                                  "collision", "boundary_collision", "surface_modifier_mask", "surface",
                                                  "target_x", "target_y"}));
    for (std::size_t i = 0; i < std::size(player_fields); ++i) {
        EXPECT_EQ(p[player_fields[i].key].s(), expected(0, i, player_fields[i].is_signed)) << player_fields[i].key;
    }
    EXPECT_EQ(p["collision"].u(), 0x1Du);
    EXPECT_EQ(p["boundary_collision"].u(), 1u);
    EXPECT_EQ(p["surface_modifier_mask"].u(), 0x1Cu);
    // Progress is the lap's low byte times 256 plus the segment's low byte. Here lap 0x01AA and
    // segment 0x0199 give 0xAA99, which is 43673.
    EXPECT_EQ(p["progress"].u(), (expected(0, 9, false) & 0xFF) * 256 + (expected(0, 8, false) & 0xFF));

    const JsonValue& opponents = v["opponents"];
    // There are exactly fifteen opponents, in table order, each tagged with its index "i".
    ASSERT_EQ(opponents.items.size(), 15u);
    for (std::uint32_t i = 1; i <= 15; ++i) {
        const JsonValue& o = opponents.items[i - 1];
        EXPECT_EQ(o.keys(), (std::vector<std::string>{"i", "x", "y", "speed", "heading", "lateral", "collision", "rank",
                                                      "segment", "lap", "progress"}));
        EXPECT_EQ(o["i"].u(), i);
        for (std::size_t f2 = 0; f2 < std::size(opponent_fields); ++f2) {
            EXPECT_EQ(o[opponent_fields[f2].key].s(), expected(i, f2, opponent_fields[f2].is_signed))
                << i << opponent_fields[f2].key;
        }
        EXPECT_EQ(o["collision"].u(), i);
        // For opponents, lap is field 7 and segment is field 6, so record 15 gives (0x88 × 256) +
        // 0x77.
        EXPECT_EQ(o["progress"].u(), (expected(i, 7, false) & 0xFF) * 256 + (expected(i, 6, false) & 0xFF));
    }

    // The autopilot index repeats the player's lap, segment, progress, rank, position and speed
    // under a schema tag, so it must agree with the external-control line built from the same
    // tick.
    const std::string index_line = tolmo::autopilot_index_line(tick, *rt);
    ASSERT_EQ(index_line.back(), '\n');
    const JsonValue a = JsonReader::parse(index_line);
    EXPECT_EQ(a.keys(),
              (std::vector<std::string>{"schema", "frame", "scene", "handler", "input", "difficulty", "transmission",
                                        "lap", "segment", "progress", "rank", "x", "y", "speed"}));
    EXPECT_EQ(a["schema"].text, "tolmo.autopilot-index/v1");
    EXPECT_EQ(a["lap"].s(), expected(0, 9, false));
    EXPECT_EQ(a["segment"].s(), expected(0, 8, false));
    EXPECT_EQ(a["progress"].u(), p["progress"].u());
    EXPECT_EQ(a["rank"].s(), expected(0, 7, false));
    EXPECT_EQ(a["x"].s(), expected(0, 0, true));
    EXPECT_EQ(a["y"].s(), expected(0, 1, true));
    EXPECT_EQ(a["speed"].s(), expected(0, 4, true));
}

}  // namespace
