/*
 * Parses one JSON text into a tree of JsonValue nodes and adds helpers that tests apply to the
 * program's output. JsonReader::parse is the only way in: it builds a reader over the caller's
 * text and descends through value() and string(), moving a single byte offset forward. It throws
 * as soon as the grammar breaks and names that offset. JsonValue keeps object members as an
 * ordered list, so lookups search linearly and keys() returns names as written. decode_base64 and
 * split_lines stand apart from the parser and serve byte payloads and line-oriented output.
 */
#pragma once

// A strict reader of one JSON text for tests that check the program's records: objects keep their
// members in the order written, numbers keep their text so that 64-bit values compare exactly.
// Anything that is not valid JSON throws std::runtime_error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolmo_test {

// Only the fields matching kind are filled: boolean for a boolean, text for a number or a string,
// items for an array, members for an object; a default node is null.
struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    bool boolean = false;
    std::string text;  // a number's text or a string's decoded value
    std::vector<JsonValue> items;
    // Ordered pairs rather than a map, so written order survives and duplicate names are both
    // kept.
    std::vector<std::pair<std::string, JsonValue>> members;

    // Returns the first member with that name, so of two duplicates the earlier wins. A missing
    // name throws instead of yielding a null node, so a test fails on an absent field; on a
    // non-object members is empty and every lookup throws.
    const JsonValue& operator[](std::string_view key) const {
        for (const auto& [name, value] : members)
            if (name == key) return value;
        throw std::runtime_error("no member " + std::string(key));
    }
    bool has(std::string_view key) const {
        for (const auto& member : members)
            if (member.first == key) return true;
        return false;
    }
    // Names in written order, duplicates included, which lets a test compare a record's whole
    // layout with one equality.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& member : members) out.push_back(member.first);
        return out;
    }
    // The minus check comes first because std::stoull accepts "-1" and wraps it to 2^64-1; text
    // beyond 64 bits makes std::stoull throw std::out_of_range.
    std::uint64_t u() const {
        if (kind != Kind::number || text.empty() || text[0] == '-') throw std::runtime_error("not unsigned: " + text);
        return std::stoull(text);
    }
    // Text outside the int64 range makes std::stoll throw std::out_of_range.
    std::int64_t s() const {
        if (kind != Kind::number) throw std::runtime_error("not a number");
        return std::stoll(text);
    }
};

