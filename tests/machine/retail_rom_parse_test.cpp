// The whole parse of the fixture cartridge against its golden dump (one member per line), parsed
// again and from eight threads at once, and the start-up sequence running on the parse's record.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/boot.hpp"
#include "base/rom_image.hpp"
#include "machine/runtime_state.hpp"
#include "retail/retail_rom_data.hpp"
#include "tests/support/hex_text.hpp"
#include "tests/support/m68k_fixture_code.hpp"

namespace {

using tolmo::RetailRomData;
using tolmo::testing::upper_hex_0x;

// The image sits in a function-local static, so it is read from disk once, on first call, and C++
// guarantees that initialisation runs exactly once even when the eight threads below call this at
// the same moment.
const std::vector<std::uint8_t>& fixture() {
    static const std::vector<std::uint8_t> image = tolmo::testing::read_fixture_cartridge();
    return image;
}

template <typename List>
std::string hex_list(const List& values) {
    // Every value is preceded by one space, so a list of two values yields " A B". Callers strip
    // that first character with substr(1) to get the single-space-separated form used in the
    // golden file.
    std::string text;
    for (const auto v : values) text += " " + upper_hex_0x(v);
    return text;
}

// The record as text, member by member in declaration order.
std::string dump(const RetailRomData& r) {
    // Each call to line appends "name value" and a newline, so the dump has one member per line. A
    // mismatch with the golden text then points at the member by name.
    std::ostringstream out;
    const auto line = [&](const char* name, const std::string& value) { out << name << ' ' << value << '\n'; };
    line("initial_ssp", upper_hex_0x(r.initial_ssp));
    line("boot_vdp_registers", hex_list(r.boot_vdp_registers).substr(1));
    line("scene_vdp_registers", hex_list(r.scene_vdp_registers).substr(1));
    line("vint_handlers", hex_list(r.vint_handlers).substr(1));
    line("vint_state_slot", upper_hex_0x(r.vint_state_slot));
    line("vint_wait_command", upper_hex_0x(r.vint_wait_command));
    line("vint_persistent_command", upper_hex_0x(r.vint_persistent_command));
    line("frame_counter_slot", upper_hex_0x(r.frame_counter_slot));
    line("vdp_register1_shadow_slot", upper_hex_0x(r.vdp_register1_shadow_slot));
    line("boot_handler", upper_hex_0x(r.boot_handler));
    line("scene_handler_slot", upper_hex_0x(r.scene_handler_slot));
    line("scheduler_command_slot", upper_hex_0x(r.scheduler_command_slot));
    line("boot_handoff_pc", upper_hex_0x(r.boot_handoff_pc));
    line("z80_guarded_call_entry", upper_hex_0x(r.z80_guarded_call_entry));
    line("z80_audio_upload_entry", upper_hex_0x(r.z80_audio_upload_entry));
    line("bulk_table_copy_entry", upper_hex_0x(r.bulk_table_copy_entry));
    line("input_bootstrap_entry", upper_hex_0x(r.input_bootstrap_entry));
    line("entity_table_base", upper_hex_0x(r.entity_table_base));
    line("pwm_source_offset", upper_hex_0x(r.pwm_source_offset));
    line("pwm_sample_count", std::to_string(r.pwm_sample_count));
    line("pwm_control", upper_hex_0x(r.pwm_control));
    line("pwm_cycle", upper_hex_0x(r.pwm_cycle));
    line("scene_handlers", hex_list(r.scene_handlers).substr(1));
    // Each edge is printed as from@publication>to, and edges are separated by single spaces. Built
    // with a leading space and trimmed like the lists above.
    std::string edges;
    for (const tolmo::SceneHandlerEdge& e : r.scene_edges)
        edges += " " + upper_hex_0x(e.from_handler) + "@" + upper_hex_0x(e.publication_pc) + ">" +
                 upper_hex_0x(e.to_handler);
    line("scene_edges", edges.substr(1));
    line("race_handlers", hex_list(r.race_handlers).substr(1));
    line("title_attract_handler", upper_hex_0x(r.title_attract_handler));
    line("attract_input_slot", upper_hex_0x(r.attract_input_slot));
    line("attract_exit_slot", upper_hex_0x(r.attract_exit_slot));
    line("mode_select_handler", upper_hex_0x(r.mode_select_handler));
    line("camera_state_dispatch_handler", upper_hex_0x(r.camera_state_dispatch_handler));
    line("car_select_handler", upper_hex_0x(r.car_select_handler));
    line("course_select_handler", upper_hex_0x(r.course_select_handler));
    line("menu_row_slot", upper_hex_0x(r.menu_row_slot));
    line("menu_option_state_slot", upper_hex_0x(r.menu_option_state_slot));
    line("difficulty_slot", upper_hex_0x(r.difficulty_slot));
    line("transmission_slot", upper_hex_0x(r.transmission_slot));
    line("logos_handler", upper_hex_0x(r.logos_handler));
    line("demo_reset_handler", upper_hex_0x(r.demo_reset_handler));
    line("race_init_handler", upper_hex_0x(r.race_init_handler));
    // An overlay takes one line: its image offset, a space, then its length.
    line("transform_overlay",
         upper_hex_0x(r.transform_overlay.image_offset) + " " + upper_hex_0x(r.transform_overlay.length));
    line("raster_overlay", upper_hex_0x(r.raster_overlay.image_offset) + " " + upper_hex_0x(r.raster_overlay.length));
    // The dispatch layouts are nested records, so their members get dotted names to stay unique
    // within the flat dump.
    const tolmo::MasterCommandDispatchLayout& m = r.master_dispatch;
    line("master_dispatch.start", upper_hex_0x(m.start));
    line("master_dispatch.command_poll", upper_hex_0x(m.command_poll));
    line("master_dispatch.return_point", upper_hex_0x(m.return_point));
    line("master_dispatch.comm_literal", upper_hex_0x(m.comm_literal));
    line("master_dispatch.command_table", upper_hex_0x(m.command_table));
    line("master_dispatch.handlers", hex_list(m.handlers).substr(1));
    const tolmo::SlaveCommandDispatchLayout& s = r.slave_dispatch;
    line("slave_dispatch.start", upper_hex_0x(s.start));
    line("slave_dispatch.command_loop", upper_hex_0x(s.command_loop));
    line("slave_dispatch.return_point", upper_hex_0x(s.return_point));
    line("slave_dispatch.comm_literal", upper_hex_0x(s.comm_literal));
    line("slave_dispatch.command_table", upper_hex_0x(s.command_table));
    line("slave_dispatch.render_loop", upper_hex_0x(s.render_loop));
    line("slave_dispatch.render_wait_exit", upper_hex_0x(s.render_wait_exit));
    line("slave_dispatch.render_callee", upper_hex_0x(s.render_callee));
    line("slave_dispatch.comm_wait", upper_hex_0x(s.comm_wait));
    line("slave_dispatch.handlers", hex_list(s.handlers).substr(1));
    return out.str();
}

std::string golden() {
    // TOLMO_SOURCE_DIR must expand to a string literal so that it concatenates with the relative
    // path. If the file cannot be opened, the iterators see end of stream at once and the result
    // is empty, so the comparison fails rather than throwing.
    std::ifstream in(TOLMO_SOURCE_DIR "/tests/retail/golden/fixture_rom_data.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RetailRomParse, FixtureEqualsTheGoldenDump) {
    // The whole record is compared as one string, so adding, removing or reordering a member in
    // dump needs the golden file updated line for line.
    const std::string text = dump(RetailRomData::parse(fixture()));
    EXPECT_EQ(text, golden());
    // The queries on the parsed record name the fixture's scenes.
    const RetailRomData record = RetailRomData::parse(fixture());
    EXPECT_STREQ(record.scene_name(0x889000), "boot_init");
    EXPECT_STREQ(record.scene_name(0x8895C0), "race");
    EXPECT_TRUE(record.is_title_attract_scene_handler(0x8890C0));
}

// Equal dumps across repeated and concurrent parses show that parse yields the same record each
// time and that overlapping calls do not disturb each other's result.
TEST(RetailRomParse, TwiceAndFromEightThreadsAlike) {
    const std::string first = dump(RetailRomData::parse(fixture()));
    EXPECT_EQ(dump(RetailRomData::parse(fixture())), first);
    std::vector<std::string> texts(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < texts.size(); ++i)
        threads.emplace_back([&texts, i] { texts[i] = dump(RetailRomData::parse(fixture())); });
    // Every thread is joined before any text is read, which both orders the writes before the
    // reads and keeps the std::thread destructors from terminating the program.
    for (std::thread& t : threads) t.join();
    for (const std::string& text : texts) EXPECT_EQ(text, first);
}

TEST(RetailRomParse, StartUpSequenceRunsOnTheCartridgesOwnParse) {
    // The start-up sequence runs the bulk table copy that the parse finds as recompiled code.
    tolmo::testing::FixtureCode code(fixture(), {0x888300}, 0x881420);
    // Installed before run_init_sequence so that the bulk table copy found by the parse can run as
    // recompiled code when the sequence reaches it.
    code.install();
    const tolmo::RomImage rom = tolmo::RomImage::from_bytes(fixture());
    tolmo::RuntimeState state(rom);
    tolmo::InitSequenceOptions options;
    // The options carry both the raw bytes and the image object built from the same fixture.
    options.rom = rom.bytes();
    options.image = &rom;
    const tolmo::InitSequenceResult result = tolmo::run_init_sequence(state, options);
    EXPECT_EQ(result.reset_pc, 0x500u);
    EXPECT_EQ(result.scheduler_handler, 0x889000u);  // the boot handler the parse found
    // The 32 work-RAM bytes from 0x8200 must equal the cartridge bytes from 0x8400, which is where
    // the bulk table copy put them. Streaming i names the first byte that differs.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(state.work_ram[0x8200 + i], fixture()[0x8400 + i]) << i;
}

}  // namespace
