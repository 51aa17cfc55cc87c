// The journal line reader: reads a job journal from start to end and gives
// the records of its readable lines, in file order, one at a time, holding
// only its read buffer and the line at hand (never the journal's records).
// Lines end in LF or CR LF; the last needs no line feed. A line that is not
// a readable record (cut short, unknown tag, missing or repeated field,
// wrong type, not exactly one JSON object, empty) is skipped silently.
// Takes no lock: it reads through its own handle. A JournalReader is used
// by one thread at a time; the free functions are thread safe for distinct
// files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "job/journal_record.h"
#include "platform/file_system.h"

namespace vesk::job {

// Whether a reader gives the records that only say what the job wrote
// where (started, preexisting, created_dirs). A count of results needs none
// of them, and skipping them, the reader does not parse those in the
// writer's form at all (their lines are still checked for UTF-8).
enum class OutputRecords : std::uint8_t { Read, Skip };

// The longest line the job listing reads. The lines it reads (the job,
// session and file records; it skips the others) are bounded by path
// lengths, except the job record's list of sources: 32 MiB holds several
// hundred thousand of them. A longer line is damage, and holding it (and
// its parsed form, several times larger) would cost a listing gigabytes.
inline constexpr std::size_t kListingMaxLineBytes = 32 * 1024 * 1024;

class JournalReader {
 public:
  // Reads `file` from its current position; `file` must outlive the reader.
  // A line longer than `max_line` bytes is skipped like any other line that
  // is no readable record, without being held (nor checked for UTF-8); the
  // reader's buffer then never grows past twice `max_line`.
  explicit JournalReader(platform::ReadableFile& file, OutputRecords output = OutputRecords::Read,
                         std::size_t max_line = std::numeric_limits<std::size_t>::max());
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;

  // The next readable record, or nullopt at the end of the file. Fails with
  // EngineError::read_file("stream did not contain valid UTF-8") at a line
  // that is not valid UTF-8, and with EngineError::read_file(OS error text)
  // when a read fails; the reader must not be used after a failure.
  Result<std::optional<Record>> next();

 private:
  // The next line without its line feed, valid until the next call; nullopt
  // at the end of the file.
  Result<std::optional<std::string_view>> next_line();

  platform::ReadableFile& file_;
  OutputRecords output_;
  std::size_t max_line_;
  bool skipping_ = false;  // within a line longer than max_line_, dropped as it is read
  std::vector<char> buffer_;
  std::size_t start_ = 0;    // the first byte of buffer_ not yet given out
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  std::size_t end_ = 0;      // the end of the bytes read into buffer_
  bool at_eof_ = false;
};

// Every readable record of `file`, read from its current position to its
// end, with JournalReader's errors; no record is returned on failure. Holds
// them all: for small journals (a replay streams them instead).
Result<std::vector<Record>> read_journal(platform::ReadableFile& file);

// The same for the journal at `path`; failing to open it fails the read with
// EngineError::read_file(OS error text).
Result<std::vector<Record>> read_journal(platform::FileSystem& fs, const std::filesystem::path& path);

}  // namespace vesk::job
