#include "job/folder_identity.h"

#include <string_view>

#include "base/path.h"

namespace vesk::job {
FolderIdentity folder_identity(const platform::FileInfo& info, const platform::DriveIdentity& drive) {
  return FolderIdentity{info.device, info.inode, drive.volume, drive.born_ns,
                        drive.mount, drive.type, drive.generation};
}

bool other_volume(const std::string& recorded, const std::string& now) {
  return !recorded.empty() && !now.empty() && recorded != now;
}

namespace {

bool other_type(const FolderIdentity& recorded, const FolderIdentity& now) {
  return recorded.type && now.type && *recorded.type != *now.type;
}

// The boot of a recorded mount ("{boot id}/{mount id}"): mount ids compare
// only within one.
std::string_view boot_of(std::string_view mount) { return mount.substr(0, mount.rfind('/')); }

}  // namespace

DestinationFound match_folder(const FolderIdentity& recorded, const FolderIdentity& now,
                              platform::InodeLife inodes) {
  if (other_volume(recorded.volume, now.volume) || other_type(recorded, now) ||
      (!recorded.volume.empty() && now.volume.empty()) || (recorded.born_ns && !now.born_ns) ||
      (recorded.generation && !now.generation)) {
    return DestinationFound::OtherDrive;
  }
  bool same = false;
  if (recorded.born_ns && now.born_ns) {
    if (*recorded.born_ns != *now.born_ns) {
      return *now.born_ns > *recorded.born_ns ? DestinationFound::NewerFolder : DestinationFound::OtherFolder;
    }
    same = true;
  }
  // Mount ids outlive no restart and device numbers no remount; a journal
  // of an earlier version, or a system without mount ids, has only the
  // device number to say it is the same mount, which a FUSE drive mounted
  // again most often takes again.
  const bool both_mounts = !recorded.mount.empty() && !now.mount.empty();
  const bool same_mount = both_mounts ? recorded.mount == now.mount : recorded.device == now.device;
  // vfat and exFAT served by the kernel number a folder anew whenever it
  // left the cache, but never give a number in use to another while the
  // mount stands.
  if (inodes == platform::InodeLife::Drive || (same_mount && inodes == platform::InodeLife::Mount)) {
    if (recorded.inode == now.inode) {
      // A drive that keeps its numbers gives a freed one to the next file
      // made; on ext4 without room for birth times, only the generation it
      // drew then tells that folder from the job's.
      if (recorded.generation && now.generation && *recorded.generation != *now.generation) {
        return DestinationFound::NewerFolder;
      }
      same = true;
    } else if (inodes == platform::InodeLife::Drive) {
      return DestinationFound::OtherFolder;
    }
  } else if (inodes == platform::InodeLife::Unknown && both_mounts && same_mount && !same &&
             recorded.inode != now.inode && recorded.volume.empty()) {
    // A FUSE driver's number never confirms a folder: bindfs passes on
    // those of the drive behind it, which gives a freed number to the next
    // folder made there. While its mount stands, one that serves no disk
    // of its own keeps a folder's number, so another number is another
    // folder; a driver of a disk (exfat-fuse, which names its volume)
    // numbers a folder anew once the kernel forgot it.
    return DestinationFound::OtherFolder;
  }
  return same ? DestinationFound::Same : DestinationFound::Unconfirmed;
}

bool confirmed_by_drive(const FolderIdentity& recorded, const FolderIdentity& now, platform::InodeLife inodes) {
  return match_folder(recorded, now, inodes) == DestinationFound::Same &&
         ((recorded.born_ns && now.born_ns) || inodes == platform::InodeLife::Drive);
}

bool lies_on_other_drive(const FolderIdentity& recorded, const FolderIdentity& above) {
  if (!recorded.volume.empty()) return above.volume != recorded.volume || other_type(recorded, above);
  if (other_type(recorded, above)) return true;
  if (!recorded.mount.empty() && !above.mount.empty()) {
    return boot_of(recorded.mount) == boot_of(above.mount) && recorded.mount != above.mount;
  }
  // Without mount ids, the device number stands for the mount; not for a
  // journal that recorded nothing more, whose destination a cut took is
  // made anew on whatever device its drive came back.
  return recorded.type && recorded.mount.empty() && above.mount.empty() && recorded.device != above.device;
}

bool mounted_again(const FolderIdentity& recorded, const FolderIdentity& now) {
  if (!recorded.mount.empty() && !now.mount.empty()) return recorded.mount != now.mount;
  return recorded.device != now.device;
}

std::string destination_found_text(DestinationFound found, const std::string& detail, bool remounted) {
  switch (found) {
    case DestinationFound::Same: return "it is the folder this job wrote to";
    case DestinationFound::Unconfirmed:
      return std::string("its drive keeps nothing that tells this folder from another") +
             (remounted ? " since it was mounted again" : "");
    case DestinationFound::OtherDrive: return "a folder of another drive is there";
    case DestinationFound::NewerFolder: return "the folder there was made after this job wrote to it";
    case DestinationFound::OtherFolder: return "another folder is there";
    case DestinationFound::Link: return "a link stands there";
    case DestinationFound::NotFolder: return "a file stands there";
    case DestinationFound::Nothing: return "nothing is there";
    case DestinationFound::DriveAbsent:
      return "nothing is there, and the folder above it is not on the job's drive, so that drive seems not to be "
             "plugged in or mounted";
    case DestinationFound::Unreadable: return "it cannot be opened: " + detail;
  }
  return {};
}

std::string destination_refusal_text(const std::filesystem::path& path, DestinationFound found,
                                     const std::string& detail) {
  const std::string where = "the destination " + path_display(path);
  if (found == DestinationFound::Unreadable) return where + " cannot be opened: " + detail;
  const char* const advice = found == DestinationFound::DriveAbsent
                                 ? "Plug the job's drive in or mount it again"
                                 : "Put the job's folder back there (or plug its drive in again)";
  return where + " is not the folder this job wrote to: " + destination_found_text(found) +
         "; nothing was removed or written. " + advice + ", or discard the job to forget it";
}

std::string destination_left_note(const std::filesystem::path& path, DestinationFound found,
                                  const std::string& detail, bool remounted) {
  return "The destination " + path_display(path) + " could not be confirmed as this job's folder (" +
         destination_found_text(found, detail, remounted) + "), so nothing in it was removed; the job was forgotten.";
}

}  // namespace vesk::job
