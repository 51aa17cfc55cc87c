// The two helpers of the main page's source list: the file paths on the
// clipboard (read by the shell) filtered to those that exist, and the Apple
// account CSV proposed for a set of source folders. Thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace vesk::app {

// The clipboard text's lines: split at "\n" (a carriage return before it
// dropped; no empty line after a final line feed), each trimmed of Unicode
// white space, empty ones dropped. Order kept.
std::vector<std::string> clipboard_lines(std::string_view text);

// read_clipboard_paths after the read: clipboard_lines of `text` whose path
// the file system knows (its metadata, links followed, can be read).
std::vector<std::string> existing_clipboard_paths(platform::FileSystem& fs, std::string_view text);

// find_icloud_csv: the account CSV of the first source that holds one
// (sources searched in order, each depth first; link cycles end), as lossy
// UTF-8 text; none when no source gives one. Never fails.
std::optional<std::string> find_icloud_csv(platform::FileSystem& fs, const std::vector<std::string>& sources);

}  // namespace vesk::app
