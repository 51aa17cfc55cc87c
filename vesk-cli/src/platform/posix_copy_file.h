// The POSIX system file copy behind FileSystem::copy_file: copy_file_range
// in chunks, falling back to sendfile and then to plain reads and writes
// where the kernel or the file systems refuse the faster way. Internal to
// platform/. Thread safe.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/file_system.h"

namespace vesk::platform {

// The ways of moving bytes, fastest first. A copy starts with the one it is
// given and steps down when the kernel answers EXDEV, EINVAL, EOPNOTSUPP or
// ENOSYS (no bytes move in such a failed call, so the copy goes on where it
// was).
enum class CopyMethod : std::uint8_t { CopyFileRange, Sendfile, ReadWrite };

// FileSystem::copy_file, starting with `first` (tests choose a slower way to
// exercise it on any file system).
OsResult<CopyEnded> posix_copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                    const std::function<bool()>& stop, CopySync sync,
                                    CopyMethod first = CopyMethod::CopyFileRange);

// The same onto the name `to_name` in the folder open at `to_dir` (not closed
// here; AT_FDCWD for a path), anything standing at that name, a link among
// them, left as it is (EEXIST), and, with `device`, a file there on another device or with
// something mounted on it refused (EXDEV): what Folder::copy_file_beneath
// does.
OsResult<CopyEnded> posix_copy_file_at(const std::filesystem::path& from, int to_dir,
                                       const std::filesystem::path& to_name, const std::function<bool()>& stop,
                                       CopySync sync, std::optional<std::uint64_t> device = std::nullopt,
                                       CopyMethod first = CopyMethod::CopyFileRange);

// FileSystem::sync_path.
OsResult<void> posix_sync_path(const std::filesystem::path& path);

// FileSystem::sync_volume.
OsResult<void> posix_sync_volume(const std::filesystem::path& path);

// FileSystem::open_volume.
OsResult<std::unique_ptr<Volume>> posix_open_volume(const std::filesystem::path& path);

}  // namespace vesk::platform
