#include "report/live_report.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/utf8.h"
#include "report/report_text.h"
#include "report/text_sink.h"

namespace vesk::report {

struct LiveReport::Writer {
  Writer(std::unique_ptr<platform::WritableFile> f, std::function<void(const ReportMark&)> record,
         std::function<platform::OsResult<void>()> sync_marks)
      : file(std::move(f)),
        record_extent(std::move(record)),
        sync_extents(std::move(sync_marks)),
        buffered([this](std::string_view text) {
          digest.add(text);
          // Kept before the bytes reach the file: a kill in between leaves
          // the file at the extent kept before, which is also the job's.
          if (placed && record_extent) record_extent(digest.mark(true));
          return file->write_all(std::as_bytes(std::span(text.data(), text.size())));
        }) {}
  // The last handle going away writes what is left and makes it durable;
  // nobody is left to tell about an error.
  ~Writer() {
    if (!buffered.flush().has_value()) return;
    // A synced file whose last extent the journal lost to a power cut
    // would be taken for someone else's report.
    if (placed && sync_extents && !sync_extents().has_value()) return;
    (void)file->sync();
  }

  std::mutex mu;
  std::unique_ptr<platform::WritableFile> file;
  // Every byte given to the file, the opening's first.
  ReportDigest digest;
  // Set once the opening took the report's path.
  bool placed = false;
  std::function<void(const ReportMark&)> record_extent;
  std::function<platform::OsResult<void>()> sync_extents;
  BufferedWriter buffered;
};

namespace {

// Removes the temporary name a drive left as the second name of a placed
// live report whose file is closed now, and syncs its folder, so that a job
// that ends next leaves nothing of it.
void remove_temp_left(platform::FileSystem& fs, const std::optional<std::filesystem::path>& temp_left) {
  if (!temp_left) return;
  // Recorded, a name that cannot go now goes at the job's end or its next
  // session.
  if (!fs.remove_file(*temp_left).has_value()) return;
  (void)fs.sync_path(temp_left->has_parent_path() ? temp_left->parent_path() : std::filesystem::path("."));
}

void report_flusher(Clock& clock, const std::stop_token& stop, const std::shared_ptr<LiveReport::Writer>& writer) {
  try {
    for (;;) {
      const bool stopped = !clock.wait_for(kLiveReportFlushInterval, stop);
      {
        std::lock_guard<std::mutex> lock(writer->mu);
        (void)writer->buffered.flush();
      }
      if (stopped) return;
    }
  } catch (...) {
    // A flusher that cannot go on leaves the last entries to the final
    // write-out when the report is stopped.
  }
}

platform::OsResult<void> write_header(TextSink& sink, std::span<const std::string> sources,
                                      std::string_view destination, HashAlgorithm algorithm, HashMode hash_mode,
                                      std::span<const SessionSummary> sessions) {
  std::string head;
  head += kBannerLine;
  head += kForensicTitleLine;
  head += kBannerLine;
  head += value_line("Status:", status_word(JobStatus::Running));
  head += "                    Files are added below as they finish. When the job\n";
  head += "                    ends this report is replaced with the full summary.\n";
  if (!sessions.empty()) head += value_line("Started:", sessions.back().started_at);
  VESK_TRY(sink.write(head));
  VESK_TRY(write_hash_mode_line(sink, algorithm, hash_mode));
  VESK_TRY(sink.write(kSeparatorLine));
  VESK_TRY(write_sources_block(sink, sources, destination));
  if (sessions.size() > 1) VESK_TRY(write_sessions_block(sink, sessions));
  std::string heading;
  heading += kSeparatorLine;
  heading += "FILE DETAILS (in the order files finished):\n";
  heading += kSeparatorLine;
  return sink.write(heading);
}

}  // namespace

LiveReport::LiveReport(std::shared_ptr<Writer> writer, std::stop_source stop, Thread flusher, HashMode hash_mode,
                       platform::FileSystem& fs, std::optional<std::filesystem::path> temp_left)
    : report_writer_(std::move(writer)),
      stop_(std::move(stop)),
      flusher_(std::move(flusher)),
      hash_mode_(hash_mode),
      fs_(&fs),
      temp_left_(std::move(temp_left)) {}

LiveReport& LiveReport::operator=(LiveReport&& other) noexcept {
  if (this != &other) {
    (void)stop_live_report(*this);
    report_writer_ = std::move(other.report_writer_);
    stop_ = std::move(other.stop_);
    flusher_ = std::move(other.flusher_);
    hash_mode_ = other.hash_mode_;
    fs_ = other.fs_;
    temp_left_ = std::exchange(other.temp_left_, std::nullopt);
  }
  return *this;
}

LiveReport::~LiveReport() { (void)stop_live_report(*this); }

Result<LiveReport, OsError> open_live_report(platform::FileSystem& fs, Clock& clock,
                                             const std::filesystem::path& report_path,
                                             std::span<const std::string> sources, std::string_view destination,
                                             HashAlgorithm algorithm, HashMode hash_mode,
                                             std::span<const SessionSummary> sessions,
                                             std::span<const FileCopyResult* const> earlier,
                                             const ReportClaim& claim) {
  VESK_TRY(check_report_claim(fs, report_path, claim));
  VESK_ASSIGN_OR_RETURN(auto created, create_temp_beside(fs, report_path, claim));
  const std::filesystem::path temp = std::move(created.first);
  auto writer = std::make_shared<LiveReport::Writer>(std::move(created.second), claim.record_extent,
                                                     claim.sync_extents);
  // The opening goes to a temporary file and takes the path whole, so that
  // the path never holds a report this job could not recognise as its own.
  auto start = [&]() -> platform::OsResult<void> {
    VESK_TRY(write_header(writer->buffered, sources, destination, algorithm, hash_mode, sessions));
    for (const FileCopyResult* r : earlier) VESK_TRY(write_file_entry(writer->buffered, *r, hash_mode));
    VESK_TRY(writer->buffered.flush());
    VESK_TRY(writer->file->sync());
    VESK_TRY(place_report(fs, temp, report_path, writer->digest.mark(true), claim, TempFile::HeldOpen));
    writer->placed = true;
    return {};
  };
  if (auto started = start(); !started) {
    // The first error ends the report: the file is closed without trying
    // the rest again.
    writer->buffered.discard();
    writer.reset();
    (void)fs.remove_file(temp);
    return std::move(started).error();
  }

  // Still there, the temporary name is the placed report's second name:
  // it was the report's own from its creation.
  std::optional<std::filesystem::path> temp_left;
  if (fs.stat(temp, platform::LinkMode::NoFollow).has_value()) temp_left = temp;
  std::stop_source stop;
  auto flusher = Thread::start([&clock, token = stop.get_token(), writer] { report_flusher(clock, token, writer); });
  if (!flusher) {
    writer.reset();
    remove_temp_left(fs, temp_left);
    return flusher.error();
  }
  return LiveReport(std::move(writer), std::move(stop), std::move(flusher).value(), hash_mode, fs,
                    std::move(temp_left));
}

void live_report_add_file(LiveReport& report, const FileCopyResult& result) {
  if (!report.report_writer_) return;
  std::string entry;
  append_file_entry(entry, result, report.hash_mode_);
  std::lock_guard<std::mutex> lock(report.report_writer_->mu);
  (void)report.report_writer_->buffered.write(entry);
}

std::optional<ReportMark> stop_live_report(LiveReport& report) {
  if (report.flusher_.joinable()) {
    report.stop_.request_stop();
    report.flusher_.join();
  }
  std::optional<ReportMark> extent;
  if (report.report_writer_) {
    {
      std::lock_guard<std::mutex> lock(report.report_writer_->mu);
      if (report.report_writer_->buffered.flush().has_value()) extent = report.report_writer_->digest.mark(true);
    }
    // The last handle: the file is closed before its temporary name goes,
    // which a FUSE driver would otherwise keep under a hidden name.
    report.report_writer_.reset();
    if (report.fs_ != nullptr) remove_temp_left(*report.fs_, std::exchange(report.temp_left_, std::nullopt));
  }
  return extent;
}

bool is_live_entries_tail(std::string_view tail, const LiveEntries& entries) {
  // An entry opens with its tag's line and its source's: "[{tag}]\n   {source}\n".
  constexpr std::string_view kSourceIndent = "   ";
  while (!tail.empty()) {
    const std::size_t tag_end = tail.find('\n');
    const std::size_t source_end = tag_end == std::string_view::npos ? tag_end : tail.find('\n', tag_end + 1);
    if (source_end == std::string_view::npos) {
      // Cut short before its source is whole: the start of some entry.
      bool opens_one = false;
      entries.each([&](const FileCopyResult& r) {
        if (opens_one) return;
        std::string head(file_entry_tag(r, entries.hash_mode));
        head += '\n';
        head += kSourceIndent;
        head += lossy_utf8(r.source_path);
        head += '\n';
        opens_one = std::string_view(head).starts_with(tail);
      });
      return opens_one;
    }
    const std::string_view source_line = tail.substr(tag_end + 1, source_end - tag_end - 1);
    if (!source_line.starts_with(kSourceIndent)) return false;
    const FileCopyResult* result = entries.find(source_line.substr(kSourceIndent.size()));
    if (result == nullptr) return false;
    std::string entry;
    append_file_entry(entry, *result, entries.hash_mode);
    if (tail.size() < entry.size()) return std::string_view(entry).starts_with(tail);
    if (!tail.starts_with(entry)) return false;
    tail.remove_prefix(entry.size());
  }
  return true;
}

}  // namespace vesk::report
