#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_system.h"
#include "testing/temp_dir.h"

namespace vesk::platform {
namespace {

namespace stdfs = std::filesystem;
FileSystem& fs() { return posix_file_system(); }

TEST(PosixFsOpsTest, StatFollowsLinksOnlyWhenAsked) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "12345");
  stdfs::create_symlink(dir / "f", dir / "link");
  auto direct = fs().stat(dir / "link", LinkMode::NoFollow);
  auto followed = fs().stat(dir / "link", LinkMode::Follow);
  ASSERT_TRUE(direct.has_value() && followed.has_value());
  EXPECT_EQ(direct->type, FileType::Symlink);
  EXPECT_EQ(followed->type, FileType::Regular);
  EXPECT_EQ(followed->size, 5u);
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(followed->inode, st.st_ino);
  EXPECT_EQ(followed->device, st.st_dev);
  EXPECT_EQ(fs().stat(dir / "missing", LinkMode::Follow).error().code, ENOENT);
}

TEST(PosixFsOpsTest, ListDirGivesEveryEntryWithoutFollowingLinks) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  stdfs::create_directory(dir / "sub");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  auto entries = fs().list_dir(dir.path());
  ASSERT_TRUE(entries.has_value());
  std::vector<std::pair<std::string, FileType>> seen;
  for (const DirEntry& e : *entries) {
    ASSERT_TRUE(e.info.has_value()) << e.name;
    seen.emplace_back(e.name, e.info->type);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, FileType>>{
                      {"dangling", FileType::Symlink}, {"file", FileType::Regular}, {"sub", FileType::Directory}}));
  EXPECT_EQ(fs().list_dir(dir / "missing").error().code, ENOENT);
  EXPECT_EQ(fs().list_dir(dir / "file").error().code, ENOTDIR);
}

TEST(PosixFsOpsTest, RenameReplacesOnlyWhenAsked) {
  testing::TempDir dir;
  testing::write_file(dir / "a", "a");
  testing::write_file(dir / "b", "b");
  EXPECT_EQ(fs().rename(dir / "a", dir / "b", RenameMode::NoReplace).error().code, EEXIST);
  EXPECT_EQ(testing::read_file(dir / "a"), "a");
  EXPECT_EQ(testing::read_file(dir / "b"), "b");
  ASSERT_TRUE(fs().rename(dir / "a", dir / "c", RenameMode::NoReplace).has_value());
  ASSERT_TRUE(fs().rename(dir / "c", dir / "b", RenameMode::Replace).has_value());
  EXPECT_EQ(testing::read_file(dir / "b"), "a");
  EXPECT_FALSE(stdfs::exists(dir / "c"));
}

TEST(PosixFsOpsTest, RemoveAndFreeSpace) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "x");
  stdfs::create_directory(dir / "d");
  ASSERT_TRUE(fs().remove_file(dir / "f").has_value());
  EXPECT_FALSE(stdfs::exists(dir / "f"));
  EXPECT_EQ(fs().remove_file(dir / "f").error().code, ENOENT);
  EXPECT_EQ(fs().remove_file(dir / "d").error().code, EISDIR);

  struct statvfs vfs;
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  auto free = fs().free_space(dir.path());
  ASSERT_TRUE(free.has_value());
  // Other processes write meanwhile: agree to within 64 MiB.
  const std::uint64_t expected = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
  EXPECT_LT((*free > expected ? *free - expected : expected - *free), std::uint64_t{64} << 20);
  EXPECT_EQ(fs().free_space(dir / "missing").error().code, ENOENT);
}

TEST(PosixFsOpsTest, CreateAndRemoveFolders) {
  testing::TempDir dir;
  ASSERT_TRUE(fs().create_dir(dir / "sub").has_value());
  EXPECT_EQ(fs().stat(dir / "sub", LinkMode::NoFollow)->type, FileType::Directory);
  EXPECT_EQ(fs().create_dir(dir / "sub").error().code, EEXIST);
  EXPECT_EQ(fs().create_dir(dir / "missing" / "x").error().code, ENOENT);
  testing::write_file(dir / "sub" / "f", "x");
  EXPECT_EQ(fs().remove_dir(dir / "sub").error().code, ENOTEMPTY);
  ASSERT_TRUE(fs().remove_file(dir / "sub" / "f").has_value());
  ASSERT_TRUE(fs().remove_dir(dir / "sub").has_value());
  EXPECT_EQ(fs().stat(dir / "sub", LinkMode::NoFollow).error().code, ENOENT);
}

}  // namespace
}  // namespace vesk::platform
