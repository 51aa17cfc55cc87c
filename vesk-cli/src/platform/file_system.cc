#include "platform/file_system.h"

#include <cerrno>

namespace vesk::platform {

// Test doubles that never lock or make folders need not override these.
OsResult<bool> WritableFile::try_lock() { return OsError{ENOLCK}; }
OsResult<void> FileSystem::create_dir(const std::filesystem::path&) { return OsError{ENOSYS}; }
OsResult<void> FileSystem::remove_dir(const std::filesystem::path&) { return OsError{ENOSYS}; }

}  // namespace vesk::platform
