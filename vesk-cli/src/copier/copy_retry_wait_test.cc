// Final failures with a diagnosed cause. Each sits once in the full 5 s wait
// before its retry, in simulated time: the clock jumps to the end of each
// wait, and the time it moved shows how long the file waited.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "copier/copy_retry.h"
#include "copier/copy_test_fixture.h"
#include "copier/outcome_line.h"
#include "hasher/hash_test_util.h"
#include "testing/fake_clock.h"
#include "testing/small_tmpfs.h"
#include "testing/os_text.h"

namespace vesk::copier {
namespace {

using vesk::testing::write_file;

using vesk::testing::os_text;

platform::FileSystem& posix() { return platform::posix_file_system(); }

// A fixture whose clock passes every wait at once.
struct WaitFixture : CopyFixture {
  vesk::testing::FakeClock fake;
  // begin reads the fake clock and so relies on fake being declared before it, since members are
  // built in declaration order.
  std::chrono::steady_clock::time_point begin = fake.monotonic_now();
  WaitFixture() {
    // With OnWait, every wait the copy makes moves the clock forward at once, so waited() gives
    // the simulated time the file spent waiting.
    fake.set_advance(vesk::testing::FakeClock::Advance::OnWait);
    clock = &fake;
  }
  std::chrono::steady_clock::duration waited() { return fake.monotonic_now() - begin; }
};

// Checks one full wait, an interruption text made of the cause followed by the source and its
// failure message in brackets, and a status line giving the reason.
void expect_interrupted(WaitFixture& fx, const FileCopyResult& r, const std::string& cause) {
  EXPECT_EQ(fx.waited(), kRetryWait);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(fx.interruption.text(),
            cause + " (while copying " + path_display(r.source_path) + ": " + *r.error + ")");
  EXPECT_EQ(outcome_status_line(file_name_text(r.source_path), r),
            "Failed: " + file_name_text(r.source_path) + ": " + *r.error);
}

TEST(DiagnosedFailureTest, ALostSourceInterruptsTheRunAndTheFirstCauseStays) {
  WaitFixture fx;
  fx.progress.total_files = 2;
  // The source root never exists, so preparing fails with ENOENT and the file's size stays 0.
  const auto root = fx.tmp / "gone";
  FileToCopy file{.source = root / "a.txt", .source_root = root, .dest_folder = fx.dst_dir};
  auto r = copy_file_with_retry(fx.context(posix()), file, 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, "Could not prepare the copy: Failed to read file: " + os_text(ENOENT));
  EXPECT_EQ(r->file_size, 0u);
  EXPECT_EQ(r->dest_path, fx.dst_dir / "a.txt");
  const std::string first = fx.interruption.text().value_or("");
  EXPECT_EQ(first, "The source is no longer reachable: " + path_display(root) + " (while copying " +
                       path_display(file.source) + ": " + *r->error + ")");
  EXPECT_EQ(fx.waited(), kRetryWait);

  FileToCopy second{.source = root / "b.txt", .source_root = root, .dest_folder = fx.dst_dir};
  // The run is already interrupted, so the second file fails with no retry and no wait, and the
  // first cause stays.
  auto r2 = copy_file_with_retry(fx.context(posix()), second, 10);  // no retry, so no wait
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(fx.waited(), kRetryWait);
  EXPECT_TRUE(r2->error.has_value());
  EXPECT_EQ(fx.interruption.text(), first);
  EXPECT_EQ(outcome_status_line("b.txt", *r2), "Failed: b.txt: " + *r2->error);
}

TEST(DiagnosedFailureTest, ALostDestinationFolderInterruptsTheRun) {
  WaitFixture fx;
  write_file(fx.src_dir / "a.txt", "x");
  const auto lost = fx.tmp / "unplugged";
  FileToCopy file{.source = fx.src_dir / "a.txt", .source_root = fx.src_dir, .dest_folder = lost};
  auto r = copy_file_with_retry(fx.context(posix()), file, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, "Could not write the destination file while copying: " + os_text(ENOENT));
  expect_interrupted(fx, *r, "The destination is no longer reachable: " + path_display(lost));
}

TEST(DiagnosedFailureTest, AFullDriveInterruptsTheRunAndThePartialFileGoes) {
  // A 512 KiB tmpfs cannot hold the 2'000'000-byte file; where no such mount can be made, the test
  // is skipped.
  vesk::testing::SmallTmpfs small(512 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "no small tmpfs to fill: " << small.why_not();
  WaitFixture fx;
  vesk::testing::write_random_file(fx.src_dir / "a.bin", 2'000'000, 1);
  FileToCopy file{.source = fx.src_dir / "a.bin", .source_root = fx.src_dir, .dest_folder = small.path()};
  auto r = copy_file_with_retry(fx.context(posix()), file, 4'000'000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, "Could not write the destination file while copying: " + os_text(ENOSPC));
  expect_interrupted(fx, *r, "The destination is out of space: " + path_display(small.path()));
  // The partial file on the full drive was removed, because the source is still there.
  EXPECT_FALSE(path_exists(small.path() / "a.bin"));
}

}  // namespace
}  // namespace vesk::copier
