// RunVolumes: the volumes a run writes to, each held open from before the
// run's first write there until the run ends, and found again by device
// number: the destination's, and any other a run's writes reach (a drive
// that a link standing below the destination when a first run began leads
// to). A volume's sync goes through the handle held since
// then, one sync at a time, so that no writeback error of the run's own
// writes can be missed or shared out between two syncs; once one has
// failed, every later sync of that volume fails too, since what it lost must
// not be claimed by whoever syncs next. Where a volume's sync does not reach
// the storage (VolumeReach::PerFile), each file and each folder that gained
// a name is synced itself (sync_written_file, sync_folder), by the worker
// that wrote it. Thread safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/os_error.h"
#include "platform/file_system.h"

namespace vesk::copier {

class HeldDestination;

class RunVolume {
 public:
  explicit RunVolume(std::unique_ptr<platform::Volume> volume);

  std::uint64_t device() const { return volume_->device(); }
  platform::VolumeReach reach() const { return volume_->reach(); }
  bool per_file() const { return reach() == platform::VolumeReach::PerFile; }
  platform::VolumeRenames renames() const { return volume_->renames(); }

  // Syncs the whole volume through the held handle (see the top), followed
  // by one flush of its device where the sync sends none (WholeUnflushed):
  // covers every write that returned before the call. Callers that ask
  // while a sync is under way share the next one, flush included. Once one
  // has failed, answers that failure without syncing again.
  platform::OsResult<void> sync();

 private:
  std::unique_ptr<platform::Volume> volume_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::uint64_t asked_ = 0;        // syncs asked for; guarded by mu_
  std::uint64_t done_ = 0;         // asks covered by a finished sync; guarded by mu_
  bool syncing_ = false;           // guarded by mu_
  std::optional<OsError> failed_;  // guarded by mu_
};

class RunVolumes {
 public:
  explicit RunVolumes(platform::FileSystem& fs) : fs_(fs) {}
  RunVolumes(const RunVolumes&) = delete;
  RunVolumes& operator=(const RunVolumes&) = delete;

  // Holds the volume of `path`, or, where `path` does not exist yet, of the
  // nearest existing folder above it (where creating it writes), unless it
  // is held already. Call before the first write there. Errors: the
  // system's, when neither `path` nor a folder above it can be opened.
  platform::OsResult<RunVolume*> hold(const std::filesystem::path& path);

  // The held volume of the existing file or folder `path` (links followed),
  // held now when it was not (a volume mounted while the run went on). A
  // path below the destination given to write_from is on the volume of the
  // held folder its way goes from, whatever the path leads to now.
  // Errors: the system's, when `path` cannot be looked at or opened; EXDEV
  // when a volume opened by path now is not the held folder's.
  platform::OsResult<RunVolume*> of(const std::filesystem::path& path);

  // The run writes below `destination` from the folders it holds (see
  // held_destination.h): of() answers by them from now on. `destination`
  // must outlive this object's use of it.
  void write_from(const HeldDestination& destination) { destination_ = &destination; }

  // Syncs every volume held. The first failure, after trying them all.
  platform::OsResult<void> sync_all();

  platform::FileSystem& fs() { return fs_; }

 private:
  platform::OsResult<RunVolume*> hold_existing(const std::filesystem::path& path, std::uint64_t device);

  platform::FileSystem& fs_;
  const HeldDestination* destination_ = nullptr;
  std::mutex mu_;
  std::map<std::uint64_t, std::unique_ptr<RunVolume>> held_;  // by device; guarded by mu_
};

// The folder that holds `path` ("." for a bare name).
std::filesystem::path containing_folder(const std::filesystem::path& path);

// For a volume synced file by file: forces the folder `folder` (its names)
// to stable storage. Nothing to do on other volumes. Errors: the system's.
platform::OsResult<void> sync_folder(platform::FileSystem& fs, const RunVolume& volume,
                                     const std::filesystem::path& folder);

// For a volume synced file by file: forces the file at `path` (its data and
// metadata) and its name in its folder to stable storage, for a file this
// run did not write itself (a destination found verified, a file renamed
// into place). Nothing to do on other volumes. Errors: the system's.
platform::OsResult<void> sync_file_and_name(platform::FileSystem& fs, const RunVolume& volume,
                                            const std::filesystem::path& path);

}  // namespace vesk::copier
