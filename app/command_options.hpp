#pragma once

// A subcommand's options as one table. Each row names an option, the form of its value, what it sets
// and how the usage text shows it; the parse loop, its refusals and the usage text all read the rows,
// so that an option is written down in one place.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolmo {

// One option met on the command line, with the word after it (empty for an option that takes none).
struct OptionArgument {
    const std::string& option;
    const std::string& value;

    // The value compared in lower case; only 'A'..'Z' change, whatever the locale.
    std::string word() const;
};

// How the usage text shows an option.
enum class OptionListing : std::uint8_t {
    unlisted,  // accepted, but the usage text leaves it out
    optional,  // in brackets: "[--name VALUE]"
    required,  // bare: "--name VALUE"
    inside,    // only within the brackets of another row that names it as its `with`
};

template <typename Target>
struct OptionRow {
    std::string_view name;
    // The form of the value as the usage text shows it ("FILE", "N", "on|off"); empty for an option
    // that takes no value.
    std::string_view value;
    // Stores the option in the target; a bad value is refused by throwing.
    void (*set)(Target&, const OptionArgument&);
    OptionListing listing = OptionListing::unlisted;
    bool new_line = false;       // the usage entry begins a continuation line
    std::string_view with = {};  // an option shown after this one within the same brackets
    std::string_view note = {};  // a remark after the usage entry
};

template <typename Target>
struct OptionCommand {
    std::string_view name;
    std::span<const OptionRow<Target>> rows;
    // The refusal of an option given last without its value; empty: "missing value for " and the option.
    std::string_view missing_value = {};
    // For a command whose options all take a value: a lone last word is refused as a missing value
    // before its name is looked up.
    bool value_before_name = false;
    std::string_view closing_line = {};  // a usage line of its own after the options
};

[[noreturn]] void refuse_missing_value(std::string_view fixed_message, const std::string& option);
[[noreturn]] void refuse_unknown_option(std::string_view command, const std::string& option);

// The usage text of one option: its name, then its value form when it takes one.
std::string option_usage_form(std::string_view name, std::string_view value);

// Where the usage text continues an entry list on a new, indented line.
inline constexpr std::string_view kUsageContinuation = "\n                      ";

template <typename Target>
const OptionRow<Target>* find_option(const OptionCommand<Target>& command, std::string_view name) {
    for (const OptionRow<Target>& row : command.rows) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// Sets `target` from the words after the subcommand, argv[2] on, in order; a later option replaces an
// earlier one. Fails with std::runtime_error on an unknown option or a missing value, or with what a
// row's `set` throws.
template <typename Target>
void parse_command_options(const OptionCommand<Target>& command, int argc, char** argv, Target& target) {
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        const bool last = i + 1 >= argc;
        if (command.value_before_name && last) refuse_missing_value(command.missing_value, option);
        const OptionRow<Target>* row = find_option(command, option);
        if (row == nullptr) refuse_unknown_option(command.name, option);
        std::string value;
        if (!row->value.empty()) {
            if (last) refuse_missing_value(command.missing_value, option);
            value = argv[++i];
        }
        row->set(target, OptionArgument{option, value});
    }
}

// Appends the command's lines of the usage text: "tolmo-native", the command and its listed options in
// table order, then the closing line.
template <typename Target>
void append_command_usage(std::string& text, const OptionCommand<Target>& command) {
    text += "tolmo-native ";
    text += command.name;
    for (const OptionRow<Target>& row : command.rows) {
        if (row.listing != OptionListing::optional && row.listing != OptionListing::required) continue;
        text += row.new_line ? kUsageContinuation : " ";
        std::string entry = option_usage_form(row.name, row.value);
        if (!row.with.empty()) {
            const OptionRow<Target>* partner = find_option(command, row.with);
            entry += ' ';
            entry += option_usage_form(row.with, partner != nullptr ? partner->value : std::string_view());
        }
        text += row.listing == OptionListing::optional ? "[" + entry + "]" : entry;
        if (!row.note.empty()) (text += ' ') += row.note;
    }
    if (!command.closing_line.empty()) (text += kUsageContinuation) += command.closing_line;
    text += '\n';
}

}  // namespace tolmo
