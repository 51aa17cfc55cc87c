/*
 * Exercises the POSIX file system through its FileSystem interface on real files in a temporary
 * folder. Each test opens files by path or beneath a held folder, then writes, syncs, locks or
 * stats them. It checks either the bytes and permission bits left on disk or the errno carried by
 * a failed result. One test sets the process umask and restores it at its end.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>

#include "testing/temp_dir.h"

namespace vesk::platform {
namespace {

// Views the characters of `s` as bytes without copying, for write_all; the view is valid only
// while `s` is, which string literals always are.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(PosixFileSystemTest, AppendWritesGoToTheEnd) {
  testing::TempDir dir;
  FileSystem& fs = posix_file_system();
  const auto p = dir / "log";
  {
    // This writer is closed at the end of its block, so the second open below appends to a file
    // that already holds "one\n".
    auto f = fs.open_write(p, CreateMode::Append);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE((*f)->write_all(bytes("one\n")).has_value());
  }
  auto f = fs.open_write(p, CreateMode::Append);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->write_all(bytes("two\n")).has_value());
  ASSERT_TRUE((*f)->sync().has_value());
  EXPECT_EQ(testing::read_file(p), "one\ntwo\n");
}

TEST(PosixFileSystemTest, ErrorsCarryTheirCode) {
  testing::TempDir dir;
  FileSystem& fs = posix_file_system();
  auto missing = fs.open_read(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  // The text is strerror of the code followed by " (os error N)", so ENOENT gives its message and
  // then " (os error 2)".
  EXPECT_EQ(missing.error().text(), std::string(strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")");

  // Opening the temporary folder itself for reading must fail with EISDIR rather than yield a
  // readable file.
  EXPECT_EQ(fs.open_read(dir.path()).error().code, EISDIR);

  testing::write_file(dir / "x", "x");
  EXPECT_EQ(fs.open_write(dir / "x", CreateMode::New).error().code, EEXIST);
}

// A copy is made private and given its source's bits once written: through
// the path or a held folder, a private file is a new file, its owner's
// alone whatever the umask lets through, its bits are set through the open
// file, and stat reads them back. A file already at the name is never
// opened as a private one: emptied, it would change under its other names.
TEST(PosixFileSystemTest, PrivateFilesAreNewAndTheOwnersUntilTheirBitsAreSet) {
  testing::TempDir dir;
  FileSystem& fs = posix_file_system();
  auto folder = fs.open_folder(dir.path());
  ASSERT_TRUE(folder.has_value());
  // Setting umask 022 makes a Truncate file come out 0644. NewPrivate must still give 0600
  // although this umask would let 0644 through.
  const mode_t umask_before = ::umask(022);
  for (const bool existed : {false, true}) {
    for (const CreateMode mode : {CreateMode::Truncate, CreateMode::NewPrivate}) {
      const std::uint32_t created = mode == CreateMode::NewPrivate ? 0600 : 0644;
      // On the second pass both names already exist with content "older" and bits 0644.
      if (existed) {
        for (const char* name : {"by-path", "held"}) {
          testing::write_file(dir / name, "older");
          ASSERT_EQ(::chmod((dir / name).c_str(), 0644), 0);
        }
      }
      auto by_path = fs.open_write(dir / "by-path", mode);
      auto held = (*folder)->open_write_beneath("held", mode);
      // NewPrivate over an existing name must fail with EEXIST and leave its content as it was.
      // Truncate over an existing name falls through to the checks below.
      if (existed && mode == CreateMode::NewPrivate) {
        ASSERT_FALSE(by_path.has_value() || held.has_value());
        EXPECT_EQ(by_path.error().code, EEXIST);
        EXPECT_EQ(held.error().code, EEXIST);
        for (const char* name : {"by-path", "held"}) {
          EXPECT_EQ(testing::read_file(dir / name), "older") << name;
          std::filesystem::remove(dir / name);
        }
        continue;
      }
      ASSERT_TRUE(by_path.has_value() && held.has_value());
      const std::pair<const char*, WritableFile*> files[] = {{"by-path", by_path->get()}, {"held", held->get()}};
      for (const auto& [name, file] : files) {
        // With Truncate over an existing 0644 file, the bits stay 0644, which equals `created` for
        // that mode.
        EXPECT_EQ(fs.stat(dir / name, LinkMode::NoFollow).value().permissions, created) << name;
        // Moved away first: the bits go to the open file, not to its old name.
        std::filesystem::rename(dir / name, dir / "moved");
        testing::write_file(dir / name, "");
        // 0751 differs from both 0600 and 0644, so each stat below shows which file the bits
        // reached.
        ASSERT_TRUE(file->set_permissions(0751).has_value());
        EXPECT_EQ(fs.stat(dir / "moved", LinkMode::NoFollow).value().permissions, 0751u) << name;
        // The fresh file at the old name keeps 0644, proving set_permissions acted through the
        // open file rather than by name.
        EXPECT_EQ(fs.stat(dir / name, LinkMode::NoFollow).value().permissions, 0644u) << name;
        std::filesystem::remove(dir / name);
        std::filesystem::remove(dir / "moved");
      }
    }
  }
  ::umask(umask_before);
}

// A FIFO in place of a stored file once froze the window in its open for
// good; a link would have had its target read.
TEST(PosixFileSystemTest, NoFollowReadsOpenOnlyRegularFilesAndNeverWait) {
  testing::TempDir dir;
  FileSystem& fs = posix_file_system();
  testing::write_file(dir / "file", "content");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Each path with the errno it must fail with. The link is not followed (ELOOP). The FIFO and
  // /dev/zero are not regular files (EINVAL). The folder gives EISDIR.
  const std::pair<std::filesystem::path, int> rows[] = {
      {dir / "link", ELOOP},
      {dir / "fifo", EINVAL},
      {"/dev/zero", EINVAL},
      {dir.path(), EISDIR},
      {dir / "missing", ENOENT},
  };
  for (const auto& [path, code] : rows) {
    auto opened = fs.open_read_no_follow(path);
    ASSERT_FALSE(opened.has_value()) << path;
    EXPECT_EQ(opened.error().code, code) << path;
  }
  auto file = fs.open_read_no_follow(dir / "file");
  ASSERT_TRUE(file.has_value());
  std::array<std::byte, 16> buf;
  // "content" is 7 bytes and the buffer holds 16, so one read returns all of it.
  EXPECT_EQ((*file)->read(buf).value(), 7u);
}

TEST(PosixFileSystemTest, WriteErrorSurfaces) {
  // /dev/full opens normally but every write to it fails with ENOSPC, so the failure must come
  // from write_all itself.
  auto f = posix_file_system().open_write("/dev/full", CreateMode::Append);
  ASSERT_TRUE(f.has_value());
  auto r = (*f)->write_all(bytes("data"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOSPC);
}


TEST(PosixFileSystemTest, ExistingAppendOpensOnlyExistingRegularFilesAndLocksPerOpen) {
  testing::TempDir dir;
  FileSystem& fs = posix_file_system();
  // ExistingAppend never creates: the missing name stays absent after the failed open.
  EXPECT_EQ(fs.open_write(dir / "missing", CreateMode::ExistingAppend).error().code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  EXPECT_EQ(fs.open_write(dir.path(), CreateMode::ExistingAppend).error().code, EISDIR);
  testing::write_file(dir / "j", "one\n");
  std::filesystem::create_symlink(dir / "j", dir / "link");
  EXPECT_EQ(fs.open_write(dir / "link", CreateMode::ExistingAppend).error().code, ELOOP);

  auto first = fs.open_write(dir / "j", CreateMode::ExistingAppend);
  auto second = fs.open_write(dir / "j", CreateMode::ExistingAppend);
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE((*first)->write_all(bytes("two\n")).has_value());
  EXPECT_EQ(testing::read_file(dir / "j"), "one\ntwo\n");
  // The lock belongs to each open, not to the process. The second open of the same file cannot
  // take it while the first holds it.
  EXPECT_EQ((*first)->try_lock().value(), true);
  EXPECT_EQ((*second)->try_lock().value(), false);
  second->reset();  // closing another open of the file keeps the lock
  auto third = fs.open_write(dir / "j", CreateMode::ExistingAppend);
  EXPECT_EQ((*third)->try_lock().value(), false);
  // Only closing the holder's own open releases the lock, after which the third open can take it.
  first->reset();
  EXPECT_EQ((*third)->try_lock().value(), true);
}

TEST(PosixFileSystemTest, FoldersAreCreatedAndRemovedWhenEmpty) {
  testing::TempDir dir;
  FileSystem& fs = posix_file_system();
  EXPECT_TRUE(fs.create_dir(dir / "d").has_value());
  EXPECT_EQ(fs.create_dir(dir / "d").error().code, EEXIST);
  // create_dir makes no missing parents, so a path under an absent folder fails with ENOENT.
  EXPECT_EQ(fs.create_dir(dir / "x" / "y").error().code, ENOENT);
  testing::write_file(dir / "d" / "f", "");
  // remove_dir refuses a folder that still holds a file, and succeeds once it is empty.
  EXPECT_EQ(fs.remove_dir(dir / "d").error().code, ENOTEMPTY);
  std::filesystem::remove(dir / "d" / "f");
  EXPECT_TRUE(fs.remove_dir(dir / "d").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "d"));
}

}  // namespace
}  // namespace vesk::platform
