#include "copier/held_destination.h"

#include <cerrno>
#include <utility>

namespace vesk::copier {

platform::OsResult<void> sync_folder_of(const HeldPlace& place) {
  const std::filesystem::path parent = place.relative.parent_path();
  return parent.empty() ? place.folder->sync() : place.folder->sync_beneath(parent);
}

platform::OsResult<void> sync_file_and_name_of(const HeldPlace& place) {
  VESK_TRY(place.folder->sync_beneath(place.relative));
  return sync_folder_of(place);
}

std::optional<std::filesystem::path> held_mount_on_the_way(const HeldPlace& place) {
  std::filesystem::path walked;
  for (const std::filesystem::path& part : place.relative) {
    walked /= part;
    auto info = place.folder->stat_beneath(walked);
    if (!info) return std::nullopt;
    if (info->mount_root || info->device != place.folder->info().device) return walked;
  }
  return std::nullopt;
}

HeldDestination::HeldDestination(std::shared_ptr<platform::Folder> root, std::filesystem::path path,
                                 LinksBelow links, platform::FileSystem* fs)
    : root_(std::move(root)), path_(std::move(path)), links_below_(links), fs_(fs) {}

bool HeldDestination::follows_link_at(const std::filesystem::path& path) const {
  const auto below = plain_path_below(path, path_);
  return below && links_.contains(*below);
}

platform::Folder* HeldDestination::followed_folder(const std::filesystem::path& path) const {
  const auto below = plain_path_below(path, path_);
  if (!below) return nullptr;
  const auto it = links_.find(*below);
  return it != links_.end() ? it->second.get() : nullptr;
}

void HeldDestination::follow_links_standing_now(platform::FileSystem& fs,
                                                std::span<const std::filesystem::path> folders) {
  if (links_below_ == LinksBelow::FollowNone) return;
  for (const std::filesystem::path& folder : folders) {
    const std::optional<std::filesystem::path> below = plain_path_below(folder, path_);
    if (!below) continue;
    // Each link met leads on to a folder of its own, where the rest of the
    // way may meet another; each is followed once.
    for (;;) {
      const std::optional<HeldPlace> place = place_of(folder);
      if (!place) break;
      auto link = place->folder->link_beneath(place->relative);
      if (!link || !*link) break;
      auto at = plain_path_below(place->base / **link, path_);
      if (!at || links_.contains(*at)) break;
      auto opened = fs.open_folder(path_ / *at);
      if (!opened) break;
      const bool last = path_equal(*at, *below);
      links_.emplace(std::move(*at), std::move(*opened));
      if (last) break;
    }
  }
}

std::shared_ptr<platform::Folder> HeldDestination::held_folder(const std::filesystem::path& below) const {
  if (below.empty()) return root_;
  if (const auto link = links_.find(below); link != links_.end()) return link->second;
  {
    std::lock_guard lock(mu_);
    if (const auto it = held_.find(below.native()); it != held_.end()) {
      used_.splice(used_.begin(), used_, it->second.used);
      return it->second.folder;
    }
  }
  const std::shared_ptr<platform::Folder> above = held_folder(below.parent_path());
  if (!above) return nullptr;
  // The folder the one above holds under that name, on its drive with
  // nothing mounted there and no link in its place, opened by its path and
  // taken only when that is the same folder: a swap meanwhile is met as
  // the walk from the destination meets it.
  const auto entry = above->stat_beneath(below.filename());
  if (!entry || entry->type != platform::FileType::Directory || entry->mount_root ||
      entry->device != above->info().device) {
    return nullptr;
  }
  auto opened = fs_->open_folder(path_ / below);
  if (!opened || (*opened)->info().device != entry->device || (*opened)->info().inode != entry->inode) return nullptr;
  std::shared_ptr<platform::Folder> folder = std::move(*opened);
  std::lock_guard lock(mu_);
  // Another worker may have held it meanwhile: one handle per folder.
  if (const auto it = held_.find(below.native()); it != held_.end()) return it->second.folder;
  used_.push_front(below.native());
  held_.emplace(below.native(), Held{folder, used_.begin()});
  if (held_.size() > kMaxHeldFolders) {
    // Whoever still uses the folder let go keeps it open until done.
    held_.erase(used_.back());
    used_.pop_back();
  }
  return folder;
}

std::optional<HeldPlace> HeldDestination::place_of(const std::filesystem::path& path) const {
  auto below = plain_path_below(path, path_);
  if (!below) return std::nullopt;
  if (fs_ != nullptr && below->has_parent_path()) {
    if (std::shared_ptr<platform::Folder> folder = held_folder(below->parent_path())) {
      platform::Folder* raw = folder.get();
      return HeldPlace{raw, below->filename(), path_ / below->parent_path(), std::move(folder)};
    }
  }
  HeldPlace place{root_.get(), *below, path_};
  std::size_t deepest = 0;
  for (const auto& [link, folder] : links_) {
    auto rest = plain_path_below(*below, link);
    const std::size_t depth = path_components(link.native()).size();
    if (rest && depth > deepest) {
      deepest = depth;
      place = HeldPlace{folder.get(), std::move(*rest), path_ / link, folder};
    }
  }
  return place;
}

std::optional<EngineError> held_way_blocked(const HeldPlace& place, WrittenThere written) {
  if (auto link = place.folder->link_beneath(place.relative); link && *link) {
    return EngineError::copy_file("a link stands at " + path_display(place.base / **link) +
                                  (written == WrittenThere::ByThisRun ? " since this job wrote there" : "") +
                                  ": nothing is written through it");
  }
  if (auto mount = held_mount_on_the_way(place)) {
    return EngineError::copy_file(path_display(place.base / *mount) +
                                  " is a mount point (another drive, or a folder mounted there): nothing of this "
                                  "job is written into it");
  }
  if (auto info = place.folder->stat_beneath(place.relative);
      info && info->type == platform::FileType::Other) {
    return EngineError::copy_file(path_display(place.base / place.relative) +
                                  " is not a regular file: nothing is written there");
  }
  return std::nullopt;
}

EngineError held_write_error(const HeldPlace& place, const OsError& error, WrittenThere written) {
  if (auto blocked = held_way_blocked(place, written)) return std::move(*blocked);
  return EngineError::copy_file(error.text());
}

}  // namespace vesk::copier
