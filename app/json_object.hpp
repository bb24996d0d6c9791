#pragma once
// The JSON writer of the driver: every record, line and document it writes goes through here (the
// crash report alone keeps its own writer, which must work inside a fatal signal handler). It has the
// string escaper, the number forms and a writer of objects and arrays in three layouts. Everything is
// appended to a caller's string, so a record is built whole before any of it is written.

#include <cstddef>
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

// The forms of floating-point numbers, always with a decimal point (the program keeps the "C"
// locale). JSON has no NaN or infinity, so every form writes those as null.
//
// Six significant digits in the general form, trailing zeros removed: printf's "%g" (59.9401, 1000,
// 0.75, 1e+06, 1e-05).
void append_json_general(std::string& out, double value);
// Two decimals in fixed notation: printf's "%.2f" (0.00, 24250.85).
void append_json_fixed2(std::string& out, double value);
// Six decimals in fixed notation: printf's "%.6f" (1.000000, 0.016667).
void append_json_fixed6(std::string& out, double value);
// The general form as a text of its own.
std::string format_general(double value);

// How an object or an array sets out its members or elements.
enum class JsonLayout : std::uint8_t {
    // No blanks at all: {"a":1,"b":[2,3]}. The records of streams and short reports.
    compact,
    // On one line, a blank after each colon and each comma: {"a": 1, "b": 2}. The entries of a document.
    spaced,
    // One member or element per line, indented two spaces deeper than the line that opens the
    // container, a blank after each colon; the closing bracket on a line of its own at the opening
    // line's indent. A document: {\n  "a": 1,\n  "b": 2\n}.
    indented,
};

class JsonArray;

namespace json_layout {
// Before each member or element: the comma of all but the first and, in the indented layout, the line
// break and the indent of a container `depth` deep.
inline void separate(std::string& out, JsonLayout layout, unsigned depth, bool& first) {
    switch (layout) {
    case JsonLayout::compact:
        if (!first) out += ',';
        break;
    case JsonLayout::spaced:
        if (!first) out += ", ";
        break;
    case JsonLayout::indented:
        out += first ? "\n" : ",\n";
        out.append(2 * (std::size_t{depth} + 1), ' ');
        break;
    }
    first = false;
}
// The closing bracket, on a line of its own in the indented layout.
inline void finish(std::string& out, JsonLayout layout, unsigned depth, char bracket) {
    if (layout == JsonLayout::indented) {
        out += '\n';
        out.append(2 * std::size_t{depth}, ' ');
    }
    out += bracket;
}
}  // namespace json_layout

// An object whose members are appended one at a time, `"key":value` in the compact layout. Keys are the
// program's own identifiers and are written as they stand. A nested container is opened through its
// parent, which writes its key and separator, and is closed before the parent goes on.
class JsonObject {
public:
    explicit JsonObject(std::string& out, JsonLayout layout = JsonLayout::compact) : JsonObject(out, layout, 0) {}
    JsonObject(const JsonObject&) = delete;
    JsonObject& operator=(const JsonObject&) = delete;

    void u(std::string_view name, std::uint64_t value) { append_json_unsigned(key(name), value); }
    void s(std::string_view name, std::int64_t value) { append_json_signed(key(name), value); }
    void b(std::string_view name, bool value) { append_json_bool(key(name), value); }
    void str(std::string_view name, std::string_view value) { append_json_string(key(name), value); }
    void general(std::string_view name, double value) { append_json_general(key(name), value); }
    void fixed2(std::string_view name, double value) { append_json_fixed2(key(name), value); }
    void fixed6(std::string_view name, double value) { append_json_fixed6(key(name), value); }

    // A nested object or array, in this object's layout unless another is given.
    JsonObject object(std::string_view name) { return object(name, layout_); }
    JsonObject object(std::string_view name, JsonLayout layout);
    JsonArray array(std::string_view name);
    JsonArray array(std::string_view name, JsonLayout layout);

    void close() { json_layout::finish(out_, layout_, depth_, '}'); }
    // Closes the object and ends its line: the end of every line record and document.
    void close_line() {
        close();
        out_ += '\n';
    }

private:
    friend class JsonArray;
    JsonObject(std::string& out, JsonLayout layout, unsigned depth) : out_(out), layout_(layout), depth_(depth) {
        out_ += '{';
    }
    std::string& key(std::string_view name) {
        json_layout::separate(out_, layout_, depth_, first_);
        out_ += '"';
        out_ += name;
        out_ += layout_ == JsonLayout::compact ? "\":" : "\": ";
        return out_;
    }

    std::string& out_;
    JsonLayout layout_;
    unsigned depth_;  // how many containers this one lies in
    bool first_ = true;
};

// An array whose elements are appended one at a time, separated as the layout says.
class JsonArray {
public:
    explicit JsonArray(std::string& out, JsonLayout layout = JsonLayout::compact) : JsonArray(out, layout, 0) {}
    JsonArray(const JsonArray&) = delete;
    JsonArray& operator=(const JsonArray&) = delete;

    void u(std::uint64_t value) { append_json_unsigned(next(), value); }
    void s(std::int64_t value) { append_json_signed(next(), value); }
    // A nested object, in this array's layout unless another is given.
    JsonObject object() { return object(layout_); }
    JsonObject object(JsonLayout layout) { return JsonObject(next(), layout, depth_ + 1); }

    void close() { json_layout::finish(out_, layout_, depth_, ']'); }

private:
    friend class JsonObject;
    JsonArray(std::string& out, JsonLayout layout, unsigned depth) : out_(out), layout_(layout), depth_(depth) {
        out_ += '[';
    }
    std::string& next() {
        json_layout::separate(out_, layout_, depth_, first_);
        return out_;
    }

    std::string& out_;
    JsonLayout layout_;
    unsigned depth_;
    bool first_ = true;
};

inline JsonObject JsonObject::object(std::string_view name, JsonLayout layout) {
    return JsonObject(key(name), layout, depth_ + 1);
}

inline JsonArray JsonObject::array(std::string_view name, JsonLayout layout) {
    return JsonArray(key(name), layout, depth_ + 1);
}

inline JsonArray JsonObject::array(std::string_view name) {
    return array(name, layout_);
}

}  // namespace tolmo
