// What a copy worker calls for each planned file: copy_file_with_retry runs
// copy_one_file, retries a failed attempt once (after a 5 s wait when the
// failure looks like a lost source, a lost destination or a full drive),
// turns a final failure into a failed result whose message names the stage
// it failed in, records every result in the journal, and sets the run's
// interruption when a final failure has such a cause. Runs on the copy
// workers' threads, many files at once; the run's shared pieces are thread
// safe (see CopyRunContext).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "base/result.h"
#include "copier/copy_one_file.h"
#include "platform/file_system.h"
#include "records/records.h"

namespace vesk::copier {

// Attempts per file.
inline constexpr int kMaxAttempts = 2;
// The wait before a retry when diagnose_failure found a cause, and how often
// the stop callback is asked during it.
inline constexpr std::chrono::seconds kRetryWait{5};
inline constexpr std::chrono::milliseconds kRetryPoll{100};
// A destination with less free space than this counts as full.
inline constexpr std::uint64_t kOutOfSpaceBytes = 1'048'576;

// The status line of an item that failed: "Failed: {name}: {reason}". The
// reason goes with it so that what the front end logs for the item says why,
// as its result does. Pure.
std::string failed_status_line(std::string_view name, std::string_view reason);

// The failed file's message for `error` met in `phase`: "Could not prepare
// the copy: {display text}" while preparing; while copying or verifying, a
// sentence naming the read or write that failed followed by the CopyFile or
// ReadFile detail, or the display text alone for other kinds. Pure.
std::string copy_failure_message(CopyPhase phase, const EngineError& error);

// Whether the run writes on the drive that holds a failed file's
// destination folder, or a mount stands on the file's way (a folder bound
// there, or another drive), into which the run writes nothing.
enum class WayToFile : std::uint8_t { Open, ThroughMount };

// Why copies into `dest_folder` from below `source_root` may be failing: the
// source root or the destination folder can no longer be reached (metadata
// read following links), or the destination's volume has less than
// kOutOfSpaceBytes free (an unreadable free space is no cause). Through a
// mount (`way`), the room of the drive mounted there is no cause: the file
// failed for the mount, which its own message names. Nothing when none of
// these holds. Thread safe.
std::optional<std::string> diagnose_failure(platform::FileSystem& fs, const std::filesystem::path& source_root,
                                            const std::filesystem::path& dest_folder,
                                            WayToFile way = WayToFile::Open);

// Copies `file` with at most kMaxAttempts attempts, crediting at most
// `budget` work units to the run. Returns the file's result (copied,
// skipped, digest mismatch or final failure alike), recorded in the journal
// when the run keeps one and has no committer (with one, the caller hands
// the result to it); or Aborted, with nothing recorded, when the run
// was stopped during an attempt or the wait. A retry writes to the
// destination the first attempt settled on, as a resumed file does. A final
// failure removes the file that this file's attempts wrote at the
// destination when the source is still there; a file at the destination
// that the attempts did not write, or whose source is gone, is kept and the
// message says so. No retry follows a move by rename or a run already
// interrupted. Thread safe for distinct files.
Result<FileCopyResult> copy_file_with_retry(const CopyRunContext& run, const FileToCopy& file, std::uint64_t budget);

}  // namespace vesk::copier
