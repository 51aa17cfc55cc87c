// Descriptor helpers shared by the POSIX implementations in platform/.
// Internal to platform/: nothing outside it sees a descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "platform/file_system.h"

namespace vesk::platform {

// Owns one descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added, retrying EINTR.
OsResult<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);
// EISDIR unless `fd` is a regular file.
OsResult<void> require_regular(int fd);
OsResult<std::uint64_t> fd_size(int fd);
OsResult<std::size_t> pread_retry(int fd, std::uint64_t offset, std::span<std::byte> buf);
OsResult<void> write_all_fd(int fd, std::span<const std::byte> data);
OsResult<void> pwrite_all_fd(int fd, std::uint64_t offset, std::span<const std::byte> data);
// fsync(2), data and metadata, retrying EINTR.
OsResult<void> fsync_fd(int fd);

}  // namespace vesk::platform
