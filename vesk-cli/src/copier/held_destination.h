// HeldDestination: the destination folder a run holds from its start, and
// the one way every write, rename and removal of the run reaches a path
// below it: from the held folder down, never through a link put on the way
// since and never into a mount, so that a destination swapped during the
// run (a link, another folder, a bind mount in its place) is written
// nowhere. A first run keeps following the links that stood below the
// destination when it began (the folders they led to are held too); a
// resume follows none. Each folder below the destination is opened once,
// from the held folder above it, and held while the run uses it (a bounded
// set, the least recently used let go first): a file costs the same few
// system calls whatever its depth, and a folder swapped after the run
// opened it still gets the run's files in the folder it held. The run
// remembers every folder it has held (its device, inode, and birth time or
// generation where the drive keeps them): one let go and needed again is
// taken again only when it is that folder, and another folder put at its
// name gets nothing of the run's. Built on the run's thread before its
// workers start; then thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "base/engine_error.h"
#include "base/path.h"
#include "base/result.h"
#include "platform/file_system.h"

namespace vesk::copier {

// Where one path below the destination is reached: the held folder and the
// names below it, with the path of that folder for messages.
struct HeldPlace {
  platform::Folder* folder = nullptr;
  std::filesystem::path relative;
  std::filesystem::path base;
  // Keeps `folder` open while the place is used, when it is one of the
  // folders the destination holds for a while.
  std::shared_ptr<platform::Folder> keep{};
  // Set when another folder stands in place of one on the way that the run
  // held: the failure that names it. Nothing is reached then: `folder` is
  // the destination with no names below it, so that whatever is done at
  // the place fails (EINVAL).
  std::optional<EngineError> refused{};
};

// Whether a run follows the links that stand below its destination when it
// begins: a first run does, as it follows one the user named as the
// destination itself; a resume does not, since the job wrote there before.
enum class LinksBelow : std::uint8_t { FollowStandingNow, FollowNone };

class HeldDestination {
 public:
  // How many folders below the destination are held open at most, unless
  // the run says otherwise.
  static constexpr std::size_t kMaxHeldFolders = 256;

  // `root` is the destination folder held open, `path` the path it was
  // opened at. With `fs`, the folders below it are held as they are
  // reached (see above), `most_held` of them at most at a time (a run sizes
  // it by its limit on open files: folders_a_run_may_hold); without, every
  // place is reached from `root` or a followed link's folder.
  HeldDestination(std::shared_ptr<platform::Folder> root, std::filesystem::path path,
                  LinksBelow links = LinksBelow::FollowStandingNow, platform::FileSystem* fs = nullptr,
                  std::size_t most_held = kMaxHeldFolders);

  const std::filesystem::path& path() const { return path_; }
  // The destination folder itself.
  platform::Folder& root() const { return *root_; }
  LinksBelow links() const { return links_below_; }

  // Whether the link at `path` (below the destination) is followed.
  bool follows_link_at(const std::filesystem::path& path) const;
  // The folder the followed link at `path` led to when the run began, held
  // since; null when no link at `path` is followed.
  platform::Folder* followed_folder(const std::filesystem::path& path) const;

  // With FollowStandingNow, before anything is written: the links that stand now
  // on the way from the destination to `folders` (paths below it) are
  // followed from now on, each to the folder it leads to now, held open.
  // A link put anywhere below the destination later is never followed. A
  // link that cannot be opened is not followed (what lies below it fails
  // then as any link does).
  void follow_links_standing_now(platform::FileSystem& fs, std::span<const std::filesystem::path> folders);

  // Where `path` is reached from, or none when it does not lie strictly
  // below the destination (compared by names, as plain_path_below does):
  // the held folder that holds its last name, where that folder can be
  // held; else the deepest folder held on the way (the destination, a
  // followed link's folder or one below them), and the names from there
  // (an operation there then fails by what stands on the way). A place
  // whose way meets another folder in place of one the run held is
  // refused (HeldPlace::refused).
  std::optional<HeldPlace> place_of(const std::filesystem::path& path) const;

