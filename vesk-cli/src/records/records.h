// The engine's value records and option enumerations: FileCopyResult (the
// outcome of one file or URL of a run), JobSpec and JobSource (the parameters
// of a copy or move job), the enumerations HashAlgorithm, HashMode,
// ConflictMode, ThreadSpeed, JobStatus and SourceKind with their stored
// words, and the compact JSON forms in which the job journal keeps them.
// Records are plain values with no shared state; every function here is
// pure and thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash_algorithm.h"
#include "base/result.h"

namespace vesk {

enum class HashMode : std::uint8_t { Full, NoHash };
enum class ConflictMode : std::uint8_t { Skip, Overwrite, Abort, KeepBoth, KeepNewer };
enum class ThreadSpeed : std::uint8_t { Full, Half, Slow };
enum class JobStatus : std::uint8_t { Running, Completed, Interrupted, Stopped, Failed, Unfinished };
enum class SourceKind : std::uint8_t { Urls, Local };

// The stored word of a value: "Sha256", "NoHash", "KeepBoth", "completed",
// "urls", ... (options in UpperCamelCase, statuses and kinds in lower case).
std::string_view to_word(HashAlgorithm value);
std::string_view to_word(HashMode value);
std::string_view to_word(ConflictMode value);
std::string_view to_word(ThreadSpeed value);
std::string_view to_word(JobStatus value);
std::string_view to_word(SourceKind value);

// The value whose word is exactly `word` (case-sensitive), else nullopt.
// Defined for the six enumerations above.
template <class E>
std::optional<E> from_word(std::string_view word);

// The placeholder of a digest that was not computed.
inline constexpr std::string_view kNoDigest = "N/A";

// Why a record could not be written or read. Writing fails only with
// kPathNotUtf8; reading errors reach no user.
struct RecordError {
  std::string message;
};
inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

// What the drive told of a verified copy once the job had made it and set
// its times: its inode number, size and change time (seconds and
// nanoseconds). A file that still has all three is that copy: another file
// cannot take its change time where the drive keeps its own.
struct CopyStamp {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t changed_s = 0;
  std::int32_t changed_ns = 0;

  friend bool operator==(const CopyStamp&, const CopyStamp&) = default;
};

struct FileCopyResult {
  // The paths as their bytes (native form): a run holds a result for every
  // file, and a path object would hold a list of its components besides.
  std::string source_path;  // for a URL source, the URL
  std::string dest_path;
  std::uint64_t file_size = 0;
  std::string src_hash;   // lower-case hex, the expected digest of a URL as given, or "N/A"
  std::string dest_hash;  // lower-case hex or "N/A"
  bool verified = false;
  bool skipped = false;
  std::optional<std::string> skip_reason;
  std::optional<std::string> error;
  std::uint64_t copy_time_ms = 0;
  std::optional<std::string> metadata_error;
  std::optional<std::string> apple_hash;
  std::optional<bool> src_matches_apple;
  std::optional<bool> dest_matches_apple;
  std::optional<bool> full_chain_verified;
  bool apple_hash_missing = false;
  bool moved = false;
  std::optional<std::string> move_error;
  // Of a verified copy, where a later session may not be able to confirm
  // its folder (JobJournal::starts_durable_first); journals of earlier
  // versions record none. Written as "dest_stamp" only when present.
  std::optional<CopyStamp> dest_stamp;

  friend bool operator==(const FileCopyResult&, const FileCopyResult&) = default;
};

// The digest a URL download must have, as the user gave it, and the
// algorithm the download is hashed with.
struct ExpectedHash {
  HashAlgorithm algorithm = HashAlgorithm::Sha256;
  std::string digest;

  friend bool operator==(const ExpectedHash&, const ExpectedHash&) = default;
};

struct JobSource {
  std::string location;  // a URL (see is_url_location) or a local path, as text
  std::optional<ExpectedHash> expected_hash;
  std::optional<std::filesystem::path> icloud_csv;

  friend bool operator==(const JobSource&, const JobSource&) = default;
};

// True when `location` begins with "http://" or "https://", exactly and in
// lower case; any other location is a local path.
bool is_url_location(std::string_view location);

struct JobSpec {
  std::vector<JobSource> sources;
  std::string destination;
  HashAlgorithm algorithm = HashAlgorithm::Sha256;
  HashMode hash_mode = HashMode::Full;
  ConflictMode conflict_mode = ConflictMode::Skip;
  ThreadSpeed thread_speed = ThreadSpeed::Full;
  bool move_files = false;
  bool report_enabled = false;
  std::optional<std::filesystem::path> report_path;

  friend bool operator==(const JobSpec&, const JobSpec&) = default;
};

// Appends the record's compact JSON object to `out`, every field in declared
// order, absent optional values as null. Fails with kPathNotUtf8 when a path
// field is not valid UTF-8; `out` then holds a partial object that the
// caller discards.
Result<void, RecordError> append_json(std::string& out, const FileCopyResult& result);
Result<void, RecordError> append_json(std::string& out, const JobSource& source);
Result<void, RecordError> append_json(std::string& out, const JobSpec& spec);

// Appends `path` as a JSON string, or fails with kPathNotUtf8.
Result<void, RecordError> append_json_path(std::string& out, const std::filesystem::path& path);
// The same for a path kept as its bytes.
Result<void, RecordError> append_json_path_bytes(std::string& out, std::string_view bytes);

// Reads a record from a parsed JSON object: fields in any order, unknown keys
// ignored, optional fields absent when missing. Fails on a value that is not
// an object, a missing required field, a repeated field, a wrong JSON type,
// an unknown or wrongly cased enumeration word, a number that is not a
// non-negative integer fitting 64 bits, or an expected_hash that is neither
// null nor a two-element array.
Result<FileCopyResult, RecordError> file_copy_result_from_json(const nlohmann::json& value);
Result<JobSource, RecordError> job_source_from_json(const nlohmann::json& value);
Result<JobSpec, RecordError> job_spec_from_json(const nlohmann::json& value);

}  // namespace vesk
