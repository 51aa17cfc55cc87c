// The settings store: four run options kept as texts in settings.json in the
// application folder. The store neither checks nor normalises a value. The
// file's reader is strict: an object of string values with all four keys,
// none repeated, unknown keys skipped, no byte-order mark and nothing but
// white space after the object. Nothing is cached: every load reads the file
// and every save replaces it whole. Thread safe; concurrent saves are
// ordered by the caller (the dispatcher runs them in arrival order).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"

namespace vesk::app {

struct Settings {
  std::string algorithm;
  std::string hash_mode;
  std::string conflict_mode;
  std::string thread_speed;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// "sha256", "full", "skip", "full".
Settings default_settings();

// Reads the text of settings.json. Error: the reader's message naming the
// problem (missing field, duplicate field, invalid type, a NUL in a value,
// trailing text, ...).
Result<Settings, std::string> parse_settings_file(std::string_view text);

// Reads the `settings` argument of save_settings (already parsed JSON) by the
// same rules on keys and values. Error: the reason, naming the field but no
// value.
Result<Settings, std::string> parse_settings_value(const nlohmann::json& value);

// The file form: pretty-printed with a two-space indent, keys in field
// order, no final line feed.
std::string settings_file_text(const Settings& settings);

// The compact JSON answer of load_settings.
std::string settings_json(const Settings& settings);

// load_settings: the stored settings, or the defaults when settings.json's
// own attributes (a link's, not its target's) cannot be read (no file, no
// folder); never writes. Error: the folder cannot be resolved, the file
// cannot be read, is a link or anything but a regular file, holds more than
// kMaxStoredFileBytes (see read_stored_file), is not UTF-8 or breaks a
// reading rule (the reader's words with line and column).
Result<Settings, std::string> load_settings(platform::FileSystem& fs);

// save_settings: creates the application folder when missing and replaces
// settings.json by `settings` (see replace_file). Settings that load_settings
// would refuse (a file over kMaxStoredFileBytes, not UTF-8, or breaking a
// reading rule) are refused first, with a message naming settings.json and
// the reason, and nothing is written. Error: that, or the OS error's text.
Result<void, std::string> save_settings(platform::FileSystem& fs, const Settings& settings);

}  // namespace vesk::app
