/*
 * Answers the user_env.h questions on POSIX. Environment variables come from getenv, and the home
 * folder from $HOME or else the password database. It also gives the temporary folder, the process
 * and effective user ids, and checks that a folder is private to the effective user. Nothing here
 * keeps state; home_dir and temp_dir go through env_var, so an empty variable counts as unset.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/user_env.h"

namespace vesk::platform {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_var("HOME")) return std::filesystem::path(*home);
  // sysconf gives -1 when the system sets no limit, and 16384 bytes is taken then.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw{};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small, so it doubles up to 1 MiB; an ERANGE at that size
    // falls through and gives nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
  }
}

std::filesystem::path temp_dir() {
  if (auto tmp = env_var("TMPDIR"); tmp && tmp->front() == '/') return std::filesystem::path(*tmp);
  return "/tmp";
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t user_id() { return static_cast<std::uint32_t>(::geteuid()); }

OsResult<bool> ensure_private_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return OsError{errno};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return OsError{errno};
  // lstat keeps a symbolic link from passing as the folder, and the 077 mask requires every group
  // and other permission bit to be clear.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace vesk::platform
