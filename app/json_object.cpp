#include "app/json_object.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tolmo {

namespace {

// A fixed form through printf, which is what the reports have always been written with; locale-free
// as long as the program keeps the "C" locale, which it never changes.
void append_fixed(std::string& out, const char* format, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char digits[352];  // room for the largest double in "%.6f"
    const int n = std::snprintf(digits, sizeof digits, format, value);
    if (n > 0) out.append(digits, static_cast<std::size_t>(n));
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Runs of bytes that need no escape are appended whole: base64 images and audio are long runs.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 15];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void append_json_unsigned(std::string& out, std::uint64_t value) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void append_json_signed(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void append_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_json_general(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // to_chars with a precision writes what printf writes with it, without the locale.
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6).ptr;
    out.append(buffer, end);
}

void append_json_fixed2(std::string& out, double value) { append_fixed(out, "%.2f", value); }

void append_json_fixed6(std::string& out, double value) { append_fixed(out, "%.6f", value); }

std::string format_general(double value) {
    std::string text;
    append_json_general(text, value);
    return text;
}

}  // namespace tolmo
