#include "copier/run_volumes.h"

#include <utility>

#include "copier/held_destination.h"
#include "platform/create_dir_all.h"

namespace vesk::copier {

RunVolume::RunVolume(std::unique_ptr<platform::Volume> volume) : volume_(std::move(volume)) {}

platform::OsResult<void> RunVolume::sync() {
  std::unique_lock lock(mu_);
  const std::uint64_t ask = ++asked_;
  // A sync that began after this ask covers it; one under way may not.
  done_cv_.wait(lock, [&] { return failed_ || done_ >= ask || !syncing_; });
  if (failed_) return *failed_;
  if (done_ >= ask) return {};
  syncing_ = true;
  const std::uint64_t covers = asked_;
  lock.unlock();
  // The flush goes with the sync it follows, so that a batch's one sync
  // stays one flush of the device.
  auto synced = platform::sync_to_storage(*volume_);
  lock.lock();
  syncing_ = false;
  if (synced) {
    done_ = covers;
  } else {
    failed_ = synced.error();
  }
  done_cv_.notify_all();
  return synced;
}

platform::OsResult<RunVolume*> RunVolumes::hold(const std::filesystem::path& path) {
  VESK_ASSIGN_OR_RETURN(const platform::ExistingPath existing, platform::nearest_existing(fs_, path));
  return hold_existing(existing.path, existing.info.device);
}

platform::OsResult<RunVolume*> RunVolumes::of(const std::filesystem::path& path) {
  if (destination_ != nullptr) {
    // Every write below the destination goes from a held folder and stays
    // on its drive.
    // Nothing reached from a held folder lies on another drive (the held
    // walks cross no mount): the folder tells the drive. A link the
    // destination follows leads to its own folder's drive.
    if (auto place = destination_->place_of(path)) return hold_existing(place->base, place->folder->info().device);
  }
  VESK_ASSIGN_OR_RETURN(const platform::FileInfo info, fs_.stat(path, platform::LinkMode::Follow));
  return hold_existing(path, info.device);
}

platform::OsResult<RunVolume*> RunVolumes::hold_existing(const std::filesystem::path& path, std::uint64_t device) {
  {
    std::lock_guard lock(mu_);
    if (const auto it = held_.find(device); it != held_.end()) return it->second.get();
  }
  VESK_ASSIGN_OR_RETURN(auto volume, fs_.open_volume(path));
  // Opened by path: what stands there now may not be what was looked at.
  if (volume->device() != device) return OsError{EXDEV};
  std::lock_guard lock(mu_);
  // Another thread may have held it meanwhile: the first one stays, so that
  // every sync of the volume goes through one handle.
  auto [it, added] = held_.try_emplace(device, nullptr);
  if (added) it->second = std::make_unique<RunVolume>(std::move(volume));
  return it->second.get();
}

platform::OsResult<void> RunVolumes::sync_all() {
  std::vector<RunVolume*> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [device, volume] : held_) all.push_back(volume.get());
  }
  platform::OsResult<void> first;
  for (RunVolume* volume : all) {
    if (auto synced = volume->sync(); !synced && first) first = synced;
  }
  return first;
}

std::filesystem::path containing_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

platform::OsResult<void> sync_folder(platform::FileSystem& fs, const RunVolume& volume,
                                     const std::filesystem::path& folder) {
  if (!volume.per_file()) return {};
  return fs.sync_path(folder);
}

platform::OsResult<void> sync_file_and_name(platform::FileSystem& fs, const RunVolume& volume,
                                            const std::filesystem::path& path) {
  if (!volume.per_file()) return {};
  VESK_TRY(fs.sync_path(path));
  return fs.sync_path(containing_folder(path));
}

}  // namespace vesk::copier
