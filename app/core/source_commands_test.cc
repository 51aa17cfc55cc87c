#include "core/source_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_system.h"
#include "testing/temp_dir.h"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using vesk::testing::TempDir;
using vesk::testing::write_file;

TEST(ClipboardLines, SplitsTrimsAndDropsEmptyLines) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"/a", {"/a"}},
      {"/a\n/b", {"/a", "/b"}},
      {"/a\r\n/b\r\n", {"/a", "/b"}},
      {"/a\n\n  \n/b\n", {"/a", "/b"}},
      {"  /a b \t\n", {"/a b"}},
      // No-break space and ideographic space are Unicode white space too.
      {"\xC2\xA0/a\xE3\x80\x80", {"/a"}},
      {"\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(clipboard_lines(c.text), c.lines) << c.text;
}

TEST(ClipboardPaths, KeepsExistingFilesAndFoldersInOrder) {
  TempDir dir;
  write_file(dir / "one", "1");
  write_file(dir / "three", "3");
  fs::create_directory(dir / "folder");
  const std::string text = (dir / "one").string() + "\n" + (dir / "gone").string() + "\r\n" +
                           (dir / "folder").string() + "\n" + (dir / "three").string() + "\n";
  EXPECT_EQ(existing_clipboard_paths(platform::posix_file_system(), text),
            (std::vector<std::string>{(dir / "one").string(), (dir / "folder").string(), (dir / "three").string()}));
}

class FindCsv : public ::testing::Test {
 protected:
  std::optional<std::string> find(const std::vector<std::string>& sources) {
    return find_icloud_csv(platform::posix_file_system(), sources);
  }
  TempDir dir_;
};

TEST_F(FindCsv, FindsASubFolderCsvWhoseSuffixIsInCapitals) {
  fs::create_directories(dir_ / "a" / "deep");
  write_file(dir_ / "a" / "deep" / "X-ACCOUNT-DOWNLOAD-DETAILS.CSV", "");
  EXPECT_EQ(find({(dir_ / "a").string()}), (dir_ / "a" / "deep" / "X-ACCOUNT-DOWNLOAD-DETAILS.CSV").string());
}

TEST_F(FindCsv, SearchesSourcesInOrderAndStopsAtTheFirstFind) {
  fs::create_directories(dir_ / "first");
  fs::create_directories(dir_ / "second");
  write_file(dir_ / "second" / "b-account-download-details.csv", "");
  EXPECT_EQ(find({(dir_ / "first").string(), (dir_ / "second").string()}),
            (dir_ / "second" / "b-account-download-details.csv").string());
  write_file(dir_ / "first" / "a-account-download-details.csv", "");
  EXPECT_EQ(find({(dir_ / "first").string(), (dir_ / "second").string()}),
            (dir_ / "first" / "a-account-download-details.csv").string());
}

TEST_F(FindCsv, AnswersNoneForFilesUrlsMissingFoldersAndNoSources) {
  write_file(dir_ / "x-account-download-details.csv", "");
  EXPECT_EQ(find({}), std::nullopt);
  EXPECT_EQ(find({(dir_ / "x-account-download-details.csv").string()}), std::nullopt);
  EXPECT_EQ(find({"https://example.invalid/folder", (dir_ / "missing").string()}), std::nullopt);
}

TEST_F(FindCsv, EndsOnAFolderLinkCycle) {
  fs::create_directories(dir_ / "top" / "sub");
  fs::create_directory_symlink(dir_ / "top", dir_ / "top" / "sub" / "back");
  EXPECT_EQ(find({(dir_ / "top").string()}), std::nullopt);
  write_file(dir_ / "other-account-download-details.csv", "");
  fs::create_directory_symlink(dir_.path(), dir_ / "top" / "sub" / "up");
  EXPECT_EQ(find({(dir_ / "top").string()}), (dir_ / "top" / "sub" / "up" / "other-account-download-details.csv").string());
}

TEST_F(FindCsv, WritesANameThatIsNotUtf8Lossily) {
  fs::create_directories(dir_ / "s" / "\xff");
  write_file(dir_ / "s" / "\xff" / "q-account-download-details.csv", "");
  EXPECT_EQ(find({(dir_ / "s").string()}), (dir_ / "s").string() + "/\xEF\xBF\xBD/q-account-download-details.csv");
}

}  // namespace
}  // namespace vesk::app
