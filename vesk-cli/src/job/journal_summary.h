// The journal summary: a small file beside a job's journal ("{name}.summary"
// beside "{name}.jsonl") holding what the job list shows of that journal, so
// that listing a job of a million files need not replay its journal every
// time. It is only a cache, and never trusted blindly: it names the size of
// the journal it describes and a fingerprint of that journal's first and
// last bytes, and is used only while the journal still has exactly that
// size and those bytes (a journal appended to, cut short by a crash, or
// replaced reads as changed). It is written only by whoever holds the
// journal's lock, whole (a temporary file renamed over the summary), never
// through a symbolic link; failing to write, read or remove it is never an
// error. Thread safe for distinct journals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "job/job_listing.h"
#include "platform/file_system.h"

namespace vesk::job {

// The summary's path for the journal at `journal_path`: its extension
// replaced by ".summary".
std::filesystem::path summary_path(const std::filesystem::path& journal_path);

// True for the names of summaries and of their temporary files (extension
// "summary" or "summary-tmp"); never a journal's name.
bool is_summary_name(std::string_view file_name);

// The journal's name ("{name}.jsonl") for the summary or temporary file
// named `file_name` (see is_summary_name).
std::string journal_name_of_summary(std::string_view file_name);

// The journal's fingerprint: FNV-1a (64 bits) over its first and its last
// 4 KiB (the whole journal when shorter), read from `journal` open at the
// journal's `size` bytes. Nullopt when the bytes cannot be read.
std::optional<std::uint64_t> journal_fingerprint(platform::WritableFile& journal, std::uint64_t size);

// The entry of the summary of the journal at `journal_path`, open (and
// locked by the caller) as `journal`, when the summary describes the journal
// exactly as it is now; nullopt when there is no such summary, when it
// cannot be read or parsed, or when it describes other bytes.
std::optional<JobListEntry> read_summary(platform::FileSystem& fs, const std::filesystem::path& journal_path,
                                         platform::WritableFile& journal);

// Writes the summary of `entry` for the journal at `journal_path`, open
// (and locked by the caller) as `journal`, describing the journal as it is
// now. Failures are dropped: the summary is then missing or stale.
void write_summary(platform::FileSystem& fs, const std::filesystem::path& journal_path,
                   platform::WritableFile& journal, const JobListEntry& entry);

// Removes the summary of the journal at `journal_path` and any temporary
// file of it; failures are dropped.
void remove_summary(platform::FileSystem& fs, const std::filesystem::path& journal_path);

}  // namespace vesk::job
