// Report files as evidence: a run never replaces a file it did not write.
// A report is written under a temporary name beside its path, synced, and
// only then renamed onto the path, whose folder is synced after; the path
// itself is never opened for writing, so a link there is replaced rather
// than followed, and no device or FIFO is ever written. What a job wrote is
// remembered as ReportMarks (kept in its journal): a later session may
// replace or remove a file at the path only when it matches one of them,
// and does so only to the file it checked, moved off the path first under
// a private aside name. Pure functions and file-system calls; thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace vesk::report {

// What a run wrote at a report path: the BLAKE3 digest (64 lower-case hex
// digits) of the file's `size` bytes, the whole file. `growing` marks a
// live report, which the run goes on appending to: its opening, then its
// extent before each write that extends it, so that a file is the run's own
// only as far as its journal recorded it, and a note appended by someone
// else makes it theirs.
struct ReportMark {
  std::uint64_t size = 0;
  std::string digest;
  bool growing = false;
  friend bool operator==(const ReportMark&, const ReportMark&) = default;
};

// The running digest of the bytes of one report as they are written.
class ReportDigest {
 public:
  ReportDigest();
  ~ReportDigest();
  ReportDigest(const ReportDigest&) = delete;
  ReportDigest& operator=(const ReportDigest&) = delete;

  void add(std::string_view bytes);
  // The mark of every byte added so far.
  ReportMark mark(bool growing) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t size_ = 0;
};

enum class ReportFileState : std::uint8_t {
  Absent,   // nothing at the path
  Ours,     // a regular file that matches one of the marks
  Foreign,  // anything else: another file, a link, a folder, a device, a FIFO
};

// Whether bytes past a live report's last recorded extent are the job's
// own next writes (is_live_entries_tail), which a cut may leave in the file
// before the journal kept their mark.
using OwnTail = std::function<bool(std::string_view tail)>;

// The most a live report's file may hold past a growing mark for
// report_file_state to read it as a tail.
inline constexpr std::uint64_t kMaxOwnTailBytes = 1 << 20;

// Who holds `path`, read without following a final link and without
// blocking on a FIFO: a file matches a mark when it holds exactly the mark's
// size and its bytes have the mark's digest; when it begins with a growing
// mark's bytes and the rest is NUL bytes up to the size of a growing mark
// that comes after it in `marks` (which are in the order they were
// recorded): a drive that committed the size of the live report's last
// writes before their bytes; or, with `own_tail`, when it begins with a
// growing mark's bytes and the rest (kMaxOwnTailBytes at most) is a tail
// own_tail accepts, then NUL bytes, either of them possibly none (the size
// of the job's next writes reached the drive before all of their bytes, a
// page of them written and the next not, and before the journal, on
// another drive, kept their mark). Errors: the OS error of reading the
// metadata or the file (a path that does not exist is Absent, not an
// error).
platform::OsResult<ReportFileState> report_file_state(platform::FileSystem& fs, const std::filesystem::path& path,
                                                      std::span<const ReportMark> marks,
                                                      const OwnTail& own_tail = {});

// "a file already exists at the report path: {path}"
std::string report_path_taken_text(const std::filesystem::path& path);

// "the report could not be written to {path}: {system text}": a report that
// could not take its path, named with the reason.
std::string report_not_written_text(const std::filesystem::path& path, const OsError& error);

// Where a file that stood aside from a report path was kept, beside the
// path (fsops::numbered_path), because another file held the path by then.
struct KeptAside {
  std::filesystem::path at;
  // It is one of the job's reports (it matched the job's own marks).
  bool own = false;
  // The file holding the path is one of the job's reports too, the one
  // that took the path while the other stood aside.
  bool path_holds_own = false;
  friend bool operator==(const KeptAside&, const KeptAside&) = default;
};

// How a new report may take its path: over a file that matches one of
// `own` (what the job wrote in earlier sessions), else only where nothing
// is. `record`, when set, keeps the new report's mark before the report
// takes the path, so that a crash in between leaves no file the job cannot
// recognise as its own; an error means the report must not take the path.
// `record_temporary`, when set, keeps the path of the
// report's temporary file (the job's journal, the production's manifest)
// before the file is created, so that after a kill exactly that file is
// removed; an error means it must not be created.
struct ReportClaim {
  std::vector<ReportMark> own;
  std::function<platform::OsResult<void>(const ReportMark&)> record;
  std::function<platform::OsResult<void>(const std::filesystem::path&)> record_temporary;
  // `record_extent`, when set, keeps a live report's mark (growing) before
  // each write that extends the placed file, on the writing thread while it
  // holds the report's lock; a write it could not keep leaves a file the job
  // no longer takes for its own, which is the safe way round.
  std::function<void(const ReportMark&)> record_extent;
  // `sync_extents`, when set, makes what record_extent kept durable; a live
  // report calls it before it syncs its file, so that the file never
  // reaches the drive ahead of its mark, and leaves the file unsynced when
  // it fails.
  std::function<platform::OsResult<void>()> sync_extents;
  // `kept_beside`, when set, hears where a file that was at the path was
  // kept (fsops::numbered_path), when another file had been saved at the
  // path in the moment it stood aside: a stranger's file, or the job's own
  // earlier report.
  std::function<void(const KeptAside&)> kept_beside;
  // `own_tail`, when set, also takes a live report grown past its last
  // recorded extent by the job's own writes for the job's (report_file_state).
  OwnTail own_tail;
};

