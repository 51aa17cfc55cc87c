// Plain values that the file system reports and takes: a file's type, size,
// identity and times, one folder entry, and how links and renames behave.
// Value types; no shared state.
#pragma once

#include <cstdint>
#include <string>

#include "base/os_error.h"
#include "base/result.h"

namespace vesk::platform {

enum class FileType : std::uint8_t { Regular, Directory, Symlink, Other };

// Whether a metadata query resolves a final symbolic link.
enum class LinkMode : std::uint8_t { Follow, NoFollow };

// How `rename` treats an existing target.
enum class RenameMode : std::uint8_t {
  Replace,    // an existing target file is replaced atomically
  NoReplace,  // fail with EEXIST when the target exists
  // NoReplace for a move: only in ways that leave the file a name at every
  // step (the system's no-replace rename, or a hard link and then the old
  // name's removal), never the look-then-rename way of a drive that has
  // neither, which that drive refuses with EOPNOTSUPP.
  MoveNoReplace,
  // NoReplace for a file the caller still holds open: where the drive
  // places it by a hard link, its old name stays as a second name of the
  // file, for the caller to remove once it has closed the file. A FUSE
  // driver keeps an open file whose name is removed under a hidden name of
  // its own until the file is closed, and a crash leaves that name behind.
  NoReplaceWhileOpen,
};

// What `remove_beneath` may remove at its last name.
enum class RemoveScope : std::uint8_t {
  File,         // a file, link or other non-folder
  EmptyFolder,  // an empty folder only (ENOTDIR, ENOTEMPTY otherwise)
  Tree,         // a file, link or other, or a folder with everything in it
};

// A point in time as the file system stores it: seconds since the Unix epoch
// and nanoseconds within that second (0 to 999,999,999).
struct FileTime {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// The times a file keeps that can be restored. Linux cannot set a file's
// creation time, so only the last access and last modification travel.
struct FileTimes {
  FileTime accessed;
  FileTime modified;
  friend bool operator==(const FileTimes&, const FileTimes&) = default;
};

struct FileInfo {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  std::uint64_t device = 0;  // the volume that holds the file
  std::uint64_t inode = 0;   // with `device`, the file's identity
  FileTimes times;
  // A folder something is mounted on: another drive, or a folder of any
  // drive bound there, which shares its device number with the folder
  // above. False where the system cannot tell (Linux before 5.8).
  bool mount_root = false;
  // The permission bits, set-user-ID, set-group-ID and sticky included
  // (st_mode & 07777).
  std::uint32_t permissions = 0;
  // The last change of the file or its metadata, as the drive keeps it:
  // set by the system to its clock at each change, which no one can set
  // to another time (a FUSE driver may give the modification time instead).
  FileTime changed;
};

// One entry of a folder listing: its name (bytes, never "." or "..") and its
// metadata read without following a link, or why that could not be read.
struct DirEntry {
  std::string name;
  Result<FileInfo, OsError> info;
};

}  // namespace vesk::platform
