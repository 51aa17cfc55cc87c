/*
 * Removes a file or folder tree recursively, checking types without following links, so a link to
 * a folder is removed as a file. It skips subfolders on another device or marked as mount roots,
 * goes on past failures and returns the first error.
 */
#include "icloudproduction/file_tree.h"

#include <cerrno>

namespace vesk::icloudproduction {
namespace {

using platform::FileType;
using platform::LinkMode;
using platform::OsResult;

}  // namespace

OsResult<void> remove_tree(platform::FileSystem& fs, const std::filesystem::path& path) {
  const auto info = fs.stat(path, LinkMode::NoFollow);
  if (!info) {
    // A missing path counts as success, so removing the same path twice also succeeds.
    if (info.error().is(OsErrorKind::NotFound)) return {};
    return info.error();
  }
  if (info->type != FileType::Directory) return fs.remove_file(path);
  // first starts as success, and the if (first) checks below record an error only while none has
  // been recorded yet.
  OsResult<void> first;
  auto entries = fs.list_dir(path);
  if (entries) {
    for (const platform::DirEntry& e : *entries) {
      // A folder of another drive mounted here, or one bound here from
      // anywhere, stays with all it holds.
      if (e.info && e.info->type == FileType::Directory && (e.info->device != info->device || e.info->mount_root)) {
        if (first) first = OsError{EXDEV};
        continue;
      }
      auto r = remove_tree(fs, path / e.name);
      if (!r && first) first = r.error();
    }
  } else {
    // A listing failure is recorded, but removing the folder itself is still attempted.
    first = entries.error();
  }
  auto r = fs.remove_dir(path);
  if (!r && first) first = r.error();
  return first;
}

}  // namespace vesk::icloudproduction
