// Creating a folder together with its missing parents over the FileSystem
// interface, the one such helper of the engine (job store, copy runs,
// production archives). Iterative, so that a deep path costs neither stack
// nor memory growing with its depth. A free function without state; thread
// safe as the FileSystem is, and safe against another thread or process
// creating the same folders at the same time.
#pragma once

#include <filesystem>

#include "platform/file_system.h"

namespace vesk::platform {

// Creates `path` and every missing folder above it, top down. Succeeds when
// `path` is already a folder (links followed), also when another thread
// creates any of them meanwhile. Errors: ENAMETOOLONG at once, creating
// nothing, when `path` is longer than kMaxPathBytes; EEXIST when something
// other than a folder is at `path`; else the system's error of the first
// folder that could not be created (ENOTDIR for a file above `path`).
OsResult<void> create_dir_all(FileSystem& fs, const std::filesystem::path& path);

}  // namespace vesk::platform
