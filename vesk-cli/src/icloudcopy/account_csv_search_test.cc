/*
 * Tests search_account_csv and find_account_csv on real temporary folder trees, and once through a
 * file system whose folder listings all fail. Each test builds its tree under a TempDir and
 * compares the returned path with one built from the same root the search was given.
 */
#include "icloudcopy/account_csv_search.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "testing/fault_injecting_file_system.h"
#include "testing/temp_dir.h"

namespace vesk::icloudcopy {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

platform::FileSystem& real_fs() { return platform::posix_file_system(); }

// The folder's own file wins even though a match sits one level down. The suffix matches in any
// letter case.
TEST(AccountCsvSearchTest, OwnFilesWinOverSubFolders) {
  testing::TempDir dir;
  const auto d = dir.path();
  fs::create_directories(d / "A");
  write_file(d / "A" / "x-account-download-details.csv", "");
  write_file(d / "Report-ACCOUNT-DOWNLOAD-DETAILS.CSV", "");
  write_file(d / "other.csv", "");
  EXPECT_EQ(search_account_csv(real_fs(), d), d / "Report-ACCOUNT-DOWNLOAD-DETAILS.CSV");
  EXPECT_EQ(find_account_csv(real_fs(), d), d / "Report-ACCOUNT-DOWNLOAD-DETAILS.CSV");
}

// A folder whose name ends in the suffix is not itself a match, but it is searched. A name with
// anything after the suffix does not match, and neither does a name that is not valid UTF-8.
TEST(AccountCsvSearchTest, FindsDeepFilesAndSearchesFoldersNamedLikeTheSuffix) {
  testing::TempDir dir;
  const auto d = dir.path();
  const auto folder = d / "z-account-download-details.csv" / "b" / "c";
  fs::create_directories(folder);
  write_file(folder / "-Account-Download-Details.csv", "");
  write_file(d / "x-account-download-details.csv.bak", "");
  write_file(d / "y-account-download-details.csv\xff", "");
  write_file(d / "\xff-account-download-details.csv", "");  // not valid UTF-8
  EXPECT_EQ(search_account_csv(real_fs(), d), folder / "-Account-Download-Details.csv");
}

TEST(AccountCsvSearchTest, NothingFound) {
  testing::TempDir dir;
  EXPECT_EQ(search_account_csv(real_fs(), dir / "missing"), std::nullopt);
  EXPECT_EQ(search_account_csv(real_fs(), dir.path()), std::nullopt);

  write_file(dir / "a-account-download-details.csv", "");
  testing::FaultInjectingFileSystem faulty(real_fs());
  // With every listing failing with EACCES, even the file directly in the given folder is not
  // found, because a folder's own files also come from its listing.
  faulty.fail(testing::FaultInjectingFileSystem::Op::ListDir, EACCES);
  EXPECT_EQ(search_account_csv(faulty, dir.path()), std::nullopt);
}

TEST(AccountCsvSearchTest, FollowsLinksAndEndsOnCycles) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  const auto d = dir.path();
  fs::create_directories(d / "tree" / "sub");
  // Links back up the tree, to itself, and dangling: the search must end.
  fs::create_directory_symlink(d / "tree", d / "tree" / "sub" / "up");
  fs::create_directory_symlink(d / "tree" / "sub", d / "tree" / "sub" / "self");
  fs::create_symlink(d / "nowhere", d / "tree" / "dangling");
  // The tree holds only links and no CSV, so getting nullopt back shows that the search ended
  // despite the cycles and the dangling link.
  EXPECT_EQ(search_account_csv(real_fs(), d / "tree"), std::nullopt);

  // A link to a folder outside the tree is searched like a folder.
  write_file(elsewhere / "p-account-download-details.csv", "");
  fs::create_directory_symlink(elsewhere.path(), d / "tree" / "sub" / "out");
  EXPECT_EQ(search_account_csv(real_fs(), d / "tree"),
            d / "tree" / "sub" / "out" / "p-account-download-details.csv");
}

}  // namespace
}  // namespace vesk::icloudcopy
