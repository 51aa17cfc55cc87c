/*
 * Checks OsError's mapping from errno codes to OsErrorKind, and the display text it keeps for a
 * code.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/os_error.h"

namespace vesk {
namespace {

// Several codes share one kind: ENOSPC and EDQUOT are both NoSpace, and EBUSY, EWOULDBLOCK and
// ETXTBSY are all Busy. EIO, ENOTEMPTY and 0 fall to Other.
TEST(OsErrorKindTest, EachCodeHasItsKindAndKeepsItsText) {
  const struct {
    int code;
    OsErrorKind kind;
  } rows[] = {
      {ENOENT, OsErrorKind::NotFound},   {EEXIST, OsErrorKind::AlreadyExists}, {ENOSPC, OsErrorKind::NoSpace},
      {EDQUOT, OsErrorKind::NoSpace},    {ENOTDIR, OsErrorKind::NotAFolder},   {EACCES, OsErrorKind::Permission},
      {EPERM, OsErrorKind::Permission},  {EBUSY, OsErrorKind::Busy},           {EWOULDBLOCK, OsErrorKind::Busy},
      {ETXTBSY, OsErrorKind::Busy},      {EINTR, OsErrorKind::Interrupted},    {EIO, OsErrorKind::Other},
      {ENOTEMPTY, OsErrorKind::Other},   {0, OsErrorKind::Other},
  };
  for (const auto& row : rows) {
    const OsError e{row.code};
    EXPECT_EQ(e.kind(), row.kind) << row.code;
    // is() must agree with kind() for every row.
    EXPECT_TRUE(e.is(row.kind)) << row.code;
  }
  EXPECT_EQ(OsError{ENOENT}.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(OsError{ENOSPC}.text(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace vesk
