#include "copier/copy_one_file.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "base/path.h"
#include "base/utf8.h"
#include "fsops/engine_fs.h"
#include "hasher/hash_file.h"
#include "copier/held_destination.h"
#include "copier/result_commit.h"
#include "copier/run_volumes.h"
#include "job/session.h"

namespace vesk::copier {
namespace {

using Instant = std::chrono::steady_clock::time_point;
using platform::FileInfo;

constexpr std::string_view kFileBarTemplate =
    "  {spinner:.yellow} {wide_msg} [{bar:30.yellow/white}] {bytes}/{total_bytes} ({bytes_per_sec})";
constexpr std::string_view kFileBarChars = "=>-";
constexpr auto kByteProgressInterval = std::chrono::milliseconds(1000);

constexpr std::string_view kSkipExists = "destination file already exists";
constexpr std::string_view kSkipNewer = "Skipped because the destination file is newer";
constexpr std::string_view kIdentical = "destination verified (hash match)";
constexpr std::string_view kUnjournaled =
    "the source was kept because the file could not be recorded in the job's journal: ";
constexpr std::string_view kChangedSinceJournaled =
    "the file no longer has the size recorded for it before the interruption";
constexpr std::string_view kStartNotRecorded = "the file's start could not be recorded in the job's journal: ";
constexpr std::string_view kBitsNotSet = "permission bits set: ";
constexpr std::string_view kSourceNotAsVerified =
    "it no longer holds what this job copied and verified, so the verified copy stays as it was";
constexpr std::string_view kNeitherAsVerified =
    "Neither the copy nor the source holds what this job verified any more: both were kept as they are";
constexpr std::string_view kVerifiedCopyGone =
    "The copy this job verified is gone and the source no longer holds what it verified: the source was kept";
constexpr std::string_view kNotTheFileRead =
    "the source was kept because its name no longer leads to the file this job read and verified";
constexpr std::string_view kVerifiedCopyUnchecked = "The copy this job verified could not be checked, so the source "
                                                    "was kept: ";
constexpr std::string_view kSourceUnreadable =
    "it could not be read to check it against what this job copied and verified, so the verified copy stays as it "
    "was: ";
constexpr std::string_view kChangedCopySourceUnreadable =
    "The copy no longer holds what this job verified, and the source could not be read to check it; both were kept "
    "as they are: ";
constexpr std::string_view kGoneCopySourceUnreadable =
    "The copy this job verified is gone, and the source could not be read to check it; the source was kept: ";
constexpr std::string_view kCopyAndSourceDisagree =
    "The copy and the source no longer hold the same bytes, and no digest was recorded to tell which of them still "
    "holds what this job copied: both were kept as they are";

std::uint64_t ms_since(Clock& clock, Instant start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - start).count());
}

bool same_file(const FileInfo& a, const FileInfo& b) { return a.device == b.device && a.inode == b.inode; }

bool earlier(const platform::FileTime& a, const platform::FileTime& b) {
  if (a.seconds != b.seconds) return a.seconds < b.seconds;
  return a.nanoseconds < b.nanoseconds;
}

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The per-file console bar of a large file, finished and cleared on every
// way out of the attempt. Held by pointer: g++ 12 takes an optional bar's
// shared state for uninitialised on some ways out and fails the build.
class FileBar {
 public:
  FileBar(console::ConsoleBars& bars, bool large, std::uint64_t size, std::string_view name) {
    if (!large) return;
    auto style = console::BarStyle::from_template(kFileBarTemplate, kFileBarChars);
    bar_ = std::make_unique<console::ConsoleBar>(bars.add(style ? *style : console::BarStyle::fallback(), size, name));
  }
  FileBar(const FileBar&) = delete;
  FileBar& operator=(const FileBar&) = delete;
  ~FileBar() { finish(); }

  platform::ProgressBar* get() { return bar_.get(); }
  void finish() {
    if (bar_) fsops::finish_file_bar(*bar_);
    bar_.reset();
  }

 private:
  std::unique_ptr<console::ConsoleBar> bar_;
};

// The per-attempt view of the run's callbacks, tolerating empty ones.
struct Reporter {
  const CopyRunContext& run;
  const std::string& name;
  const std::string& display;

  void status(std::uint64_t done, std::uint64_t total, std::string_view text) const {
    if (run.on_status) run.on_status(done, total, text);
  }
  void file_progress(std::uint64_t done, std::uint64_t total, bool complete, bool verifying) const {
    if (run.on_file_progress) run.on_file_progress(display, done, total, complete, verifying);
  }
  bool stopped() const { return run.stop && run.stop(); }
  // Counts the file done and prints its console line; `suffix` follows the
  // name. Its status line waits for the final result (see outcome_line.h).
  void file_done(std::string_view suffix) const {
    const std::uint64_t n = count_file_done(run.progress);
    const std::uint64_t total = run.progress.total_files;
    if (run.console_output == ConsoleOutput::On) {
      run.bars.println("Progress: " + std::to_string(n) + "/" + std::to_string(total) + " - " + name +
                       std::string(suffix));
    }
  }
};

// Asks to start the file's destination, waiting out a pause; false when
// the run is stopped.
bool begin_start(const CopyRunContext& run, const Reporter& report) {
  return run.begin_start ? run.begin_start() : !report.stopped();
}

// Ends a start that begin_start allowed.
class StartGuard {
 public:
  explicit StartGuard(const CopyRunContext& run) : run_(run) {}
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  ~StartGuard() {
    if (run_.end_start) run_.end_start();
  }

 private:
  const CopyRunContext& run_;
};

std::filesystem::path parent_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// Where the attempt writes `dest`: from the destination folder the run
// holds (`hold`), never through a link put on the way since it began. A
// resumed file (a path the journal names) is looked at first: a link or a
// mount on its way below the destination fails it before anything is
// written. Errors: CopyFile naming what stands on the way (as `written`
// lets held_way_blocked name it), or saying that `dest` lies outside the
// destination.
Result<HeldPlace> held_place(const HeldDestination& hold, const std::filesystem::path& dest, bool resumed,
                             WrittenThere written = WrittenThere::NotKnown) {
  auto place = hold.place_of(dest);
  if (!place) {
    return EngineError::copy_file((resumed ? "the job's journal names " : "the destination file ") +
                                  path_display(dest) + ", which lies outside its destination " +
                                  path_display(hold.path()) + ": nothing is written there");
  }
  if (place->refused) return std::move(*place->refused);
  if (resumed) {
    if (auto blocked = held_way_blocked(*place, written)) return std::move(*blocked);
  }
  return std::move(*place);
}

