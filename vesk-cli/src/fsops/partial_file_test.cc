/*
 * Tests temporary naming and creation. It checks the exact names partial_path builds and which
 * names the two matchers accept. It also checks that creating a file or folder puts a fresh
 * random-tagged temporary beside its final path, leaving a name someone else holds untouched and
 * unlogged.
 */
#include "fsops/partial_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/forwarding_file_system.h"
#include "testing/temp_dir.h"

namespace vesk::fsops {
namespace {

TEST(PartialFileTest, TemporaryNamesAndWhatTheyMatch) {
  // A tag is appended as given, whatever its characters; only the random matcher insists on hex
  // digits.
  EXPECT_EQ(partial_path("/d/report.pdf", "20261214-101010-abcd"), "/d/report.pdf.partial-20261214-101010-abcd");
  EXPECT_EQ(partial_path("/d/sub/", "0123abcd"), "/d/sub.partial-0123abcd");

  // A name near the limit is cut before the marker, never inside a UTF-8
  // sequence ("é" is two bytes).
  const std::string long_name = std::string(237, 'a') + "\xc3\xa9" + std::string(16, 'b');
  EXPECT_EQ(partial_path("/d/" + long_name, "0123abcd").filename().native(), std::string(237, 'a') + ".partial-0123abcd");
  const std::string fits = std::string(238, 'a');
  // 238 bytes plus the 17-byte suffix is exactly 255, within the limit, so nothing is cut.
  EXPECT_EQ(partial_path("/d/" + fits, "0123abcd").filename().native(), fits + ".partial-0123abcd");

  struct Case {
    std::string name;
    bool random;
    bool tagged;  // with the tag "job-1"
  };
  // Upper-case hex, seven digits, nothing before the marker, or the marker away from the end each
  // fail the random check. The tagged check wants the exact tag at the end, so "job-12" fails.
  for (const Case& c : {
           Case{"a.zip.partial-0123abcd", true, false},
           Case{"a.zip.partial-0123ABCD", false, false},
           Case{"a.zip.partial-0123abc", false, false},
           Case{".partial-0123abcd", false, false},
           Case{"a.partial-0123abcd.txt", false, false},
           Case{"a.bin.partial-job-1", false, true},
           Case{"a.bin.partial-job-12", false, false},
           Case{".partial-job-1", false, false},
           Case{"a.bin", false, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_random_partial_name(c.name), c.random);
    EXPECT_EQ(is_tagged_partial_name(c.name, "job-1"), c.tagged);
  }
  // An empty tag is refused even though the name ends in the marker.
  EXPECT_FALSE(is_tagged_partial_name("a.bin.partial-", ""));
}

TEST(PartialFileTest, CreatesFreshTemporariesBesideTheFinalPath) {
  testing::TempDir dir;
  platform::FileSystem& fs = platform::posix_file_system();
  auto a = create_partial_file(fs, dir / "x.bin");
  auto b = create_partial_file(fs, dir / "x.bin");
  ASSERT_TRUE(a && b);
  // Two creations for the same final path get different tags, each file having been made with
  // CreateMode::New.
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->path.parent_path(), dir.path());
  EXPECT_TRUE(is_random_partial_name(a->path.filename().native())) << a->path;
  // The trailing separator is dropped, so the folder's temporary is named after "tree".
  auto folder = create_partial_dir(fs, dir / "tree/");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  EXPECT_TRUE(folder->filename().native().starts_with("tree.partial-")) << *folder;
}

// Another's file already holds the first name tried: that name is never
// recorded (what is recorded may be removed later), and the file stays.
TEST(PartialFileTest, ANameAlreadyTakenIsNeverRecorded) {
  // Puts a file of somebody else's at the first temporary name asked about.
  class Occupying final : public testing::ForwardingFileSystem {
   public:
    using ForwardingFileSystem::ForwardingFileSystem;
    std::filesystem::path occupied;
    platform::OsResult<platform::FileInfo> stat(const std::filesystem::path& p, platform::LinkMode links) override {
      // Only the first stat of a temporary name plants the file, so the create loop's first
      // candidate is held and its next one is free.
      if (occupied.empty() && p.filename().native().find(".partial-") != std::string::npos) {
        occupied = p;
        std::ofstream(p) << "theirs";
      }
      return ForwardingFileSystem::stat(p, links);
    }
  };
  struct Log final : TemporaryLog {
    std::vector<std::filesystem::path> paths;
    platform::OsResult<void> record(std::span<const std::filesystem::path> p) override {
      paths.insert(paths.end(), p.begin(), p.end());
      return {};
    }
  };
  for (const bool folder : {false, true}) {
    testing::TempDir dir;
    Occupying fs(platform::posix_file_system());
    Log log;
    std::filesystem::path made;
    if (folder) {
      auto dir_made = create_partial_dir(fs, dir / "tree/", &log);
      ASSERT_TRUE(dir_made.has_value());
      made = *dir_made;
    } else {
      auto file_made = create_partial_file(fs, dir / "x.bin", &log);
      ASSERT_TRUE(file_made.has_value());
      made = file_made->path;
    }
    ASSERT_FALSE(fs.occupied.empty());
    // Exactly one path is logged, the one created; the occupied name never reaches the log.
    EXPECT_EQ(log.paths, std::vector<std::filesystem::path>{made});
    std::ifstream in(fs.occupied);
    // The planted file keeps its contents, so nothing removed or overwrote it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
  }
}

}  // namespace
}  // namespace vesk::fsops
