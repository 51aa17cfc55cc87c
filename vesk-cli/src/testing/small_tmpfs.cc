/*
 * Mounts a size-capped tmpfs on a fresh mkdtemp folder or a given one; failures leave mounted_
 * false with the reason in why_not_.
 */
#include "testing/small_tmpfs.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk::testing {

SmallTmpfs::SmallTmpfs(std::uint64_t size_bytes) {
  std::string templ = (std::filesystem::temp_directory_path() / "vesk-tmpfs-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    why_not_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  made_ = true;
  path_ = templ;
  mount(size_bytes);
}

// made_ stays false, so the destructor keeps this folder.
SmallTmpfs::SmallTmpfs(std::uint64_t size_bytes, std::filesystem::path at) : path_(std::move(at)) {
  mount(size_bytes);
}

void SmallTmpfs::mount(std::uint64_t size_bytes) {
  const std::string options = "size=" + std::to_string(size_bytes);
  if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_not_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  // MNT_DETACH detaches lazily, so files still open inside do not block it; the folder is then
  // empty for rmdir.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  if (made_) ::rmdir(path_.c_str());
}

}  // namespace vesk::testing
