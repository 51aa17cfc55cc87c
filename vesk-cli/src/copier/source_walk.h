// The walk of one source folder: every file below it at any depth, with its
// size, and every folder below it, in the order that the listings give them.
// Symbolic links are followed: a link to a folder is walked as a folder, a
// link to anything else is a file of its target's size. A folder that is
// already being walked higher up the same branch (a link back to an ancestor)
// is listed among the folders but not entered again, so the walk ends.
// Listings and metadata reads run in parallel on an I/O pool; the caller
// blocks until the walk is done. Thread safe: several walks may share a pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "pool/thread_pool.h"
#include "platform/file_system.h"

namespace vesk::copier {

// What a walked file is, for the copier's choice to open it or not.
enum class WalkFileKind : std::uint8_t {
  // A regular file, or an entry whose type could not be learnt (a broken
  // link, an entry that vanished while listed): the copy opens it and
  // reports its own failure.
  Regular,
  // A FIFO, socket or device (itself or as a link's target). It is never
  // opened, since opening a FIFO can block where no stop reaches; the copier
  // records it as a failed file.
  Special,
};

struct WalkFile {
  // The file's folder: 0 for the walked folder, k for subfolders[k - 1].
  std::uint32_t folder = 0;
  std::string name;            // as listed
  std::uint64_t size = 0;      // as listed; a link's target size, 0 when unreadable
  WalkFileKind kind = WalkFileKind::Regular;
  // The entry itself is a symbolic link (its data lies wherever the link
  // leads).
  bool link = false;
};

struct WalkResult {
  // Every file below the folder, depth first in listing order; files whose
  // name is valid UTF-8 beginning with "._" are left out.
  std::vector<WalkFile> files;
  // Every folder below it, each before the folders inside it: the folder's
  // path joined with the listed names.
  std::vector<std::filesystem::path> subfolders;
};

// The path of `file`: its folder's path joined with its name, as
// std::filesystem::path's operator/ joins them.
std::string walk_file_path(const std::filesystem::path& walked, const WalkResult& result, const WalkFile& file);

// Walks `folder` on `pool`. Errors: DirectoryNotReadable with the system's
// error text when `folder` or any folder below it cannot be listed (one of
// the failures when several fail); the walk then yields nothing. May be
// called from any thread, one of `pool`'s own included.
Result<WalkResult> walk_source_dir(platform::FileSystem& fs, ThreadPool& pool, const std::filesystem::path& folder);

}  // namespace vesk::copier
