#include "icloudproduction/file_tree.h"

#include <cerrno>

namespace vesk::icloudproduction {
namespace {

using platform::FileType;
using platform::LinkMode;
using platform::OsResult;

bool is_dir(platform::FileSystem& fs, const std::filesystem::path& path) {
  const auto info = fs.stat(path, LinkMode::Follow);
  return info && info->type == FileType::Directory;
}

}  // namespace

OsResult<void> create_dir_all(platform::FileSystem& fs, const std::filesystem::path& path) {
  if (is_dir(fs, path)) return {};
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) VESK_TRY(create_dir_all(fs, parent));
  const auto made = fs.create_dir(path);
  if (made) return {};
  // Another thread may have made it in between.
  if (made.error().code == EEXIST && is_dir(fs, path)) return {};
  return made.error();
}

OsResult<void> remove_tree(platform::FileSystem& fs, const std::filesystem::path& path) {
  const auto info = fs.stat(path, LinkMode::NoFollow);
  if (!info) {
    if (info.error().code == ENOENT) return {};
    return info.error();
  }
  if (info->type != FileType::Directory) return fs.remove_file(path);
  OsResult<void> first;
  auto entries = fs.list_dir(path);
  if (entries) {
    for (const platform::DirEntry& e : *entries) {
      auto r = remove_tree(fs, path / e.name);
      if (!r && first) first = r.error();
    }
  } else {
    first = entries.error();
  }
  auto r = fs.remove_dir(path);
  if (!r && first) first = r.error();
  return first;
}

}  // namespace vesk::icloudproduction
