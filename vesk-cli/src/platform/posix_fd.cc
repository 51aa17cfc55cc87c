/*
 * Thin wrappers over POSIX descriptor calls: each retries on EINTR and turns any other errno into
 * an OsError. UniqueFd owns one descriptor, with -1 standing for none. open_fd always adds
 * O_CLOEXEC, and the write helpers loop over short writes until every byte is written.
 */
#include "platform/posix_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::platform {

void UniqueFd::reset() {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    ::close(fd_);
    fd_ = -1;
  }
}

OsResult<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC is added to every open, so descriptors do not leak into child processes spawned
    // later.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return OsError{errno};
  }
}

// Folders fail with EISDIR; anything else that is not a regular file, such as a FIFO or a device,
// fails with EINVAL.
OsResult<void> require_regular(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return OsError{errno};
  if (S_ISDIR(st.st_mode)) return OsError{EISDIR};
  if (!S_ISREG(st.st_mode)) return OsError{EINVAL};
  return {};
}

OsResult<std::uint64_t> fd_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return OsError{errno};
  return static_cast<std::uint64_t>(st.st_size);
}

// Retries only on EINTR; a short count or 0 at end of file is returned as is, so callers loop
// themselves (as uuid_read_from_device does).
OsResult<std::size_t> pread_retry(int fd, std::uint64_t offset, std::span<std::byte> buf) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return OsError{errno};
  }
}

OsResult<void> write_all_fd(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError{errno};
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The offset moves forward together with the span: 10 bytes at offset 100 with a first write of 4
// leaves 6 bytes to write at offset 104.
OsResult<void> pwrite_all_fd(int fd, std::uint64_t offset, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError{errno};
    }
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

OsResult<void> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return OsError{errno};
  }
  return {};
}

}  // namespace vesk::platform