// What stands at `place` now, looked at from the held folder (a link at
// the last name is itself what stands there); none when nothing does.
// Errors: held_write_error's.
Result<std::optional<FileInfo>> held_existing(const HeldPlace& place) {
  auto info = place.folder->stat_beneath(place.relative);
  if (info) return std::optional<FileInfo>(*info);
  if (info.error().is(OsErrorKind::NotFound)) return std::optional<FileInfo>();
  return held_write_error(place, info.error());
}

// Frees the name at `place` for the new file that replaces the regular file
// there: the old file loses this name before the copy is created, so that
// the copy is a file of its own and no other name of the old one (a hard
// link outside the destination) sees a byte or a time of it change.
// Anything else found there now is left as it is: the exclusive create that
// follows fails on it and held_write_error names it. A cut between the two
// steps leaves the name empty, or the old file under it, never a file
// emptied. Errors: the system's.
platform::OsResult<void> free_name_for_copy(const HeldPlace& place) {
  auto info = place.folder->stat_beneath(place.relative);
  if (!info) return info.error().is(OsErrorKind::NotFound) ? platform::OsResult<void>() : info.error();
  if (info->type != platform::FileType::Regular) return {};
  auto removed = place.folder->remove_beneath(place.relative, platform::RemoveScope::File);
  if (!removed && !removed.error().is(OsErrorKind::NotFound)) return removed.error();
  return {};
}

EngineError same_file_error(const std::filesystem::path& dest) {
  return EngineError::copy_file("source and destination are the same file: " + path_display(dest));
}

// Where a held source's file is read and removed: the held folder that
// holds its name. Errors: ReadFile when it does not lie below the source
// the run holds.
Result<HeldPlace> held_source_place(const FileToCopy& file) {
  auto place = file.source_hold->place_of(file.source);
  if (!place) {
    return EngineError::read_file(path_display(file.source) + " lies outside its source " +
                                  path_display(file.source_hold->path()));
  }
  return std::move(*place);
}

// Why the file at `place` of a held source could not be opened or read:
// a link standing on the way, which nothing is read through; anything but a
// regular file; else the system's text.
EngineError held_source_error(const HeldPlace& place, const OsError& error) {
  const std::filesystem::path& relative = place.relative;
  if (auto link = link_at_source(place)) return EngineError::read_file(std::move(*link));
  if (error.code == EINVAL || error.code == EISDIR) {
    return EngineError::read_file("not a regular file: " + path_display(place.base / relative));
  }
  return EngineError::read_file(error.text());
}

// Opens the source at `place` from its held folder: through a link at its
// name only where the walk found one there (`follow`).
Result<platform::OpenedSource> open_held_source(const HeldPlace& place, bool follow) {
  const platform::LinkMode last = follow ? platform::LinkMode::Follow : platform::LinkMode::NoFollow;
  auto opened = place.folder->open_source_beneath(place.relative, last);
  if (!opened) return held_source_error(place, opened.error());
  return std::move(*opened);
}

// A move's source as read: the held folder that holds its name, the file
// read there (its device and inode), and whether the name is a link the walk
// followed.
struct HeldSourceRead {
  HeldPlace place;
  FileInfo read;
  bool link = false;
};

// Removes the source `held` describes from its held folder, only while its
// name still leads to the very file read: a regular file there with that
// identity, or for a followed link, a link there that leads to it. The
// look and the removal are two steps, but in the folder held open, so that
// nothing put on the way to it since counts. Returns why the source stays.
std::optional<std::string> remove_held_source(const HeldSourceRead& held) {
  const HeldPlace& place = held.place;
  const auto now = place.folder->stat_beneath(place.relative);
  if (!now) return now.error().text();
  bool same = false;
  if (!held.link) {
    same = now->type == platform::FileType::Regular && same_file(*now, held.read);
  } else if (now->type == platform::FileType::Symlink) {
    const auto target = place.folder->open_source_beneath(place.relative, platform::LinkMode::Follow);
    same = target && same_file(target->info, held.read);
  }
  if (!same) return std::string(kNotTheFileRead);
  if (auto removed = place.folder->remove_beneath(place.relative, platform::RemoveScope::File); !removed) {
    return removed.error().text();
  }
  return std::nullopt;
}

// A verified move's source is deleted only once a journal line names the
// file (`unjournaled` says why none does) and its verified result, with both
// digests, is durable in the journal together with the destination's data
// and name; the removal is then synced in the source's folder before the
// result says moved.
void finish_move_durably(const CopyRunContext& run, const std::filesystem::path& source,
                         const std::filesystem::path& dest, const std::optional<std::string>& unjournaled,
                         FileCopyResult& r, const HeldSourceRead* held = nullptr) {
  platform::FileSystem& fs = run.fs;
  // A copy that failed, even only to be made durable, keeps its source.
  if (r.error) return;
  if (unjournaled) {
    r.move_error = std::string(kUnjournaled) + *unjournaled;
    return;
  }
  if (run.committer != nullptr) {
    r = run.committer->commit(std::move(r));
    if (r.error || r.move_error) return;
  } else {
    for (const auto& path : {dest, parent_folder(dest)}) {
      if (auto synced = fs.sync_path(path); !synced) {
        r.move_error = "the copy could not be forced to the drive, so the source was kept: " + synced.error().text();
        return;
      }
    }
  }
  if (held != nullptr) {
    if (auto kept = remove_held_source(*held)) {
      r.move_error = std::move(*kept);
      return;
    }
    r.moved = true;
    if (auto synced = sync_folder_of(held->place); !synced) {
      r.error = std::string(job::kRemovalNotForced) + synced.error().text();
    }
    return;
  }
  if (auto removed = fs.remove_file(source); !removed) {
    r.move_error = removed.error().text();
    return;
  }
  r.moved = true;
  if (auto synced = fs.sync_path(parent_folder(source)); !synced) {
    r.error = std::string(job::kRemovalNotForced) + synced.error().text();
  }
}

// For a move: makes sure that a journal line names the file before its
// source can go, its Started record for `dest` from an earlier session or
// written now. Returns why no line does, or nothing (also when the run keeps
// no journal, which a crash cannot leave behind).
std::optional<std::string> journal_move_start(const CopyRunContext& run, const FileToCopy& file,
                                              const std::filesystem::path& dest, job::SyncJournal sync,
                                              FileAttempts& attempts) {
  if (run.journal == nullptr || attempts.start_journaled) return std::nullopt;
  if (const auto it = run.journal->started.find(file.source.native());
      it != run.journal->started.end() && path_equal(it->second, dest.native())) {
    attempts.start_journaled = true;
    return std::nullopt;
  }
  auto why = job::record_move_started(*run.journal, file.source, dest, sync);
  attempts.start_journaled = !why;
  return why;
}

