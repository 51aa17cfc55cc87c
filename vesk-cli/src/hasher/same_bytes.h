// Byte for byte comparisons of a file a job wrote, read past the cache,
// with the source it was copied from: where no digest was recorded (a copy
// cut short, or one made without hashing), they alone tell the job's own
// file from another. Stateless; any number of calls may run at once.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "hasher/hash_file.h"
#include "platform/file_system.h"

namespace vesk {

// Whether the file at `relative` below the held `folder` (reached without
// following a link, read past the cache up to its size when opened) holds
// exactly the first bytes of the file at `source` (read through the
// cache): an empty file always does, one longer than the source never.
// `on_chunk`, when not empty, is asked after every chunk compared.
// Errors: ReadFile with the OS error's text when either file cannot be
// opened or read, ReadFile "unbuffered read returned less than one
// sector" as hash_file_unbuffered gives it; Aborted when `on_chunk`
// answers false.
Result<bool> holds_start_of(platform::Folder& folder, const std::filesystem::path& relative,
                            platform::FileSystem& fs, const std::filesystem::path& source,
                            const ChunkFn& on_chunk = {});

}  // namespace vesk
