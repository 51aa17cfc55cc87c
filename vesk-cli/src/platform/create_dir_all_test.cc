#include "platform/create_dir_all.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <unistd.h>

#include "testing/forwarding_file_system.h"
#include "testing/temp_dir.h"

namespace vesk::platform {
namespace {

namespace stdfs = std::filesystem;

// Counts the folders asked for, and can make each one itself just before
// the real call, as another thread racing for the same folder would.
class RacingFileSystem final : public testing::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  OsResult<void> create_dir(const stdfs::path& p) override {
    ++created;
    if (race) (void)ForwardingFileSystem::create_dir(p);
    return ForwardingFileSystem::create_dir(p);
  }
  int created = 0;
  bool race = false;
};

TEST(CreateDirAllTest, CreatesMissingFoldersAndRefusesWhatIsInTheWay) {
  testing::TempDir dir;
  RacingFileSystem fs(posix_file_system());
  ASSERT_TRUE(create_dir_all(fs, dir / "a/b/c").has_value());
  EXPECT_TRUE(stdfs::is_directory(dir / "a/b/c"));
  EXPECT_EQ(fs.created, 3);
  EXPECT_TRUE(create_dir_all(fs, dir / "a/b").has_value());
  EXPECT_TRUE(create_dir_all(fs, dir / "a/b/c/").has_value());
  EXPECT_EQ(fs.created, 3);

  fs.race = true;
  EXPECT_TRUE(create_dir_all(fs, dir / "raced/x").has_value());
  EXPECT_TRUE(stdfs::is_directory(dir / "raced/x"));

  testing::write_file(dir / "file", "x");
  EXPECT_EQ(create_dir_all(fs, dir / "file").error(), OsError{EEXIST});
  EXPECT_EQ(create_dir_all(fs, dir / "file/sub/deeper").error(), OsError{ENOTDIR});
  stdfs::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_TRUE(create_dir_all(fs, dir / "link/b/new").has_value());
  EXPECT_TRUE(stdfs::is_directory(dir / "a/b/new"));
}

// Deep paths are made level by level without recursion; one longer than
// the system accepts is refused before any folder is made.
TEST(CreateDirAllTest, DeepAndOverlongPaths) {
  testing::TempDir dir;
  RacingFileSystem fs(posix_file_system());
  std::string deep;
  while (dir.path().native().size() + deep.size() + 2 < kMaxPathBytes) deep += "/d";
  ASSERT_TRUE(create_dir_all(fs, dir.path().native() + deep).has_value());
  EXPECT_EQ(fs.created, static_cast<int>(deep.size() / 2));
  EXPECT_TRUE(stdfs::is_directory(dir.path().native() + deep));

  fs.created = 0;
  std::string too_long;
  while (too_long.size() < 4 * kMaxPathBytes) too_long += "/e";
  EXPECT_EQ(create_dir_all(fs, dir.path().native() + too_long).error(), OsError{ENAMETOOLONG});
  EXPECT_EQ(fs.created, 0);
  EXPECT_FALSE(stdfs::exists(dir / "e"));
}

// The folders that were missing come back top down, for the caller to make
// durable; the nearest existing folder is what a path not yet made will be
// made on, and a folder that cannot be looked at is an error, not walked past.
TEST(CreateDirAllTest, ReportsMissingFoldersAndFindsTheNearestExisting) {
  testing::TempDir dir;
  RacingFileSystem fs(posix_file_system());
  const auto nearest = nearest_existing(fs, dir / "x/y/z");
  ASSERT_TRUE(nearest.has_value());
  EXPECT_EQ(nearest->path, dir.path());
  EXPECT_EQ(nearest->info.type, FileType::Directory);
  EXPECT_EQ(nearest_existing(fs, "no-such-folder-here/below")->path, stdfs::path("."));

  std::vector<stdfs::path> missing;
  ASSERT_TRUE(create_dir_all(fs, dir / "x/y/z", &missing).has_value());
  EXPECT_EQ(missing, (std::vector<stdfs::path>{dir / "x", dir / "x/y", dir / "x/y/z"}));
  EXPECT_EQ(nearest_existing(fs, dir / "x/y/z")->path, dir / "x/y/z");

  stdfs::create_directories(dir / "locked/inner");
  stdfs::permissions(dir / "locked", stdfs::perms::none);
  if (::access((dir / "locked/inner").c_str(), F_OK) != 0) {  // not when root ignores the mode
    EXPECT_FALSE(nearest_existing(fs, dir / "locked/inner/new").has_value());
  }
  stdfs::permissions(dir / "locked", stdfs::perms::owner_all);
}

}  // namespace
}  // namespace vesk::platform
