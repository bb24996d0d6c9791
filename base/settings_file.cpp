/*
 * Reads and rewrites an INI-style settings file. Lookups stream the file line by line through
 * find_value_in, tracking whether the latest header names the wanted section and returning the
 * first matching key's trimmed value. update_ini_value resolves a symbolic link, reads the whole
 * file with read_whole_file, splits it into lines, edits or inserts one line and hands the
 * rejoined text to replace_file, which writes a temporary file and renames it over the target.
 * Both sides of every section and key comparison go through ascii_trim and ascii_upper, so case
 * and surrounding blanks never affect a match.
 */
#include "base/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

namespace tolmo {
namespace {

bool is_trim_byte(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// Both brackets must be on the trimmed line; "[x" and "x]" are ordinary lines, while "[]" is a
// header with an empty name.
bool is_header(const std::string& trimmed) {
    return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

// Precondition: is_header(trimmed) holds, so the size is at least 2 and the substring drops
// exactly the two brackets; "[ Audio ]" gives "Audio".
std::string header_name(const std::string& trimmed) {
    return ascii_trim(trimmed.substr(1, trimmed.size() - 2));
}

// Strips the LF already removed by getline's caller and a CR before it, so CR LF and LF both end a
// line; a CR elsewhere stays part of the line.
void strip_line_end(std::string& line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
}

// A null section or key is compared as an empty name rather than dereferenced.
std::optional<std::string> find_value_in(const char* path, const char* section, const char* key) {
    if (path == nullptr || *path == '\0') {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const std::string wanted_section = ascii_upper(section != nullptr ? section : "");
    const std::string wanted_key = ascii_upper(key != nullptr ? key : "");
    // inside starts false, so key lines before the first header are never matched.
    bool inside = false;
    std::string line;
    while (std::getline(in, line)) {
        strip_line_end(line);
        const std::string t = ascii_trim(line);
        // Only a line whose first non-blank byte is ';' or '#' is a comment; a ';' later in a line
        // stays part of the value.
        if (t.empty() || t.front() == ';' || t.front() == '#') {
            continue;
        }
        if (is_header(t)) {
            // Every header resets inside, so a section that appears twice is searched in each
            // occurrence, and any other header ends the search region.
            inside = ascii_upper(header_name(t)) == wanted_section;
            continue;
        }
        // Only the first '=' splits the line, so a value may itself contain '='; lines inside the
        // section with no '=' are skipped.
        const std::size_t equals = t.find('=');
        if (inside && equals != std::string::npos) {
            if (ascii_upper(ascii_trim(t.substr(0, equals))) == wanted_key) {
                return ascii_trim(t.substr(equals + 1));
            }
        }
    }
    return std::nullopt;
}

// Reads the whole file. An absent file is an empty text; any other failure (permissions, a
// directory, an I/O error) is reported as no value, so that the caller never replaces a file whose
// contents it could not see.
std::optional<std::string> read_whole_file(const std::string& path, bool& exists, mode_t& mode) {
    // exists stays false and mode untouched on every path except a readable regular file, so the
    // caller's default mode survives otherwise.
    exists = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // An absent file reads as empty with exists false; replace_file then creates it with 0666
        // less the umask.
        if (errno == ENOENT) {
            return std::string();
        }
        return std::nullopt;
    }
    struct stat info {};
    // Directories, devices and FIFOs fail here, before any byte is read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    exists = true;
    // Keeps the permission, setuid, setgid and sticky bits but drops the file type, the form
    // fchmod expects.
    mode = info.st_mode & 07777;
    std::string contents;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return contents;
}

// A final LF adds no empty line: "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"}, and an
// empty text gives no lines at all.
std::vector<std::string> split_lines(const std::string& contents) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < contents.size()) {
        std::size_t end = contents.find('\n', start);
        if (end == std::string::npos) {
            end = contents.size();
        }
        std::string line = contents.substr(start, end - start);
        strip_line_end(line);
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// Loops because write may accept fewer bytes than asked; the view advances by what was actually
// written.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// Writes the text to a fresh file beside `path` and renames it over `path`.
bool replace_file(const std::string& path, const std::string& text, bool keep_mode, mode_t mode) {
    std::string temp;
    int fd = -1;
    // The name joins the process id and an attempt counter; O_EXCL makes open fail on a leftover
    // name, which moves on to the next counter, while any other error gives up at once. After 100
    // taken names the function returns false.
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            return false;
        }
    }
    if (fd < 0) {
        return false;
    }
    bool ok = write_all(fd, text);
    // keep_mode is true only when the old file existed, so a new file keeps the mode given at
    // open.
    if (ok && keep_mode) {
        ok = ::fchmod(fd, mode) == 0;
    }
    if (ok) {
        // fsync runs before the rename so the new contents are on disk before the name points at
        // them.
        ok = ::fsync(fd) == 0;
    }
    if (::close(fd) != 0) {
        ok = false;
    }
    if (ok) {
        ok = ::rename(temp.c_str(), path.c_str()) == 0;
    }
    // On any failure the temporary file is removed and the file at path is left as it was.
    if (!ok) {
        ::unlink(temp.c_str());
    }
    return ok;
}

}  // namespace

std::string ascii_trim(std::string text) {
    // Example: "  a b \r" gives "a b"; a text of only blanks gives "".
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_trim_byte(text[begin])) {
        ++begin;
    }
    while (end > begin && is_trim_byte(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

std::optional<std::string> ini_lookup(const char* path, const char* section, const char* key) {
    return find_value_in(path, section, key);
}

std::string ini_value(const char* path, const char* section, const char* key, const char* fallback) {
    if (std::optional<std::string> value = find_value_in(path, section, key)) {
        return std::move(*value);
    }
    // A null fallback gives an empty string.
    return fallback != nullptr ? std::string(fallback) : std::string();
}

bool ini_bool(const char* path, const char* section, const char* key, bool fallback) {
    // The fallback is passed as "ON" or "OFF", so a missing key lands in the matching branch
    // below; an empty or unrecognised value reaches the last return.
    const std::string value = ascii_upper(ini_value(path, section, key, on_off(fallback)));
    if (value == "1" || value == "ON" || value == "YES" || value == "TRUE") {
        return true;
    }
    if (value == "0" || value == "OFF" || value == "NO" || value == "FALSE") {
        return false;
    }
    return fallback;
}

std::uint8_t ini_level(const char* path, const char* section, const char* key, std::uint8_t fallback,
                       std::uint8_t maximum) {
    const std::string value = ini_value(path, section, key, "");
    if (value.empty()) {
        return fallback;
    }
    // strtoul's reading, with the range of a 32-bit unsigned long.
    std::size_t i = 0;
    // Skips space and '\t' through '\r' (tab, LF, VT, FF, CR), the C-locale isspace set, which is
    // wider than what ascii_trim removes.
    while (i < value.size() && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        negative = value[i] == '-';
        ++i;
    }
    const std::size_t first_digit = i;
    std::uint64_t number = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
        number = number * 10 + static_cast<std::uint64_t>(value[i] - '0');
        // Checked after each digit so the 64-bit accumulator never overflows: "4294967296" passes
        // the limit at its tenth digit and gives the fallback.
        if (number > 0xFFFFFFFFull) {
            return fallback;
        }
        ++i;
    }
    if (i == first_digit) {
        return fallback;
    }
    if (negative) {
        // A minus sign wraps modulo 2^32 as strtoul does: "-1" becomes 4294967295 and is then
        // capped at maximum, while "-0" stays 0.
        number = (0x100000000ull - number) & 0xFFFFFFFFull;
    }
    // Zero is raised to 1, so the result lies in 1..maximum whenever maximum is at least 1; "7"
    // with maximum 5 gives 5.
    if (number == 0) {
        number = 1;
    }
    return static_cast<std::uint8_t>(number < maximum ? number : maximum);
}

const char* on_off(bool value) {
    return value ? "ON" : "OFF";
}

bool update_ini_value(const std::string& path, const std::string& section, const std::string& key,
                      const std::string& value) {
    // An empty path means no settings file, so nothing is written.
    if (path.empty()) {
        return false;
    }
    // Follow a symbolic link so that the rename replaces the file it points to, not the link.
    std::string target = path;
    struct stat link_info {};
    // When lstat fails (for example the file is absent) the path is used as given; a link realpath
    // cannot resolve, such as a dangling one, gives false.
    if (::lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            return false;
        }
        target = resolved;
        std::free(resolved);
    }

    bool exists = false;
    mode_t mode = 0;
    // A target that exists but is unreadable or not a regular file stops here, before any write.
    const std::optional<std::string> contents = read_whole_file(target, exists, mode);
    if (!contents) {
        return false;
    }
    std::vector<std::string> lines = split_lines(*contents);

    const std::string wanted_section = ascii_upper(section);
    const std::string wanted_key = ascii_upper(key);
    const std::size_t n = lines.size();
    // header and end start at n, meaning not found; header is set at each matching header, and end
    // marks where the first matching occurrence stops.
    std::size_t header = n;
    std::size_t end = n;
    bool inside = false;
    bool replaced = false;
    for (std::size_t i = 0; i < n && !replaced; ++i) {
        const std::string t = ascii_trim(lines[i]);
        // Comment lines are not skipped, but their ';' or '#' stays in the key part, so they never
        // match a plain key.
        if (t.empty()) {
            continue;
        }
        if (is_header(t)) {
            // end is set only once, at the first header after the first matching occurrence, so
            // later occurrences never move the insertion point.
            if (end == n && inside) {
                end = i;
            }
            inside = ascii_upper(header_name(t)) == wanted_section;
            if (inside) {
                header = i;
            }
            continue;
        }
        const std::size_t equals = t.find('=');
        if (inside && equals != std::string::npos && ascii_upper(ascii_trim(t.substr(0, equals))) == wanted_key) {
            // The whole line becomes key=value with the caller's spelling of the key, dropping the
            // old spacing, key case and everything after the '='.
            lines[i] = key + "=" + value;
            replaced = true;
        }
    }
    if (!replaced) {
        if (header < n) {
            // Inserted just before the next header, after any blank lines that close the section:
            // with lines {"[A]","x=1","","[B]"} and section A, the new line goes at index 3.
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), key + "=" + value);
        } else {
            // A blank line separates the new section from earlier text unless there is no text or
            // it already ends with a blank line.
            if (!lines.empty() && !lines.back().empty()) {
                lines.emplace_back();
            }
            lines.push_back("[" + section + "]");
            lines.push_back(key + "=" + value);
        }
    }

    // Every line, the last included, is followed by LF, so the written file always ends in a
    // newline.
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    // exists decides whether the old mode is put back on the new file.
    return replace_file(target, text, exists, mode);
}

}  // namespace tolmo
