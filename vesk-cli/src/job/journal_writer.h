// JournalWriter: appends records to a job journal, one whole line (or one
// batch of whole lines) per write. Lines are assembled before the writer lock
// is taken; the lock covers one write, so lines from many threads never
// interleave. A sync runs outside the lock: appends need not wait for it.
// When the file's last byte is not a line feed (a line cut short by a crash
// or a failed write), the next line is preceded by a line feed so that it is
// not glued to the broken one. Syncs are shared: callers that ask at once
// wait for one sync that covers all of their lines. A failed sync fails every
// later one too: the system reports a writeback error to one sync only, and
// the lines it lost must not be taken as durable by whoever syncs next. All
// member functions are thread safe.
#pragma once

#include <filesystem>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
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

  // Forces the journal's written data to stable storage (fdatasync): every
  // line whose append returned before this call. Once a sync has failed,
  // answers that failure for ever, without syncing again.
  platform::OsResult<void> sync();

  // The failure of an earlier sync, which every later one answers; none
  // while every sync so far went through.
  std::optional<OsError> sync_failure();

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
  std::uint64_t written_ = 0;  // writes made; guarded by mu_

  // One sync at a time, so that no two syncs can share out one writeback
  // error between them; a caller whose lines a finished sync covered
  // returns without another.
  std::mutex sync_mu_;
  std::uint64_t synced_ = 0;  // writes covered by the syncs so far; guarded by sync_mu_
  std::optional<OsError> sync_failed_;  // guarded by sync_mu_
};

// Appends `record` to the journal; failures are dropped (the journal then
// lacks the line). Thread safe.
void append_record(JournalWriter& journal, const Record& record);


}  // namespace vesk::job
