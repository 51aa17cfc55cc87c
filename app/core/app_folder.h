// The application folder, which holds settings.json and eula.json, and the
// whole-file reads and writes of those two files. The folder is resolved
// from the environment on every call (so tests can redirect it): the folder
// `com.corvane.vesk` in $APPDATA when that is set and not empty (the engine
// finds the jobs folder by the same variable), else in $XDG_CONFIG_HOME when
// it is an absolute path, else in ~/.config. Reads never create anything.
// Thread safe, apart from concurrent changes of the environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"

namespace vesk::app {

inline constexpr std::string_view kAppIdentifier = "com.corvane.vesk";

// The application folder's path. Error: a text for the user when no home
// folder can be found to put it in.
Result<std::filesystem::path, std::string> app_folder();

// Creates the application folder (mode 0700) and every missing folder above
// it; an existing folder is no error. Error: the folder that could not be
// made (it, or the first above it), ": " and the OS error's text.
Result<void, std::string> create_app_folder(platform::FileSystem& fs, const std::filesystem::path& folder);

// The most that settings.json or eula.json may hold. The application writes
// a few hundred bytes into each, so a larger file is damaged or not its own,
// and reading it whole would only hold the caller (the window's thread, for
// eula.json) up.
inline constexpr std::uint64_t kMaxStoredFileBytes = 1024 * 1024;

// The whole content of the stored file at `path`, opened without following
// a link and without waiting on anything but a regular file (see
// FileSystem::open_read_no_follow), and never read past
// kMaxStoredFileBytes. Error: a text naming the file when it is a symbolic
// link, a folder or not a regular file, or when it holds more than
// kMaxStoredFileBytes; else the OS error's text (missing file, failed read).
Result<std::string, std::string> read_stored_file(platform::FileSystem& fs, const std::filesystem::path& path);

// Replaces the file `name` in `folder` by `content` so that the file is
// never seen half written: the content goes to a new temporary file in the
// same folder, is synced, and is renamed over `name`; the folder is synced
// after. On any failure the temporary file is removed and the old file is
// left as it was. Error: the OS error's text.
Result<void, std::string> replace_file(platform::FileSystem& fs, const std::filesystem::path& folder,
                                       std::string_view name, std::string_view content);

}  // namespace vesk::app
