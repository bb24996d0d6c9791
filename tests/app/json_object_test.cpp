/*
 * Tests the JSON writing functions and the JsonObject and JsonArray builders: string escaping,
 * integer and boolean text, three float forms checked against printf, and three layouts nested
 * together. Every writer appends to a string that already holds text, and the cases check that
 * this text is left untouched. Expected texts are parsed back with the test's JsonReader, so each
 * must also be valid JSON. Nested containers are closed before their parent writes its next member
 * or closes.
 */
#include "app/json_object.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "json_reader.hpp"

namespace {

using tolmo::JsonArray;
using tolmo::JsonLayout;
using tolmo::JsonObject;
using tolmo_test::JsonReader;

// Runs one float form on an empty string and returns what it wrote, so the float cases can name a
// form by its function pointer.
std::string with(void (*append)(std::string&, double), double value) {
    std::string text;
    append(text, value);
    return text;
}

// Quote, backslash and the control characters are escaped, the short forms where JSON has one; every
// other byte, DEL and UTF-8 included, stands as it is, also around an escape in a long run.
TEST(JsonWriter, StringsAreEscapedExactlyWhereJsonNeedsIt) {
    // `out` is the whole expected JSON string, quotes included.
    struct Case {
        std::string in;
        std::string out;
    };
    // Longer than any block, so an escape falls in the middle of a long unescaped stretch.
    const std::string run(300, 'A');
    // Bytes 0xff are no valid UTF-8 on their own and must still pass through unchanged.
    const std::string high(40, '\xff');
    // With 31 bytes before it the quote is the 32nd byte of the input; the later \x01 case
    // likewise sits at index 63.
    const std::string block(31, 'b');
    const Case cases[] = {
        {"", "\"\""},
        {"race", "\"race\""},
        {"16:9 Hor+ a/b {}[],é\x7f", "\"16:9 Hor+ a/b {}[],é\x7f\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x00\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\""},
        {" \"", "\" \\\"\""},
        {run + "\"" + run, "\"" + run + "\\\"" + run + "\""},
        {run + "\\" + high + "\x1f" + run + "\x7f", "\"" + run + "\\\\" + high + "\\u001f" + run + "\x7f\""},
        // Alone at the last byte of a 32-byte block: the top bit of the block's mask.
        {block + "\"" + block + "a", "\"" + block + "\\\"" + block + "a\""},
        {run.substr(0, 63) + "\x01" + run.substr(0, 40),
         "\"" + run.substr(0, 63) + "\\u0001" + run.substr(0, 40) + "\""},
    };
    for (const Case& c : cases) {
        // The leading "x" shows the escape is appended, not written over the string; it is cut off
        // again before parsing.
        std::string text = "x";
        tolmo::append_json_string(text, c.in);
        EXPECT_EQ(text, "x" + c.out) << c.out;
        // Parsing the output back must give the input bytes exactly, so every escape also decodes.
        EXPECT_EQ(JsonReader::parse(text.substr(1)).text, c.in) << c.out;
    }
}

TEST(JsonWriter, IntegersAndBooleans) {
    std::string text;
    // The extremes: 0, the 20-digit largest uint64, and the smallest int64, whose magnitude has no
    // positive int64.
    tolmo::append_json_unsigned(text, 0);
    text += ' ';
    tolmo::append_json_unsigned(text, std::numeric_limits<std::uint64_t>::max());
    text += ' ';
    tolmo::append_json_signed(text, -1);
    text += ' ';
    tolmo::append_json_signed(text, std::numeric_limits<std::int64_t>::min());
    text += ' ';
    tolmo::append_json_bool(text, true);
    text += ' ';
    tolmo::append_json_bool(text, false);
    EXPECT_EQ(text, "0 18446744073709551615 -1 -9223372036854775808 true false");
}

// Each float form by its examples, null for what JSON cannot hold.
TEST(JsonWriter, FloatFormsWriteTheirOwnText) {
    struct Case {
        void (*append)(std::string&, double);
        double value;
        const char* text;
    };
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    // 123456.5 gives "123456" because %g keeps six significant digits and the exact half rounds to
    // even; 1e6 turns to exponent form since its exponent reaches that precision.
    const Case cases[] = {
        {tolmo::append_json_general, 59.94005994, "59.9401"},
        {tolmo::append_json_general, 1000.0, "1000"},
        {tolmo::append_json_general, 0.75, "0.75"},
        {tolmo::append_json_general, 1e6, "1e+06"},
        {tolmo::append_json_general, 123456.5, "123456"},
        {tolmo::append_json_general, 1e-5, "1e-05"},
        {tolmo::append_json_general, 0.0001, "0.0001"},
        {tolmo::append_json_general, -2.5, "-2.5"},
        {tolmo::append_json_general, 0.0, "0"},
        {tolmo::append_json_general, -0.0, "-0"},
        {tolmo::append_json_general, kInf, "null"},
        {tolmo::append_json_general, nan, "null"},
        {tolmo::append_json_fixed2, 0.0, "0.00"},
        {tolmo::append_json_fixed2, 24250.85, "24250.85"},
        {tolmo::append_json_fixed2, 3501.5, "3501.50"},
        {tolmo::append_json_fixed2, 2.0 / 3.0, "0.67"},
        {tolmo::append_json_fixed2, 1e6, "1000000.00"},
        {tolmo::append_json_fixed2, -0.004, "-0.00"},
        {tolmo::append_json_fixed2, -kInf, "null"},
        {tolmo::append_json_fixed6, 1.0, "1.000000"},
        {tolmo::append_json_fixed6, 1.0 / 60.0, "0.016667"},
        {tolmo::append_json_fixed6, 48000.0, "48000.000000"},
        {tolmo::append_json_fixed6, 1e-7, "0.000000"},
        {tolmo::append_json_fixed6, nan, "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(with(c.append, c.value), c.text) << c.text;
    // The same general form, returned as a new string instead of appended.
    EXPECT_EQ(tolmo::format_general(59.94005994), "59.9401");
}

// The forms are printf's "%g", "%.2f" and "%.6f" for every finite value, so texts written before the
// writer existed keep their bytes: a sweep over magnitudes from 1e-12 to 1e20 in both signs.
TEST(JsonWriter, FloatFormsAgreeWithPrintf) {
    struct Form {
        void (*append)(std::string&, double);
        const char* format;
    };
    const Form forms[] = {
        {tolmo::append_json_general, "%g"}, {tolmo::append_json_fixed2, "%.2f"}, {tolmo::append_json_fixed6, "%.6f"}};
    for (const Form& form : forms) {
        // Each step multiplies by 1.0137, so the sweep takes about 5400 steps across the 32
        // decades.
        for (double value = 1e-12; value < 1e20; value *= 1.0137) {
            // Rounding to eighths gives exact binary fractions such as .125 and .5, where
            // two-decimal and general forms meet exact ties.
            for (const double v : {value, -value, std::round(value * 8) / 8}) {
                char expected[400];
                std::snprintf(expected, sizeof expected, form.format, v);
                // ASSERT stops at the first mismatch instead of reporting thousands from one
                // fault.
                ASSERT_EQ(with(form.append, v), expected) << form.format << ' ' << v;
            }
        }
    }
}

// The three layouts, nested as the program's outputs nest them.
TEST(JsonWriter, LayoutsSetOutMembersAndElements) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> write;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"compact line",
         [](std::string& out) {
             // Compact: no blanks at all, and close_line ends the object with a newline.
             JsonObject o(out);
             o.str("kind", "tick");
             o.u("frame", 7);
             o.s("x", -3);
             o.b("ok", true);
             o.general("f", 0.5);
             JsonObject inner = o.object("inner");
             inner.u("a", 1);
             inner.close();
             JsonArray list = o.array("list");
             list.u(1);
             list.s(-2);
             JsonObject element = list.object();
             element.u("i", 3);
             element.close();
             list.close();
             // Empty containers in the compact layout are "[]" and "{}".
             JsonArray none = o.array("none");
             none.close();
             JsonObject empty = o.object("empty");
             empty.close();
             o.close_line();
         },
         "{\"kind\":\"tick\",\"frame\":7,\"x\":-3,\"ok\":true,\"f\":0.5,\"inner\":{\"a\":1},"
         "\"list\":[1,-2,{\"i\":3}],\"none\":[],\"empty\":{}}\n"},
        {"spaced line",
         [](std::string& out) {
             // Spaced: a blank after each colon and comma; close() adds no newline.
             JsonObject o(out, JsonLayout::spaced);
             o.u("p", 1);
             o.fixed2("q", 2);
             JsonArray list = o.array("r");
             list.u(1);
             list.u(2);
             list.close();
             o.close();
         },
         "{\"p\": 1, \"q\": 2.00, \"r\": [1, 2]}"},
        {"document of one member per line",
         [](std::string& out) {
             // Indented: one member per line, two blanks deeper per level, the closing brace on
             // its own line.
             JsonObject doc(out, JsonLayout::indented);
             doc.str("schema", "s/v1");
             doc.fixed6("t", 0.5);
             doc.u("n", 3);
             doc.close_line();
         },
         "{\n  \"schema\": \"s/v1\",\n  \"t\": 0.500000,\n  \"n\": 3\n}\n"},
        {"document with nested containers",
         [](std::string& out) {
             JsonObject doc(out, JsonLayout::indented);
             doc.u("n", 1);
             JsonObject stats = doc.object("stats");
             for (const char* name : {"a", "b"}) {
                 // A child may take its own layout: each spaced entry stays on one line at the
                 // depth of its parent's members.
                 JsonObject entry = stats.object(name, JsonLayout::spaced);
                 entry.fixed2("p50", 1.5);
                 entry.u("max", 2);
                 entry.close();
             }
             stats.close();
             JsonArray list = doc.array("list");
             for (std::uint64_t frame : {4, 5}) {
                 JsonObject entry = list.object(JsonLayout::spaced);
                 entry.u("frame", frame);
                 entry.str("scene", "race");
                 entry.close();
             }
             list.close();
             // An empty array in the indented layout still opens and closes on separate lines,
             // unlike the compact "[]".
             JsonArray none = doc.array("none");
             none.close();
             doc.close_line();
         },
         "{\n"
         "  \"n\": 1,\n"
         "  \"stats\": {\n"
         "    \"a\": {\"p50\": 1.50, \"max\": 2},\n"
         "    \"b\": {\"p50\": 1.50, \"max\": 2}\n"
         "  },\n"
         "  \"list\": [\n"
         "    {\"frame\": 4, \"scene\": \"race\"},\n"
         "    {\"frame\": 5, \"scene\": \"race\"}\n"
         "  ],\n"
         "  \"none\": [\n"
         "  ]\n"
         "}\n"},
        {"empty document",
         [](std::string& out) {
             JsonObject doc(out, JsonLayout::indented);
             doc.close_line();
         },
         "{\n}\n"},
    };
    for (const Case& c : cases) {
        // The "before:" prefix must survive, so no writer clears or rewrites its string.
        std::string out = "before:";
        c.write(out);
        EXPECT_EQ(out, "before:" + c.text) << c.name;
        // Checks the expected text itself, not the output, so a wrong expectation that is not JSON
        // also fails.
        EXPECT_NO_THROW(JsonReader::parse(c.text)) << c.name;
    }
}

}  // namespace
