#include "copier/copy_job_driver.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <system_error>
#include <utility>
#include <variant>

#include "base/path.h"
#include "base/saturating.h"
#include "copier/copy_plan.h"
#include "copier/held_folder_budget.h"
#include "copier/copy_worker.h"
#include "copier/copy_retry.h"
#include "copier/dest_folders.h"
#include "copier/held_destination.h"
#include "copier/io_pool.h"
#include "copier/run_volumes.h"
#include "copier/source_walk.h"
#include "copier/url_sources.h"
#include "fsops/engine_fs.h"
#include "hasher/hash_file.h"
#include "hasher/hash_state.h"
#include "job/session.h"
#include "platform/create_dir_all.h"

namespace vesk::copier {
namespace {

platform::OsResult<platform::FileTimes> folder_times(platform::FileSystem& fs, const std::filesystem::path& folder) {
  VESK_ASSIGN_OR_RETURN(const platform::FileInfo info, fs.stat(folder, platform::LinkMode::Follow));
  return info.times;
}

namespace stdfs = std::filesystem;

constexpr std::string_view kOverallBarTemplate =
    "{spinner:.green} [{elapsed_precise}] [{bar:40.cyan/blue}] {percent}% {msg} ({eta})";
constexpr std::string_view kOverallBarChars = "=>-";
constexpr std::string_view kChangedAfterMove =
    "The file at the destination no longer matches the digest recorded for it before its source was removed";
constexpr std::string_view kResizedAfterMove =
    "The file at the destination no longer has the size recorded for it before its source was removed";
constexpr std::string_view kMovedFileGone = "The moved file is no longer at its destination";
constexpr std::string_view kInterruptedMove =
    "The move was interrupted after its source was removed, so the file at the destination could not be checked "
    "against the source";
// More levels than any path the system accepts can hold.
constexpr int kMaxFolderDepth = 4096;

stdfs::path parent_folder(const stdfs::path& path) {
  stdfs::path folder = path.parent_path();
  return folder.empty() ? stdfs::path(".") : folder;
}

stdfs::path absolute_normal(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal();
}

// A folder copied to a place at or inside itself would read what it writes
// (and, copied onto itself, empty its own files): refused by path, and by
// the identity of every existing folder on the way to the target, which
// also catches links and second mounts.
Result<void> refuse_copy_into_itself(platform::FileSystem& fs, const stdfs::path& source,
                                     const platform::FileInfo& source_info, const stdfs::path& target) {
  auto refuse = [&] {
    return EngineError::copy_file("the destination " + path_display(target) + " lies inside the source " +
                                  path_display(source) + " being copied");
  };
  if (lies_at_or_below(absolute_normal(target), absolute_normal(source))) return refuse();
  stdfs::path p = target;
  auto info = fs.stat(p, platform::LinkMode::Follow);
  while (!info) {
    if (p.parent_path().empty() || p.parent_path() == p) return {};
    p = p.parent_path();
    info = fs.stat(p, platform::LinkMode::Follow);
  }
  // Up the folders as the system resolves them: ".." after a link is the
  // parent of the link's target, not of the link.
  auto same = [](const platform::FileInfo& a, const platform::FileInfo& b) {
    return a.device == b.device && a.inode == b.inode;
  };
  for (int level = 0; level < kMaxFolderDepth; ++level) {
    if (same(*info, source_info)) return refuse();
    p /= "..";
    auto parent = fs.stat(p, platform::LinkMode::Follow);
    if (!parent || same(*parent, *info)) break;
    info = std::move(parent);
  }
  return {};
}

// Makes the names of `folders`, which this run created, durable in their
// parents where the volume is synced file by file (elsewhere the volume's
// sync with the first batch of files does it). Error: CreateDirectory with
// the folder and the system's text.
Result<void> sync_new_folders(RunVolumes& volumes, std::vector<stdfs::path> folders) {
  std::vector<stdfs::path> parents;
  parents.reserve(folders.size());
  for (const stdfs::path& folder : folders) parents.push_back(parent_folder(folder));
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  for (const stdfs::path& parent : parents) {
    auto volume = volumes.of(parent);
    platform::OsResult<void> synced = volume ? sync_folder(volumes.fs(), **volume, parent)
                                             : platform::OsResult<void>(volume.error());
    if (!synced) {
      return EngineError::create_directory(path_display(parent) + ": the new folders could not be forced to the "
                                           "drive: " + synced.error().text());
    }
  }
  return {};
}

struct Planner {
  const CopyServices& services;
  const CopyJobInput& input;
  RunVolumes& volumes;
  // The destination, or the nearest folder above it while it is not made
  // yet: whose volume a same-volume move shares.
  const stdfs::path& dest_volume;
  bool resuming = false;
  CopyPlan plan;
  std::vector<std::pair<std::size_t, FileCopyResult>> resumed;
  std::uint64_t required_bytes = 0;
  // The sizes of the files a move copies within the destination's drive
  // (where it cannot rename): each source goes right after its own copy is
  // verified, so only the files in flight need room at once.
  std::vector<std::uint64_t> in_drive_sizes;
  // Whether a move within the destination's volume may go by rename there:
  // elsewhere it is copied, and its space counted, as across volumes.
  bool dest_renames = true;
  // How many folders each move source's hold keeps open at most: the run's
  // budget is shared between the destination and the sources.
  std::size_t source_most_held = HeldDestination::kMaxHeldFolders;
  // The destination folder of the recorded copy a resume looked at last:
  // a walk lists a folder's files together.
  job::RecordedFolder recorded_folder{};