// Whether a Started record of this job names `dest` as the destination of
// the move of `source`: one of an earlier session, or this attempt's own.
bool move_started_to(const CopyRunContext& run, const std::filesystem::path& source,
                     const std::filesystem::path& dest, const FileAttempts& attempts) {
  if (run.journal == nullptr) return false;
  if (attempts.start_journaled && attempts.settled_dest && path_equal(*attempts.settled_dest, dest)) return true;
  const auto it = run.journal->started.find(source.native());
  return it != run.journal->started.end() && path_equal(it->second, dest.native());
}

// Only a regular file is renamed: a rename of a symbolic link would move the
// link and leave its data outside the destination. A held source is renamed
// only while its path leads to the file read in its held folder.
bool renamable(platform::FileSystem& fs, const std::filesystem::path& source, const HeldSourceRead* held) {
  const auto info = fs.stat(source, platform::LinkMode::NoFollow);
  return info && info->type == platform::FileType::Regular && (held == nullptr || same_file(*info, held->read));
}

// The run's volume of the folder `dest` goes into; null when the run keeps
// no volumes.
Result<RunVolume*> dest_volume(const CopyRunContext& run, const std::filesystem::path& dest) {
  if (run.volumes == nullptr) return nullptr;
  auto volume = run.volumes->of(parent_folder(dest));
  if (!volume) return EngineError::copy_file(volume.error().text());
  return *volume;
}

// Whether a move onto `dest` may go by rename as far as what is there goes:
// a file found there is replaced by rename only where the rename is one
// step whatever the drive (elsewhere the move copies), and where nothing
// is, the no-replace rename itself refuses a drive that cannot keep the
// file a name at every step.
bool rename_may_replace(const CopyRunContext& run, const std::filesystem::path& dest,
                        const std::optional<FileInfo>& existing) {
  if (!existing || run.volumes == nullptr) return true;
  auto volume = run.volumes->of(parent_folder(dest));
  return volume && (*volume)->renames() == platform::VolumeRenames::Atomic;
}

// Makes a rename of `source` to `dest` durable: both folders' names, and the
// destination folders this run created above the file with them (a sync of
// one folder alone could leave the file under no durable name).
platform::OsResult<void> sync_rename(const CopyRunContext& run, RunVolume* volume, const std::filesystem::path& source,
                                     const std::filesystem::path& dest, const HeldPlace& held) {
  if (volume == nullptr) return run.fs.sync_volume(parent_folder(dest));
  if (!volume->per_file()) return volume->sync();
  // Folders this run created were synced in their parents when made.
  VESK_TRY(sync_file_and_name_of(held));
  return sync_folder(run.fs, *volume, parent_folder(source));
}

// Whether the file `info` describes still has the name `source` (a link
// placed it elsewhere and the old name could not be removed).
bool still_named(platform::FileSystem& fs, const std::filesystem::path& source, const FileInfo& info) {
  const auto now = fs.stat(source, platform::LinkMode::Follow);
  return now && same_file(*now, info);
}

// Removes the destination's name of a file still under its source's name,
// so that the file stays where it was; not when another file has taken
// either name since.
platform::OsResult<void> remove_second_name(const CopyRunContext& run, const std::filesystem::path& source,
                                            const HeldPlace& held) {
  VESK_ASSIGN_OR_RETURN(const FileInfo at_source, run.fs.stat(source, platform::LinkMode::Follow));
  VESK_ASSIGN_OR_RETURN(const FileInfo at_dest, held.folder->stat_beneath(held.relative));
  if (!same_file(at_source, at_dest)) return OsError{EEXIST};
  return held.folder->remove_beneath(held.relative, platform::RemoveScope::File);
}

// The destination an attempt writes from: the run's, or, for a caller that
// holds none for a whole run, the file's destination folder held for this
// attempt in `own`. Errors: CopyFile with the system's text when that
// folder cannot be opened.
Result<const HeldDestination*> attempt_hold(const CopyRunContext& run, const FileToCopy& file,
                                            std::unique_ptr<HeldDestination>& own) {
  if (run.destination != nullptr) return run.destination;
  auto folder = run.fs.open_folder(file.dest_folder);
  if (!folder) return EngineError::copy_file(folder.error().text());
  own = std::make_unique<HeldDestination>(std::move(*folder), file.dest_folder);
  return own.get();
}

FileCopyResult base_result(const FileToCopy& file, const std::filesystem::path& dest, std::uint64_t size) {
  FileCopyResult r;
  r.source_path = file.source;
  r.dest_path = dest;
  r.file_size = size;
  return r;
}

void apple_check(const FileToCopy& file, const std::string& name, FileCopyResult& r) {
  if (!file.apple_map) return;
  const auto entry = file.apple_map->find(name);
  if (entry == file.apple_map->end()) {
    r.apple_hash_missing = true;
    return;
  }
  const std::string apple = lower_ascii(entry->second);
  r.apple_hash = entry->second;
  r.src_matches_apple = r.src_hash == apple;
  r.dest_matches_apple = r.dest_hash == apple;
  r.full_chain_verified = *r.src_matches_apple && *r.dest_matches_apple && r.src_hash == r.dest_hash;
}

}  // namespace

std::optional<std::filesystem::path> derived_destination(const std::filesystem::path& source,
                                                         const std::filesystem::path& source_root,
                                                         const std::filesystem::path& dest_folder) {
  const auto src = path_components(source.native());
  const auto root = path_components(source_root.native());
  if (root.size() > src.size() || !std::equal(root.begin(), root.end(), src.begin())) return std::nullopt;
  std::filesystem::path dest = dest_folder;
  for (auto it = src.begin() + static_cast<std::ptrdiff_t>(root.size()); it != src.end(); ++it) dest /= it->name;
  return dest;
}

std::string file_name_text(const std::filesystem::path& source) {
  const auto name = path_file_name(source.native());
  return name ? lossy_utf8(*name) : std::string();
}

