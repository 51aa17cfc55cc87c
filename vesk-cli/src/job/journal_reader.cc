/*
 * Splits a journal file into lines through a growing buffer and turns each line into a Record.
 * next_line keeps unread bytes between start_ and end_, remembers in scanned_ how many of them
 * have no line feed, and drops lines over max_line_. next strips a carriage return, checks UTF-8,
 * may skip output records, and tries scan_writer_line before parse_record_line.
 */
#include "job/journal_reader.h"

#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/utf8.h"
#include "job/journal_line_scan.h"

namespace vesk::job {
namespace {

// Large enough that reading a journal of a million files costs few system
// calls; a longer line grows the buffer to its length.
constexpr std::size_t kReadBuffer = 64 * 1024;

// Plain ASCII needs no further UTF-8 check; journal lines nearly always are.
bool is_ascii(std::string_view text) {
  // ORs all bytes together eight at a time; a set top bit means some byte is not ASCII.
  std::size_t i = 0;
  std::uint64_t any = 0;
  for (std::uint64_t w; i + 8 <= text.size(); i += 8) {
    std::memcpy(&w, text.data() + i, 8);
    any |= w;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & 0x8080808080808080ULL) == 0;
}

bool is_output_record(const Record& record) {
  return std::holds_alternative<Record::Started>(record.value) ||
         std::holds_alternative<Record::Preexisting>(record.value) ||
         std::holds_alternative<Record::CreatedDirs>(record.value) ||
         std::holds_alternative<Record::Temporary>(record.value);
}

// A line that begins so is a record of that kind or no record at all (a
// second `record` key rejects the line), never a record of another kind.
bool is_output_record_line(std::string_view line) {
  for (const std::string_view start :
       {R"({"record":"started",)", R"({"record":"preexisting",)", R"({"record":"created_dirs",)",
        R"({"record":"temporary",)"}) {
    if (line.starts_with(start)) return true;
  }
  return false;
}

}  // namespace

JournalReader::JournalReader(platform::ReadableFile& file, OutputRecords output, std::size_t max_line)
    : file_(file), output_(output), max_line_(max_line), buffer_(kReadBuffer) {}

Result<std::optional<std::string_view>> JournalReader::next_line() {
  for (;;) {
    const char* begin = buffer_.data() + start_;
    const std::size_t held = end_ - start_;
    // Searches only bytes not searched before, so a long line is not rescanned after each read.
    if (const void* lf = std::memchr(begin + scanned_, '\n', held - scanned_)) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
      start_ += length + 1;
      scanned_ = 0;
      // A line over max_line_ is dropped, as is the tail of a line whose start was already
      // discarded.
      if (skipping_ || length > max_line_) {
        skipping_ = false;
        continue;
      }
      return std::optional<std::string_view>(std::string_view(begin, length));
    }
    scanned_ = held;
    // With no line end found and more than max_line_ held, the bytes are discarded and skipping_
    // drops the rest of that line.
    if (skipping_ || held > max_line_) {
      skipping_ = true;
      start_ = end_ = scanned_ = 0;
    }
    if (at_eof_) {
      if (end_ == start_) return std::optional<std::string_view>();
      start_ = end_;
      scanned_ = 0;
      // A last line without a line end is still returned; the view points into the buffer until
      // the next call.
      return std::optional<std::string_view>(std::string_view(begin, held));
    }
    if (start_ > 0) {
      std::memmove(buffer_.data(), begin, held);
      start_ = 0;
      end_ = held;
    }
    // Doubles when full, e.g. a 70,000-byte line fills 65,536 bytes and grows the buffer to
    // 131,072.
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    auto n = file_.read(std::as_writable_bytes(std::span(buffer_).subspan(end_)));
    if (!n.has_value()) return EngineError::read_file(n.error().text());
    if (*n == 0) at_eof_ = true;
    end_ += *n;
  }
}

Result<std::optional<Record>> JournalReader::next() {
  for (;;) {
    VESK_ASSIGN_OR_RETURN(std::optional<std::string_view> line, next_line());
    if (!line) return std::optional<Record>();
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    if (!is_ascii(*line) && !is_valid_utf8(*line)) return EngineError::read_file("stream did not contain valid UTF-8");
    if (output_ == OutputRecords::Skip && is_output_record_line(*line)) continue;
    if (auto scanned = scan_writer_line(*line)) return scanned;
    auto record = parse_record_line(*line);
    // A line the general reader rejects is passed over rather than ending the read.
    if (!record.has_value()) continue;
    // Catches output records in forms the prefix test misses, such as reordered keys.
    if (output_ == OutputRecords::Skip && is_output_record(*record)) continue;
    return std::optional<Record>(std::move(record).value());
  }
}

Result<std::vector<Record>> read_journal(platform::ReadableFile& file) {
  JournalReader reader(file);
  std::vector<Record> records;
  for (;;) {
    VESK_ASSIGN_OR_RETURN(std::optional<Record> record, reader.next());
    if (!record) return records;
    records.push_back(std::move(*record));
  }
}

Result<std::vector<Record>> read_journal(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto file = fs.open_read_no_follow(path);
  if (!file.has_value()) return EngineError::read_file(file.error().text());
  return read_journal(**file);
}

}  // namespace vesk::job
