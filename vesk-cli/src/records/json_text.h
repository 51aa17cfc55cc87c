// The JSON text forms shared by the job records and the journal: the compact
// string escaping that every stored record uses, and a strict parse of one
// JSON value that keeps a trace of keys repeated within an object (the
// general-purpose parser silently keeps only one of them). Pure functions;
// thread safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Appends `text` as a JSON string: quotation mark and backslash escaped with
// a backslash; U+0008, U+0009, U+000A, U+000C and U+000D as \b \t \n \f \r;
// every other byte below 0x20 as \u00 and two lower-case hex digits; every
// other byte (including "/", U+007F and UTF-8 sequences) unchanged.
// Precondition: `text` is valid UTF-8 (the caller checks).
void append_json_string(std::string& out, std::string_view text);

// append_json_string for a text that should be valid UTF-8 by construction;
// one that is not is written in its lossy form (invalid bytes as U+FFFD).
void append_json_text(std::string& out, std::string_view text);

// Appends `"key":`, preceded by a comma unless `out` ends with "{" (the
// key is then the object's first).
void append_json_key(std::string& out, std::string_view key);

// Appends `value` in decimal digits.
void append_json_u64(std::string& out, std::uint64_t value);

// Parses `text` as exactly one JSON value, surrounded by nothing but spaces,
// tabs, carriage returns and line feeds. Returns nullopt on any syntax error,
// invalid UTF-8 or trailing text. Within an object, a key that occurs more
// than once keeps one entry whose value is a binary value (a form JSON text
// never produces), so that a reader can tell a repeated field apart; see
// is_repeated_key. Never throws.
std::optional<nlohmann::json> parse_json_value(std::string_view text);

// True when no array or object in `text` opens more than `limit` levels deep
// (the outermost value is level 1). Counts brackets outside strings in one
// pass without parsing, so it is safe on any text, and exact for every text
// the parser accepts up to its first error: checked before a parse whose
// result is walked, copied or written out recursively. Never throws.
bool json_nesting_within(std::string_view text, std::size_t limit);

// True when `value` marks a key that occurred more than once in its object.
inline bool is_repeated_key(const nlohmann::json& value) { return value.is_binary(); }

}  // namespace vesk
