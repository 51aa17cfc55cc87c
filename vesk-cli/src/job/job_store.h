// The job store: one journal file per copy or move job in the jobs folder.
// It creates a job under a fresh identifier, opens a stored job again to
// resume it, replays a journal into the state it describes (JobReplay),
// holds an open job as a JobJournal whose journal it keeps locked, deletes a
// job's journal when the job finishes or is discarded, and prunes journals
// older than 48 hours. A job is running exactly when the exclusive lock on
// its journal cannot be taken; every reader of journals tries the lock
// first, through its own open of the file, so a reader never releases the
// lock of a running job. The free functions are thread safe; a JobJournal
// is shared by reference among a run's threads (see there).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "job/folder_identity.h"
#include "job/journal_record.h"
#include "job/journal_writer.h"
#include "job/listing_tally.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "records/records.h"
#include "records/session_summary.h"
#include "report/live_report.h"

namespace vesk::job {

// Pruning removes unlocked journals last modified longer ago than this.
inline constexpr std::chrono::seconds kJournalMaxAge{172'800};
// And empty ones (a cut during a job's creation) once this old.
inline constexpr std::chrono::seconds kEmptyJournalMaxAge{60};
// The longest first line that is_unwritten_journal reads as one cut short
// while its job was created; a journal longer than that was written.
inline constexpr std::uint64_t kUnwrittenJournalMaxBytes = 1u << 20;

// Maps and sets keyed by a path's bytes. They hash rather than order their
// paths, so that replaying the journal of a million files never compares
// paths component by component; whatever shows or writes their entries
// takes them in_path_order.
template <class T>
using PathMap = std::unordered_map<std::string, T, PathBytesHash, PathBytesEqual>;
using PathSet = std::unordered_set<std::string, PathBytesHash, PathBytesEqual>;

// What a move recorded of a file's source just before renaming it (a
// Started record's digest and size): what a resume checks the moved file
// against, since the source itself is gone.
struct BeforeRename {
  std::string digest = std::string(kNoDigest);  // kNoDigest without hashing
  std::uint64_t size = 0;
};

// Hashing of file results by their source path (as PathBytesHash and
// PathBytesEqual), looked up by a result or by any string or string view.
struct SourcePathHash {
  using is_transparent = void;
  std::size_t operator()(const FileCopyResult& r) const { return PathBytesHash{}(r.source_path); }
  std::size_t operator()(std::string_view source) const { return PathBytesHash{}(source); }
};
struct SourcePathEqual {
  using is_transparent = void;
  static std::string_view source(const FileCopyResult& r) { return r.source_path; }
  static std::string_view source(std::string_view s) { return s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return path_equal(source(a), source(b));
  }
};

// One result per source path, found by the path: the result's own
// source_path is its key, so that the path is not held twice.
using ResultsBySource = std::unordered_set<FileCopyResult, SourcePathHash, SourcePathEqual>;

// The entries of a PathMap, PathSet or ResultsBySource in path order
// (PathBytesLess of their keys), pointing into `paths`, which must outlive
// them and not change.
template <class Container>
std::vector<const typename Container::value_type*> in_path_order(const Container& paths) {
  constexpr auto key = [](const typename Container::value_type& v) -> std::string_view {
    if constexpr (std::is_same_v<typename Container::value_type, std::string>) {
      return v;
    } else if constexpr (std::is_same_v<typename Container::value_type, FileCopyResult>) {
      return v.source_path;
    } else {
      return v.first;
    }
  };
  std::vector<const typename Container::value_type*> out;
  out.reserve(paths.size());
  for (const auto& v : paths) out.push_back(&v);
  std::sort(out.begin(), out.end(), [&](const auto* a, const auto* b) { return path_compare(key(*a), key(*b)) < 0; });
  return out;
}

// The state a journal describes.
struct JobReplay {
  Record::Job job;                                  // from the last Job record
  std::vector<SessionSummary> sessions;             // one per SessionStart, in journal order
  std::vector<std::filesystem::path> created_dirs;  // every CreatedDirs folder, duplicates kept
  // Paths as their bytes, one entry per file of the job: a path object
  // would hold a list of its components besides.
  ResultsBySource done;          // last result per source
  PathMap<std::string> started;  // last destination per source
  // Per source, when its last Started record held them.
  PathMap<BeforeRename> before_rename;
  PathSet preexisting;
  std::set<SourceKind> kinds;  // kinds with a Preexisting record
  PathSet produced;            // destinations the job may have written; see ProducedPaths
  std::vector<report::ReportMark> report_marks;  // every report the job placed, in journal order
  PathSet temporaries;         // every Temporary path
  // Every report path a Job record named, each once, in journal order: a
  // report temporary is named after the path it was made for.
  std::vector<std::filesystem::path> report_paths;
  // Whether a Report record follows the Job record that set the current
  // report path: the job placed a report there.
  bool report_placed_at_path = false;
  // The destination folder's identity as last recorded (a Preexisting
  // record's); none in journals of earlier versions.
  std::optional<FolderIdentity> destination;
  // The identity of each source folder a move held, by its path as
  // recorded (SourceRoot records, the first of each path); empty in
  // journals of earlier versions.
  PathMap<FolderIdentity> source_roots;
};

// What the current session of an open job changes while its workers run,
// each part guarded on its own.
struct SessionShared {
  // Never held together with the journal writer's mutex.
  std::mutex live_report_mu;
  std::optional<report::LiveReport> live_report;  // guarded by live_report_mu
  // Set once this session recorded a file result or created folders.
  std::atomic<bool> wrote_output{false};
  // What the job list shows of the journal, for its summary at the
  // session's end.
  JournalTally tally;
};

// An open job. The run that owns it shares it by reference with its copy
// workers: `writer` serializes appends and syncs with its own mutex, and
// `shared` guards its parts itself; every other field is set before the
// workers start and only read while they run.
struct JobJournal {
  JobJournal() = default;
  JobJournal(JobJournal&&) noexcept = default;
  // As destruction then construction: a live report still running stops
  // (its last extent going into this journal) before the journal closes,
  // which member by member assignment would do the other way round.
  JobJournal& operator=(JobJournal&& other) noexcept {
    if (this != &other) {
      std::destroy_at(this);
      std::construct_at(this, std::move(other));
    }
    return *this;
  }
  ~JobJournal() = default;

  std::string id;
  std::string created_at;      // of the Job record
  std::filesystem::path path;  // the journal file
  JobSpec spec;
  std::vector<SessionSummary> sessions;  // as read when the job was opened; empty for a new job
  std::string session_started_at;        // local time, "%Y-%m-%d %H:%M:%S"
  std::chrono::steady_clock::time_point session_clock;
  ResultsBySource done;
  PathMap<std::string> started;
  PathMap<BeforeRename> before_rename;  // as replayed (JobReplay::before_rename)
  PathSet preexisting;
  std::set<SourceKind> kinds;
  // Every report the job placed at its report path, earlier sessions' and
  // this one's (report_claim adds to it on the run's own thread).
  std::vector<report::ReportMark> report_marks;
  // The session just ended (set by end_session), whose summary the journal
  // keeps for the job list.
  std::optional<SessionSummary> ended_session;
  PathSet temporaries;  // recorded by the earlier sessions
  // The temporaries and aside names of the reports this session recorded
  // (report_claim, on the run's own thread): finish_job removes what a
  // failed removal left of them.
  std::vector<std::filesystem::path> report_temporaries;
  // Every report path the job has had (JobReplay::report_paths).
  std::vector<std::filesystem::path> report_paths;
  // The identity of the destination folder the job accepted, as its
  // journal records it (none in journals of earlier versions), or as the
  // run read it when it accepted the destination (accept_destination).
  std::optional<FolderIdentity> destination_identity;
  // The identity of each source folder a move of the job held, as its
  // journal records it (JobReplay::source_roots), and as this session
  // records it (record_source_root).
  PathMap<FolderIdentity> source_roots;
  // The destination folder, held since open_job found it to be the folder
  // of `destination_identity`: whatever a resume writes or removes at a
  // path its journal names goes from here. Null for a new job, for a
  // journal without an identity and for a destination that was not there.
  std::shared_ptr<platform::Folder> destination_folder;
  // Set by open_job when `destination_folder` is a folder whose drive
  // cannot tell whether it is the job's (DestinationFound::Unconfirmed): a
  // file there is then the job's own only where its journal names it
  // (resume_destination).
  bool destination_unconfirmed = false;
  // Set by open_job with destination_unconfirmed when that drive is known
  // to have been mounted again since the journal recorded the folder
  // (OutputRoot::remounted): a copy's recorded numbers then show it only
  // where the drive keeps a change time of its own (stamp_shows_copy).
  bool destination_remounted = false;
  // Set by accept_destination when a later session may find the
  // destination so: each file's Started line is then made durable before
  // the file's first byte is written (make_starts_durable), so that a
  // file a crash leaves half written there is still known as the job's.
  bool starts_durable_first = false;
  // Set by open_job when the file at the job's report path was no longer
  // the job's own and the report moved beside it: says where, and why.
  std::optional<std::string> report_note;
  // What report_note was made of: the file kept, the path beside it, and
  // whether the job had placed a report at the kept path, so that a report
  // that could not be written is not said to be written there.
  struct KeptReport {
    std::filesystem::path kept;
    std::filesystem::path beside;
    bool placed = true;
  };
  std::optional<KeptReport> kept_report;
  // Set by begin_session when the job's record names temporaries the job
  // could not have made (own_temporary_place): they were left alone, and
  // this says so (ignored_records_note).
  std::optional<std::string> records_note;
  // The journal, open for reading and appending; its open file holds the
  // journal lock until it is closed.
  std::unique_ptr<JournalWriter> writer;
  bool previous_session_crashed = false;  // some replayed session has no end record
  // The file system the job was opened through (set by create_job and
  // open_job); the session opens its live report and writes the journal's
  // summary through it. Null for a journal built by job_from_replay alone:
  // such a session has neither.
  platform::FileSystem* fs = nullptr;
  // The clock of the job's session times; set by job_from_replay, never null
  // afterwards.
  Clock* clock = nullptr;
  // On the heap so that a JobJournal can move; null only when moved from.
  std::unique_ptr<SessionShared> shared = std::make_unique<SessionShared>();
};

// The digest and size `job` journaled of `source` just before renaming it
// into place; null when none was. Read only, as every worker may.
const BeforeRename* before_rename_of(const JobJournal& job, const std::string& source);

// The jobs folder: "$APPDATA/com.corvane.vesk/jobs" when APPDATA is set and
// not empty; else "com.corvane.vesk/jobs" in the user's data folder
// ($XDG_DATA_HOME when set and absolute, else ~/.local/share). Only when no
// home folder can be found, the private folder "vesk-jobs-{uid}" in the
// system's temporary folder, which this call creates with mode 0700 and
// checks. Errors (that last case only): CreateDirectory with the OS error
// text when the folder cannot be created, or with "the jobs folder {} is not
// a private folder of this user" when something else holds its name. Not
// thread safe against concurrent changes of the environment.
Result<std::filesystem::path> jobs_dir();

// The longest job identifier: its journal's name, "{id}.jsonl", must fit
// in one file name (255 bytes). The identifiers made here have 20 bytes.
inline constexpr std::size_t kMaxJobIdBytes = 249;

// True when `id` is a job identifier's form: not empty, at most
// kMaxJobIdBytes long (checked first, so a huge text costs nothing), ASCII
// letters, digits and '-' only (so never a path separator or a dot).
bool is_job_id_form(std::string_view id);

// The reason an identifier that is not of a job identifier's form is
// refused: "not a valid job id: {id}", or, for one longer than
// kMaxJobIdBytes, "not a valid job id: it is {n} bytes long, longer than
// any job id" (a huge request must not come back whole in its answer).
std::string invalid_job_id_reason(std::string_view id);

// `jobs_dir` / "{id}.jsonl" for an id of a job identifier's form. Error:
// ReadFile with invalid_job_id_reason.
Result<std::filesystem::path> journal_path(const std::filesystem::path& jobs_dir, std::string_view id);

// Creates the jobs folder (with missing parents, each synced in its
// parent), prunes old journals, and creates a new locked journal named
// "{%Y%m%d-%H%M%S}-{4 hex digits}" that holds the Job record, durable (the
// journal and the jobs folder synced) before this returns. Errors:
// WriteReport "a file already exists at the report path: {path}" when the
// spec has reports on and anything (a file, a link, a folder, a device) is
// at its report path, checked first: a new job never replaces a file it did
// not write; CreateDirectory with the OS error text when the folder or the
// journal cannot be created, or when the new journal cannot be locked (its
// file is removed again); CreateDirectory "{journal}: the job's journal
// could not be written: {}", "... could not be forced to the drive: {}" or
// "{journal}: the job's journal's name could not be forced to the drive:
// {}" when its record cannot be written or made durable (the file is
// removed again).
// `clock` gives the identifier's time and the session times.
Result<JobJournal> create_job(platform::FileSystem& fs, const std::filesystem::path& jobs_dir, JobSpec spec,
                              Clock& clock = system_clock());

// The reports the replayed job placed at its report path: the marks its
// journal records; for a journal of an earlier version, which records none,
// the mark of the file now at the path when it is a regular file (not a
// link) whose first 64 KiB hold the job_id_line of this job, the line that
// the final report of a job kept for a resume carries. Anything unreadable
// gives no mark.
std::vector<report::ReportMark> placed_report_marks(platform::FileSystem& fs, const JobReplay& replay);

// What a live report of a job whose results are `done` may hold past its
// last recorded extent (report::is_live_entries_tail). `done` must outlive
// the answer's use.
report::OwnTail live_report_tail(const ResultsBySource& done, HashMode hash_mode);

// Adds `note` to job.report_note, after what it says already.
void add_report_note(JobJournal& job, std::string note);

// "The report at {kept} was changed or replaced after this job wrote it, so
// it was kept as it is; this job's report is written to {beside} instead."
// When the job never placed a report at `kept` (`placed` false) the note
// opens "The file at {kept} is not a report this job wrote"; when the report
// could not be written beside it (`written` false) it ends "this job's
// report was to be written to {beside} instead, but it could not be."
std::string report_kept_note(const std::filesystem::path& kept, const std::filesystem::path& beside,
                             bool placed = true, bool written = true);

// What stands at the destination of `spec`, against `identity` (the
// journal's record of it): `folder` is the folder there, held open, when one
// could be opened (links followed, as any path is reached); `found` says
// whether it is the job's (match_folder), or what stands there instead: a
// link (any link but one to a folder its drive confirms as the job's,
// confirmed_by_drive: also one to a folder its drive cannot tell, nowhere
// or round in circles), a file, nothing (DriveAbsent where the folder above
// is not on the job's drive, lies_on_other_drive), or something that could
// not be opened (`detail` says why). `remounted` says the folder's drive is
// known to have been mounted again since the job recorded it
// (mounted_again).
struct DestinationCheck {
  std::shared_ptr<platform::Folder> folder;
  DestinationFound found = DestinationFound::Same;
  std::string detail;
  bool remounted = false;
};
DestinationCheck check_destination(platform::FileSystem& fs, const JobSpec& spec, const FolderIdentity& identity);

// Opens the stored job `id` to resume it, taking its journal lock. Errors:
// the invalid id; ReadFile "no unfinished job with id {id}" when the journal
// cannot be opened, or is empty (left by a cut while the job was created,
// it is removed); CopyFile "job {id} is already running" when it is
// locked; the errors of replay_journal; those of output_root, which checks
// the destination before anything is written: the job's folder, or one
// whose drive cannot tell (DestinationFound::Unconfirmed), is held for the
// run (destination_folder; destination_unconfirmed says which), so that a
// resume writes only the job's own files into the folder the user named;
// nothing is held for a journal that records no identity (earlier versions:
// their paths are taken as they stand) or where nothing is there on the
// drive that held it (a power cut can take a folder just made); anything
// else there (an unplugged drive's empty mount point included) refuses the
// resume. A report a cut left at an aside name is settled first
// (settle_report_asides; where a file was kept beside its path, report_note
// says so). When the job has reports on and its
// report path holds anything but a report the job placed there (see
// report_file.h; a live report grown by the job's own entries past its last
// mark included, live_report_tail), that file is left alone: the job's report path becomes the
// first free "{stem} ({n}){extension}" beside it, kept in the journal as a
// new Job record (WriteReport with the error when it cannot be), and
// report_note says so (report_kept_note). The journal is left untouched on
// any other failure.
Result<JobJournal> open_job(platform::FileSystem& fs, const std::filesystem::path& jobs_dir, std::string_view id,
                            Clock& clock = system_clock());

// Whether a recorded result says the job wrote its destination: not
// skipped, and verified, or with two digests that differ (the file that
// failed its check is still there), or an unverified download without an
// error.
bool is_produced(const FileCopyResult& result);

// Whether a replay fills JobReplay::produced. Only deleting a job's output
// needs it; a job opened to resume it would hold a path per file in vain.
enum class ProducedPaths { Skip, Collect };

// Reads the journal `file` from its start and applies its records in order,
// one at a time as JournalReader gives them (the records are never held all
// at once). Errors: those of JournalReader; ReadFile "the job journal is
// damaged (no job record)" when no Job record was read.
Result<JobReplay> replay_journal(platform::ReadableFile& file, ProducedPaths produced = ProducedPaths::Skip);

// The same over records already read.
Result<JobReplay> replay_records(const std::vector<Record>& records, ProducedPaths produced = ProducedPaths::Skip);

// True when the journal holds no whole first line: nothing at all, only NUL
// bytes (a cut kept its size but not its data), or a first line cut short
// with nothing after it. A cut came before its job record was durable, so
// the job never touched a file: the journal was created, never written.
// False when it cannot be read, or its first line is too long to be one cut
// short while it was created.
bool is_unwritten_journal(platform::WritableFile& file);

// The readable view of a journal open for appending: reads from its start
// through `file`, which must outlive it. Not thread safe.
std::unique_ptr<platform::ReadableFile> journal_reader(platform::WritableFile& file);

// The open job for `replay`, holding `file` (which should hold the journal
// lock) as its writer, timed by `clock`. The session start fields are set to
// now; the tally starts from the replay's results.
JobJournal job_from_replay(JobReplay replay, std::filesystem::path path, std::unique_ptr<platform::WritableFile> file,
                           Clock& clock);

// Settles what a failed removal left of the report temporaries and asides
// this session recorded (JobJournal::report_temporaries: an aside as
// settle_report_asides settles it, a temporary removed, and the report's
// folder synced after), since nothing would find them once the journal is
// gone; then closes the job's journal (releasing the lock), deletes it and
// its summary (journal_summary.h) and syncs the jobs folder; failures are
// ignored. The caller has made everything the job wrote durable first.
void finish_job(platform::FileSystem& fs, JobJournal journal);

// Where a path recorded by the job `id` of `spec` may be removed from: the
// folder it lies below by plain names, and its path from there.
struct OwnPlace {
  std::filesystem::path folder;
  std::filesystem::path relative;
};

// Whether a recorded Temporary path is one the job could have made: a
// download's temporary (tagged with `id` or random-tagged) below the job's
// destination, or a report's temporary (report::report_temporary_name) of
// the job's report path or of one of `report_paths` (the paths it had
// before). Where it may be removed from; none for anything else, which a
// damaged or hand-edited journal may name.
std::optional<OwnPlace> own_temporary_place(std::string_view id, const JobSpec& spec,
                                            const std::filesystem::path& temporary,
                                            std::span<const std::filesystem::path> report_paths = {});

// Whether a recorded destination (a File or Started record's, or a created
// folder) lies below the job's destination by plain names, and where.
std::optional<OwnPlace> own_output_place(const JobSpec& spec, const std::filesystem::path& path);

// What remove_temporaries left: the paths it could not remove, with the
// system's error text, and the recorded paths it did not follow because the
// job could not have made them (own_temporary_place).
struct TemporaryRemoval {
  std::vector<std::pair<std::filesystem::path, std::string>> failed;
  std::vector<std::filesystem::path> ignored;
};

// Where removals below a job's destination start from: the destination
// folder held open (check_destination) when the journal records its
// identity, else its path, opened anew for each removal as in journals of
// earlier versions. `gone` says the destination of a journal with an
// identity is not there, or not known to be the job's: nothing below it is
// then removed (ENOENT). `unconfirmed` says the folder there is one whose
// drive cannot tell it from another (DestinationFound::Unconfirmed): a
// copied file in it is the job's only while it still holds the digest the
// job recorded for it. `remounted` says that drive is known to have been
// mounted again since (DestinationCheck::remounted).
struct OutputRoot {
  std::shared_ptr<platform::Folder> held;
  bool gone = false;
  bool unconfirmed = false;
  bool remounted = false;

  // Removes `place` (own_output_place, own_temporary_place) as
  // remove_beneath does: from `held` when the place lies below the
  // destination of `spec`, else by path.
  platform::OsResult<void> remove(platform::FileSystem& fs, const JobSpec& spec, const OwnPlace& place,
                                  platform::RemoveScope scope) const;
  // Whether the destination's own path `destination` may be removed as
  // the job's folder: always without a held folder (unless gone), else
  // while the folder there (not through a link) is the one held.
  bool is_destination(platform::FileSystem& fs, const std::filesystem::path& destination) const;
};

// Whether the file whose metadata are `now` (read without following a
// link) is the copy a job stamped as `stamp` when it verified it, in a
// folder its drive cannot confirm: it has the inode number, size and
// change time recorded. A FUSE driver that gives the modification time as
// the change time (exfat-fuse) lets another file take those, and gives its
// numbers anew at each mount: there, once the drive was mounted again
// (`remounted`), such a file shows nothing.
bool stamp_shows_copy(const CopyStamp& stamp, const platform::FileInfo& now, bool remounted);

// The OutputRoot of `spec` for a journal that records `identity`, for the
// deletion of the job's output; `gone` when nothing is there on the drive
// that held it, `unconfirmed` for a folder its drive cannot tell
// (DestinationFound::Unconfirmed). Error: CopyFile destination_refusal_text
// for anything else than the job's folder (DestinationFound::Same), such a
// folder or Nothing: files that may not be the job's are never deleted, nor
// an unplugged drive's job forgotten as if its files were gone.
Result<OutputRoot> output_root(platform::FileSystem& fs, const JobSpec& spec,
                               const std::optional<FolderIdentity>& identity);

// Removes the files at `temporaries` (the Temporary paths the job `id` of
// `spec` recorded, its report paths having been `report_paths`) that are
// still there, each from its own place (own_temporary_place) without
// following any link (OutputRoot::remove from `root`); a temporary that is
// already gone counts as removed.
TemporaryRemoval remove_temporaries(platform::FileSystem& fs, std::string_view id, const JobSpec& spec,
                                    const PathSet& temporaries,
                                    std::span<const std::filesystem::path> report_paths = {},
                                    const OutputRoot& root = {});

// The report path (the job's, or one of `report_paths` it had before) that
// the recorded Temporary `temporary` is a report's aside name of
// (report::is_report_aside), or none. remove_temporaries leaves such a
// path alone: what stands there may be someone else's file, which
// settle_report_asides puts back.
std::optional<std::filesystem::path> aside_report_path(const JobSpec& spec, const std::filesystem::path& temporary,
                                                       std::span<const std::filesystem::path> report_paths = {});

// What settle_report_asides did not put back at its path: the notes of
// files kept beside it (report::report_kept_beside_text), and the aside
// paths it could not settle, with the system's error text.
struct AsideSettling {
  std::vector<std::string> kept;
  std::vector<std::pair<std::filesystem::path, std::string>> failed;
};

// Settles every report a cut or a failure left at an aside name among
// `temporaries` (report::settle_report_aside, the job's own being those
// matching `own`, with `own_tail`): back at its report path, or, when
// another file holds that path, kept beside it at a free numbered name,
// the job's own report as well as a stranger's file.
AsideSettling settle_report_asides(platform::FileSystem& fs, const JobSpec& spec, const PathSet& temporaries,
                                   std::span<const std::filesystem::path> report_paths,
                                   std::span<const report::ReportMark> own, const report::OwnTail& own_tail = {});

// The notes of `settling` (AsideSettling::kept) as one text, each after the
// other; none when there are none.
std::optional<std::string> aside_notes(const AsideSettling& settling);

// "{n} path(s) that this job's record names as its temporaries lie outside
// what it could have made, e.g. {first}: they were left alone." Needs at
// least one path.
std::string ignored_records_note(const std::vector<std::filesystem::path>& ignored);

// Puts back the reports a cut left aside (settle_report_asides) and
// deletes the temporaries the stored job `id` recorded (remove_temporaries;
// a journal that cannot be read has none to offer), then its journal and
// its summary; a journal that cannot be opened is nothing to discard
// (success). A destination that cannot be confirmed as the job's folder
// (check_destination) never keeps a job: nothing below it is removed, the
// job is forgotten all the same, and the answer holds destination_left_note.
// Where a report set aside could not go back to its path, the answer also
// says where it was kept (aside_notes). Else none. Errors: the invalid id; CopyFile "job {id} is running" when it
// is locked; CopyFile with the OS error text when the journal cannot be
// deleted.
Result<std::optional<std::string>> discard_job(platform::FileSystem& fs, const std::filesystem::path& jobs_dir,
                                               std::string_view id);

// Settles what cuts left beside the reports of the stored jobs that are
// not running, as the application starts: for every "*.jsonl" journal of
// `jobs_dir` whose lock can be taken, its reports left at an aside name
// (settle_report_asides) and the temporaries of its reports that it
// recorded (remove_temporaries: a live report's temporary name, which a
// drive that places a file by a hard link keeps beside it while the job
// runs, among them); no temporary of a copied or downloaded file. Reads
// only the journal's job, temporary and report records, unless a report
// set aside stands (judging it takes the job's results, for a live
// report's entries past its last mark). Never fails: whatever cannot be
// listed, locked, read or removed stays for the job's resume, discard or
// deletion, or for a later call. Answers, per job, where the reports set
// aside that could not go back to their paths were kept (aside_notes),
// since nothing else will tell: the job's next session finds them gone.
struct StoredReportNote {
  std::string id;
  std::string note;
  friend bool operator==(const StoredReportNote&, const StoredReportNote&) = default;
};
std::vector<StoredReportNote> settle_stored_reports(platform::FileSystem& fs, const std::filesystem::path& jobs_dir);

// Deletes every "*.jsonl" journal of the folder whose last modification is
// more than kJournalMaxAge (kEmptyJournalMaxAge for one never written, see
// is_unwritten_journal) before `clock`'s wall time and whose lock can be
// taken, with its summary, and every summary whose journal does not exist.
// What a cut left beside the reports of a written journal's job is settled
// first, as settle_stored_reports does: nothing else would find it later.
// A journal younger than kJournalMaxAge is read only when it is small
// enough to be an unwritten one, and only once kEmptyJournalMaxAge has
// passed. Never fails: whatever cannot be listed,
// examined, opened, locked or deleted is left as it is.
void prune_old_journals(platform::FileSystem& fs, const std::filesystem::path& jobs_dir, Clock& clock);

// True when the file name's extension is exactly "jsonl" (a leading dot
// alone does not start an extension).
bool is_journal_name(std::string_view file_name);

// Opens an existing journal for reading and appending (never creating it,
// never through a symbolic link) and tries its lock. The open file when the
// lock was taken; nullptr when another open holds the lock or it cannot be
// taken; the OS error when the journal cannot be opened.
platform::OsResult<std::unique_ptr<platform::WritableFile>> open_locked_journal(platform::FileSystem& fs,
                                                                                const std::filesystem::path& path);

namespace detail {

// "{stamp}-{counter as four lower-case hex digits}".
std::string job_id(std::string_view stamp, std::uint16_t counter);

// Steps of create_job after the folder and pruning: creates the journal
// exclusively under the id of `stamp` and `counter`, moving on to counter+1
// (wrapping) while the name is taken, then locks it and writes the Job
// record. The jobs folder must exist. Exposed so that tests choose the stamp
// and counter.
Result<JobJournal> create_journal(platform::FileSystem& fs, const std::filesystem::path& jobs_dir, JobSpec spec,
                                  std::string_view stamp, std::uint16_t counter, Clock& clock);

}  // namespace detail

}  // namespace vesk::job
