// Whether a move within a volume may go by rename, told from the file
// system's magic number and, where the magic alone does not tell, the type
// the mount table gives it (a FUSE driver, ext2 beside ext3 and ext4, which
// share a magic). Internal to platform/. Thread safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace vesk::platform {

// The decision for a file system of magic `magic` (statfs f_type) mounted as
// `mount_type` (the mount table's type, e.g. "ext4", "fuse.bindfs",
// "fuseblk"; empty when unknown).
VolumeRenames renames_of(unsigned long magic, std::string_view mount_type);

// renames_of for the volume of device `device`, the mount table
// (/proc/self/mountinfo) read only where the magic alone does not tell; a
// table that cannot be read, or lists no mount of the device, gives an empty
// type.
VolumeRenames volume_renames(unsigned long magic, std::uint64_t device);

// The type that one line of /proc/self/mountinfo gives a mount of `device`,
// or empty when the line is of another device or cannot be read.
std::string mount_type_in_line(std::string_view line, std::uint64_t device);

}  // namespace vesk::platform
