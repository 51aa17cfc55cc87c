/*
 * Tests posix_copy_file and the FileSystem sync and volume calls against real files on the
 * machine. Each CopyMethod in turn must copy every byte and the permission bits, and a stop must
 * leave no destination. The failure tests check that each error comes back with the right errno
 * and that nothing is left at the destination name: a drive too small, a missing source or folder,
 * a name already taken, and a FIFO. Tests that need a small tmpfs, or bindfs and /dev/fuse, skip
 * themselves where the machine cannot provide them.
 */
#include "platform/posix_copy_file.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "testing/child_process.h"
#include "testing/small_tmpfs.h"
#include "testing/temp_dir.h"

namespace vesk::platform {
namespace {

// Bytes that depend on their position, so a chunk written at the wrong offset shows up; for
// example i = 2 gives 262 & 0xff = 6. The i / 4099 term shifts the values every 4099 bytes, so the
// pattern does not simply repeat every 256 bytes.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

// The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type
// bits. EXPECT rather than ASSERT records a failed stat but still returns.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class PosixCopyFileTest : public ::testing::TestWithParam<CopyMethod> {};

TEST_P(PosixCopyFileTest, CopiesEveryByteAndThePermissionBits) {
  testing::TempDir dir;
  const auto from = dir / "from";
  const auto to = dir / "to";
  // 9 MiB plus 5 bytes, which is 9437189 bytes; the extra 5 bytes leave a short tail after the
  // last whole MiB.
  const std::string data = pattern((9u << 20) + 5);  // two chunks
  testing::write_file(from, data);
  ASSERT_EQ(::chmod(from.c_str(), 04751), 0);
  int asked = 0;
  auto copied = posix_copy_file(from, to, [&] {
    ++asked;
    return false;
  }, CopySync::Data, GetParam());
  ASSERT_TRUE(copied.has_value()) << copied.error().text();
  EXPECT_EQ(copied->end, CopyEnd::Done);
  EXPECT_FALSE(copied->mode_refused.has_value());
  EXPECT_TRUE(testing::read_file(to) == data);
  // The source was set to 04751 but the copy is expected at 0751: the permission bits arrive
  // without the setuid bit.
  EXPECT_EQ(mode_of(to), 0751u);
  // The stop callback is polled more than once over a copy of this size, not only at the start.
  EXPECT_GE(asked, 2);
}

TEST_P(PosixCopyFileTest, AStopRemovesTheDestination) {
  testing::TempDir dir;
  testing::write_file(dir / "from", pattern(12u << 20));
  // A stop that answers true from the first poll must still end as Stopped rather than as an
  // error, and the partly written file must be gone.
  auto copied = posix_copy_file(dir / "from", dir / "to", [] { return true; }, CopySync::No, GetParam());
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->end, CopyEnd::Stopped);
  EXPECT_FALSE(std::filesystem::exists(dir / "to"));
}

INSTANTIATE_TEST_SUITE_P(Methods, PosixCopyFileTest,
                         ::testing::Values(CopyMethod::CopyFileRange, CopyMethod::Sendfile, CopyMethod::ReadWrite));

TEST(PosixCopyFileFailureTest, AFullDriveFailsWithNoSpaceAndLeavesNothing) {
  // A 256 KiB tmpfs cannot hold the 1 MiB source, so the copy has to fail midway with ENOSPC and
  // remove what it wrote.
  testing::SmallTmpfs small(256 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "no small tmpfs: " << small.why_not();
  testing::TempDir dir;
  testing::write_file(dir / "from", pattern(1u << 20));
  auto copied = posix_copy_file(dir / "from", small.path() / "to", {}, CopySync::No);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().code, ENOSPC);
  EXPECT_FALSE(std::filesystem::exists(small.path() / "to"));
}

// A drive that cannot hold permission bits keeps the copy, and says it
// refused them: here a FUSE mount (bindfs) that refuses every change of
// permission bits with EPERM, as a FAT file system through a FUSE driver
// refuses them with ENOSYS.
TEST(PosixCopyFileFailureTest, PermissionBitsTheDriveRefusesKeepTheCopy) {
  const std::filesystem::path bindfs = "/usr/bin/bindfs";
  if (!std::filesystem::exists(bindfs) || !std::filesystem::exists("/dev/fuse")) {
    GTEST_SKIP() << "needs bindfs and /dev/fuse to mount a drive that refuses permission bits";
  }
  testing::TempDir dir;
  const auto backing = dir / "backing";
  const auto mount = dir / "mnt";
  std::filesystem::create_directories(backing);
  std::filesystem::create_directories(mount);
  // bindfs returns once the mount is live, leaving its daemon behind.
  const pid_t pid = testing::spawn({bindfs.string(), "--chmod-deny", backing.string(), mount.string()});
  ASSERT_GT(pid, 0);
  // An empty status means the 30 second wait ran out; the check below also skips on that case,
  // because an empty optional compares unequal to 0.
  const auto status = testing::wait_for(pid, std::chrono::seconds(30));
  if (!status) testing::kill_and_reap(pid);
  if (status != 0) GTEST_SKIP() << "bindfs could not mount " << mount;
  // Unmounts when the test leaves its scope, even after a failed ASSERT. A lazy detach is tried if
  // the plain unmount fails, for example while the daemon still holds the mount busy.
  struct Unmount {
    std::filesystem::path path;
    ~Unmount() {
      if (::umount2(path.c_str(), 0) != 0) (void)::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{mount};

  const std::string data = pattern(100'000);
  testing::write_file(dir / "from", data);
  ASSERT_EQ(::chmod((dir / "from").c_str(), 0640), 0);
  // Both sync modes are run, so the refused chmod is reported either way. The earlier copy is
  // removed first because a copy onto an existing name fails with EEXIST.
  for (const CopySync sync : {CopySync::No, CopySync::Data}) {
    std::filesystem::remove(mount / "to");
    auto copied = posix_copy_file(dir / "from", mount / "to", {}, sync);
    ASSERT_TRUE(copied.has_value()) << copied.error().text();
    EXPECT_EQ(copied->end, CopyEnd::Done);
    ASSERT_TRUE(copied->mode_refused.has_value());
    EXPECT_EQ(copied->mode_refused->code, EPERM);
    EXPECT_TRUE(testing::read_file(mount / "to") == data);
  }
}

TEST(PosixCopyFileFailureTest, MissingSourceOrFolderFails) {
  testing::TempDir dir;
  testing::write_file(dir / "from", "abc");
  // A missing source and a missing destination folder both surface as ENOENT, and neither leaves a
  // file behind.
  EXPECT_EQ(posix_copy_file(dir / "nope", dir / "to", {}, CopySync::No).error().code, ENOENT);
  EXPECT_EQ(posix_copy_file(dir / "from", dir / "no-folder" / "to", {}, CopySync::No).error().code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir / "to"));
}

// The copy is always a new file: a file at its name (here with a second
// name elsewhere) is neither emptied nor written, through a path or a held
// folder, and is not removed as a failed copy's would be.
TEST(PosixCopyFileFailureTest, AFileAtTheNameIsNeverWrittenThrough) {
  testing::TempDir dir;
  testing::write_file(dir / "from", "new bytes");
  testing::write_file(dir / "to", "kept");
  // A second hard link shares the inode, so a copy that truncated or wrote through "to" would also
  // change "other-name".
  ASSERT_EQ(::link((dir / "to").c_str(), (dir / "other-name").c_str()), 0);
  auto folder = posix_file_system().open_folder(dir.path());
  ASSERT_TRUE(folder.has_value());
  auto by_path = posix_copy_file(dir / "from", dir / "to", {}, CopySync::No);
  auto held = (*folder)->copy_file_beneath(dir / "from", "to", {}, CopySync::No);
  ASSERT_FALSE(by_path.has_value() || held.has_value());
  EXPECT_EQ(by_path.error().code, EEXIST);
  EXPECT_EQ(held.error().code, EEXIST);
  EXPECT_EQ(testing::read_file(dir / "to"), "kept");
  EXPECT_EQ(testing::read_file(dir / "other-name"), "kept");
}

// Opening a FIFO for reading waits for a writer; none ever comes, so a
// blocking open would hang the test instead of failing it.
TEST(PosixCopyFileFailureTest, AFifoIsRefusedWithoutBlocking) {
  testing::TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO is refused as EINVAL rather than blocking on open, and open_source and
  // open_unbuffered refuse it the same way.
  EXPECT_EQ(posix_copy_file(fifo, dir / "to", {}, CopySync::No).error().code, EINVAL);
  EXPECT_FALSE(std::filesystem::exists(dir / "to"));
  EXPECT_EQ(posix_file_system().open_source(fifo).error().code, EINVAL);
  EXPECT_EQ(posix_file_system().open_unbuffered(fifo).error().code, EINVAL);
}

TEST(PosixSyncPathTest, SyncsFilesAndFolders) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "abc");
  EXPECT_TRUE(posix_file_system().sync_path(dir / "f").has_value());
  EXPECT_TRUE(posix_file_system().sync_path(dir.path()).has_value());
  // Both a file and a folder can be synced; a missing path gives ENOENT for both sync_path and
  // sync_volume.
  EXPECT_EQ(posix_file_system().sync_path(dir / "nope").error().code, ENOENT);
  EXPECT_TRUE(posix_file_system().sync_volume(dir / "f").has_value());
  EXPECT_EQ(posix_file_system().sync_volume(dir / "nope").error().code, ENOENT);
}

TEST(PosixVolumeTest, AVolumeIsHeldByItsDeviceAndSyncsWholeOnALocalFileSystem) {
  testing::SmallTmpfs small(256 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "no small tmpfs: " << small.why_not();
  auto volume = posix_file_system().open_volume(small.path());
  ASSERT_TRUE(volume.has_value()) << volume.error().text();
  // The volume is keyed by the same device number that stat reports for the mount point, and a
  // local tmpfs is synced whole.
  EXPECT_EQ((*volume)->device(), posix_file_system().stat(small.path(), LinkMode::Follow)->device);
  EXPECT_EQ((*volume)->reach(), VolumeReach::Whole);
  EXPECT_TRUE((*volume)->sync().has_value());
  EXPECT_TRUE((*volume)->flush().has_value());
  EXPECT_EQ(posix_file_system().open_volume(small.path() / "nope").error().code, ENOENT);
}

}  // namespace
}  // namespace vesk::platform
