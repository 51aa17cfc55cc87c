#include "job/folder_identity.h"

#include "base/path.h"

namespace vesk::job {
FolderIdentity folder_identity(const platform::FileInfo& info, const platform::DriveIdentity& drive) {
  return FolderIdentity{info.device, info.inode, drive.volume, drive.born_ns, drive.mount};
}

bool other_volume(const std::string& recorded, const std::string& now) {
  return !recorded.empty() && !now.empty() && recorded != now;
}

DestinationFound match_folder(const FolderIdentity& recorded, const FolderIdentity& now,
                              platform::InodeLife inodes) {
  if (other_volume(recorded.volume, now.volume)) return DestinationFound::OtherDrive;
  bool same = false;
  if (recorded.born_ns && now.born_ns) {
    if (*recorded.born_ns != *now.born_ns) {
      return *now.born_ns > *recorded.born_ns ? DestinationFound::NewerFolder : DestinationFound::OtherFolder;
    }
    same = true;
  }
  // Mount ids outlive no restart and device numbers no remount; a journal
  // of an earlier version, or a system without mount ids, has only the
  // device number to say it is the same mount.
  const bool same_mount = !recorded.mount.empty() && !now.mount.empty() ? recorded.mount == now.mount
                                                                          : recorded.device == now.device;
  if (inodes == platform::InodeLife::Drive || same_mount) {
    if (recorded.inode == now.inode) {
      same = true;
    } else if (inodes == platform::InodeLife::Drive) {
      // Only where the drive keeps the numbers does another one mean another
      // folder: vfat and exFAT give a folder a new number when it comes
      // back into the cache, a FUSE driver when it forgot it.
      return DestinationFound::OtherFolder;
    }
  }
  return same ? DestinationFound::Same : DestinationFound::Unconfirmed;
}

std::string destination_found_text(DestinationFound found, const std::string& detail) {
  switch (found) {
    case DestinationFound::Same: return "it is the folder this job wrote to";
    case DestinationFound::Unconfirmed:
      return "its drive keeps nothing that tells this folder from another after it was mounted again";
    case DestinationFound::OtherDrive: return "a folder of another drive is there";
    case DestinationFound::NewerFolder: return "the folder there was made after this job wrote to it";
    case DestinationFound::OtherFolder: return "another folder is there";
    case DestinationFound::Link: return "a link stands there";
    case DestinationFound::NotFolder: return "a file stands there";
    case DestinationFound::Nothing: return "nothing is there";
    case DestinationFound::DriveAbsent:
      return "nothing is there, and the folder above it lies on another drive, so the job's drive seems not to be "
             "plugged in";
    case DestinationFound::Unreadable: return "it cannot be opened: " + detail;
  }
  return {};
}

std::string destination_refusal_text(const std::filesystem::path& path, DestinationFound found,
                                     const std::string& detail) {
  const std::string where = "the destination " + path_display(path);
  if (found == DestinationFound::Unreadable) return where + " cannot be opened: " + detail;
  return where + " is not the folder this job wrote to: " + destination_found_text(found) +
         "; nothing was removed or written. Put the job's folder back there (or plug its drive in again), or "
         "discard the job to forget it";
}

std::string destination_left_note(const std::filesystem::path& path, DestinationFound found,
                                  const std::string& detail) {
  return "The destination " + path_display(path) + " could not be confirmed as this job's folder (" +
         destination_found_text(found, detail) + "), so nothing in it was removed; the job was forgotten.";
}

}  // namespace vesk::job
