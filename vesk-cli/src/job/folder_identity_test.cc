#include "job/folder_identity.h"

#include <gtest/gtest.h>

namespace vesk::job {
namespace {

using platform::InodeLife;

// What each kind of drive may say after a remount, for drives this machine
// cannot mount (vfat and exFAT by the kernel), and for the parts a real
// drive gives together.
TEST(FolderIdentityTest, OnlyThePartsADriveKeepsDecide) {
  const FolderIdentity recorded{2049, 12, "uuid:1A2B-3C4D", 1'700'000'000'000'000'000u, "boot/7"};
  const auto with = [&](auto change) {
    FolderIdentity id = recorded;
    change(id);
    return id;
  };
  const auto remounted = [&](FolderIdentity id) {
    id.device = 2065;
    id.mount = "boot/9";
    return id;
  };
  struct Case {
    const char* name;
    FolderIdentity recorded;
    FolderIdentity now;
    InodeLife inodes;
    DestinationFound found;
  };
  const Case cases[] = {
      {"vfat replugged: new inode, same birth", recorded, remounted(with([](auto& id) { id.inode = 99; })),
       InodeLife::Mount, DestinationFound::Same},
      {"vfat: a folder made anew", recorded,
       remounted(with([](auto& id) { id.born_ns = *id.born_ns + 10'000'000; })), InodeLife::Mount,
       DestinationFound::NewerFolder},
      {"vfat: an older folder moved in", recorded, with([](auto& id) { id.born_ns = *id.born_ns - 1; }),
       InodeLife::Mount, DestinationFound::OtherFolder},
      {"another drive, same birth time", recorded, with([](auto& id) { id.volume = "uuid:0000-0001"; }),
       InodeLife::Mount, DestinationFound::OtherDrive},
      {"a volume not read now is not compared", recorded, remounted(with([](auto& id) { id.volume.clear(); })),
       InodeLife::Mount, DestinationFound::Same},
      {"vfat, earlier journal, replugged", FolderIdentity{2049, 12}, remounted(with([](auto& id) { id.inode = 99; })),
       InodeLife::Mount, DestinationFound::Unconfirmed},
      {"vfat, earlier journal, still mounted: a new number", FolderIdentity{2049, 12},
       with([](auto& id) { id.inode = 99; }), InodeLife::Mount, DestinationFound::Unconfirmed},
      {"ext4, earlier journal, on another device", FolderIdentity{2049, 12}, remounted(recorded), InodeLife::Drive,
       DestinationFound::Same},
      {"ext4, earlier journal, another folder", FolderIdentity{2049, 12},
       remounted(with([](auto& id) { id.inode = 13; })), InodeLife::Drive, DestinationFound::OtherFolder},
      {"FUSE remounted, no birth time: the same number tells nothing",
       with([](auto& id) { id.born_ns.reset(); }), remounted(with([](auto& id) { id.born_ns.reset(); })),
       InodeLife::Unknown, DestinationFound::Unconfirmed},
      {"FUSE on the same device but another mount", with([](auto& id) { id.born_ns.reset(); }),
       with([](auto& id) {
         id.born_ns.reset();
         id.mount = "boot/9";
       }),
       InodeLife::Unknown, DestinationFound::Unconfirmed},
      {"FUSE still mounted", with([](auto& id) { id.born_ns.reset(); }), with([](auto& id) { id.born_ns.reset(); }),
       InodeLife::Unknown, DestinationFound::Same},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_folder(c.recorded, c.now, c.inodes), c.found) << c.name;
  }
}

}  // namespace
}  // namespace vesk::job
