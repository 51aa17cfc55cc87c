/*
 * Maps errno values to the portable OsErrorKind and back. Several codes share a kind (EDQUOT with
 * ENOSPC, EPERM with EACCES), so a round trip yields one representative code per kind, and any
 * unlisted errno becomes Other, which maps back to EIO.
 */
#include <cerrno>

#include "base/os_error.h"

namespace vesk {

OsErrorKind os_error_kind(int code) {
  switch (code) {
    case ENOENT: return OsErrorKind::NotFound;
    case EEXIST: return OsErrorKind::AlreadyExists;
    case ENOSPC:
    case EDQUOT: return OsErrorKind::NoSpace;
    case ENOTDIR: return OsErrorKind::NotAFolder;
    case EACCES:
    case EPERM: return OsErrorKind::Permission;
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK: return OsErrorKind::Busy;
    case EINTR: return OsErrorKind::Interrupted;
    default: return OsErrorKind::Other;
  }
}

int os_error_code(OsErrorKind kind) {
  switch (kind) {
    case OsErrorKind::NotFound: return ENOENT;
    case OsErrorKind::AlreadyExists: return EEXIST;
    case OsErrorKind::NoSpace: return ENOSPC;
    case OsErrorKind::NotAFolder: return ENOTDIR;
    case OsErrorKind::Permission: return EACCES;
    case OsErrorKind::Busy: return EBUSY;
    case OsErrorKind::Interrupted: return EINTR;
    case OsErrorKind::Other: return EIO;
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return EIO;
}

}  // namespace vesk
