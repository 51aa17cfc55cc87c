#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix_file_io.h"

namespace vesk::platform {
namespace {

// Writes out the file's dirty pages and drops its cached ones, so that the
// reads that follow fetch from the storage even though they pass through
// the cache. fdatasync comes first: the kernel drops only clean pages.
OsResult<void> evict_cached_pages(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return OsError{errno};
  }
  if (const int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); rc != 0) return OsError{rc};
  return {};
}

class PosixUnbufferedFile final : public UnbufferedFile {
 public:
  PosixUnbufferedFile(UniqueFd fd, std::uint64_t size, bool direct)
      : fd_(std::move(fd)), size_(size), direct_(direct) {}

  std::uint64_t size_at_open() const override { return size_; }

  OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) override {
    if (offset >= size_) return std::size_t{0};
    const std::uint64_t remaining = size_ - offset;
    // O_DIRECT wants whole sectors even for the file's last, partial one.
    const std::uint64_t rounded = (remaining + kSectorSize - 1) / kSectorSize * kSectorSize;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), rounded));
    for (;;) {
      auto n = pread_retry(fd_.get(), offset, buf.first(want));
      if (!n.has_value() && n.error().code == EINVAL && direct_ && !read_once_) {
        // Some file systems accept O_DIRECT at open and refuse it on read.
        VESK_TRY(fall_back_to_cached());
        continue;
      }
      if (!n.has_value()) return n;
      read_once_ = true;
      return static_cast<std::size_t>(std::min<std::uint64_t>(*n, remaining));
    }
  }

 private:
  OsResult<void> fall_back_to_cached() {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_DIRECT) != 0) return OsError{errno};
    direct_ = false;
    return evict_cached_pages(fd_.get());
  }

  UniqueFd fd_;
  std::uint64_t size_;
  bool direct_;
  bool read_once_ = false;
};

}  // namespace

OsResult<std::unique_ptr<UnbufferedFile>> open_unbuffered_file(const std::filesystem::path& path,
                                                               DirectIo direct) {
  bool use_direct = direct == DirectIo::Try;
  auto opened = open_noatime(path, O_RDONLY | (use_direct ? O_DIRECT : 0));
  if (!opened.has_value() && opened.error().code == EINVAL && use_direct) {
    use_direct = false;
    opened = open_noatime(path, O_RDONLY);
  }
  if (!opened.has_value()) return unexpected(std::move(opened).error());
  UniqueFd fd = std::move(opened).value();
  VESK_TRY(require_regular(fd.get()));
  VESK_ASSIGN_OR_RETURN(const std::uint64_t size, fd_size(fd.get()));
  if (!use_direct) VESK_TRY(evict_cached_pages(fd.get()));
  return std::unique_ptr<UnbufferedFile>(new PosixUnbufferedFile(std::move(fd), size, use_direct));
}

}  // namespace vesk::platform
