// The rename that never replaces a file, on every drive, and the system
// calls it is made of. Linux makes "only if absent" one atomic step with
// renameat2(RENAME_NOREPLACE), but network shares (NFS, SMB/CIFS) and most
// FUSE drivers (bindfs, sshfs) refuse that flag. The rename then falls back,
// step by step, to a way that still never replaces what is there: a hard
// link at the new name (which the system itself refuses with EEXIST when
// anything is there) and the removal of the old name; and, on a drive that
// refuses hard links too, a look at the new name and a plain rename, which
// leaves one race window open (see rename_no_replace). Internal to
// platform/. Thread safe.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/file_system.h"

namespace vesk::platform {

// The system calls of a no-replace rename, each answering 0 or the errno of
// its failure. Each name is the one its folder (a descriptor, or AT_FDCWD)
// holds, as the *at system calls take it: `from` in `from_dir`, `to` in
// `to_dir`. A test overrides some of them to refuse what a drive would; the
// others stay the system's own.
class RenameCalls {
 public:
  virtual ~RenameCalls() = default;
  // renameat2(RENAME_NOREPLACE).
  virtual int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);
  // A hard link at `to` of `from` itself, a final link not followed.
  virtual int link(int from_dir, const char* from, int to_dir, const char* to);
  virtual int unlink(int dir, const char* path);
  // 0 when anything (a dangling link among them) is at `path` in `dir`,
  // ENOENT when nothing is, another errno when that cannot be told.
  virtual int lookup(int dir, const char* path);
  // renameat(2), which replaces an existing target.
  virtual int rename(int from_dir, const char* from, int to_dir, const char* to);
};

// The system's calls.
RenameCalls& system_rename_calls();

// Whether `code`, answered to renameat2(RENAME_NOREPLACE), means that the
// drive does not offer the flag (EINVAL, ENOSYS, EOPNOTSUPP) rather than
// that this rename failed.
bool no_replace_refused(int code);

// Whether `code`, answered to link(2), means that the drive makes no hard
// links (EPERM, EOPNOTSUPP, ENOSYS, EINVAL) rather than that this link
// failed.
bool links_refused(int code);

// What a no-replace rename does on a drive that makes neither the system's
// no-replace rename nor hard links.
enum class WithoutLinks : std::uint8_t {
  LookThenRename,  // a look at the target and a plain rename (one race window)
  Refuse,          // EOPNOTSUPP: a move copies instead (RenameMode::MoveNoReplace)
};

// What a rename that placed the file by a hard link does with the old name.
enum class OldName : std::uint8_t {
  Remove,
  // Left as a second name of the file, for a caller that still holds the
  // file open (RenameMode::NoReplaceWhileOpen).
  KeepWhereLinked,
};

// Renames `from` to `to` unless anything is at `to`, through `calls`: the
// system's no-replace rename; where the drive refuses it (no_replace_refused),
// a hard link at `to` and the removal of `from` (none with
// OldName::KeepWhereLinked); where it refuses hard links too
// (links_refused), a look at `to` and a plain rename, or EOPNOTSUPP with
// WithoutLinks::Refuse, having changed nothing. Only in that last
// way can a file made at `to` by someone else, between the look and the
// rename, be replaced. Errors: EEXIST when anything is at `to`; otherwise the
// first failure that no later way can get around (ENOENT when `from` is
// missing, say), or the plain rename's. When the link placed the file but
// `from` could not be removed, the rename has succeeded: the file is at
// `to` and still at `from`.
OsResult<void> rename_no_replace(RenameCalls& calls, const std::filesystem::path& from,
                                 const std::filesystem::path& to,
                                 WithoutLinks without_links = WithoutLinks::LookThenRename,
                                 OldName old_name = OldName::Remove);

// The same with `from` the name `from_name` in the folder open at
// `from_dir`, and `to` the name `to_name` in the folder open at `to_dir`
// (either may be AT_FDCWD; neither is closed here): a link put in place of
// either folder, or of one above it, since it was opened changes nothing of
// which file goes, or where.
OsResult<void> rename_no_replace_at(RenameCalls& calls, int from_dir, const std::filesystem::path& from_name,
                                    int to_dir, const std::filesystem::path& to_name,
                                    WithoutLinks without_links = WithoutLinks::LookThenRename,
                                    OldName old_name = OldName::Remove);

}  // namespace vesk::platform
