#include "icloudproduction/file_tree.h"

#include <atomic>
#include <cstdio>
#include <random>

namespace vesk::icloudproduction {
namespace {

using platform::FileType;
using platform::LinkMode;
using platform::OsResult;

bool is_dir(platform::FileSystem& fs, const std::filesystem::path& path) {
  const auto info = fs.stat(path, LinkMode::Follow);
  return info && info->type == FileType::Directory;
}

std::string random_suffix() {
  // Uniqueness comes from CreateMode::New and mkdir's EEXIST; the random part
  // only keeps concurrent writers from colliding on every try.
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}() ^ counter.fetch_add(0x9e3779b97f4a7c15)};
  char buf[32];
  std::snprintf(buf, sizeof buf, ".partial-%08x", static_cast<unsigned>(rng() & 0xffffffffu));
  return buf;
}

constexpr int kPartialNameTries = 100;

// "a/b/" names the folder b, and its partial twin must be "a/b.partial-...".
std::filesystem::path without_trailing_separator(const std::filesystem::path& path) {
  return path.has_filename() ? path : path.parent_path();
}

}  // namespace

OsResult<void> create_dir_all(platform::FileSystem& fs, const std::filesystem::path& path) {
  if (is_dir(fs, path)) return {};
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) VESK_TRY(create_dir_all(fs, parent));
  const auto made = fs.create_dir(path);
  if (made) return {};
  // Another thread may have made it in between.
  if (made.error().is(OsErrorKind::AlreadyExists) && is_dir(fs, path)) return {};
  return made.error();
}

OsResult<void> remove_tree(platform::FileSystem& fs, const std::filesystem::path& path) {
  const auto info = fs.stat(path, LinkMode::NoFollow);
  if (!info) {
    if (info.error().is(OsErrorKind::NotFound)) return {};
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

OsResult<PartialFile> create_partial_file(platform::FileSystem& fs, const std::filesystem::path& final_path) {
  for (int i = 0;; ++i) {
    std::filesystem::path candidate = without_trailing_separator(final_path);
    candidate += random_suffix();
    auto file = fs.open_write(candidate, platform::CreateMode::New);
    if (file) return PartialFile{std::move(candidate), std::move(file).value()};
    if (!file.error().is(OsErrorKind::AlreadyExists) || i + 1 >= kPartialNameTries) return file.error();
  }
}

OsResult<std::filesystem::path> create_partial_dir(platform::FileSystem& fs,
                                                   const std::filesystem::path& final_path) {
  for (int i = 0;; ++i) {
    std::filesystem::path candidate = without_trailing_separator(final_path);
    candidate += random_suffix();
    auto made = fs.create_dir(candidate);
    if (made) return candidate;
    if (!made.error().is(OsErrorKind::AlreadyExists) || i + 1 >= kPartialNameTries) return made.error();
  }
}

}  // namespace vesk::icloudproduction