  // A journal that knows nothing of any file (a new job's) can tell no
  // file anything: its questions are not asked once per file.
  bool journal_knows_files() const {
    const job::JobJournal* journal = input.journal;
    return journal != nullptr &&
           (!journal->done.empty() || !journal->started.empty() || journal->previous_session_crashed);
  }

  // Counts the room `file` needs; `in_drive`: a move's copy within the
  // destination's drive.
  void count_room(const PlannedFile& file, bool in_drive) {
    if (file.same_volume) return;
    if (in_drive) {
      in_drive_sizes.push_back(file.size);
    } else {
      required_bytes = saturating_add(required_bytes, file.size);
    }
  }

  // The room the run needs: every file it copies, but of those a move
  // copies within the destination's drive only the largest that the copy
  // workers can hold at once.
  std::uint64_t room_needed(ThreadSpeed speed) {
    const std::size_t in_flight = std::min(in_drive_sizes.size(), worker_count(speed, in_drive_sizes.size()));
    std::partial_sort(in_drive_sizes.begin(), in_drive_sizes.begin() + static_cast<std::ptrdiff_t>(in_flight),
                      in_drive_sizes.end(), std::greater<>());
    std::uint64_t room = required_bytes;
    for (std::size_t i = 0; i < in_flight; ++i) room = saturating_add(room, in_drive_sizes[i]);
    return room;
  }

  void add(PlannedFile file, bool in_drive = false) {
    if (resuming) {
      const stdfs::path source = planned_source(plan, file);
      auto done = job::completed_result(*input.journal, source);
      if (done && input.move_files && (done->moved || !done->move_error) &&
          (!done->moved || source_matches_record(file, source, *done))) {
        // A move whose source is still here was not finished, whatever its
        // record says (its removal may never have reached the drive): its
        // verified copy and its source are checked against the record, and
        // the source removed then; the copy is made again only where it no
        // longer holds what was verified (the space counted for that).
        // Another file standing where a moved source was is not the job's:
        // the copy at the destination is the only one of the file moved, so
        // it keeps its result.
        file.resume_dest = stdfs::path(done->dest_path);
        count_room(file, in_drive);
        plan.recorded_moves.emplace(plan.files.size(), std::move(*done));
        plan.files.push_back(std::move(file));
        return;
      }
      std::optional<stdfs::path> redo_dest;
      if (done && input.journal->destination_unconfirmed) {
        // In a folder its drive cannot confirm, a file at the recorded name
        // may be another folder's: unless it shows it is the copy verified,
        // it is met as a first run meets it, the conflict mode deciding,
        // and never written over as the job's.
        if (!job::shows_recorded_copy(*input.journal, services.fs, *done, source, &recorded_folder)) done.reset();
      } else if (done && !destination_intact(*done)) {
        // A journal of an older version may claim a file whose copy a power
        // cut took away: it is copied again into the same destination.
        redo_dest = stdfs::path(done->dest_path);
        done.reset();
      }
      if (done) {
        resumed.emplace_back(plan.files.size(), std::move(*done));
      } else {
        count_room(file, in_drive);
      }
      file.resume_dest = redo_dest ? std::move(redo_dest)
                                   : job::resume_destination(*input.journal, services.fs, source,
                                                             planned_dest(plan, file), SourceKind::Local);
    } else {
      count_room(file, in_drive);
    }
    plan.files.push_back(std::move(file));
  }

  // Whether the file at a moved source's path is the one the job moved:
  // the same size and, when it was hashed, the same digest.
  // A held source is read from its root down without following a link: a
  // link at its path, or in place of one of its folders, is not the file.
  bool source_matches_record(const PlannedFile& file, const stdfs::path& source, const FileCopyResult& done) const {
    const HeldDestination* hold = plan.roots[plan.dirs[file.dir].root].source_hold.get();
    if (hold == nullptr) {
      if (file.size != done.file_size) return false;
      if (done.src_hash == kNoDigest) return true;
      const auto digest = hash_file(services.fs, source, input.algorithm);
      return digest && *digest == done.src_hash;
    }
    const std::optional<HeldPlace> place = recorded_source_place(*hold, source);
    if (!place) return false;
    auto opened = place->folder->open_source_beneath(place->relative, platform::LinkMode::NoFollow);
    if (!opened || opened->info.size != done.file_size) return false;
    if (done.src_hash == kNoDigest) return true;
    const auto digest = hash_opened(*opened->file, input.algorithm);
    return digest && *digest == done.src_hash;
  }

  // Whether the file a done result names is still at its destination with
  // the size it was copied with.
  bool destination_intact(const FileCopyResult& done) const {
    const auto info = services.fs.stat(done.dest_path, platform::LinkMode::Follow);
    return info && info->type == platform::FileType::Regular && info->size == done.file_size;
  }

  std::uint32_t add_root(PlannedRoot root) {
    plan.roots.push_back(std::move(root));
    return static_cast<std::uint32_t>(plan.roots.size() - 1);
  }

  std::uint32_t add_dir(PlannedDir dir) {
    plan.dirs.push_back(std::move(dir));
    return static_cast<std::uint32_t>(plan.dirs.size() - 1);
  }

