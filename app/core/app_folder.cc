#include "core/app_folder.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <span>
#include <vector>

#include "base/path.h"
#include "platform/create_dir_all.h"
#include "platform/user_env.h"

namespace vesk::app {

namespace {

using platform::FileSystem;

std::string os_text(const OsError& e) { return e.text(); }

// A failure to make a folder, with the folder it concerns.
std::string folder_text(const std::filesystem::path& folder, const OsError& e) {
  return path_display(folder) + ": " + e.text();
}

}  // namespace

Result<std::filesystem::path, std::string> app_folder() {
  if (auto appdata = platform::env_var("APPDATA")) return std::filesystem::path(*appdata) / kAppIdentifier;
  if (auto config = platform::env_var("XDG_CONFIG_HOME"); config && config->front() == '/') {
    return std::filesystem::path(*config) / kAppIdentifier;
  }
  if (auto home = platform::home_dir()) return *home / ".config" / kAppIdentifier;
  return unexpected(std::string("the application data folder cannot be found: no home folder is known"));
}

Result<void, std::string> create_app_folder(FileSystem& fs, const std::filesystem::path& folder) {
  auto info = fs.stat(folder, platform::LinkMode::Follow);
  if (info.has_value() && info->type == platform::FileType::Directory) return {};
  if (folder.has_parent_path()) {
    if (auto made = platform::create_dir_all(fs, folder.parent_path()); !made) {
      return unexpected(folder_text(folder.parent_path(), made.error()));
    }
  }
  // The folder holds the user's agreement record and settings: only the user
  // needs to reach it. An existing folder keeps the mode it has.
  auto made = platform::ensure_private_dir(folder);
  if (!made.has_value()) return unexpected(folder_text(folder, made.error()));
  auto after = fs.stat(folder, platform::LinkMode::Follow);
  if (!after.has_value()) return unexpected(folder_text(folder, after.error()));
  if (after->type != platform::FileType::Directory) return unexpected(folder_text(folder, OsError{ENOTDIR}));
  return {};
}

Result<std::string, std::string> read_stored_file(FileSystem& fs, const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  auto file = fs.open_read_no_follow(path);
  if (!file.has_value()) {
    switch (file.error().code) {
      case ELOOP: return unexpected(name + " is a symbolic link, which is never followed");
      case EISDIR: return unexpected(name + " is a folder, not a file");
      case EINVAL: return unexpected(name + " is not a regular file");
      default: return unexpected(os_text(file.error()));
    }
  }
  const std::string too_large =
      name + " holds more than " + std::to_string(kMaxStoredFileBytes / 1024) + " KiB, far more than it ever needs";
  // The size is checked first so that a huge file is not read at all; the
  // reads are bounded too, since the file can grow in between.
  auto size = (*file)->size();
  if (!size.has_value()) return unexpected(os_text(size.error()));
  if (*size > kMaxStoredFileBytes) return unexpected(too_large);
  std::string content;
  std::array<std::byte, 64 * 1024> buf;
  for (;;) {
    auto n = (*file)->read(buf);
    if (!n.has_value()) return unexpected(os_text(n.error()));
    if (*n == 0) break;
    content.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (content.size() > kMaxStoredFileBytes) return unexpected(too_large);
  }
  return content;
}

Result<void, std::string> replace_file(FileSystem& fs, const std::filesystem::path& folder, std::string_view name,
                                       std::string_view content) {
  // The temporary name is unique per process and call, so that two saves,
  // even from two instances of the application, never share one.
  static std::atomic<std::uint64_t> counter{0};
  const std::filesystem::path target = folder / name;
  const std::filesystem::path temp =
      folder / ("." + std::string(name) + ".tmp-" + std::to_string(platform::process_id()) + "-" +
                std::to_string(counter.fetch_add(1)));
  auto file = fs.open_write(temp, platform::CreateMode::New);
  if (!file.has_value()) return unexpected(os_text(file.error()));
  auto fail = [&](const OsError& e) -> Result<void, std::string> {
    file->reset();
    (void)fs.remove_file(temp);
    return unexpected(os_text(e));
  };
  if (auto w = (*file)->write_all(std::as_bytes(std::span(content.data(), content.size()))); !w.has_value()) {
    return fail(w.error());
  }
  if (auto s = (*file)->sync(); !s.has_value()) return fail(s.error());
  file->reset();
  if (auto r = fs.rename(temp, target, platform::RenameMode::Replace); !r.has_value()) return fail(r.error());
  // The rename is durable only once the folder's entry is; a failure here
  // leaves a complete file either way, so it is not reported.
  (void)fs.sync_path(folder);
  return {};
}

}  // namespace vesk::app
