// What a folder's drive keeps of the folder that outlives its mount: the
// file system's type and its own name for itself, the folder's birth time
// and inode generation, and how long the drive keeps the folder's inode
// number; with the mount the folder was reached through. A plain value; no
// shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::platform {

// How long a file system keeps a file's inode number.
enum class InodeLife : std::uint8_t {
  Unknown,  // nothing known: FUSE drivers and the types not listed
  Mount,    // made anew at each mount, and even while mounted (vfat, exFAT)
  Drive,    // stored on the drive: the same after any remount or replug
};

struct DriveIdentity {
  // The file system's own identity, the same on any device node and after a
  // reboot: "fsid:{16 hex digits}" where statfs derives it from the file
  // system's UUID, "uuid:{name}" from udev's by-uuid link of its block
  // device; empty when neither is known. One drive gives one value where it
  // gives any (its file system's type decides the form): two known values
  // that differ name two drives.
  std::string volume;
  // The folder's birth time in nanoseconds since the epoch, where the file
  // system keeps one and tells it.
  std::optional<std::uint64_t> born_ns;
  // The mount the folder was reached through, never given to another mount
  // until the machine restarts: "{boot id}/{mount id}"; empty when the
  // system cannot tell (Linux before 6.8).
  std::string mount;
  InodeLife inodes = InodeLife::Unknown;
  // The file system's type as statfs names it (f_type: 0xEF53 for ext2/3/4,
  // one value for every FUSE driver), which a drive keeps while it exists;
  // none when the system would not tell.
  std::optional<std::uint64_t> type;
  // The folder's inode generation (FS_IOC_GETVERSION), which drives that
  // keep their inode numbers draw anew when they give a freed number to
  // another file; none where the drive tells none.
  std::optional<std::uint64_t> generation;
};

// What tells a folder from one its drive makes later under the same inode
// number: DriveIdentity's born_ns and generation, read alone.
struct BirthMarks {
  std::optional<std::uint64_t> born_ns;
  std::optional<std::uint64_t> generation;
  friend bool operator==(const BirthMarks&, const BirthMarks&) = default;
};

}  // namespace vesk::platform
