// JournalWriter: appends records to a job journal, one whole line (or one
// batch of whole lines) per write. Lines are assembled before the writer lock
// is taken; the lock covers one write, so lines from many threads never
// interleave. A sync runs outside the lock: appends need not wait for it.
// When the file's last byte is not a line feed (a line cut short by a crash
// or a failed write), the next line is preceded by a line feed so that it is
// not glued to the broken one. All member functions are thread safe.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_error.h"
#include "base/result.h"
#include "job/journal_record.h"
#include "platform/file_system.h"

namespace vesk::job {

class JournalWriter {
 public:
  // Takes over `file`, which must be open for appending and readable (the
  // platform's writable files are), positioned anywhere.
  explicit JournalWriter(std::unique_ptr<platform::WritableFile> file);
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Opens (creating when missing) the journal at `path` for appending.
  static platform::OsResult<std::unique_ptr<JournalWriter>> open(platform::FileSystem& fs,
                                                                 const std::filesystem::path& path);

  // Serializes `record` and appends its line. Fails, writing nothing, with
  // "path contains invalid UTF-8 characters" when a path of the record is
  // not UTF-8; fails with the OS error text when the write fails (part of
  // the line may then be in the file).
  Result<void, std::string> append(const Record& record);
  // Appends the lines of `records`, in order, with one write. A record
  // whose line cannot be made (a path that is not UTF-8) is left out.
  // Answers, for each record, whether its line reached the file: none did
  // when the write fails, since any part of them may be there.
  std::vector<bool> append_all(std::span<const Record> records);

  // Forces the journal's written data to stable storage (fdatasync).
  platform::OsResult<void> sync();

  // The journal file, to read what was written. Only while no append or
  // sync runs.
  platform::WritableFile& file() { return *file_; }

 private:
  enum class Tail { Unknown, LineEnd, Broken };

  // The state of the file's end, read from the file when not known.
  // Requires mu_.
  Tail tail_locked();
  // Writes `lines`, whole lines after a spare line feed in front. The spare
  // is written only when the file's end is broken (or cannot be read: an
  // empty line costs nothing on reading).
  platform::OsResult<void> write_lines(std::string_view lines);

  std::mutex mu_;
  std::unique_ptr<platform::WritableFile> file_;
  Tail tail_ = Tail::Unknown;
};

// Appends `record` to the journal; failures are dropped (the journal then
// lacks the line). Thread safe.
void append_record(JournalWriter& journal, const Record& record);

// Syncs the journal to stable storage; a failure is ignored. Thread safe.
void sync_journal(JournalWriter& journal);

}  // namespace vesk::job
