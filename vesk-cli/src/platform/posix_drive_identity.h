// Reads a folder's DriveIdentity through its descriptor. Internal to
// platform/. Thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/drive_identity.h"

namespace vesk::platform {

// The DriveIdentity of the folder open at `fd`; what the system will not
// tell is left out, so this never fails.
DriveIdentity posix_drive_identity(int fd);

// The BirthMarks of the folder open at `fd`, read as posix_drive_identity
// reads them; what the system will not tell is left out.
BirthMarks posix_birth_marks(int fd);

// The inode generation of the file open at `fd`, where the drive tells one.
std::optional<std::uint64_t> posix_generation(int fd);

// The size of a boot sector, the first sector of a FAT, exFAT or NTFS drive.
inline constexpr std::size_t kBootSectorSize = 512;

// The file system's UUID that udev and blkid read from the boot sector
// `sector`: the volume serial of exFAT ("{4 hex digits}-{4 hex digits}")
// and NTFS (16 hex digits), in capitals; empty for any other sector.
std::string boot_sector_uuid(std::span<const std::uint8_t, kBootSectorSize> sector);

}  // namespace vesk::platform
