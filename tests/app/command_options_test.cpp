/*
 * Checks the option tables behind each subcommand. parse_command_options fills a target from argv,
 * append_command_usage and program_usage_text render usage text, and find_option looks a row up by
 * name. Local helpers build argv as main receives it, turn thrown exceptions into refusal text,
 * expand a row's value form into sample words, and pull option names out of usage text. With
 * these, each table is checked against its own usage, its parsing and the golden --help output.
 */
#include "app/command_options.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/boot_stream_options.hpp"
#include "app/subcommand_options.hpp"
#include "program_runner.hpp"

namespace {

using tolmo::OptionCommand;
using tolmo::OptionListing;
using tolmo::OptionRow;

// Puts the program name and the command name ahead of args, parses into a value-initialised Target
// and returns it. Parse errors propagate as exceptions.
template <typename Target>
Target parse(const OptionCommand<Target>& command, std::vector<std::string> args) {
    args.insert(args.begin(), {"tolmo-native", std::string(command.name)});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Target target{};
    tolmo::parse_command_options(command, static_cast<int>(args.size()), argv.data(), target);
    return target;
}

// Returns what() of any std::exception thrown while parsing, or an empty string when parsing
// succeeds.
template <typename Target>
std::string refusal(const OptionCommand<Target>& command, const std::vector<std::string>& args) {
    try {
        parse(command, args);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The words a value form stands for: each alternative of "a|b|c", with a sample for each placeholder.
std::vector<std::string> shown_values(std::string_view form) {
    std::vector<std::string> values;
    std::size_t start = 0;
    // The <= lets the last alternative, even an empty one, be produced. "a|" yields "a" and "",
    // and "N|off" yields "7" and "off".
    while (start <= form.size()) {
        // A missing bar becomes form.size(), so the last alternative runs to the end of the form.
        const std::size_t bar = std::min(form.find('|', start), form.size());
        const std::string word(form.substr(start, bar - start));
        if (word == "N") {
            values.push_back("7");
        } else if (word == "FILE" || word == "DIR") {
            values.push_back("out/x");
        } else if (word == "A,B,...") {
            values.push_back("9,3,5");
        } else if (word == "WIDTHxHEIGHT") {
            values.push_back("640x480");
        } else {
            values.push_back(word);
        }
        start = bar + 1;
    }
    return values;
}

// The option names in a usage text: the words that begin with "--", without the brackets around them.
std::set<std::string> names_in(const std::string& text) {
    std::set<std::string> names;
    std::size_t at = 0;
    // Each "--" starts a name that ends at a space, a closing bracket or a newline. At the end of
    // the text, find_first_of gives npos, substr takes the rest, and the next find from npos ends
    // the loop.
    while ((at = text.find("--", at)) != std::string::npos) {
        const std::size_t end = text.find_first_of(" ]\n", at);
        names.insert(text.substr(at, end - at));
        at = end;
    }
    return names;
}

// Collects, in one pass, the names, the listed rows and the names that other rows point to through
// with. It then checks that inside rows are all such partners, and that the usage text names
// exactly the listed set.
template <typename Target>
void expect_table_agrees_with_usage(const OptionCommand<Target>& command) {
    SCOPED_TRACE(std::string(command.name));
    std::string usage;
    tolmo::append_command_usage(usage, command);
    std::set<std::string> listed;
    std::set<std::string> named;
    std::set<std::string> shown_with;
    for (const OptionRow<Target>& row : command.rows) {
        EXPECT_TRUE(named.insert(std::string(row.name)).second) << "twice: " << row.name;
        if (row.listing != OptionListing::unlisted) listed.insert(std::string(row.name));
        if (!row.with.empty()) {
            const OptionRow<Target>* partner = tolmo::find_option(command, row.with);
            ASSERT_NE(partner, nullptr) << row.with;
            // A partner must itself be listed, since the row that names it appears inside the
            // partner's brackets.
            EXPECT_NE(partner->listing, OptionListing::unlisted) << row.with;
            shown_with.insert(std::string(row.with));
        }
    }
    for (const OptionRow<Target>& row : command.rows) {
        if (row.listing == OptionListing::inside) {
            EXPECT_TRUE(shown_with.count(std::string(row.name))) << row.name;
        }
    }
    // Set equality means unlisted rows must not appear in the usage text, and every listed row
    // must.
    EXPECT_EQ(names_in(usage), listed);
}

TEST(CommandOptions, HelpPrintsTheTablesUsageTextUnchanged) {
    // Captured from the program's --help before its usage text came from the option tables.
    const std::string golden = tolmo_test::read_text_file(TOLMO_SOURCE_DIR "/tests/app/golden/usage.txt");
    ASSERT_FALSE(golden.empty());
    // The text built in-process and the product's --help output must both match the golden file
    // byte for byte, and --help must exit 0.
    EXPECT_EQ(tolmo::program_usage_text(), golden);
    const tolmo_test::ProgramResult r = tolmo_test::run_product({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, golden);
}

// The usage text names exactly the listed rows, each table's names are unique, and every option shown
// inside another's brackets is a row of the same table.
TEST(CommandOptions, EachTableListsWhatTheUsageTextShows) {
    expect_table_agrees_with_usage(tolmo::cold_boot_option_command());
    expect_table_agrees_with_usage(tolmo::boot_stream_option_command());
    expect_table_agrees_with_usage(tolmo::rom_info_option_command());
    expect_table_agrees_with_usage(tolmo::runtime_state_create_option_command());
    expect_table_agrees_with_usage(tolmo::runtime_state_info_option_command());
}

// Every row accepts every value its form shows, and the loop's own refusals name the option.
template <typename Target>
void expect_rows_parse(const OptionCommand<Target>& command, const std::string& missing) {
    SCOPED_TRACE(std::string(command.name));
    for (const OptionRow<Target>& row : command.rows) {
        const std::string name(row.name);
        // A row without a value form is a flag and must parse on its own.
        if (row.value.empty()) {
            EXPECT_EQ(refusal(command, {name}), "") << name;
        } else {
            for (const std::string& value : shown_values(row.value)) {
                EXPECT_EQ(refusal(command, {name, value}), "") << name << " " << value;
            }
            // A valued option given as the last word is refused. rom-info and runtime-state-info
            // use their own wording, which the caller passes in as missing.
            EXPECT_EQ(refusal(command, {name}), missing.empty() ? "missing value for " + name : missing) << name;
        }
        std::string shouted = name;
        // Upper-casing the name must make it unknown, so lookups are case-sensitive, and the
        // refusal repeats the word as given.
        for (char& c : shouted) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        EXPECT_EQ(refusal(command, {shouted, "1"}), "unknown " + std::string(command.name) + " option: " + shouted);
    }
}

TEST(CommandOptions, EveryRowParsesTheValuesItShows) {
    expect_rows_parse(tolmo::cold_boot_option_command(), "");
    expect_rows_parse(tolmo::boot_stream_option_command(), "");
    expect_rows_parse(tolmo::rom_info_option_command(), "missing value for ROM path");
    expect_rows_parse(tolmo::runtime_state_create_option_command(), "");
    expect_rows_parse(tolmo::runtime_state_info_option_command(), "runtime-state-info option is missing a value");

    // A lone last word of runtime-state-info is refused as a missing value before its name is looked up;
    // the other commands name the unknown option.
    EXPECT_EQ(refusal(tolmo::runtime_state_info_option_command(), {"--bogus"}),
              "runtime-state-info option is missing a value");
    EXPECT_EQ(refusal(tolmo::runtime_state_create_option_command(), {"--bogus"}),
              "unknown runtime-state-create option: --bogus");
    EXPECT_EQ(refusal(tolmo::rom_info_option_command(), {"--rom", "a", "--bogus"}), "unknown rom-info option: --bogus");
}

TEST(CommandOptions, RowsSetTheirTargets) {
    const auto created = parse(tolmo::runtime_state_create_option_command(),
                               {"--rom", "r", "--work-ram", "w", "--out", "o", "--tick", "0x10", "--scene-tick", "010",
                                "--phase", "2", "--latch", "0XfFfFfFfF", "--input", "3", "--out", "p"});
    EXPECT_EQ(created.rom_path, "r");
    EXPECT_EQ(created.work_ram_path, "w");
    EXPECT_EQ(created.out_path, "p");
    EXPECT_EQ(created.tick, 16u);
    EXPECT_EQ(created.scene_tick, 8u);
    EXPECT_EQ(created.phase, 2u);
    EXPECT_EQ(created.latch, 0xFFFFFFFFu);
    EXPECT_EQ(created.input, 3u);

    const auto booted = parse(tolmo::cold_boot_option_command(), {"--out", "s", "--rom", "r"});
    EXPECT_EQ(booted.rom_path, "r");
    EXPECT_EQ(booted.out_path, "s");
    // With no arguments, cold-boot's out_path defaults to "-".
    EXPECT_EQ(parse(tolmo::cold_boot_option_command(), {}).out_path, "-");

    // --retail is a flag and may come before --rom.
    const auto info = parse(tolmo::rom_info_option_command(), {"--retail", "--rom", "r"});
    EXPECT_EQ(info.rom_path, "r");
    EXPECT_TRUE(info.retail);

    const auto state = parse(tolmo::runtime_state_info_option_command(), {"--rom", "r", "--state", "s"});
    EXPECT_EQ(state.rom_path, "r");
    EXPECT_EQ(state.state_path, "s");
}

}  // namespace
