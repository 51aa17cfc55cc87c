// The iCloud production pipeline: run_icloud_production takes a production
// from its bundle URL and passphrase to zipped account folders: bundle
// download, decryption and extraction (or reuse of what an earlier run left),
// the account CSV, the space check, the file phase on up to eight threads
// (production_file.h) and the zip phase on up to eight threads. The run keeps
// no journal: running it again with the same bundle and destination resumes
// from what is on disk, after removing the temporaries that a killed run
// left ("{name}.partial-{8 hex digits}", in the destination and below it,
// and in the work folder). The run executes on the caller's thread and starts
// its own worker threads; everything it shares with them is passed in and
// must accept concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/callbacks.h"
#include "base/copy_control.h"
#include "base/engine_error.h"
#include "base/path.h"
#include "base/result.h"
#include "icloudproduction/passphrase.h"
#include "icloudproduction/production_file.h"
#include "platform/file_system.h"
#include "records/production_outcome.h"
#include "records/records.h"

namespace vesk::icloudproduction {

// At most this many file threads and this many zip threads.
inline constexpr std::size_t kMaxProductionThreads = 8;
// The stack of each file and zip thread.
inline constexpr std::size_t kProductionStackBytes = std::size_t{8} << 20;

// Processes the production whose encrypted bundle is at `bundle_url` into
// `destination`, downloading, decrypting and extracting the bundle in
// `work_folder` (the application passes the destination). `password` is used
// only by the decryptions and is wiped when the call returns; it appears in
// no status line, error or outcome. Stage lines go to `status` as (0, 0,
// text); "Done: {file}" lines carry the files finished and the file count.
// `progress` goes to the downloads. Pause and stop act through `control` at
// the stop checks, in the downloads and between files; the zip phase ignores
// them. Returns the outcome once the file phase has started (a stop then
// leaves "Aborted" on the files not started) once everything the run wrote
// is on stable storage; CopyFile "could not make {folder} durable: {}" when
// a final folder sync fails. Errors before it: CopyFile
// with check_hash_algorithm's text when SHA-256 is unavailable (first);
// CreateDirectory, Aborted, Download (for a stop during the bundle download
// too: "Operation aborted"), Decrypt, Unzip, ReadFile (no account CSV, or
// the CSV's text), DirectoryNotFound and InsufficientSpace from the space
// check.
Result<ProductionOutcome> run_icloud_production(const ProductionServices& services, std::string_view bundle_url,
                                                Passphrase password, const std::filesystem::path& destination,
                                                ThreadSpeed speed, std::shared_ptr<CopyControl> control,
                                                const StatusFn& status, const ProgressFn& progress,
                                                const std::filesystem::path& work_folder);

// ⌊7 × total / 2⌋ (3.5 times the listed size), computed without overflow
// and saturating at the largest 64-bit value. Pure.
std::uint64_t production_space_required(std::uint64_t total);

// Succeeds when the volume holding `folder` has production_space_required(
// total) bytes available to the process (no margin). Errors:
// DirectoryNotFound with the system's error text when the free space cannot
// be read; InsufficientSpace {folder, required, available}.
Result<void> check_production_space(platform::FileSystem& fs, std::uint64_t total,
                                    const std::filesystem::path& folder);

// Moves `source` to `target` unless `target` exists, in which case `source`
// is deleted. The rename never replaces, so a target created meanwhile is
// kept too. Errors: the system's error of the step that failed (ENOENT when
// `source` does not exist: nothing is done).
platform::OsResult<void> move_if_absent(platform::FileSystem& fs, const std::filesystem::path& source,
                                        const std::filesystem::path& target);

// ReadFile "No *-account-download-details.csv found in extracted archive".
EngineError no_account_csv_error();

// Download carrying the display text of `error`.
EngineError as_download_error(const EngineError& error);

// One account folder to zip.
struct ZipTask {
  std::filesystem::path folder;    // the sub-folder zipped
  std::filesystem::path zip_path;  // "{folder's name}.zip" beside it
  std::string label;               // "{account folder}/{sub-folder}"
};

// Whether `name` holds "_production_" (exact case).
bool contains_production_marker(std::string_view name);

// The zip tasks of `destination`: for each folder in it (links followed;
// not the two fixed folders, nor a name with the production marker), its
// first sub-folder without the marker, when that sub-folder's archive does
// not exist yet or the folder's name is in `merged` (this run placed files
// in it, so an existing archive may lack them and is made again). Listing
// order; unreadable folders and entries are passed over. Never fails.
std::vector<ZipTask> select_zip_tasks(platform::FileSystem& fs, const std::filesystem::path& destination,
                                      const std::set<std::filesystem::path, PathLess>& merged);

// The counts of an outcome from its files.
void count_production_outcome(ProductionOutcome& outcome);

}  // namespace vesk::icloudproduction
