#pragma once
// The JSON text of the driver's records and diagnostic lines: the string escaper, the number formats
// and a writer of compact objects and arrays. Everything is appended to a caller's string, so a
// record is built whole before any of it is written.

#include <cstdint>
#include <string>
#include <string_view>

namespace tolmo {

// A JSON string with its quotes. Quote, backslash and control characters are escaped; every other
// byte is written as it stands, so plain text comes out unchanged.
void append_json_string(std::string& out, std::string_view text);
void append_json_unsigned(std::string& out, std::uint64_t value);
void append_json_signed(std::string& out, std::int64_t value);
void append_json_bool(std::string& out, bool value);
// Six significant digits in the general form with trailing zeros removed (1, 0.75, 1e-05), written
// without the locale. JSON has no NaN or infinity, so those are written as null.
void append_json_float(std::string& out, double value);

// Members are written as `"key":value`, the first without a leading comma.
class JsonObject {
public:
    explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
    void key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
    }
    void u(std::string_view name, std::uint64_t value) {
        key(name);
        append_json_unsigned(out_, value);
    }
    void s(std::string_view name, std::int64_t value) {
        key(name);
        append_json_signed(out_, value);
    }
    void b(std::string_view name, bool value) {
        key(name);
        append_json_bool(out_, value);
    }
    void f(std::string_view name, double value) {
        key(name);
        append_json_float(out_, value);
    }
    void str(std::string_view name, std::string_view value) {
        key(name);
        append_json_string(out_, value);
    }
    void close() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

// Elements are separated by commas; `next` comes before each element, which the caller then appends.
class JsonArray {
public:
    explicit JsonArray(std::string& out) : out_(out) { out_ += '['; }
    std::string& next() {
        if (!first_) out_ += ',';
        first_ = false;
        return out_;
    }
    void u(std::uint64_t value) { append_json_unsigned(next(), value); }
    void s(std::int64_t value) { append_json_signed(next(), value); }
    void close() { out_ += ']'; }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace tolmo
