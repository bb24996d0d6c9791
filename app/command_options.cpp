/*
 * Holds the shared pieces of the option table: lower-casing a value, the two refusals the parse
 * loop throws, and one option's usage form.
 */
#include "app/command_options.hpp"

#include <stdexcept>

namespace tolmo {

std::string OptionArgument::word() const {
    std::string text = value;
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

void refuse_missing_value(std::string_view fixed_message, const std::string& option) {
    // With an empty fixed message, "--x" gives "missing value for --x".
    throw std::runtime_error(fixed_message.empty() ? "missing value for " + option : std::string(fixed_message));
}

void refuse_unknown_option(std::string_view command, const std::string& option) {
    throw std::runtime_error("unknown " + std::string(command) + " option: " + option);
}

std::string option_usage_form(std::string_view name, std::string_view value) {
    std::string form(name);
    // A valueless option gives just its name: ("--x", "") is "--x", ("--x", "N") is "--x N".
    if (!value.empty()) (form += ' ') += value;
    return form;
}

}  // namespace tolmo
