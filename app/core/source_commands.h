// The two helpers of the main page's source list: the file paths on the
// clipboard (read by the shell) filtered to those that exist, and the Apple
// account CSV proposed for a set of source folders. Thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.h"
#include "platform/file_system.h"

namespace vesk::app {

// read_clipboard_paths after the read: the clipboard's entries whose path
// the file system knows (its metadata, links followed, can be read), in
// order, each byte for byte as the shell gave it; empty entries are skipped.
// An entry that the answer could not carry exactly, whether it exists or
// not, is left out and named in `refused` with why, after those the shell
// refused: one that is not valid UTF-8 (a JSON text would carry another
// name) or that holds a NUL (the system would cut the path at it).
ClipboardFiles existing_clipboard_paths(platform::FileSystem& fs, const ClipboardFiles& read);

// find_icloud_csv: the account CSV of the first source that holds one
// (sources searched in order, each depth first; link cycles end), as lossy
// UTF-8 text; none when no source gives one. Never fails.
std::optional<std::string> find_icloud_csv(platform::FileSystem& fs, const std::vector<std::string>& sources);

}  // namespace vesk::app
