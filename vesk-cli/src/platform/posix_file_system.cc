/*
 * Implements the abstract file system, folder and file types over POSIX descriptors, each object
 * owning one UniqueFd that its destructor closes. PosixFileSystem works from path names and hands
 * out file objects, or a PosixFolder from open_folder. A PosixFolder keeps its descriptor and the
 * device read when it was opened, and resolves relative paths against them, mostly through
 * posix_parent_beneath_at, so that links and mounts on the way are refused. Most work is forwarded
 * to the posix_fs_ops, copy and rename helpers, with failures carried as OsError in OsResult.
 * posix_file_system hands out one shared instance.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_system.h"
#include "platform/posix_copy_file.h"
#include "platform/posix_drive_identity.h"
#include "platform/posix_fd.h"
#include "platform/posix_fs_ops.h"
#include "platform/posix_file_io.h"
#include "platform/posix_rename.h"

namespace vesk::platform {
namespace {

// Only NoReplaceWhileOpen keeps the old name where it is linked; every other mode maps to Remove,
// though this is called only on the no-replace branches.
OldName old_name_of(RenameMode mode) {
  return mode == RenameMode::NoReplaceWhileOpen ? OldName::KeepWhereLinked : OldName::Remove;
}

// A source file read through its one descriptor: read moves the descriptor's offset, while read_at
// names its offset explicitly through pread_retry.
class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(UniqueFd fd) : fd_(std::move(fd)) {}

  OsResult<std::size_t> read(std::span<std::byte> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      // A return of 0 is end of file and is passed up as a count of 0.
      if (n >= 0) return static_cast<std::size_t>(n);
      // Only EINTR loops, so a signal arriving mid-read does not surface as an error.
      if (errno != EINTR) return OsError{errno};
    }
  }

  OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) override {
    return pread_retry(fd_.get(), offset, buf);
  }

  OsResult<std::uint64_t> size() override { return fd_size(fd_.get()); }

 private:
  UniqueFd fd_;
};

// A destination file over one owned descriptor, which closes when the object is destroyed.
class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(UniqueFd fd) : fd_(std::move(fd)) {}

  OsResult<void> write_all(std::span<const std::byte> data) override { return write_all_fd(fd_.get(), data); }

  OsResult<void> sync() override {
    // fdatasync flushes the data and what is needed to read it back; sync_all (fsync) also flushes
    // the remaining metadata such as timestamps.
    while (::fdatasync(fd_.get()) != 0) {
      if (errno != EINTR) return OsError{errno};
    }
    return {};
  }

  OsResult<void> sync_all() override { return fsync_fd(fd_.get()); }

  OsResult<std::uint64_t> size() override { return fd_size(fd_.get()); }

  OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) override {
    return pread_retry(fd_.get(), offset, buf);
  }

  OsResult<void> set_times(const FileTimes& times) override { return posix_set_times_fd(fd_.get(), times); }
  OsResult<void> set_permissions(std::uint32_t bits) override {
    // Only the low twelve bits (permissions plus setuid, setgid and sticky) are passed, so a full
    // st_mode of 0100644 becomes 0644.
    while (::fchmod(fd_.get(), static_cast<mode_t>(bits & 07777)) != 0) {
      if (errno != EINTR) return OsError{errno};
    }
    return {};
  }
  OsResult<void> set_length(std::uint64_t length) override { return set_length_fd(fd_.get(), length); }

  // flock, not fcntl record locks: those belong to the whole process and
  // vanish when any descriptor of the file is closed, so a reader checking
  // the lock would silently drop a running job's lock.
  OsResult<bool> try_lock() override {
    // LOCK_NB makes a lock held elsewhere answer EWOULDBLOCK at once, reported as false rather
    // than an error. The lock lasts while this object's descriptor stays open.
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) return OsError{errno};
    }
    return true;
  }

  OsResult<void> write_at(std::uint64_t offset, std::span<const std::byte> data) override {
    return pwrite_all_fd(fd_.get(), offset, data);
  }

 private:
  UniqueFd fd_;
};

// NewPrivate shares New's exclusive create and differs only in creation_mode and the later
// make_owner_only. ExistingAppend has no O_CREAT, so a missing file fails with ENOENT, and
// O_NOFOLLOW refuses a link at the last name. The final return is reached only for a value outside
// the enum.
int write_flags(CreateMode mode) {
  switch (mode) {
    case CreateMode::Truncate: return O_RDWR | O_CREAT | O_TRUNC;
    case CreateMode::NewPrivate:
    case CreateMode::New: return O_RDWR | O_CREAT | O_EXCL;
    case CreateMode::Append: return O_RDWR | O_CREAT | O_APPEND;
    case CreateMode::ExistingAppend: return O_RDWR | O_APPEND | O_NOFOLLOW;
  }
  return O_RDWR | O_CREAT;
}

// 0600 keeps group and others out from the moment of creation; 0666 leaves narrowing to the umask.
mode_t creation_mode(CreateMode mode) { return mode == CreateMode::NewPrivate ? 0600 : 0666; }

// The regular file or folder at the last name of `parent`, opened read only
// (enough to set its times or sync it) without following a link, and
// refused when it is anything else (EINVAL) or something is mounted on it
// (EXDEV).
OsResult<UniqueFd> open_for_metadata_beneath(const BeneathParent& parent) {
  // Applied both before and after the open, so a swap between the look and the open is still
  // caught.
  const auto usable = [&](const FileInfo& info) -> OsResult<void> {
    if (info.type != FileType::Regular && info.type != FileType::Directory) return OsError{EINVAL};
    if (info.device != parent.device || info.mount_root) return OsError{EXDEV};
    return {};
  };
  // Looking first means a device node or FIFO at the name is refused without ever being opened.
  VESK_ASSIGN_OR_RETURN(const FileInfo there, posix_stat_beneath_at(parent.at, parent.name));
  VESK_TRY(usable(there));
  int fd = -1;
  // O_NONBLOCK keeps a FIFO swapped in after the look from blocking the open, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The descriptor is left non-blocking because it is
  // used only for futimens and fsync.
  while ((fd = ::openat(parent.at, parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) <
         0) {
    if (errno != EINTR) return OsError{errno};
  }
  UniqueFd opened(fd);
  VESK_ASSIGN_OR_RETURN(const FileInfo info, posix_stat_fd(opened.get()));
  VESK_TRY(usable(info));
  return opened;
}

// A folder held open by descriptor. The device in info_, read once at open, is handed to most
// beneath helpers so that a mount met under the folder is refused with EXDEV.
class PosixFolder final : public Folder {
 public:
  PosixFolder(UniqueFd fd, FileInfo info, std::optional<std::uint64_t> born_ns)
      : fd_(std::move(fd)), info_(info), born_ns_(born_ns) {}

  const FileInfo& info() const override { return info_; }
  DriveIdentity drive_identity() const override { return posix_drive_identity(fd_.get()); }
  OsResult<void> remove_beneath(const std::filesystem::path& relative, RemoveScope scope) override {
    return posix_remove_beneath_at(fd_.get(), relative, scope, info_.device);
  }
  OsResult<std::optional<std::filesystem::path>> link_beneath(const std::filesystem::path& relative) override {
    return posix_link_beneath_at(fd_.get(), relative);
  }
  OsResult<std::unique_ptr<WritableFile>> open_write_beneath(const std::filesystem::path& relative,
                                                             CreateMode mode) override {
    VESK_ASSIGN_OR_RETURN(UniqueFd fd,
                          posix_open_beneath_at(fd_.get(), relative, write_flags(mode), creation_mode(mode), info_.device));
    // The flags carry O_EXCL, so this always narrows a file just created, before anything is
    // written through it.
    if (mode == CreateMode::NewPrivate) make_owner_only(fd.get());
    return std::unique_ptr<WritableFile>(new PosixWritableFile(std::move(fd)));
  }
  OsResult<CopyEnded> copy_file_beneath(const std::filesystem::path& from, const std::filesystem::path& relative,
                                        const std::function<bool()>& stop, CopySync sync) override {
    // The source `from` is a plain path and may lie anywhere; only the target is resolved beneath
    // the folder, and its device is passed on to the copy.
    VESK_ASSIGN_OR_RETURN(const BeneathParent parent, posix_parent_beneath_at(fd_.get(), relative, info_.device));
    return posix_copy_file_at(from, parent.at, parent.name, stop, sync, parent.device);
  }
  OsResult<void> set_times_beneath(const std::filesystem::path& relative, const FileTimes& times) override {
    VESK_ASSIGN_OR_RETURN(const BeneathParent parent, posix_parent_beneath_at(fd_.get(), relative, info_.device));
    // Refuses anything other than a regular file or folder, or a mount root, before times are set
    // on it.
    VESK_ASSIGN_OR_RETURN(const UniqueFd opened, open_for_metadata_beneath(parent));
    return posix_set_times_fd(opened.get(), times);
  }
  OsResult<void> set_times(const FileTimes& times) override { return posix_set_times_fd(fd_.get(), times); }
  OsResult<void> sync() override { return fsync_fd(fd_.get()); }
  OsResult<void> sync_beneath(const std::filesystem::path& relative) override {
    VESK_ASSIGN_OR_RETURN(const BeneathParent parent, posix_parent_beneath_at(fd_.get(), relative, info_.device));
    VESK_ASSIGN_OR_RETURN(const UniqueFd opened, open_for_metadata_beneath(parent));
    return fsync_fd(opened.get());
  }
  OsResult<void> move_beneath(const std::filesystem::path& from, const std::filesystem::path& to,
                              RenameMode mode) override {
    VESK_ASSIGN_OR_RETURN(const BeneathParent source, posix_parent_beneath_at(fd_.get(), from, info_.device));
    VESK_ASSIGN_OR_RETURN(const BeneathParent target, posix_parent_beneath_at(fd_.get(), to, info_.device));
    // Both no-replace modes look before renaming; only NoReplaceWhileOpen keeps the old name where
    // linked.
    if (mode == RenameMode::NoReplace || mode == RenameMode::NoReplaceWhileOpen) {
      return rename_no_replace_at(system_rename_calls(), source.at, source.name, target.at, target.name,
                                  WithoutLinks::LookThenRename, old_name_of(mode));
    }
    // Replace uses plain renameat, which overwrites an existing target.
    if (::renameat(source.at, source.name.c_str(), target.at, target.name.c_str()) != 0) return OsError{errno};
    return {};
  }
  OsResult<FileInfo> stat_beneath(const std::filesystem::path& relative) override {
    return posix_stat_beneath_at(fd_.get(), relative, info_.device);
  }
  OsResult<void> create_dir_beneath(const std::filesystem::path& relative) override {
    return posix_create_dir_beneath_at(fd_.get(), relative, info_.device);
  }
  OsResult<std::unique_ptr<UnbufferedFile>> open_unbuffered_beneath(const std::filesystem::path& relative) override {
    VESK_ASSIGN_OR_RETURN(const BeneathParent parent, posix_parent_beneath_at(fd_.get(), relative, info_.device));
    return open_unbuffered_file_at(parent.at, parent.name, parent.device, DirectIo::Try);
  }
  OsResult<void> rename_beneath(const std::filesystem::path& from, const std::filesystem::path& relative,
                                RenameMode mode) override {
    VESK_ASSIGN_OR_RETURN(const BeneathParent parent, posix_parent_beneath_at(fd_.get(), relative, info_.device));
    // Every mode but Replace avoids overwriting: MoveNoReplace passes WithoutLinks::Refuse, while
    // NoReplace and NoReplaceWhileOpen pass LookThenRename.
    if (mode != RenameMode::Replace) {
      // `from` is taken relative to the working directory (AT_FDCWD), so only the destination is
      // confined beneath the folder.
      return rename_no_replace_at(system_rename_calls(), AT_FDCWD, from, parent.at, parent.name,
                                  mode == RenameMode::MoveNoReplace ? WithoutLinks::Refuse
                                                                    : WithoutLinks::LookThenRename,
                                  old_name_of(mode));
    }
    if (::renameat(AT_FDCWD, from.c_str(), parent.at, parent.name.c_str()) != 0) return OsError{errno};
    return {};
  }
  OsResult<void> rename_out_beneath(const std::filesystem::path& relative, const std::filesystem::path& to) override {
    VESK_ASSIGN_OR_RETURN(const BeneathParent parent, posix_parent_beneath_at(fd_.get(), relative, info_.device));
    // The look and the rename are two steps, but in the folder held open:
    // a link put at the name between them is moved as a link, and leads
    // nothing of another folder's to `to`.
    struct stat st;
    if (::fstatat(parent.at, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return OsError{errno};
    // A link at the name is never moved out, so `to` cannot receive a link leading elsewhere.
    if (S_ISLNK(st.st_mode)) return OsError{ELOOP};
    return rename_no_replace_at(system_rename_calls(), parent.at, parent.name, AT_FDCWD, to);
  }
  OsResult<OpenedSource> open_source_beneath(const std::filesystem::path& relative, LinkMode last) override {
    VESK_ASSIGN_OR_RETURN(const BeneathParent parent, posix_parent_beneath_at(fd_.get(), relative, info_.device));
    const int flags = O_RDONLY | (last == LinkMode::NoFollow ? O_NOFOLLOW : 0);
    // A followed link may lead to any drive; the file itself is checked.
    const std::optional<std::uint64_t> device =
        last == LinkMode::NoFollow ? std::optional<std::uint64_t>(parent.device) : std::nullopt;
    // O_NOATIME needs ownership; without it the file is opened normally.
    auto opened = posix_open_regular_info_at(parent.at, parent.name.c_str(), flags | O_NOATIME, 0, device);
    // The second open differs only in lacking O_NOATIME; any error other than EPERM is kept.
    if (!opened && opened.error().code == EPERM) {
      opened = posix_open_regular_info_at(parent.at, parent.name.c_str(), flags, 0, device);
    }
    VESK_ASSIGN_OR_RETURN(OpenedRegular file, std::move(opened));
    (void)::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The flags carry no O_CREAT, so posix_open_regular_info_at takes its look-and-check path,
    // which always fills info with the stat taken after opening.
    return OpenedSource{std::unique_ptr<ReadableFile>(new PosixReadableFile(std::move(file.fd))), *file.info};
  }
  BirthMarks birth_marks() const override { return posix_birth_marks(fd_.get()); }
  BirthMarks birth_marks_like(const BirthMarks& model) const override {
    // Builds marks shaped like `model`, reading the generation only when `model` carries one.
    BirthMarks marks;
    // Read with the folder's info at open, so it stays empty where the drive gave no birth time or
    // gave one at or before the epoch.
    marks.born_ns = born_ns_;
    if (model.generation) marks.generation = posix_generation(fd_.get());
    return marks;
  }

 private:
  UniqueFd fd_;
  FileInfo info_;
  // Read with `info_` when the folder was opened.
  std::optional<std::uint64_t> born_ns_;
};

// Path-based operations; the object holds no state, so one instance serves every caller.
class PosixFileSystem final : public FileSystem {
 public:
  OsResult<std::unique_ptr<ReadableFile>> open_read(const std::filesystem::path& path) override {
    // Follows links; the type is checked on the opened descriptor itself.
    VESK_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDONLY));
    VESK_TRY(require_regular(fd.get()));
    return std::unique_ptr<ReadableFile>(new PosixReadableFile(std::move(fd)));
  }

  OsResult<std::unique_ptr<ReadableFile>> open_read_no_follow(const std::filesystem::path& path) override {
    // O_NOFOLLOW refuses a link at the last name, and O_NONBLOCK lets a FIFO without a writer open
    // at once so that the type check can refuse it.
    auto opened = open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    // A socket cannot be opened at all (ENXIO): it is as much not a regular
    // file as a FIFO or device is.
    if (!opened && opened.error().code == ENXIO) return OsError{EINVAL};
    VESK_ASSIGN_OR_RETURN(UniqueFd fd, std::move(opened));
    VESK_TRY(require_regular(fd.get()));
    // O_NONBLOCK is cleared only after the check, so reads of the regular file block as usual.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return OsError{errno};
    return std::unique_ptr<ReadableFile>(new PosixReadableFile(std::move(fd)));
  }

  OsResult<std::unique_ptr<WritableFile>> open_write(const std::filesystem::path& path,
                                                     CreateMode mode) override {
    VESK_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, write_flags(mode), creation_mode(mode)));
    if (mode == CreateMode::ExistingAppend) VESK_TRY(require_regular(fd.get()));
    // Narrowed right after the exclusive create, before the caller can write anything.
    if (mode == CreateMode::NewPrivate) make_owner_only(fd.get());
    return std::unique_ptr<WritableFile>(new PosixWritableFile(std::move(fd)));
  }

  OsResult<FileInfo> stat(const std::filesystem::path& path, LinkMode links) override {
    return posix_stat(path, links);
  }
  OsResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path) override {
    return posix_list_dir(path);
  }
  OsResult<void> set_times(const std::filesystem::path& path, const FileTimes& times) override {
    return posix_set_times(path, times);
  }
  OsResult<void> remove_file(const std::filesystem::path& path) override { return posix_remove_file(path); }
  OsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                        RenameMode mode) override {
    return posix_rename(from, to, mode);
  }
  OsResult<std::uint64_t> free_space(const std::filesystem::path& path) override {
    return posix_free_space(path);
  }
  OsResult<void> create_dir(const std::filesystem::path& path) override { return posix_create_dir(path); }
  OsResult<void> remove_dir(const std::filesystem::path& path) override { return posix_remove_dir(path); }
  OsResult<void> remove_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                RemoveScope scope) override {
    return posix_remove_beneath(root, relative, scope);
  }
  OsResult<std::unique_ptr<Folder>> open_folder(const std::filesystem::path& path) override {
    // The folder's info and birth time come from the descriptor just opened, so they describe the
    // folder held and not whatever the path names later.
    VESK_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDONLY | O_DIRECTORY));
    std::optional<std::uint64_t> born_ns;
    VESK_ASSIGN_OR_RETURN(const FileInfo info, posix_stat_fd_born(fd.get(), born_ns));
    return std::unique_ptr<Folder>(new PosixFolder(std::move(fd), info, born_ns));
  }
  OsResult<std::unique_ptr<ReadableFile>> open_source(const std::filesystem::path& path) override {
    // Regular files only; O_NOATIME is dropped where the OS refuses it.
    VESK_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_noatime(path, O_RDONLY));
    // Only a hint for a larger read-ahead; a refusal changes nothing.
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<ReadableFile>(new PosixReadableFile(std::move(fd)));
  }

  OsResult<std::unique_ptr<UnbufferedFile>> open_unbuffered(const std::filesystem::path& path) override {
    // O_DIRECT is tried, with the cached-read fallback kept for a refusal.
    return open_unbuffered_file(path, DirectIo::Try);
  }

  OsResult<CopyEnded> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                const std::function<bool()>& stop, CopySync sync) override {
    return posix_copy_file(from, to, stop, sync);
  }
  OsResult<void> sync_path(const std::filesystem::path& path) override { return posix_sync_path(path); }
  OsResult<void> sync_volume(const std::filesystem::path& path) override { return posix_sync_volume(path); }
  OsResult<std::unique_ptr<Volume>> open_volume(const std::filesystem::path& path) override {
    return posix_open_volume(path);
  }
};

}  // namespace

FileSystem& posix_file_system() {
  // A function-local static is built on the first call, with initialization the language makes
  // thread safe, and is shared by every caller afterwards.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace vesk::platform