  // The folder `held`, opened at the source folder `root` of a move: on the
  // job's first session its identity is recorded; a later session goes on
  // only where it finds the folder recorded there, and not a link to it
  // that its drive cannot confirm. Errors: CopyFile "the source {path} is
  // not the folder this job moved from: {what is there}; nothing of it was
  // read or removed", or the journal's failure to record it.
  Result<void> check_source_root(const stdfs::path& root, const platform::Folder& held) const {
    job::JobJournal& journal = *input.journal;
    const platform::DriveIdentity drive = held.drive_identity();
    const job::FolderIdentity now = job::folder_identity(held.info(), drive);
    const auto recorded = journal.source_roots.find(root.native());
    if (recorded == journal.source_roots.end()) {
      // A journal of an earlier version recorded none: what stands there
      // now cannot be vouched for, and is not recorded either.
      if (resuming) return {};
      return job::record_source_root(journal, root, now);
    }
    job::DestinationFound found = job::match_folder(recorded->second, now, drive.inodes);
    const auto own = services.fs.stat(root, platform::LinkMode::NoFollow);
    if (own && own->type == platform::FileType::Symlink &&
        !job::confirmed_by_drive(recorded->second, now, drive.inodes)) {
      found = job::DestinationFound::Link;
    }
    if (found == job::DestinationFound::Same || found == job::DestinationFound::Unconfirmed) return {};
    return EngineError::copy_file("the source " + path_display(root) + " is not the folder this job moved from: " +
                                  job::destination_found_text(found) + "; nothing of it was read or removed");
  }

  // A move's source folder `root`, held as the walk left it: the folders
  // the walk reached through a link (`folders`, as it follows links) are
  // held as the folders those links lead to now, the others as each is
  // first used. Null for a copy. Errors: DirectoryNotReadable when `root`
  // cannot be opened.
  Result<std::shared_ptr<const HeldDestination>> hold_source(const stdfs::path& root,
                                                             std::span<const stdfs::path> folders) const {
    if (!input.move_files) return std::shared_ptr<const HeldDestination>();
    auto opened = services.fs.open_folder(root);
    if (!opened) return EngineError::directory_not_readable(path_display(root) + ": " + opened.error().text());
    if (input.journal != nullptr) VESK_TRY(check_source_root(root, **opened));
    // A resume follows no link below the source, as none below the
    // destination: what it reads and removes there is what the job found.
    auto hold = std::make_shared<HeldDestination>(
        std::move(*opened), root, resuming ? LinksBelow::FollowNone : LinksBelow::FollowStandingNow, &services.fs,
        source_most_held);
    hold->follow_links_standing_now(services.fs, folders);
    return std::shared_ptr<const HeldDestination>(std::move(hold));
  }

  Result<void> plan_source(const stdfs::path& source, std::shared_ptr<const icloudcopy::AppleHashMap> apple_map,
                           ThreadPool& io_pool) {
    platform::FileSystem& fs = services.fs;
    const auto info = fs.stat(source, platform::LinkMode::Follow);
    if (!info) {
      if (moved_away_by_job(source)) return {};
      return EngineError::directory_not_found(path_display(source));
    }
    const bool in_dest_volume = input.move_files && fsops::same_volume(fs, source, dest_volume);
    const bool same_volume = in_dest_volume && dest_renames;
    const bool copied_in_drive = in_dest_volume && !dest_renames;
    // A link is moved as the data it leads to: copied, like a move across
    // volumes (its space counted), never renamed.
    const auto not_a_link = [&fs](const stdfs::path& p) {
      const auto own = fs.stat(p, platform::LinkMode::NoFollow);
      return !own || own->type != platform::FileType::Symlink;
    };
    const auto name = path_file_name(source.native());
    if (info->type != platform::FileType::Directory) {
      const stdfs::path parent = source.parent_path();
      if (parent.empty()) return EngineError::read_file("cannot determine parent of " + path_display(source));
      if (!name) return EngineError::read_file("cannot determine name of " + path_display(source));
      const bool not_link = not_a_link(source);
      VESK_ASSIGN_OR_RETURN(auto source_hold, hold_source(parent, {}));
      const std::uint32_t root =
          add_root(PlannedRoot{parent, input.destination, std::move(apple_map), std::move(source_hold)});
      const std::uint32_t dir = add_dir(PlannedDir{source.native(), (input.destination / *name).native(), root});
      add(PlannedFile{.dir = dir, .name = {}, .resume_dest = std::nullopt, .size = info->size,
                      .same_volume = same_volume && not_link, .link = !not_link},
          copied_in_drive && not_link);
      return {};
    }
    if (!name) return EngineError::directory_not_found(path_display(source));
    const stdfs::path source_name(*name);
    VESK_TRY(refuse_copy_into_itself(fs, source, *info, input.destination / source_name));
    VESK_ASSIGN_OR_RETURN(WalkResult walk, walk_source_dir(fs, io_pool, source));
    const stdfs::path dest_root = input.destination / source_name;
    VESK_ASSIGN_OR_RETURN(std::shared_ptr<const HeldDestination> source_hold, hold_source(source, walk.subfolders));
    const std::uint32_t root = add_root(PlannedRoot{source, dest_root, std::move(apple_map), source_hold});
    // A file's destination is its folder's joined with its name: each
    // folder's is derived once, not once per file.
    const auto first_dir = static_cast<std::uint32_t>(plan.dirs.size());
    const auto folder_dir = [&](const stdfs::path& folder) {
      const auto dest = derived_destination(folder, source, dest_root);
      add_dir(PlannedDir{folder.native(), dest ? dest->native() : dest_root.native(), root});
    };
    folder_dir(source);
    for (const stdfs::path& sub : walk.subfolders) folder_dir(sub);
    plan.files.reserve(plan.files.size() + walk.files.size());
    for (WalkFile& found : walk.files) {
      // Special files are planned like any other: the copy fails them by
      // their metadata without opening them.
      add(PlannedFile{.dir = first_dir + found.folder, .name = std::move(found.name), .resume_dest = std::nullopt,
                      .size = found.size, .same_volume = same_volume && !found.link, .link = found.link},
          copied_in_drive && !found.link);
    }
    walk.files = {};
    FolderPlan folder{source, source_name, std::move(walk.subfolders), {}, std::move(source_hold)};
    if (input.move_files) {
      folder.move_times.emplace(source, folder_times(services.fs, source));
      for (const auto& sub : folder.subfolders) folder.move_times.emplace(sub, folder_times(services.fs, sub));
    }
    plan.folders.push_back(std::move(folder));
    return {};
  }

