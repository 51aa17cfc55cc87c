// One attempt at copying or moving one planned file of a local source:
// choosing the destination under the job's conflict mode, recording it in
// the journal, copying (the system copy without hashing, a hashed copy with
// it, or a rename for a move within one volume), the verification read that
// bypasses the cache, file times, the Apple hash check and the removal of a
// verified move's source. copy_one_file runs on a copy worker's thread; many
// calls run at once on different files. What they share (the run's
// counters, bars, journal, callbacks and Apple maps) is itself thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/callbacks.h"
#include "base/hash_algorithm.h"
#include "base/result.h"
#include "console/console_bars.h"
#include "copier/copy_progress.h"
#include "hasher/copy_and_hash.h"
#include "icloudcopy/apple_csv.h"
#include "job/job_store.h"
#include "platform/file_system.h"
#include "records/records.h"

namespace vesk::copier {

class HeldDestination;
struct HeldPlace;
class ResultCommitter;
class RunVolumes;

// A file of at least this size gets a console bar and byte progress events.
inline constexpr std::uint64_t kLargeFileSize = 104'857'600;

// The stage one attempt reached; read after an error to word it.
enum class CopyPhase : std::uint8_t { Preparing = 0, Copying = 1, Verifying = 2 };

// Whether standard output is a terminal, so that per-file lines are printed
// above the console bars.
enum class ConsoleOutput : std::uint8_t { Off, On };

// The first diagnosed cause of a final failure in a run, set at most once
// and shared by every worker of the run. Thread safe.
class RunInterruption {
 public:
  // True once a text is set.
  bool is_set() const;
  // The text, when set.
  std::optional<std::string> text() const;
  // Stores `text` unless a text is already set (the first cause wins).
  void set_if_empty(std::string text);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

// What every file of a copy run shares. Built once by the run; the
// references must outlive every copy that uses it.
struct CopyRunContext {
  platform::FileSystem& fs;
  // Times the copies, their progress and the retry wait.
  Clock& clock;
  HashAlgorithm algorithm = HashAlgorithm::Sha256;
  HashMode hash_mode = HashMode::Full;
  ConflictMode conflict_mode = ConflictMode::Skip;
  console::ConsoleBars& bars;
  CopyProgress& progress;
  StatusFn on_status;
  ProgressFn on_file_progress;
  // Asked per chunk and during the retry wait; blocks while the run is
  // paused; true means the run is stopped.
  StopFn stop;
  // Brackets the making of a file's destination against a stop or pause
  // (CopyControl::wait_to_start and end_start): a false begin means the run
  // is stopped. Empty: no run control, `stop` alone is asked.
  std::function<bool()> begin_start{};
  std::function<void()> end_start{};
  ConsoleOutput console_output = ConsoleOutput::Off;
  bool moving = false;
  // The job's open journal; null when the run keeps none.
  job::JobJournal* journal = nullptr;
  RunInterruption& interruption;
  // Paths that a keep-both copy must not choose as its numbered name: the
  // destinations that other files of the run are planned to write or have
  // reserved. Empty: only the files on disk count.
  std::function<bool(const std::filesystem::path&)> name_taken{};
  // The run's group commit: a move hands its verified result to it and
  // waits until that is durable before the source goes. Null: the
  // destination is synced on its own and no result is recorded before the
  // source goes (callers that keep no journal).
  ResultCommitter* committer = nullptr;
  // The volumes the run writes to; each file's is found through it, and
  // where a volume's sync does not reach the storage each file is synced
  // itself before its result is handed on. Null: the destination's volume
  // is synced by path (callers that keep no journal).
  RunVolumes* volumes = nullptr;
  // The destination the run holds: every write, rename and removal of a
  // file goes from it. Null: each attempt holds its file's destination
  // folder itself (callers that run no whole job).
  const HeldDestination* destination = nullptr;
};

// One planned file as the copy takes it.
struct FileToCopy {
  std::filesystem::path source;
  // The prefix taken off `source` to give the relative path.
  std::filesystem::path source_root;
  // The folder that receives the relative path.
  std::filesystem::path dest_folder;
  // The Apple hash list of the file's source; null when it has none.
  std::shared_ptr<const icloudcopy::AppleHashMap> apple_map{};
  // A move whose source and destination lie on one volume.
  bool same_volume = false;
  // A destination to write without a conflict check or Started record.
  std::optional<std::filesystem::path> resume_dest{};
  // For a move: the source as the run holds it (PlannedRoot::source_hold).
  // The file is opened, read and hashed from the held folder that holds its
  // name, and removed from there only while that name leads to the very
  // file read. Null: the source is reached by its path.
  const HeldDestination* source_hold = nullptr;
  // The walk found a link at the file's name: it is read through the link,
  // and the link removed only while it leads to the file read.
  bool source_link = false;
};

// What the attempts at one file leave for their caller. Starts empty; each
// attempt updates it.
struct FileAttempts {
  CopyPhase phase = CopyPhase::Preparing;
  // Set once an attempt has moved the file into place by a rename; cleared
  // when an attempt copies instead.
  bool moved_by_rename = false;
  // The source's digest read just before the rename that moved it (kNoDigest
  // without hashing): what a resume checks the moved file against.
  std::string renamed_digest = std::string(kNoDigest);
  // The destination an attempt settled on (and recorded); a later attempt
  // writes there again.
  std::optional<std::filesystem::path> settled_dest;
  // An attempt opened the file at `settled_dest` for writing, creating or
  // emptying it.
  bool wrote_dest = false;
  // A move: a journal line names the file (its Started record for
  // `settled_dest`, written by an attempt or by an earlier session), so its
  // source may go.
  bool start_journaled = false;
};

// The destination folder joined with `source`'s path below `source_root`
// (compared component by component); nothing when `source` does not lie
// below the root.
std::optional<std::filesystem::path> derived_destination(const std::filesystem::path& source,
                                                         const std::filesystem::path& source_root,
                                                         const std::filesystem::path& dest_folder);

// The last component of `source` as text (invalid UTF-8 replaced), empty
// when it has none.
std::string file_name_text(const std::filesystem::path& source);

// Makes one attempt at `file` and returns its result: copied and verified, a
// digest mismatch ("Hash mismatch!"), a skip under the conflict mode, or a
// move left incomplete. The conflict mode meets whatever stands at the
// name: Skip skips it; Keep Newer compares the times of a regular file only
// and skips anything else unopened ("destination file already exists");
// Keep Both reads a regular file to tell an identical one, and writes
// beside anything else unopened. A regular file the copy replaces
// (Overwrite, Keep Newer, a resumed file) loses its name first and the copy
// is a new file (CreateMode::NewPrivate, or the system copy's own new
// file), so that no other name of the old file sees it change; nothing
// else is ever taken away to make room, and nothing found at a name the
// mode did not let the copy replace is written into. A move renames only a regular file (a source reached
// through a symbolic link is copied through it, and the link removed once
// the copy is verified), and removes a source only when a journal line
// names the file: otherwise the file is copied, its source kept, and
// `move_error` says why it could not be journaled. A rename is made only
// once a synced Started line holds the source's digest and size, and only
// where the volume allows it (platform::VolumeRenames; a refused rename
// copies); a rename whose old name could not be removed (a hard link and a
// failed unlink) is finished as a copy is, the old name removed once the
// destination is verified, synced and recorded, or left with `move_error`
// set. A resumed move whose source and destination are one file under a
// Started record of the job (a cut between the link and the unlink) is
// finished the same way, checked against that record's digest and size.
// Where the job's destination may later be found a folder its drive cannot
// confirm (JobJournal::starts_durable_first), the journal is synced before
// the file's first byte: CopyFile "the file's start could not be recorded
// in the job's journal: {system text}" when that sync fails, with nothing
// written. Credits the file's work to `share` and counts the
// file done when it returns a result. Updates `attempts` as it goes.
// Errors: CopyFile "prefix not found" when the source does not lie below
// its root; ReadFile with the system's text when the source's metadata
// cannot be read or it cannot be opened, and ReadFile "not a regular file"
// for a FIFO, socket, device or folder (never opened); CopyFile "source and
// destination are the same file: {dest}" when the destination is the source
// itself (a link or a second mount), before anything is written or deleted;
// every file is written from the destination the run holds
// (`run.destination`, or the file's destination folder held for the
// attempt): the hashed copy, the system copy, the times and sync after it,
// the check's read, a move's rename, the removal of a stopped copy and the
// rename back to the source of a moved file that failed its check or was
// stopped during it go from the held folder down, never through a link put
// on the way since and never into a mount. For a resumed file
// (`resume_dest`, a path the journal names) the way is looked at first, and
// for every file what stands at its name: CopyFile "a link stands at {path}:
// nothing is written through it" for a link on the way or at its name (a
// resume follows none below the destination; a first run only those that
// stood there as it began), with " since this job wrote there" after the
// path where an attempt of this run wrote the file, "{path} is a mount point (another
// drive, or a folder mounted there): nothing of this job is written into
// it", "{path} is not a regular file: nothing is written there" for a FIFO,
// socket or device node at its name, or that a journaled path lies outside
// the destination, each before anything is written there; a write refused
// later for one of these reasons fails the file with the same text, or
// leaves a moved file where it is, a `move_error`; CopyFile with the
// system's text when the system copy fails; the errors of hash_file,
// copy_and_hash and hash_file_unbuffered;
// Aborted when `run.stop` answers true during the copy or the verification.
// A stopped copy removes its partial destination; other failures leave it
// for the retry (see copy_file_with_retry). Thread safe for distinct files.
Result<FileCopyResult> copy_one_file(const CopyRunContext& run, const FileToCopy& file, WorkShare& share,
                                     FileAttempts& attempts);

// A resumed move of a file whose copy `record` says was verified while its
// source is still there (its removal never happened, or never reached the
// drive): the verified copy is never written again. The copy, read from
// the held destination past the cache, and the source, read again, are
// checked against the recorded digests (without hashing: the recorded size,
// and the two files agree; where they differ, the copy holds what was
// verified only while it still has the numbers recorded of it,
// job::stamp_shows_copy, else a failed result says that nothing tells
// which of them changed, and both stay). Both hold them: the source is
// removed as a verified move's is, and the result says moved. Only the copy
// does: the source is kept, a result with `move_error` saying why (that it
// changed, or that it could not be read, with the system's text). Only the
// source does: none, and the caller copies the file again into `record`'s
// destination. Neither, a copy that cannot be read or reached from the held
// folder, or a source that cannot be read beside a copy that does not hold
// them: a failed result saying so, and both stay as they are. Credits the
// file's work to `share` and counts it done when it gives a result.
// Errors: Aborted when `run.stop` answers true while a file is read.
Result<std::optional<FileCopyResult>> finish_recorded_move(const CopyRunContext& run, const FileToCopy& file,
                                                           const FileCopyResult& record, WorkShare& share);

// Where a resume reads a recorded move's source `source`: from the source
// root `hold` holds, every folder of the way opened without following a
// link (a link put in place of a source folder leads nowhere), and a link
// at its last name never followed. None when `source` does not lie below
// that root.
std::optional<HeldPlace> recorded_source_place(const HeldDestination& hold, const std::filesystem::path& source);

// Why the file at a recorded move's source `place` is not that source, by
// what stands on its way: "a link stands at {path}: nothing is read through
// it or removed"; none when no link stands there.
std::optional<std::string> link_at_source(const HeldPlace& place);

// Removes the file an attempt at `file` wrote at `dest`, from the
// destination the run holds (or `file`'s destination folder, held for the
// call): never through a link put on the way since, nor in a mount.
// Errors: those of held_write_error, naming what stands on the way.
Result<void> remove_partial_dest(const CopyRunContext& run, const FileToCopy& file,
                                 const std::filesystem::path& dest);

}  // namespace vesk::copier
