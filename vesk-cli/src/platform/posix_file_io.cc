/*
 * Builds opening and sizing steps on the shared descriptor helpers. Each step tries the preferred
 * call first (O_NOATIME, fallocate) and falls back to a plainer one when the OS refuses it.
 */
#include "platform/posix_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::platform {

OsResult<UniqueFd> open_noatime(const std::filesystem::path& path, int flags) {
  auto fd = open_fd(path, flags | O_NOATIME);
  // Only EPERM retries; any other error, ENOENT included, is returned from the first attempt.
  if (!fd.has_value() && fd.error().code == EPERM) return open_fd(path, flags);
  return fd;
}

OsResult<UniqueFd> open_regular_noatime(const std::filesystem::path& path, int flags) {
  VESK_ASSIGN_OR_RETURN(UniqueFd fd, open_noatime(path, flags | O_NONBLOCK));
  VESK_TRY(require_regular(fd.get()));
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return OsError{errno};
  return fd;
}

void make_owner_only(int fd) {
  struct stat st;
  // Keeps only the owner bits, so 0640 & 0700 gives 0600; a failed fstat leaves the mode as it
  // was.
  if (::fstat(fd, &st) != 0 || (st.st_mode & 077) == 0) return;
  while (::fchmod(fd, st.st_mode & 0700) != 0 && errno == EINTR) {
  }
}

OsResult<void> set_length_fd(int fd, std::uint64_t length) {
  VESK_ASSIGN_OR_RETURN(const std::uint64_t current, fd_size(fd));
  // Only growth tries fallocate, and with mode 0 it also raises the size: growing from 4096 to
  // 10000 reserves 5904 bytes from offset 4096.
  if (length > current) {
    int rc;
    do {
      rc = ::fallocate(fd, 0, static_cast<off_t>(current), static_cast<off_t>(length - current));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    if (errno != EOPNOTSUPP && errno != ENOSYS) return OsError{errno};
  }
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return OsError{errno};
  }
  return {};
}

}  // namespace vesk::platform
