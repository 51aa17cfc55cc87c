// The destination folders of a copy run: creating every folder that the
// planned files need, shallowest level first with each level in parallel on
// the I/O pool; finding planned destinations that exist already; and the
// deepest-first order in which folder times are restored. Paths compare and
// sort as base/path.h says. Thread safe; the callers block until the pool has
// done the work.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <span>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "copier/planned_file.h"
#include "pool/thread_pool.h"
#include "platform/file_system.h"

namespace vesk::copier {

// The folders that this run created; a folder that existed before is never
// in it.
using CreatedDirs = std::set<std::filesystem::path, PathLess>;

// The number of components of `path`: the root and every name, "." and
// repeated separators not counted.
std::size_t path_depth(const std::filesystem::path& path);

// Creates the parent folders of every file's `dest_path` below `destination`
// (which is never created here), one depth level at a time, shallowest
// first, each level in at most four parallel chunks on `pool`. A folder that
// exists already (a folder, or a link to one) is not a failure and is not
// returned. Returns the folders created. Errors: CreateDirectory with the
// folder's path, ": " and the system's error text (for an existing non-folder
// the text of EEXIST); the folders created before the failing level stay.
Result<CreatedDirs> prepare_dest_dirs(platform::FileSystem& fs, std::span<const PlannedFile> files,
                                      const std::filesystem::path& destination, ThreadPool& pool);

// The `dest_path`s of `files` whose metadata can be read (links followed),
// in the order of `files`, looked up in parallel on `pool`. A file whose
// `dest_path` has no parent, or whose parent is in `created_dirs`, is not
// looked up. Never fails: unreadable metadata counts as absent.
std::vector<std::filesystem::path> find_existing_dests(platform::FileSystem& fs, ThreadPool& pool,
                                                       const CreatedDirs& created_dirs,
                                                       std::span<const PlannedFile> files);

// `dirs` in a stable sort by path_depth, deepest first.
std::vector<std::filesystem::path> sort_dirs_deepest_first(std::vector<std::filesystem::path> dirs);

}  // namespace vesk::copier
