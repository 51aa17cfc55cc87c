/*
 * Tests the shared file-system helpers on the real POSIX file system in a temporary folder.
 * FaultInjectingFileSystem is used where a failure code or a free-space figure must be forced. The
 * checks pin exact warning texts, nanosecond times, the saturating free-space sum, and the
 * numbered names chosen beside existing files and links.
 */
#include "fsops/engine_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "testing/fake_terminal.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/temp_dir.h"
#include "testing/os_text.h"

namespace vesk::fsops {
namespace {

using platform::FileTimes;
using testing::FaultInjectingFileSystem;
using Op = FaultInjectingFileSystem::Op;

platform::FileSystem& real_fs() { return platform::posix_file_system(); }

using vesk::testing::os_text;

// Reads the times straight from stat, so the helpers are checked against the system rather than
// against themselves. The nanosecond fields are narrowed to std::int32_t to build FileTimes.
FileTimes times_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return FileTimes{{st.st_atim.tv_sec, static_cast<std::int32_t>(st.st_atim.tv_nsec)},
                   {st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)}};
}

// Both times carry non-zero nanoseconds, so anything rounded to whole seconds fails the equality
// checks.
const FileTimes kOldTimes{{1'000'000'007, 123'456'789}, {1'100'000'003, 987'654'321}};

TEST(FileTimesTest, OpenFileTimesRestoredToTheNanosecond) {
  testing::TempDir dir;
  const auto p = dir / "f";
  auto f = real_fs().open_write(p, platform::CreateMode::Truncate);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(set_file_times(**f, kOldTimes), std::nullopt);
  EXPECT_EQ(times_of(p), kOldTimes);

  FaultInjectingFileSystem faulty(real_fs());
  auto g = faulty.open_write(dir / "g", platform::CreateMode::Truncate);
  ASSERT_TRUE(g.has_value());
  // EPERM is injected into the set-times operation after g is opened, and it comes back as the
  // prefixed warning.
  faulty.fail(Op::FileSetTimes, EPERM);
  EXPECT_EQ(set_file_times(**g, kOldTimes), "file times set: " + os_text(EPERM));
}

TEST(FileTimesTest, ByPathWorksOnFilesAndFolders) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "x");
  std::filesystem::create_directory(dir / "d");
  // The same by-path call covers a regular file and a folder, since no open file is needed.
  for (const char* name : {"f", "d"}) {
    EXPECT_EQ(set_file_times_by_path(real_fs(), dir / name, kOldTimes), std::nullopt) << name;
    EXPECT_EQ(times_of(dir / name), kOldTimes) << name;
  }
  EXPECT_EQ(set_file_times_by_path(real_fs(), dir / "missing", kOldTimes), "file times set: " + os_text(ENOENT));
}

TEST(FileTimesTest, CopyTimesByPath) {
  testing::TempDir dir;
  testing::write_file(dir / "src", "x");
  testing::write_file(dir / "dst", "x");
  ASSERT_EQ(set_file_times_by_path(real_fs(), dir / "src", kOldTimes), std::nullopt);
  // Through a link the times are those of the file it leads to.
  std::filesystem::create_symlink(dir / "src", dir / "link");
  EXPECT_EQ(copy_times_by_path(real_fs(), dir / "link", dir / "dst"), std::nullopt);
  EXPECT_EQ(times_of(dir / "dst"), kOldTimes);

  // A missing source gives the system's text alone, with no prefix.
  EXPECT_EQ(copy_times_by_path(real_fs(), dir / "missing", dir / "dst"), os_text(ENOENT));
  // Here the source exists but the destination does not, so the failure comes from the setting
  // step and carries the prefix.
  EXPECT_EQ(copy_times_by_path(real_fs(), dir / "src", dir / "missing"), "file times set: " + os_text(ENOENT));
}

TEST(SameVolumeTest, ComparesTheVolumesOfBothPaths) {
  testing::TempDir dir;
  testing::write_file(dir / "a", "x");
  std::filesystem::create_directory(dir / "sub");
  EXPECT_TRUE(same_volume(real_fs(), dir / "a", dir / "sub"));
  // A path through ".." reaches the same file and so the same device.
  EXPECT_TRUE(same_volume(real_fs(), dir / "a", dir / "sub" / ".." / "a"));
  EXPECT_FALSE(same_volume(real_fs(), dir / "a", dir / "missing"));
  // Two missing paths are not the same volume, although both lookups fail alike.
  EXPECT_FALSE(same_volume(real_fs(), dir / "missing", dir / "missing"));
}

TEST(SameVolumeTest, DifferentVolumes) {
  testing::TempDir dir;
  struct stat a, b;
  // The test needs a second device. It skips when /dev/shm is absent or shares the temp folder's
  // device.
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "/dev/shm is missing or on the same volume as the temp folder";
  }
  EXPECT_FALSE(same_volume(real_fs(), dir.path(), "/dev/shm"));
  EXPECT_EQ(volume_id(real_fs(), "/dev/shm"), static_cast<std::uint64_t>(b.st_dev));
}

