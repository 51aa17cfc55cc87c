#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>

#include "platform/posix_file_io.h"
#include "platform/posix_fs_ops.h"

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

// Queued reads go to the storage as pieces (Linux native AIO), several at
// once and several reads ahead, as the page cache's read-ahead does for
// cached reads; one request at a time leaves the device underused. Pieces
// of a large page (the pipeline's buffers are backed by large pages) reach
// the device whole; kMaxInFlight bounds the pieces at the device, not the
// memory, which is the caller's.
constexpr std::size_t kPieceSize = std::size_t{2} << 20;
constexpr std::size_t kMaxPiecesPerRead = 16;
constexpr std::size_t kMaxInFlight = 64;

class PosixUnbufferedFile final : public UnbufferedFile {
 public:
  PosixUnbufferedFile(UniqueFd fd, std::uint64_t size, std::optional<FileInfo> info, bool direct)
      : fd_(std::move(fd)), size_(size), info_(info), direct_(direct) {}

  ~PosixUnbufferedFile() override {
    cancel_reads();
    if (ctx_ != 0) ::syscall(SYS_io_destroy, ctx_);
  }

  std::uint64_t size_at_open() const override { return size_; }
  std::optional<FileInfo> info_at_open() const override { return info_; }

  OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) override {
    assert(reads_.empty());
    start_read(offset, buf);
    return finish_read();
  }

  void start_read(std::uint64_t offset, std::span<std::byte> buf) override {
    Read& r = reads_.emplace_back();
    r.offset = offset;
    r.buf = buf;
    const std::size_t want = wanted(offset, buf.size());
    // The first read is synchronous: it is the one that learns whether the
    // file system takes O_DIRECT reads at all.
    if (want < 2 * kPieceSize || !direct_ || !read_once_ || !aio_ready()) {
      r.result = sync_read(offset, buf.first(want));
      return;
    }
    const std::size_t pieces = std::min(kMaxPiecesPerRead, (want + kPieceSize - 1) / kPieceSize);
    const std::size_t piece = (want / pieces + kSectorSize - 1) / kSectorSize * kSectorSize;
    for (std::size_t at = 0; at < want; at += piece) {
      r.pieces[r.count++] = Piece{buf.data() + at, std::min(piece, want - at), PieceState::Queued, 0};
    }
    submit_queued();
  }

  OsResult<std::size_t> finish_read() override {
    Read& r = reads_.front();
    if (!r.result) {
      // Pieces go to the kernel in queue order, so the oldest read's are the
      // first submitted; wait until none of them is at the device.
      submit_queued();
      submit_queued();
      while (has_piece(r, PieceState::InFlight) || (has_piece(r, PieceState::Queued) && in_flight_ > 0)) {
        reap();
        submit_queued();
      }
      r.result = collect(r);
    }
    OsResult<std::size_t> result = *r.result;
    reads_.pop_front();
    return result;
  }

  void cancel_reads() override {
    // The kernel may still be writing into the caller's buffers: wait for
    // every piece under way before letting go of them.
    while (in_flight_ > 0) reap();
    reads_.clear();
  }

 private:
  enum class PieceState { Queued, InFlight, Done };
  struct Piece {
    std::byte* data;
    std::size_t len;
    PieceState state;
    long long res;
  };
  struct Read {
    std::uint64_t offset = 0;
    std::span<std::byte> buf;
    std::array<Piece, kMaxPiecesPerRead> pieces{};
    std::size_t count = 0;
    std::optional<OsResult<std::size_t>> result;
  };

  // How much of a read of `len` at `offset` to ask for: never past the size
  // found at opening, but O_DIRECT wants whole sectors even for the file's
  // last, partial one.
  std::size_t wanted(std::uint64_t offset, std::size_t len) const {
    if (offset >= size_) return 0;
    const std::uint64_t rounded = (size_ - offset + kSectorSize - 1) / kSectorSize * kSectorSize;
    return static_cast<std::size_t>(std::min<std::uint64_t>(len, rounded));
  }

  std::size_t clamp(std::uint64_t offset, std::size_t n) const {
    return offset >= size_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  }

  OsResult<std::size_t> sync_read(std::uint64_t offset, std::span<std::byte> buf) {
    if (buf.empty()) return std::size_t{0};
    for (;;) {
      auto n = pread_retry(fd_.get(), offset, buf);
      if (!n.has_value() && n.error().code == EINVAL && direct_ && !read_once_) {
        // Some file systems accept O_DIRECT at open and refuse it on read.
        VESK_TRY(fall_back_to_cached());
        continue;
      }
      if (!n.has_value()) return n;
      read_once_ = true;
      return clamp(offset, *n);
    }
  }

  static bool has_piece(const Read& r, PieceState state) {
    return std::any_of(r.pieces.begin(), r.pieces.begin() + r.count, [&](const Piece& p) { return p.state == state; });
  }

  // The bytes of `r` read from its offset on without a gap, or the error of
  // its first failed piece. Pieces the kernel never took end the count early:
  // a short count of whole sectors, an ordinary short read for the caller;
  // when it took none, the read is made synchronously.
  OsResult<std::size_t> collect(Read& r) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < r.count; ++i) {
      const Piece& p = r.pieces[i];
      if (p.state != PieceState::Done) {
        if (i == 0) return sync_read(r.offset, r.buf.first(wanted(r.offset, r.buf.size())));
        break;
      }
      if (p.res < 0) return OsError{static_cast<int>(-p.res)};
      total += static_cast<std::size_t>(p.res);
      if (static_cast<std::size_t>(p.res) < p.len) break;
    }
    return clamp(r.offset, total);
  }

  bool aio_ready() {
    if (ctx_ == 0 && !aio_failed_) aio_failed_ = ::syscall(SYS_io_setup, kMaxInFlight, &ctx_) != 0;
    return !aio_failed_;
  }

  // Hands queued pieces to the kernel, oldest first, while there is room.
  // When the kernel takes none and nothing is under way, AIO is given up:
  // the reads still queued are then made synchronously as they finish.
  void submit_queued() {
    if (aio_failed_) return;
    std::array<iocb, kMaxInFlight> cbs{};
    std::array<iocb*, kMaxInFlight> ptrs{};
    std::array<Piece*, kMaxInFlight> pieces{};
    std::size_t n = 0;
    for (Read& r : reads_) {
      for (std::size_t i = 0; i < r.count && in_flight_ + n < kMaxInFlight; ++i) {
        Piece& p = r.pieces[i];
        if (p.state != PieceState::Queued) continue;
        iocb& cb = cbs[n];
        cb.aio_lio_opcode = IOCB_CMD_PREAD;
        cb.aio_fildes = static_cast<std::uint32_t>(fd_.get());
        cb.aio_buf = reinterpret_cast<std::uint64_t>(p.data);
        cb.aio_nbytes = p.len;
        cb.aio_offset = static_cast<std::int64_t>(r.offset + static_cast<std::uint64_t>(p.data - r.buf.data()));
        cb.aio_data = reinterpret_cast<std::uint64_t>(&p);
        ptrs[n] = &cb;
        pieces[n] = &p;
        ++n;
      }
    }
    std::size_t submitted = 0;
    while (submitted < n) {
      const long rc = ::syscall(SYS_io_submit, ctx_, n - submitted, ptrs.data() + submitted);
      if (rc > 0) {
        for (long i = 0; i < rc; ++i) pieces[submitted + static_cast<std::size_t>(i)]->state = PieceState::InFlight;
        submitted += static_cast<std::size_t>(rc);
        in_flight_ += static_cast<std::size_t>(rc);
      } else if (rc < 0 && errno == EINTR) {
        continue;
      } else {
        if (in_flight_ == 0) aio_failed_ = true;
        break;
      }
    }
  }

  // Waits for at least one piece under way to complete.
  void reap() {
    std::array<io_event, kMaxInFlight> events{};
    for (;;) {
      const long rc = ::syscall(SYS_io_getevents, ctx_, 1, events.size(), events.data(), nullptr);
      if (rc < 0) {
        if (errno == EINTR) continue;
        // Cannot happen with a valid context and pieces under way; nothing
        // safe is left to do while the kernel may write into the buffers.
        std::abort();
      }
      for (long i = 0; i < rc; ++i) {
        auto* p = reinterpret_cast<Piece*>(events[static_cast<std::size_t>(i)].data);
        p->res = events[static_cast<std::size_t>(i)].res;
        p->state = PieceState::Done;
      }
      in_flight_ -= static_cast<std::size_t>(rc);
      return;
    }
  }

  OsResult<void> fall_back_to_cached() {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_DIRECT) != 0) return OsError{errno};
    direct_ = false;
    return evict_cached_pages(fd_.get());
  }

  UniqueFd fd_;
  std::uint64_t size_;
  std::optional<FileInfo> info_;
  bool direct_;
  bool read_once_ = false;
  aio_context_t ctx_ = 0;
  bool aio_failed_ = false;
  // Started reads, oldest first. A deque, so that the pieces the kernel
  // points back to (aio_data) stay where they are while reads come and go.
  std::deque<Read> reads_;
  std::size_t in_flight_ = 0;
};

}  // namespace

