// Creating a folder together with its missing parents over the FileSystem
// interface, and finding the nearest folder above a path that exists: the
// one such helper of the engine (job store, copy runs, production
// archives). Iterative, so that a deep path costs neither stack
// nor memory growing with its depth. A free function without state; thread
// safe as the FileSystem is, and safe against another thread or process
// creating the same folders at the same time.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/file_system.h"

namespace vesk::platform {

// Creates `path` and every missing folder above it, top down. Succeeds when
// `path` is already a folder (links followed), also when another thread
// creates any of them meanwhile. Errors: ENAMETOOLONG at once, creating
// nothing, when `path` is longer than kMaxPathBytes; EEXIST when something
// other than a folder is at `path`; else the system's error of the first
// folder that could not be created (ENOTDIR for a file above `path`).
// `missing`, when given, receives the folders that were not there, top
// down, so that the caller can make each durable in its parent.
OsResult<void> create_dir_all(FileSystem& fs, const std::filesystem::path& path,
                              std::vector<std::filesystem::path>* missing = nullptr);

// `path`, or the nearest folder above it that exists (links followed), with
// what stat says of it: the one whose volume a path not yet made will be
// made on. A relative path whose every folder is missing answers ".".
// Errors: the stat error of the first path that is there but cannot be
// looked at (EACCES...); only a missing path is walked past.
struct ExistingPath {
  std::filesystem::path path;
  FileInfo info;
};
OsResult<ExistingPath> nearest_existing(FileSystem& fs, const std::filesystem::path& path);

}  // namespace vesk::platform
