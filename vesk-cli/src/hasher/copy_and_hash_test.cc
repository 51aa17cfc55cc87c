/*
 * Checks copy_and_hash and copy_unhashed against real files: the bytes written, the digest
 * (matched against an outside tool and a fresh hash of the copy), the progress reports, stop
 * handling and the error texts. Most cases go through run_copy, which opens both files, records
 * every progress report and stop check in a Copy, and can stop at a chosen check. Sizes are picked
 * on both sides of kPipelineThreshold, so the calling-thread path and the Pipeline path each run.
 * Read and write failures are injected by wrappers that forward to real files and fail a chosen
 * call. Thread counts are compared with a baseline taken after hash_pool() exists, so the pool's
 * own threads are not counted as leftovers.
 */
#include "hasher/copy_and_hash.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "hasher/hash_file.h"
#include "hasher/hash_pool.h"
#include "hasher/hash_test_util.h"
#include "hasher/pipeline.h"
#include "testing/process_stats.h"
#include "testing/small_tmpfs.h"
#include "testing/temp_dir.h"
#include "testing/forwarding_file_system.h"

namespace vesk {
namespace {

using testing::kAllAlgorithms;
platform::FileSystem& real_fs() { return platform::posix_file_system(); }

struct Copy {
  // Starts as an error so that a Copy never holds a digest the call did not produce.
  Result<std::string> digest = EngineError::aborted();
  std::uint64_t stop_checks = 0;
  // One (bytes so far, planned size) pair per progress report, in the order the reports came.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::uint64_t bar = 0;
};

// Copies `from` to `to` with copy_and_hash; `stop_at` > 0 stops at that check.
// `on_check` runs at every stop check, before the answer.
Copy run_copy(const std::filesystem::path& from, const std::filesystem::path& to, HashAlgorithm a,
              std::uint64_t planned, std::uint64_t stop_at = 0, const std::function<void()>& on_check = {}) {
  // Opened read only, from its start, so the copy covers the whole file.
  auto src = real_fs().open_source(from);
  // Truncate gives copy_and_hash the empty destination it expects, even when an earlier case left
  // a file at this path.
  auto dst = real_fs().open_write(to, platform::CreateMode::Truncate);
  EXPECT_TRUE(src.has_value() && dst.has_value());
  Copy c;
  testing::RecordingBar bar;
  c.digest = copy_and_hash(
      **src, **dst, a, &bar, planned, [&](std::uint64_t done, std::uint64_t total) { c.progress.emplace_back(done, total); },
      [&] {
        // Runs before the count and the answer, so a hook sees the destination exactly as it stood
        // after the chunk.
        if (on_check) on_check();
        return ++c.stop_checks == stop_at;
      });
  // The bar's final position must equal the bytes copied, since it is advanced by every chunk.
  c.bar = bar.position();
  return c;
}

TEST(CopyAndHashTest, CopiesAndHashesOnBothPaths) {
  testing::TempDir dir;
  // 0 copies nothing; 1 is one short chunk; 262'144 is exactly one 256 KiB chunk; 8'388'607 is the
  // largest size kept on the calling thread (32 chunks); 8'388'608 is the first size that goes
  // through the Pipeline; 8'392'705 ends in a partial Pipeline buffer.
  const std::uint64_t sizes[] = {0, 1, 262'144, 8'388'607, 8'388'608, 8'392'705};
  for (std::uint64_t size : sizes) {
    const auto from = dir / "src";
    const auto to = dir / "dst";
    const std::string contents = testing::write_random_file(from, size, size + 1);
    for (HashAlgorithm a : kAllAlgorithms) {
      SCOPED_TRACE(testing::algorithm_name(a) + " over " + std::to_string(size) + " bytes");
      Copy c = run_copy(from, to, a, size);
      ASSERT_TRUE(c.digest.has_value()) << engine_error_text(c.digest.error());
      EXPECT_EQ(*c.digest, testing::tool_digest(a, from));
      EXPECT_EQ(*c.digest, hash_file(real_fs(), to, a).value_or("error"));
      EXPECT_EQ(testing::read_file(to), contents);
      EXPECT_EQ(c.bar, size);
      const std::uint64_t chunk = size >= kPipelineThreshold ? kPipelineBufferSize : kSmallChunkSize;
      // One stop check per chunk, rounded up. For 8'388'607 bytes and 256 KiB chunks this is
      // (8'388'607 + 262'143) / 262'144 = 32; for 0 bytes it is 0.
      EXPECT_EQ(c.stop_checks, (size + chunk - 1) / chunk);
      EXPECT_EQ(c.progress.size(), c.stop_checks);
    }
    // The same copy without a digest.
    SCOPED_TRACE("unhashed over " + std::to_string(size) + " bytes");
    auto src = real_fs().open_source(from);
    auto dst = real_fs().open_write(to, platform::CreateMode::Truncate);
    ASSERT_TRUE(src.has_value() && dst.has_value());
    testing::RecordingBar bar;
    std::uint64_t stop_checks = 0;
    // This counter only grows from 1, so the stop function never answers true.
    auto copied = copy_unhashed(**src, **dst, &bar, size, {}, [&] { return ++stop_checks == 0; });
    ASSERT_TRUE(copied.has_value()) << engine_error_text(copied.error());
    EXPECT_EQ(testing::read_file(to), contents);
    EXPECT_EQ(bar.position(), size);
  }
}

TEST(CopyAndHashTest, ByteProgressCountsUpToThePlannedSize) {
  testing::TempDir dir;
  // Five full buffers plus 1000 bytes: six chunks, the last a partial one.
  const std::uint64_t size = 5 * kPipelineBufferSize + 1000;
  testing::write_random_file(dir / "src", size, 3);
  // The destination has its final length before the first byte is written.
  std::vector<std::uint64_t> lengths;
  // Records the destination's length on disk at each stop check.
  Copy c = run_copy(dir / "src", dir / "dst", HashAlgorithm::Sha256, size, 0,
                    [&] { lengths.push_back(std::filesystem::file_size(dir / "dst")); });
  ASSERT_TRUE(c.digest.has_value());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
  for (std::uint64_t k = 1; k <= 5; ++k) expected.emplace_back(k * kPipelineBufferSize, size);
  // The last report is the 1000-byte tail, which brings the count up to the planned size.
  expected.emplace_back(size, size);
  EXPECT_EQ(c.progress, expected);
  // Every one of the six checks sees the full planned length, even the first, so the large path
  // pre-sizes the destination before it writes anything.
  EXPECT_EQ(lengths, std::vector<std::uint64_t>(6, size));
}

TEST(CopyAndHashTest, ASourceOtherThanPlannedIsCopiedAsItIs) {
  testing::TempDir dir;
  // 9 MiB, above the threshold, so the chosen path depends on the planned size.
  const std::uint64_t actual = 9 << 20;
  const std::string contents = testing::write_random_file(dir / "src", actual, 4);
  // Planned larger: the pre-sized destination is cut back, no trailing zeros.
  // Planned smaller: everything is copied and the total stays as planned.
  for (std::uint64_t planned : {actual + (5 << 20), actual - (1 << 20)}) {
    SCOPED_TRACE(planned);
    // A planned 14 MiB and a planned 8 MiB both reach the threshold, so both copies take the large
    // path, whose destination is pre-sized to the planned size.
    Copy c = run_copy(dir / "src", dir / "dst", HashAlgorithm::Blake3, planned);
    ASSERT_TRUE(c.digest.has_value()) << engine_error_text(c.digest.error());
    EXPECT_EQ(*c.digest, testing::one_shot_digest(HashAlgorithm::Blake3, contents));
    // With a planned size of 14 MiB, this shows the pre-sized destination was trimmed to the 9 MiB
    // copied.
    EXPECT_EQ(std::filesystem::file_size(dir / "dst"), actual);
    // The count reports the bytes actually copied, while the total stays the planned size, even
    // when the copy passes it.
    EXPECT_EQ(c.progress.back(), std::make_pair(actual, planned));
  }
}

TEST(CopyAndHashTest, StopAfterTheFirstChunkOnBothPaths) {
  testing::TempDir dir;
  hash_pool();  // the shared hashing pool lives as long as the process
  // Taken after the pool exists, so only threads started by the copy itself would show up as
  // extra.
  const std::uint64_t baseline = testing::live_thread_count();
  // 1 MiB takes the calling-thread path; 40 MiB takes the Pipeline path.
  for (std::uint64_t size : {std::uint64_t{1} << 20, std::uint64_t{40} << 20}) {
    SCOPED_TRACE(size);
    const std::string contents = testing::write_random_file(dir / "src", size, 5);
    Copy c = run_copy(dir / "src", dir / "dst", HashAlgorithm::Sha256, size, 1);
    ASSERT_FALSE(c.digest.has_value());
    EXPECT_EQ(engine_error_text(c.digest.error()), "Operation aborted");
    EXPECT_EQ(c.stop_checks, 1u);
    // Stopping must still end the reader and hashing threads before copy_and_hash returns.
    EXPECT_EQ(testing::live_thread_count(), baseline);
    const std::uint64_t chunk = size >= kPipelineThreshold ? kPipelineBufferSize : kSmallChunkSize;
    // Only the first chunk is certain to be in place. On the Pipeline path the rest of the
    // pre-sized file is not compared.
    EXPECT_EQ(testing::read_file(dir / "dst").substr(0, chunk), contents.substr(0, chunk));
    // Only the small path has no pre-sizing, so only there does the destination's length equal the
    // one chunk written.
    if (size < kPipelineThreshold) {
      EXPECT_EQ(std::filesystem::file_size(dir / "dst"), chunk);
    }
  }
}

TEST(CopyAndHashTest, AFullDeviceIsACopyFileErrorWithTheSystemText) {
  testing::TempDir dir;
  testing::write_random_file(dir / "src", 1 << 20, 6);
  auto src = real_fs().open_source(dir / "src");
  // Writes to /dev/full fail with ENOSPC. Append is used because the device cannot be truncated.
  auto full = real_fs().open_write("/dev/full", platform::CreateMode::Append);
  ASSERT_TRUE(src.has_value() && full.has_value());
  // 1 MiB, so the failure comes from write_all on the calling-thread path.
  auto r = copy_and_hash(**src, **full, HashAlgorithm::Md5, nullptr, 1 << 20, {}, [] { return false; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(engine_error_text(r.error()), "Failed to copy file: " + OsError{ENOSPC}.text());
}

TEST(CopyAndHashTest, AFullDiskFailsTheLargePathWhenSizingTheDestination) {
  // A 4 MiB tmpfs, too small for the 9 MiB copy. The test is skipped where such a mount cannot be
  // made.
  testing::SmallTmpfs fs(4 << 20);
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
  testing::TempDir dir;
  testing::write_random_file(dir / "src", 9 << 20, 7);
  Copy c = run_copy(dir / "src", fs.path() / "dst", HashAlgorithm::Sha256, 9 << 20);
  ASSERT_FALSE(c.digest.has_value());
  EXPECT_EQ(engine_error_text(c.digest.error()), "Failed to copy file: " + OsError{ENOSPC}.text());
  // No stop check ran, so the failure came from sizing the destination up front, before the first
  // chunk was copied.
  EXPECT_EQ(c.stop_checks, 0u);
}

// Forwards to a real file, failing the Nth write_all (from 1) or the Nth read.
class FailingWritable final : public testing::ForwardingWritableFile {
 public:
  // A fail_at of 0 never matches, because the count starts at 1; such a wrapper only forwards.
  FailingWritable(platform::WritableFile& real, int fail_at) : ForwardingWritableFile(real), fail_at_(fail_at) {}
  platform::OsResult<void> write_all(std::span<const std::byte> data) override {
    // The failure takes the place of the real write, so the bytes of that write never reach the
    // file.
    if (++writes_ == fail_at_) return OsError{EIO};
    return ForwardingWritableFile::write_all(data);
  }

 private:
  int fail_at_;
  int writes_ = 0;
};

// Fails only sequential reads (read), which are what the copy uses. read_at and size pass through
// unchanged.
class FailingReadable final : public platform::ReadableFile {
 public:
  FailingReadable(platform::ReadableFile& real, int fail_at) : real_(real), fail_at_(fail_at) {}
  platform::OsResult<std::size_t> read(std::span<std::byte> buf) override {
    if (++reads_ == fail_at_) return OsError{EIO};
    return real_.read(buf);
  }
  platform::OsResult<std::size_t> read_at(std::uint64_t o, std::span<std::byte> b) override { return real_.read_at(o, b); }
  platform::OsResult<std::uint64_t> size() override { return real_.size(); }

 private:
  platform::ReadableFile& real_;
  int fail_at_;
  int reads_ = 0;
};

// On both paths, the second read or the second write fails with EIO. The error kind must name the
// failing side, and no thread may outlive the call.
TEST(CopyAndHashTest, ReadAndWriteFailuresMidFileOnBothPaths) {
  testing::TempDir dir;
  hash_pool();  // the shared hashing pool lives as long as the process
  const std::uint64_t baseline = testing::live_thread_count();
  for (std::uint64_t size : {std::uint64_t{1} << 20, std::uint64_t{20} << 20}) {
    testing::write_random_file(dir / "src", size, 8);
    for (bool fail_read : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (fail_read ? " read" : " write"));
      auto src = real_fs().open_source(dir / "src");
      auto dst = real_fs().open_write(dir / "dst", platform::CreateMode::Truncate);
      ASSERT_TRUE(src.has_value() && dst.has_value());
      // Only one of the two wrappers is armed at a time; the other gets 0 and just forwards.
      FailingReadable reader(**src, fail_read ? 2 : 0);
      FailingWritable writer(**dst, fail_read ? 0 : 2);
      auto r = copy_and_hash(reader, writer, HashAlgorithm::Blake3, nullptr, size, {}, [] { return false; });
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(engine_error_text(r.error()),
                std::string(fail_read ? "Failed to read file: " : "Failed to copy file: ") + OsError{EIO}.text());
      // Holds even when the failure happens on a Pipeline thread rather than the calling thread.
      EXPECT_EQ(testing::live_thread_count(), baseline);
    }
  }
}

}  // namespace
}  // namespace vesk
