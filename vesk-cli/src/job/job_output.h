// Deleting a job's output: the files a stopped job wrote into the
// destination, the temporaries it recorded (downloads or reports a kill cut
// short), the folders it created (when empty), its report (while the file
// is still the one it wrote), and, when all of that went, its journal. Only
// paths the journal records as written by the job are touched; sources
// never are. The journal stays locked for the whole call, so the job cannot
// be resumed, listed or discarded meanwhile. Thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "base/result.h"
#include "platform/file_system.h"

namespace vesk::job {

struct DeleteOutputResult {
  std::uint64_t deleted_files = 0;
  std::uint64_t already_gone = 0;
  std::uint64_t removed_folders = 0;
  bool report_deleted = false;
  // Files (produced files or the report) that could not be deleted, with
  // the error's display text.
  std::vector<std::pair<std::filesystem::path, std::string>> failed;
  // Why the report was kept (kReportEditedText, kReportNotPlacedText,
  // kReportOfKeptMovesText), when a file is at its path and was kept; where
  // it was kept (report::report_kept_beside_text), when a file that was not
  // the job's could not go back to the path because another was saved there
  // while it stood aside; then, after those, where a report a cut left
  // aside was kept beside its path, which another file held (the job's own
  // report included: it is never deleted to make room).
  std::optional<std::string> report_kept;
  // Paths the journal records that the job could not have written (outside
  // its destination, or not of a temporary's form): not followed, touched or
  // counted.
  std::vector<std::filesystem::path> ignored;

  friend bool operator==(const DeleteOutputResult&, const DeleteOutputResult&) = default;
};

// Deletes the output of the stored job `id`: every produced file (in path
// order) except, in a move job, a file whose source is gone (it is the only
// copy left: it is kept and listed in `failed` with kOnlyCopyText, so the
// journal stays), then the created folders deepest first when they are empty
// (failures ignored), then the report file when reports were on, it has a
// path and the file there is still exactly a report the job placed
// (report_file.h): it is moved aside, its aside name kept in the journal
// first, and checked there (report::remove_own_report), so that a file
// saved at the path meanwhile is never the one removed; a report a cut left
// aside is settled before (settle_report_asides: one kept beside its path
// stays there, and report_kept says where). A report that was changed or replaced since is kept
// (report_kept, kReportEditedText; no failure), as is a file at a path where
// the job never placed a report (kReportNotPlacedText); so is the job's own report
// while moved files are kept as the only copies (kReportOfKeptMovesText): it
// is their record of verification. A report that cannot be read to tell is
// listed in `failed`. Recorded temporaries are removed before the folders,
// and not counted; one that cannot be removed is listed in `failed`. Every
// file and folder is removed from below the job's destination (or, for a
// report's temporary, the report's folder) without following a link
// (own_output_place, own_temporary_place); a recorded path elsewhere is
// listed in `ignored` and left alone. The journal (with its summary) is
// deleted when no file, temporary or report deletion failed and kept
// otherwise, so that the job stays listed. Errors: ReadFile "not a
// valid job id: {id}"; ReadFile "no job with id {id}" when the journal
// cannot be opened; CopyFile "job {id} is still running" when it is locked;
// the errors of replay_journal; those of output_root when the destination
// is not known to be the job's folder. Nothing is deleted on error. In a
// folder its drive cannot confirm as the job's (OutputRoot::unconfirmed), a
// produced file goes only while it still has the inode number, size and
// change time the job recorded of its copy (stamp_shows_copy) or holds the
// digest the job recorded of its copy; any other file there stays, listed
// in `failed` with
// unconfirmed_copy_text, so that the journal stays.
extern const char kOnlyCopyText[];
extern const char kReportEditedText[];
extern const char kReportNotPlacedText[];
extern const char kReportOfKeptMovesText[];

// Why a file in a folder its drive cannot confirm as the job's was kept.
enum class UnconfirmedCopy : std::uint8_t {
  NoDigest,       // none was recorded: a copy never finished, or one made without hashing
  DigestChanged,  // it no longer holds the digest recorded of the job's copy
  Unreadable,     // it could not be read to tell
};

// "kept: its folder's drive cannot tell this folder from another{since}, and
// {why}", {since} being " since it was mounted again" when `remounted`
// (OutputRoot::remounted), and {why} "no digest was recorded for this copy
// to tell it by", "this file no longer holds the digest this job recorded
// for its copy", or "this file could not be read to check the digest this
// job recorded for its copy: {detail}".
std::string unconfirmed_copy_text(UnconfirmedCopy why, bool remounted, const std::string& detail = {});

Result<DeleteOutputResult> delete_job_files(platform::FileSystem& fs, const std::filesystem::path& jobs_dir,
                                            std::string_view id);

// The display text of `error`, an error of delete_job_files, which deleted
// nothing: "Nothing was deleted: {detail}" for a refusal (CopyFile: the job
// is running, or its destination is not known to be the job's folder), so
// that it is not taken for a failed copy; any other error's own display
// text (engine_error_text), which says what could not be read.
std::string delete_refused_text(const EngineError& error);

}  // namespace vesk::job
