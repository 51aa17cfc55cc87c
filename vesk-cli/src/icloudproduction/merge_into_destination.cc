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

// Copies `source` into a new temporary file beside `target` (recorded in
// `log` first), with the source's times, and syncs it. The caller
// publishes it by a rename.
platform::OsResult<std::filesystem::path> copy_to_partial(platform::FileSystem& fs,
                                                          const std::filesystem::path& source,
                                                          const std::filesystem::path& target,
                                                          fsops::TemporaryLog* log) {
  VESK_ASSIGN_OR_RETURN(auto in, fs.open_read(source));
  VESK_ASSIGN_OR_RETURN(PartialFile partial, create_partial_file(fs, target, log));
  PartialGuard guard(fs, partial.path);
  std::vector<std::byte> buf(kCopyBuffer);
  for (;;) {
    VESK_ASSIGN_OR_RETURN(const std::size_t n, in->read(buf));
    if (n == 0) break;
    VESK_TRY(partial.file->write_all(std::span<const std::byte>(buf.data(), n)));
  }
  // The merged name must never hold less than its bytes.
  VESK_TRY(partial.file->sync());
  partial.file.reset();
  (void)fsops::copy_times_by_path(fs, source, partial.path);
  guard.release();
  return partial.path;
}

std::string mounted_text(const std::filesystem::path& p) {
  return path_display(p) + " is a mount point (another drive, or a folder mounted there): nothing of it is merged "
                           "into the destination";
}

class Merge {
 public:
  Merge(platform::FileSystem& fs, const std::filesystem::path& base, const std::filesystem::path& destination,
        std::string_view label, const MergedFileFn& on_merged, fsops::TemporaryLog* temporaries,
        std::uint64_t device)
      : fs_(fs),
        device_(device),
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
    for (const platform::DirEntry& e : *listed) {
      if (!e.info) return unexpected(e.info.error().text());
      const std::filesystem::path p = folder / e.name;
      // Something mounted in the staging folder (another drive, or a folder
      // bound there from anywhere) holds nothing the production wrote.
      if (e.info->mount_root || e.info->device != device_) return unexpected(mounted_text(p));
      const std::filesystem::path relative = p.lexically_relative(base_);
      if (relative.empty() || *relative.begin() == "..") return unexpected("Path error: prefix not found");
      const std::filesystem::path target = destination_ / relative;
      const auto info = fs_.stat(p, LinkMode::Follow);
      if (info && info->type == platform::FileType::Directory) {
        if (!fs_.stat(target, LinkMode::Follow)) gained_.insert(target.parent_path());
        if (auto r = create_dir_all(fs_, target); !r) {
          return unexpected("Failed to create dir " + path_display(target) + ": " + r.error().text());
        }
        VESK_TRY(this->folder(p));
        continue;
      }
      VESK_TRY(file(p, relative, target));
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
  enum class Published { Yes, NameTaken };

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

  // Moves the staged file `p` to `dest` unless a file holds that name
  // (NameTaken). The staging folder is on the destination's volume, and
  // its files are durable already, so a rename that never replaces does
  // it; where no rename can (another volume mounted below the
  // destination), a synced copy under a recorded temporary name is
  // published by such a rename and `p` is deleted. `failure` begins the
  // error text.
  Result<Published, std::string> publish(const std::filesystem::path& p, const std::string& relative,
                                         const std::filesystem::path& dest, const std::string& failure) {
    const auto moved = fs_.rename(p, dest, platform::RenameMode::NoReplace);
    if (moved) return Published::Yes;
    if (moved.error().is(OsErrorKind::AlreadyExists)) return Published::NameTaken;
    auto partial = copy_to_partial(fs_, p, dest, temporaries_);
    if (!partial) return unexpected(failure + partial.error().text());
    PartialGuard guard(fs_, *partial);
    const auto r = fs_.rename(*partial, dest, platform::RenameMode::NoReplace);
    if (!r) {
      if (r.error().is(OsErrorKind::AlreadyExists)) return Published::NameTaken;
      return unexpected(failure + r.error().text());
    }
    guard.release();
    if (auto removed = fs_.remove_file(p); !removed) {
      return unexpected("Failed to remove staging file '" + relative + "': " + removed.error().text());
    }
    return Published::Yes;
  }

  void merged(const std::filesystem::path& relative_path, const std::filesystem::path& published) {
    gained_.insert(published.parent_path());
    if (on_merged_) on_merged_(relative_path);
  }

  // Publishes `p` under the first free numbered name beside `target`. The
  // numbered names before it are compared with `p` first: one that holds
  // the same bytes is an earlier merge of this file (a rerun processes
  // every file again), and `p` is then left alone as beside an identical
  // target.
  Result<void, std::string> keep_both(const std::filesystem::path& p, const std::filesystem::path& relative_path,
                                      const std::filesystem::path& target) {
    const std::string relative = path_display(relative_path);
    for (std::uint64_t n = 1;; ++n) {
      const std::filesystem::path numbered = fsops::numbered_path(target, n);
      if (const auto info = fs_.stat(numbered, LinkMode::Follow)) {
        if (info->type == platform::FileType::Regular) {
          VESK_ASSIGN_OR_RETURN(const Same same, same_content(p, relative, numbered));
          if (same == Same::Yes) return {};
        }
        continue;
      }
      VESK_ASSIGN_OR_RETURN(const Published published,
                            publish(p, relative, numbered, "Failed to copy '" + relative + "' to numbered dest: "));
      if (published == Published::Yes) {
        merged(relative_path, numbered);
        renamed_.push_back(RenamedFile{label_ + "/" + relative, path_display(numbered.filename())});
        return {};
      }
      // Another merge took this name meanwhile: compare with its file too.
      --n;
    }
  }

  Result<void, std::string> file(const std::filesystem::path& p, const std::filesystem::path& relative_path,
                                 const std::filesystem::path& target) {
    const std::string relative = path_display(relative_path);
    if (!fs_.stat(target, LinkMode::Follow)) {
      VESK_ASSIGN_OR_RETURN(const Published published,
                            publish(p, relative, target, "Failed to copy '" + relative + "': "));
      if (published == Published::Yes) {
        merged(relative_path, target);
        return {};
      }
      // Another merge published this name first: the rules for an existing
      // target apply.
    }
    VESK_ASSIGN_OR_RETURN(const Same same, same_content(p, relative, target));
    if (same == Same::Yes) return {};
    return keep_both(p, relative_path, target);
  }

  platform::FileSystem& fs_;
  std::uint64_t device_;  // the staging folder's drive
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
  const auto held = fs.stat(folder, LinkMode::Follow);
  if (!held) return unexpected("Failed to read dir " + path_display(folder) + ": " + held.error().text());
  if (held->mount_root) return unexpected(mounted_text(folder));
  Merge merge(fs, base, destination, label, on_merged, temporaries, held->device);
  auto merged = merge.folder(folder);
  // What was published before a failure is made durable as well.
  auto synced = merge.sync_gained();
  VESK_TRY(merged);
  VESK_TRY(synced);
  return merge.take_renamed();
}

}  // namespace vesk::icloudproduction
