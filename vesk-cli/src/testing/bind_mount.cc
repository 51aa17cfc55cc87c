/*
 * Binds one folder onto another with mount(2) and MS_BIND, keeping strerror's text in why_not_ on
 * failure. The destructor unmounts only when this object made the mount.
 */
#include "testing/bind_mount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace vesk::testing {

BindMount::BindMount(const std::filesystem::path& from, std::filesystem::path at) : at_(std::move(at)) {
  if (::mount(from.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    why_not_ = std::string("cannot bind a folder here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

BindMount::~BindMount() {
  // MNT_DETACH unmounts lazily, so a file still open under the mount does not make this fail.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace vesk::testing