Result<FileCopyResult> copy_one_file(const CopyRunContext& run, const FileToCopy& file, WorkShare& share,
                                     FileAttempts& attempts) {
  const auto start = run.clock.monotonic_now();
  attempts.phase = CopyPhase::Preparing;
  platform::FileSystem& fs = run.fs;
  const bool hashing = run.hash_mode == HashMode::Full;

  const auto derived = derived_destination(file.source, file.source_root, file.dest_folder);
  if (!derived) return EngineError::copy_file("prefix not found");
  // A move's source is opened from the folder the run holds at once: what
  // it reads there, and only that, may go once verified.
  std::optional<HeldSourceRead> held_source;
  std::unique_ptr<platform::ReadableFile> held_reader;
  std::optional<FileInfo> src_info;
  if (run.moving && file.source_hold != nullptr) {
    VESK_ASSIGN_OR_RETURN(HeldPlace place, held_source_place(file));
    if (!hashing && file.same_volume && !file.source_link) {
      // A move that may go by rename without hashing reads nothing of its
      // source: a look from the held folder tells the file, and one copied
      // after all is opened then and must be that file.
      const auto look = place.folder->stat_beneath(place.relative);
      if (!look) return held_source_error(place, look.error());
      if (look->type == platform::FileType::Symlink) return held_source_error(place, OsError{ELOOP});
      if (look->type == platform::FileType::Directory) return held_source_error(place, OsError{EISDIR});
      if (look->type != platform::FileType::Regular) return held_source_error(place, OsError{EINVAL});
      if (look->device != place.folder->info().device || look->mount_root) {
        return held_source_error(place, OsError{EXDEV});
      }
      src_info = *look;
    } else {
      VESK_ASSIGN_OR_RETURN(platform::OpenedSource opened, open_held_source(place, file.source_link));
      src_info = opened.info;
      held_reader = std::move(opened.file);
    }
    held_source = HeldSourceRead{std::move(place), *src_info, file.source_link};
  } else {
    auto info = fs.stat(file.source, platform::LinkMode::Follow);
    if (!info) return EngineError::read_file(info.error().text());
    // Opening a FIFO can block where no stop reaches, and a device has no end.
    if (info->type != platform::FileType::Regular) {
      return EngineError::read_file("not a regular file: " + path_display(file.source));
    }
    src_info = *info;
  }
  // The source to read from its start: the held file opened above, or once
  // a read has taken that, the same file opened again from its folder.
  const auto source_reader = [&]() -> Result<std::unique_ptr<platform::ReadableFile>> {
    if (held_reader) return std::move(held_reader);
    if (!held_source) {
      auto opened = fs.open_source(file.source);
      if (!opened) return EngineError::read_file(opened.error().text());
      return std::move(*opened);
    }
    VESK_ASSIGN_OR_RETURN(platform::OpenedSource again, open_held_source(held_source->place, held_source->link));
    if (!same_file(again.info, held_source->read)) return EngineError::read_file(std::string(kNotTheFileRead));
    return std::move(again.file);
  };
  const HeldSourceRead* held_removal = held_source ? &*held_source : nullptr;
  const std::uint64_t size = src_info->size;
  const bool large = size >= kLargeFileSize;
  const std::string name = file_name_text(file.source);
  const std::string display = path_display(file.source);
  const Reporter report{run, name, display};

  // What lies at the destination now, looked at also where the conflict
  // mode does not care, so that the source is never emptied or deleted
  // through a second name for itself.
  std::unique_ptr<HeldDestination> own_hold;
  auto held_destination = attempt_hold(run, file, own_hold);
  if (!held_destination) {
    // A folder that is gone fails the file as the copy's own write would.
    attempts.phase = CopyPhase::Copying;
    return std::move(held_destination).error();
  }
  const HeldDestination* hold = *held_destination;
  std::filesystem::path dest = file.resume_dest ? *file.resume_dest : *derived;
  // A retry goes back where an earlier attempt of this run wrote.
  VESK_ASSIGN_OR_RETURN(HeldPlace held,
                        held_place(*hold, dest, file.resume_dest.has_value(),
                                   attempts.wrote_dest ? WrittenThere::ByThisRun : WrittenThere::NotKnown));
  VESK_ASSIGN_OR_RETURN(std::optional<FileInfo> existing, held_existing(held));
  // A link at the file's name is never written through; one that leads to
  // the source is named as the source itself.
  const auto is_source = [&] {
    if (!existing) return false;
    if (existing->type != platform::FileType::Symlink) return same_file(*src_info, *existing);
    const auto followed = fs.stat(dest, platform::LinkMode::Follow);
    return followed && same_file(*src_info, *followed);
  };
  const bool by_conflict_mode = !file.resume_dest && run.conflict_mode != ConflictMode::Overwrite &&
                                run.conflict_mode != ConflictMode::Abort;
  // The numbered name beside the file's own: a name is free only where the
  // held folder has none either.
  const auto keep_both_dest = [&] {
    const auto taken = [&](const std::filesystem::path& p) {
      if (run.name_taken && run.name_taken(p)) return true;
      const auto place = hold->place_of(p);
      if (!place) return true;
      // Every name there is refused alike: the first is tried, and fails.
      if (place->refused) return false;
      const auto info = place->folder->stat_beneath(place->relative);
      return info.has_value() || !info.error().is(OsErrorKind::NotFound);
    };
    return fsops::keep_both_path(fs, *derived, taken);
  };
  if (by_conflict_mode && existing) {
    if (is_source()) return same_file_error(dest);
    auto skipped = [&](std::string_view reason, std::string_view console_suffix) {
      finish_work(share);
      report.file_done(console_suffix);
      FileCopyResult r = base_result(file, *derived, size);
      r.src_hash = r.dest_hash = std::string(kNoDigest);
      r.skipped = true;
      r.skip_reason = std::string(reason);
      return r;
    };
    // Only a regular file is compared or read: a link (dangling or not), a
    // FIFO, a device node or a folder at the name is never opened, and is
    // met as a file the mode keeps.
    const bool regular = existing->type == platform::FileType::Regular;
    switch (run.conflict_mode) {
      case ConflictMode::KeepNewer:
        if (!regular) return skipped(kSkipExists, " (skipped)");
        if (!earlier(existing->times.modified, src_info->times.modified)) {
          return skipped(kSkipNewer, "  (skipped, destination is newer)");
        }
        break;
      case ConflictMode::KeepBoth: {
        if (!regular) {
          dest = keep_both_dest();
          existing.reset();
          VESK_ASSIGN_OR_RETURN(held, held_place(*hold, dest, false));
          break;
        }
        VESK_ASSIGN_OR_RETURN(std::unique_ptr<platform::ReadableFile> reader, source_reader());
        VESK_ASSIGN_OR_RETURN(std::string src_digest, hash_opened(*reader, run.algorithm));
        // The file the held folder holds, whatever its path leads to now.
        VESK_ASSIGN_OR_RETURN(std::string dest_digest,
                              hash_file_unbuffered(*held.folder, held.relative, run.algorithm));
        if (src_digest == dest_digest) {
          std::optional<std::string> unjournaled;
          if (run.moving) unjournaled = journal_move_start(run, file, dest, job::SyncJournal::No, attempts);
          VESK_ASSIGN_OR_RETURN(RunVolume* volume, dest_volume(run, dest));
          finish_work(share);
          report.file_done(" (skipped, verified)");
          FileCopyResult r = base_result(file, *derived, size);
          r.src_hash = std::move(src_digest);
          r.dest_hash = std::move(dest_digest);
          r.verified = true;
          r.skipped = true;
          r.skip_reason = std::string(kIdentical);
          // What was found may still be only in the cache of a drive that a
          // volume's sync does not reach.
          if (volume != nullptr && volume->per_file()) {
            if (auto synced = sync_file_and_name_of(held); !synced) {
              r.error = std::string(kNotDurable) + synced.error().text();
            }
          }
          if (run.moving) finish_move_durably(run, file.source, dest, unjournaled, r, held_removal);
          return r;
        }
        dest = keep_both_dest();
        existing.reset();
        VESK_ASSIGN_OR_RETURN(held, held_place(*hold, dest, false));
        break;
      }
      default:
        return skipped(kSkipExists, " (skipped)");
    }
  }
  // Nothing is written into a FIFO, socket or device node, nor is it taken
  // away to make room.
  if (existing && existing->type == platform::FileType::Other) return held_write_error(held, OsError{EINVAL});
  // A regular file found at the name is replaced by a new file, never
  // written into (free_name_for_copy); what was not there when the mode
  // decided is never taken away.
  const bool replacing = existing && existing->type == platform::FileType::Regular;
  const bool linked = existing && same_file(*src_info, *existing) && run.moving && file.resume_dest &&
                     move_started_to(run, file.source, dest, attempts);
  if (is_source() && !linked) return same_file_error(dest);

  // A rename takes the source away at once: it is made only once a Started
  // line with the source's digest is durable (see below), so that a resume
  // always knows where the file went and what it was.
  const auto sync = path_equal(dest, *derived) ? job::SyncJournal::No : job::SyncJournal::Yes;
  std::optional<std::string> unjournaled;
  if (run.moving) {
    unjournaled = journal_move_start(run, file, dest, sync, attempts);
  } else if (run.journal != nullptr && !file.resume_dest) {
    // A file written under a name that a durable line must lead to (a
    // numbered copy) is not written when the line could not be made so.
    if (auto why = job::record_started(*run.journal, file.source, dest, sync); why && sync == job::SyncJournal::Yes) {
      return EngineError::copy_file(std::string(kStartNotRecorded) + *why);
    }
  }
  attempts.settled_dest = dest;
  // The volume is looked up as the copy begins: a destination folder that
  // is gone fails the file as the copy's own write would.
  attempts.phase = CopyPhase::Copying;
  VESK_ASSIGN_OR_RETURN(RunVolume* volume, dest_volume(run, dest));
  const bool sync_each_file = volume != nullptr && volume->per_file();

  FileBar bar(run.bars, large, size, name);
  report.status(0, 0, "Copying " + name);
  std::uint64_t bytes_reported = 0;
  std::optional<Instant> last_emitted;
  const ByteProgressFn report_file_bytes = [&](std::uint64_t done, std::uint64_t) {
    if (done > bytes_reported) {
      add_work(share, done - bytes_reported);
      bytes_reported = done;
    }
    const auto now = run.clock.monotonic_now();
    if (!last_emitted || now - *last_emitted >= kByteProgressInterval) {
      last_emitted = now;
      report.file_progress(done, size, false, false);
    }
  };
  const ChunkFn count_bytes_check_stop = [&](std::uint64_t n) {
    add_work(share, n);
    return !report.stopped();
  };

  std::string src_hash(kNoDigest);
  bool moved_by_rename = false;
  // The file is at its destination and still under its source's name: a
  // link placed it and the old name could not be removed (see `linked`).
  bool source_left = linked;
  // A linked file's size differs from the one journaled before the crash.
  bool changed_since_journaled = false;
  // A renamed file goes back the way it came: from the held folder down
  // when the run holds one, so that a link put on the way since takes
  // nothing of another folder's to the source. One still under its source's
  // name loses the destination's name instead.
  const auto rename_back = [&]() -> platform::OsResult<void> {
    if (source_left) return remove_second_name(run, file.source, held);
    return held.folder->rename_out_beneath(held.relative, file.source);
  };
  // A file renamed into place, as it arrived there: opened for its
  // verification when hashing, and what it was then (nothing changes it
  // after, so that this is also the copy's stamp).
  std::unique_ptr<platform::UnbufferedFile> arrived_file;
  std::optional<FileInfo> arrived;
  // Why that open failed, for a file found to be the one read all the
  // same: its verification fails with it.
  std::optional<OsError> arrived_unread;
  // A file the journal cannot name is copied, so that its source stays.
  if (linked ||
      (file.same_volume && !unjournaled && renamable(fs, file.source, held_removal) &&
       rename_may_replace(run, dest, existing))) {
    std::string pre_digest(kNoDigest);
    // A linked file is checked against what its source was before the
    // crash, which its Started record holds when the journal is of this
    // version; a file changed since then is not claimed.
    const job::BeforeRename* journaled = linked ? job::before_rename_of(*run.journal, file.source.native()) : nullptr;
    if (journaled) {
      pre_digest = hashing ? journaled->digest : std::string(kNoDigest);
      changed_since_journaled = journaled->size != size;
    } else if (hashing) {
      VESK_ASSIGN_OR_RETURN(std::unique_ptr<platform::ReadableFile> reader, source_reader());
      VESK_ASSIGN_OR_RETURN(pre_digest, hash_opened(*reader, run.algorithm, bar.get()));
    }
    // The digest and size are durable in the journal before the rename, so
    // that a resume after a crash checks the moved file against them and
    // not against itself; a file whose line cannot be made so is copied.
    const bool recorded = linked || run.journal == nullptr ||
                          !job::record_move_started(*run.journal, file.source, dest, job::SyncJournal::Yes,
                                                    job::BeforeRename{pre_digest, size});
    // Where nothing was found at the destination, nothing may be replaced:
    // a file that appears there meanwhile makes the rename fail, and the
    // file is copied instead.
    const auto mode = existing ? platform::RenameMode::Replace : platform::RenameMode::MoveNoReplace;
    if (linked || (recorded && held.folder->rename_beneath(file.source, held.relative, mode).has_value())) {
      // The rename goes by the source's path, which a swap since the look
      // may have led elsewhere: a file that is not the one read goes back
      // where it came from, and nothing of it is claimed. Where the file is
      // verified, the open that verifies it is that look.
      if (!linked && held_removal != nullptr) {
        if (hashing) {
          if (auto opened = held.folder->open_unbuffered_beneath(held.relative)) {
            arrived = (*opened)->info_at_open();
            arrived_file = std::move(*opened);
          } else {
            arrived_unread = opened.error();
          }
        }
        if (!arrived) {
          if (auto info = held.folder->stat_beneath(held.relative)) arrived = *info;
        }
        if (!arrived || !same_file(*arrived, held_removal->read)) {
          arrived_file.reset();
          (void)held.folder->rename_out_beneath(held.relative, file.source);
          return EngineError::read_file(std::string(kNotTheFileRead));
        }
      }
      moved_by_rename = true;
      source_left = source_left || still_named(fs, file.source, *src_info);
      // While the source's name stands the file has not left it: a failed
      // attempt is taken again, and finds it linked.
      attempts.moved_by_rename = !source_left;
      attempts.renamed_digest = pre_digest;
      src_hash = std::move(pre_digest);
    }
  }

  std::unique_ptr<platform::ReadableFile> src_file;
  std::unique_ptr<platform::WritableFile> dest_file;
  std::optional<std::string> mode_refused;
  // The last moment before the destination is written: a pause that came
  // since the worker took the file holds it here, and a stop ends it with
  // nothing written, so that no file starts once either reached the run.
  if (!moved_by_rename && report.stopped()) return EngineError::aborted();
  if (!moved_by_rename) {
    attempts.moved_by_rename = false;
    // Where a later session may not tell the destination from another
    // folder, it takes only the files the journal names for the job's own:
    // the line that names this one is durable before the file's first byte,
    // so that a file a crash leaves half written there is finished then.
    if (run.journal != nullptr && run.journal->starts_durable_first) {
      if (auto why = job::make_starts_durable(*run.journal)) {
        return EngineError::copy_file(std::string(kStartNotRecorded) + *why);
      }
    }
    if (!hashing && !held_source) {
      // The system copy removes what it wrote when it fails or is stopped,
      // and a failure before it opened the destination (a source that cannot
      // be read) has not touched what is there: only a copy that went
      // through has left a file of this attempt's at the destination.
      const auto stop = [&report] { return report.stopped(); };
      const auto copy_sync = sync_each_file ? platform::CopySync::Data : platform::CopySync::No;
      if (replacing) {
        // The file there gives way only to a copy that can be made: a
        // source that cannot be read fails the file with it untouched.
        if (auto readable = fs.open_source(file.source); !readable) {
          return EngineError::read_file(readable.error().text());
        }
        if (auto freed = free_name_for_copy(held); !freed) return held_write_error(held, freed.error());
      }
      const auto copied = held.folder->copy_file_beneath(file.source, held.relative, stop, copy_sync);
      if (!copied) return held_write_error(held, copied.error());
      if (copied->end == platform::CopyEnd::Stopped) return EngineError::aborted();
      attempts.wrote_dest = true;
      if (copied->mode_refused) mode_refused = std::string(kBitsNotSet) + copied->mode_refused->text();
    } else {
      // A held source is copied from the file read there, hashed or not:
      // the system copy would read it again by its path.
      VESK_ASSIGN_OR_RETURN(src_file, source_reader());
      // Opening the source may have taken a while on a busy machine: the
      // destination is made only if no stop or pause came meanwhile, and one
      // that comes while it is made waits for it.
      if (!begin_start(run, report)) return EngineError::aborted();
      auto created = [&]() -> Result<std::unique_ptr<platform::WritableFile>> {
        const StartGuard started{run};
        if (replacing) {
          if (auto freed = free_name_for_copy(held); !freed) return held_write_error(held, freed.error());
        }
        auto made = held.folder->open_write_beneath(held.relative, platform::CreateMode::NewPrivate);
        if (!made) return held_write_error(held, made.error());
        return std::move(made).value();
      }();
      VESK_ASSIGN_OR_RETURN(dest_file, std::move(created));
      attempts.wrote_dest = true;
      const ByteProgressFn progress = large ? report_file_bytes : ByteProgressFn();
      const StopFn stop = [&report] { return report.stopped(); };
      // Without hashing nothing is computed of the bytes on their way.
      auto copied = [&]() -> Result<std::string> {
        if (hashing) return copy_and_hash(*src_file, *dest_file, run.algorithm, bar.get(), size, progress, stop);
        VESK_TRY(copy_unhashed(*src_file, *dest_file, bar.get(), size, progress, stop));
        return std::string(kNoDigest);
      }();
      if (!copied) {
        src_file.reset();
        dest_file.reset();
        if (copied.error().is_aborted()) {
          (void)held.folder->remove_beneath(held.relative, platform::RemoveScope::File);
        }
        return std::move(copied).error();
      }
      if (hashing) src_hash = std::move(copied).value();
    }
  }

  std::string dest_hash(kNoDigest);
  bool verified = true;
  if (!hashing) {
    attempts.phase = CopyPhase::Verifying;
  } else {
    if (large) report.file_progress(size, size, false, true);
    report.status(0, 0, "Verifying " + name);
    attempts.phase = CopyPhase::Verifying;
    auto digest = [&]() -> Result<std::string> {
      if (moved_by_rename && arrived_unread) return EngineError::read_file(arrived_unread->text());
      if (arrived_file) return hash_opened_unbuffered(*arrived_file, run.algorithm, bar.get(), count_bytes_check_stop);
      return hash_file_unbuffered(*held.folder, held.relative, run.algorithm, bar.get(), count_bytes_check_stop);
    }();
    arrived_file.reset();
    if (!digest && digest.error().is_aborted() && moved_by_rename) {
      // A stop must not leave a file moved without a result: it goes back
      // to its source, or, when that fails, ends as a failed move.
      auto back = rename_back();
      if (back) {
        attempts.moved_by_rename = false;
        return EngineError::aborted();
      }
      if (source_left) return EngineError::aborted();
      return EngineError::read_file("stopped before the moved file was verified; it could not be returned to its "
                                    "source: " + back.error().text());
    }
    VESK_ASSIGN_OR_RETURN(dest_hash, std::move(digest));
    verified = src_hash == dest_hash;
  }
  if (changed_since_journaled) verified = false;

  // The hashed copy was made private; it now gets the source's bits as the
  // system copy gives them, without set-ID bits, which would let a copy made
  // by another user run with the rights of the source's owner.
  if (dest_file && !moved_by_rename) {
    if (auto set = dest_file->set_permissions(src_info->permissions & 0777); !set) {
      if (!platform::refuses_permission_bits(set.error())) {
        return EngineError::copy_file(std::string(kBitsNotSet) + set.error().text());
      }
      mode_refused = std::string(kBitsNotSet) + set.error().text();
    }
  }
  std::optional<std::string> metadata_error = std::move(mode_refused);
  if (!moved_by_rename) {
    // The system copy's file gets its times from the held folder, not by
    // path, which a link put on the way since could lead elsewhere; it
    // needs no write access there (the copy may be read only by now).
    std::optional<std::string> times_error;
    if (dest_file) {
      times_error = fsops::set_file_times(*dest_file, src_info->times);
    } else if (auto set = held.folder->set_times_beneath(held.relative, src_info->times); !set) {
      times_error = "file times set: " + held_write_error(held, set.error(), WrittenThere::ByThisRun).detail();
    }
    if (times_error) metadata_error = metadata_error ? *metadata_error + "; " + *times_error : std::move(times_error);
  }
  // On a drive that a volume's sync does not reach, a file is durable only
  // once synced itself: through the descriptor that wrote it, so that no
  // writeback error of its data can be missed, and then its name. The sync
  // is a full one: the times were set last, and a sync of the data alone
  // need not write a change of times.
  // A copy made by the system copy had its data synced as it was written;
  // its times, set since, are synced with the file, from the held folder.
  std::optional<std::string> not_durable;
  if (sync_each_file && verified && !moved_by_rename) {
    platform::OsResult<void> synced = dest_file ? dest_file->sync_all() : held.folder->sync_beneath(held.relative);
    if (synced) synced = sync_folder_of(held);
    if (!synced) not_durable = std::string(kNotDurable) + synced.error().text();
  }
  // What tells this copy, read once its times are set, from another file
  // in a folder that a later session may not confirm as the job's, and
  // from one changed since: without a digest, a resumed move whose source
  // no longer agrees with the copy keeps the copy as verified only while it
  // shows these numbers. A moved file still under its source's name
  // changes when that name goes.
  std::optional<CopyStamp> stamp;
  if (verified && !not_durable && !source_left && run.journal != nullptr) {
    const auto stamp_of = [](const FileInfo& info) -> std::optional<CopyStamp> {
      if (info.type != platform::FileType::Regular) return std::nullopt;
      return CopyStamp{info.inode, info.size, info.changed.seconds, info.changed.nanoseconds};
    };
    if (moved_by_rename && arrived) {
      stamp = stamp_of(*arrived);
    } else if (const auto looked = held.folder->stat_beneath(held.relative)) {
      stamp = stamp_of(*looked);
    }
  }
  dest_file.reset();
  src_file.reset();

  if (large) report.file_progress(size, size, true, false);
  bar.finish();
  finish_work(share);
  const std::uint64_t copy_time = ms_since(run.clock, start);
  report.file_done("");

  FileCopyResult r = base_result(file, dest, size);
  r.src_hash = std::move(src_hash);
  r.dest_hash = std::move(dest_hash);
  r.verified = verified;
  if (!verified) r.error = changed_since_journaled ? std::string(kChangedSinceJournaled) : "Hash mismatch!";
  if (not_durable) r.error = std::move(not_durable);
  r.copy_time_ms = copy_time;
  r.metadata_error = std::move(metadata_error);
  r.dest_stamp = stamp;
  apple_check(file, name, r);

  if (moved_by_rename && verified && source_left) {
    // Moved only once the old name is gone: the destination is made durable
    // and the result recorded first, as for a copy.
    if (volume != nullptr && volume->per_file()) {
      if (auto synced = sync_file_and_name_of(held); !synced) {
        r.error = std::string(kNotDurable) + synced.error().text();
      }
    }
    finish_move_durably(run, file.source, dest, std::nullopt, r, held_removal);
  } else if (moved_by_rename && verified) {
    r.moved = true;
    // Both folders of the rename at once, and the destination folders this
    // run created above the file with them: a sync of one folder alone could
    // leave the file under no durable name.
    if (auto synced = sync_rename(run, volume, file.source, dest, held); !synced) {
      r.error = std::string(job::kMoveNotForced) + synced.error().text();
    }
  } else if (moved_by_rename) {
    // The source's name was freed by the first rename; anything that has
    // taken it since is not replaced.
    if (auto back = rename_back(); !back) {
      r.moved = !source_left;
      r.move_error = "verification failed after move; could not return file to source: " + back.error().text();
    }
  } else if (run.moving && verified) {
    finish_move_durably(run, file.source, dest, unjournaled, r, held_removal);
  }
  return r;
}

