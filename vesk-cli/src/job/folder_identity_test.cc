/*
 * Table-driven tests of match_folder, confirmed_by_drive, lies_on_other_drive and mounted_again.
 * Each case copies a base FolderIdentity, changes a few fields through small lambdas, and checks
 * the verdict for the identity recorded against the one found now. The cases set fully recorded
 * identities against earlier journals that kept only a device and an inode. They also vary the
 * drive, whose inode numbers last for the whole drive, for one mount, or for an unknown span.
 * expect_matches runs a MatchCase table and tags each failure with the case's name.
 */
#include "job/folder_identity.h"

#include <gtest/gtest.h>

#include <span>

namespace vesk::job {
namespace {

using platform::InodeLife;

// A recorded folder identity, one found now on a drive that keeps
// `inodes`, and what match_folder must tell of them.
struct MatchCase {
  // Streamed into each failed expectation so the failing row of the table can be found.
  const char* name;
  FolderIdentity recorded;
  FolderIdentity now;
  // The span over which the drive keeps a folder's inode number (Drive, Mount or Unknown), handed
  // to match_folder with the two identities.
  InodeLife inodes;
  // The verdict match_folder must return for this row.
  DestinationFound found;
};

// EXPECT rather than ASSERT, so one run reports every mismatching case by name instead of stopping
// at the first.
void expect_matches(std::span<const MatchCase> cases) {
  for (const MatchCase& c : cases) {
    EXPECT_EQ(match_folder(c.recorded, c.now, c.inodes), c.found) << c.name;
  }
}

// What each kind of drive may say after a remount, for drives this machine
// cannot mount (vfat and exFAT by the kernel), and for the parts a real
// drive gives together.
TEST(FolderIdentityTest, OnlyThePartsADriveKeepsDecide) {
  // Fields in aggregate order: device 2049, inode 12, volume name, birth time in nanoseconds,
  // mount id; type and generation stay at their defaults.
  const FolderIdentity recorded{2049, 12, "uuid:1A2B-3C4D", 1'700'000'000'000'000'000u, "boot/7"};
  // Returns a changed copy of `recorded`, so every case starts from the same identity and differs
  // only where its lambda says.
  const auto with = [&](auto change) {
    FolderIdentity id = recorded;
    change(id);
    return id;
  };
  // A replug: the device number goes from 2049 to 2065 and the mount id from "boot/7" to "boot/9",
  // while inode, volume and birth time are kept.
  const auto remounted = [&](FolderIdentity id) {
    id.device = 2065;
    id.mount = "boot/9";
    return id;
  };
  // On a drive whose inodes last one mount, the birth time decides. The same birth with a new
  // inode is Same, 10 ms later is NewerFolder, and 1 ns earlier is OtherFolder. A different or
  // cleared volume name is OtherDrive. An earlier journal holding only device 2049 and inode 12
  // stays Unconfirmed there, yet on a Drive-lived ext4 the inode alone decides.
  const MatchCase cases[] = {
      {"vfat replugged: new inode, same birth", recorded, remounted(with([](auto& id) { id.inode = 99; })),
       InodeLife::Mount, DestinationFound::Same},
      {"vfat: a folder made anew", recorded,
       remounted(with([](auto& id) { id.born_ns = *id.born_ns + 10'000'000; })), InodeLife::Mount,
       DestinationFound::NewerFolder},
      {"vfat: an older folder moved in", recorded, with([](auto& id) { id.born_ns = *id.born_ns - 1; }),
       InodeLife::Mount, DestinationFound::OtherFolder},
      {"another drive, same birth time", recorded, with([](auto& id) { id.volume = "uuid:0000-0001"; }),
       InodeLife::Mount, DestinationFound::OtherDrive},
      {"a drive that named itself names nothing now", recorded,
       remounted(with([](auto& id) { id.volume.clear(); })), InodeLife::Mount, DestinationFound::OtherDrive},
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
         // Only the mount id differs; with no birth time and an unknown inode life, even the same
         // device and inode leave the folder Unconfirmed.
         id.born_ns.reset();
         id.mount = "boot/9";
       }),
       InodeLife::Unknown, DestinationFound::Unconfirmed},
      {"FUSE still mounted: the same number tells nothing either", with([](auto& id) { id.born_ns.reset(); }),
       with([](auto& id) { id.born_ns.reset(); }), InodeLife::Unknown, DestinationFound::Unconfirmed},
  };
  expect_matches(cases);
}

