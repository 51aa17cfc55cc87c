#include "platform/posix_volume_renames.h"

#include <sys/sysmacros.h>

#include <array>
#include <fstream>

namespace vesk::platform {
namespace {

constexpr unsigned long kExtMagic = 0xEF53UL;
constexpr unsigned long kFuseMagic = 0x65735546UL;

// FUSE drivers that serve a FAT file system themselves: their rename is the
// FAT family's, a new entry written and the old one cleared.
constexpr std::array<std::string_view, 5> kFatSubtypes = {"exfat", "vfat", "msdos", "fat", "fusefat"};

VolumeRenames fuse_renames(std::string_view type) {
  // A driver mounted on a block device (exfat-fuse, ntfs-3g) writes a disk
  // format itself, with no journaling store behind it to make its rename
  // one step.
  if (type == "fuseblk" || type.starts_with("fuseblk.")) return VolumeRenames::Never;
  if (type.starts_with("fuse.")) {
    const std::string_view subtype = type.substr(5);
    for (const std::string_view fat : kFatSubtypes) {
      if (subtype == fat) return VolumeRenames::Never;
    }
  }
  // A driver over a folder (bindfs, sshfs, or one whose type cannot be
  // read): a move's no-replace rename finds its way call by call, and one
  // that finds neither the flag nor hard links is copied.
  return VolumeRenames::NoReplaceOnly;
}

}  // namespace

// Which file systems rename atomically, from their drivers:
// - ext3/ext4: ext4_rename adds the new entry and removes the old one in one
//   jbd2 handle, so the journal replays both or neither. ext2 (the same
//   magic, mounted as "ext2") keeps no journal: its two entry writes can be
//   split.
// - xfs: xfs_rename changes both folders in one log transaction.
// - btrfs: btrfs_rename links and unlinks in one transaction, and its log
//   tree replays a rename whole.
// - tmpfs: a rename is one step in memory, and nothing outlives a cut.
// - NFS, SMB/CIFS: the server renames in one operation of its own file
//   system, which cannot be seen from here; only the no-replace way is
//   taken, the client's link and unlink leaving a name at every step.
// - FUSE: see fuse_renames.
// - Everything else is copied: vfat (vfat_rename adds the new entry, then
//   vfat_remove_entries clears the old one, each a separate buffer write
//   with no order between them), exfat (exfat_rename_file and
//   exfat_move_file likewise), ntfs3, ntfs, hfsplus and udf (no journal of
//   their own writes), and file systems not listed.
VolumeRenames renames_of(unsigned long magic, std::string_view mount_type) {
  switch (magic) {
    case kExtMagic:
      return mount_type == "ext2" ? VolumeRenames::Never : VolumeRenames::Atomic;
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
      return VolumeRenames::Atomic;
    case 0x6969UL:      // nfs
    case 0xFF534D42UL:  // cifs
    case 0xFE534D42UL:  // smb2
      return VolumeRenames::NoReplaceOnly;
    case kFuseMagic:
      return fuse_renames(mount_type);
    default:
      return VolumeRenames::Never;
  }
}

std::string mount_type_in_line(std::string_view line, std::uint64_t device) {
  // "id parent major:minor root point options [optional...] - type source ..."
  std::size_t at = 0;
  for (int field = 0; field < 2; ++field) {
    at = line.find(' ', at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
  const std::size_t end = line.find(' ', at);
  if (end == std::string_view::npos) return {};
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  if (line.substr(at, end - at) != wanted) return {};
  const std::size_t dash = line.find(" - ", end);
  if (dash == std::string_view::npos) return {};
  const std::size_t type_at = dash + 3;
  const std::size_t type_end = line.find(' ', type_at);
  return std::string(line.substr(type_at, type_end == std::string_view::npos ? type_end : type_end - type_at));
}

VolumeRenames volume_renames(unsigned long magic, std::uint64_t device) {
  if (magic != kExtMagic && magic != kFuseMagic) return renames_of(magic, {});
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    if (const std::string type = mount_type_in_line(line, device); !type.empty()) return renames_of(magic, type);
  }
  return renames_of(magic, {});
}

}  // namespace vesk::platform
