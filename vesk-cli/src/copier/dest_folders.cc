#include "copier/dest_folders.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace vesk::copier {
namespace {

using platform::FileType;
using platform::LinkMode;

// The parent of `path`, or nullopt when it has none (empty, or a root).
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty() || path_equal(parent, path)) return std::nullopt;
  return parent;
}

// Whether the folder `dir` at `place` is there to hold files: a folder, or
// a link to one that the destination follows.
bool is_folder(const HeldDestination& held, const HeldPlace& place, const std::filesystem::path& dir) {
  auto info = place.folder->stat_beneath(place.relative);
  if (!info) return false;
  return info->type == FileType::Directory || (info->type == FileType::Symlink && held.follows_link_at(dir));
}

struct ChunkOutcome {
  std::vector<std::filesystem::path> created;
  std::optional<std::string> error;
};

void create_chunk(const HeldDestination& held, std::span<const std::filesystem::path> dirs, ChunkOutcome& out) {
  for (const std::filesystem::path& dir : dirs) {
    const std::optional<HeldPlace> place = held.place_of(dir);
    if (!place) continue;
    // Another folder in place of one above: the files below fail each,
    // naming it.
    if (place->refused) continue;
    auto made = place->folder->create_dir_beneath(place->relative);
    if (made) {
      out.created.push_back(dir);
      // Held now, the folder made is known to the run from the start: one
      // put at its name before its first file comes gets none.
      (void)held.held_folder_at(dir);
      continue;
    }
    // Another chunk, an earlier run or the user may have made it: only
    // something that is not a folder in its place is a failure.
    if (made.error().is(OsErrorKind::AlreadyExists) && is_folder(held, *place, dir)) {
      (void)held.held_folder_at(dir);
      continue;
    }
    // A mount, or in a resume a link, on the way or at the folder's own
    // name: the files below it fail each, naming it.
    if (held_mount_on_the_way(*place)) continue;
    if (held.links() == LinksBelow::FollowNone) {
      if (auto link = place->folder->link_beneath(place->relative); link && *link) continue;
    }
    out.error = path_display(dir) + ": " + made.error().text();
    return;
  }
}

bool dest_exists(platform::FileSystem& fs,
                 const std::function<std::optional<std::filesystem::path>(std::size_t)>& dest_of, std::size_t i) {
  const auto dest = dest_of(i);
  // A link at the name stands there whether it leads anywhere or not.
  return dest && fs.stat(*dest, LinkMode::NoFollow).has_value();
}

}  // namespace

std::size_t path_depth(const std::filesystem::path& path) { return path_components(path.native()).size(); }

Result<CreatedDirs> prepare_dest_dirs(const HeldDestination& held, std::span<const std::filesystem::path> folders,
                                      ThreadPool& pool) {
  const std::filesystem::path& destination = held.path();
  CreatedDirs gathered;
  for (const std::filesystem::path& folder : folders) {
    std::optional<std::filesystem::path> dir = folder;
    while (dir && !path_equal(*dir, destination) && !gathered.contains(*dir)) {
      std::optional<std::filesystem::path> parent = parent_of(*dir);
      gathered.insert(std::move(*dir));
      dir = std::move(parent);
    }
  }

  std::vector<std::pair<std::size_t, std::filesystem::path>> by_depth;
  by_depth.reserve(gathered.size());
  for (const std::filesystem::path& dir : gathered) by_depth.emplace_back(path_depth(dir), dir);
  std::stable_sort(by_depth.begin(), by_depth.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::filesystem::path> ordered;
  ordered.reserve(by_depth.size());
  for (auto& entry : by_depth) ordered.push_back(std::move(entry.second));

  CreatedDirs created;
  std::size_t begin = 0;
  while (begin < ordered.size()) {
    std::size_t end = begin + 1;
    while (end < ordered.size() && by_depth[end].first == by_depth[begin].first) ++end;
    const std::size_t width = end - begin;
    const std::size_t chunk = (width + 3) / 4;
    std::vector<ChunkOutcome> outcomes((width + chunk - 1) / chunk);
    {
      TaskBatch batch(pool);
      for (std::size_t c = 0; c < outcomes.size(); ++c) {
        const std::size_t first = begin + c * chunk;
        const std::span<const std::filesystem::path> dirs(ordered.data() + first, std::min(chunk, end - first));
        ChunkOutcome* out = &outcomes[c];
        batch.submit([&held, dirs, out] { create_chunk(held, dirs, *out); });
      }
      auto done = batch.wait();
      if (!done) return EngineError::create_directory(std::move(done).error());
    }
    for (ChunkOutcome& out : outcomes) {
      if (out.error) return EngineError::create_directory(std::move(*out.error));
    }
    for (ChunkOutcome& out : outcomes) {
      for (std::filesystem::path& dir : out.created) created.insert(std::move(dir));
    }
    begin = end;
  }
  return created;
}

std::vector<std::filesystem::path> find_existing_dests(
    platform::FileSystem& fs, ThreadPool& pool, std::size_t count,
    const std::function<std::optional<std::filesystem::path>(std::size_t)>& dest_of) {
  std::vector<char> exists(count, 0);
  if (count != 0) {
    const std::size_t chunks = std::min(count, pool.size() * 4);
    const std::size_t per_chunk = (count + chunks - 1) / chunks;
    TaskBatch batch(pool);
    for (std::size_t first = 0; first < count; first += per_chunk) {
      const std::size_t last = std::min(first + per_chunk, count);
      batch.submit([&, first, last] {
        for (std::size_t i = first; i < last; ++i) exists[i] = dest_exists(fs, dest_of, i);
      });
    }
    // A task that broke off would hide existing files from the conflict
    // check and from the preexisting record, so the answer is then made
    // again on this thread.
    if (!batch.wait()) {
      for (std::size_t i = 0; i < count; ++i) exists[i] = dest_exists(fs, dest_of, i);
    }
  }
  std::vector<std::filesystem::path> found;
  for (std::size_t i = 0; i < count; ++i) {
    if (exists[i]) found.push_back(*dest_of(i));
  }
  return found;
}

std::vector<std::filesystem::path> sort_dirs_deepest_first(std::vector<std::filesystem::path> dirs) {
  std::vector<std::pair<std::size_t, std::size_t>> keys;  // (depth, index)
  keys.reserve(dirs.size());
  for (std::size_t i = 0; i < dirs.size(); ++i) keys.emplace_back(path_depth(dirs[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::filesystem::path> sorted;
  sorted.reserve(dirs.size());
  for (const auto& key : keys) sorted.push_back(std::move(dirs[key.second]));
  return sorted;
}

}  // namespace vesk::copier
