#include "icloudcopy/account_csv_search.h"

#include <cstdint>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace vesk::icloudcopy {
namespace {

constexpr std::string_view kSuffix = "-account-download-details.csv";

using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// Full Unicode lower-casing followed by a suffix test is the same as an
// ASCII-only fold of the name's last bytes here: the suffix is ASCII, and no
// non-ASCII character lower-cases to an ASCII letter of it (only U+212A, the
// Kelvin sign, lower-cases to ASCII at all, giving 'k').
bool is_account_csv_name(std::string_view name) {
  if (!is_valid_utf8(name) || name.size() < kSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

struct Folder {
  std::filesystem::path path;
  Identity identity;
};

}  // namespace

std::optional<std::filesystem::path> search_account_csv(platform::FileSystem& fs,
                                                        const std::filesystem::path& folder) {
  const auto root = fs.stat(folder, platform::LinkMode::Follow);
  if (!root) return std::nullopt;

  std::set<Identity> visited;
  // Each level holds the sub-folders of one listed folder, searched in order
  // after that folder's own files: a depth-first walk without recursion, so
  // that a deep tree cannot exhaust the stack.
  std::vector<std::pair<std::vector<Folder>, std::size_t>> levels;
  levels.push_back({{Folder{folder, {root->device, root->inode}}}, 0});
  while (!levels.empty()) {
    auto& [folders, next] = levels.back();
    if (next == folders.size()) {
      levels.pop_back();
      continue;
    }
    const Folder current = folders[next++];
    if (!visited.insert(current.identity).second) continue;

    auto entries = fs.list_dir(current.path);
    if (!entries) continue;
    std::vector<Folder> subfolders;
    for (const platform::DirEntry& entry : *entries) {
      if (!entry.info) continue;
      std::filesystem::path path = current.path / entry.name;
      platform::FileInfo info = *entry.info;
      if (info.type == platform::FileType::Symlink) {
        if (auto target = fs.stat(path, platform::LinkMode::Follow)) info = *target;
      }
      if (info.type == platform::FileType::Directory) {
        subfolders.push_back(Folder{std::move(path), {info.device, info.inode}});
      } else if (is_account_csv_name(entry.name)) {
        return path;
      }
    }
    levels.push_back({std::move(subfolders), 0});
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_account_csv(platform::FileSystem& fs,
                                                      const std::filesystem::path& folder) {
  return search_account_csv(fs, folder);
}

}  // namespace vesk::icloudcopy
