#include "platform/create_dir_all.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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

}  // namespace
}  // namespace vesk::platform