// Values put into the identities' `type` field; in these cases they serve only as distinct kinds
// of drive.
constexpr std::uint64_t kExt4 = 0xEF53;
constexpr std::uint64_t kFuse = 0x65735546;
constexpr std::uint64_t kXfs = 0x58465342;

// A drive does not change kind; within a mount that stands, another number
// is another folder wherever the number is not made anew as the kernel
// forgets the folder; the generation tells a number given again.
TEST(FolderIdentityTest, ADriveKeepsItsKindAndAMountItsNumbers) {
  // Every part recorded: besides the fields of the test above, type kExt4 and generation 77.
  const FolderIdentity ext4{2049, 12, "fsid:0a1b2c3d4e5f6071", 1'700'000'000'000'000'000u, "boot/7", kExt4, 77};
  // Names no volume and has no birth time, so only device, inode, mount id and type are left to
  // tell this folder by.
  const FolderIdentity fuse{41, 12, "", std::nullopt, "boot/7", kFuse};
  const FolderIdentity fat{2065, 12, "uuid:1A2B-3C4D", std::nullopt, "boot/7", 0x4d44};
  // Differs from `ext4` only by lacking a birth time, so the generation is what tells a reused
  // inode number.
  const FolderIdentity small_inodes{2049, 12, "fsid:0a1b2c3d4e5f6071", std::nullopt, "boot/7", kExt4, 77};
  const auto with = [](FolderIdentity id, auto change) {
    change(id);
    return id;
  };
  // Strips what an earlier journal did not record: the type and the generation.
  const auto earlier = [](FolderIdentity id) {
    id.type.reset();
    id.generation.reset();
    return id;
  };
  // A changed type, or a part recorded then and missing now, gives OtherDrive. Within a standing
  // FUSE mount a new inode is OtherFolder, but after a remount or without a recorded mount it is
  // Unconfirmed. On small_inodes, generation 77 becoming 78 is NewerFolder, yet an earlier journal
  // without a generation gives Same.
  const MatchCase cases[] = {
      {"ext4 found on FUSE", ext4, fuse, InodeLife::Unknown, DestinationFound::OtherDrive},
      {"ext4 found on FUSE, earlier journal", earlier(ext4), fuse, InodeLife::Unknown, DestinationFound::OtherDrive},
      {"ext4 found on another type naming itself alike", ext4, with(ext4, [](auto& id) { id.type = kXfs; }),
       InodeLife::Drive, DestinationFound::OtherDrive},
      {"a birth time recorded, none now", with(ext4, [](auto& id) { id.volume.clear(); }),
       with(ext4, [](auto& id) {
         // The volume is cleared on both sides so that only the missing birth time tells the two
         // apart.
         id.volume.clear();
         id.born_ns.reset();
       }),
       InodeLife::Drive, DestinationFound::OtherDrive},
      {"a generation recorded, none now", small_inodes, with(small_inodes, [](auto& id) { id.generation.reset(); }),
       InodeLife::Drive, DestinationFound::OtherDrive},
      {"exFAT through FUSE found on bindfs", with(fuse, [](auto& id) { id.volume = "uuid:6B76-9AC2"; }), fuse,
       InodeLife::Unknown, DestinationFound::OtherDrive},
      {"FUSE found on ext4", fuse, with(ext4, [](auto& id) { id.volume.clear(); }), InodeLife::Drive,
       DestinationFound::OtherDrive},
      {"FUSE, another number within the mount", fuse, with(fuse, [](auto& id) { id.inode = 13; }),
       InodeLife::Unknown, DestinationFound::OtherFolder},
      {"FUSE, a folder made anew with the number within the mount", fuse, fuse, InodeLife::Unknown,
       DestinationFound::Unconfirmed},
      {"exFAT through FUSE, a folder the kernel forgot numbered anew",
       with(fuse, [](auto& id) { id.volume = "uuid:6B76-9AC2"; }), with(fuse, [](auto& id) {
         // The volume matches the recorded one; only the inode number changed.
         id.volume = "uuid:6B76-9AC2";
         id.inode = 13;
       }),
       InodeLife::Unknown, DestinationFound::Unconfirmed},
      {"FUSE with a birth time, the same birth time", with(fuse, [](auto& id) { id.born_ns = 5; }),
       with(fuse, [](auto& id) { id.born_ns = 5; }), InodeLife::Unknown, DestinationFound::Same},
      {"FUSE, another number after a remount", fuse, with(fuse, [](auto& id) {
         // The same change of inode as the OtherFolder case above, but with the mount id changed
         // too, which turns the verdict into Unconfirmed.
         id.inode = 13;
         id.mount = "boot/9";
       }),
       InodeLife::Unknown, DestinationFound::Unconfirmed},
      {"FUSE, another number on the same device, earlier journal", FolderIdentity{41, 12},
       with(fuse, [](auto& id) { id.inode = 13; }), InodeLife::Unknown, DestinationFound::Unconfirmed},
      {"vfat within the mount, a number made anew, no birth time", fat, with(fat, [](auto& id) { id.inode = 13; }),
       InodeLife::Mount, DestinationFound::Unconfirmed},
      {"ext4 with 128-byte inodes, the number given to a folder made anew", small_inodes,
       with(small_inodes, [](auto& id) { id.generation = 78; }), InodeLife::Drive, DestinationFound::NewerFolder},
      {"ext4 with 128-byte inodes replugged", small_inodes, with(small_inodes, [](auto& id) {
         // A replug with generation 77 kept: the new device and mount still give Same, since this
         // drive keeps its inode numbers.
         id.device = 2065;
         id.mount = "boot/9";
       }),
       InodeLife::Drive, DestinationFound::Same},
      {"ext4 with 128-byte inodes, earlier journal", earlier(small_inodes),
       with(small_inodes, [](auto& id) { id.generation = 78; }), InodeLife::Drive, DestinationFound::Same},
  };
  expect_matches(cases);
  // A link is followed only to a folder the drive itself confirms.
  EXPECT_TRUE(confirmed_by_drive(ext4, with(ext4, [](auto& id) { id.mount = "boot/9"; }), InodeLife::Drive));
  // An inode life of one mount is confirmed once both sides carry the same birth time, 5.
  EXPECT_TRUE(confirmed_by_drive(with(fat, [](auto& id) { id.born_ns = 5; }),
                                 with(fat, [](auto& id) { id.born_ns = 5; }), InodeLife::Mount));
  // Identical FUSE identities without a birth time are still not confirmed by the drive.
  EXPECT_FALSE(confirmed_by_drive(fuse, fuse, InodeLife::Unknown));
  // Another inode on the same ext4 is another folder, never a confirmed one.
  EXPECT_FALSE(confirmed_by_drive(ext4, with(ext4, [](auto& id) { id.inode = 13; }), InodeLife::Drive));
}

