// What the process learns from its environment and its user: environment
// variables, the user's home folder, the process and user identifiers, the
// system's temporary folder, and private per-user folders in it. Thread
// safe as long as nothing changes the environment at the same time
// (setenv is not thread safe).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_system.h"

namespace vesk::platform {

// The value of the environment variable `name` when it is set and not
// empty; nullopt otherwise.
std::optional<std::string> env_var(const char* name);

// The user's home folder: $HOME when set and not empty, else the folder of
// the user's account entry; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The system's temporary folder: $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temp_dir();

// This process's identifier.
std::uint32_t process_id();

// The effective user identifier of this process.
std::uint32_t user_id();

// Makes sure that `path` is a folder only this user can reach: creates it
// with mode 0700 when missing, then checks, without following a link, that
// it is a real folder (not a symbolic link) owned by this process's user
// and with no access for group or others. True when it is; false when
// something else is there (the caller must not use it). Fails with the OS
// error when it can be neither created nor examined.
OsResult<bool> ensure_private_dir(const std::filesystem::path& path);

}  // namespace vesk::platform
