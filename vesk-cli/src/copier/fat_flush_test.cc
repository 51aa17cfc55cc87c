// A FAT32 drive's volume sync sends the drive no cache flush: a run that
// claims a file there must have flushed the drive's device first. Runs on a
// loop-mounted FAT32 image, whose device counts the flushes it receives;
// needs the kernel's vfat driver, mkfs.vfat, loop devices and root, and
// skips, saying which is missing, without them.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "copier/copy_job_driver.h"
#include "copier/copy_run_fixture.h"
#include "testing/child_process.h"
#include "testing/forwarding_file_system.h"

namespace vesk::copier {
namespace {

bool kernel_has_vfat() {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with("\tvfat")) return true;
  }
  return false;
}

std::optional<stdfs::path> find_mkfs() {
  for (const char* p : {"/usr/sbin/mkfs.vfat", "/sbin/mkfs.vfat", "/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"}) {
    if (::access(p, X_OK) == 0) return stdfs::path(p);
  }
  return std::nullopt;
}

// A FAT32 image of its own, mounted through a loop device for the object's
// life; why_not() says what kept it from being mounted.
class LoopFat {
 public:
  explicit LoopFat(const stdfs::path& dir) : image_(dir / "fat32.img"), mount_(dir / "fat") {
    if (!kernel_has_vfat()) {
      why_not_ = "the kernel has no vfat driver (/proc/filesystems)";
      return;
    }
    if (::geteuid() != 0) {
      why_not_ = "mounting a loop device needs root";
      return;
    }
    const auto mkfs = find_mkfs();
    if (!mkfs) {
      why_not_ = "mkfs.vfat is not installed (dosfstools)";
      return;
    }
    // One sector a cluster: enough clusters for FAT32 in 64 MiB.
    std::ofstream(image_).close();
    stdfs::resize_file(image_, 64u << 20);
    const pid_t pid = vesk::testing::spawn({mkfs->string(), "-F", "32", "-s", "1", image_.string()});
    const auto status = pid > 0 ? vesk::testing::wait_for(pid, std::chrono::seconds(60)) : std::nullopt;
    if (!status || *status != 0) {
      if (pid > 0 && !status) vesk::testing::kill_and_reap(pid);
      why_not_ = "mkfs.vfat could not make the image";
      return;
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int n = control >= 0 ? ::ioctl(control, LOOP_CTL_GET_FREE) : -1;
    if (control >= 0) ::close(control);
    if (n < 0) {
      why_not_ = "no free loop device (/dev/loop-control)";
      return;
    }
    name_ = "loop" + std::to_string(n);
    loop_ = ::open(("/dev/" + name_).c_str(), O_RDWR | O_CLOEXEC);
    const int image = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
    const bool attached = loop_ >= 0 && image >= 0 && ::ioctl(loop_, LOOP_SET_FD, image) == 0;
    if (image >= 0) ::close(image);
    if (!attached) {
      why_not_ = "/dev/" + name_ + " could not be attached to the image";
      return;
    }
    stdfs::create_directories(mount_);
    // quiet: permission bits FAT cannot hold are not what this test is about.
    if (::mount(("/dev/" + name_).c_str(), mount_.c_str(), "vfat", 0, "quiet") != 0) {
      why_not_ = "the image could not be mounted";
      return;
    }
    mounted_ = true;
    if (!flushes()) why_not_ = "/sys/block/" + name_ + "/stat counts no flushes (a kernel before 5.5)";
  }
  ~LoopFat() {
    if (mounted_) ::umount2(mount_.c_str(), 0);
    if (loop_ >= 0) {
      ::ioctl(loop_, LOOP_CLR_FD, 0);
      ::close(loop_);
    }
  }
  LoopFat(const LoopFat&) = delete;
  LoopFat& operator=(const LoopFat&) = delete;

  const std::optional<std::string>& why_not() const { return why_not_; }
  const stdfs::path& path() const { return mount_; }

  // The flush requests the loop device has completed (field 16 of its stat).
  std::optional<std::uint64_t> flushes() const {
    std::ifstream in("/sys/block/" + name_ + "/stat");
    std::vector<std::uint64_t> fields;
    for (std::uint64_t v = 0; in >> v;) fields.push_back(v);
    if (fields.size() < 16) return std::nullopt;
    return fields[15];
  }

 private:
  stdfs::path image_;
  stdfs::path mount_;
  std::string name_;
  int loop_ = -1;
  bool mounted_ = false;
  std::optional<std::string> why_not_;
};

// The real file system, noting the device's flush count whenever the job's
// journal receives a verified result.
class ClaimWatch final : public vesk::testing::ForwardingFileSystem {
 public:
  ClaimWatch(const LoopFat& fat, stdfs::path jobs)
      : ForwardingFileSystem(platform::posix_file_system()), fat_(fat), jobs_(std::move(jobs)) {}

  platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write(const stdfs::path& p,
                                                                         platform::CreateMode mode) override {
    VESK_ASSIGN_OR_RETURN(auto file, ForwardingFileSystem::open_write(p, mode));
    if (!lies_at_or_below(p, jobs_)) return file;
    return std::unique_ptr<platform::WritableFile>(new Journal(*this, std::move(file)));
  }

  std::vector<std::uint64_t> flushes_at_claims() const {
    std::lock_guard lock(mu_);
    return flushes_at_claims_;
  }

 private:
  class Journal final : public vesk::testing::ForwardingWritableFile {
   public:
    Journal(ClaimWatch& watch, std::unique_ptr<platform::WritableFile> base)
        : ForwardingWritableFile(std::move(base)), watch_(watch) {}
    platform::OsResult<void> write_all(std::span<const std::byte> data) override {
      const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
      if (text.find("\"verified\":true") != std::string_view::npos) {
        std::lock_guard lock(watch_.mu_);
        watch_.flushes_at_claims_.push_back(watch_.fat_.flushes().value_or(0));
      }
      return ForwardingWritableFile::write_all(data);
    }

   private:
    ClaimWatch& watch_;
  };

  const LoopFat& fat_;
  stdfs::path jobs_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> flushes_at_claims_;
};

TEST(FatFlushTest, TheDriveIsFlushedBeforeAnyFileOnItIsClaimed) {
  RunFixture fx;
  LoopFat fat(fx.tmp.path());
  if (fat.why_not()) GTEST_SKIP() << "no FAT32 drive to copy onto: " << *fat.why_not();
  const Tree tree{{"a.txt", "alpha evidence"}, {"sub/b.txt", std::string(70000, 'b')}};
  write_tree(fx.src / "case", tree);
  ClaimWatch watch(fat, fx.jobs());
  const CopyServices services{watch, fx.terminal, console::BarsDrawing::Off};

  auto in = fx.input({fx.src / "case"});
  in.destination = fat.path() / "dst";
  JobSpec spec;
  spec.sources.push_back(JobSource{(fx.src / "case").string(), {}, {}});
  spec.destination = in.destination.string();
  auto journal = job::create_job(watch, fx.jobs(), spec);
  ASSERT_TRUE(journal.has_value());
  job::begin_session(*journal);
  in.journal = &*journal;
  ::sync();
  const std::uint64_t before = fat.flushes().value_or(0);
  auto run = copy_job_driver(services, in);
  ASSERT_TRUE(run.has_value()) << engine_error_text(run.error());
  EXPECT_EQ(run->outcome, CopyOutcome::completed());
  EXPECT_EQ(read_tree(fat.path() / "dst" / "case"), tree);

  const auto claims = watch.flushes_at_claims();
  EXPECT_FALSE(claims.empty()) << "the journal received no verified result";
  for (const std::uint64_t at : claims) {
    EXPECT_GT(at, before) << "a file on the FAT32 drive was claimed before the drive received a cache flush";
  }
}

}  // namespace
}  // namespace vesk::copier
