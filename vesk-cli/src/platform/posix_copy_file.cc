#include "platform/posix_copy_file.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/posix_fd.h"
#include "platform/posix_file_io.h"
#include "platform/posix_fs_ops.h"
#include "platform/posix_volume_renames.h"

namespace vesk::platform {
namespace {

// Large enough that the kernel copy runs at full speed, small enough that a
// stop is noticed within a fraction of a second.
constexpr std::size_t kChunk = 8u << 20;
constexpr std::size_t kReadWriteBuffer = 1u << 20;

bool can_step_down(int code) { return code == EXDEV || code == EINVAL || code == EOPNOTSUPP || code == ENOSYS; }

// Moves up to one chunk from `src` to `dst` at their positions; the count
// moved, 0 at the end of the source.
OsResult<std::size_t> copy_chunk(CopyMethod method, int src, int dst, std::vector<std::byte>& buffer) {
  for (;;) {
    ssize_t n = -1;
    switch (method) {
      case CopyMethod::CopyFileRange: n = ::copy_file_range(src, nullptr, dst, nullptr, kChunk, 0); break;
      case CopyMethod::Sendfile: n = ::sendfile(dst, src, nullptr, kChunk); break;
      case CopyMethod::ReadWrite: {
        if (buffer.empty()) buffer.resize(kReadWriteBuffer);
        n = ::read(src, buffer.data(), buffer.size());
        if (n > 0) VESK_TRY(write_all_fd(dst, std::span(buffer).first(static_cast<std::size_t>(n))));
        break;
      }
    }
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return OsError{errno};
  }
}

OsResult<CopyEnd> copy_fds(int src, int dst, const std::function<bool()>& stop, CopyMethod method) {
  std::vector<std::byte> buffer;
  for (;;) {
    auto moved = copy_chunk(method, src, dst, buffer);
    if (!moved) {
      if (method != CopyMethod::ReadWrite && can_step_down(moved.error().code)) {
        method = static_cast<CopyMethod>(static_cast<int>(method) + 1);
        continue;
      }
      return unexpected(moved.error());
    }
    if (*moved == 0) return CopyEnd::Done;
    if (stop && stop()) return CopyEnd::Stopped;
  }
}

}  // namespace

namespace {

// `follow`: whether a link standing at the destination's name is followed;
// `device`: the drive the destination must lie on.
OsResult<CopyEnded> copy_file_into(const std::filesystem::path& from, int to_dir, const std::filesystem::path& to,
                                   bool follow, std::optional<std::uint64_t> device,
                                   const std::function<bool()>& stop, CopySync sync, CopyMethod first) {
  VESK_ASSIGN_OR_RETURN(UniqueFd src, open_regular_noatime(from, O_RDONLY));
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return OsError{errno};
  (void)::posix_fadvise(src.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Private until the source's bits are set once every byte is written,
  // and always a new file: one emptied in place would change under every
  // other name it has.
  VESK_ASSIGN_OR_RETURN(UniqueFd dst, posix_open_regular_at(to_dir, to.c_str(),
                                                            O_WRONLY | O_CREAT | O_EXCL | (follow ? 0 : O_NOFOLLOW),
                                                            0600, device));
  make_owner_only(dst.get());

  auto copied = copy_fds(src.get(), dst.get(), stop, first);
  // Set-ID bits are not carried over: a copy made by another user must not
  // run with the rights of the source's owner. Bits the drive cannot hold
  // are metadata the copy lacks, not a failed copy.
  std::optional<OsError> mode_refused;
  if (copied && *copied == CopyEnd::Done && ::fchmod(dst.get(), st.st_mode & 0777) != 0) {
    const OsError error{errno};
    if (refuses_permission_bits(error)) {
      mode_refused = error;
    } else {
      copied = error;
    }
  }
  if (copied && *copied == CopyEnd::Done && sync == CopySync::Data) {
    while (::fdatasync(dst.get()) != 0) {
      if (errno != EINTR) {
        copied = OsError{errno};
        break;
      }
    }
  }
  if (copied && *copied == CopyEnd::Done) return CopyEnded{CopyEnd::Done, mode_refused};
  dst.reset();
  (void)::unlinkat(to_dir, to.c_str(), 0);
  if (!copied) return unexpected(copied.error());
  return CopyEnded{*copied, std::nullopt};
}

}  // namespace

OsResult<CopyEnded> posix_copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                    const std::function<bool()>& stop, CopySync sync, CopyMethod first) {
  return copy_file_into(from, AT_FDCWD, to, true, std::nullopt, stop, sync, first);
}

OsResult<CopyEnded> posix_copy_file_at(const std::filesystem::path& from, int to_dir,
                                       const std::filesystem::path& to_name, const std::function<bool()>& stop,
                                       CopySync sync, std::optional<std::uint64_t> device, CopyMethod first) {
  return copy_file_into(from, to_dir, to_name, false, device, stop, sync, first);
}

OsResult<void> posix_sync_path(const std::filesystem::path& path) {
  VESK_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDONLY | O_NONBLOCK));
  return fsync_fd(fd.get());
}

