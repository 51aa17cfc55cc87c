// The identity of a job's destination folder as its journal records it, and
// how a folder found at the destination later is told to be that folder or
// not. A replugged, remounted or rebooted drive changes the device number
// and, on some drives, the inode numbers: the identity keeps what the drive
// itself keeps (platform::DriveIdentity) beside them, and the match trusts
// each part only where the drive keeps it. Plain values and pure functions;
// thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_system.h"

namespace vesk::job {

// A folder's identity: its device and inode as the system gave them when it
// was recorded, and what its drive keeps across mounts (the empty and
// absent parts were not known, as in journals of earlier versions: the
// first of them record only the first two, the next ones no type and no
// generation).
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string volume{};                      // platform::DriveIdentity::volume
  std::optional<std::uint64_t> born_ns{};     // platform::DriveIdentity::born_ns
  std::string mount{};                       // platform::DriveIdentity::mount
  std::optional<std::uint64_t> type{};        // platform::DriveIdentity::type
  std::optional<std::uint64_t> generation{};  // platform::DriveIdentity::generation
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// The identity of a folder whose metadata are `info` and whose drive keeps
// `drive` of it (platform::Folder::info and drive_identity).
FolderIdentity folder_identity(const platform::FileInfo& info, const platform::DriveIdentity& drive);

// What stands at a job's destination, against the identity the journal
// records.
enum class DestinationFound : std::uint8_t {
  Same,         // the folder the job wrote to
  Unconfirmed,  // a folder, but its drive cannot tell whether it is that one
  OtherDrive,   // a folder of another file system
  NewerFolder,  // a folder born after the recorded one
  OtherFolder,  // another folder
  Link,         // a symbolic link, leading elsewhere or nowhere
  NotFolder,    // a file or anything else but a folder
  Nothing,      // nothing, on the drive that held it (or on one that cannot tell)
  DriveAbsent,  // nothing, and the folder above is not on the job's drive: it is unplugged
  Unreadable,   // something that could not be opened to tell
};

// Whether two volumes (DriveIdentity::volume) are known to be two drives:
// both known and different. One drive always gives the same value where it
// gives one, its file system's type deciding its form.
bool other_volume(const std::string& recorded, const std::string& now);

// Whether the folder now identified as `now`, on a drive whose inode numbers
// live as `inodes` says, is the recorded folder. A drive does not change
// kind: OtherDrive for another volume (other_volume) or another file system
// type, and where the recorded drive named itself, or told the folder's
// birth time or generation, for one that tells that part no more.
// NewerFolder or OtherFolder when a part both know differs and the drive
// keeps that part: the birth time; the inode number where the drive keeps
// it, and then its generation. Same when the birth time or a comparable
// inode number agrees and nothing differs: an inode number compares where
// the drive keeps it, and on vfat and exFAT served by the kernel
// (InodeLife::Mount) within one mount (both record the same mount), where
// a number in use is never given to another folder. A FUSE driver's number
// (InodeLife::Unknown) never confirms a folder (bindfs passes on those of
// the drive behind it, which gives a freed number to a folder made anew);
// within one mount another number is another folder (OtherFolder) only on a
// driver that names no volume of its own, not on a driver of a disk such as
// exfat-fuse, which numbers a folder anew once the kernel forgot it.
// Unconfirmed when nothing the drive keeps can tell. A device
// number alone never decides: it changes with every remount. One mount is
// told by the mount where both record one, else (journals of the earlier
// versions) by the device number, which then never tells another folder.
DestinationFound match_folder(const FolderIdentity& recorded, const FolderIdentity& now,
                              platform::InodeLife inodes);

// Whether the drive confirmed the folder `now` as the recorded one by what
// it keeps of the folder itself (its birth time, or an inode number kept
// on the drive), not only by a number its mount gave: true only for
// folders match_folder finds Same on drives that tell their folders apart.
bool confirmed_by_drive(const FolderIdentity& recorded, const FolderIdentity& now, platform::InodeLife inodes);

// Whether `above`, the nearest folder that is there above a recorded
// destination that is not, lies on another drive than the recorded folder
// did (the folders above a folder lie on its drive up to its mount point,
// which an unplugged drive leaves as a folder of the drive beneath): where
// the recorded drive named itself, another name or none; another file
// system type; else, for a drive without a name, another mount where both
// record one in this boot, or, where neither records one, another device
// for an identity recorded with its type. Nothing decides for a journal of
// the first earlier version (device and inode only), whose destination is
// taken as gone with a cut, as before.
bool lies_on_other_drive(const FolderIdentity& recorded, const FolderIdentity& above);

// Whether the drive of the folder now identified as `now` was mounted again
// since `recorded` was read: the two record different mounts (a mount id is
// given to no other mount until the machine restarts, which mounts every
// drive again), or, where either records none, different device numbers
// (which a mount keeps while it stands). False where nothing tells: a drive
// mounted again may take its device number again.
bool mounted_again(const FolderIdentity& recorded, const FolderIdentity& now);

// What was found, as a clause: "a link stands there", "nothing is there",
// "the folder there was made after this job wrote to it", ... For
// Unreadable, `detail` is the system's text. For Unconfirmed, "its drive
// keeps nothing that tells this folder from another", and with
// `remounted` (mounted_again) "... since it was mounted again".
std::string destination_found_text(DestinationFound found, const std::string& detail = {}, bool remounted = false);

// The refusal of a resume or of the deletion of a job's output when
// `found` (neither Same nor Unconfirmed, which both go on) stands at the
// destination `path`: "the destination {path} is not the folder this job
// wrote to: {what}; nothing was removed or written. Put the job's folder
// back there (or plug its drive in again), or discard the job to forget
// it"; for DriveAbsent, the advice is "Plug the job's drive in or mount it
// again, or discard the job to forget it"; for Unreadable, "the destination
// {path} cannot be opened: {detail}".
std::string destination_refusal_text(const std::filesystem::path& path, DestinationFound found,
                                     const std::string& detail = {});

// The note of a discard that left the destination alone: "The destination
// {path} could not be confirmed as this job's folder ({what}), so nothing in
// it was removed; the job was forgotten." {what} is destination_found_text.
std::string destination_left_note(const std::filesystem::path& path, DestinationFound found,
                                  const std::string& detail = {}, bool remounted = false);

}  // namespace vesk::job
