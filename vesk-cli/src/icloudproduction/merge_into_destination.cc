#include <optional>
#include <set>
#include <string>

#include "base/path.h"
#include "fsops/engine_fs.h"
#include "hasher/hash_file.h"
#include "icloudproduction/archive_ops.h"
#include "icloudproduction/file_tree.h"

namespace vesk::icloudproduction {
namespace {

using platform::LinkMode;

constexpr std::size_t kCopyBuffer = 256 * 1024;

// A new temporary file beside `target`: at `planned` (recorded already)
// unless that name is taken, else at a fresh name recorded in `log`.
platform::OsResult<PartialFile> create_planned_partial(platform::FileSystem& fs, const std::filesystem::path& target,
                                                       const std::filesystem::path& planned,
                                                       fsops::TemporaryLog* log) {
  if (!planned.empty()) {
    auto file = fs.open_write(planned, platform::CreateMode::New);
    if (file) return PartialFile{planned, std::move(file).value()};
    if (!file.error().is(OsErrorKind::AlreadyExists)) return file.error();
  }
  return create_partial_file(fs, target, log);
}

// Copies `source` into a new temporary file beside `target` (see
// create_planned_partial), with the source's times, and syncs it. The
// caller publishes it by a rename.
platform::OsResult<std::filesystem::path> copy_to_partial(platform::FileSystem& fs,
                                                          const std::filesystem::path& source,
                                                          const std::filesystem::path& target,
                                                          const std::filesystem::path& planned,
                                                          fsops::TemporaryLog* log) {
  VESK_ASSIGN_OR_RETURN(auto in, fs.open_read(source));
  VESK_ASSIGN_OR_RETURN(PartialFile partial, create_planned_partial(fs, target, planned, log));
  PartialGuard guard(fs, partial.path);
  std::vector<std::byte> buf(kCopyBuffer);
  for (;;) {
    VESK_ASSIGN_OR_RETURN(const std::size_t n, in->read(buf));
    if (n == 0) break;
    VESK_TRY(partial.file->write_all(std::span<const std::byte>(buf.data(), n)));
  }
  // The staged copy is deleted once the merge is durable: the merged name
  // must never hold less than its bytes.
  VESK_TRY(partial.file->sync());
  partial.file.reset();
  (void)fsops::copy_times_by_path(fs, source, partial.path);
  guard.release();
  return partial.path;
}

// The n-th name that keep_both_path tries for `target`: "{stem} (n){ext}".
std::filesystem::path numbered_sibling(const std::filesystem::path& target, std::uint64_t n) {
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  const std::string stem = target.stem().native();
  const std::string extension = target.has_extension() ? target.extension().native() : std::string();
  return parent / (stem + " (" + std::to_string(n) + ")" + extension);
}

class Merge {
 public:
  Merge(platform::FileSystem& fs, const std::filesystem::path& base, const std::filesystem::path& destination,
        std::string_view label, const MergedFileFn& on_merged, fsops::TemporaryLog* temporaries)
      : fs_(fs),
        base_(base),
        destination_(destination),
        label_(label),
        on_merged_(on_merged),
        temporaries_(temporaries) {}

  Result<void, std::string> folder(const std::filesystem::path& folder) {
    auto listed = fs_.list_dir(folder);
    if (!listed) {
      return unexpected("Failed to read dir " + path_display(folder) + ": " + listed.error().text());
    }
    struct Item {
      std::filesystem::path p, relative, target, planned;
      bool is_folder = false;
    };
    std::vector<Item> items;
    std::vector<std::filesystem::path> planned;
    for (const platform::DirEntry& e : *listed) {
      if (!e.info) return unexpected(e.info.error().text());
      Item item;
      item.p = folder / e.name;
      item.relative = item.p.lexically_relative(base_);
      if (item.relative.empty() || *item.relative.begin() == "..") return unexpected("Path error: prefix not found");
      item.target = destination_ / item.relative;
      const auto info = fs_.stat(item.p, LinkMode::Follow);
      item.is_folder = info && info->type == platform::FileType::Directory;
      if (!item.is_folder && temporaries_ != nullptr) {
        item.planned = fsops::random_partial_path(item.target);
        planned.push_back(item.planned);
      }
      items.push_back(std::move(item));
    }
    // The temporaries of a whole folder are recorded with one sync.
    if (!planned.empty()) {
      if (auto r = temporaries_->record(planned); !r) {
        return unexpected("Failed to copy '" + path_display(items.front().relative) + "': " + r.error().text());
      }
    }
    for (const Item& item : items) {
      if (item.is_folder) {
        if (!fs_.stat(item.target, LinkMode::Follow)) gained_.insert(item.target.parent_path());
        if (auto r = create_dir_all(fs_, item.target); !r) {
          return unexpected("Failed to create dir " + path_display(item.target) + ": " + r.error().text());
        }
        VESK_TRY(this->folder(item.p));
        continue;
      }
      VESK_TRY(file(item.p, item.relative, item.target, item.planned));
    }
    return {};
  }

  // Makes the names the merge gave durable, one sync per folder.
  Result<void, std::string> sync_gained() {
    for (const std::filesystem::path& folder : gained_) {
      if (auto r = fs_.sync_path(folder); !r) {
        return unexpected("Failed to sync '" + path_display(folder) + "': " + r.error().text());
      }
    }
    gained_.clear();
    return {};
  }

  std::vector<RenamedFile> take_renamed() { return std::move(renamed_); }

 private:
  enum class Same { Yes, No };

