#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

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

// A large unbuffered read goes to the storage as several pieces in flight
// at once (Linux native AIO), as the page cache's read-ahead does for
// cached reads; one request at a time leaves the device underused.
constexpr std::size_t kPieceSize = std::size_t{256} << 10;
constexpr std::size_t kMaxPieces = 16;

class AioContext {
 public:
  AioContext() = default;
  AioContext(const AioContext&) = delete;
  AioContext& operator=(const AioContext&) = delete;
  ~AioContext() {
    if (ctx_ != 0) ::syscall(SYS_io_destroy, ctx_);
  }

  bool ready() {
    if (ctx_ == 0 && !failed_) failed_ = ::syscall(SYS_io_setup, kMaxPieces, &ctx_) != 0;
    return !failed_;
  }
  void disable() { failed_ = true; }

  // Reads the pieces of `buf` at `offset` together. Empty when the kernel
  // would not take the requests (the caller reads synchronously instead);
  // otherwise the bytes read from `offset` on without a gap, or the error of
  // the first piece that failed.
  std::optional<OsResult<std::size_t>> read(int fd, std::uint64_t offset, std::span<std::byte> buf) {
    const std::size_t pieces = std::min(kMaxPieces, (buf.size() + kPieceSize - 1) / kPieceSize);
    const std::size_t piece = (buf.size() / pieces + kSectorSize - 1) / kSectorSize * kSectorSize;
    std::array<iocb, kMaxPieces> cbs{};
    std::array<iocb*, kMaxPieces> ptrs{};
    std::size_t n = 0;
    for (std::size_t at = 0; at < buf.size(); at += piece, ++n) {
      cbs[n].aio_lio_opcode = IOCB_CMD_PREAD;
      cbs[n].aio_fildes = static_cast<std::uint32_t>(fd);
      cbs[n].aio_buf = reinterpret_cast<std::uint64_t>(buf.data() + at);
      cbs[n].aio_nbytes = std::min(piece, buf.size() - at);
      cbs[n].aio_offset = static_cast<std::int64_t>(offset + at);
      cbs[n].aio_data = n;
      ptrs[n] = &cbs[n];
    }
    std::size_t submitted = 0;
    while (submitted < n) {
      const long rc = ::syscall(SYS_io_submit, ctx_, n - submitted, ptrs.data() + submitted);
      if (rc > 0) {
        submitted += static_cast<std::size_t>(rc);
      } else if (rc < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    // Whatever was submitted writes into `buf`: wait for all of it.
    std::array<long long, kMaxPieces> results{};
    std::array<io_event, kMaxPieces> events{};
    for (std::size_t done = 0; done < submitted;) {
      const long rc = ::syscall(SYS_io_getevents, ctx_, 1, submitted - done, events.data(), nullptr);
      if (rc < 0) {
        if (errno == EINTR) continue;
        // Cannot happen with a valid context; nothing safe is left to do.
        std::abort();
      }
      for (long i = 0; i < rc; ++i) results[events[i].data] = events[i].res;
      done += static_cast<std::size_t>(rc);
    }
    if (submitted == 0) {
      disable();
      return std::nullopt;
    }
    // Pieces the kernel did not take are left to the next call: a short
    // count of whole sectors is an ordinary short read for the caller.
    std::size_t total = 0;
    for (std::size_t i = 0; i < submitted; ++i) {
      if (results[i] < 0) return OsResult<std::size_t>(OsError{static_cast<int>(-results[i])});
      total += static_cast<std::size_t>(results[i]);
      if (static_cast<std::size_t>(results[i]) < cbs[i].aio_nbytes) break;
    }
    return OsResult<std::size_t>(total);
  }

 private:
  aio_context_t ctx_ = 0;
  bool failed_ = false;
};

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
    if (direct_ && read_once_ && want >= 2 * kPieceSize && aio_.ready()) {
      if (auto n = aio_.read(fd_.get(), offset, buf.first(want))) {
        if (!n->has_value()) return *n;
        return static_cast<std::size_t>(std::min<std::uint64_t>(**n, remaining));
      }
    }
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
  AioContext aio_;
};

}  // namespace

OsResult<std::unique_ptr<UnbufferedFile>> open_unbuffered_file(const std::filesystem::path& path,
                                                               DirectIo direct) {
  bool use_direct = direct == DirectIo::Try;
  auto opened = open_regular_noatime(path, O_RDONLY | (use_direct ? O_DIRECT : 0));
  if (!opened.has_value() && opened.error().code == EINVAL && use_direct) {
    use_direct = false;
    opened = open_regular_noatime(path, O_RDONLY);
  }
  if (!opened.has_value()) return unexpected(std::move(opened).error());
  UniqueFd fd = std::move(opened).value();
  VESK_ASSIGN_OR_RETURN(const std::uint64_t size, fd_size(fd.get()));
  if (!use_direct) VESK_TRY(evict_cached_pages(fd.get()));
  return std::unique_ptr<UnbufferedFile>(new PosixUnbufferedFile(std::move(fd), size, use_direct));
}

}  // namespace vesk::platform
