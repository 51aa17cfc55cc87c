#include "copier/held_destination.h"

#include <cerrno>
#include <utility>
#include <vector>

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
                                 LinksBelow links, platform::FileSystem* fs, std::size_t most_held)
    : root_(std::move(root)), path_(std::move(path)), links_below_(links), fs_(fs), most_held_(most_held) {}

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

namespace {

// Whether two reads of a folder's birth marks can be of one folder: a mark
// read by one and not by the other tells nothing.
bool same_marks(const platform::BirthMarks& a, const platform::BirthMarks& b) {
  if (a.born_ns && b.born_ns && *a.born_ns != *b.born_ns) return false;
  if (a.generation && b.generation && *a.generation != *b.generation) return false;
  return true;
}

EngineError another_folder_at(const std::filesystem::path& path) {
  return EngineError::copy_file("another folder stands at " + path_display(path) +
                                " in place of the one this job found or made there: nothing of this job is "
                                "written into it");
}

// The names of `below` after the first `depth` of them.
std::filesystem::path names_after(const std::filesystem::path& below, std::size_t depth) {
  std::filesystem::path rest;
  std::size_t k = 0;
  for (const std::filesystem::path& part : below) {
    if (k++ >= depth) rest /= part;
  }
  return rest;
}

}  // namespace

Result<std::shared_ptr<platform::Folder>> HeldDestination::take(platform::Folder& above,
                                                                const std::filesystem::path& below) const {
  const std::shared_ptr<platform::Folder> none;
  // The folder the one above holds under that name, on its drive with
  // nothing mounted there and no link in its place, opened by its path and
  // taken only when that is the same folder: a swap meanwhile is met as
  // the walk from the held folder above meets it.
  const auto entry = above.stat_beneath(below.filename());
  if (!entry || entry->type != platform::FileType::Directory || entry->mount_root ||
      entry->device != above.info().device) {
    return none;
  }
  std::optional<Known> known;
  // What the first folder held on a drive told of the marks that drive
  // keeps is not asked again of every folder after it.
  std::optional<platform::BirthMarks> model;
  {
    std::lock_guard lock(mu_);
    if (const auto it = known_.find(below.native()); it != known_.end()) known = it->second;
    if (const auto it = drive_marks_.find(entry->device); it != drive_marks_.end()) model = it->second;
  }
  if (known && (known->device != entry->device || known->inode != entry->inode)) {
    return another_folder_at(path_ / below);
  }
  auto opened = fs_->open_folder(path_ / below);
  if (!opened) return none;
  const platform::FileInfo& info = (*opened)->info();
  const platform::BirthMarks marks = model ? (*opened)->birth_marks_like(*model) : (*opened)->birth_marks();
  if (known) {
    // The folder the run held, deleted and its inode number given to a new
    // one, differs only by these; and what the open found may have been
    // put there since the look.
    if (info.device != known->device || info.inode != known->inode || !same_marks(marks, known->marks)) {
      return another_folder_at(path_ / below);
    }
  } else if (info.device != entry->device || info.inode != entry->inode) {
    return none;
  }
  std::shared_ptr<platform::Folder> folder = std::move(*opened);
  std::lock_guard lock(mu_);
  known_.try_emplace(below.native(), Known{info.device, info.inode, marks});
  drive_marks_.try_emplace(info.device, marks);
  // Another worker may have held it meanwhile: one handle per folder.
  if (const auto it = held_.find(below.native()); it != held_.end()) return it->second.folder;
  used_.push_front(below.native());
  held_.emplace(below.native(), Held{folder, used_.begin()});
  if (held_.size() > most_held_) {
    // Whoever still uses the folder let go keeps it open until done.
    held_.erase(used_.back());
    used_.pop_back();
  }
  return folder;
}

HeldDestination::Reached HeldDestination::reach(const std::filesystem::path& below) const {
  // Up to the deepest folder held already, then down from it one folder at
  // a time: a deep folder costs no more descriptors at once than a shallow
  // one, and no stack.
  std::vector<std::filesystem::path> down;
  Reached reached{nullptr, below, std::nullopt};
  for (;;) {
    if (reached.at.empty()) {
      reached.folder = root_;
      break;
    }
    if (const auto link = links_.find(reached.at); link != links_.end()) {
      reached.folder = link->second;
      break;
    }
    {
      std::lock_guard lock(mu_);
      if (const auto it = held_.find(reached.at.native()); it != held_.end()) {
        used_.splice(used_.begin(), used_, it->second.used);
        reached.folder = it->second.folder;
        break;
      }
    }
    std::filesystem::path above = reached.at.parent_path();
    down.push_back(std::move(reached.at));
    reached.at = std::move(above);
  }
  while (!down.empty()) {
    auto taken = take(*reached.folder, down.back());
    if (!taken) {
      reached.refused = std::move(taken).error();
      return reached;
    }
    if (!*taken) return reached;
    reached.folder = std::move(*taken);
    reached.at = std::move(down.back());
    down.pop_back();
  }
  return reached;
}

Result<std::shared_ptr<platform::Folder>> HeldDestination::held_folder_at(const std::filesystem::path& path) const {
  const std::shared_ptr<platform::Folder> none;
  const auto below = plain_path_below(path, path_);
  if (!below || fs_ == nullptr) return none;
  Reached reached = reach(*below);
  if (reached.refused) return std::move(*reached.refused);
  if (!path_equal(reached.at, *below)) return none;
  return std::move(reached.folder);
}

std::optional<HeldPlace> HeldDestination::place_of(const std::filesystem::path& path) const {
  auto below = plain_path_below(path, path_);
  if (!below) return std::nullopt;
  if (fs_ != nullptr && below->has_parent_path()) {
    Reached reached = reach(below->parent_path());
    if (reached.refused) return HeldPlace{root_.get(), {}, path_, nullptr, std::move(reached.refused)};
    platform::Folder* raw = reached.folder.get();
    return HeldPlace{raw, names_after(*below, path_components(reached.at.native()).size()), path_ / reached.at,
                     std::move(reached.folder)};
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
  if (place.refused) return place.refused;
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