  // The folder at `path` (strictly below the destination) itself, held as
  // place_of holds folders, for what is done to the folder through its own
  // handle (its times); the followed link's folder for a link the run
  // follows. Null when `path` does not lie below the destination or no
  // folder of the drive can be held there (nothing, a link, a mount, or a
  // folder that cannot be opened). Errors: CopyFile naming the folder
  // another stands in place of (see HeldPlace::refused).
  Result<std::shared_ptr<platform::Folder>> held_folder_at(const std::filesystem::path& path) const;

 private:
  struct Held {
    std::shared_ptr<platform::Folder> folder;
    std::list<std::string>::iterator used;
  };
  // What the run knows of a folder it held, to tell it from another.
  struct Known {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    platform::BirthMarks marks;
  };
  // How far the way to a folder was held: the deepest folder held on it
  // and its names below the destination, or the failure that refuses it.
  struct Reached {
    std::shared_ptr<platform::Folder> folder;
    std::filesystem::path at;
    std::optional<EngineError> refused;
  };

  // The folder at `below` (names below the destination; empty for the
  // destination), held: the one held already, or opened now from the
  // deepest one held above it, each folder between opened and held in
  // turn. Where one on the way cannot be held (not a folder of the drive,
  // a link, a mount, swapped while it was opened, or not to be opened),
  // the deepest held above it. Refused where another folder stands in
  // place of one the run held.
  Reached reach(const std::filesystem::path& below) const;

  // The folder at `below`, just below the held folder `above`, opened and
  // held; null where it cannot be held (as reach says). Errors: CopyFile
  // when it is another folder than the one the run held there.
  Result<std::shared_ptr<platform::Folder>> take(platform::Folder& above, const std::filesystem::path& below) const;

  std::shared_ptr<platform::Folder> root_;
  std::filesystem::path path_;
  LinksBelow links_below_;
  platform::FileSystem* fs_;
  std::size_t most_held_;
  // The links followed, by their names below the destination, each with
  // the folder it led to at the start.
  std::map<std::filesystem::path, std::shared_ptr<platform::Folder>, PathLess> links_;
  mutable std::mutex mu_;
  // The folders held, by their names below the destination, and those
  // names from the most recently used on.
  mutable std::unordered_map<std::string, Held> held_;
  mutable std::list<std::string> used_;
  // Every folder held since the run began, by its names below the
  // destination.
  mutable std::unordered_map<std::string, Known> known_;
  // The marks of the first folder held on each drive, by its device: the
  // kinds of mark the drive keeps.
  mutable std::unordered_map<std::uint64_t, platform::BirthMarks> drive_marks_;
};

// Whether this job is known to have written the file at a place already
// (in this run): only then can a link found on the way to it be said to
// stand there since. A place the journal names may have been reached
// through a link that stood there before the job, and a first run meets
// links that stood there before it.
enum class WrittenThere : std::uint8_t { NotKnown, ByThisRun };

// The failure of a write, rename or removal at `place` that the held folder
// refused with `error`, named by what stands on the way now: "a link
// stands at {path}: nothing is written through it", or with ByThisRun "a
// link stands at {path} since this job wrote there: nothing is written
// through it"; "{path} is a mount point (another drive, or a folder
// mounted there): nothing of this job is written into it"; "{path} is not
// a regular file: nothing is written there" for a FIFO, socket or device
// node at the last name; else CopyFile with the system's text.
EngineError held_write_error(const HeldPlace& place, const OsError& error,
                             WrittenThere written = WrittenThere::NotKnown);

// Forces to stable storage the names of the folder that holds the last name
// of `place`, reached from the held folder. Errors: the system's.
platform::OsResult<void> sync_folder_of(const HeldPlace& place);

// Forces the file at `place`, data and metadata, and then its name to
// stable storage, from the held folder. Errors: the system's.
platform::OsResult<void> sync_file_and_name_of(const HeldPlace& place);

// The first folder on the way to `place` (its last name included) that
// something is mounted on, or that lies on another device than the held
// folder: its path below the held folder; none when there is none.
std::optional<std::filesystem::path> held_mount_on_the_way(const HeldPlace& place);

// What stands on the way to `place` that the held folder never writes
// through: another folder in place of one the run held (the place's
// refusal), a link or a mount on the way, or something other than a
// regular file, a folder or a link at its last name; the failure that
// names it (as held_write_error names it), or none.
std::optional<EngineError> held_way_blocked(const HeldPlace& place, WrittenThere written = WrittenThere::NotKnown);

}  // namespace vesk::copier
