/*
 * Turns the engine's records into their compact JSON forms and back, and maps each option
 * enumeration to its stored word. Each enum's words sit in one array whose position is the enum's
 * numeric value, so to_word indexes the same table that from_word scans. The writers append fields
 * in a fixed order straight into the caller's string and fail only when a path is not valid UTF-8.
 * The readers take each field through JsonFields and return the first error they meet.
 */
#include "records/records.h"

#include <array>
#include <nlohmann/json.hpp>
#include <span>

#include "base/utf8.h"
#include "records/json_fields.h"
#include "records/json_text.h"

namespace vesk {
namespace {

// Each table lists its words in the enum's declaration order, so index i is the word of the value
// whose underlying number is i. Reordering either the table or the enum without the other would
// swap the words stored in journals.
constexpr std::array<std::string_view, 3> kHashAlgorithmWords = {"Sha256", "Blake3", "Md5"};
constexpr std::array<std::string_view, 2> kHashModeWords = {"Full", "NoHash"};
constexpr std::array<std::string_view, 5> kConflictModeWords = {"Skip", "Overwrite", "Abort", "KeepBoth",
                                                                "KeepNewer"};
constexpr std::array<std::string_view, 3> kThreadSpeedWords = {"Full", "Half", "Slow"};
constexpr std::array<std::string_view, 6> kJobStatusWords = {"running", "completed", "interrupted",
                                                             "stopped", "failed",    "unfinished"};
constexpr std::array<std::string_view, 2> kSourceKindWords = {"urls", "local"};

// Picks the word table of E at compile time; each enum served by to_word and from_word has one
// branch here.
template <class E>
constexpr std::span<const std::string_view> words_of() {
  if constexpr (std::is_same_v<E, HashAlgorithm>) return kHashAlgorithmWords;
  if constexpr (std::is_same_v<E, HashMode>) return kHashModeWords;
  if constexpr (std::is_same_v<E, ConflictMode>) return kConflictModeWords;
  if constexpr (std::is_same_v<E, ThreadSpeed>) return kThreadSpeedWords;
  if constexpr (std::is_same_v<E, JobStatus>) return kJobStatusWords;
  if constexpr (std::is_same_v<E, SourceKind>) return kSourceKindWords;
}

template <class E>
std::string_view word_of(E value) {
  // The enum's underlying value is the index: ConflictMode::KeepBoth is 3, which gives
  // kConflictModeWords[3], "KeepBoth".
  return words_of<E>()[static_cast<std::size_t>(value)];
}

// Free text is written through append_json_text, which replaces invalid UTF-8 rather than failing
// (see the tests); absent text becomes null.
void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_text(out, *text);
  } else {
    out += "null";
  }
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_optional_bool(std::string& out, std::optional<bool> value) {
  if (value) {
    append_bool(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

// Non-template overloads, so callers need only the declarations in the header.
std::string_view to_word(HashAlgorithm value) { return word_of(value); }
std::string_view to_word(HashMode value) { return word_of(value); }
std::string_view to_word(ConflictMode value) { return word_of(value); }
std::string_view to_word(ThreadSpeed value) { return word_of(value); }
std::string_view to_word(JobStatus value) { return word_of(value); }
std::string_view to_word(SourceKind value) { return word_of(value); }

// Linear search over the same table that to_word indexes, so a match must be exact and
// case-sensitive, and the index found is cast back to the enum. An empty word, or one in another
// case, gives nullopt.
template <class E>
std::optional<E> from_word(std::string_view word) {
  const auto words = words_of<E>();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}
// Explicit instantiations: the template body is defined only in this file, so every enum used
// through the header's from_word must be listed here.
template std::optional<HashAlgorithm> from_word<HashAlgorithm>(std::string_view);
template std::optional<HashMode> from_word<HashMode>(std::string_view);
template std::optional<ConflictMode> from_word<ConflictMode>(std::string_view);
template std::optional<ThreadSpeed> from_word<ThreadSpeed>(std::string_view);
template std::optional<JobStatus> from_word<JobStatus>(std::string_view);
template std::optional<SourceKind> from_word<SourceKind>(std::string_view);

bool is_url_location(std::string_view location) {
  return location.starts_with("http://") || location.starts_with("https://");
}

namespace {

}  // namespace

// Unlike free text, a path that is not valid UTF-8 is rejected rather than replaced, so no path is
// written in altered form. The check runs first, so nothing is appended on failure.
Result<void, RecordError> append_json_path_bytes(std::string& out, std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return RecordError{std::string(kPathNotUtf8)};
  append_json_string(out, bytes);
  return {};
}

// Checks and writes the path's native byte form.
Result<void, RecordError> append_json_path(std::string& out, const std::filesystem::path& path) {
  return append_json_path_bytes(out, path.native());
}

namespace {

// An absent path is written as null and cannot fail; a present path must pass the UTF-8 check.
Result<void, RecordError> append_optional_path(std::string& out, const std::optional<std::filesystem::path>& path) {
  if (!path) {
    out += "null";
    return {};
  }
  return append_json_path(out, *path);
}

}  // namespace

// Fields are appended in struct order with no whitespace. Only the two path fields can fail:
// VESK_TRY then returns early and leaves a partial object in out.
Result<void, RecordError> append_json(std::string& out, const FileCopyResult& r) {
  out.push_back('{');
  append_json_key(out, "source_path");
  VESK_TRY(append_json_path_bytes(out, r.source_path));
  append_json_key(out, "dest_path");
  VESK_TRY(append_json_path_bytes(out, r.dest_path));
  append_json_key(out, "file_size");
  append_json_u64(out, r.file_size);
  append_json_key(out, "src_hash");
  // Hashes and messages go through the lossy text writer and cannot fail.
  append_json_text(out, r.src_hash);
  append_json_key(out, "dest_hash");
  append_json_text(out, r.dest_hash);
  append_json_key(out, "verified");
  append_bool(out, r.verified);
  append_json_key(out, "skipped");
  append_bool(out, r.skipped);
  append_json_key(out, "skip_reason");
  append_optional_text(out, r.skip_reason);
  append_json_key(out, "error");
  append_optional_text(out, r.error);
  append_json_key(out, "copy_time_ms");
  append_json_u64(out, r.copy_time_ms);
  append_json_key(out, "metadata_error");
  append_optional_text(out, r.metadata_error);
  append_json_key(out, "apple_hash");
  append_optional_text(out, r.apple_hash);
  append_json_key(out, "src_matches_apple");
  append_optional_bool(out, r.src_matches_apple);
  append_json_key(out, "dest_matches_apple");
  append_optional_bool(out, r.dest_matches_apple);
  append_json_key(out, "full_chain_verified");
  append_optional_bool(out, r.full_chain_verified);
  append_json_key(out, "apple_hash_missing");
  append_bool(out, r.apple_hash_missing);
  append_json_key(out, "moved");
  append_bool(out, r.moved);
  append_json_key(out, "move_error");
  append_optional_text(out, r.move_error);
  // An absent stamp is left out entirely rather than written as null, so records without one carry
  // no "dest_stamp" key.
  if (r.dest_stamp) {
    append_json_key(out, "dest_stamp");
    // Written as a four-element array [inode, size, changed_s, changed_ns]. The two signed fields
    // use to_string, so a negative value keeps its minus sign.
    out.push_back('[');
    append_json_u64(out, r.dest_stamp->inode);
    out.push_back(',');
    append_json_u64(out, r.dest_stamp->size);
    out.push_back(',');
    out += std::to_string(r.dest_stamp->changed_s);
    out.push_back(',');
    out += std::to_string(r.dest_stamp->changed_ns);
    out.push_back(']');
  }
  out.push_back('}');
  return {};
}

// expected_hash becomes a two-element array [algorithm word, digest], for example
// ["Sha256","ab12"], or null when absent.
Result<void, RecordError> append_json(std::string& out, const JobSource& s) {
  out.push_back('{');
  append_json_key(out, "location");
  append_json_text(out, s.location);
  append_json_key(out, "expected_hash");
  if (s.expected_hash) {
    out.push_back('[');
    append_json_string(out, to_word(s.expected_hash->algorithm));
    out.push_back(',');
    append_json_text(out, s.expected_hash->digest);
    out.push_back(']');
  } else {
    out += "null";
  }
  append_json_key(out, "icloud_csv");
  VESK_TRY(append_optional_path(out, s.icloud_csv));
  out.push_back('}');
  return {};
}

// Sources form a JSON array with commas only between elements. The first source whose icloud_csv
// is not valid UTF-8 ends the whole write.
Result<void, RecordError> append_json(std::string& out, const JobSpec& spec) {
  out.push_back('{');
  append_json_key(out, "sources");
  out.push_back('[');
  for (std::size_t i = 0; i < spec.sources.size(); ++i) {
    if (i > 0) out.push_back(',');
    VESK_TRY(append_json(out, spec.sources[i]));
  }
  out.push_back(']');
  append_json_key(out, "destination");
  // destination is held as text, so it is written lossily and cannot fail, while report_path is a
  // path and can fail.
  append_json_text(out, spec.destination);
  append_json_key(out, "algorithm");
  append_json_string(out, to_word(spec.algorithm));
  append_json_key(out, "hash_mode");
  append_json_string(out, to_word(spec.hash_mode));
  append_json_key(out, "conflict_mode");
  append_json_string(out, to_word(spec.conflict_mode));
  append_json_key(out, "thread_speed");
  append_json_string(out, to_word(spec.thread_speed));
  append_json_key(out, "move_files");
  append_bool(out, spec.move_files);
  append_json_key(out, "report_enabled");
  append_bool(out, spec.report_enabled);
  append_json_key(out, "report_path");
  VESK_TRY(append_optional_path(out, spec.report_path));
  out.push_back('}');
  return {};
}

// Reads each field in turn through JsonFields; the first field that is missing or of the wrong
// type returns its error and no record. The optional_ readers give absent values for the optional
// fields.
Result<FileCopyResult, RecordError> file_copy_result_from_json(const nlohmann::json& value) {
  VESK_ASSIGN_OR_RETURN(const JsonFields f, JsonFields::of(value, "file result"));
  FileCopyResult r;
  VESK_ASSIGN_OR_RETURN(r.source_path, f.path("source_path"));
  VESK_ASSIGN_OR_RETURN(r.dest_path, f.path("dest_path"));
  VESK_ASSIGN_OR_RETURN(r.file_size, f.u64("file_size"));
  VESK_ASSIGN_OR_RETURN(r.src_hash, f.text("src_hash"));
  VESK_ASSIGN_OR_RETURN(r.dest_hash, f.text("dest_hash"));
  VESK_ASSIGN_OR_RETURN(r.verified, f.boolean("verified"));
  VESK_ASSIGN_OR_RETURN(r.skipped, f.boolean("skipped"));
  VESK_ASSIGN_OR_RETURN(r.skip_reason, f.optional_text("skip_reason"));
  VESK_ASSIGN_OR_RETURN(r.error, f.optional_text("error"));
  VESK_ASSIGN_OR_RETURN(r.copy_time_ms, f.u64("copy_time_ms"));
  VESK_ASSIGN_OR_RETURN(r.metadata_error, f.optional_text("metadata_error"));
  VESK_ASSIGN_OR_RETURN(r.apple_hash, f.optional_text("apple_hash"));
  VESK_ASSIGN_OR_RETURN(r.src_matches_apple, f.optional_boolean("src_matches_apple"));
  VESK_ASSIGN_OR_RETURN(r.dest_matches_apple, f.optional_boolean("dest_matches_apple"));
  VESK_ASSIGN_OR_RETURN(r.full_chain_verified, f.optional_boolean("full_chain_verified"));
  VESK_ASSIGN_OR_RETURN(r.apple_hash_missing, f.boolean("apple_hash_missing"));
  VESK_ASSIGN_OR_RETURN(r.moved, f.boolean("moved"));
  VESK_ASSIGN_OR_RETURN(r.move_error, f.optional_text("move_error"));
  // A null pointer here means the key is absent, which leaves dest_stamp unset, as in records
  // written without a stamp.
  VESK_ASSIGN_OR_RETURN(const nlohmann::json* stamp, f.optional("dest_stamp"));
  if (stamp != nullptr) {
    // whole tests that one element is an integer. It is called only after the size test has shown
    // that all four indices exist, because || stops at the first failing test.
    const auto whole = [&](std::size_t i) { return (*stamp)[i].is_number_integer(); };
    // Accepts only four integers, with an unsigned inode and size and nanoseconds from 0 to
    // 999999999. For example, [5,10,42,1000000000] fails on its last element, while a negative
    // changed_s passes.
    if (!stamp->is_array() || stamp->size() != 4 || !whole(0) || !whole(1) || !whole(2) || !whole(3) ||
        !(*stamp)[0].is_number_unsigned() || !(*stamp)[1].is_number_unsigned() ||
        (*stamp)[3].get<std::int64_t>() < 0 || (*stamp)[3].get<std::int64_t>() > 999'999'999) {
      return RecordError{"file result: dest_stamp is not an inode number, a size and a change time"};
    }
    // The range check above lets changed_ns narrow to int32 without loss.
    r.dest_stamp = CopyStamp{(*stamp)[0].get<std::uint64_t>(), (*stamp)[1].get<std::uint64_t>(),
                             (*stamp)[2].get<std::int64_t>(), static_cast<std::int32_t>((*stamp)[3].get<std::int64_t>())};
  }
  return r;
}

Result<JobSource, RecordError> job_source_from_json(const nlohmann::json& value) {
  VESK_ASSIGN_OR_RETURN(const JsonFields f, JsonFields::of(value, "job source"));
  JobSource s;
  VESK_ASSIGN_OR_RETURN(s.location, f.text("location"));
  VESK_ASSIGN_OR_RETURN(const nlohmann::json* expected, f.optional("expected_hash"));
  if (expected != nullptr) {
    // Only the digest's type is checked here. The first element is left to enum_word below, which
    // must map it to an algorithm word, so ["sha256","ab"] passes this test but fails there.
    if (!expected->is_array() || expected->size() != 2 || !(*expected)[1].is_string()) {
      return RecordError{"job source: expected_hash is not an algorithm and a digest"};
    }
    VESK_ASSIGN_OR_RETURN(const HashAlgorithm algorithm,
                          JsonFields::enum_word<HashAlgorithm>((*expected)[0], "expected_hash"));
    s.expected_hash = ExpectedHash{algorithm, (*expected)[1].get<std::string>()};
  }
  VESK_ASSIGN_OR_RETURN(s.icloud_csv, f.optional_path("icloud_csv"));
  return s;
}

Result<JobSpec, RecordError> job_spec_from_json(const nlohmann::json& value) {
  VESK_ASSIGN_OR_RETURN(const JsonFields f, JsonFields::of(value, "job spec"));
  JobSpec spec;
  // sources is required and must be an array. Its elements are parsed in order, and the first bad
  // one fails the whole spec; an empty array gives a spec with no sources.
  VESK_ASSIGN_OR_RETURN(const nlohmann::json* sources, f.required("sources"));
  if (!sources->is_array()) return RecordError{"job spec: sources is not an array"};
  for (const nlohmann::json& element : *sources) {
    VESK_ASSIGN_OR_RETURN(JobSource source, job_source_from_json(element));
    spec.sources.push_back(std::move(source));
  }
  VESK_ASSIGN_OR_RETURN(spec.destination, f.text("destination"));
  // Enum fields are read back by the stored words that to_word writes.
  VESK_ASSIGN_OR_RETURN(spec.algorithm, f.word<HashAlgorithm>("algorithm"));
  VESK_ASSIGN_OR_RETURN(spec.hash_mode, f.word<HashMode>("hash_mode"));
  VESK_ASSIGN_OR_RETURN(spec.conflict_mode, f.word<ConflictMode>("conflict_mode"));
  VESK_ASSIGN_OR_RETURN(spec.thread_speed, f.word<ThreadSpeed>("thread_speed"));
  VESK_ASSIGN_OR_RETURN(spec.move_files, f.boolean("move_files"));
  VESK_ASSIGN_OR_RETURN(spec.report_enabled, f.boolean("report_enabled"));
  VESK_ASSIGN_OR_RETURN(spec.report_path, f.optional_path("report_path"));
  return spec;
}

}  // namespace vesk
