// Reads a folder's DriveIdentity through its descriptor. Internal to
// platform/. Thread safe.
#pragma once

#include "platform/drive_identity.h"

namespace vesk::platform {

// The DriveIdentity of the folder open at `fd`; what the system will not
// tell is left out, so this never fails.
DriveIdentity posix_drive_identity(int fd);

}  // namespace vesk::platform
