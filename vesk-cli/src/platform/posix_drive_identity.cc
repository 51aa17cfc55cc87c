#include "platform/posix_drive_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/posix_fd.h"

// Linux 6.8 gives each mount an identifier it never hands out again until
// the machine restarts; older headers do not name the flag.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace vesk::platform {
namespace {

// Which parts of a folder's identity each kind of drive gives, as its
// kernel driver keeps them. A replug, a reboot or a remount gives a drive
// another device number (a USB drive comes back as another sdX, a loop
// image on another loop device, a FUSE or network mount takes the next free
// anonymous number), so the device number says nothing about the drive:
// the file system's own identity does (DriveIdentity::volume), and the
// folder's birth time tells a folder deleted and made anew, which ext4
// gives the freed inode number again (where its inodes have no room for a
// birth time, the generation it draws for each new inode tells it). The
// birth time is read wherever statx reports one; which drives report it is
// noted below.
struct DriveKind {
  InodeLife inodes = InodeLife::Unknown;
  // statfs's f_fsid is derived from the file system's UUID rather than from
  // its device number.
  bool fsid_from_uuid = false;
};

DriveKind kind_of(const struct statfs& st) {
  switch (static_cast<unsigned long>(st.f_type)) {
    // ext2/3/4: inode numbers are places in the inode table; ext4_statfs
    // builds f_fsid from s_uuid; the birth time (i_crtime) is there on
    // inodes of 256 bytes, mkfs's default.
    case 0xEF53UL:
      return {InodeLife::Drive, true};
    // btrfs: inode numbers are object ids of their subvolume, whose device
    // number is anonymous and changes at each mount; btrfs_statfs folds the
    // file system's fsid with the subvolume's root id into f_fsid, so each
    // subvolume keeps its own; the birth time is the inode's otime.
    case 0x9123683EUL:
      return {InodeLife::Drive, true};
    // xfs: inode numbers encode the inode's place on the disk; f_fsid is the
    // device number (xfs_fs_statfs), so the drive is known only by its
    // by-uuid link; v5 file systems keep a birth time (di_crtime).
    case 0x58465342UL:
    // f2fs: node ids on the disk; f_fsid is the device number; a birth time
    // only with the inode_crtime feature.
    case 0xF2F52010UL:
    // ntfs3 and the former ntfs driver: inode numbers are MFT record
    // numbers, kept on the disk.
    case 0x7366746eUL:
    case 0x5346544eUL:
    // hfsplus: catalog node ids. udf: the inode's block. nfs: the server's
    // file id.
    case 0x482bUL:
    case 0x15013346UL:
    case 0x6969UL:
    // tmpfs: its numbers last as long as the mount, and so do its files.
    case 0x01021994UL:
      return {InodeLife::Drive, false};
    // vfat and exFAT keep no inode numbers: fat_build_inode and
    // exfat_build_inode hand out iunique() numbers as entries are read, at
    // each mount and again after an inode left the cache. What they do keep
    // is each entry's creation time (to 10 ms), which statx reports as the
    // birth time where the driver does (vfat's fat_getattr, exFAT's
    // exfat_getattr), and the volume serial, udev's by-uuid name of the
    // drive. Without the birth time such a folder is known again only while
    // it stays mounted.
    case 0x4d44UL:
    case 0x2011BAB0UL:
      return {InodeLife::Mount, false};
    // FUSE (one type for every driver, of a disk or of anything else): the
    // numbers are the driver's. Drivers built on libfuse's high-level API
    // without use_ino number nodes as they are looked up, so another folder
    // can come back under the old number after a remount, and a folder the
    // kernel forgot comes back under a new one (exfat-fuse does); f_fsid is
    // 0 and no birth time is reported unless the driver answers FUSE_STATX.
    // Such a folder is known again only while it stays mounted.
    default:
      return {};
  }
}

constexpr unsigned long kFuseType = 0x65735546UL;

// The identifier of this boot, read once: mount ids start over at each one.
const std::string& boot_id() {
  static const std::string id = [] {
    std::string text;
    auto fd = open_fd("/proc/sys/kernel/random/boot_id", O_RDONLY);
    if (!fd) return text;
    char buf[64];
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n <= 0) return text;
    text.assign(buf, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

// The name of the by-uuid link that leads to the block device `device`:
// the file system's UUID (the volume serial on FAT, exFAT and NTFS) as
// udev read it. Empty where udev keeps no such links (no udev running, or
// a device it was not told of).
std::string uuid_of_device(dev_t device) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir("/dev/disk/by-uuid"));
  if (!dir) return {};
  const int at = ::dirfd(dir.get());
  while (const struct dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(at, e->d_name, &st, 0) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) return name;
  }
  return {};
}

