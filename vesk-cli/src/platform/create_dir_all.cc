/*
 * Builds and finds folders over the FileSystem interface: create_dir_all stats upward from the
 * path until something exists, keeps each missing level as a prefix length of the path, then
 * creates them top down; nearest_existing climbs past missing paths only, to the first one stat
 * answers.
 */
#include "platform/create_dir_all.h"

#include <cerrno>
#include <vector>

namespace vesk::platform {
namespace {

bool is_dir(FileSystem& fs, const std::filesystem::path& path) {
  const auto info = fs.stat(path, LinkMode::Follow);
  return info && info->type == FileType::Directory;
}

}  // namespace

OsResult<void> create_dir_all(FileSystem& fs, const std::filesystem::path& path,
                              std::vector<std::filesystem::path>* missing_out) {
  const auto& whole = path.native();
  // Checked before any stat, so an overlong path makes nothing.
  if (whole.size() > kMaxPathBytes) return OsError{ENAMETOOLONG};

  // Each parent is a prefix of the path, so the missing folders are kept as
  // prefix lengths rather than as one path per level.
  std::vector<std::size_t> missing;  // deepest first
  for (std::filesystem::path p = path; !p.empty();) {
    if (const auto info = fs.stat(p, LinkMode::Follow)) {
      // Only a non-folder at the path itself is EEXIST; a file higher up fails the create below,
      // as ENOTDIR.
      if (missing.empty() && info->type != FileType::Directory) return OsError{EEXIST};
      break;
    }
    missing.push_back(p.native().size());
    std::filesystem::path parent = p.parent_path();
    // A root is its own parent; stop there.
    if (parent == p) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::filesystem::path dir(whole.substr(0, *it));
    const auto made = fs.create_dir(dir);
    if (made) continue;
    // Another creator won the race; accept it only when it is a folder.
    if (made.error().code == EEXIST && is_dir(fs, dir)) continue;
    return made.error();
  }
  if (missing_out != nullptr) {
    // Filled only once every create has succeeded.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) missing_out->emplace_back(whole.substr(0, *it));
  }
  return {};
}

OsResult<ExistingPath> nearest_existing(FileSystem& fs, const std::filesystem::path& path) {
  std::filesystem::path p = path;
  for (;;) {
    auto info = fs.stat(p, LinkMode::Follow);
    if (info) return ExistingPath{std::move(p), *info};
    if (!info.error().is(OsErrorKind::NotFound)) return info.error();
    std::filesystem::path parent = p.parent_path();
    // "a/b" climbs to "a", then "" becomes ".", so a relative path ends at the current folder.
    if (parent.empty() && p.is_relative()) parent = ".";
    if (parent.empty() || parent == p) return info.error();
    p = std::move(parent);
  }
}

}  // namespace vesk::platform
