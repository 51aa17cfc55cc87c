// Sessions of a job and the resume rules. Every run of a copy or move job,
// the first and every resume, is one session of its journal: begin_session
// and end_session open and close it, the record_* operations write what the
// copier does, and the resume queries tell a resumed run which files are
// done, which destination a half-done file keeps and how earlier sessions'
// results join this session's. The resume queries read the journal as it
// was opened, never records written during the current session. Also here:
// the conversions a run makes of its JobSpec before it starts the copier,
// and the decision whether a run ends its job. Thread safety: the record_*
// operations and the resume queries may be called from many threads at once
// on one JobJournal; begin_session and end_session belong to the run's own
// thread, before the workers start and after they have all finished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "icloudcopy/apple_csv.h"
#include "job/job_store.h"
#include "platform/file_system.h"
#include "records/copier_source.h"
#include "records/records.h"
#include "records/session_summary.h"
#include "report/report_file.h"

namespace vesk::job {

enum class SyncJournal : std::uint8_t { No, Yes };

// The error of a file moved by a rename whose move could not be made
// durable, followed by the system's text. A resume syncs again and records
// it (see beyond_resume).
inline constexpr std::string_view kMoveNotForced = "the move could not be forced to the drive: ";

// How the error of a file moved by a rename but not verified ends (its
// verification read failed, or a stop came first and it could not be put
// back). A resume reads it again and records it (see beyond_resume).
inline constexpr std::string_view kMovedUnverified =
    " (the file was moved to the destination but could not be verified)";

// The error of a result that claimed its file done whose journal line could
// not be made durable (the journal's sync failed, then or before), followed
// by the system's text. A moved file's result with it is finished by a
// resume (see beyond_resume).
inline constexpr std::string_view kJournalFailed = "the file could not be recorded in the job's journal: ";

// The error of a file moved by a copy, verified, whose source's removal
// could not be made durable, followed by the system's text. A resume syncs
// again and records it (see beyond_resume).
inline constexpr std::string_view kRemovalNotForced = "the removal of the source could not be forced to the drive: ";

// A job source's Apple CSV and the hash list read from it.
struct SourceCsv {
  std::filesystem::path csv_path;
  icloudcopy::AppleHashMap hashes;
};

// What the final copy report needs of the JobSpec.
struct ReportSettings {
  std::optional<std::filesystem::path> report_path;
  bool report_enabled = false;
  friend bool operator==(const ReportSettings&, const ReportSettings&) = default;
};

// How a run of the job ended: the copier's three outcomes, or Failed for a
// run that ended with an engine error.
enum class RunEnd : std::uint8_t { Completed, Interrupted, Stopped, Failed };

// Starts the session: sets session_started_at (now_text) and session_clock,
// and appends SessionStart (not synced), and removes the temporaries that
// the earlier sessions recorded (remove_temporaries, through job.fs; those
// the job could not have made are left alone and set records_note). When
// the JobSpec has a report path and reports on, opens the live report through job.fs with the JobSpec's
// sources, destination, algorithm and hash mode, the sessions followed by
// this one as "running", and the earlier results (every `done` value in
// source path order), under report_claim; a live report left from before
// is stopped and dropped first. A report that cannot be opened (or may not
// take the path) is simply absent. Run thread only.
void begin_session(JobJournal& job);

// Ends the session: appends SessionEnd (now_text, `status`, `error`, the
// whole milliseconds since begin_session, rounded down) and syncs the
// journal, then stops and drops the live report, and writes the journal's
// summary for the job list (journal_summary.h) when every record of the
// job that the list shows reached the journal since it was opened (no
// summary otherwise: the list then replays the journal); sets
// job.ended_session. Returns
// job.sessions (not changed) followed by the session just ended. Run
// thread only.
std::vector<SessionSummary> end_session(JobJournal& job, JobStatus status, std::optional<std::string> error);

// How the job's reports take its report path (report_file.h): over a
// report the job placed there before (job.report_marks), else only where
// nothing is. Each report's temporary is recorded (record_temporary) before
// it is created. Each new report's mark is appended to the journal (a Report
// record) and synced before the report takes the path, and added to
// job.report_marks; once the session has ended the journal's summary is
// written again. The claim refers to `job`, which must outlive it. Run
// thread only.
report::ReportClaim report_claim(JobJournal& job);

// Appends Started (`source` is about to be written to `dest`); syncs the
// journal when `sync` is Yes. Nothing when the line was appended (and
// synced, when asked); else the system's error text: a file whose Started
// line had to be durable must then not be written. Thread safe.
std::optional<std::string> record_started(JobJournal& job, const std::filesystem::path& source,
                                          const std::filesystem::path& dest, SyncJournal sync);

// Forces every line appended to the journal so far to the disk, the
// Started lines of the files about to be written among them: one sync,
// shared with whoever asks at once (JournalWriter::sync). For a job whose
// destination a later session may not confirm (starts_durable_first),
// before a file's first byte. Nothing when the lines are durable; else the
// system's error text, and the file must then not be written. Thread safe.
std::optional<std::string> make_starts_durable(JobJournal& job);

// record_started for a file that a move is about to take from its source:
// appends Started (synced when `sync` is Yes) and tells whether the line
// reached the journal (and, when `sync` is Yes, the disk). Nothing when it
// did; else why not, in plain words: "its name is not valid UTF-8" when a
// path of the record is not UTF-8 (the journal holds only UTF-8), or the
// system's error text when the write or the sync failed. A move must not remove a source that no journal line names: after
// a crash nothing else would lead a resume, the report or the deletion of
// the job's output to that file. `before_rename`, for a move about to
// rename its source, goes into the record (Record::Started's digest and
// size). Thread safe.
std::optional<std::string> record_move_started(JobJournal& job, const std::filesystem::path& source,
                                               const std::filesystem::path& dest, SyncJournal sync,
                                               const std::optional<BeforeRename>& before_rename = std::nullopt);

// Appends Temporary (`path` is about to be created) and syncs the journal,
// so that after a kill a resume, a discard or the deletion of the job's
// output finds it. Nothing when the line reached the journal and was
// synced; else the error, and the temporary must then not be created:
// EILSEQ when `path` is not valid UTF-8 (the journal holds only UTF-8), EIO
// when the line could not be written, or the sync's error. Thread safe.
platform::OsResult<void> record_temporary(JobJournal& job, const std::filesystem::path& path);

// Appends Preexisting (`dests` existed before the job wrote anything for
// sources of `kind`, and the destination's identity when
// accept_destination read it) and syncs the journal. preexisting_needed keeps its
// answer for the rest of the session. Error: CopyFile "the job's journal
// could not be written: {system text}" when the line could not be appended
// or synced: the run must then write nothing, since a resume could take the
// files found there for the job's own. Thread safe.
Result<void> record_preexisting(JobJournal& job, SourceKind kind, std::vector<std::filesystem::path> dests);

// The run has made or found the job's destination and writes into it from
// now on: its identity (read through the folder opened with `fs`, links
// followed, as a first run reaches its destination) goes into destination_identity, which
// record_preexisting writes into the job's Preexisting records. A
// destination the job holds already (destination_folder: open_job found the
// folder the journal records) is left as it is. A journal that recorded an
// identity whose destination was not there when the job was opened, and
// that the run made anew, records the new identity at once, in a
// Preexisting record that names no path (the earlier ones are written
// already); a journal of an earlier version records none (its resumes go
// on as they did). A destination whose metadata cannot be read gives no
// identity. Sets starts_durable_first where a later session may find the
// folder to be one its drive cannot confirm (DestinationFound::Unconfirmed,
// as open_job found it, or as it may be found after a remount: its drive
// keeps neither a birth time of it nor inode numbers across mounts).
// Answers the folder the run holds from now on: the job's
// destination_folder, or the folder opened here; null when it cannot be
// opened. Error: as record_preexisting's. Run thread only.
Result<std::shared_ptr<platform::Folder>> accept_destination(JobJournal& job, platform::FileSystem& fs);

// Appends CreatedDirs when `dirs` is not empty (not synced); an empty list
// writes nothing. Never fails. Thread safe.
void record_created_dirs(JobJournal& job, std::vector<std::filesystem::path> dirs);

// Whether a recorded result goes to the live report too: Skip for a step
// whose final result follows in the same session (a verified move before
// its source is removed).
enum class LiveEntry : std::uint8_t { Add, Skip };

// Appends File with a copy of `result` (not synced), then adds the result to
// the live report when one is open and `live` is Add. The caller makes sure
// that what the result claims is durable first. Never fails; answers
// whether the line was appended. Thread safe.
bool record_file_result(JobJournal& job, const FileCopyResult& result, LiveEntry live = LiveEntry::Add);

// One result of a batch for record_file_results.
struct ResultToRecord {
  const FileCopyResult* result;
  LiveEntry live;
};

// record_file_result for a batch of results, their lines appended in order
// with one write. Answers whether every line was appended. Thread safe.
bool record_file_results(JobJournal& job, std::span<const ResultToRecord> results);

// True when this session recorded a started file, a file result or a
// non-empty list of created folders: the job may have written output that
// only its journal can find again. Thread safe.
bool wrote_output(const JobJournal& job);

// True when the journal as opened has no Preexisting record of `kind`.
bool preexisting_needed(const JobJournal& job, SourceKind kind);

// True when a recorded result means its source needs no copying again:
// verified without an error, or an unverified download (not verified, not
// skipped, no error, src_hash "N/A" and dest_hash not "N/A").
bool counts_as_done(const FileCopyResult& result);

// True when no resume can do more for the file of a recorded result: it
// failed after a move had taken its source away (`moved` with an error), so
// nothing is left to copy again or to check the destination against. Such a
// file is reported as it stands. Not so for a moved file whose only failure
// was the sync of its rename (kMoveNotForced), the reading of its check
// (kMovedUnverified), the sync of its source's removal (kRemovalNotForced)
// or the journaling of its result (kJournalFailed): a resume checks the file
// at its destination against the digest recorded for its source, syncs
// again and records it.
bool beyond_resume(const FileCopyResult& result);

// A copy of the last recorded result for `source` when it counts as done,
// else none.
std::optional<FileCopyResult> completed_result(const JobJournal& job, const std::filesystem::path& source);

// The destination a resumed run reuses for `source`, or none: none when the
// source is done; else the destination of its last Started record; else the
// destination of its last recorded result when that result says the job
// wrote it (is_produced: a file that failed its check); else, for a local
// source after a session that ended unexpectedly, `planned_dest` when the
// source has no recorded result, the journal has a Preexisting record of
// `kind` that does not list `planned_dest`, a regular file stands there
// whose bytes are the start of the source's (the job's copy cut short),
// and the destination is not one its drive could not confirm as the job's
// (destination_unconfirmed). There, and wherever the source's last result
// is a failure the job did not write (!is_produced: a verified copy kept
// as it was beside a source that no longer agrees with it), a Started or
// failed result's destination of a local source is reused only while it
// holds nothing or the start of the source's bytes. Every file is looked at from the
// destination the job holds (or its folder, opened now, for a journal
// without an identity), never through a link; one that cannot be read is
// not the job's. What is not reused is met as any file found at the
// destination is: the conflict mode decides.
std::optional<std::filesystem::path> resume_destination(const JobJournal& job, platform::FileSystem& fs,
                                                        const std::filesystem::path& source,
                                                        const std::filesystem::path& planned_dest, SourceKind kind);

// Whether the file at the destination of `record`, a copy of `source` the
// job recorded as verified, can be shown to be that copy, for a folder its
// drive cannot confirm as the job's (destination_unconfirmed): read from
// the destination the job holds, never through a link, it is a regular
// file of the recorded size that still has the numbers the job stamped it
// with (stamp_shows_copy), or else holds the recorded digest, or, for a
// copy made without hashing, the bytes of `source`, which has that size
// too. A file that cannot be read shows nothing. Reads the whole file
// where the numbers do not show it.
// `near`, kept by the caller from one file to the next, holds the folder of
// the file looked at last, so that the files of one folder cost one open of
// it and not a walk down from the destination each.
struct RecordedFolder {
  std::string below;  // its names below the destination
  std::shared_ptr<platform::Folder> folder;
};
bool shows_recorded_copy(const JobJournal& job, platform::FileSystem& fs, const FileCopyResult& record,
                         const std::filesystem::path& source, RecordedFolder* near = nullptr);

// This session's `results` in their order, followed by copies of the
// earlier sessions' results whose source is neither among `results` nor in
// `not_attempted`, in source path order.
std::vector<FileCopyResult> merge_previous_results(const JobJournal& job, std::vector<FileCopyResult> results,
                                                   const std::vector<std::filesystem::path>& not_attempted);

// One entry per job source, in order: none when it has no Apple CSV, else
// the CSV read with load_apple_hash_csv. Error: ReadFile "{csv path}:
// {reader error}" for the first CSV that cannot be read; later CSVs are not
// read.
Result<std::vector<std::optional<SourceCsv>>> load_source_csvs(platform::FileSystem& fs, const JobSpec& spec);

// One CopierSource per job source, in order: a Url (with a copy of the
// expected hash) when the location begins with "http://" or "https://",
// exactly in lower case; otherwise a Local path.
std::vector<CopierSource> to_copy_sources(const std::vector<JobSource>& sources);

// The JobSpec's report path and report flag.
ReportSettings report_options(const JobSpec& spec);

// True when the run's job ends cleanly: it completed and no result of the
// merged list has an error, except one that no resume can mend
// (beyond_resume) and that an earlier session already reported: the run
// that meets such a failure keeps its job, so that the user sees it with the
// job's identifier and may undo the job, but a moved file that could not be
// checked does not keep its job unfinished for ever.
bool job_ends_cleanly(const JobJournal& job, RunEnd end, std::span<const FileCopyResult> merged);

// Whether the run deletes the job's journal (finish_job; the final report
// then names no job) rather than leaving the job resumable. A run ending
// cleanly deletes it. A run that failed with an engine error deletes it
// when it was the job's first session and it recorded no output (see
// wrote_output): a first run that wrote files or folders keeps its journal
// so that the output can still be found and deleted. Call after
// end_session, with the merged results.
bool should_delete_journal(const JobJournal& job, RunEnd end, std::span<const FileCopyResult> merged);

// A move holds its source folder `path`, whose identity is `identity`:
// appends its SourceRoot record and syncs the journal, before anything of
// the source is removed, so that a later session finds that folder there
// again or removes nothing. Error: CopyFile "the job's journal could not be
// written: {system text}". Not thread safe: the run's own thread, before
// its workers start.
Result<void> record_source_root(JobJournal& job, const std::filesystem::path& path, const FolderIdentity& identity);

}  // namespace vesk::job