// The block device `device` opened for reading, found by the name the
// kernel gives it in sysfs; none when it cannot be opened (a user outside
// the disk group may not read it) or the node there is another device.
std::optional<UniqueFd> open_block_device(dev_t device) {
  const std::string uevent =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "/uevent";
  auto info = open_fd(uevent, O_RDONLY);
  if (!info) return std::nullopt;
  std::array<char, 512> buf{};
  const ssize_t n = ::read(info->get(), buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  const std::string text(buf.data(), static_cast<std::size_t>(n));
  const std::size_t at = text.find("DEVNAME=");
  if (at == std::string::npos || (at != 0 && text[at - 1] != '\n')) return std::nullopt;
  const std::string name = text.substr(at + 8, text.find('\n', at) - at - 8);
  if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
  auto opened = open_fd("/dev/" + name, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!opened) return std::nullopt;
  struct stat st;
  if (::fstat(opened->get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) return std::nullopt;
  return std::move(*opened);
}

// The file system's UUID as udev names it, read from the boot sector of the
// block device `device`: where udev keeps no by-uuid links, a FUSE driver
// of a disk is known by the same name as where it does.
std::string uuid_read_from_device(dev_t device) {
  auto fd = open_block_device(device);
  if (!fd) return {};
  std::array<std::uint8_t, kBootSectorSize> sector{};
  std::size_t got = 0;
  while (got < sector.size()) {
    auto n = pread_retry(fd->get(), got, std::as_writable_bytes(std::span(sector).subspan(got)));
    if (!n || *n == 0) return {};
    got += *n;
  }
  return boot_sector_uuid(sector);
}

// The inode generation of the file open at `fd`, where its driver tells it;
// the kernel writes an int where the request names a long.
std::optional<std::uint32_t> generation_of(int fd) {
  long buf = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &buf) != 0) return std::nullopt;
  unsigned int generation = 0;
  std::memcpy(&generation, &buf, sizeof generation);
  return generation;
}

}  // namespace

std::string boot_sector_uuid(std::span<const std::uint8_t, kBootSectorSize> sector) {
  if (sector[510] != 0x55 || sector[511] != 0xAA) return {};
  const auto le = [&](std::size_t at, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = bytes; i-- > 0;) v = (v << 8) | sector[at + i];
    return v;
  };
  char text[40];
  // Their volume serials, as blkid prints them and udev names the link.
  const auto named = [&](const char* name) { return std::memcmp(sector.data() + 3, name, 8) == 0; };
  if (named("EXFAT   ")) {
    const std::uint64_t serial = le(100, 4);
    std::snprintf(text, sizeof text, "%04X-%04X", static_cast<unsigned>(serial >> 16),
                  static_cast<unsigned>(serial & 0xFFFF));
    return text;
  }
  if (named("NTFS    ")) {
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(le(0x48, 8)));
    return text;
  }
  return {};
}

DriveIdentity posix_drive_identity(int fd) {
  DriveIdentity out;
  struct statfs fs_info;
  int rc = 0;
  while ((rc = ::fstatfs(fd, &fs_info)) != 0 && errno == EINTR) {
  }
  DriveKind kind;
  if (rc == 0) {
    kind = kind_of(fs_info);
    out.inodes = kind.inodes;
    out.type = static_cast<std::uint64_t>(static_cast<unsigned long>(fs_info.f_type));
  }
  if (kind.inodes == InodeLife::Drive) {
    // Asked only of the drives that keep their inode numbers, whose drivers
    // answer it.
    out.generation = generation_of(fd);
  }
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MNT_ID_UNIQUE, &sx) != 0) {
    return out;
  }
  // A birth time at the epoch is an inode written without one.
  if ((sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec > 0) {
    out.born_ns = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000u + sx.stx_btime.tv_nsec;
  }
  if ((sx.stx_mask & STATX_MNT_ID_UNIQUE) != 0 && !boot_id().empty()) {
    out.mount = boot_id() + "/" + std::to_string(sx.stx_mnt_id);
  }
  if (rc == 0 && kind.fsid_from_uuid) {
    char text[40];
    std::snprintf(text, sizeof text, "fsid:%08x%08x", static_cast<unsigned>(fs_info.f_fsid.__val[0]),
                  static_cast<unsigned>(fs_info.f_fsid.__val[1]));
    out.volume = text;
  } else if (sx.stx_dev_major != 0) {
    // Anonymous devices (major 0: FUSE drivers of anything but a disk,
    // network shares, btrfs subvolumes) have no block device to name. A
    // FUSE driver of a disk (fuseblk: exfat-fuse, ntfs-3g) is mounted on its
    // block device, whose number the folder's device is.
    const dev_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    std::string uuid = uuid_of_device(device);
    if (uuid.empty() && rc == 0 && static_cast<unsigned long>(fs_info.f_type) == kFuseType) {
      uuid = uuid_read_from_device(device);
    }
    if (!uuid.empty()) out.volume = "uuid:" + uuid;
  }
  return out;
}

std::optional<std::uint64_t> posix_generation(int fd) { return generation_of(fd); }

BirthMarks posix_birth_marks(int fd) {
  BirthMarks out;
  struct statfs fs_info;
  int rc = 0;
  while ((rc = ::fstatfs(fd, &fs_info)) != 0 && errno == EINTR) {
  }
  // As posix_drive_identity asks it: only of the drives that keep their
  // inode numbers.
  if (rc == 0 && kind_of(fs_info).inodes == InodeLife::Drive) out.generation = generation_of(fd);
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec > 0) {
    out.born_ns = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000u + sx.stx_btime.tv_nsec;
  }
  return out;
}

}  // namespace vesk::platform
