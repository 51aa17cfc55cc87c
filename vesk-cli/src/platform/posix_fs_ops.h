// The POSIX calls behind the file system's metadata, folder, time, remove,
// rename and free-space operations. Internal to platform/. Thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/file_system.h"

namespace vesk::platform {

OsResult<FileInfo> posix_stat(const std::filesystem::path& path, LinkMode links);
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

}  // namespace vesk::platform