namespace {

// `open` opens the file with the flags it is given, regular files only,
// with what it found the file to be when it looked at the open file.
template <class Open>
OsResult<std::unique_ptr<UnbufferedFile>> open_unbuffered_with(const Open& open, DirectIo direct) {
  bool use_direct = direct == DirectIo::Try;
  OsResult<OpenedRegular> opened = open(O_RDONLY | (use_direct ? O_DIRECT : 0));
  if (!opened.has_value() && opened.error().code == EINVAL && use_direct) {
    use_direct = false;
    opened = open(O_RDONLY);
  }
  if (!opened.has_value()) return unexpected(std::move(opened).error());
  UniqueFd fd = std::move(opened->fd);
  const std::optional<FileInfo> info = opened->info;
  std::uint64_t size = 0;
  if (info) {
    size = info->size;
  } else {
    VESK_ASSIGN_OR_RETURN(size, fd_size(fd.get()));
  }
  if (!use_direct) VESK_TRY(evict_cached_pages(fd.get()));
  return std::unique_ptr<UnbufferedFile>(new PosixUnbufferedFile(std::move(fd), size, info, use_direct));
}

}  // namespace

OsResult<std::unique_ptr<UnbufferedFile>> open_unbuffered_file(const std::filesystem::path& path,
                                                               DirectIo direct) {
  return open_unbuffered_with(
      [&](int flags) -> OsResult<OpenedRegular> {
        VESK_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_noatime(path, flags));
        return OpenedRegular{std::move(fd), std::nullopt};
      },
      direct);
}

OsResult<std::unique_ptr<UnbufferedFile>> open_unbuffered_file_at(int dir, const std::string& name,
                                                                  std::uint64_t device, DirectIo direct) {
  const auto open = [&](int flags) {
    auto opened = posix_open_regular_info_at(dir, name.c_str(), flags | O_NOATIME | O_NOFOLLOW, 0, device);
    // O_NOATIME needs ownership of the file.
    if (!opened.has_value() && opened.error().code == EPERM) {
      return posix_open_regular_info_at(dir, name.c_str(), flags | O_NOFOLLOW, 0, device);
    }
    return opened;
  };
  return open_unbuffered_with(open, direct);
}

}  // namespace vesk::platform