namespace {

// How far syncfs reaches on each file system. It ends in sync_blockdev,
// which waits for the writes to reach the device but sends it no cache
// flush: a file system is Whole only where its own ->sync_fs flushes.
// Where it does not but its fsync does (WholeUnflushed), each volume sync is
// followed by one fsync of the folder held open there. Everything else (FUSE,
// network shares, stacked file systems, types not listed) is synced file by
// file. What each of these drives keeps of a folder across a remount is
// noted beside kind_of in posix_drive_identity.cc.
VolumeReach reach_of(const struct statfs& st) {
  switch (static_cast<unsigned long>(st.f_type)) {
    // ext4_sync_fs commits the journal with a preflush, or flushes itself
    // when nothing was left to commit (ext2 and ext3 share the magic and are
    // mounted by the ext4 driver).
    case 0xEF53UL:
    // xfs: xfs_fs_sync_fs forces the log, written with a preflush and FUA.
    case 0x58465342UL:
    // btrfs: btrfs_sync_fs commits the transaction; its super blocks go out
    // behind a flush.
    case 0x9123683EUL:
    // f2fs: f2fs_sync_fs writes a checkpoint behind a flush.
    case 0xF2F52010UL:
    // tmpfs: nothing to write back and no device to flush; nothing on it
    // outlives a power cut whatever is done.
    case 0x01021994UL:
      return VolumeReach::Whole;
    // vfat: fat_sops has no sync_fs at all; fat_file_fsync, folders'
    // included, ends in blkdev_issue_flush.
    case 0x4d44UL:
    // exfat: exfat_sync_fs flushes only by clearing its volume-dirty flag,
    // which creates, renames and new allocations set: data written into
    // clusters allocated before the last sync is never flushed.
    // exfat_file_fsync, folders' included, ends in a flush.
    case 0x2011BAB0UL:
    // ntfs3: ntfs_sync_fs writes its records back and sends no flush; its
    // folders' fsync ends in one.
    case 0x7366746eUL:
    // ntfs, the driver revived in 2026: ntfs_sync_fs ends in a flush of the
    // device once everything is written back, so its volume sync is durable
    // by itself. Its folders' fsync stops at sync_blockdev and sends no
    // flush (only a later fix adds one): the fsync after the sync adds
    // nothing here but its small cost. The driver of this magic before 6.9
    // flushes in neither, but it cannot create a file (it only overwrites
    // files in place), so no run writes there.
    case 0x5346544eUL:
    // hfsplus: hfsplus_sync_fs flushes, but before syncfs writes the
    // device's own buffers back and without looking at the flush's result;
    // the fsync after it orders one more flush behind everything written
    // (its result goes unseen there too).
    case 0x482bUL:
    // udf: udf_sync_fs writes the integrity descriptor back and sends no
    // flush; its folders' fsync ends in one.
    case 0x15013346UL:
      return VolumeReach::WholeUnflushed;
    default:
      return VolumeReach::PerFile;
  }
}

OsResult<struct statfs> statfs_fd(int fd) {
  struct statfs fs_info;
  int rc = 0;
  while ((rc = ::fstatfs(fd, &fs_info)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return OsError{errno};
  return fs_info;
}

class PosixVolume final : public Volume {
 public:
  PosixVolume(UniqueFd fd, std::uint64_t device, VolumeReach reach, VolumeRenames renames)
      : fd_(std::move(fd)), device_(device), reach_(reach), renames_(renames) {}

  std::uint64_t device() const override { return device_; }
  VolumeReach reach() const override { return reach_; }
  VolumeRenames renames() const override { return renames_; }
  OsResult<void> sync() override {
    while (::syncfs(fd_.get()) != 0) {
      if (errno != EINTR) return OsError{errno};
    }
    return {};
  }
  OsResult<void> flush() override { return fsync_fd(fd_.get()); }

 private:
  UniqueFd fd_;
  std::uint64_t device_;
  VolumeReach reach_;
  VolumeRenames renames_;
};

}  // namespace

OsResult<std::unique_ptr<Volume>> posix_open_volume(const std::filesystem::path& path) {
  VESK_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDONLY | O_NONBLOCK));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return OsError{errno};
  VESK_ASSIGN_OR_RETURN(const struct statfs fs_info, statfs_fd(fd.get()));
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  const VolumeRenames renames = volume_renames(static_cast<unsigned long>(fs_info.f_type), device);
  return std::unique_ptr<Volume>(new PosixVolume(std::move(fd), device, reach_of(fs_info), renames));
}

OsResult<void> posix_sync_volume(const std::filesystem::path& path) {
  VESK_ASSIGN_OR_RETURN(const std::unique_ptr<Volume> volume, posix_open_volume(path));
  return sync_to_storage(*volume);
}

}  // namespace vesk::platform
