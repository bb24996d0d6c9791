#pragma once

// Reading the single-step reference vectors (one JSON object a line, one file per instruction form) and the
// last line every vector program prints. Needs nothing beyond the standard library.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolmo::testing {

// Just enough JSON for the vector files: objects, arrays, non-negative integers and strings.
struct Json {
    std::map<std::string, Json> object;
    std::vector<Json> array;
    std::uint64_t number = 0;
    std::string text;

    const Json& operator[](const std::string& key) const { return object.at(key); }
    bool has(const std::string& key) const { return object.count(key) != 0; }
    std::uint32_t u32() const { return static_cast<std::uint32_t>(number); }
};

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : text_(text) {}

    Json value() {
        skip();
        Json out;
        const char c = at();
        if (c == '{') {
            ++pos_;
            for (skip(); at() != '}'; skip()) {
                std::string key = string();
                skip();
                expect(':');
                out.object.emplace(std::move(key), value());
                skip();
                if (at() == ',') ++pos_;
            }
            ++pos_;
        } else if (c == '[') {
            ++pos_;
            for (skip(); at() != ']'; skip()) {
                out.array.push_back(value());
                skip();
                if (at() == ',') ++pos_;
            }
            ++pos_;
        } else if (c == '"') {
            out.text = string();
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
                out.number = out.number * 10 + static_cast<std::uint64_t>(text_[pos_++] - '0');
        } else {
            throw std::runtime_error("unexpected JSON text");
        }
        return out;
    }

private:
    char at() const {
        if (pos_ >= text_.size()) throw std::runtime_error("truncated JSON text");
        return text_[pos_];
    }
    void expect(char c) {
        if (at() != c) throw std::runtime_error(std::string("expected '") + c + "' in JSON text");
        ++pos_;
    }
    void skip() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    std::string string() {
        expect('"');
        const std::size_t end = text_.find('"', pos_);
        if (end == std::string::npos) throw std::runtime_error("unterminated JSON string");
        std::string s = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return s;
    }

    const std::string& text_;
    std::size_t pos_ = 0;
};

// Every case of one vector file, in file order; blank lines are passed over.
inline std::vector<Json> read_json_lines(const std::filesystem::path& path) {
    std::vector<Json> cases;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.find_first_not_of(" \t\r") != std::string::npos) cases.push_back(JsonReader(line).value());
    return cases;
}

// The vector files of `dir` in name order; throws when the folder cannot be read or holds none.
inline std::vector<std::filesystem::path> jsonl_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
    if (files.empty()) throw std::runtime_error("no .jsonl files in " + dir.string());
    std::sort(files.begin(), files.end());
    return files;
}

// The last line of a vector program, "N passed, M failed", and its exit status.
inline int report_totals(std::uint64_t passed, std::uint64_t failed) {
    std::cout << passed << " passed, " << failed << " failed\n";
    return failed == 0 ? 0 : 1;
}

}  // namespace tolmo::testing
