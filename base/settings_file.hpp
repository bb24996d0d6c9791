#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolmo {

// The user's settings file (TOLMO.ini): INI-style sections of "key=value" lines. Section names and
// keys compare case-insensitively (ASCII); values are bytes and keep their case. Lines before the
// first section header belong to no section and are never read or replaced.
//
// Every path argument may be null or empty, which means "no settings file": readers give their
// fallback and the writer touches nothing.

// Removes tab, LF, CR and space from both ends (vertical tab and form feed stay).
std::string ascii_trim(std::string text);
// Upper-cases 'a'..'z' and nothing else, whatever the locale.
std::string ascii_upper(std::string text);

// The trimmed value of the first matching key line (possibly empty); nothing when there is no
// settings file, it cannot be read or no key line matches.
std::optional<std::string> ini_lookup(const char* path, const char* section, const char* key);
// The trimmed value of the first matching key line (possibly empty), else the fallback.
std::string ini_value(const char* path, const char* section, const char* key, const char* fallback);
// "1", "ON", "YES", "TRUE" are true; "0", "OFF", "NO", "FALSE" false, in any case; anything else
// (the empty value included) gives the fallback.
bool ini_bool(const char* path, const char* section, const char* key, bool fallback);
// A decimal level read as strtoul does (leading blanks, a sign, the leading digits). No digits or a
// number above 2^32 - 1 give the fallback; 0 counts as 1; the result is at most `maximum`.
std::uint8_t ini_level(const char* path, const char* section, const char* key, std::uint8_t fallback,
                       std::uint8_t maximum);
// How booleans are written: "ON" or "OFF".
const char* on_off(bool value);

// Sets key=value in the section: replaces the first matching key line, else adds the line at the end
// of the section's first occurrence, else appends the section. Every other line is kept byte for
// byte. The file is replaced through a temporary file beside it, so a failed write leaves the old
// contents intact; a file that exists but cannot be read is never replaced. Returns true when the
// new contents are in place.
bool update_ini_value(const std::string& path, const std::string& section, const std::string& key,
                      const std::string& value);

}  // namespace tolmo
