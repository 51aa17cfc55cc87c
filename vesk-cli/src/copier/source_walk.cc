#include "copier/source_walk.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/path.h"
#include "base/utf8.h"

namespace vesk::copier {
namespace {

using platform::FileInfo;
using platform::FileType;
using platform::LinkMode;

struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Folder;

// One listed entry, kept in listing order: a file, or a folder to walk.
struct Entry {
  std::optional<WalkFile> file;
  std::unique_ptr<Folder> folder;
};

// One folder of the tree. Its task alone writes `entries`, and finishes that
// before its subfolders' tasks are queued, so the tree needs no lock; the
// batch's wait makes it visible to the thread that assembles the result.
struct Folder {
  std::filesystem::path path;
  std::uint32_t index = 0;  // 0 for the walked folder, k for subfolders[k - 1]
  std::optional<Identity> identity;
  const Folder* parent = nullptr;
  std::vector<Entry> entries;
};

bool repeats_ancestor(const Folder& folder) {
  if (!folder.identity) return false;
  for (const Folder* a = folder.parent; a != nullptr; a = a->parent) {
    if (a->identity == folder.identity) return true;
  }
  return false;
}

bool is_apple_double(std::string_view name) { return name.starts_with("._") && is_valid_utf8(name); }

WalkFileKind kind_of(const FileInfo& info) {
  return info.type == FileType::Other ? WalkFileKind::Special : WalkFileKind::Regular;
}

class Walk {
 public:
  Walk(platform::FileSystem& fs, ThreadPool& pool) : fs_(fs), batch_(pool) {}

  void submit(Folder* folder) {
    batch_.submit([this, folder] { list(folder); });
  }

  Result<void> wait() {
    auto done = batch_.wait();
    if (!done) return EngineError::directory_not_readable(std::move(done).error());
    std::lock_guard lock(mu_);
    if (error_) return EngineError::directory_not_readable(error_->text());
    return {};
  }

 private:
  void list(Folder* folder) {
    if (failed_.load(std::memory_order_relaxed)) return;
    auto listing = fs_.list_dir(folder->path);
    if (!listing) {
      fail(listing.error());
      return;
    }
    folder->entries.reserve(listing->size());
    std::vector<Folder*> to_walk;
    for (platform::DirEntry& e : *listing) {
      std::optional<FileInfo> info;
      if (e.info) info = *e.info;
      const bool link = info && info->type == FileType::Symlink;
      // A link is classified and sized by its target; a broken one is a file.
      if (link) {
        auto target = fs_.stat(folder->path / e.name, LinkMode::Follow);
        info = target ? std::optional<FileInfo>(*target) : std::nullopt;
      }
      if (info && info->type == FileType::Directory) {
        auto child = std::make_unique<Folder>();
        child->path = folder->path / e.name;
        child->identity = Identity{info->device, info->inode};
        child->parent = folder;
        if (!repeats_ancestor(*child)) to_walk.push_back(child.get());
        folder->entries.push_back(Entry{std::nullopt, std::move(child)});
        continue;
      }
      if (is_apple_double(e.name)) continue;
      WalkFile file{0, std::move(e.name), info ? info->size : 0, info ? kind_of(*info) : WalkFileKind::Regular, link};
      folder->entries.push_back(Entry{std::move(file), nullptr});
    }
    for (Folder* child : to_walk) submit(child);
  }

  void fail(const OsError& error) {
    failed_.store(true, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    if (!error_) error_ = error;
  }

  platform::FileSystem& fs_;
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  std::optional<OsError> error_;  // the first listing failure
  TaskBatch batch_;               // last: waits for the tasks before the rest goes
};

// Flattens the tree depth first in listing order: a folder entry gives its
// path, then everything inside it, before the next entry of its parent.
WalkResult assemble(Folder& root) {
  WalkResult out;
  std::vector<std::pair<Folder*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    Folder* folder = stack.back().first;
    const std::size_t i = stack.back().second;
    if (i == folder->entries.size()) {
      stack.pop_back();
      continue;
    }
    ++stack.back().second;
    Entry& e = folder->entries[i];
    if (e.folder) {
      // The tree's own paths go with it: the result keeps the only copy.
      out.subfolders.push_back(std::move(e.folder->path));
      e.folder->index = static_cast<std::uint32_t>(out.subfolders.size());
      stack.emplace_back(e.folder.get(), 0);
    } else {
      e.file->folder = folder->index;
      out.files.push_back(std::move(*e.file));
    }
  }
  return out;
}

}  // namespace

std::string walk_file_path(const std::filesystem::path& walked, const WalkResult& result, const WalkFile& file) {
  const std::filesystem::path& folder = file.folder == 0 ? walked : result.subfolders[file.folder - 1];
  return path_join(folder.native(), file.name);
}

Result<WalkResult> walk_source_dir(platform::FileSystem& fs, ThreadPool& pool, const std::filesystem::path& folder) {
  Folder root;
  root.path = folder;
  // Without the root's identity a link back to it is still caught one level
  // further down, when the folder it leads to is met a second time.
  if (auto info = fs.stat(folder, LinkMode::Follow)) root.identity = Identity{info->device, info->inode};
  {
    Walk walk(fs, pool);
    walk.submit(&root);
    VESK_TRY(walk.wait());
  }
  return assemble(root);
}

}  // namespace vesk::copier
