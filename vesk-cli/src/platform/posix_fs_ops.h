// The POSIX calls behind the file system's metadata, folder, time, remove,
// rename and free-space operations. Internal to platform/. Thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix_fd.h"

namespace vesk::platform {

OsResult<FileInfo> posix_stat(const std::filesystem::path& path, LinkMode links);
OsResult<FileInfo> posix_stat_fd(int fd);
// posix_stat_fd, with the birth time (nanoseconds since the epoch) read in
// the same call where the drive tells it (BirthMarks::born_ns).
OsResult<FileInfo> posix_stat_fd_born(int fd, std::optional<std::uint64_t>& born_ns);
OsResult<std::vector<DirEntry>> posix_list_dir(const std::filesystem::path& path);
OsResult<void> posix_set_times(const std::filesystem::path& path, const FileTimes& times);
OsResult<void> posix_set_times_fd(int fd, const FileTimes& times);
OsResult<void> posix_remove_file(const std::filesystem::path& path);
OsResult<void> posix_rename(const std::filesystem::path& from, const std::filesystem::path& to, RenameMode mode);
OsResult<std::uint64_t> posix_free_space(const std::filesystem::path& path);
OsResult<void> posix_create_dir(const std::filesystem::path& path);
OsResult<void> posix_remove_dir(const std::filesystem::path& path);
OsResult<void> posix_remove_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                    RemoveScope scope);

// The same from the folder open at `root` (not closed here): what
// Folder::remove_beneath, Folder::link_beneath and, with the open(2) flags
// and mode of `flags` and `mode` (O_NOFOLLOW added), Folder::open_write_beneath do.
OsResult<void> posix_remove_beneath_at(int root, const std::filesystem::path& relative, RemoveScope scope,
                                       std::optional<std::uint64_t> root_device = std::nullopt);
OsResult<std::optional<std::filesystem::path>> posix_link_beneath_at(int root, const std::filesystem::path& relative);
OsResult<UniqueFd> posix_open_beneath_at(int root, const std::filesystem::path& relative, int flags, mode_t mode,
                                         std::optional<std::uint64_t> root_device = std::nullopt);

// The folder that holds the last name of `relative` below the folder open at
// `root`, each folder on the way opened from the one before it and never
// through a link, and that last name: where Folder::copy_file_beneath and
// Folder::rename_beneath place a file. `held` is empty when the folder is
// `root` itself; `at` is the descriptor to use either way. Errors: EINVAL
// for a `relative` that is not names only; the open's (ELOOP or ENOTDIR
// where a link stands).
// `device` is that of `root`: every folder on the way lies on it and has
// nothing mounted on it (EXDEV otherwise).
struct BeneathParent {
  UniqueFd held;
  int at = -1;
  std::string name;
  std::uint64_t device = 0;
};
// `root_device`, when given, is that device as the caller already knows it
// (a folder's never changes while it is held open), saving a look at it.
OsResult<BeneathParent> posix_parent_beneath_at(int root, const std::filesystem::path& relative,
                                                std::optional<std::uint64_t> root_device = std::nullopt);

// Opens `name` in the folder `dir` as openat(2) with `flags` and `mode`
// does, but only as a regular file, and without ever waiting on what is
// there: a FIFO, socket or device node is refused (EINVAL) before it is
// opened, or, when swapped in since, before anything is written or
// truncated (O_TRUNC is applied once the file is known to be regular); a
// folder answers EISDIR. With `device`, a file on another device or with
// something mounted on it answers EXDEV, also before any truncation.
OsResult<UniqueFd> posix_open_regular_at(int dir, const char* name, int flags, mode_t mode,
                                         std::optional<std::uint64_t> device);
// The same, with the metadata of the file opened, read through it after the
// open; none for a file the call made anew (O_CREAT), which is not looked at.
struct OpenedRegular {
  UniqueFd fd;
  std::optional<FileInfo> info;
};
OsResult<OpenedRegular> posix_open_regular_info_at(int dir, const char* name, int flags, mode_t mode,
                                                   std::optional<std::uint64_t> device);

// Folder::stat_beneath and Folder::create_dir_beneath from the folder open
// at `root`.
OsResult<FileInfo> posix_stat_beneath_at(int root, const std::filesystem::path& relative,
                                         std::optional<std::uint64_t> root_device = std::nullopt);
OsResult<void> posix_create_dir_beneath_at(int root, const std::filesystem::path& relative,
                                          std::optional<std::uint64_t> root_device = std::nullopt);

}  // namespace vesk::platform
