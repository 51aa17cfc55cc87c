// The small file-system operations that copying, downloading and the
// production merge share: opening a destination file, restoring file times,
// telling whether two paths share a volume, checking free space before a
// run, choosing a free "keep both" name, finishing a move by deleting its
// source, and finishing a per-file console bar. Each is a free function over
// the platform FileSystem and plain values; none keeps state, so all may be
// called from several worker threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "console/console_bars.h"
#include "platform/file_system.h"

namespace vesk::fsops {

// Bytes that a run keeps free on the destination beyond what it needs.
inline constexpr std::uint64_t kFreeSpaceMargin = 1'048'576;

// Sets the access and modification times on an open file. Returns nothing on
// success, else the warning "file times set: {system's error text}". Never
// fails the copy: the caller records the warning.
std::optional<std::string> set_file_times(platform::WritableFile& file, const platform::FileTimes& times);

// Sets the access and modification times of the file or folder at `path`
// (links followed). Returns nothing on success, else the warning
// "file times set: {system's error text}". Linux sets times by path in one
// step, so there is no separate failure to open the path.
std::optional<std::string> set_file_times_by_path(platform::FileSystem& fs, const std::filesystem::path& path,
                                                  const platform::FileTimes& times);

// Gives `destination` the access and modification times of `source` (whose
// metadata is read following links). Returns nothing on success; the
// system's error text alone when the source's metadata cannot be read; else
// the warning of set_file_times_by_path.
std::optional<std::string> copy_times_by_path(platform::FileSystem& fs, const std::filesystem::path& source,
                                              const std::filesystem::path& destination);

// The identity of the volume that holds `path` (links followed), or nothing
// when its metadata cannot be read.
std::optional<std::uint64_t> volume_id(platform::FileSystem& fs, const std::filesystem::path& path);

// True exactly when both volumes are found and are the same. A path whose
// volume cannot be found is on no volume that anything shares, so a move
// falls back to copying.
bool same_volume(platform::FileSystem& fs, const std::filesystem::path& a, const std::filesystem::path& b);

// Succeeds when the volume holding `destination` has at least `required`
// plus kFreeSpaceMargin bytes available (the sum saturating). A destination
// not made yet is measured on `existing` (the folder that will hold it,
// platform::nearest_existing) when that is given. Errors:
// DirectoryNotFound with the system's error text when the free space cannot
// be read; InsufficientSpace naming `destination` (never the folder
// measured), the needed amount with the margin, and the free space.
Result<void> check_free_space(platform::FileSystem& fs, std::uint64_t required,
                              const std::filesystem::path& destination, const std::filesystem::path& existing = {});

// "{stem} ({n}){ext}" beside `path`, its file name split at its last dot as
// keep_both_path splits it. Pure.
std::filesystem::path numbered_path(const std::filesystem::path& path, std::uint64_t n);

// The first of "{stem} (1){ext}", "{stem} (2){ext}", ... beside `path` whose
// metadata cannot be read (for any reason), a link there read as itself
// (one that leads nowhere still takes its name). The stem and extension split the
// file name at its last dot, a name whose only dot leads being all stem
// ("archive.tar.gz" -> "archive.tar (1).gz", ".profile" -> ".profile (1)").
// The name's bytes are kept as they are. The name is not reserved: two
// callers asking at once may get the same answer.
std::filesystem::path keep_both_path(platform::FileSystem& fs, const std::filesystem::path& path);

// The same, skipping also every candidate that `taken` claims (a name that
// another worker of the run has chosen but not yet created).
std::filesystem::path keep_both_path(platform::FileSystem& fs, const std::filesystem::path& path,
                                     const std::function<bool(const std::filesystem::path&)>& taken);

struct MoveOutcome {
  bool moved = false;
  std::optional<std::string> move_error;  // the system's error text alone
};

// When `moving` and `verified` are both true, deletes `source`: moved, or
// not moved with the reason (the verified copy stays). Otherwise touches
// nothing and reports not moved without an error.
MoveOutcome finish_move(platform::FileSystem& fs, bool moving, const std::filesystem::path& source,
                        bool verified);

// Finishes the per-file bar and removes its line from the console bars.
void finish_file_bar(const console::ConsoleBar& bar);

}  // namespace vesk::fsops
