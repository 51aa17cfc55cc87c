/*
 * Keeps a cached copy of what the job list shows of a journal, stored beside it as one JSON object
 * and read back only while it still matches that journal. write_summary measures the journal's
 * size and an FNV-1a fingerprint of its first and last 4 KiB, then serialises the entry together
 * with both values and kFormat. It replaces the summary through a freshly created temporary file.
 * read_summary parses the stored object and rejects any other format; it returns the entry only if
 * the journal's current size and fingerprint equal the stored ones. The name helpers map journal
 * names to summary and temporary names and back.
 */
#include "job/journal_summary.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>
#include <vector>

#include "records/json_fields.h"
#include "records/json_text.h"

namespace vesk::job {
namespace {

constexpr std::string_view kSummaryExtension = ".summary";
constexpr std::string_view kTemporaryExtension = ".summary-tmp";
constexpr std::size_t kFingerprintSpan = 4096;
// A summary holds a few names and counts; anything larger is not one.
constexpr std::uint64_t kMaxSummaryBytes = 16 * 1024 * 1024;
// Bumped whenever what a summary holds or means changes: a summary of
// another form is rebuilt, never misread.
constexpr std::uint64_t kFormat = 2;

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_text(out, *text);
  } else {
    out += "null";
  }
}

// For example, "/jobs/j.jsonl" becomes "/jobs/j.summary-tmp".
std::filesystem::path temporary_path(const std::filesystem::path& journal_path) {
  std::filesystem::path path = journal_path;
  return path.replace_extension(kTemporaryExtension);
}

