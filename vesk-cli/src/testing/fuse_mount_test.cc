/*
 * Tests the FUSE harness. The first test mounts, makes changes through plain POSIX calls,
 * unmounts, and compares the record with the sync state each path should end in, along with the
 * request counts. The second test covers a missing device and how the CI variable chooses between
 * skip and fail. write_through and sync_folder issue the writes and flushes. text_of renders maps
 * as text, so a mismatch prints line by line.
 */
#include "testing/fuse_mount.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace vesk::testing {
namespace {

namespace stdfs = std::filesystem;
using Entry = FlushRecord::Entry;

enum class Flush : std::uint8_t { None, Fsync, Fdatasync };

// The default O_TRUNC replaces the contents. O_APPEND keeps them instead, so "kept" then "+lost"
// gives the "kept+lost" checked at the end. A failed ASSERT returns only from this helper.
void write_through(const stdfs::path& p, std::string_view text, Flush flush, int extra_flags = O_TRUNC) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0644);
  ASSERT_GE(fd, 0) << p << ": " << std::strerror(errno);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << p;
  if (flush == Flush::Fsync) {
    EXPECT_EQ(::fsync(fd), 0) << p;
  } else if (flush == Flush::Fdatasync) {
    EXPECT_EQ(::fdatasync(fd), 0) << p;
  }
  ::close(fd);
}

// An fsync on a folder's descriptor, which the record counts among fsyncdirs.
void sync_folder(const stdfs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  EXPECT_EQ(::fsync(fd), 0) << p;
  ::close(fd);
}

// One line per entry, in the map's key order, so both sides compare in the same order.
std::string text_of(const std::map<std::string, Entry>& paths) {
  std::string text;
  for (const auto& [path, e] : paths) {
    text += std::string(e.folder ? "folder " : "file ") + (e.synced ? "synced " : "unsynced ") + path + "\n";
  }
  return text;
}

