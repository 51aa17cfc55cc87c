/*
 * Writes journal lines to a file opened for appending and flushes that file to disk. append and
 * append_all turn records into lines with record_line and pass them to write_lines. write_lines
 * holds mu_, uses the cached end state from tail_locked to decide on a leading line feed, writes
 * once, and counts the write in written_. sync reads that count and, under sync_mu_, flushes only
 * when synced_ lags behind it, keeping the first failure.
 */
#include "job/journal_writer.h"

#include <cstddef>
#include <span>
#include <utility>

namespace vesk::job {

JournalWriter::JournalWriter(std::unique_ptr<platform::WritableFile> file) : file_(std::move(file)) {}

platform::OsResult<std::unique_ptr<JournalWriter>> JournalWriter::open(platform::FileSystem& fs,
                                                                       const std::filesystem::path& path) {
  VESK_ASSIGN_OR_RETURN(auto file, fs.open_write(path, platform::CreateMode::Append));
  return std::make_unique<JournalWriter>(std::move(file));
}

JournalWriter::Tail JournalWriter::tail_locked() {
  if (tail_ != Tail::Unknown) return tail_;
  auto size = file_->size();
  if (!size.has_value()) return Tail::Unknown;
  if (*size == 0) return tail_ = Tail::LineEnd;
  std::byte last{};
  auto n = file_->read_at(*size - 1, std::span(&last, 1));
  // A failed read leaves tail_ Unknown and uncached, so the next write reads the byte again;
  // write_lines meanwhile still writes the spare line feed.
  if (!n.has_value() || *n != 1) return Tail::Unknown;
  return tail_ = (last == std::byte{'\n'} ? Tail::LineEnd : Tail::Broken);
}

Result<void, std::string> JournalWriter::append(const Record& record) {
  auto json = record_line(record);
  if (!json.has_value()) return std::move(json).error().message;
  if (auto written = write_lines("\n" + *json); !written) return written.error().text();
  return {};
}

std::vector<bool> JournalWriter::append_all(std::span<const Record> records) {
  std::vector<bool> made(records.size(), false);
  // A spare line feed in front, as for one line.
  std::string lines = "\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto json = record_line(records[i]);
    if (!json.has_value()) continue;
    lines += *json;
    made[i] = true;
  }
  // Only the spare line feed is left: no record made a line, so nothing is written and every entry
  // of made stays false.
  if (lines.size() == 1) return made;
  if (!write_lines(lines)) return std::vector<bool>(records.size(), false);
  return made;
}

platform::OsResult<void> JournalWriter::write_lines(std::string_view lines) {
  const std::span<const std::byte> all = std::as_bytes(std::span(lines));
  std::lock_guard lock(mu_);
  const auto bytes = tail_locked() == Tail::LineEnd ? all.subspan(1) : all;
  auto written = file_->write_all(bytes);
  // After a failed write the file may end mid-line, so its end is read again before the next
  // write.
  tail_ = written ? Tail::LineEnd : Tail::Unknown;
  ++written_;
  return written;
}

platform::OsResult<void> JournalWriter::sync() {
  // Not under the append lock: a sync covers every line whose write had
  // returned when it began, and the copy workers' appends must not wait out
  // a flush of the disk.
  std::uint64_t wanted = 0;
  {
    std::lock_guard lock(mu_);
    wanted = written_;
  }
  std::lock_guard lock(sync_mu_);
  if (sync_failed_) return *sync_failed_;
  // Returns early only when an earlier flush already covered the wanted writes; while synced_ is 0
  // the flush always runs, even with nothing written.
  if (synced_ >= wanted && synced_ != 0) return {};
  std::uint64_t covered = 0;
  {
    std::lock_guard append_lock(mu_);
    // Counted again after taking sync_mu_: writes that returned while an earlier sync held it are
    // covered by this flush too.
    covered = written_;
  }
  if (auto synced = file_->sync(); !synced) {
    sync_failed_ = synced.error();
    return synced;
  }
  synced_ = covered;
  return {};
}

std::optional<OsError> JournalWriter::sync_failure() {
  std::lock_guard lock(sync_mu_);
  return sync_failed_;
}

void append_record(JournalWriter& journal, const Record& record) { (void)journal.append(record); }

}  // namespace vesk::job