TEST(CheckFreeSpaceTest, ComparesWithTheMargin) {
  testing::TempDir dir;
  auto free = real_fs().free_space(dir.path());
  ASSERT_TRUE(free.has_value());
  ASSERT_GT(*free, kFreeSpaceMargin);
  // With nothing required, only the 1,048,576-byte margin is asked for, and the ASSERT above
  // ensures that much is free.
  EXPECT_TRUE(check_free_space(real_fs(), 0, dir.path()).has_value());

  // Far more than any disk: the error names the need with the margin.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  auto r = check_free_space(real_fs(), huge, dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::InsufficientSpace);
  EXPECT_EQ(r.error().detail(), dir.path().native());
  // 1 << 62 plus the margin does not overflow, so the reported need is the plain sum.
  EXPECT_EQ(r.error().required(), huge + kFreeSpaceMargin);
  EXPECT_GT(r.error().available(), 0u);

  // A need near the top of the range does not wrap round to a small one.
  auto top = check_free_space(real_fs(), UINT64_MAX - 10, dir.path());
  ASSERT_FALSE(top.has_value());
  // UINT64_MAX - 10 plus 1,048,576 would pass the top of the range, so the sum stops at
  // UINT64_MAX.
  EXPECT_EQ(top.error().required(), UINT64_MAX);

  // The margin is asked for even when nothing is required.
  FaultInjectingFileSystem faulty(real_fs());
  faulty.set_free_space(kFreeSpaceMargin);
  // The comparison is available < needed, so exactly the margin free still passes.
  EXPECT_TRUE(check_free_space(faulty, 0, dir.path()).has_value());
  faulty.set_free_space(kFreeSpaceMargin - 1);
  EXPECT_EQ(check_free_space(faulty, 0, dir.path()).error(),
            EngineError::insufficient_space(dir.path().native(), kFreeSpaceMargin, kFreeSpaceMargin - 1));
  faulty.set_free_space(kFreeSpaceMargin + 99);
  // With margin + 99 bytes free, a need of 99 totals exactly the free space and passes, while 100
  // is one byte more and fails.
  EXPECT_TRUE(check_free_space(faulty, 99, dir.path()).has_value());
  EXPECT_FALSE(check_free_space(faulty, 100, dir.path()).has_value());

  faulty.fail(Op::FreeSpace, ENOENT);
  EXPECT_EQ(check_free_space(faulty, 0, dir.path()).error(), EngineError::directory_not_found(os_text(ENOENT)));
  auto missing = check_free_space(real_fs(), 0, dir / "missing");
  // A destination that does not exist, with no `existing` folder given, cannot be measured and
  // gives DirectoryNotFound.
  EXPECT_EQ(missing.error(), EngineError::directory_not_found(os_text(ENOENT)));
}

TEST(KeepBothPathTest, NamesBesideTheOriginal) {
  testing::TempDir dir;
  const auto d = dir.path();
  testing::write_file(d / "a.txt", "x");
  testing::write_file(d / "a (1).txt", "x");
  // A link takes its name whether it leads anywhere or not.
  std::filesystem::create_symlink(d / "nowhere", d / "b (1)");
  struct Case {
    std::filesystem::path in;
    std::filesystem::path out;
  } cases[] = {
      {d / "a.txt", d / "a (2).txt"},
      {d / "readme", d / "readme (1)"},
      {d / "archive.tar.gz", d / "archive.tar (1).gz"},
      {d / ".profile", d / ".profile (1)"},
      {d / "b", d / "b (2)"},
      {d / "name\xff.bin", d / "name\xff (1).bin"},
      {"plain.txt", std::filesystem::path(".") / "plain (1).txt"},
  };
  // "a (1).txt" is already on disk, so a.txt gets (2), and the dangling link "b (1)" pushes b to
  // (2). The 0xff byte passes through unchanged, and a bare name comes back under ".".
  for (const Case& c : cases) EXPECT_EQ(keep_both_path(real_fs(), c.in), c.out) << c.in;
}

TEST(FinishMoveTest, DeletesOnlyAVerifiedMoveSource) {
  testing::TempDir dir;
  const auto src = dir / "src";
  testing::write_file(src, "x");
  // Each pair has at least one flag false, so the source must survive with no error.
  for (auto [moving, verified] : {std::pair{false, true}, {true, false}, {false, false}}) {
    const MoveOutcome out = finish_move(real_fs(), moving, src, verified);
    EXPECT_FALSE(out.moved);
    EXPECT_EQ(out.move_error, std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(src));
  }

  FaultInjectingFileSystem faulty(real_fs());
  faulty.fail(Op::RemoveFile, EACCES);
  // A failed removal keeps the source and reports the system's text with no prefix.
  const MoveOutcome denied = finish_move(faulty, true, src, true);
  EXPECT_FALSE(denied.moved);
  EXPECT_EQ(denied.move_error, os_text(EACCES));
  EXPECT_TRUE(std::filesystem::exists(src));

  const MoveOutcome moved = finish_move(real_fs(), true, src, true);
  EXPECT_TRUE(moved.moved);
  EXPECT_EQ(moved.move_error, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(src));
}

TEST(FinishFileBarTest, RemovesTheBarsLine) {
  testing::FakeTerminal terminal(true);
  console::ConsoleBars bars(terminal, console::BarsDrawing::Auto, system_clock());
  auto style = console::BarStyle::from_template("  {wide_msg} [{bar:10}]", "=>-");
  ASSERT_TRUE(style.has_value());
  const console::ConsoleBar bar = bars.add(*style, 100, "big.bin");
  ASSERT_NE(terminal.err().find("big.bin"), std::string::npos);
  const std::size_t before = terminal.err().size();
  finish_file_bar(bar);
  // Erased, not printed again.
  EXPECT_EQ(terminal.err().substr(before), "\r\x1b[J");
  // Finishing a default-constructed bar is also exercised and is expected not to fail.
  finish_file_bar(console::ConsoleBar());
}

}  // namespace
}  // namespace vesk::fsops
