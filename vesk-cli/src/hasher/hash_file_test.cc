/*
 * Checks hash_file and hash_file_unbuffered: digests against the outside tool around every buffer
 * boundary, that unbuffered reads reach the storage, error texts, stopping, and how each read
 * reacts to a file that grows or shrinks while being hashed. ScriptedFile and ScriptedFileSystem
 * replace the unbuffered file with a string whose reads follow a script of capped counts and
 * failures. They also record every read offset, which shows how short reads are cut to whole
 * sectors. keep_unbuffered_read is also checked directly with small worked values.
 */
#include "hasher/hash_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <variant>

#include "hasher/hash_pool.h"
#include "hasher/hash_test_util.h"
#include "hasher/pipeline.h"
#include "testing/process_stats.h"
#include "testing/temp_dir.h"
#include "testing/forwarding_file_system.h"

namespace vesk {
namespace {

using testing::kAllAlgorithms;
platform::FileSystem& real_fs() { return platform::posix_file_system(); }

// The text hash_file gives for an OS failure: ReadFile's prefix followed by the system's message
// for the code.
std::string read_error_text(int code) { return "Failed to read file: " + OsError{code}.text(); }

TEST(HashFileTest, MatchesThePeerToolsAroundEveryBoundary) {
  testing::TempDir dir;
  // Sizes on each side of 1 KiB, 4 KiB, 256 KiB, 4 MiB and 8 MiB; the last is 12 MiB plus 4097
  // bytes, so the final Pipeline buffer is only partly filled.
  const std::uint64_t sizes[] = {0,         1,         1023,      1024,      1025,     4095,
                                 4097,      262'143,   262'144,   262'145,   4'194'303, 4'194'304,
                                 4'194'305, 8'388'607, 8'388'608, 8'388'609, 12'587'009};
  for (std::uint64_t size : sizes) {
    const auto p = dir / std::to_string(size);
    testing::write_random_file(p, size, size);
    for (HashAlgorithm a : kAllAlgorithms) {
      SCOPED_TRACE(testing::algorithm_name(a) + " over " + std::to_string(size) + " bytes");
      const std::string expected = testing::tool_digest(a, p);
      EXPECT_EQ(hash_file(real_fs(), p, a).value_or("error"), expected);

      std::uint64_t calls = 0, total = 0;
      testing::RecordingBar bar;
      // The callback always answers true, so the whole file is hashed while each chunk's size is
      // recorded.
      auto unbuffered = hash_file_unbuffered(real_fs(), p, a, &bar, [&](std::uint64_t n) {
        ++calls;
        total += n;
        return true;
      });
      EXPECT_EQ(unbuffered.value_or("error"), expected);
      EXPECT_EQ(total, size);
      EXPECT_EQ(bar.position(), size);
      const std::uint64_t chunk = size >= kPipelineThreshold ? kPipelineBufferSize : kSmallChunkSize;
      // One callback per chunk, rounded up, with the chunk size chosen by the same threshold as
      // the code under test.
      EXPECT_EQ(calls, (size + chunk - 1) / chunk);
    }
    // Removed right away, so the largest files are not all on disk at once.
    std::filesystem::remove(p);
  }
}

TEST(HashFileTest, UnbufferedHashingReadsTheStorage) {
  testing::TempDir dir;
  struct statfs st;
  // Skipped unless statfs reports the filesystem type the message names, so the storage byte
  // counts below mean something.
  if (::statfs(dir.path().c_str(), &st) != 0 || st.f_type != 0xEF53) {
    GTEST_SKIP() << "the temp folder is not on ext4, where unbuffered reads are known to reach the storage";
  }
  const auto p = dir / "data";
  testing::write_random_file(p, 12 << 20, 5);
  // The fsync puts the data on storage, so the unbuffered read has something to read from there.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
  // Warms the cache and gives the digest both later reads must match.
  const std::string warm = hash_file(real_fs(), p, HashAlgorithm::Sha256).value();

  std::uint64_t before = testing::storage_read_bytes();
  EXPECT_EQ(hash_file(real_fs(), p, HashAlgorithm::Sha256).value(), warm);
  // A cached read should take almost nothing from storage, which shows the file is in the cache.
  EXPECT_LT(testing::storage_read_bytes() - before, 4u << 20) << "the file should be in the cache";
  before = testing::storage_read_bytes();
  EXPECT_EQ(hash_file_unbuffered(real_fs(), p, HashAlgorithm::Sha256).value(), warm);
  // The whole 12 MiB must come from storage, even though the cache holds all of it.
  EXPECT_GE(testing::storage_read_bytes() - before, 12u << 20);
}

TEST(HashFileTest, OpenFailuresAreReadFileErrorsWithTheSystemText) {
  testing::TempDir dir;
  for (HashAlgorithm a : kAllAlgorithms) {
    EXPECT_EQ(engine_error_text(hash_file(real_fs(), dir / "missing", a).error()), read_error_text(ENOENT));
    EXPECT_EQ(engine_error_text(hash_file_unbuffered(real_fs(), dir / "missing", a).error()), read_error_text(ENOENT));
    // The unbuffered open of a folder must fail with EISDIR rather than read it.
    EXPECT_EQ(engine_error_text(hash_file_unbuffered(real_fs(), dir.path(), a).error()), read_error_text(EISDIR));
  }
}

TEST(HashFileTest, StopAfterAnyChunkIsAbortedAndLeavesNoThread) {
  testing::TempDir dir;
  hash_pool();  // the shared hashing pool lives as long as the process
  // Created first so its threads are part of the baseline.
  const std::uint64_t baseline = testing::live_thread_count();
  for (std::uint64_t size : {std::uint64_t{1} << 20, std::uint64_t{40} << 20}) {
    const auto p = dir / "f";
    testing::write_random_file(p, size, 9);
    // Stops at the first chunk and at a later one, on both the small path and the Pipeline path.
    for (int stop_at : {1, 3}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, stop at chunk " + std::to_string(stop_at));
      int calls = 0;
      auto r = hash_file_unbuffered(real_fs(), p, HashAlgorithm::Blake3, nullptr,
                                    [&](std::uint64_t) { return ++calls < stop_at; });
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is_aborted());
      EXPECT_EQ(engine_error_text(r.error()), "Operation aborted");
      // The callback is not asked again after it refuses a chunk.
      EXPECT_EQ(calls, stop_at);
      EXPECT_EQ(testing::live_thread_count(), baseline);
    }
  }
}

TEST(HashFileTest, UnbufferedReadStopsAtTheSizeFoundAtOpening) {
  testing::TempDir dir;
  for (std::uint64_t size : {std::uint64_t{1} << 20, std::uint64_t{40} << 20}) {
    SCOPED_TRACE(size);
    const auto p = dir / "f";
    const std::string original = testing::write_random_file(p, size, 11);
    // Appends once, during the first chunk, so the growth comes after opening.
    bool grown = false;
    auto grow = hash_file_unbuffered(real_fs(), p, HashAlgorithm::Sha256, nullptr, [&](std::uint64_t) {
      if (!grown) testing::write_file(p, original + "appended later");
      grown = true;
      return true;
    });
    // The appended text is left out: the read ends at the size taken at opening.
    EXPECT_EQ(grow.value_or("error"), testing::one_shot_digest(HashAlgorithm::Sha256, original));

    // A file cut (at a sector boundary) after opening ends at its new end.
    testing::write_file(p, original);
    // Half of 1 MiB or 40 MiB, so the cut falls on a sector boundary.
    const std::uint64_t cut = size / 2;
    bool shrunk = false;
    auto shrink = hash_file_unbuffered(real_fs(), p, HashAlgorithm::Sha256, nullptr, [&](std::uint64_t) {
      if (!shrunk) std::filesystem::resize_file(p, cut);
      shrunk = true;
      return true;
    });
    // The cut file is hashed to its new end, with no error.
    EXPECT_EQ(shrink.value_or("error"), testing::one_shot_digest(HashAlgorithm::Sha256, original.substr(0, cut)));
  }
}

TEST(HashFileTest, CachedReadFollowsAFileThatGrows) {
  testing::TempDir dir;
  for (std::uint64_t size : {std::uint64_t{100'000}, std::uint64_t{9} << 20}) {
    SCOPED_TRACE(size);
    const auto p = dir / "f";
    const std::string original = testing::write_random_file(p, size, 12);
    // 5'000'000 bytes appended during the first bar increment.
    const std::string extra = testing::random_contents(5'000'000, 13);
    testing::RecordingBar bar;
    bool grown = false;
    bar.on_inc = [&] {
      if (grown) return;
      grown = true;
      // Appends through a separate descriptor while hash_file still holds the file open.
      const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_EQ(::write(fd, extra.data(), extra.size()), static_cast<ssize_t>(extra.size()));
      ::close(fd);
    };
    // Both the 100'000-byte file (small path) and the 9 MiB file (Pipeline path) must include the
    // appended bytes.
    EXPECT_EQ(hash_file(real_fs(), p, HashAlgorithm::Md5, &bar).value_or("error"),
              testing::one_shot_digest(HashAlgorithm::Md5, original + extra));
    // The bar also counts the bytes added after the size was queried.
    EXPECT_EQ(bar.position(), original.size() + extra.size());
  }
}

// An unbuffered file over a string whose reads follow a script: each step
// caps one read's count or fails it; reads after the script bring all they can.
class ScriptedFile final : public platform::UnbufferedFile {
 public:
  using Step = std::variant<std::size_t, OsError>;
  // Each file keeps its own copy of the script; the offsets list belongs to the file system, so it
  // outlives the file.
  ScriptedFile(std::string contents, std::deque<Step> script, std::vector<std::uint64_t>& offsets)
      : contents_(std::move(contents)), script_(std::move(script)), offsets_(offsets) {}

  // The string's length stands as the size at opening; the file never changes size.
  std::uint64_t size_at_open() const override { return contents_.size(); }

  // Records the offset of every read, including reads the script fails.
  platform::OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) override {
    offsets_.push_back(offset);
    std::size_t cap = buf.size();
    // Each read uses up one step. An error step returns before any byte is copied.
    if (!script_.empty()) {
      const Step step = script_.front();
      script_.pop_front();
      if (const auto* e = std::get_if<OsError>(&step)) return *e;
      cap = std::get<std::size_t>(step);
    }
    // Past the end, a read returns 0, as at end of file.
    if (offset >= contents_.size()) return std::size_t{0};
    // Brings the smaller of the step's cap, the buffer size and what remains of the string.
    const std::size_t n = std::min<std::uint64_t>({cap, buf.size(), contents_.size() - offset});
    std::memcpy(buf.data(), contents_.data() + offset, n);
    return n;
  }

 private:
  std::string contents_;
  std::deque<Step> script_;
  std::vector<std::uint64_t>& offsets_;
};

// Only open_unbuffered is replaced; every other call goes to the real file system.
class ScriptedFileSystem final : public testing::ForwardingFileSystem {
 public:
  ScriptedFileSystem(std::string contents, std::deque<ScriptedFile::Step> script)
      : ForwardingFileSystem(platform::posix_file_system()),
        contents_(std::move(contents)),
        script_(std::move(script)) {}

  platform::OsResult<std::unique_ptr<platform::UnbufferedFile>> open_unbuffered(
      const std::filesystem::path&) override {
    // Every open gets a fresh copy of the script, so each hash starts it from its first step.
    return std::unique_ptr<platform::UnbufferedFile>(new ScriptedFile(contents_, script_, offsets));
  }

  // Public so a test can check, after the hash, the offsets its reads used.
  std::vector<std::uint64_t> offsets;

 private:
  std::string contents_;
  std::deque<ScriptedFile::Step> script_;
};

// The first three reads are capped at 10'000, 5'000 and 70'000 bytes. On both paths each is cut to
// whole sectors, and every byte is still hashed exactly once.
TEST(HashFileTest, ShortUnbufferedReadsKeepWholeSectorsAndHashEachByteOnce) {
  for (std::uint64_t size : {std::uint64_t{1} << 20, std::uint64_t{9} << 20}) {
    SCOPED_TRACE(size);
    const std::string contents = testing::random_contents(size, 14);
    ScriptedFileSystem fs(contents, {std::size_t{10'000}, std::size_t{5'000}, std::size_t{70'000}});
    EXPECT_EQ(hash_file_unbuffered(fs, "x", HashAlgorithm::Sha256).value_or("error"),
              testing::one_shot_digest(HashAlgorithm::Sha256, contents));
    ASSERT_GE(fs.offsets.size(), 4u);
    // 10'000 bytes at offset 0 keep two sectors, 8192, so the next read starts there.
    EXPECT_EQ(fs.offsets[1], 8192u);
    // 5'000 bytes keep one sector, 4096.
    EXPECT_EQ(fs.offsets[2], 8192u + 4096u);
    // 70'000 bytes keep 17 sectors, 69632. The 368 bytes dropped are read again by the next read.
    EXPECT_EQ(fs.offsets[3], 8192u + 4096u + 69632u);
    // Every read starts on a 4096-byte boundary.
    for (std::uint64_t o : fs.offsets) EXPECT_EQ(o % 4096, 0u);
  }
}

TEST(HashFileTest, UnbufferedReadFailuresOnBothPaths) {
  struct Case {
    std::deque<ScriptedFile::Step> script;
    std::string expected;
  };
  // First case: 8192 bytes are kept, then a 100-byte read inside the file is less than one sector.
  // Second case: a long read succeeds, then EIO.
  const Case cases[] = {
      {{std::size_t{10'000}, std::size_t{100}}, "Failed to read file: unbuffered read returned less than one sector"},
      {{std::size_t{1'000'000}, OsError{EIO}}, read_error_text(EIO)},
  };
  hash_pool();  // the shared hashing pool lives as long as the process
  // Taken after hash_pool() exists, so only threads left behind by a failed hash would count.
  const std::uint64_t baseline = testing::live_thread_count();
  for (std::uint64_t size : {std::uint64_t{1} << 20, std::uint64_t{9} << 20}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(size) + " " + c.expected);
      ScriptedFileSystem fs(testing::random_contents(size, 15), c.script);
      auto r = hash_file_unbuffered(fs, "x", HashAlgorithm::Md5);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(engine_error_text(r.error()), c.expected);
      EXPECT_EQ(testing::live_thread_count(), baseline);
    }
  }
}

TEST(KeepUnbufferedReadTest, ShortReadsInsideTheFileKeepWholeSectors) {
  // 10'000 rounds down to 8192, two whole 4096-byte sectors.
  EXPECT_EQ(keep_unbuffered_read(0, 10'000, 1 << 20).value(), 8192u);
  EXPECT_EQ(keep_unbuffered_read(0, 4096, 1 << 20).value(), 4096u);
  // Fewer than 4096 bytes before the end of the file is an error rather than a keep of zero.
  EXPECT_EQ(keep_unbuffered_read(0, 100, 1 << 20).error(), "unbuffered read returned less than one sector");
  // Reaching the end, any count is kept.
  EXPECT_EQ(keep_unbuffered_read((1 << 20) - 100, 100, 1 << 20).value(), 100u);
  // A read that ends the file keeps all its bytes, even when that is not a whole number of
  // sectors.
  EXPECT_EQ(keep_unbuffered_read(0, 10'000, 10'000).value(), 10'000u);
}

}  // namespace
}  // namespace vesk
