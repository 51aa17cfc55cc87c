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
// opened it still gets the run's files in the folder it held. Built on the
// run's thread before its workers start; then thread safe.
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
};

// Whether a run follows the links that stand below its destination when it
// begins: a first run does, as it follows one the user named as the
// destination itself; a resume does not, since the job wrote there before.
enum class LinksBelow : std::uint8_t { FollowStandingNow, FollowNone };

class HeldDestination {
 public:
  // How many folders below the destination are held open at most.
  static constexpr std::size_t kMaxHeldFolders = 256;

  // `root` is the destination folder held open, `path` the path it was
  // opened at. With `fs`, the folders below it are held as they are
  // reached (see above); without, every place is reached from `root` or a
  // followed link's folder.
  HeldDestination(std::shared_ptr<platform::Folder> root, std::filesystem::path path,
                  LinksBelow links = LinksBelow::FollowStandingNow, platform::FileSystem* fs = nullptr);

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
  // held; else the destination or a followed link's folder, and the names
  // from there (an operation there then fails by what stands on the way).
  std::optional<HeldPlace> place_of(const std::filesystem::path& path) const;

 private:
  struct Held {
    std::shared_ptr<platform::Folder> folder;
    std::list<std::string>::iterator used;
  };

  // The folder at `below` (names below the destination; empty for the
  // destination), held: the one held already, or opened now from the one
  // above it. Null where none can be held: not a folder of the drive, a
  // link, a mount, or swapped while it was opened.
  std::shared_ptr<platform::Folder> held_folder(const std::filesystem::path& below) const;

  std::shared_ptr<platform::Folder> root_;
  std::filesystem::path path_;
  LinksBelow links_below_;
  platform::FileSystem* fs_;
  // The links followed, by their names below the destination, each with
  // the folder it led to at the start.
  std::map<std::filesystem::path, std::shared_ptr<platform::Folder>, PathLess> links_;
  mutable std::mutex mu_;
  // The folders held, by their names below the destination, and those
  // names from the most recently used on.
  mutable std::unordered_map<std::string, Held> held_;
  mutable std::list<std::string> used_;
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
// through: a link or a mount on the way, or something other than a regular
// file, a folder or a link at its last name; the failure that names it (as
// held_write_error names it), or none.
std::optional<EngineError> held_way_blocked(const HeldPlace& place, WrittenThere written = WrittenThere::NotKnown);

}  // namespace vesk::copier
