#include "platform/posix_rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::platform {

int RenameCalls::rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int RenameCalls::link(int from_dir, const char* from, int to_dir, const char* to) {
  // No AT_SYMLINK_FOLLOW: a link at `from` is renamed as what it is, as
  // rename(2) does.
  return ::linkat(from_dir, from, to_dir, to, 0) == 0 ? 0 : errno;
}

int RenameCalls::unlink(int dir, const char* path) { return ::unlinkat(dir, path, 0) == 0 ? 0 : errno; }

int RenameCalls::lookup(int dir, const char* path) {
  struct stat st;
  return ::fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int RenameCalls::rename(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

RenameCalls& system_rename_calls() {
  static RenameCalls calls;
  return calls;
}

bool no_replace_refused(int code) {
  // A file system that does not know the flag answers EINVAL (NFS, and
  // FUSE drivers such as bindfs and sshfs, which take no flags at all);
  // ENOSYS comes where renameat2 itself is missing or filtered out, and
  // EOPNOTSUPP from a few drivers.
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

bool links_refused(int code) {
  // EPERM is the kernel's own answer for a file system without hard links
  // (FAT, exFAT); a FUSE driver without them answers ENOSYS (sshfs when the
  // server lacks the hard-link extension, any driver without a link
  // operation), CIFS without them EOPNOTSUPP, and a few drivers EINVAL.
  return code == EPERM || code == EOPNOTSUPP || code == ENOSYS || code == EINVAL;
}

OsResult<void> rename_no_replace(RenameCalls& calls, const std::filesystem::path& from,
                                 const std::filesystem::path& to, WithoutLinks without_links, OldName old_name) {
  return rename_no_replace_at(calls, AT_FDCWD, from, AT_FDCWD, to, without_links, old_name);
}

OsResult<void> rename_no_replace_at(RenameCalls& calls, int from_dir, const std::filesystem::path& from,
                                    int to_dir, const std::filesystem::path& to, WithoutLinks without_links,
                                    OldName old_name) {
  const int renamed = calls.rename_no_replace(from_dir, from.c_str(), to_dir, to.c_str());
  if (renamed == 0) return {};
  if (!no_replace_refused(renamed)) return OsError{renamed};

  const int linked = calls.link(from_dir, from.c_str(), to_dir, to.c_str());
  if (linked == 0) {
    // The file is in place under its new name; the old name is only a
    // second name of the same file. A drive that refuses to remove it
    // leaves both: failing here would tell the caller that nothing moved,
    // and a caller that then removes `from` or writes to `to` anew would
    // act on a file that is already placed.
    if (old_name == OldName::Remove) (void)calls.unlink(from_dir, from.c_str());
    return {};
  }
  if (!links_refused(linked)) return OsError{linked};
  // A drive that has neither may do its plain rename as two writes (a FAT
  // driver does), which a cut can split to leave the file in neither folder.
  if (without_links == WithoutLinks::Refuse) return OsError{EOPNOTSUPP};

  // Neither an atomic rename nor a link: look, then rename. A file made at
  // `to` by someone else between the two is replaced; no call this drive
  // answers closes that window.
  const int found = calls.lookup(to_dir, to.c_str());
  if (found == 0) return OsError{EEXIST};
  if (found != ENOENT) return OsError{found};
  if (const int plain = calls.rename(from_dir, from.c_str(), to_dir, to.c_str()); plain != 0) return OsError{plain};
  return {};
}

}  // namespace vesk::platform
