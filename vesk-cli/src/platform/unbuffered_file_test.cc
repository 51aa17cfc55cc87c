/*
 * Tests the unbuffered reads of platform files on Linux. Reads must reach the storage instead of
 * the page cache, and both the O_DIRECT way and its fallback must return every byte. A file never
 * reads past its size at opening, queued reads finish in order and can be cancelled, and open
 * errors keep their errno. Other tests check that a source file leaves the access time alone and
 * that set_length grows, shrinks and reports a full disk. Tests whose conditions the machine
 * cannot meet skip rather than fail.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/io_memory.h"
#include "platform/posix_file_io.h"
#include "testing/process_stats.h"
#include "testing/small_tmpfs.h"
#include "testing/temp_dir.h"

namespace vesk::platform {
namespace {

constexpr long kExt4Magic = 0xEF53;
constexpr long kTmpfsMagic = 0x01021994;

long fs_magic(const std::filesystem::path& p) {
  struct statfs st;
  // A failed statfs gives 0, which matches neither magic, so the tests that need one skip.
  return ::statfs(p.c_str(), &st) == 0 ? static_cast<long>(st.f_type) : 0;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run, and each test passes its own seed to get
  // different contents.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Writes `contents` and syncs it, so the page cache holds clean pages that a
// cached read would be served from.
void write_synced(const std::filesystem::path& p, const std::string& contents) {
  testing::write_file(p, contents);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // The ASSERTs return only from this helper; the calling test goes on after a failure here.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

// Reads the whole file in 1 MiB unbuffered reads.
std::string read_all(UnbufferedFile& f) {
  constexpr std::size_t kLen = 1 << 20;
  // Aligned to kSectorSize so that the same buffer serves an O_DIRECT read; std::free releases it.
  std::unique_ptr<std::byte, decltype(&std::free)> mem(static_cast<std::byte*>(std::aligned_alloc(kSectorSize, kLen)),
                                                       &std::free);
  const std::span<std::byte> buf(mem.get(), kLen);
  std::string out;
  std::uint64_t offset = 0;
  for (;;) {
    auto n = f.read_at(offset, buf);
    EXPECT_TRUE(n.has_value()) << n.error().text();
    // A failed read or a read of 0 bytes ends the loop, so an empty file gives an empty string.
    if (!n.has_value() || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(mem.get()), *n);
    offset += *n;
  }
}

std::string read_cached(const std::filesystem::path& p) {
  auto f = posix_file_system().open_read(p);
  EXPECT_TRUE(f.has_value());
  std::string out(1 << 20, '\0');
  std::string all;
  for (;;) {
    auto n = (*f)->read(std::as_writable_bytes(std::span(out.data(), out.size())));
    if (!n.has_value() || *n == 0) return all;
    all.append(out.data(), *n);
  }
}

TEST(UnbufferedFileTest, ReadsComeFromTheStorageNotTheCache) {
  testing::TempDir dir;
  if (fs_magic(dir.path()) != kExt4Magic) {
    GTEST_SKIP() << "the temp folder is not on ext4, where unbuffered reads are known to reach the storage";
  }
  // 16 MiB plus 1234 bytes: large enough that "under half from storage" clearly means cached, with
  // a last block that is only partly filled.
  const std::string contents = random_bytes((16 << 20) + 1234, 1);
  const auto p = dir / "data";
  write_synced(p, contents);

  std::uint64_t before = testing::storage_read_bytes();
  EXPECT_EQ(read_cached(p), contents);
  EXPECT_LT(testing::storage_read_bytes() - before, contents.size() / 2) << "the file should be in the cache";

  // Both the unbuffered reads and the fallback (write-out and drop of the
  // cached pages) make the storage deliver the whole file.
  for (DirectIo mode : {DirectIo::Try, DirectIo::Refused}) {
    SCOPED_TRACE(mode == DirectIo::Try ? "O_DIRECT" : "fallback");
    // Refills the cache before each mode, so the storage count that follows measures reads the
    // cache could have served.
    EXPECT_EQ(read_cached(p), contents);
    before = testing::storage_read_bytes();
    auto f = open_unbuffered_file(p, mode);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_EQ((*f)->size_at_open(), contents.size());
    EXPECT_EQ(read_all(**f), contents);
    // The size rounded down to whole 4096-byte blocks: 16 MiB + 1234 gives 16 MiB, so the partial
    // last block need not be counted.
    EXPECT_GE(testing::storage_read_bytes() - before, contents.size() / 4096 * 4096);
  }
}

TEST(UnbufferedFileTest, TmpfsAndTheFallbackReadEveryByte) {
  const std::filesystem::path shm = "/dev/shm";
  if (fs_magic(shm) != kTmpfsMagic) GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  testing::TempDir dir(shm);
  // Sizes 0, 1, 4096 and 3 MiB + 17 cover an empty file, a one-byte file, one exact block and a
  // large file with an odd tail.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{(3 << 20) + 17}}) {
    const std::string contents = random_bytes(size, 2);
    const auto p = dir / "data";
    testing::write_file(p, contents);
    for (DirectIo mode : {DirectIo::Try, DirectIo::Refused}) {
      SCOPED_TRACE(std::to_string(size) + (mode == DirectIo::Try ? " O_DIRECT" : " fallback"));
      auto f = open_unbuffered_file(p, mode);
      ASSERT_TRUE(f.has_value()) << f.error().text();
      EXPECT_EQ(read_all(**f), contents);
    }
  }
}

TEST(UnbufferedFileTest, NeverReadsPastTheSizeFoundAtOpening) {
  testing::TempDir dir;
  const auto p = dir / "data";
  const std::string first = random_bytes(10000, 3);
  testing::write_file(p, first);
  auto f = posix_file_system().open_unbuffered(p);
  ASSERT_TRUE(f.has_value());
  // The file grows to 30000 bytes after opening, and the reads must stop at the 10000 found when
  // it was opened.
  testing::write_file(p, first + random_bytes(20000, 4));
  EXPECT_EQ(read_all(**f), first);
}

// Buffers as the verification pipeline has them: 4 MiB, on large pages.
struct LargeBuffers {
  static constexpr std::size_t kLen = 4 << 20;
  explicit LargeBuffers(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      mem.emplace_back(static_cast<std::byte*>(std::aligned_alloc(kLargePageSize, kLen)), &std::free);
      advise_large_pages(span(i));
    }
  }
  std::span<std::byte> span(std::size_t i) { return {mem[i].get(), kLen}; }
  std::string text(std::size_t i, std::size_t n) { return {reinterpret_cast<const char*>(mem[i].get()), n}; }
  std::vector<std::unique_ptr<std::byte, decltype(&std::free)>> mem;
};

TEST(UnbufferedFileTest, QueuedReadsFinishInOrderAndCancelledOnesLeaveNothingUnderWay) {
  testing::TempDir dir;
  constexpr std::size_t kLen = LargeBuffers::kLen;
  // 3 × 4 MiB plus 2 MiB + 1234: the read at 12 MiB comes back short, and one at 16 MiB lies past
  // the end.
  const std::string contents = random_bytes(3 * kLen + (2 << 20) + 1234, 5);
  const auto p = dir / "data";
  write_synced(p, contents);
  for (DirectIo mode : {DirectIo::Try, DirectIo::Refused}) {
    SCOPED_TRACE(mode == DirectIo::Try ? "O_DIRECT" : "fallback");
    auto f = open_unbuffered_file(p, mode);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    UnbufferedFile& file = **f;
    LargeBuffers bufs(4);
    // Five reads queued at once, the last one past the end; they finish in
    // the order queued, with the tail short and the read past it empty.
    ASSERT_EQ(file.read_at(0, bufs.span(0)).value_or(0), kLen);
    for (std::size_t i = 1; i < 4; ++i) file.start_read(i * kLen, bufs.span(i));
    file.start_read(4 * kLen, bufs.span(0));
    for (std::size_t i = 1; i < 4; ++i) {
      // kLen for reads 1 and 2, and 2 MiB + 1234 for read 3.
      const std::size_t want = std::min(kLen, contents.size() - i * kLen);
      auto n = file.finish_read();
      ASSERT_TRUE(n.has_value()) << n.error().text();
      ASSERT_EQ(*n, want);
      EXPECT_TRUE(bufs.text(i, want) == contents.substr(i * kLen, want)) << "read " << i;
    }
    // value_or(1) makes a failed read count as a mismatch, never as the expected 0.
    EXPECT_EQ(file.finish_read().value_or(1), 0u);

    // Reads dropped while under way: the file reads on as before, and one
    // destroyed with reads queued waits for them first.
    for (std::size_t i = 0; i < 3; ++i) file.start_read(i * kLen, bufs.span(i));
    file.cancel_reads();
    ASSERT_EQ(file.read_at(kLen, bufs.span(3)).value_or(0), kLen);
    EXPECT_TRUE(bufs.text(3, kLen) == contents.substr(kLen, kLen));
    for (std::size_t i = 0; i < 3; ++i) file.start_read(i * kLen, bufs.span(i));
    // Destroyed here because bufs, declared after f, would otherwise be freed first at the end of
    // the loop body while the three queued reads could still write into it.
    f->reset();
  }
}

TEST(UnbufferedFileTest, OpenErrorsCarryTheirCode) {
  testing::TempDir dir;
  // The errno comes through unchanged in the error's code: ENOENT for a missing file, EISDIR for a
  // folder.
  EXPECT_EQ(posix_file_system().open_unbuffered(dir / "missing").error().code, ENOENT);
  EXPECT_EQ(posix_file_system().open_unbuffered(dir.path()).error().code, EISDIR);
  EXPECT_EQ(posix_file_system().open_source(dir / "missing").error().code, ENOENT);
}

TEST(SourceFileTest, ReadingLeavesTheAccessTimeAlone) {
  testing::TempDir dir;
  const auto p = dir / "evidence";
  testing::write_file(p, "contents");
  // An access time older than the modification time is one that relatime
  // would update on the next read.
  const struct timespec times[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto atime = [&] {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_atim.tv_sec;
  };

  auto src = posix_file_system().open_source(p);
  ASSERT_TRUE(src.has_value());
  std::byte buf[64];
  ASSERT_EQ((*src)->read(buf).value(), 8u);
  EXPECT_EQ(atime(), 1'000'000'000);

  // A cached read then shows whether this mount updates access times at all; if it does not, the
  // check above proved nothing and the test skips.
  read_cached(p);
  if (atime() == 1'000'000'000) GTEST_SKIP() << "this mount never updates access times; nothing to compare with";
}

TEST(WritableFileTest, SetLengthGrowsAndShrinksWithoutMovingThePosition) {
  testing::TempDir dir;
  const auto p = dir / "out";
  auto f = posix_file_system().open_write(p, CreateMode::Truncate);
  ASSERT_TRUE(f.has_value());
  // Grows the empty file to 10 000 000 bytes without writing, and the position stays at 0.
  ASSERT_TRUE((*f)->set_length(10'000'000).has_value());
  EXPECT_EQ(std::filesystem::file_size(p), 10'000'000u);
  const std::string head = "head";
  ASSERT_TRUE((*f)->write_all(std::as_bytes(std::span(head.data(), head.size()))).has_value());
  ASSERT_TRUE((*f)->set_length(6).has_value());
  // "head" sits at offset 0, followed by two zero bytes from the grown region, which shows that
  // neither set_length moved the position.
  EXPECT_EQ(testing::read_file(p), std::string("head\0\0", 6));
}

TEST(WritableFileTest, SetLengthOnAFullDiskFailsWithNoSpace) {
  // A 1 MiB tmpfs, where a 4 MiB length cannot fit; it is skipped when the mount cannot be made.
  testing::SmallTmpfs fs(1 << 20);
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
  auto f = posix_file_system().open_write(fs.path() / "out", CreateMode::Truncate);
  ASSERT_TRUE(f.has_value());
  auto r = (*f)->set_length(4 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOSPC);
}

}  // namespace
}  // namespace vesk::platform