// The folder above a destination that is gone lies on the recorded drive
// only where every part both know agrees.
TEST(FolderIdentityTest, TheFolderAboveAGoneDestinationMustLieOnItsDrive) {
  const FolderIdentity ext4{2049, 12, "fsid:0a1b2c3d4e5f6071", 1'700'000'000'000'000'000u, "boot/7", kExt4, 77};
  // exFAT read through FUSE keeps a volume name but carries the FUSE type and no birth time.
  const FolderIdentity exfat_fuse{1792, 2, "uuid:6B76-9AC2", std::nullopt, "boot/46", kFuse};
  // A bindfs mount names no volume, leaving device, mount id and type to place it.
  const FolderIdentity bindfs{41, 2, "", std::nullopt, "boot/48", kFuse};
  const auto with = [](FolderIdentity id, auto change) {
    change(id);
    return id;
  };
  // The drive a gone destination's parent lands on: the same type as `ext4` but another volume
  // name.
  const FolderIdentity system = with(ext4, [](auto& id) { id.volume = "fsid:ffff0000ffff0000"; });
  // `other` is what lies_on_other_drive must answer for the recorded destination and the folder
  // found above it.
  struct Case {
    const char* name;
    FolderIdentity recorded;
    FolderIdentity above;
    bool other;
  };
  // A mount id of "boot2/48" after a restart is not another drive, while "boot/50" is. Without
  // mount ids, the device number decides. An earlier journal with neither a type nor mount ids, or
  // with only device and inode, never reports another drive.
  const Case cases[] = {
      {"ext4, its own root above", ext4, with(ext4, [](auto& id) { id.mount = "boot/9"; }), false},
      {"ext4 unplugged", ext4, system, true},
      {"ext4, a folder above naming no drive", ext4, with(system, [](auto& id) { id.volume.clear(); }), true},
      {"exFAT through FUSE unplugged", exfat_fuse, system, true},
      {"exFAT through FUSE, another exFAT drive", exfat_fuse,
       with(exfat_fuse, [](auto& id) { id.volume = "uuid:0000-0001"; }), true},
      {"exFAT through FUSE plugged in again", exfat_fuse, with(exfat_fuse, [](auto& id) { id.mount = "boot/50"; }),
       false},
      {"bindfs unmounted", bindfs, system, true},
      {"bindfs, a folder above on another FUSE mount", bindfs,
       with(bindfs, [](auto& id) { id.mount = "boot/50"; }), true},
      {"bindfs, its own mount", bindfs, bindfs, false},
      {"bindfs mounted again after a restart", bindfs, with(bindfs, [](auto& id) { id.mount = "boot2/48"; }),
       false},
      {"bindfs without mount ids, another device", with(bindfs, [](auto& id) { id.mount.clear(); }),
       with(bindfs, [](auto& id) {
         // Neither side has a mount id, so device 41 against 42 is what tells the drives apart.
         id.mount.clear();
         id.device = 42;
       }),
       true},
      {"bindfs without mount ids, its device", with(bindfs, [](auto& id) { id.mount.clear(); }),
       with(bindfs, [](auto& id) { id.mount.clear(); }), false},
      {"first earlier journal: nothing tells", FolderIdentity{41, 2}, system, false},
      {"earlier journal without a type, another mount", with(bindfs, [](auto& id) { id.type.reset(); }),
       with(bindfs, [](auto& id) { id.mount = "boot/50"; }), true},
      {"earlier journal without a type or mount ids, another device",
       with(bindfs, [](auto& id) {
         // Older still: no type and no mount id, so a changed device number alone proves nothing.
         id.type.reset();
         id.mount.clear();
       }),
       with(bindfs, [](auto& id) {
         id.mount.clear();
         id.device = 42;
       }),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lies_on_other_drive(c.recorded, c.above), c.other) << c.name;
  }
}

