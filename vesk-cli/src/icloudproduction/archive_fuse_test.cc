#include <gtest/gtest.h>

#include <string>

#include "icloudproduction/archive_ops.h"
#include "icloudproduction/zip_test_tools.h"
#include "testing/fuse_mount.h"
#include "testing/temp_dir.h"

namespace vesk::icloudproduction {
namespace {

namespace stdfs = std::filesystem;
using ziptest::shell_quote;

// On a real FUSE drive every extracted file, its times included, is flushed
// before the extraction is given its final name: the file system under the
// mount records what a power cut would still lose.
TEST(ArchiveFuseTest, AnExtractionOnAFuseDriveLeavesNoFileUnflushed) {
  vesk::testing::FuseMount fuse;
  VESK_REQUIRE_FUSE(fuse);
  vesk::testing::TempDir dir;
  vesk::testing::write_file(dir / "b.txt", "bee");
  vesk::testing::write_file(dir / "c.txt", "sea");
  const stdfs::path script = ziptest::write_zip_script(dir.path());
  ASSERT_EQ(ziptest::run("python3 " + shell_quote(script.string()) + " zipfile " +
                         shell_quote((dir / "a.zip").string()) + " deflate a/b.txt=" +
                         shell_quote((dir / "b.txt").string()) + " a/d/c.txt=" + shell_quote((dir / "c.txt").string())),
            0);
  ASSERT_TRUE(unzip_archive(platform::posix_file_system(), dir / "a.zip", fuse.path() / "out" / "staging").has_value());
  EXPECT_EQ(vesk::testing::read_file(fuse.backing() / "out" / "staging" / "a" / "d" / "c.txt"), "sea");
  const auto record = fuse.unmount();
  ASSERT_TRUE(record.has_value());
  std::string lost;
  int files = 0;
  for (const auto& [path, entry] : record->paths) {
    if (entry.folder) continue;
    ++files;
    if (!entry.synced) lost += "  " + path + "\n";
  }
  EXPECT_EQ(files, 2);
  EXPECT_TRUE(lost.empty()) << "a power cut after the extraction could still lose:\n" << lost;
}

}  // namespace
}  // namespace vesk::icloudproduction