  Result<Same, std::string> same_content(const std::filesystem::path& p, const std::string& relative,
                                         const std::filesystem::path& target) {
    const auto a = fs_.stat(p, LinkMode::Follow);
    const auto b = fs_.stat(target, LinkMode::Follow);
    if (a && b && a->size != b->size) return Same::No;
    auto ha = hash_file(fs_, p, HashAlgorithm::Sha256);
    if (!ha) return unexpected("Hash error on source '" + relative + "': " + engine_error_text(ha.error()));
    auto hb = hash_file(fs_, target, HashAlgorithm::Sha256);
    if (!hb) {
      return unexpected("Hash error on dest '" + path_display(target) + "': " + engine_error_text(hb.error()));
    }
    return *ha == *hb ? Same::Yes : Same::No;
  }

  Result<void, std::string> remove_staged(const std::filesystem::path& p, const std::string& relative) {
    if (auto r = fs_.remove_file(p); !r) {
      return unexpected("Failed to remove staging file '" + relative + "': " + r.error().text());
    }
    return {};
  }

  void merged(const std::filesystem::path& relative_path, const std::filesystem::path& published) {
    gained_.insert(published.parent_path());
    if (on_merged_) on_merged_(relative_path);
  }

  // Publishes `p` (copied to `partial` already, or copied here) under the
  // first free numbered name beside `target`. The numbered names before it
  // are compared with `p` first: one that holds the same bytes is an
  // earlier merge of this file (a rerun processes every file again), and
  // `p` is then left alone as beside an identical target.
  Result<void, std::string> keep_both(const std::filesystem::path& p, const std::filesystem::path& relative_path,
                                      const std::filesystem::path& target,
                                      std::optional<std::filesystem::path> partial,
                                      const std::filesystem::path& planned) {
    const std::string relative = path_display(relative_path);
    std::optional<PartialGuard> guard;
    if (partial) guard.emplace(fs_, *partial);
    for (std::uint64_t n = 1;; ++n) {
      const std::filesystem::path numbered = numbered_sibling(target, n);
      if (const auto info = fs_.stat(numbered, LinkMode::Follow)) {
        if (info->type == platform::FileType::Regular) {
          VESK_ASSIGN_OR_RETURN(const Same same, same_content(p, relative, numbered));
          if (same == Same::Yes) return {};
        }
        continue;
      }
      if (!partial) {
        auto copied = copy_to_partial(fs_, p, target, planned, temporaries_);
        if (!copied) return unexpected("Failed to copy '" + relative + "' to numbered dest: " + copied.error().text());
        partial = std::move(copied).value();
        guard.emplace(fs_, *partial);
      }
      const auto r = fs_.rename(*partial, numbered, platform::RenameMode::NoReplace);
      if (r) {
        guard->release();
        merged(relative_path, numbered);
        VESK_TRY(remove_staged(p, relative));
        renamed_.push_back(RenamedFile{label_ + "/" + relative, path_display(numbered.filename())});
        return {};
      }
      if (!r.error().is(OsErrorKind::AlreadyExists)) {
        return unexpected("Failed to copy '" + relative + "' to numbered dest: " + r.error().text());
      }
      // Another merge took this name meanwhile: compare with its file too.
      --n;
    }
  }

  Result<void, std::string> file(const std::filesystem::path& p, const std::filesystem::path& relative_path,
                                 const std::filesystem::path& target, const std::filesystem::path& planned) {
    const std::string relative = path_display(relative_path);
    if (!fs_.stat(target, LinkMode::Follow)) {
      auto partial = copy_to_partial(fs_, p, target, planned, temporaries_);
      if (!partial) return unexpected("Failed to copy '" + relative + "': " + partial.error().text());
      PartialGuard guard(fs_, *partial);
      const auto r = fs_.rename(*partial, target, platform::RenameMode::NoReplace);
      if (r) {
        guard.release();
        merged(relative_path, target);
        return remove_staged(p, relative);
      }
      if (!r.error().is(OsErrorKind::AlreadyExists)) {
        return unexpected("Failed to copy '" + relative + "': " + r.error().text());
      }
      // Another merge published this name first: the rules for an existing
      // target apply, with the copy already made.
      VESK_ASSIGN_OR_RETURN(const Same same, same_content(p, relative, target));
      if (same == Same::Yes) return {};
      guard.release();
      return keep_both(p, relative_path, target, std::move(*partial), {});
    }
    VESK_ASSIGN_OR_RETURN(const Same same, same_content(p, relative, target));
    if (same == Same::Yes) return {};
    return keep_both(p, relative_path, target, std::nullopt, planned);
  }

  platform::FileSystem& fs_;
  const std::filesystem::path& base_;
  const std::filesystem::path& destination_;
  std::string label_;
  const MergedFileFn& on_merged_;
  fsops::TemporaryLog* temporaries_;
  std::vector<RenamedFile> renamed_;
  std::set<std::filesystem::path, PathLess> gained_;  // folders that gained a name
};

}  // namespace

Result<std::vector<RenamedFile>, std::string> merge_into_destination(platform::FileSystem& fs,
                                                                     const std::filesystem::path& folder,
                                                                     const std::filesystem::path& base,
                                                                     const std::filesystem::path& destination,
                                                                     std::string_view label,
                                                                     const MergedFileFn& on_merged,
                                                                     fsops::TemporaryLog* temporaries) {
  Merge merge(fs, base, destination, label, on_merged, temporaries);
  auto merged = merge.folder(folder);
  // What was published before a failure is made durable as well.
  auto synced = merge.sync_gained();
  VESK_TRY(merged);
  VESK_TRY(synced);
  return merge.take_renamed();
}

}  // namespace vesk::icloudproduction
