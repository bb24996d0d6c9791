#include "app/json_object.hpp"

#include <immintrin.h>

#include <bit>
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

bool needs_escape(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
}

// The first byte from `at` on that needs an escape (a control character, a quote or a backslash), or
// `size`. Thirty-two bytes are looked at together: the stream's base64 images and audio are runs of
// a few hundred kilobytes without one.
std::size_t next_escape(const char* data, std::size_t at, std::size_t size) {
    const __m256i last_control = _mm256_set1_epi8(0x1F);
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    for (; at + 32 <= size; at += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
        const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(bytes, last_control), bytes);
        const __m256i special = _mm256_or_si256(_mm256_cmpeq_epi8(bytes, quote), _mm256_cmpeq_epi8(bytes, backslash));
        const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(control, special)));
        if (mask != 0) return at + static_cast<std::size_t>(std::countr_zero(mask));
    }
    while (at < size && !needs_escape(data[at])) ++at;
    return at;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Runs of bytes that need no escape are appended whole.
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t run = 0;
    for (std::size_t i = next_escape(data, 0, size); i < size; i = next_escape(data, run, size)) {
        out.append(data + run, i - run);
        run = i + 1;
        const char c = data[i];
        const auto byte = static_cast<unsigned char>(c);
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
    out.append(data + run, size - run);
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

void append_json_bool(std::string& out, bool value) {
    out += value ? "true" : "false";
}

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

void append_json_fixed2(std::string& out, double value) {
    append_fixed(out, "%.2f", value);
}

void append_json_fixed6(std::string& out, double value) {
    append_fixed(out, "%.6f", value);
}

std::string format_general(double value) {
    std::string text;
    append_json_general(text, value);
    return text;
}

}  // namespace tolmo
