// The OS layer's file system: the one narrow interface through which the
// engine opens, reads, writes and syncs files. The engine takes a
// FileSystem& and never calls the OS itself; tests wrap it to inject faults.
// Raw descriptors never leave platform/. Implementations are thread safe;
// one ReadableFile or WritableFile is used by one thread at a time.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "base/os_error.h"
#include "base/result.h"
#include "platform/file_info.h"

namespace vesk::platform {

template <class T>
using OsResult = Result<T, OsError>;

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;

  // Reads up to buf.size() bytes at the current position and advances it;
  // 0 means end of file. Interrupted reads are retried.
  virtual OsResult<std::size_t> read(std::span<std::byte> buf) = 0;

  // Reads up to buf.size() bytes at `offset`, leaving the position alone.
  virtual OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) = 0;

  // The file's current size in bytes.
  virtual OsResult<std::uint64_t> size() = 0;
};

class WritableFile {
 public:
  virtual ~WritableFile() = default;

  // Writes all of `data`, continuing after partial writes and retrying
  // interrupted ones. For a file opened to append, each call's bytes go to
  // the end of the file.
  virtual OsResult<void> write_all(std::span<const std::byte> data) = 0;

  // Forces the written data to stable storage (fdatasync).
  virtual OsResult<void> sync() = 0;

  // The file's current size in bytes.
  virtual OsResult<std::uint64_t> size() = 0;

  // Reads up to buf.size() bytes at `offset` (the file is opened read-write).
  virtual OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) = 0;

  // Sets the file's last access and modification times, to the nanosecond
  // where the file system keeps them.
  virtual OsResult<void> set_times(const FileTimes& times) = 0;

  // Writes all of `data` at `offset`, leaving the position alone (not for a
  // file opened to append). Rewrites bytes already written, e.g. a header
  // whose fields are known only once the data after it is written. A file
  // kind that cannot do this answers ENOTSUP.
  virtual OsResult<void> write_at(std::uint64_t offset, std::span<const std::byte> data) {
    (void)offset;
    (void)data;
    return OsError{ENOTSUP};
  }
};

enum class CreateMode {
  Truncate,  // create or empty an existing file
  New,       // fail with EEXIST when the path exists
  Append,    // create or open, every write going to the end
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing regular file for buffered sequential reading.
  virtual OsResult<std::unique_ptr<ReadableFile>> open_read(const std::filesystem::path& path) = 0;

  // Opens `path` for writing as `mode` says (mode 0666 before the umask).
  virtual OsResult<std::unique_ptr<WritableFile>> open_write(const std::filesystem::path& path,
                                                             CreateMode mode) = 0;

  // The metadata of `path`; with LinkMode::Follow that of the file a final
  // symbolic link leads to.
  virtual OsResult<FileInfo> stat(const std::filesystem::path& path, LinkMode links) = 0;

  // The entries of the folder `path` in the order the file system returns
  // them, "." and ".." left out. An entry whose metadata cannot be read is
  // listed with that error; only a failure to open or read the folder itself
  // fails the call.
  virtual OsResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path) = 0;

  // Sets the last access and modification times of the file or folder at
  // `path` (links followed), to the nanosecond.
  virtual OsResult<void> set_times(const std::filesystem::path& path, const FileTimes& times) = 0;

  // Removes the file (not folder) at `path`.
  virtual OsResult<void> remove_file(const std::filesystem::path& path) = 0;

  // Renames `from` to `to` within one volume (EXDEV across volumes), as
  // `mode` says about an existing target.
  virtual OsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                RenameMode mode) = 0;

  // The bytes available to this process on the volume that holds `path`.
  virtual OsResult<std::uint64_t> free_space(const std::filesystem::path& path) = 0;

  // Creates the folder `path` (mode 0777 before the umask); its parent must
  // exist. EEXIST when anything exists at `path`.
  virtual OsResult<void> create_dir(const std::filesystem::path& path) = 0;

  // Removes the empty folder `path` (ENOTEMPTY when it holds anything).
  virtual OsResult<void> remove_dir(const std::filesystem::path& path) = 0;
};

// The real file system of this machine (POSIX). Lives for the whole process.
FileSystem& posix_file_system();

}  // namespace vesk::platform
