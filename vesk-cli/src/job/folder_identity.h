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
// absent parts were not known, as in journals of earlier versions, which
// record only the first two).
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string volume{};                   // platform::DriveIdentity::volume
  std::optional<std::uint64_t> born_ns{};  // platform::DriveIdentity::born_ns
  std::string mount{};                    // platform::DriveIdentity::mount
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
  DriveAbsent,  // nothing, and the folder above is on another drive: the job's is unplugged
  Unreadable,   // something that could not be opened to tell
};

// Whether two volumes (DriveIdentity::volume) are known to be two drives:
// both known and different. One drive always gives the same value where it
// gives one, its file system's type deciding its form.
bool other_volume(const std::string& recorded, const std::string& now);

// Whether the folder now identified as `now`, on a drive whose inode numbers
// live as `inodes` says, is the recorded folder: OtherDrive (other_volume),
// NewerFolder or OtherFolder when a part both know differs and the drive
// keeps that part (the birth time; the inode number across mounts only
// where the drive keeps it, and within one mount only where a differing
// number means another folder); Same when the birth time or a comparable
// inode number agrees and nothing differs; Unconfirmed when nothing the
// drive keeps can tell. A device number alone never decides: it changes
// with every remount. One mount is told by the mount where both record
// one, else (journals of the earlier version) by the device number.
DestinationFound match_folder(const FolderIdentity& recorded, const FolderIdentity& now,
                              platform::InodeLife inodes);

// What was found, as a clause: "a link stands there", "nothing is there",
// "the folder there was made after this job wrote to it", ... For
// Unreadable, `detail` is the system's text.
std::string destination_found_text(DestinationFound found, const std::string& detail = {});

// The refusal of a resume or of the deletion of a job's output when
// `found` (neither Same nor Unconfirmed, which both go on) stands at the
// destination `path`: "the destination {path} is not the folder this job
// wrote to: {what}; nothing was removed or written. Put the job's folder
// back there (or plug its drive in again), or discard the job to forget
// it"; for Unreadable, "the destination {path} cannot be opened: {detail}".
std::string destination_refusal_text(const std::filesystem::path& path, DestinationFound found,
                                     const std::string& detail = {});

// The note of a discard that left the destination alone: "The destination
// {path} could not be confirmed as this job's folder ({what}), so nothing in
// it was removed; the job was forgotten."
std::string destination_left_note(const std::filesystem::path& path, DestinationFound found,
                                  const std::string& detail = {});

}  // namespace vesk::job