Result<std::optional<FileCopyResult>> finish_recorded_move(const CopyRunContext& run, const FileToCopy& file,
                                                           const FileCopyResult& record, WorkShare& share) {
  platform::FileSystem& fs = run.fs;
  const std::string name = file_name_text(file.source);
  const std::string display = path_display(file.source);
  const Reporter report{run, name, display};
  const std::filesystem::path dest(record.dest_path);
  const bool hashed = record.src_hash != kNoDigest && record.dest_hash != kNoDigest;
  const ChunkFn go_on = [&report](std::uint64_t) { return !report.stopped(); };

  const auto settle = [&](FileCopyResult r) {
    finish_work(share);
    if (r.error) {
      report.file_progress(0, 0, true, false);
      report.file_done(" (FAILED: " + *r.error + ")");
    } else {
      report.file_done("");
    }
    return r;
  };
  const auto failed = [&](std::string message) {
    FileCopyResult r = base_result(file, dest, record.file_size);
    r.src_hash = r.dest_hash = std::string(kNoDigest);
    r.error = std::move(message);
    return settle(std::move(r));
  };

  std::unique_ptr<HeldDestination> own_hold;
  auto hold = attempt_hold(run, file, own_hold);
  if (!hold) return failed(std::string(kVerifiedCopyUnchecked) + hold.error().detail());
  auto place = held_place(**hold, dest, true);
  if (!place) return failed(std::string(kVerifiedCopyUnchecked) + place.error().detail());

  // The copy, read from the held folder past the cache: what the drive
  // holds now, not what the job wrote before the interruption.
  bool copy_there = false;
  // Without a recorded digest, the numbers recorded of the copy once it was
  // verified are what tell that it is unchanged.
  bool copy_stamped = false;
  std::optional<std::string> copy_digest;
  if (auto info = place->folder->stat_beneath(place->relative); !info) {
    if (!info.error().is(OsErrorKind::NotFound)) {
      return failed(std::string(kVerifiedCopyUnchecked) + info.error().text());
    }
  } else if (info->type != platform::FileType::Regular) {
    return failed(std::string(kVerifiedCopyUnchecked) + path_display(dest) + " is not a regular file");
  } else {
    copy_there = true;
    if (info->size == record.file_size) {
      const bool remounted = run.journal != nullptr && run.journal->destination_remounted;
      copy_stamped = record.dest_stamp && job::stamp_shows_copy(*record.dest_stamp, *info, remounted);
      auto digest = hash_file_unbuffered(*place->folder, place->relative, run.algorithm, nullptr, go_on);
      if (!digest) {
        if (digest.error().is_aborted()) return std::move(digest).error();
        return failed(std::string(kVerifiedCopyUnchecked) + digest.error().detail());
      }
      copy_digest = std::move(*digest);
    }
  }
  bool copy_holds = copy_digest && (!hashed || *copy_digest == record.dest_hash);

  // The source, read again the same way. Without a recorded digest it must
  // have the recorded size and agree with a copy that does; where the two
  // disagree, only the copy's recorded numbers tell which one changed.
  bool source_holds = false;
  const auto agrees = [&](const std::string& digest) {
    return hashed ? digest == record.src_hash : !copy_digest || digest == *copy_digest;
  };
  // A held source is read from its folder without following a link, and
  // only the file read, still at its name, may go. A source that cannot be
  // read is told apart from one that changed.
  std::optional<HeldSourceRead> held_source;
  std::optional<std::string> not_source;
  std::optional<std::string> source_unread;
  if (file.source_hold != nullptr) {
    const std::optional<HeldPlace> at = recorded_source_place(*file.source_hold, file.source);
    not_source = at ? link_at_source(*at) : std::nullopt;
    const auto info = at && !not_source ? at->folder->stat_beneath(at->relative)
                                        : platform::OsResult<FileInfo>(OsError{ENOENT});
    if (!info) {
      if (!info.error().is(OsErrorKind::NotFound)) source_unread = info.error().text();
    } else if (info->type == platform::FileType::Regular && info->size == record.file_size) {
      auto digest = hash_file_unbuffered(*at->folder, at->relative, run.algorithm, nullptr, go_on);
      if (!digest && digest.error().is_aborted()) return std::move(digest).error();
      if (!digest) {
        source_unread = digest.error().detail();
      } else {
        const auto after = at->folder->stat_beneath(at->relative);
        source_holds = after && same_file(*after, *info) && agrees(*digest);
        if (source_holds) held_source = HeldSourceRead{*at, *info, false};
      }
    }
  } else if (const auto info = fs.stat(file.source, platform::LinkMode::Follow); !info) {
    if (!info.error().is(OsErrorKind::NotFound)) source_unread = info.error().text();
  } else if (info->type == platform::FileType::Regular && info->size == record.file_size) {
    auto digest = hash_file_unbuffered(fs, file.source, run.algorithm, nullptr, go_on);
    if (!digest && digest.error().is_aborted()) return std::move(digest).error();
    if (!digest) {
      source_unread = digest.error().detail();
    } else {
      source_holds = agrees(*digest);
    }
  }
  if (!hashed && copy_holds && !source_holds && !source_unread && !not_source && !copy_stamped) {
    return failed(std::string(kCopyAndSourceDisagree));
  }

  if (source_unread) {
    if (copy_holds) {
      FileCopyResult r = record;
      r.moved = false;
      r.move_error = std::string(kSourceUnreadable) + *source_unread;
      return std::optional<FileCopyResult>(settle(std::move(r)));
    }
    return failed((copy_there ? std::string(kChangedCopySourceUnreadable) : std::string(kGoneCopySourceUnreadable)) +
                  *source_unread);
  }
  if (copy_holds && source_holds) {
    FileCopyResult r = record;
    r.moved = false;
    r.move_error.reset();
    FileAttempts attempts;
    const auto derived = derived_destination(file.source, file.source_root, file.dest_folder);
    const auto sync = derived && path_equal(dest, *derived) ? job::SyncJournal::No : job::SyncJournal::Yes;
    const std::optional<std::string> unjournaled = journal_move_start(run, file, dest, sync, attempts);
    r = settle(std::move(r));
    finish_move_durably(run, file.source, dest, unjournaled, r, held_source ? &*held_source : nullptr);
    return std::optional<FileCopyResult>(std::move(r));
  }
  if (copy_holds) {
    FileCopyResult r = record;
    r.moved = false;
    r.move_error = not_source ? std::move(*not_source) : std::string(kSourceNotAsVerified);
    return std::optional<FileCopyResult>(settle(std::move(r)));
  }
  if (source_holds) return std::optional<FileCopyResult>();
  return failed(std::string(copy_there ? kNeitherAsVerified : kVerifiedCopyGone));
}

std::optional<HeldPlace> recorded_source_place(const HeldDestination& hold, const std::filesystem::path& source) {
  auto below = plain_path_below(source, hold.path());
  if (!below) return std::nullopt;
  return HeldPlace{&hold.root(), std::move(*below), hold.path()};
}

std::optional<std::string> link_at_source(const HeldPlace& place) {
  auto link = place.folder->link_beneath(place.relative);
  if (!link || !*link) return std::nullopt;
  return "a link stands at " + path_display(place.base / **link) + ": nothing is read through it or removed";
}

Result<void> remove_partial_dest(const CopyRunContext& run, const FileToCopy& file,
                                 const std::filesystem::path& dest) {
  std::unique_ptr<HeldDestination> own_hold;
  VESK_ASSIGN_OR_RETURN(const HeldDestination* hold, attempt_hold(run, file, own_hold));
  VESK_ASSIGN_OR_RETURN(const HeldPlace place, held_place(*hold, dest, false));
  if (auto removed = place.folder->remove_beneath(place.relative, platform::RemoveScope::File); !removed) {
    return held_write_error(place, removed.error(), WrittenThere::ByThisRun);
  }
  return {};
}

}  // namespace vesk::copier
