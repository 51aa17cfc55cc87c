// The production's file-tree operations on archives: extracting a ZIP
// archive into a folder, merging an extracted tree into the destination
// without ever overwriting a file there, and zipping a folder into a new
// archive. Each builds its result under a temporary name beside the final
// one (recorded first in the caller's TemporaryLog, when one is given) and
// publishes it by a rename once it is complete and on stable storage,
// deleting it on failure: a folder, archive or merged file under its final
// name is always whole, also after a power cut. The operations share nothing but the file system; several may run
// on different threads at once, also on one destination (merged files are
// published with a rename that never replaces).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fsops/partial_file.h"
#include "icloudproduction/zip_writer.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "records/production_outcome.h"

namespace vesk::icloudproduction {

// Extracts every entry of the ZIP archive `archive` into a new folder, then
// renames it to `target`, which must be absent or an empty folder;
// `target`'s parent is created when missing. Folder entries
// (zip::is_folder_entry) become folders; every other entry (a symbolic
// link's included) becomes a regular file holding the entry's data, with
// the entry's valid DOS time, taken as UTC, as access and modification
// time. Every entry is written or the extraction fails: an entry without a
// safe relative name (zip::safe_relative_path), or with one too long for
// the system under the target, fails it before anything is written, with
// "unsafe entry name: {name}", and a file and a folder of one name fail it
// with "a file and a folder of the same name: {name}" (the later entry's
// name; names are shown with their control characters replaced, as
// replace_control_characters does). Errors, all Unzip: those two, the
// system's error text, or the ZIP reader's text (a damaged archive or
// entry, a checksum or size mismatch, an unsupported method). On failure
// nothing is left at `target` that was not there before.
Result<void> unzip_archive(platform::FileSystem& fs, const std::filesystem::path& archive,
                           const std::filesystem::path& target, fsops::TemporaryLog* temporaries = nullptr);

// A staged file kept beside a different existing file is recorded as a
// RenamedFile (records/production_outcome.h).

// Moves the tree under `folder` (relative paths taken from `base`; callers
// pass the staging folder as both) into `destination`, never replacing a
// file there. The staged files must be on stable storage (unzip_archive
// leaves them so). A file whose target is absent is moved there (with its
// times): renamed, or, where the staging folder's volume is not the
// target's, copied, synced and deleted from the staging folder. A file whose target holds the
// same bytes (sizes, then SHA-256) is left in the staging folder and not
// recorded. A file whose target differs is stored under the first free
// numbered name "{stem} (n){ext}", deleted from the staging folder and
// recorded, unless one of the numbered names before the first free one
// already holds the same bytes (an earlier run merged this file there):
// then the file is treated as beside an identical target, left in the
// staging folder and not recorded. Each file is published with a rename
// that fails when the name is taken meanwhile (another thread's merge), in
// which case the rules above are applied again; a copy is written to a
// temporary file (recorded in `temporaries` first, when given) and
// published so. `on_merged`, when set, is called on the merging thread with the
// path relative to `base` of each file just published in `destination`
// (also when the merge fails later). Returns the
// recorded files in merge order, or the text of the first failure:
// "Failed to read dir {}: {}", "Path error: {}", "Failed to create dir {}:
// {}", "Hash error on source '{}': {}", "Hash error on dest '{}': {}",
// "Failed to copy '{}' to numbered dest: {}", "Failed to remove staging
// file '{}': {}", "Failed to copy '{}': {}", or a bare system text for a
// listing entry that cannot be read, or "Failed to sync '{}': {}" when a
// folder that gained names cannot be synced: on success every merged file
// and its name are on stable storage, so that the caller may delete the
// staged copies. What was merged before a failure stays. A folder or file
// in `folder` that something is mounted on, or that lies on another drive,
// is never merged: "{path} is a mount point (another drive, or a folder
// mounted there): nothing of it is merged into the destination".
using MergedFileFn = std::function<void(const std::filesystem::path& relative)>;
Result<std::vector<RenamedFile>, std::string> merge_into_destination(platform::FileSystem& fs,
                                                                     const std::filesystem::path& folder,
                                                                     const std::filesystem::path& base,
                                                                     const std::filesystem::path& destination,
                                                                     std::string_view label,
                                                                     const MergedFileFn& on_merged = {},
                                                                     fsops::TemporaryLog* temporaries = nullptr);

// Writes the content of `folder` (not a top-level folder entry) into a new
// ZIP archive at `archive`, replacing a file of that name once complete:
// folder entries for every folder, empty ones included, and stored file
// entries, in path order, all with `clock`'s current time as UTC. Errors: "Failed
// to create zip '{}': {}", "Failed to finalise zip '{}': {}", or a text of
// add_folder_to_zip. A failure leaves no archive behind. On success the
// archive and its name are on stable storage.
Result<void, std::string> zip_folder(platform::FileSystem& fs, const std::filesystem::path& folder,
                                     const std::filesystem::path& archive, Clock& clock,
                                     fsops::TemporaryLog* temporaries = nullptr);

// Adds the entries under `folder` to `writer`, named by their path relative
// to `base` with "/" separators, sorted by name bytes within each folder and
// recursing into sub-folders (links followed; a link to `folder` or to a
// folder above it on the way down gets its folder entry but is not entered,
// so that a link cycle ends). Every entry is added, whatever its name.
// Errors: "Cannot read dir
// '{}': {}", "Strip prefix error: {}", "Failed to add directory '{}': {}",
// "Failed to start file '{}': {}", "Failed to open '{}': {}", "Failed to
// write '{}' into zip: {}".
Result<void, std::string> add_folder_to_zip(platform::FileSystem& fs, zip::ZipWriter& writer,
                                            const std::filesystem::path& base, const std::filesystem::path& folder);

}  // namespace vesk::icloudproduction