// Each change a power cut could lose, each flush that keeps it, and the
// passthrough of what the engine's writes and reads ask of a FUSE mount
// (O_DIRECT opens, a rename that must not replace).
TEST(FlushCountingFuseTest, KeepsWhatAPowerCutWouldLose) {
  FuseMount fm;
  VESK_REQUIRE_FUSE(fm);
  const std::string direct_text(4096, 'd');
  // Written to the backing folder directly, so the mount sees no change and the file is absent
  // from `expected`.
  write_file(fm.backing() / "untouched.bin", direct_text);
  const stdfs::path m = fm.path();

  ASSERT_EQ(::mkdir((m / "a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((m / "b").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((m / "c").c_str(), 0755), 0);
  write_through(m / "a" / "fsynced.txt", "kept", Flush::Fsync);
  write_through(m / "a" / "fdatasynced.txt", "kept", Flush::Fdatasync);
  write_through(m / "a" / "unsynced.txt", "lost", Flush::None);
  write_through(m / "a" / "written_after.txt", "kept", Flush::Fsync);
  // Data appended after the fsync leaves the file unsynced.
  write_through(m / "a" / "written_after.txt", "+lost", Flush::None, O_APPEND);
  write_through(m / "a" / "timed_after.txt", "kept", Flush::Fsync);
  const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, (m / "a" / "timed_after.txt").c_str(), times, 0), 0);
  // A sync of the data alone need not write a change of times; a full one does.
  for (const auto& [name, flush] : {std::pair{"timed_then_fdatasynced.txt", Flush::Fdatasync},
                                    std::pair{"timed_then_fsynced.txt", Flush::Fsync}}) {
    write_through(m / "a" / name, "kept", Flush::Fsync);
    EXPECT_EQ(::utimensat(AT_FDCWD, (m / "a" / name).c_str(), times, 0), 0);
    // An empty write with O_APPEND changes no data, then flushes. After the change of times,
    // fdatasync leaves the file unsynced while fsync marks it synced.
    write_through(m / "a" / name, "", flush, O_APPEND);
  }
  write_through(m / "a" / "truncated_after.txt", "kept", Flush::Fsync);
  EXPECT_EQ(::truncate((m / "a" / "truncated_after.txt").c_str(), 1), 0);
  write_through(m / "a" / "gone.txt", "removed", Flush::None);
  EXPECT_EQ(::unlink((m / "a" / "gone.txt").c_str()), 0);
  sync_folder(m / "a");

  write_through(m / "b" / "moved.txt", "kept", Flush::Fsync);
  sync_folder(m / "b");
  // The moved file stays synced. /b changed after its folder sync, so it ends unsynced.
  EXPECT_EQ(::renameat2(AT_FDCWD, (m / "b" / "moved.txt").c_str(), AT_FDCWD, (m / "a" / "moved.txt").c_str(),
                        RENAME_NOREPLACE), 0) << std::strerror(errno);
  // The target exists, so RENAME_NOREPLACE fails with EEXIST and both files stay as they were.
  EXPECT_EQ(::renameat2(AT_FDCWD, (m / "a" / "unsynced.txt").c_str(), AT_FDCWD, (m / "a" / "fsynced.txt").c_str(),
                        RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);

  write_through(m / "c" / "kept.txt", "kept", Flush::Fsync);
  sync_folder(m / "c");

  // O_DIRECT both ways, with the aligned buffers it asks for.
  std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::aligned_alloc(4096, 4096)), &std::free);
  // untouched.bin shows up at the mount's root because it was written into the backing folder.
  int fd = ::open((m / "untouched.bin").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::read(fd, buf.get(), 4096), 4096) << std::strerror(errno);
  EXPECT_EQ(std::string_view(buf.get(), 4096), direct_text);
  ::close(fd);
  // A new file written without a flush, so it is expected as unsynced.
  fd = ::open((m / "a" / "direct.bin").c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::write(fd, buf.get(), 4096), 4096) << std::strerror(errno);
  ::close(fd);

  // A volume sync never reaches a FUSE file system's daemon: it keeps nothing.
  fd = ::open(m.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The syncfs request is not checked: syncfses is never compared.
  EXPECT_EQ(::syncfs(fd), 0);
  ::close(fd);

  const auto record = fm.unmount();
  ASSERT_TRUE(record.has_value());
  const Entry synced_file{false, true}, unsynced_file{false, false};
  const Entry synced_folder{true, true}, unsynced_folder{true, false};
  // /a/gone.txt is absent because it was removed. /a and /b changed after their folder syncs, so
  // they are unsynced, while /c had no change after its sync.
  const std::map<std::string, Entry> expected = {
      {"/", unsynced_folder},
      {"/a", unsynced_folder},
      {"/a/direct.bin", unsynced_file},
      {"/a/fdatasynced.txt", synced_file},
      {"/a/fsynced.txt", synced_file},
      {"/a/moved.txt", synced_file},
      {"/a/timed_after.txt", unsynced_file},
      {"/a/timed_then_fdatasynced.txt", unsynced_file},
      {"/a/timed_then_fsynced.txt", synced_file},
      {"/a/truncated_after.txt", unsynced_file},
      {"/a/unsynced.txt", unsynced_file},
      {"/a/written_after.txt", unsynced_file},
      {"/b", unsynced_folder},
      {"/c", synced_folder},
      {"/c/kept.txt", synced_file},
  };
  EXPECT_EQ(text_of(record->paths), text_of(expected));
  // Eleven file flushes: fdatasync counts as well. They are fsynced, fdatasynced, written_after,
  // timed_after, two per timed_then file, truncated_after, moved and c/kept.
  EXPECT_EQ(record->fsyncs, 11u);
  // One folder sync each of /a, /b and /c.
  EXPECT_EQ(record->fsyncdirs, 3u);
  // The backing file holds both writes, so unsynced data still passed through to it.
  EXPECT_EQ(vesk::testing::read_file(fm.backing() / "a" / "written_after.txt"), "kept+lost");
}

// FAIL and GTEST_SKIP return from the enclosing function, so the macro needs a void function of
// its own to call.
void require(const FuseMount& mount) { VESK_REQUIRE_FUSE(mount); }

// A machine without FUSE skips the tests that need it, saying why, except
// where CI is "true": there they fail rather than pass unseen.
TEST(FuseMountTest, WithoutTheDeviceSaysWhyAndFailsOnlyInCi) {
  // The access check fails, so nothing is spawned and why_not names the device.
  FuseMount missing("/nonexistent/fuse");
  EXPECT_FALSE(missing.mounted());
  EXPECT_NE(missing.why_not().find("/nonexistent/fuse"), std::string::npos) << missing.why_not();

  const char* before = std::getenv("CI");
  // Saved so CI can be restored at the end, leaving later tests the value they started with.
  const std::string saved = before != nullptr ? before : "";
  ::unsetenv("CI");
  EXPECT_EQ(missing_fuse(), MissingFuse::Skip);
  ::setenv("CI", "1", 1);
  // "1" is not "true", so the result is still a skip.
  EXPECT_EQ(missing_fuse(), MissingFuse::Skip);
  ::setenv("CI", "true", 1);
  EXPECT_EQ(missing_fuse(), MissingFuse::Fail);
  // EXPECT_FATAL_FAILURE's statement cannot use local variables, so a temporary mount is built
  // inside it.
  EXPECT_FATAL_FAILURE(require(FuseMount("/nonexistent/fuse")), "FUSE is required where CI is true");
  if (before != nullptr) {
    ::setenv("CI", saved.c_str(), 1);
  } else {
    ::unsetenv("CI");
  }
}

}  // namespace
}  // namespace vesk::testing