  // A move takes its sources away: each file once its copy is verified,
  // then each folder it emptied. A source gone on resume, in a move whose
  // journal names files at or below it, went that way; the journal says
  // what became of its files (their results, or recover_interrupted_moves).
  bool moved_away_by_job(const stdfs::path& source) const {
    if (input.journal == nullptr || !input.move_files) return false;
    const auto below = [&source](const stdfs::path& p) { return lies_at_or_below(p, source); };
    const job::JobJournal& journal = *input.journal;
    return std::any_of(journal.started.begin(), journal.started.end(), [&](const auto& e) { return below(e.first); }) ||
           std::any_of(journal.done.begin(), journal.done.end(), [&](const auto& r) { return below(r.source_path); });
  }

  // The owning local source of `source`, or null.
  const CopierSource::Local* owner_of(const std::string& source) const {
    const CopierSource::Local* owner = nullptr;
    for (const CopierSource& s : input.sources) {
      const auto* local = std::get_if<CopierSource::Local>(&s.value);
      if (local != nullptr && lies_at_or_below(source, local->path)) owner = local;
    }
    return owner;
  }

  // Puts `r`, recorded now, among the run's results as a planned file of
  // `owner` whose source is gone.
  void add_recovered(const CopierSource::Local& owner, FileCopyResult r) {
    const bool file_source = path_equal(r.source_path, owner.path.native());
    const auto owner_name = path_file_name(owner.path.native());
    job::record_file_result(*input.journal, r);
    const std::uint32_t root =
        add_root(PlannedRoot{file_source ? owner.path.parent_path() : owner.path,
                             file_source ? input.destination : input.destination / *owner_name, nullptr});
    const std::uint32_t dir = add_dir(PlannedDir{r.source_path, r.dest_path, root});
    const std::uint64_t size = r.file_size;
    resumed.emplace_back(plan.files.size(), std::move(r));
    plan.files.push_back(
        PlannedFile{.dir = dir, .name = {}, .resume_dest = std::nullopt, .size = size, .same_volume = false});
  }

  bool recoverable_owner(const CopierSource::Local* owner, const std::string& source) const {
    if (owner == nullptr) return false;
    return path_equal(source, owner->path.native()) || path_file_name(owner->path.native()).has_value();
  }

  // Whether the file at `dest` is the one a move whose source is gone left
  // there: the same digest as recorded before the source went, or without
  // hashing the same size. Gives the digest it has now.
  std::pair<bool, std::string> matches_record(const FileCopyResult& record) const {
    const auto info = services.fs.stat(record.dest_path, platform::LinkMode::Follow);
    if (!info || info->type != platform::FileType::Regular) return {false, std::string(kNoDigest)};
    if (record.dest_hash == kNoDigest) return {info->size == record.file_size, std::string(kNoDigest)};
    auto digest = hash_file_unbuffered(services.fs, record.dest_path, input.algorithm);
    if (!digest) return {false, std::string(kNoDigest)};
    const bool same = *digest == record.dest_hash;
    return {same, std::move(*digest)};
  }

  // A move cut after its verified result was recorded and its source
  // removed, but before the result said moved: the file at the destination
  // is checked against the recorded digest and the move finished.
  void finish_verified_moves() {
    platform::FileSystem& fs = services.fs;
    for (const FileCopyResult* done : job::in_path_order(input.journal->done)) {
      if (!job::counts_as_done(*done) || done->moved || done->move_error) continue;
      const CopierSource::Local* owner = owner_of(done->source_path);
      if (!recoverable_owner(owner, done->source_path)) continue;
      if (fs.stat(done->source_path, platform::LinkMode::NoFollow)) continue;
      FileCopyResult r = *done;
      auto [same, digest] = matches_record(r);
      if (same) {
        // The removal itself may not have reached the drive yet.
        if (auto synced = sync_removal(stdfs::path(r.source_path)); !synced) {
          r.error = std::string(job::kRemovalNotForced) + synced.error().text();
        }
      } else {
        r.verified = false;
        r.dest_hash = std::move(digest);
        r.error = std::string(kChangedAfterMove);
      }
      r.moved = true;
      add_recovered(*owner, std::move(r));
    }
  }

