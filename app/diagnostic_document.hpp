#pragma once

// The small JSON documents that the windowed run leaves for diagnosis (the snapshot's
// "debug_info.json" and the audio timing report): "{", then one member per line indented by two
// spaces, every line but the last ended by ",", then "}" and a line feed.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolmo {

class DiagnosticDocument {
public:
    // A text member, between double quotes.
    void text(std::string_view key, std::string_view value);
    void number(std::string_view key, std::uint64_t value);
    // A floating-point member in fixed notation with six decimals.
    void fixed6(std::string_view key, double value);

    std::string str() const;

private:
    std::vector<std::pair<std::string, std::string>> members_;  // key and value as written
};

}  // namespace tolmo