// One FNV-1a step per byte: xor the byte in, then multiply by the 64-bit FNV prime. The caller
// passes the running value, so two spans can be chained into one hash.
std::uint64_t fnv1a(std::uint64_t hash, std::span<const std::byte> bytes) {
  for (const std::byte b : bytes) {
    hash ^= static_cast<std::uint64_t>(b);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Reads until buf is full, advancing offset past each partial read. A failed read, or a
// zero-length read (end of file before buf is full), gives false. An empty buf succeeds without
// any read.
bool read_exactly(platform::WritableFile& file, std::uint64_t offset, std::span<std::byte> buf) {
  while (!buf.empty()) {
    auto n = file.read_at(offset, buf);
    if (!n.has_value() || *n == 0) return false;
    offset += *n;
    buf = buf.subspan(*n);
  }
  return true;
}

// The journal size and fingerprint passed in are stored next to kFormat, so a reader can compare
// them with the journal as it is later.
std::string summary_text(const JobListEntry& entry, std::uint64_t journal_size, std::uint64_t fingerprint) {
  std::string out = "{";
  append_json_key(out, "format");
  append_json_u64(out, kFormat);
  append_json_key(out, "journal_size");
  append_json_u64(out, journal_size);
  append_json_key(out, "fingerprint");
  append_json_u64(out, fingerprint);
  append_json_key(out, "id");
  append_json_text(out, entry.id);
  append_json_key(out, "created_at");
  append_json_text(out, entry.created_at);
  append_json_key(out, "sources");
  out.push_back('[');
  for (std::size_t i = 0; i < entry.sources.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_text(out, entry.sources[i]);
  }
  out.push_back(']');
  append_json_key(out, "destination");
  append_json_text(out, entry.destination);
  append_json_key(out, "move_files");
  out += entry.move_files ? "true" : "false";
  append_json_key(out, "done_files");
  append_json_u64(out, entry.done_files);
  append_json_key(out, "failed_files");
  append_json_u64(out, entry.failed_files);
  append_json_key(out, "last_status");
  append_json_string(out, to_word(entry.last_status));
  append_json_key(out, "last_error");
  if (entry.last_error) {
    append_json_text(out, *entry.last_error);
  } else {
    out += "null";
  }
  append_json_key(out, "last_activity");
  append_json_text(out, entry.last_activity);
  append_json_key(out, "expected_hashes");
  out.push_back('[');
  for (std::size_t i = 0; i < entry.expected_hashes.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::optional<ExpectedHash>& hash = entry.expected_hashes[i];
    if (!hash) {
      out += "null";
      continue;
    }
    out.push_back('[');
    append_json_string(out, to_word(hash->algorithm));
    out.push_back(',');
    append_json_text(out, hash->digest);
    out.push_back(']');
  }
  out.push_back(']');
  append_json_key(out, "icloud_csvs");
  out.push_back('[');
  for (std::size_t i = 0; i < entry.icloud_csvs.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_optional_text(out, entry.icloud_csvs[i]);
  }
  out.push_back(']');
  append_json_key(out, "report_enabled");
  out += entry.report_enabled ? "true" : "false";
  append_json_key(out, "report_path");
  append_optional_text(out, entry.report_path);
  out += "}\n";
  return out;
}

// The parsed summary: the journal size and fingerprint it was written for, and the entry to show
// while both still match.
struct StoredSummary {
  std::uint64_t journal_size = 0;
  std::uint64_t fingerprint = 0;
  JobListEntry entry;
};

// Any mismatch gives nullopt: a missing or different format number, a required key missing or of
// the wrong kind, an algorithm word from_word does not know, or an array member of the wrong type.
// The caller treats nullopt as no summary.
std::optional<StoredSummary> parse_summary(std::string_view text) {
  const std::optional<nlohmann::json> value = parse_json_value(text);
  if (!value) return std::nullopt;
  auto fields = JsonFields::of(*value, "journal summary");
  if (!fields) return std::nullopt;
  const JsonFields& f = *fields;
  auto format = f.u64("format");
  // A summary of another format is refused before any other key is read, so a changed layout is
  // rebuilt rather than misread.
  if (!format || *format != kFormat) return std::nullopt;

  StoredSummary s;
  JobListEntry& e = s.entry;
  auto size = f.u64("journal_size");
  auto fingerprint = f.u64("fingerprint");
  auto id = f.text("id");
  auto created_at = f.text("created_at");
  auto sources = f.required("sources");
  auto destination = f.text("destination");
  auto move_files = f.boolean("move_files");
  auto done = f.u64("done_files");
  auto failed = f.u64("failed_files");
  auto status = f.word<JobStatus>("last_status");
  auto error = f.optional_text("last_error");
  auto activity = f.text("last_activity");
  auto hashes = f.required("expected_hashes");
  auto csvs = f.required("icloud_csvs");
  auto report_enabled = f.boolean("report_enabled");
  auto report_path = f.optional_text("report_path");
  // Every lookup is checked before the scalar values are moved into the entry.
  if (!size || !fingerprint || !id || !created_at || !sources || !destination || !move_files || !done || !failed ||
      !status || !error || !activity || !(*sources)->is_array() || !hashes || !(*hashes)->is_array() || !csvs ||
      !(*csvs)->is_array() || !report_enabled || !report_path) {
    return std::nullopt;
  }
  // A null keeps its place in the list as a source with no expected hash.
  for (const nlohmann::json& hash : **hashes) {
    if (hash.is_null()) {
      e.expected_hashes.emplace_back();
      continue;
    }
    if (!hash.is_array() || hash.size() != 2 || !hash[0].is_string() || !hash[1].is_string()) return std::nullopt;
    const auto algorithm = from_word<HashAlgorithm>(hash[0].get_ref<const std::string&>());
    if (!algorithm) return std::nullopt;
    e.expected_hashes.push_back(ExpectedHash{*algorithm, hash[1].get<std::string>()});
  }
  for (const nlohmann::json& csv : **csvs) {
    if (!csv.is_null() && !csv.is_string()) return std::nullopt;
    e.icloud_csvs.push_back(csv.is_null() ? std::nullopt : std::optional(csv.get<std::string>()));
  }
  e.report_enabled = *report_enabled;
  e.report_path = std::move(*report_path);
  for (const nlohmann::json& source : **sources) {
    if (!source.is_string()) return std::nullopt;
    e.sources.push_back(source.get<std::string>());
  }
  s.journal_size = *size;
  s.fingerprint = *fingerprint;
  e.id = std::move(*id);
  e.created_at = std::move(*created_at);
  e.destination = std::move(*destination);
  e.move_files = *move_files;
  e.done_files = *done;
  e.failed_files = *failed;
  e.last_status = *status;
  e.last_error = std::move(*error);
  e.last_activity = std::move(*activity);
  return s;
}

// The whole summary file, opened without following a symbolic link.
std::optional<std::string> read_summary_text(platform::FileSystem& fs, const std::filesystem::path& path) {
  // An existing regular file, never a link's target: the one no-follow open
  // the file system offers (nothing is written through it).
  auto file = fs.open_write(path, platform::CreateMode::ExistingAppend);
  // No file at the path, or one that cannot be opened this way, reads as no summary.
  if (!file.has_value()) return std::nullopt;
  auto size = (*file)->size();
  // Files over 16 MiB are refused before a buffer of their size is allocated.
  if (!size.has_value() || *size > kMaxSummaryBytes) return std::nullopt;
  std::string text(static_cast<std::size_t>(*size), '\0');
  if (!read_exactly(**file, 0, std::as_writable_bytes(std::span(text)))) return std::nullopt;
  return text;
}

}  // namespace

// For example, "/jobs/j.jsonl" becomes "/jobs/j.summary"; replace_extension swaps only the last
// extension.
std::filesystem::path summary_path(const std::filesystem::path& journal_path) {
  std::filesystem::path path = journal_path;
  return path.replace_extension(kSummaryExtension);
}

// The length test rejects a name that is the extension alone, such as ".summary".
bool is_summary_name(std::string_view file_name) {
  for (const std::string_view extension : {kSummaryExtension, kTemporaryExtension}) {
    if (file_name.size() > extension.size() && file_name.ends_with(extension)) return true;
  }
  return false;
}

// Expects a name accepted by is_summary_name: both "j.summary" and "j.summary-tmp" give "j.jsonl".
// Any name not ending in ".summary" is taken to end in ".summary-tmp".
std::string journal_name_of_summary(std::string_view file_name) {
  file_name.remove_suffix(file_name.ends_with(kSummaryExtension) ? kSummaryExtension.size()
                                                                 : kTemporaryExtension.size());
  return std::string(file_name) + ".jsonl";
}

// For size 10000, the hash covers bytes 0 to 4095 and then 5904 to 9999. For size 100, both reads
// cover the same 100 bytes, so a short journal is hashed twice. For size 0, both spans are empty
// and the result is the offset basis. A size past the file's end makes a read run short and gives
// nullopt.
std::optional<std::uint64_t> journal_fingerprint(platform::WritableFile& journal, std::uint64_t size) {
  std::array<std::byte, kFingerprintSpan> buf;
  // The 64-bit FNV offset basis.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto head = static_cast<std::size_t>(std::min<std::uint64_t>(size, kFingerprintSpan));
  if (!read_exactly(journal, 0, std::span(buf).first(head))) return std::nullopt;
  hash = fnv1a(hash, std::span(buf).first(head));
  if (!read_exactly(journal, size - head, std::span(buf).first(head))) return std::nullopt;
  return fnv1a(hash, std::span(buf).first(head));
}

// The size is compared before the fingerprint, so a journal of another length is rejected without
// reading its bytes.
std::optional<JobListEntry> read_summary(platform::FileSystem& fs, const std::filesystem::path& journal_path,
                                         platform::WritableFile& journal) {
  const std::optional<std::string> text = read_summary_text(fs, summary_path(journal_path));
  if (!text) return std::nullopt;
  std::optional<StoredSummary> stored = parse_summary(*text);
  if (!stored) return std::nullopt;
  auto size = journal.size();
  if (!size.has_value() || *size != stored->journal_size) return std::nullopt;
  // A fingerprint that cannot be computed is nullopt, which never equals a stored value, so this
  // case also reads as no summary.
  if (journal_fingerprint(journal, *size) != stored->fingerprint) return std::nullopt;
  return std::move(stored->entry);
}

// The size and fingerprint are taken at this call, so the summary describes the journal as it is
// now. Any failure returns early, leaving the previous summary or none.
void write_summary(platform::FileSystem& fs, const std::filesystem::path& journal_path,
                   platform::WritableFile& journal, const JobListEntry& entry) {
  auto size = journal.size();
  if (!size.has_value()) return;
  const std::optional<std::uint64_t> fingerprint = journal_fingerprint(journal, *size);
  if (!fingerprint) return;
  const std::string text = summary_text(entry, *size, *fingerprint);

  // Only the holder of the journal's lock writes here, so a temporary file
  // already present is a leftover of a crash. Creating it anew never
  // follows a link, and the rename replaces the summary's name itself.
  const std::filesystem::path temporary = temporary_path(journal_path);
  (void)fs.remove_file(temporary);
  // CreateMode::New fails on an existing name, which is why any leftover is removed first.
  auto file = fs.open_write(temporary, platform::CreateMode::New);
  if (!file.has_value()) return;
  // Not synced: a summary torn by a power cut fails to parse or to match
  // its journal, and reads as no summary; an fsync per listing would buy
  // nothing for a cache.
  const bool written = (*file)->write_all(std::as_bytes(std::span(text))).has_value();
  file->reset();
  // After a failed write or rename, the temporary file is removed, so no partial file stays beside
  // the journal.
  if (!written || !fs.rename(temporary, summary_path(journal_path), platform::RenameMode::Replace).has_value()) {
    (void)fs.remove_file(temporary);
  }
}

void remove_summary(platform::FileSystem& fs, const std::filesystem::path& journal_path) {
  (void)fs.remove_file(summary_path(journal_path));
  (void)fs.remove_file(temporary_path(journal_path));
}

}  // namespace vesk::job