  // A move cut after a file's source was removed (renamed into place, or
  // deleted after its check) but before its result was journaled leaves a
  // Started record, a destination file and no source: the walk no longer
  // finds it, so without this the file would be missing from the job's
  // results altogether. A rename within one volume took the source itself
  // to the destination: it is the source, and is reported moved with the
  // digest it has. Across volumes the source was removed only after a
  // verified result (finish_verified_moves), so a file found so comes from
  // an older journal: it cannot be checked against a source any more and is
  // reported as a failed, moved file with the digest it has now. A moved
  // file whose result failed only in a step a resume can take again
  // (beyond_resume) is finished the same way, checked against the digest
  // its source had before it went: a file changed since is not claimed.
  void recover_interrupted_moves() {
    if (input.journal == nullptr || !input.move_files) return;
    finish_verified_moves();
    platform::FileSystem& fs = services.fs;
    // In path order: the results recorded here go into the journal.
    for (const auto* started : job::in_path_order(input.journal->started)) {
      const std::string& source = started->first;
      const std::string& dest = started->second;
      if (job::completed_result(*input.journal, source)) continue;
      const auto it = input.journal->done.find(source);
      const FileCopyResult* record = it != input.journal->done.end() ? &*it : nullptr;
      // Already reported as it stands; the earlier result is merged in.
      if (record != nullptr && job::beyond_resume(*record)) continue;
      const CopierSource::Local* owner = owner_of(source);
      if (!recoverable_owner(owner, source) || fs.stat(source, platform::LinkMode::NoFollow)) continue;
      const bool failed_move = record != nullptr && record->moved && record->error;
      const auto dest_info = fs.stat(dest, platform::LinkMode::Follow);
      if (!dest_info || dest_info->type != platform::FileType::Regular) {
        // Nothing is left to finish, and a resume could only meet the same
        // absence again; but a file the job started stays among its
        // results, failed, wherever a cut left it (a rename that a drive
        // split can leave it in neither folder).
        FileCopyResult r;
        if (failed_move) {
          r = *record;
          r.error = std::string(kMovedFileGone);
        } else {
          r.source_path = source;
          r.dest_path = dest;
          r.file_size = record != nullptr ? record->file_size : 0;
          r.src_hash = r.dest_hash = std::string(kNoDigest);
          r.error = "The file is at neither its source " + path_display(source) + " nor its destination " +
                    path_display(dest) + " after the interruption";
        }
        r.verified = false;
        add_recovered(*owner, std::move(r));
        continue;
      }
      // The digest the source had just before it went, when its moved
      // file's result or its Started record holds one (the record also its
      // size). A moved file whose result holds it, or says it was verified,
      // or whose rename was journaled with them, can be checked whichever
      // way it went.
      const job::BeforeRename* journaled = job::before_rename_of(*input.journal, source);
      std::string recorded = failed_move ? record->src_hash : std::string(kNoDigest);
      if (recorded == kNoDigest && journaled != nullptr) recorded = journaled->digest;
      const bool checked_before = journaled != nullptr || (failed_move && (recorded != kNoDigest || record->verified));

      FileCopyResult r;
      r.source_path = source;
      r.dest_path = dest;
      r.file_size = dest_info->size;
      r.src_hash = recorded;
      r.dest_hash = std::string(kNoDigest);
      Result<void> read;
      if (input.hash_mode == HashMode::Full) {
        if (auto digest = hash_file_unbuffered(fs, dest, input.algorithm)) {
          r.dest_hash = std::move(*digest);
        } else {
          read = std::move(digest).error();
        }
      }
      r.moved = true;
      const bool renamed = renamed_within_volume(stdfs::path(source), stdfs::path(dest));
      // Without a digest, a verified result's size is what the file can be
      // checked against.
      const bool resized = journaled != nullptr && dest_info->size != journaled->size;
      const bool changed = read && (resized || (recorded != kNoDigest
                                                    ? r.dest_hash != kNoDigest && r.dest_hash != recorded
                                                    : failed_move && record->verified &&
                                                          dest_info->size != record->file_size));
      if (!renamed && !checked_before) {
        r.error = std::string(kInterruptedMove);
      } else if (!read) {
        r.error = copy_failure_message(CopyPhase::Verifying, read.error()) + std::string(job::kMovedUnverified);
      } else if (changed) {
        r.error = std::string(recorded == kNoDigest ? kResizedAfterMove : kChangedAfterMove);
      } else if (auto synced = renamed ? sync_moved(source, dest) : sync_removal(stdfs::path(source)); !synced) {
        r.verified = true;
        r.error = std::string(renamed ? job::kMoveNotForced : job::kRemovalNotForced) + synced.error().text();
      } else {
        if (recorded == kNoDigest) r.src_hash = r.dest_hash;
        r.verified = true;
      }
      add_recovered(*owner, std::move(r));
    }
  }

  // Makes the removal of a moved source durable in the nearest of its
  // folders still there: the folders a move emptied may be gone with it.
  platform::OsResult<void> sync_removal(const stdfs::path& source) {
    VESK_ASSIGN_OR_RETURN(const platform::ExistingPath folder,
                          platform::nearest_existing(services.fs, parent_folder(source)));
    return services.fs.sync_path(folder.path);
  }

  // Makes a rename found after a cut durable: both folders' names, through
  // the run's volume.
  platform::OsResult<void> sync_moved(const stdfs::path& source, const stdfs::path& dest) {
    platform::FileSystem& fs = services.fs;
    VESK_ASSIGN_OR_RETURN(RunVolume * volume, volumes.of(parent_folder(dest)));
    if (!volume->per_file()) return volume->sync();
    VESK_TRY(sync_file_and_name(fs, *volume, dest));
    // The source's folder may be gone with the folders a move emptied.
    if (const auto folder = parent_folder(source); fs.stat(folder, platform::LinkMode::Follow)) {
      return fs.sync_path(folder);
    }
    return {};
  }

