// SHA-256 of a whole file read through the platform FileSystem, for the
// merge's comparison of a staged file with an existing one. Stateless;
// thread safe.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "platform/file_system.h"

namespace vesk::icloudproduction {

// The lower-case hexadecimal SHA-256 of the file at `path`, read through the
// file cache in 256 KiB reads to its end. Errors: ReadFile with the system's
// error text when the file cannot be opened or read.
Result<std::string> file_sha256(platform::FileSystem& fs, const std::filesystem::path& path);

}  // namespace vesk::icloudproduction
