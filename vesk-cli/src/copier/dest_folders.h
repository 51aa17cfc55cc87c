// The destination folders of a copy run: creating every folder that the
// planned files need, shallowest level first with each level in parallel on
// the I/O pool; finding planned destinations that exist already; and the
// deepest-first order in which folder times are restored. Paths compare and
// sort as base/path.h says. Thread safe; the callers block until the pool has
// done the work.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "copier/held_destination.h"
#include "pool/thread_pool.h"
#include "platform/file_system.h"

namespace vesk::copier {

// The folders that this run created; a folder that existed before is never
// in it.
using CreatedDirs = std::set<std::filesystem::path, PathLess>;

// The number of components of `path`: the root and every name, "." and
// repeated separators not counted.
std::size_t path_depth(const std::filesystem::path& path);

// Creates every folder of `folders` (the folders that the planned files go
// into, duplicates allowed) and the folders above them below the held
// destination (which is never created here), each from the held folder
// down (HeldDestination::place_of), one depth level at a time, shallowest
// first, each level in at most four parallel chunks on `pool`. A folder that
// exists already (a folder, or a link to one that the destination follows)
// is not a failure and is not returned. A folder whose way the held folder
// does not take (a link it does not follow, a mount) is passed over and not
// returned: the files below it fail one by one, naming it. Returns the
// folders created. Errors: CreateDirectory with the folder's path, ": " and
// the system's error text (for an existing non-folder the text of EEXIST);
// the folders created before the failing level stay.
Result<CreatedDirs> prepare_dest_dirs(const HeldDestination& held, std::span<const std::filesystem::path> folders,
                                      ThreadPool& pool);

// Of the `count` destinations that `dest_of` gives for 0 .. count-1 (none:
// not to be looked up), those where anything stands (a link at the last
// name counts, dangling or not), whose metadata can be read,
// in that order, looked up in parallel on `pool`; `dest_of` is called from
// the pool's threads. Never fails: unreadable metadata counts as absent.
std::vector<std::filesystem::path> find_existing_dests(
    platform::FileSystem& fs, ThreadPool& pool, std::size_t count,
    const std::function<std::optional<std::filesystem::path>(std::size_t)>& dest_of);

// `dirs` in a stable sort by path_depth, deepest first.
std::vector<std::filesystem::path> sort_dirs_deepest_first(std::vector<std::filesystem::path> dirs);

}  // namespace vesk::copier