class JsonReader {
public:
    // Whitespace after the value is skipped, but any other remaining byte fails, so "1 2" throws
    // "text after the value".
    static JsonValue parse(std::string_view text) {
        JsonReader r(text);
        JsonValue v = r.value();
        r.blank();
        if (r.at_ != text.size()) r.fail("text after the value");
        return v;
    }

private:
    explicit JsonReader(std::string_view text) : t_(text) {}
    // at_ is the byte offset where parsing stopped; for the text "01" the message ends "leading
    // zero at 0".
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("invalid JSON: ") + what + " at " + std::to_string(at_));
    }
    // Only the four JSON whitespace bytes are skipped.
    void blank() {
        while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
    }
    // Yields '\0' past the end, which no caller accepts, so running out of text fails through the
    // ordinary character checks.
    char peek() const { return at_ < t_.size() ? t_[at_] : '\0'; }
    void expect(char c) {
        if (peek() != c) fail("unexpected character");
        ++at_;
    }
    // substr clamps at the end, so a cut-off word such as "tru" compares unequal and at_ stays
    // put.
    bool literal(std::string_view word) {
        if (t_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    // Skips leading whitespace itself; callers skip the whitespace that follows, before looking
    // for ',' or a closing bracket.
    JsonValue value() {
        blank();
        JsonValue v;
        const char c = peek();
        if (c == '{') {
            v.kind = JsonValue::Kind::object;
            ++at_;
            blank();
            if (peek() == '}') {
                ++at_;
                return v;
            }
            for (;;) {
                blank();
                // string() demands an opening quote, so a trailing comma as in {"a":1,} fails here
                // with "unexpected character".
                std::string key = string();
                blank();
                expect(':');
                // The recursive call parses the member's value before the pair is stored, so
                // nested objects fill in depth first.
                v.members.emplace_back(std::move(key), value());
                blank();
                if (peek() == ',') {
                    ++at_;
                    continue;
                }
                // After a member that is not followed by a comma only '}' is accepted.
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.kind = JsonValue::Kind::array;
            ++at_;
            blank();
            if (peek() == ']') {
                ++at_;
                return v;
            }
            for (;;) {
                // A trailing comma as in [1,] sends ']' into this call, where it reaches the
                // number branch and fails "bad number".
                v.items.push_back(value());
                blank();
                if (peek() == ',') {
                    ++at_;
                    continue;
                }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = JsonValue::Kind::string;
            v.text = string();
            return v;
        }
        if (literal("true")) {
            v.kind = JsonValue::Kind::boolean;
            v.boolean = true;
            return v;
        }
        if (literal("false")) {
            v.kind = JsonValue::Kind::boolean;
            return v;
        }
        // The default node already has kind null, so nothing is set.
        if (literal("null")) return v;
        // Anything not matched above must be a number; a stray letter fails at the first digit
        // check.
        v.kind = JsonValue::Kind::number;
        const std::size_t start = at_;
        if (peek() == '-') ++at_;
        if (!(peek() >= '0' && peek() <= '9')) fail("bad number");
        // "0" and "-0" pass while "01" fails; after an optional minus, at_ already points at the
        // first digit.
        if (peek() == '0' && at_ + 1 < t_.size() && t_[at_ + 1] >= '0' && t_[at_ + 1] <= '9') fail("leading zero");
        while (peek() >= '0' && peek() <= '9') ++at_;
        if (peek() == '.') {
            ++at_;
            // A dot must be followed by a digit, so "1." fails.
            if (!(peek() >= '0' && peek() <= '9')) fail("bad fraction");
            while (peek() >= '0' && peek() <= '9') ++at_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            // "1e" and "1e+" fail; the sign is optional but a digit is required.
            if (!(peek() >= '0' && peek() <= '9')) fail("bad exponent");
            while (peek() >= '0' && peek() <= '9') ++at_;
        }
        // The exact source text is kept, for example "-12.5e3", so large integers are never
        // rounded through a double.
        v.text = std::string(t_.substr(start, at_ - start));
        return v;
    }
    // Expects at_ on the opening quote and returns the decoded bytes with at_ just past the
    // closing quote.
    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            if (at_ >= t_.size()) fail("unterminated string");
            const char c = t_[at_++];
            if (c == '"') return out;
            // Raw bytes below 0x20 must be escaped; bytes from 0x80 up pass through unchanged
            // because the test uses unsigned char.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            // At the end of the text peek gives '\0', which falls to the default branch and fails
            // "bad escape".
            const char e = peek();
            ++at_;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (at_ + 4 > t_.size()) fail("short escape");
                // Reads exactly four hex digits; only codes below 0x80 are accepted, and each
                // becomes a single byte.
                const unsigned code = std::stoul(std::string(t_.substr(at_, 4)), nullptr, 16);
                at_ += 4;
                if (code >= 0x80) fail("escape beyond ASCII not expected here");
                out += static_cast<char>(code);
                break;
            }
            default: fail("bad escape");
            }
        }
    }
    // A view of the caller's text, which must outlive the reader; parse keeps both for the length
    // of one call only.
    std::string_view t_;
    std::size_t at_ = 0;
};

// Standard base64 back to bytes; throws on a character outside the alphabet or a bad length.
inline std::vector<unsigned char> decode_base64(std::string_view text) {
    // Every group is four characters, so 8 characters decode to at most 6 bytes.
    if (text.size() % 4 != 0) throw std::runtime_error("base64 length");
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        throw std::runtime_error("base64 character");
    };
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Counts '=' in the group's last two places: none gives 3 bytes, one gives 2, two give 1.
        const int pad = (text[i + 3] == '=') + (text[i + 2] == '=');
        // Four 6-bit values make 24 bits, the first in the top six; a '=' contributes zero bits.
        const std::uint32_t v = (value(text[i]) << 18) | (value(text[i + 1]) << 12) |
                                (text[i + 2] == '=' ? 0 : value(text[i + 2]) << 6) |
                                (text[i + 3] == '=' ? 0 : value(text[i + 3]));
        out.push_back(static_cast<unsigned char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<unsigned char>(v >> 8));
        if (pad < 1) out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

// The lines of `text`, each without its line feed; a final line without one is kept.
inline std::vector<std::string> split_lines(const std::string& text) {
    // "a\nb" gives {"a","b"}, "a\n" gives {"a"} with no empty line after the last feed, "" gives
    // nothing, and "\n\n" gives two empty lines; a '\r' is kept.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace tolmo_test
