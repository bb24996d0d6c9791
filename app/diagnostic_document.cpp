/*
 * Collects members in call order as pairs of a key and an already rendered value, and prints them
 * as a small JSON object. text quotes its value through append_json_string, number writes decimal
 * digits, fixed6 uses six decimals. Keys are written between quotes exactly as given, and a
 * repeated key appears twice.
 */
#include "app/diagnostic_document.hpp"

#include <cstdio>

#include "app/stream_output.hpp"

namespace tolmo {

void DiagnosticDocument::text(std::string_view key, std::string_view value) {
    std::string quoted;
    append_json_string(quoted, value);
    members_.emplace_back(key, std::move(quoted));
}

void DiagnosticDocument::number(std::string_view key, std::uint64_t value) {
    members_.emplace_back(key, std::to_string(value));
}

void DiagnosticDocument::fixed6(std::string_view key, double value) {
    char buffer[64];
    // "%.6f" always gives six decimals, so 1.5 becomes "1.500000" and 2 becomes "2.000000".
    std::snprintf(buffer, sizeof buffer, "%.6f", value);
    members_.emplace_back(key, buffer);
}

std::string DiagnosticDocument::str() const {
    std::string out = "{\n";
    for (std::size_t i = 0; i < members_.size(); ++i) {
        out += "  \"";
        out += members_[i].first;
        out += "\": ";
        out += members_[i].second;
        // Only the last member goes without a comma. With no members the result is "{\n}\n".
        out += i + 1 < members_.size() ? ",\n" : "\n";
    }
    out += "}\n";
    return out;
}

}  // namespace tolmo
