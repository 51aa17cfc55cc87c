// Copy while hashing: copies an open source into an open, empty destination
// and computes the digest of the bytes copied in the same pass, so a source
// is read once per copy. Below 8 MiB the copy runs on the calling thread
// (256 KiB reads through a 256 KiB write buffer); from 8 MiB the read-ahead
// Pipeline reads while a hashing thread and the calling thread hash and
// write each buffer in parallel. Nothing is forced to the disk: the data is
// left with the OS, and the caller's verification read bypasses the cache.
// Any number of calls may run at once on different threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/os_error.h"
#include "base/result.h"
#include "base/hash_algorithm.h"
#include "platform/file_system.h"
#include "platform/progress_bar.h"

namespace vesk {

// Asked after every chunk copied: true means stop. May block (a paused run).
using StopFn = std::function<bool()>;

// Told (bytes copied so far in this file, the planned size) after every chunk.
using ByteProgressFn = std::function<void(std::uint64_t, std::uint64_t)>;

// Copies `source` from its current position to its end into `destination`
// (at its current position) and returns the digest of the bytes copied as
// lower-case hexadecimal text. `size` is the source's planned size: it
// chooses the path, pre-sizes the destination on the large path (trimmed
// to the bytes copied if the source turned out shorter or longer) and is the
// total given to `byte_progress`. After every chunk, on the calling thread:
// `bar` (when given) is advanced, `byte_progress` (when not empty) told,
// then `stop` (required) asked. Neither file is closed.
// Errors: ReadFile with the OS error's text when reading fails; CopyFile
// with the OS error's text when writing, flushing or sizing the destination
// fails (see write_error); Aborted when `stop` answers true. After an error
// the destination keeps what was written; removing it is the caller's task.
// Every thread of the call has ended before it returns.
Result<std::string> copy_and_hash(platform::ReadableFile& source, platform::WritableFile& destination,
                                  HashAlgorithm algorithm, platform::ProgressBar* bar, std::uint64_t size,
                                  const ByteProgressFn& byte_progress, const StopFn& stop);

// copy_and_hash without a digest, for a copy whose bytes nothing checks.
Result<void> copy_unhashed(platform::ReadableFile& source, platform::WritableFile& destination,
                           platform::ProgressBar* bar, std::uint64_t size, const ByteProgressFn& byte_progress,
                           const StopFn& stop);

// A write-side failure as the copy reports it: CopyFile with the error's text.
EngineError write_error(const OsError& error);

}  // namespace vesk
