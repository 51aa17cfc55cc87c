/*
 * Raises the process's soft limit on open descriptors as far as the hard limit allows, then
 * reports the soft limit in force. An unlimited hard limit is replaced by the kernel's per-process
 * maximum read from /proc.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "platform/open_file_limit.h"
#include "platform/posix_fd.h"

namespace vesk::platform {
namespace {

// The most descriptors the kernel gives one process (fs.nr_open), which an
// unlimited hard limit cannot be raised to: setrlimit refuses more.
std::optional<rlim_t> kernel_file_limit() {
  auto fd = open_fd("/proc/sys/fs/nr_open", O_RDONLY);
  if (!fd) return std::nullopt;
  char buf[32] = {};
  const ssize_t n = ::read(fd->get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(buf, &end, 10);
  // strtoull stops at the trailing newline; text with no digits, or a zero, counts as unknown.
  if (end == buf || value == 0) return std::nullopt;
  return static_cast<rlim_t>(value);
}

}  // namespace

Result<std::uint64_t, OsError> raise_open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return OsError{errno};
  if (limit.rlim_cur == limit.rlim_max) return open_file_limit();
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    const std::optional<rlim_t> most = kernel_file_limit();
    // With no finite ceiling known, nothing is set, and the failure reads as a refusal.
    if (!most) return OsError{EPERM};
    wanted = *most;
  }
  // A value at or below the current soft limit would only lower it or change nothing, so the limit
  // is left as it is.
  if (wanted <= limit.rlim_cur) return open_file_limit();
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return OsError{errno};
  return open_file_limit();
}

std::uint64_t open_file_limit() {
  struct rlimit limit;
  // A failed read and an unlimited soft limit both report the largest uint64.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vesk::platform