  // Whether a source that is gone could only have been renamed to `dest`:
  // its nearest folder still there lies on the destination's volume.
  bool renamed_within_volume(stdfs::path source, const stdfs::path& dest) const {
    while (source.has_parent_path() && source.parent_path() != source) {
      source = source.parent_path();
      if (services.fs.stat(source, platform::LinkMode::Follow)) return fsops::same_volume(services.fs, source, dest);
    }
    return false;
  }
};

// Every planned destination, every name reserved for a later file with a
// shared destination, and every destination the journal knows for the
// job: what no keep-both copy may take, each with the first planned file
// that has it (kNotPlanned for the others).
using TakenDests = job::PathMap<std::size_t>;
constexpr std::size_t kNotPlanned = static_cast<std::size_t>(-1);

struct SharedDestinations {
  // Kept for the copy phase under KeepBoth only.
  std::shared_ptr<TakenDests> taken;
  std::optional<stdfs::path> abort_on;  // Abort: the first shared destination
};

SharedDestinations settle_shared_destinations(platform::FileSystem& fs, const CopyJobInput& input, CopyPlan& plan,
                                              const ResultSlots& slots) {
  SharedDestinations out{nullptr, std::nullopt};
  // The files of one source never share a destination (a folder lists a
  // name once, and distinct folders go to distinct places): only several
  // sources can clash, and only a keep-both copy asks after every name.
  if (plan.roots.size() < 2 && input.conflict_mode != ConflictMode::KeepBoth) return out;
  out.taken = std::make_shared<TakenDests>();
  TakenDests& taken = *out.taken;
  taken.reserve(plan.files.size());
  for (std::size_t i = 0; i < plan.files.size(); ++i) taken.try_emplace(planned_dest(plan, plan.files[i]), i);
  if (input.journal != nullptr) {
    for (const auto& [source, dest] : input.journal->started) taken.try_emplace(dest, kNotPlanned);
    for (const FileCopyResult& result : input.journal->done) {
      taken.try_emplace(result.dest_path, kNotPlanned);
    }
  }
  const auto is_taken = [&taken](const stdfs::path& p) { return taken.contains(p.native()); };
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    PlannedFile& f = plan.files[i];
    const std::string dest = planned_dest(plan, f);
    if (taken.at(dest) == i || !slots.empty(i)) continue;
    switch (input.conflict_mode) {
      case ConflictMode::Abort:
        if (!out.abort_on) out.abort_on = dest;
        break;
      case ConflictMode::Skip:
      case ConflictMode::KeepNewer:
        plan.shared.emplace(i, SharedDestination{SharedDestination::Action::Skip, {}});
        break;
      case ConflictMode::Overwrite:
        plan.shared.emplace(i, SharedDestination{SharedDestination::Action::Fail, {}});
        break;
      case ConflictMode::KeepBoth: {
        // A destination of its own from an earlier session is kept.
        if (f.resume_dest && !path_equal(f.resume_dest->native(), dest)) break;
        f.resume_dest.reset();
        stdfs::path reserved = fsops::keep_both_path(fs, dest, is_taken);
        taken.try_emplace(reserved.native(), kNotPlanned);
        plan.shared.emplace(i, SharedDestination{SharedDestination::Action::Reserved, std::move(reserved)});
        break;
      }
    }
  }
  if (input.conflict_mode != ConflictMode::KeepBoth) out.taken.reset();
  return out;
}

// The parent of `path`, or nullopt when it has none (empty, or a root).
std::optional<stdfs::path> parent_of(const stdfs::path& path) {
  stdfs::path parent = path.parent_path();
  if (parent.empty() || path_equal(parent, path)) return std::nullopt;
  return parent;
}

// The folder that each planned dir's files go into, or none: a dir's own
// destination folder, the parent of a file planned on its own.
std::vector<std::optional<stdfs::path>> dest_folders_of(const CopyPlan& plan) {
  std::vector<std::optional<stdfs::path>> folders(plan.dirs.size());
  std::vector<char> has_files(plan.dirs.size(), 0);
  std::vector<char> whole(plan.dirs.size(), 0);
  for (const PlannedFile& f : plan.files) {
    has_files[f.dir] = 1;
    if (f.name.empty()) whole[f.dir] = 1;
  }
  for (std::size_t d = 0; d < plan.dirs.size(); ++d) {
    if (!has_files[d]) continue;
    const stdfs::path dest(plan.dirs[d].dest);
    folders[d] = whole[d] ? parent_of(dest) : std::optional<stdfs::path>(dest);
  }
  return folders;
}

// The planned destinations of the files at `indices` that exist already
// (with their resume destination reused too when `with_resume_dest`), the
// folders this run created left out.
std::vector<stdfs::path> existing_dests(platform::FileSystem& fs, ThreadPool& pool, const CopyPlan& plan,
                                        std::span<const std::optional<stdfs::path>> folders,
                                        const CreatedDirs& created_dirs, std::span<const std::size_t> indices,
                                        bool with_resume_dest) {
  std::vector<char> fresh(plan.dirs.size(), 0);
  for (std::size_t d = 0; d < plan.dirs.size(); ++d) fresh[d] = folders[d] && created_dirs.contains(*folders[d]);
  return find_existing_dests(fs, pool, indices.size(), [&](std::size_t k) -> std::optional<stdfs::path> {
    const PlannedFile& f = plan.files[indices[k]];
    if ((!with_resume_dest && f.resume_dest) || !folders[f.dir] || fresh[f.dir]) return std::nullopt;
    return planned_dest(plan, f);
  });
}

// The results of earlier sessions whose sources this session neither plans
// nor downloads (a moved file's source is gone): the job's results hold
// them beside this session's.
std::uint64_t earlier_results_only(const job::JobJournal* journal, const CopyPlan& plan,
                                   const UrlSourcesOutcome& urls) {
  if (journal == nullptr || journal->done.empty()) return 0;
  std::uint64_t covered = 0;
  for (const PlannedFile& file : plan.files) covered += journal->done.contains(planned_source(plan, file)) ? 1 : 0;
  for (const FileCopyResult& r : urls.results) covered += journal->done.contains(r.source_path) ? 1 : 0;
  return journal->done.size() - std::min<std::uint64_t>(covered, journal->done.size());
}

// One numbering for every item of the job, URL or local file, ending at the
// job's item count: the items settled without a line (done in earlier
// sessions, whether planned again or not, or reused) come first, then the
// lines of the URLs skipped or downloaded, sent now, then the local
// files' lines as the status callback returned here sends them. The
// downloads end before the local files are counted, so their lines wait
// until now.
StatusFn number_across_run(const StatusFn& on_status, const UrlSourcesOutcome& urls, std::size_t planned,
                           std::size_t pending, std::uint64_t earlier) {
  if (!on_status) return on_status;
  const std::uint64_t run_total = urls.results.size() + planned + earlier;
  const std::uint64_t lines = urls.status_lines.size() + pending;
  std::uint64_t numbered = run_total - std::min<std::uint64_t>(lines, run_total);
  for (const std::string& line : urls.status_lines) on_status(++numbered, run_total, line);
  return [on_status, numbered, run_total](std::uint64_t done, std::uint64_t total, std::string_view text) {
    // A line without counts names a stage and stays without.
    if (total == 0) return on_status(done, total, text);
    on_status(numbered + done, run_total, text);
  };
}

}  // namespace

