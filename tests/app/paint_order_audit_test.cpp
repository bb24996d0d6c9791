// The paint-order audit line of a directly presented tick, over paint-order records built by hand.
#include "app/paint_order_audit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "json_reader.hpp"
#include "program_runner.hpp"

namespace {

using tolmo::Native3dPaintOrderDiagnostics;
using tolmo::Native3dPaintOrderDrawEvent;
using tolmo::Native3dPrimitiveOrigin;
using tolmo_test::JsonReader;
using tolmo_test::JsonValue;

// The value the digest starts from, and so the result for a record with no draw events; it appears
// in decimal in the empty-record line.
constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ull;

Native3dPaintOrderDrawEvent event(std::uint64_t primitive, std::uint64_t order, std::uint8_t stage) {
    Native3dPaintOrderDrawEvent e;
    e.primitive_index = primitive;
    e.final_draw_order = order;
    e.stage = stage;
    return e;
}

Native3dPaintOrderDiagnostics record_with_stages(const std::vector<std::uint8_t>& stages) {
    Native3dPaintOrderDiagnostics d;
    // Primitive index and draw order both equal the position, so only the stage differs between
    // events.
    for (std::size_t i = 0; i < stages.size(); ++i) d.draw_events.push_back(event(i, i, stages[i]));
    return d;
}

// The digest written out byte by byte: 24 bytes per event, three 8-byte little-endian integers.
std::uint64_t expected_digest(const std::vector<Native3dPaintOrderDrawEvent>& events) {
    std::vector<std::uint8_t> bytes;
    for (const Native3dPaintOrderDrawEvent& e : events) {
        // The stage is widened to 64 bits so that it also takes eight bytes.
        for (const std::uint64_t value : {e.primitive_index, e.final_draw_order, std::uint64_t{e.stage}}) {
            // Least significant byte first, so 0x0102030405060708 contributes 08 first and 01
            // last.
            for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    EXPECT_EQ(bytes.size(), 24 * events.size());
    std::uint64_t h = kOffsetBasis;
    // FNV-1a step: xor the byte in, then multiply by the 64-bit FNV prime, with unsigned overflow
    // wrapping modulo 2^64.
    for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

TEST(PaintOrderAudit, LineHasItsMembersInOrder) {
    Native3dPaintOrderDiagnostics d;
    // Three scene primitives with three different origins, one left at its default, fill three
    // different buckets of origin_counts.
    d.scene_primitives.resize(3);
    d.scene_primitives[1].origin = Native3dPrimitiveOrigin::persistent_catalog;
    d.scene_primitives[2].origin = Native3dPrimitiveOrigin::extended_extra;
    // With one of the three pipeline entries emitted, the other two count as discarded; three
    // scene and three pipeline entries give scene_match true, while ten against four in the
    // origins test give false.
    d.pipeline_primitives.resize(3);
    d.pipeline_primitives[0].emitted = true;
    d.prepared_draws.resize(2);
    // Stage 2 is an authored draw and stage 9 an unanchored one; because the 9 comes after an
    // authored draw it is also one order violation.
    d.draw_events = {event(0, 0, 2), event(1, 1, 9)};
    const std::string line = tolmo::paint_order_audit_line(41, true, d);
    const std::string digest = std::to_string(expected_digest(d.draw_events));
    EXPECT_EQ(line,
              "{\"frame\":41,\"scene_redrawn\":true,\"scene_match\":true,\"scene_primitives\":3,"
              "\"emitted_primitives\":1,\"discarded_primitives\":2,\"prepared_draws\":2,\"draw_events\":2,"
              "\"unanchored_draws\":1,\"authored_draws\":1,\"order_violations\":1,\"origin_counts\":[1,0,1,0,1],"
              "\"schedule_fnv1a64\":" +
                  digest + "}\n");
    const JsonValue v = JsonReader::parse(line);
    // Parsing the line checks that it is valid JSON and that the reader sees frame as its first
    // key.
    EXPECT_EQ(v.keys().front(), "frame");
}

// An empty record: every counter 0, the lists match (both empty), the digest is the offset basis.
TEST(PaintOrderAudit, EmptyRecordGivesTheOffsetBasis) {
    const Native3dPaintOrderDiagnostics d;
    const tolmo::PaintOrderAuditSummary s = tolmo::summarize_paint_order(d);
    EXPECT_EQ(s.schedule_fnv1a64, kOffsetBasis);
    EXPECT_TRUE(s.scene_match);
    EXPECT_EQ(tolmo::paint_order_audit_line(0, false, d),
              "{\"frame\":0,\"scene_redrawn\":false,\"scene_match\":true,\"scene_primitives\":0,"
              "\"emitted_primitives\":0,\"discarded_primitives\":0,\"prepared_draws\":0,\"draw_events\":0,"
              "\"unanchored_draws\":0,\"authored_draws\":0,\"order_violations\":0,\"origin_counts\":[0,0,0,0,0],"
              "\"schedule_fnv1a64\":14695981039346656037}\n");
}

// The digest covers every event in order with wide values intact, whatever its stage.
TEST(PaintOrderAudit, DigestRunsOverLittleEndianTriples) {
    Native3dPaintOrderDiagnostics d;
    // The values use more than 32 bits, including an all-ones draw order and stage 255, so the
    // test catches any truncation of the bytes fed to the hash.
    d.draw_events = {event(0x0102030405060708ull, 7, 3), event(5, 0xFFFFFFFFFFFFFFFFull, 19), event(2, 9, 255)};
    EXPECT_EQ(tolmo::summarize_paint_order(d).schedule_fnv1a64, expected_digest(d.draw_events));
    // Order matters: the same events swapped hash differently.
    std::swap(d.draw_events[0], d.draw_events[1]);
    EXPECT_EQ(tolmo::summarize_paint_order(d).schedule_fnv1a64, expected_digest(d.draw_events));
    Native3dPaintOrderDiagnostics one;
    one.draw_events = {event(1, 0, 0)};
    // Even one event made mostly of zero bytes moves the hash away from the starting value.
    EXPECT_NE(tolmo::summarize_paint_order(one).schedule_fnv1a64, kOffsetBasis);
}

// Which stages count as authored and unanchored draws, and when an unanchored draw is a violation.
TEST(PaintOrderAudit, DrawCountersFollowTheStages) {
    struct Case {
        std::vector<std::uint8_t> stages;
        std::uint32_t unanchored, authored, violations;
    };
    // Stages 2, 3, 4, 6, 7, 8 and 10 are authored, stage 9 is unanchored, and the rest count
    // nowhere; every stage-9 draw is unanchored, but only those that follow some earlier authored
    // draw are violations, so {9, 2, 9, 9} gives 3 unanchored and 2 violations.
    const Case cases[] = {
        {{2, 3, 4, 6, 7, 8, 10}, 0, 7, 0},
        {{0, 1, 5, 11, 12, 13, 14, 15, 16, 17, 18}, 0, 0, 0},
        {{19, 200, 255}, 0, 0, 0},  // unknown stages count nowhere
        {{9, 9}, 2, 0, 0},          // no authored draw before them
        {{9, 2, 9, 9}, 3, 1, 2},    // only those after the authored draw
        {{0, 9, 10, 19, 9}, 2, 1, 1},
    };
    for (const Case& c : cases) {
        const Native3dPaintOrderDiagnostics d = record_with_stages(c.stages);
        const tolmo::PaintOrderAuditSummary s = tolmo::summarize_paint_order(d);
        const std::string trace = ::testing::PrintToString(c.stages);
        EXPECT_EQ(s.unanchored_draws, c.unanchored) << trace;
        EXPECT_EQ(s.authored_draws, c.authored) << trace;
        EXPECT_EQ(s.order_violations, c.violations) << trace;
        EXPECT_EQ(s.draw_events, c.stages.size()) << trace;
        EXPECT_EQ(s.schedule_fnv1a64, expected_digest(d.draw_events)) << trace;
    }
}

TEST(PaintOrderAudit, OriginsAndPipelineEntriesAreCounted) {
    Native3dPaintOrderDiagnostics d;
    // An origin's value is the index of its bucket: values 0 to 4 give the counts {2, 1, 1, 3, 1},
    // while 5 and 255 fall outside all five buckets yet still count among the ten scene
    // primitives.
    for (const std::uint8_t origin : {0, 0, 1, 2, 3, 3, 3, 4, 5, 255}) {
        tolmo::Native3dScenePrimitive p;
        p.origin = static_cast<Native3dPrimitiveOrigin>(origin);
        d.scene_primitives.push_back(p);
    }
    d.pipeline_primitives.resize(4);
    d.pipeline_primitives[1].emitted = true;
    d.pipeline_primitives[3].emitted = true;
    const tolmo::PaintOrderAuditSummary s = tolmo::summarize_paint_order(d);
    EXPECT_EQ(s.origin_counts, (std::array<std::uint32_t, 5>{2, 1, 1, 3, 1}));
    EXPECT_EQ(s.scene_primitives, 10u);
    EXPECT_EQ(s.emitted_primitives, 2u);
    // Discarded is the number of pipeline entries not emitted: 4 - 2.
    EXPECT_EQ(s.discarded_primitives, 2u);
    EXPECT_FALSE(s.scene_match);
}

// The line goes out whole and flushed; without a file nothing happens.
TEST(PaintOrderAudit, WriterAppendsOneLinePerPresent) {
    const tolmo_test::TempDir dir(TOLMO_TEST_OUTPUT_DIR);
    const std::string path = dir.file("audit.jsonl");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const Native3dPaintOrderDiagnostics d = record_with_stages({2, 9});
    tolmo::write_paint_order_audit(file, 5, true, d);
    tolmo::write_paint_order_audit(file, 6, false, d);
    // A null file is accepted and writes nothing, so the expected text holds only frames 5 and 6.
    tolmo::write_paint_order_audit(nullptr, 7, false, d);
    // Flushed by the writer: readable before the file is closed.
    const std::string text = tolmo_test::read_text_file(path);
    std::fclose(file);
    EXPECT_EQ(text, tolmo::paint_order_audit_line(5, true, d) + tolmo::paint_order_audit_line(6, false, d));
}

// The audit file is opened and stays empty in a stream without direct presentation: no tick presents.
TEST(PaintOrderAudit, StreamWithoutPresentsLeavesTheFileEmpty) {
    const tolmo_test::TempDir dir(TOLMO_TEST_OUTPUT_DIR);
    const std::string path = dir.file("audit.jsonl");
    const tolmo_test::ProgramResult r =
        tolmo_test::run_fixture_build_with_input({"boot-stream", "--rom", tolmo_test::fixture_rom(),
                                                  "--suppress-visual-ticks", "--native3d-paint-order-audit", path},
                                                 "0\n0\n0\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(tolmo_test::read_text_file(path), "");
}

}  // namespace