// A remount is said only where the drive tells one: by another mount id,
// or, without mount ids, by another device number; a FUSE drive mounted
// again most often takes its device number again, which tells nothing.
TEST(FolderIdentityTest, AFolderIsSaidMountedAgainOnlyWhereItsDriveTellsSo) {
  // The same bindfs identity as the test above: device 41, inode 2, mount "boot/48", FUSE type.
  const FolderIdentity bindfs{41, 2, "", std::nullopt, "boot/48", kFuse};
  const auto with = [](FolderIdentity id, auto change) {
    change(id);
    return id;
  };
  // What a journal without mount ids records for the same folder.
  const FolderIdentity no_mount_id = with(bindfs, [](auto& id) { id.mount.clear(); });
  struct Case {
    const char* name;
    FolderIdentity recorded;
    FolderIdentity now;
    bool remounted;
  };
  // A new inode alone is no remount, while "boot/50" and "boot2/48" both count as remounts. An
  // earlier journal holding only device and inode is remounted just when the device differs, 40
  // against 41.
  const Case cases[] = {
      {"its mount stands", bindfs, with(bindfs, [](auto& id) { id.inode = 3; }), false},
      {"another mount, the same device number", bindfs, with(bindfs, [](auto& id) { id.mount = "boot/50"; }), true},
      {"after a restart", bindfs, with(bindfs, [](auto& id) { id.mount = "boot2/48"; }), true},
      {"no mount ids, the same device number", no_mount_id, no_mount_id, false},
      {"no mount ids, another device number", no_mount_id, with(no_mount_id, [](auto& id) { id.device = 42; }), true},
      {"earlier journal, the same device number", FolderIdentity{41, 9}, bindfs, false},
      {"earlier journal, another device number", FolderIdentity{40, 2}, bindfs, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mounted_again(c.recorded, c.now), c.remounted) << c.name;
  }
}

}  // namespace
}  // namespace vesk::job