Result<CopyRunResult> copy_job_driver(const CopyServices& services, const CopyJobInput& input) {
  platform::FileSystem& fs = services.fs;

  if (input.sources.empty()) return EngineError::directory_not_found("no sources provided");
  if (std::any_of(input.apple_maps.begin(), input.apple_maps.end(), [](const auto& m) { return m != nullptr; })) {
    if (input.algorithm != HashAlgorithm::Sha256) {
      return EngineError::copy_file("iCloud Production mode requires SHA256 hashing algorithm");
    }
    if (input.hash_mode == HashMode::NoHash) {
      return EngineError::copy_file("iCloud Production mode requires Full hash mode (no --no-hash)");
    }
  }
  if (auto usable = check_hash_algorithm(input.algorithm); !usable) return EngineError::copy_file(usable.error());
  // Held before the run's first write there: a sync through it misses no
  // error of the run's own writes.
  // Every check that can refuse the run comes before anything is made: a
  // destination inside a source, a source that is not there and too little
  // space are found by the walk and the plan, while the destination may not
  // exist yet; the folder that will hold it answers for its volume.
  RunVolumes volumes(fs);
  auto dest_existing = platform::nearest_existing(fs, input.destination);
  const platform::OsResult<RunVolume*> dest_held =
      dest_existing ? volumes.hold(dest_existing->path) : platform::OsResult<RunVolume*>(dest_existing.error());
  if (!dest_held) {
    return EngineError::create_directory(path_display(input.destination) + ": " + dest_held.error().text());
  }
  const stdfs::path dest_volume = std::move(dest_existing->path);
  VESK_ASSIGN_OR_RETURN(auto io_pool, build_io_pool(io_thread_count(input.thread_speed)));
  Planner planner{services, input, volumes, dest_volume, false, {}, {}, 0, {}};
  planner.resuming = planner.journal_knows_files();
  planner.dest_renames = (*dest_held)->renames() != platform::VolumeRenames::Never;
  // A move holds its sources' folders beside the destination's: half of the
  // run's budget goes to the destination, the other half is shared by the
  // sources, so that together they stay within the limit on open files.
  const std::size_t held_budget = folders_a_run_may_hold();
  const std::size_t dest_most_held = input.move_files ? std::max<std::size_t>(1, held_budget / 2) : held_budget;
  if (input.move_files) {
    const auto local_sources = static_cast<std::size_t>(
        std::count_if(input.sources.begin(), input.sources.end(),
                      [](const CopierSource& s) { return std::holds_alternative<CopierSource::Local>(s.value); }));
    planner.source_most_held = std::max<std::size_t>(1, (held_budget - dest_most_held) / std::max<std::size_t>(1, local_sources));
  }
  for (std::size_t s = 0; s < input.sources.size(); ++s) {
    const auto* local = std::get_if<CopierSource::Local>(&input.sources[s].value);
    if (local == nullptr) continue;
    auto apple_map = s < input.apple_maps.size() ? input.apple_maps[s] : nullptr;
    VESK_TRY(planner.plan_source(local->path, std::move(apple_map), *io_pool));
  }
  CopyPlan& plan = planner.plan;
  if (!plan.files.empty()) {
    VESK_TRY(fsops::check_free_space(fs, planner.room_needed(input.thread_speed), input.destination, dest_volume));
  }

  if (const auto dest_info = fs.stat(input.destination, platform::LinkMode::Follow); !dest_info) {
    std::vector<stdfs::path> missing;
    if (auto made = platform::create_dir_all(fs, input.destination, &missing); !made) {
      return EngineError::create_directory(path_display(input.destination) + ": " + made.error().text());
    }
    VESK_TRY(sync_new_folders(volumes, std::move(missing)));
  } else if (dest_info->type != platform::FileType::Directory) {
    // Named here, and not by the first folder below it that cannot be made.
    return EngineError::create_directory(path_display(input.destination) + ": " +
                                         OsError::of(OsErrorKind::NotAFolder).text());
  }
  // Resolved once, and held: every write of the run goes from this folder
  // down, whatever is put in its place meanwhile.
  std::shared_ptr<platform::Folder> held_root;
  if (input.journal != nullptr) {
    // The folder every later session must find there again.
    VESK_ASSIGN_OR_RETURN(held_root, job::accept_destination(*input.journal, fs));
  }
  if (!held_root) {
    auto opened = fs.open_folder(input.destination);
    if (!opened) return EngineError::create_directory(path_display(input.destination) + ": " + opened.error().text());
    held_root = std::move(*opened);
  }
  const bool resumed = input.journal != nullptr && !input.journal->sessions.empty();
  HeldDestination destination(std::move(held_root), input.destination,
                              resumed ? LinksBelow::FollowNone : LinksBelow::FollowStandingNow, &fs,
                              dest_most_held);
  volumes.write_from(destination);
  const ConsoleOutput console_output =
      services.terminal.is_terminal(platform::StdStream::Out) ? ConsoleOutput::On : ConsoleOutput::Off;
  console::ConsoleBars bars(services.terminal, services.bars, services.clock);

  ResultCommitter committer(input.journal, volumes);
  VESK_ASSIGN_OR_RETURN(UrlSourcesOutcome urls, run_url_sources(services, input, bars, committer, destination.root()));
  if (urls.stopped_not_attempted) {
    CopyRunResult stopped;
    stopped.results = std::move(urls.results);
    stopped.not_attempted = std::move(*urls.stopped_not_attempted);
    stopped.outcome = CopyOutcome::stopped();
    return stopped;
  }
  planner.recover_interrupted_moves();

  ResultSlots slots(plan.files.size(), urls.results.size());
  for (auto& [index, result] : planner.resumed) slots.put(index, std::move(result));
  planner.resumed = {};
  const std::vector<std::size_t> pending = sort_by_size_desc(pending_indices(slots), plan.files);
  const StatusFn on_status = number_across_run(input.on_status, urls, plan.files.size(), pending.size(),
                                               earlier_results_only(input.journal, plan, urls));
  const std::uint64_t work_factor = input.hash_mode == HashMode::Full ? 2 : 1;
  const std::uint64_t total_work = total_work_bytes(pending, plan.files, work_factor);
  const SharedDestinations shared = settle_shared_destinations(fs, input, plan, slots);

  const std::vector<std::optional<stdfs::path>> dest_folders = dest_folders_of(plan);
  std::vector<stdfs::path> needed_folders;
  for (const auto& folder : dest_folders) {
    if (folder) needed_folders.push_back(*folder);
  }
  // A folder of the destination may be another drive's mount point: its
  // volume is held before anything is made on it.
  {
    std::optional<stdfs::path> last;
    for (const stdfs::path& folder : needed_folders) {
      if (last && path_equal(*last, folder)) continue;
      last = folder;
      if (auto held = volumes.hold(folder); !held) {
        return EngineError::create_directory(path_display(folder) + ": " + held.error().text());
      }
    }
  }
  destination.follow_links_standing_now(fs, needed_folders);
  VESK_ASSIGN_OR_RETURN(CreatedDirs created_dirs, prepare_dest_dirs(destination, needed_folders, *io_pool));
  needed_folders = {};
  VESK_TRY(sync_new_folders(volumes, std::vector<stdfs::path>(created_dirs.begin(), created_dirs.end())));
  if (input.journal != nullptr) {
    job::record_created_dirs(*input.journal, std::vector<stdfs::path>(created_dirs.begin(), created_dirs.end()));
  }
  if (input.conflict_mode == ConflictMode::Abort) {
    const auto existing = existing_dests(fs, *io_pool, plan, dest_folders, created_dirs, pending, false);
    if (!existing.empty()) {
      return EngineError::copy_file("Abort: destination file already exists: " + path_display(existing.front()));
    }
    if (shared.abort_on) {
      return EngineError::copy_file("Abort: two source files have the same destination: " +
                                    path_display(*shared.abort_on));
    }
  }
  if (input.journal != nullptr && job::preexisting_needed(*input.journal, SourceKind::Local)) {
    std::vector<stdfs::path> preexisting;
    if (input.conflict_mode != ConflictMode::Overwrite && input.conflict_mode != ConflictMode::Abort) {
      preexisting = existing_dests(fs, *io_pool, plan, dest_folders, created_dirs, pending, true);
    }
    VESK_TRY(job::record_preexisting(*input.journal, SourceKind::Local, std::move(preexisting)));
  }
  io_pool.reset();

  auto style = console::BarStyle::from_template(kOverallBarTemplate, kOverallBarChars);
  const console::ConsoleBar overall = bars.add(style ? *style : console::BarStyle::fallback(), total_work,
                                               "0/" + std::to_string(pending.size()) + " files");
  input.control->work_done.store(0);
  input.control->work_total.store(total_work);

  auto copy_pool = ThreadPool::create(worker_count(input.thread_speed, pending.size()), kCopyWorkerStackBytes);
  if (!copy_pool) copy_pool = ThreadPool::create(1, kCopyWorkerStackBytes);
  if (!copy_pool) return EngineError::copy_file("cannot start a copy worker: " + copy_pool.error().text());

  std::function<bool(const stdfs::path&)> name_taken;
  if (input.conflict_mode == ConflictMode::KeepBoth) {
    name_taken = [taken = shared.taken](const stdfs::path& p) { return taken->contains(p.native()); };
  }
  const CopyPhaseInput phase{
      .services = services,
      .input = input,
      .plan = plan,
      .slots = slots,
      .pending = pending,
      .work_factor = work_factor,
      .bars = bars,
      .overall_bar = overall,
      .console_output = console_output,
      .name_taken = std::move(name_taken),
      .on_status = on_status,
      .committer = committer,
      .volumes = volumes,
      .destination = destination,
  };
  CopyOutcome outcome = run_copy_workers(phase, **copy_pool);
  copy_pool->reset();
  return finish_copy_run(services, volumes, input, plan, slots, std::move(outcome), std::move(urls.results),
                         destination);
}

}  // namespace vesk::copier
