// Whole-file digests: hash_file reads through the OS cache; hash_file_unbuffered
// is the verification read, bypassing the cache so that what is hashed comes
// from the storage and not from the copy the cache still holds. Files below
// 8 MiB are read on the calling thread in 256 KiB chunks; larger ones go
// through the read-ahead Pipeline (one reader thread, ended before the call
// returns). Any number of calls may run at once on different threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "base/hash_algorithm.h"
#include "platform/file_system.h"
#include "platform/progress_bar.h"

namespace vesk {

// Told the byte count of each chunk that hash_file_unbuffered hashes;
// answers true to go on, false to stop. Runs on the calling thread and may
// block there (a paused run).
using ChunkFn = std::function<bool(std::uint64_t)>;

// The digest of the file at `path`, read through the cache from its start to
// its end (a file that grows while read is hashed to its new end), as
// lower-case hexadecimal text. The file is opened read only without
// updating its access time. `bar`, when given, is advanced by every chunk.
// Errors: ReadFile with the OS error's text when the file cannot be opened,
// its size queried or a read fails.
Result<std::string> hash_file(platform::FileSystem& fs, const std::filesystem::path& path, HashAlgorithm algorithm,
                              platform::ProgressBar* bar = nullptr);

// hash_file for a file already open, read from its current position.
Result<std::string> hash_opened(platform::ReadableFile& file, HashAlgorithm algorithm,
                                platform::ProgressBar* bar = nullptr);

// The digest of the file at `path` as the storage holds it, read without the
// cache (see platform::UnbufferedFile), up to the size the file had when
// opened (a file that shrinks ends at its new end without error).
// `bar`, when given, is advanced and `on_chunk`, when not empty, is asked
// after every chunk hashed. Errors: ReadFile with the OS error's text when
// the file cannot be opened, its size queried or a read fails; ReadFile with
// "unbuffered read returned less than one sector" when a read inside the
// file brings less than one sector; Aborted when `on_chunk` answers false.
Result<std::string> hash_file_unbuffered(platform::FileSystem& fs, const std::filesystem::path& path,
                                         HashAlgorithm algorithm, platform::ProgressBar* bar = nullptr,
                                         const ChunkFn& on_chunk = {});

// The same for the file at `relative` below the held `folder`, reached from
// it without following a link (Folder::open_unbuffered_beneath): the check
// reads the file the folder holds, whatever now stands at its path.
Result<std::string> hash_file_unbuffered(platform::Folder& folder, const std::filesystem::path& relative,
                                         HashAlgorithm algorithm, platform::ProgressBar* bar = nullptr,
                                         const ChunkFn& on_chunk = {});

// hash_file_unbuffered for a file opened for it already, read from its
// start up to the size it had when opened.
Result<std::string> hash_opened_unbuffered(platform::UnbufferedFile& file, HashAlgorithm algorithm,
                                           platform::ProgressBar* bar = nullptr, const ChunkFn& on_chunk = {});

}  // namespace vesk
