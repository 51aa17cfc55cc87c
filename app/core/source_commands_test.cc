/*
 * Checks the clipboard filter and the account CSV search against real temporary folders. The
 * filter must keep existing entries byte for byte and in order, and must refuse inexact names
 * after the shell's refusals. The search must take sources in order, descend into sub folders, end
 * on link cycles and write names lossily.
 */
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

// Names with a line feed or a space at either end once pasted their
// neighbours: `new\nline.txt` pasted `new`, a folder `dirnl\n` holding `etc`
// pasted `/etc`, and `trail ` pasted `trail`. Every entry is kept byte for
// byte; only those the file system does not know are left out.
TEST(ClipboardPaths, KeepsEveryByteOfExistingFilesAndFoldersInOrder) {
  TempDir dir;
  // Each odd name has plain neighbours (new, line.txt, trail, lead), so an entry that was split at
  // its line feed or trimmed of a space would still find a file and show up as a wrong path.
  for (const char* name : {"one", "new\nline.txt", "new", "line.txt", "trail ", "trail", " lead", "lead"}) {
    write_file(dir / name, "x");
  }
  fs::create_directory(dir / "folder");
  fs::create_directory(dir / "dirnl\n");
  write_file(dir / "dirnl\n" / "etc", "x");
  // Of the nine entries, gone does not exist, the empty one is skipped, and the last one (the
  // folder name with a carriage return added) names nothing, so the other six must come back in
  // this order.
  const std::vector<std::string> entries = {
      (dir / "one").string(),   (dir / "gone").string(),     "",
      (dir / "folder").string(), (dir / "new\nline.txt").string(), (dir / "trail ").string(),
      (dir / " lead").string(), (dir / "dirnl\n" / "etc").string(), (dir / "dirnl\n").string() + "\r",
  };
  EXPECT_EQ(existing_clipboard_paths(platform::posix_file_system(), ClipboardFiles{entries, {}}),
            (ClipboardFiles{{(dir / "one").string(), (dir / "folder").string(), (dir / "new\nline.txt").string(),
                             (dir / "trail ").string(), (dir / " lead").string(), (dir / "dirnl\n" / "etc").string()},
                            {}}));
}

// A name the answer cannot carry exactly is refused by name, whether the
// file exists or not, instead of a lossy name (another file) being added;
// the other entries are added all the same, and the shell's own refusals
// come first.
TEST(ClipboardPaths, RefusesAnEntryThatCannotBePassedOnExactly) {
  TempDir dir;
  write_file(dir / "ok", "x");
  write_file(dir / "bad-\xff", "x");
  // This file holds the name that the lossy form of bad-\xff gives, so an invalid name passed on
  // lossily would be added as this file.
  write_file(dir / "bad-\xEF\xBF\xBD", "the file the lossy name would name");
  // The part before the NUL names the existing file ok, so a path cut at the NUL would pass the
  // stat.
  const std::string nul_entry = (dir / "ok").string() + std::string(1, '\0') + ".evil";
  const std::pair<std::string, std::string> rows[] = {
      {(dir / "bad-\xff").string(),
       "the clipboard entry \"" + (dir / "bad-\xEF\xBF\xBD").string() +
           "\" cannot be added: its name is not valid UTF-8, so it cannot be passed on exactly"},
      {(dir / "gone-\xfe").string(),
       "the clipboard entry \"" + (dir / "gone-\xEF\xBF\xBD").string() +
           "\" cannot be added: its name is not valid UTF-8, so it cannot be passed on exactly"},
      {nul_entry, "the clipboard entry \"" + nul_entry + "\" cannot be added: its name holds a NUL character"},
  };
  for (const auto& [entry, error] : rows) {
    // Each row sits between two good entries, the second being the lossy-name file, which is
    // expected exactly once; the row's refusal must follow the shell's.
    const ClipboardFiles read{{(dir / "ok").string(), entry, (dir / "bad-\xEF\xBF\xBD").string()}, {"from the shell"}};
    EXPECT_EQ(existing_clipboard_paths(platform::posix_file_system(), read),
              (ClipboardFiles{{(dir / "ok").string(), (dir / "bad-\xEF\xBF\xBD").string()}, {"from the shell", error}}))
        << entry;
  }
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
  // At first only the second source holds a CSV; once the first holds one too, the first wins.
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
  // A source that is itself the CSV file yields none, because only folders are searched.
  EXPECT_EQ(find({(dir_ / "x-account-download-details.csv").string()}), std::nullopt);
  EXPECT_EQ(find({"https://example.invalid/folder", (dir_ / "missing").string()}), std::nullopt);
}

TEST_F(FindCsv, EndsOnAFolderLinkCycle) {
  fs::create_directories(dir_ / "top" / "sub");
  // back points at top from inside it, which is a cycle the search must leave with none.
  fs::create_directory_symlink(dir_ / "top", dir_ / "top" / "sub" / "back");
  EXPECT_EQ(find({(dir_ / "top").string()}), std::nullopt);
  write_file(dir_ / "other-account-download-details.csv", "");
  fs::create_directory_symlink(dir_.path(), dir_ / "top" / "sub" / "up");
  // Through up the search reaches the temporary folder that holds the CSV, and it reports the CSV
  // by the linked path it walked.
  EXPECT_EQ(find({(dir_ / "top").string()}), (dir_ / "top" / "sub" / "up" / "other-account-download-details.csv").string());
}

TEST_F(FindCsv, WritesANameThatIsNotUtf8Lossily) {
  fs::create_directories(dir_ / "s" / "\xff");
  write_file(dir_ / "s" / "\xff" / "q-account-download-details.csv", "");
  // The invalid folder name comes back in lossy_utf8's form, not byte for byte.
  EXPECT_EQ(find({(dir_ / "s").string()}), (dir_ / "s").string() + "/\xEF\xBF\xBD/q-account-download-details.csv");
}

}  // namespace
}  // namespace vesk::app