// Whether a report may take `path` under `claim` now: nothing there, or a
// file that matches one of claim.own. Errors: EEXIST when it may not; the
// OS error of report_file_state. Writers ask before they create anything,
// so that a path they may not take never gets a temporary file beside it.
platform::OsResult<ReportFileState> check_report_claim(platform::FileSystem& fs, const std::filesystem::path& path,
                                                       const ReportClaim& claim);

// Whether a report's temporary file is still open while it takes its path.
enum class TempFile : std::uint8_t {
  Closed,
  // Open for a live report's later writes: where the drive places it by a
  // hard link, its temporary name stays (RenameMode::NoReplaceWhileOpen)
  // for the writer to remove once it has closed the file.
  HeldOpen,
};

// Places the synced temporary report `temp` (beside `path`, marked `mark`)
// at `path` under `claim`: records the mark, renames with no replace, and
// syncs the folder. A report of the job's own at the path is first moved
// aside (report_aside_path, kept by claim.record_temporary first) and
// checked there, so that what is replaced is exactly what was checked: a
// file saved at the path meanwhile is never replaced, and one found aside
// that is not the job's goes back (settle_report_aside); the job's is
// removed once the new report is in place, and the folder synced again.
// Errors: EEXIST when something the claim may not replace holds the path
// (before or during the rename); the OS error of a step otherwise, the
// job's own report then back at the path unless another file took it.
// `temp` is left to the caller on error.
platform::OsResult<void> place_report(platform::FileSystem& fs, const std::filesystem::path& temp,
                                      const std::filesystem::path& path, const ReportMark& mark,
                                      const ReportClaim& claim, TempFile temp_file = TempFile::Closed);

// A fresh file beside `path` that nobody else is writing, created
// exclusively, named "{name}.partial-{8 random hex digits}"
// (fsops::create_partial_file). Kept by claim.record_temporary first when
// that is set (the record's error is returned).
platform::OsResult<std::pair<std::filesystem::path, std::unique_ptr<platform::WritableFile>>> create_temp_beside(
    platform::FileSystem& fs, const std::filesystem::path& path, const ReportClaim& claim = {});

// A private name beside `report_path` for a report moved off its path
// while a job decides whether it is its own, so that a file saved at the
// path meanwhile is neither replaced nor removed: "{name}.partial-aside-{8
// random hex digits}" (the name cut as fsops::partial_path cuts it). Not
// created.
std::filesystem::path report_aside_path(const std::filesystem::path& report_path);

// Whether `aside` is one that report_aside_path could have made for
// `report_path`, directly in its folder, by names alone. Pure.
bool is_report_aside(const std::filesystem::path& report_path, const std::filesystem::path& aside);

// Where a file set aside from the report path `path` was kept:
// "A file at the report path {path} that this job did not write is kept at
// {kept}: another file was saved at the path while it stood aside." for a
// stranger's file; for the job's own report, "This job's report set aside
// from {path} is kept at {kept}: " and then "another file was saved at the
// path while it stood aside." or, where that file is a report of the job
// too, "the report of this job that took its place stays at {path}."
std::string report_kept_beside_text(const std::filesystem::path& path, const KeptAside& kept);

// Puts the file a job moved to `aside` back at `report_path` with a
// no-replace rename and syncs the folder. When another file holds the path
// now, the one aside is kept at the first free fsops::numbered_path,
// whoever wrote either of them: nothing is ever replaced, and no report is
// removed to make room. Nothing at `aside` is nothing to do. Answers where
// the file was kept when that is not its path, and whether it and the file
// at the path are reports of the job (matching one of `own`, with
// `own_tail` as report_file_state takes it). Errors: the OS error of a
// step (the file then stays at `aside`, for a later call).
platform::OsResult<std::optional<KeptAside>> settle_report_aside(platform::FileSystem& fs,
                                                                 const std::filesystem::path& aside,
                                                                 const std::filesystem::path& report_path,
                                                                 std::span<const ReportMark> own,
                                                                 const OwnTail& own_tail = {});

// What remove_own_report found at the path, and where a file that was not
// the job's was kept when it could not go back to its path.
struct ReportRemoval {
  ReportFileState found = ReportFileState::Absent;
  std::optional<KeptAside> kept_at;
};

// Removes the file at `report_path` when it matches one of claim.own, with
// no moment in which another file could take its place and be removed:
// the file is moved aside (report_aside_path, kept by
// claim.record_temporary first), checked there and removed when it is the
// job's; anything else goes back (settle_report_aside). found is Ours when
// the job's report was removed, Foreign when the file was kept, Absent when
// nothing was there. Errors: the OS error of a step (what was moved aside
// is then back at the path, or at its aside name for a later
// settle_report_aside).
platform::OsResult<ReportRemoval> remove_own_report(platform::FileSystem& fs, const std::filesystem::path& report_path,
                                                    const ReportClaim& claim);

// Whether `temporary` is one that create_temp_beside could have made for a
// report at `report_path`: random-tagged, named after the report (its name
// cut as fsops::partial_path cuts it) and directly in the report's folder,
// by names alone. Its name in that folder when it is; none otherwise. Pure.
std::optional<std::filesystem::path> report_temporary_name(const std::filesystem::path& report_path,
                                                           const std::filesystem::path& temporary);

}  // namespace vesk::report
