// POSIX helpers behind the file system's source, verification and
// destination-sizing operations. Internal to platform/: nothing outside it
// sees a descriptor. Every function is thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "platform/posix_fd.h"

namespace vesk::platform {

// open(2) with O_NOATIME added, and again without it when the OS refuses it
// (EPERM: O_NOATIME needs ownership of the file or CAP_FOWNER).
OsResult<UniqueFd> open_noatime(const std::filesystem::path& path, int flags);

// open_noatime for a file that must be regular: opened with O_NONBLOCK, so
// that a FIFO met in its place (or swapped in after a check) cannot block the
// open, and checked with require_regular before O_NONBLOCK is cleared again.
OsResult<UniqueFd> open_regular_noatime(const std::filesystem::path& path, int flags);

// Takes every permission bit of group and others from the file `fd`, which
// was just created with mode 0600: a folder's default ACL can still have
// given it some, which would let others read what is written before the
// bits meant for it are set. Best effort: a drive that refuses
// permission bits keeps what it has, and the later setting of the bits
// reports that refusal.
void make_owner_only(int fd);

// Sets the length of the regular file `fd` as WritableFile::set_length says:
// fallocate to grow (ftruncate where the file system cannot reserve blocks),
// ftruncate to shrink. Never glibc's posix_fallocate, which emulates the
// reservation by writing zeros.
OsResult<void> set_length_fd(int fd, std::uint64_t length);

// Whether open_unbuffered_file asks for O_DIRECT. Refused behaves as if the
// file system had refused it, so that the fallback can be exercised on a
// file system that accepts it.
enum class DirectIo { Try, Refused };

// Opens `path` for verification reads (see UnbufferedFile). O_DIRECT is
// tried first; when the open or the first read answers EINVAL, the file's
// dirty pages are written out (fdatasync), its cached pages dropped
// (POSIX_FADV_DONTNEED) and reads go through the cache.
OsResult<std::unique_ptr<UnbufferedFile>> open_unbuffered_file(const std::filesystem::path& path,
                                                               DirectIo direct);

// The same for the name `name` in the folder open at `dir` (not closed
// here), as posix_open_regular_at opens it: a link there not followed
// (ELOOP), and a file on another device than `device` or with something
// mounted on it refused (EXDEV).
OsResult<std::unique_ptr<UnbufferedFile>> open_unbuffered_file_at(int dir, const std::string& name,
                                                                  std::uint64_t device, DirectIo direct);

}  // namespace vesk::platform
