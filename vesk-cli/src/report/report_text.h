// The text blocks that the copy reports share: number and time formats, the
// banner and separator lines, status words and algorithm names, the sources,
// sessions and hash-mode blocks, one file entry with its status tag, and the
// counters over a result list. Every report line ends with a single line
// feed; no locale is consulted. Pure functions over their arguments; thread
// safe (a sink is used by one thread at a time).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/format_size.h"
#include "platform/file_system.h"
#include "records/records.h"
#include "records/session_summary.h"
#include "report/text_sink.h"

namespace vesk::report {

// 58 "=" and 58 "-", each with its line feed.
inline constexpr std::string_view kBannerLine = "==========================================================\n";
inline constexpr std::string_view kSeparatorLine = "----------------------------------------------------------\n";
// The title line between two banner lines, centred in 58 columns.
inline constexpr std::string_view kForensicTitleLine = "                Vesk Forensic Report                      \n";

// The report word of a session status: "IN PROGRESS", "Completed",
// "INTERRUPTED", "STOPPED BY USER", "FAILED TO START",
// "ENDED UNEXPECTEDLY (Vesk was closed or crashed)".
std::string_view status_word(JobStatus status);

// "SHA256", "BLAKE3" or "MD5".
std::string_view algorithm_name(HashAlgorithm algorithm);

// A per-file or total time: "{ms}ms" below one second, "{:.2}s" below one
// minute, else "{:.2}m" (fractions rounded like printf in the C locale).
std::string format_duration_ms(std::uint64_t ms);

// An elapsed time: "{h}h {m}m {s}s" from one hour, "{m}m {s}s" from one
// minute, "{s}s" from one second, else "{ms}ms".
std::string format_elapsed(std::uint64_t ms);

// A download hashed with nothing to check it against: not skipped, no error,
// src_hash "N/A" and dest_hash a real digest.
bool is_unverified_download(const FileCopyResult& result);
std::uint64_t count_unverified_downloads(std::span<const FileCopyResult> results);

// Results whose source matched Apple's digest but whose destination did not.
std::uint64_t count_copy_failures(std::span<const FileCopyResult> results);

// "{label}" padded with spaces to 20 characters, then `value` and a line
// feed: the top-level value lines of every report.
std::string value_line(std::string_view label, std::string_view value);

// Each block writes its lines to `sink` and returns the sink's first error,
// writing nothing after it.

// "Source:" with the one source, or "Sources ({n}):" and one "  - " line per
// source; then "Destination:".
platform::OsResult<void> write_sources_block(TextSink& sink, std::span<const std::string> sources,
                                             std::string_view destination);

// Separator, "SESSIONS:", separator, one numbered line per session (with its
// end and elapsed time when it has ended, and an "   Error: " line when it
// has an error), then an empty line.
platform::OsResult<void> write_sessions_block(TextSink& sink, std::span<const SessionSummary> sessions);

// "Hash Mode:" with "Disabled" for NoHash, else "{algorithm} (full verify)".
platform::OsResult<void> write_hash_mode_line(TextSink& sink, HashAlgorithm algorithm, HashMode hash_mode);

// The status tag of a file entry, e.g. "[Copied and Verified]".
std::string_view file_entry_tag(const FileCopyResult& result, HashMode hash_mode);

// Appends one file entry (tag, detail lines, empty line) to `out`.
void append_file_entry(std::string& out, const FileCopyResult& result, HashMode hash_mode);

// Writes one file entry to `sink`.
platform::OsResult<void> write_file_entry(TextSink& sink, const FileCopyResult& result, HashMode hash_mode);

}  // namespace vesk::report
