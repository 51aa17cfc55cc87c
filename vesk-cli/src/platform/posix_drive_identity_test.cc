#include "platform/posix_drive_identity.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/file_system.h"
#include "testing/child_process.h"
#include "testing/loop_image.h"
#include "testing/temp_dir.h"

namespace vesk::platform {
namespace {

using vesk::testing::LoopImage;

std::string volume_of(const std::filesystem::path& folder) {
  auto opened = posix_file_system().open_folder(folder);
  EXPECT_TRUE(opened.has_value()) << folder;
  return opened ? (*opened)->drive_identity().volume : std::string();
}

// A FUSE driver of a disk is named by its file system's UUID, as udev and
// blkid read it, where udev keeps by-uuid links and where it keeps none:
// the same after a replug, another on another drive.
TEST(PosixDriveIdentityTest, AFuseDriveOfADiskIsNamedByItsFileSystemsUuid) {
  LoopImage first(LoopImage::Kind::ExfatFuse);
  if (!first.mounted()) GTEST_SKIP() << first.why_not();
  vesk::testing::TempDir tmp;
  std::string why;
  const auto status = vesk::testing::run_logged({"blkid", "-o", "value", "-s", "UUID", first.device()},
                                                tmp / "uuid", why);
  if (!status || *status != 0) GTEST_SKIP() << "blkid could not read " << first.device() << ": " << why;
  std::string uuid = vesk::testing::read_file(tmp / "uuid");
  while (!uuid.empty() && uuid.back() == '\n') uuid.pop_back();
  ASSERT_FALSE(uuid.empty());

  EXPECT_EQ(volume_of(first.path()), "uuid:" + uuid);
  ASSERT_TRUE(first.replug()) << first.why_not();
  EXPECT_EQ(volume_of(first.path()), "uuid:" + uuid);
  LoopImage second(LoopImage::Kind::ExfatFuse);
  ASSERT_TRUE(second.mounted()) << second.why_not();
  const std::string other = volume_of(second.path());
  EXPECT_NE(other, "uuid:" + uuid);
  EXPECT_EQ(other.rfind("uuid:", 0), 0u) << other;
}

// The serials of the drives a FUSE driver of a disk serves, in the form
// udev gives their by-uuid links; nothing from any other sector.
TEST(PosixDriveIdentityTest, BootSectorsGiveTheUuidUdevNames) {
  const auto sector = [](const char* name, std::size_t at, std::uint64_t serial, bool signed_off = true) {
    std::array<std::uint8_t, kBootSectorSize> s{};
    std::memcpy(s.data() + 3, name, 8);
    for (std::size_t i = 0; i < 8; ++i) s[at + i] = static_cast<std::uint8_t>(serial >> (8 * i));
    if (signed_off) {
      s[510] = 0x55;
      s[511] = 0xAA;
    }
    return s;
  };
  EXPECT_EQ(boot_sector_uuid(sector("EXFAT   ", 100, 0xFFFF'FFFF'6B76'9AC2u)), "6B76-9AC2");
  EXPECT_EQ(boot_sector_uuid(sector("EXFAT   ", 100, 0x0000'0000'0000'0A0Bu)), "0000-0A0B");
  EXPECT_EQ(boot_sector_uuid(sector("NTFS    ", 0x48, 0x0A1B'2C3D'4E5F'6071u)), "0A1B2C3D4E5F6071");
  EXPECT_EQ(boot_sector_uuid(sector("EXFAT   ", 100, 0x6B76'9AC2u, false)), "");
  EXPECT_EQ(boot_sector_uuid(sector("MSDOS5.0", 0x43, 0x6B76'9AC2u)), "");
}

}  // namespace
}  // namespace vesk::platform
