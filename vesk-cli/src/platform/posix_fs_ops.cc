#include "platform/posix_fs_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/posix_fd.h"
#include "platform/posix_rename.h"

namespace vesk::platform {
namespace {

FileTime to_file_time(const struct timespec& ts) {
  return FileTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

struct timespec to_timespec(const FileTime& t) {
  struct timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.seconds);
  ts.tv_nsec = t.nanoseconds;
  return ts;
}

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

FileInfo to_file_info(const struct stat& st) {
  FileInfo info;
  info.type = type_of(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.times = FileTimes{to_file_time(st.st_atim), to_file_time(st.st_mtim)};
  info.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
  info.changed = to_file_time(st.st_ctim);
  return info;
}

FileTime to_file_time(const struct statx_timestamp& ts) {
  return FileTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

// The metadata of `name` in `dir` as fstatat(2) takes them (`flags`:
// AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH), read with statx(2), which alone tells
// a folder with something mounted on it; fstatat where statx is missing.
// With `born`, the birth time is asked for in the same call and set there
// where the drive tells it.
OsResult<FileInfo> stat_at(int dir, const char* name, int flags, std::optional<std::uint64_t>* born = nullptr) {
  struct statx sx;
  const unsigned int mask = STATX_BASIC_STATS | (born != nullptr ? STATX_BTIME : 0U);
  if (::statx(dir, name, flags | AT_STATX_SYNC_AS_STAT, mask, &sx) != 0) {
    if (errno != ENOSYS) return OsError{errno};
    struct stat st;
    if (::fstatat(dir, name, &st, flags) != 0) return OsError{errno};
    return to_file_info(st);
  }
  FileInfo info;
  info.type = type_of(sx.stx_mode);
  info.size = sx.stx_size;
  info.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  info.inode = sx.stx_ino;
  info.times = FileTimes{to_file_time(sx.stx_atime), to_file_time(sx.stx_mtime)};
  info.permissions = static_cast<std::uint32_t>(sx.stx_mode & 07777);
  info.changed = to_file_time(sx.stx_ctime);
  info.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                    (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  if (born != nullptr && (sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec > 0) {
    *born = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000U + sx.stx_btime.tv_nsec;
  }
  return info;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirListing = std::unique_ptr<DIR, DirCloser>;

// A listing of the folder open at `fd`. fdopendir owns the descriptor it is
// given, so it gets its own duplicate and `fd` stays the caller's.
OsResult<DirListing> open_listing(int fd) {
  const int raw = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (raw < 0) return OsError{errno};
  DirListing listing(::fdopendir(raw));
  if (!listing) {
    const int err = errno;
    ::close(raw);
    return OsError{err};
  }
  return listing;
}

// Opens the folder `name` in `parent` without following a link there.
OsResult<UniqueFd> open_dir_at(int parent, const char* name) {
  for (;;) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return OsError{errno};
  }
}

// `device`: the drive a Tree removal stays on (that of the folder it
// started in).
OsResult<void> remove_at(int parent, const char* name, RemoveScope scope, dev_t device);

// Empties the folder `dir`, entry by entry, through its own descriptor.
OsResult<void> empty_dir_at(int dir, dev_t device) {
  VESK_ASSIGN_OR_RETURN(const DirListing listing, open_listing(dir));
  OsResult<void> first;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(listing.get());
    if (e == nullptr) {
      if (errno != 0) first = OsError{errno};
      break;
    }
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Removed once the listing is done: a folder read while entries go may
  // skip some.
  for (const std::string& name : names) {
    auto r = remove_at(dir, name.c_str(), RemoveScope::Tree, device);
    // A drive left alone is said above any other error: the caller names it.
    if (!r && r.error().code != ENOENT && (first || (r.error().code == EXDEV && first.error().code != EXDEV))) {
      first = r.error();
    }
  }
  return first;
}

OsResult<void> remove_at(int parent, const char* name, RemoveScope scope, dev_t device) {
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return OsError{errno};
  if (!S_ISDIR(st.st_mode)) {
    if (scope == RemoveScope::EmptyFolder) return OsError{ENOTDIR};
    if (::unlinkat(parent, name, 0) != 0) return OsError{errno};
    return {};
  }
  if (scope == RemoveScope::File) return OsError{EISDIR};
  if (scope == RemoveScope::EmptyFolder) {
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return OsError{errno};
    return {};
  }
  OsResult<void> first;
  auto dir = open_dir_at(parent, name);
  OsResult<FileInfo> opened = dir ? stat_at(dir->get(), "", AT_EMPTY_PATH) : OsResult<FileInfo>(dir.error());
  if (!opened) {
    first = opened.error();
  } else if (opened->device != device || opened->mount_root) {
    // Another drive mounted here, or a folder bound here from anywhere:
    // what it holds is not the tree's.
    return OsError{EXDEV};
  } else {
    first = empty_dir_at(dir->get(), device);
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && first) first = OsError{errno};
  return first;
}

}  // namespace

OsResult<FileInfo> posix_stat(const std::filesystem::path& path, LinkMode links) {
  return stat_at(AT_FDCWD, path.c_str(), links == LinkMode::Follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

OsResult<FileInfo> posix_stat_fd(int fd) { return stat_at(fd, "", AT_EMPTY_PATH); }

OsResult<FileInfo> posix_stat_fd_born(int fd, std::optional<std::uint64_t>& born_ns) {
  born_ns.reset();
  return stat_at(fd, "", AT_EMPTY_PATH, &born_ns);
}

OsResult<std::vector<DirEntry>> posix_list_dir(const std::filesystem::path& path) {
  VESK_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDONLY | O_DIRECTORY));
  VESK_ASSIGN_OR_RETURN(const DirListing dir, open_listing(fd.get()));
  const int dir_fd = ::dirfd(dir.get());
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return OsError{errno};
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{std::string(name), stat_at(dir_fd, e->d_name, AT_SYMLINK_NOFOLLOW)});
  }
  return entries;
}

OsResult<void> posix_set_times(const std::filesystem::path& path, const FileTimes& times) {
  const struct timespec ts[2] = {to_timespec(times.accessed), to_timespec(times.modified)};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return OsError{errno};
  return {};
}

OsResult<void> posix_set_times_fd(int fd, const FileTimes& times) {
  const struct timespec ts[2] = {to_timespec(times.accessed), to_timespec(times.modified)};
  if (::futimens(fd, ts) != 0) return OsError{errno};
  return {};
}

OsResult<void> posix_remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return OsError{errno};
  return {};
}

OsResult<void> posix_rename(const std::filesystem::path& from, const std::filesystem::path& to, RenameMode mode) {
  if (mode == RenameMode::NoReplace) return rename_no_replace(system_rename_calls(), from, to);
  if (mode == RenameMode::MoveNoReplace) {
    return rename_no_replace(system_rename_calls(), from, to, WithoutLinks::Refuse);
  }
  if (mode == RenameMode::NoReplaceWhileOpen) {
    return rename_no_replace(system_rename_calls(), from, to, WithoutLinks::LookThenRename, OldName::KeepWhereLinked);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return OsError{errno};
  return {};
}

OsResult<std::uint64_t> posix_free_space(const std::filesystem::path& path) {
  struct statvfs vfs;
  for (;;) {
    if (::statvfs(path.c_str(), &vfs) == 0) break;
    if (errno != EINTR) return OsError{errno};
  }
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

OsResult<void> posix_create_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return OsError{errno};
  return {};
}

OsResult<void> posix_remove_dir(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return OsError{errno};
  return {};
}

namespace {

// The names of `relative`, which must be names only: not empty, not
// absolute, no "." or ".." (EINVAL).
OsResult<std::vector<std::string>> beneath_names(const std::filesystem::path& relative) {
  std::vector<std::string> names;
  for (const std::filesystem::path& part : relative) {
    const std::string& name = part.native();
    if (name.empty()) continue;  // a trailing or doubled separator
    if (name == "." || name == "..") return OsError{EINVAL};
    names.push_back(name);
  }
  if (names.empty() || relative.is_absolute()) return OsError{EINVAL};
  return names;
}

// The folder that holds the last of `names`, opened from `root` (on
// `device`) one folder at a time, never through a link and never into a
// mount. Empty when that is `root` itself.
OsResult<UniqueFd> open_parent_beneath(int root, const std::vector<std::string>& names, std::uint64_t device) {
  UniqueFd dir;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    VESK_ASSIGN_OR_RETURN(UniqueFd next, open_dir_at(dir.get() >= 0 ? dir.get() : root, names[i].c_str()));
    // What is mounted below the folder held is another drive's, or a folder
    // bound in from anywhere: nothing of the run's goes there.
    VESK_ASSIGN_OR_RETURN(const FileInfo info, stat_at(next.get(), "", AT_EMPTY_PATH));
    if (info.device != device || info.mount_root) return OsError{EXDEV};
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

OsResult<void> posix_remove_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                    RemoveScope scope) {
  VESK_TRY(beneath_names(relative));
  VESK_ASSIGN_OR_RETURN(UniqueFd dir, open_fd(root, O_RDONLY | O_DIRECTORY));
  return posix_remove_beneath_at(dir.get(), relative, scope);
}

OsResult<void> posix_remove_beneath_at(int root, const std::filesystem::path& relative, RemoveScope scope,
                                       std::optional<std::uint64_t> root_device) {
  VESK_ASSIGN_OR_RETURN(const std::vector<std::string> names, beneath_names(relative));
  if (!root_device) {
    struct stat held;
    if (::fstat(root, &held) != 0) return OsError{errno};
    root_device = held.st_dev;
  }
  // What a mount below the root holds is not the root's to remove.
  VESK_ASSIGN_OR_RETURN(const UniqueFd parent, open_parent_beneath(root, names, *root_device));
  return remove_at(parent.get() >= 0 ? parent.get() : root, names.back().c_str(), scope,
                   static_cast<dev_t>(*root_device));
}

OsResult<std::optional<std::filesystem::path>> posix_link_beneath_at(int root, const std::filesystem::path& relative) {
  VESK_ASSIGN_OR_RETURN(const std::vector<std::string> names, beneath_names(relative));
  std::filesystem::path walked;
  UniqueFd dir;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int at = dir.get() >= 0 ? dir.get() : root;
    walked /= names[i];
    struct stat st;
    if (::fstatat(at, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::optional<std::filesystem::path>();
      return OsError{errno};
    }
    if (S_ISLNK(st.st_mode)) return std::optional<std::filesystem::path>(walked);
    if (i + 1 == names.size()) break;
    if (!S_ISDIR(st.st_mode)) return OsError{ENOTDIR};
    VESK_ASSIGN_OR_RETURN(UniqueFd next, open_dir_at(at, names[i].c_str()));
    dir = std::move(next);
  }
  return std::optional<std::filesystem::path>();
}

OsResult<BeneathParent> posix_parent_beneath_at(int root, const std::filesystem::path& relative,
                                                std::optional<std::uint64_t> root_device) {
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> names, beneath_names(relative));
  BeneathParent parent;
  if (root_device) {
    parent.device = *root_device;
  } else {
    VESK_ASSIGN_OR_RETURN(const FileInfo held, stat_at(root, "", AT_EMPTY_PATH));
    parent.device = held.device;
  }
  VESK_ASSIGN_OR_RETURN(parent.held, open_parent_beneath(root, names, parent.device));
  parent.at = parent.held.get() >= 0 ? parent.held.get() : root;
  parent.name = std::move(names.back());
  return parent;
}

OsResult<UniqueFd> posix_open_regular_at(int dir, const char* name, int flags, mode_t mode,
                                         std::optional<std::uint64_t> device) {
  VESK_ASSIGN_OR_RETURN(OpenedRegular opened, posix_open_regular_info_at(dir, name, flags, mode, device));
  return std::move(opened.fd);
}

OsResult<OpenedRegular> posix_open_regular_info_at(int dir, const char* name, int flags, mode_t mode,
                                                   std::optional<std::uint64_t> device) {
  // A look first, so that a device node is never opened at all (its open
  // alone can act on the device); the check after the open catches one
  // swapped in between.
  const auto kind = [&](const FileInfo& info) -> OsResult<void> {
    if (info.type == FileType::Directory) return OsError{EISDIR};
    if (info.type != FileType::Regular) return OsError{EINVAL};
    if (device && (info.device != *device || info.mount_root)) return OsError{EXDEV};
    return {};
  };
  const int open_flags = (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const auto blocking = [](UniqueFd file) -> OsResult<UniqueFd> {
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return OsError{errno};
    return file;
  };
  // A name nobody holds is made here as a new regular file of the folder's
  // drive, which needs no look before or after: only a name already taken
  // goes the way below, unless the create is exclusive, which fails then.
  if ((flags & O_CREAT) != 0 && (!device || std::strchr(name, '/') == nullptr)) {
    int fd = -1;
    do {
      fd = ::openat(dir, name, open_flags | O_EXCL, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      VESK_ASSIGN_OR_RETURN(UniqueFd made, blocking(UniqueFd(fd)));
      return OpenedRegular{std::move(made), std::nullopt};
    }
    if (errno != EEXIST || (flags & O_EXCL) != 0) return OsError{errno};
  }
  const bool follow = (flags & O_NOFOLLOW) == 0;
  if (auto there = stat_at(dir, name, follow ? 0 : AT_SYMLINK_NOFOLLOW); there && there->type != FileType::Symlink) {
    VESK_TRY(kind(*there));
  }
  // Not emptied before it is known to be a regular file of the folder's
  // drive.
  int fd = -1;
  for (;;) {
    fd = ::openat(dir, name, open_flags, mode);
    if (fd >= 0) break;
    // A socket, or a FIFO that no one reads, refuses a write-only open.
    if (errno == ENXIO) return OsError{EINVAL};
    if (errno != EINTR) return OsError{errno};
  }
  UniqueFd file(fd);
  VESK_ASSIGN_OR_RETURN(const FileInfo opened, stat_at(file.get(), "", AT_EMPTY_PATH));
  VESK_TRY(kind(opened));
  VESK_ASSIGN_OR_RETURN(file, blocking(std::move(file)));
  if ((flags & O_TRUNC) != 0) {
    while (::ftruncate(file.get(), 0) != 0) {
      if (errno != EINTR) return OsError{errno};
    }
  }
  return OpenedRegular{std::move(file), opened};
}

OsResult<UniqueFd> posix_open_beneath_at(int root, const std::filesystem::path& relative, int flags, mode_t mode,
                                         std::optional<std::uint64_t> root_device) {
  VESK_ASSIGN_OR_RETURN(const BeneathParent parent, posix_parent_beneath_at(root, relative, root_device));
  return posix_open_regular_at(parent.at, parent.name.c_str(), flags | O_NOFOLLOW, mode, parent.device);
}

OsResult<FileInfo> posix_stat_beneath_at(int root, const std::filesystem::path& relative,
                                         std::optional<std::uint64_t> root_device) {
  VESK_ASSIGN_OR_RETURN(const BeneathParent parent, posix_parent_beneath_at(root, relative, root_device));
  return stat_at(parent.at, parent.name.c_str(), AT_SYMLINK_NOFOLLOW);
}

OsResult<void> posix_create_dir_beneath_at(int root, const std::filesystem::path& relative,
                                          std::optional<std::uint64_t> root_device) {
  VESK_ASSIGN_OR_RETURN(const BeneathParent parent, posix_parent_beneath_at(root, relative, root_device));
  if (::mkdirat(parent.at, parent.name.c_str(), 0777) != 0) return OsError{errno};
  return {};
}

}  // namespace vesk::platform
