/*
 * Writes a folder tree into a ZIP archive through ZipWriter. zip_folder creates a partial file
 * beside the archive, fills it with add_folder_to_zip, then finishes and syncs it. Only after that
 * does it rename the file over the target and sync the parent folder. add_folder recurses into
 * subfolders in sorted name order. It gives each folder a "/"-terminated entry and copies each
 * other item in chunks of kCopyBuffer bytes. A set of (device, inode) pairs for the folders on the
 * current path keeps links from looping. The first error ends the walk and is returned as text
 * naming the item.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/utf8.h"
#include "fsops/partial_file.h"
#include "icloudproduction/archive_ops.h"
#include "icloudproduction/file_tree.h"

namespace vesk::icloudproduction {
namespace {

constexpr std::size_t kCopyBuffer = 8192;

std::string quoted_error(const char* what, const std::string& subject, const std::string& detail) {
  return std::string(what) + " '" + subject + "': " + detail;
}

using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// `on_path` holds the folders being added, from the zipped folder down to
// `folder`: a link back to one of them would repeat the walk without end.
Result<void, std::string> add_folder(platform::FileSystem& fs, zip::ZipWriter& writer,
                                     const std::filesystem::path& base, const std::filesystem::path& folder,
                                     std::set<Identity>& on_path) {
  auto listed = fs.list_dir(folder);
  if (!listed) return unexpected(quoted_error("Cannot read dir", path_display(folder), listed.error().text()));
  std::vector<std::string> names;
  for (const platform::DirEntry& e : *listed) {
    // Entries without info are left out of the archive.
    if (e.info) names.push_back(e.name);
  }
  // Sorting by name gives the same entry order on every run, whatever order the listing returns.
  std::sort(names.begin(), names.end());

  std::vector<std::byte> buf(kCopyBuffer);
  for (const std::string& name : names) {
    const std::filesystem::path p = folder / name;
    const std::filesystem::path relative = p.lexically_relative(base);
    // The item must lie under `base`; a relative path that is empty or starts with ".." means it
    // does not, and the whole walk stops.
    if (relative.empty() || *relative.begin() == "..") {
      return unexpected("Strip prefix error: prefix not found");
    }
    std::string entry_name = lossy_utf8(relative.generic_string());
    // Entry names always use "/", also where the system's separator is "\".
    std::replace(entry_name.begin(), entry_name.end(), '\\', '/');

    // Links are followed, so a link to a folder counts as a folder; an item whose stat fails is
    // handled as a file below.
    const auto info = fs.stat(p, platform::LinkMode::Follow);
    if (info && info->type == platform::FileType::Directory) {
      if (!entry_name.ends_with('/')) entry_name += '/';
      if (auto r = writer.add_folder(entry_name); !r) {
        return unexpected(quoted_error("Failed to add directory", entry_name, r.error()));
      }
      // A link to a folder being added gets its folder entry but is not
      // entered again: its content is in the archive already.
      const Identity identity{info->device, info->inode};
      // Only an ancestor blocks recursion: the identity is erased once its subtree is done, so two
      // sibling links to the same folder are both walked.
      if (!on_path.insert(identity).second) continue;
      auto added = add_folder(fs, writer, base, p, on_path);
      on_path.erase(identity);
      VESK_TRY(added);
      continue;
    }
    auto in = fs.open_read(p);
    if (!in) return unexpected(quoted_error("Failed to open", path_display(p), in.error().text()));
    // An unknown size is announced to start_file as 0.
    const std::uint64_t expected = (*in)->size().value_or(0);
    if (auto r = writer.start_file(entry_name, expected); !r) {
      return unexpected(quoted_error("Failed to start file", entry_name, r.error()));
    }
    for (;;) {
      auto n = (*in)->read(buf);
      if (!n) return unexpected("Failed to write '" + entry_name + "' into zip: " + n.error().text());
      // A read of 0 bytes is end of file.
      if (*n == 0) break;
      if (auto w = writer.write(std::span<const std::byte>(buf.data(), *n)); !w) {
        return unexpected("Failed to write '" + entry_name + "' into zip: " + w.error());
      }
    }
  }
  return {};
}

}  // namespace

Result<void, std::string> add_folder_to_zip(platform::FileSystem& fs, zip::ZipWriter& writer,
                                            const std::filesystem::path& base, const std::filesystem::path& folder) {
  std::set<Identity> on_path;
  // The zipped folder itself is on the path from the start, so a link back to it is not entered;
  // if its stat fails the set starts empty.
  if (const auto info = fs.stat(folder, platform::LinkMode::Follow)) on_path.insert({info->device, info->inode});
  return add_folder(fs, writer, base, folder, on_path);
}

Result<void, std::string> zip_folder(platform::FileSystem& fs, const std::filesystem::path& folder,
                                     const std::filesystem::path& archive, Clock& clock,
                                     fsops::TemporaryLog* temporaries) {
  auto partial = create_partial_file(fs, archive, temporaries);
  if (!partial) return unexpected(quoted_error("Failed to create zip", path_display(archive), partial.error().text()));
  PartialGuard guard(fs, partial->path);

  // A single clock reading is used for every entry; dos_from_unix_seconds clamps it to the range
  // DOS fields hold.
  const auto now = clock.wall_now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  zip::ZipWriter writer(*partial->file, zip::dos_from_unix_seconds(seconds));
  // base and folder are the same, so entry names start below the zipped folder, without its own
  // name.
  VESK_TRY(add_folder_to_zip(fs, writer, folder, folder));
  if (auto r = writer.finish(); !r) {
    return unexpected(quoted_error("Failed to finalise zip", path_display(archive), r.error()));
  }
  // The archive is synced before the rename makes it visible under its final name.
  if (auto r = partial->file->sync(); !r) {
    return unexpected(quoted_error("Failed to finalise zip", path_display(archive), r.error().text()));
  }
  // The file is closed before the rename.
  partial->file.reset();
  if (auto r = fs.rename(partial->path, archive, platform::RenameMode::Replace); !r) {
    return unexpected(quoted_error("Failed to finalise zip", path_display(archive), r.error().text()));
  }
  // Released only once the rename has succeeded, so every earlier failure leaves the partial file
  // in the guard's hands.
  guard.release();
  // Syncs the folder that holds the renamed entry; a failure here is reported although the archive
  // already stands at its name.
  if (auto r = fs.sync_path(archive.parent_path()); !r) {
    return unexpected(quoted_error("Failed to finalise zip", path_display(archive), r.error().text()));
  }
  return {};
}

}  // namespace vesk::icloudproduction
