/*
 * Tests renames_of against a table of file systems, each row a magic number, a mount type and the
 * expected decision. It also tests mount_type_in_line on one mountinfo line. PrintTo and the name
 * generator label each parameterized case with its row's name.
 */
#include "platform/posix_volume_renames.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>

namespace vesk::platform {
namespace {

// name becomes the case's suffix through the generator, so each row's name must be unique and made
// only of letters, digits or underscores.
struct RenamesRow {
  const char* name;
  unsigned long magic;
  const char* mount_type;
  VolumeRenames expected;
};

void PrintTo(const RenamesRow& row, std::ostream* os) { *os << row.name; }

class VolumeRenamesTest : public ::testing::TestWithParam<RenamesRow> {};

// A move goes by rename only where a cut cannot leave the file in neither
// folder: the FAT family stays off that way whether the kernel or a FUSE
// driver serves it.
TEST_P(VolumeRenamesTest, RenamesOnlyWhereACutCannotSplitTheRename) {
  const RenamesRow& row = GetParam();
  EXPECT_EQ(renames_of(row.magic, row.mount_type), row.expected);
}

// Ext4 and Ext2 share a magic, as do the four FUSE rows, so only the mount type tells those apart.
// A FUSE mount of empty type takes the no-replace way, while fuseblk and the fuse.exfat subtype
// are copied.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, VolumeRenamesTest,
    ::testing::Values(RenamesRow{"Ext4", 0xEF53, "ext4", VolumeRenames::Atomic},
                      RenamesRow{"Ext2", 0xEF53, "ext2", VolumeRenames::Never},
                      RenamesRow{"Xfs", 0x58465342, "xfs", VolumeRenames::Atomic},
                      RenamesRow{"Btrfs", 0x9123683E, "btrfs", VolumeRenames::Atomic},
                      RenamesRow{"Vfat", 0x4d44, "vfat", VolumeRenames::Never},
                      RenamesRow{"Exfat", 0x2011BAB0, "exfat", VolumeRenames::Never},
                      RenamesRow{"Ntfs3", 0x7366746e, "ntfs3", VolumeRenames::Never},
                      RenamesRow{"Nfs", 0x6969, "nfs4", VolumeRenames::NoReplaceOnly},
                      RenamesRow{"Smb", 0xFE534D42, "smb3", VolumeRenames::NoReplaceOnly},
                      RenamesRow{"Bindfs", 0x65735546, "fuse.bindfs", VolumeRenames::NoReplaceOnly},
                      RenamesRow{"FuseOfUnknownType", 0x65735546, "", VolumeRenames::NoReplaceOnly},
                      RenamesRow{"ExfatFuse", 0x65735546, "fuseblk", VolumeRenames::Never},
                      RenamesRow{"FuseWithAnExfatSubtype", 0x65735546, "fuse.exfat", VolumeRenames::Never},
                      RenamesRow{"Unknown", 0x12345678, "", VolumeRenames::Never}),
    [](const auto& row_info) { return std::string(row_info.param.name); });

TEST(MountTypeTest, ReadsTheTypeOfTheDevicesMountOnly) {
  // The device field 7:0 is the third word, after the id and parent; the type is the word right
  // after " - ".
  const std::string line = "46 28 7:0 / /mnt/card rw,nosuid,nodev,relatime shared:1 - fuseblk /dev/loop0 rw";
  EXPECT_EQ(mount_type_in_line(line, makedev(7, 0)), "fuseblk");
  EXPECT_EQ(mount_type_in_line(line, makedev(7, 1)), "");
  // The device matches but the line has no " - " separator, so no type can be read and the result
  // is empty.
  EXPECT_EQ(mount_type_in_line("46 28 7:0 / /mnt/card rw", makedev(7, 0)), "");
}

}  // namespace
}  // namespace vesk::platform
