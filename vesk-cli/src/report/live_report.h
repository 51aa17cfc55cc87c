// LiveReport: the copy report that grows while a run goes on. Opening it
// writes the header and the entries of earlier sessions; each finished file
// then appends its entry to an 8 KiB buffer, and a flusher thread writes the
// buffer to the file once a second, so the file trails the run by about a
// second and a crash loses at most that much. Thread safety: add_file may
// be called from many threads at once (entries land whole, never
// interleaved); open, stop and destruction belong to one owner thread,
// which serialises them with add_file (the job keeps its LiveReport under a
// mutex).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <stop_token>

#include "base/os_error.h"
#include "base/result.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/thread.h"
#include "records/records.h"
#include "records/session_summary.h"
#include "report/report_file.h"

namespace vesk::report {

// How often the flusher writes the buffer out.
inline constexpr std::chrono::seconds kLiveReportFlushInterval{1};

class LiveReport {
 public:
  LiveReport(LiveReport&&) noexcept = default;
  LiveReport& operator=(LiveReport&& other) noexcept;
  LiveReport(const LiveReport&) = delete;
  LiveReport& operator=(const LiveReport&) = delete;
  // Stops the report as stop_live_report does.
  ~LiveReport();

  struct Writer;  // the mutex-guarded buffered writer over the report file

 private:
  friend Result<LiveReport, OsError> open_live_report(platform::FileSystem&, Clock&, const std::filesystem::path&,
                                                      std::span<const std::string>, std::string_view,
                                                      HashAlgorithm, HashMode, std::span<const SessionSummary>,
                                                      std::span<const FileCopyResult* const>, const ReportClaim&);
  friend void live_report_add_file(LiveReport&, const FileCopyResult&);
  friend std::optional<ReportMark> stop_live_report(LiveReport&);

  LiveReport(std::shared_ptr<Writer> writer, std::stop_source stop, Thread flusher, HashMode hash_mode,
             platform::FileSystem& fs, std::optional<std::filesystem::path> temp_left);

  std::shared_ptr<Writer> report_writer_;
  std::stop_source stop_;
  Thread flusher_;
  HashMode hash_mode_ = HashMode::Full;
  platform::FileSystem* fs_ = nullptr;
  // The temporary name the report was written under, where the drive left
  // it as a second name of the placed report: removed once the file is
  // closed (TempFile::HeldOpen).
  std::optional<std::filesystem::path> temp_left_;
};

// Writes the report's opening to a temporary file beside `report_path`: the
// header ("Status: IN PROGRESS", the start of the last session, hash mode,
// sources, the sessions block when there is more than one session), the
// FILE DETAILS heading and one entry per earlier result in the order given
// (`earlier` points at them, none null; they are only read); syncs it,
// places it at `report_path` under `claim` (place_report with the file held
// open, TempFile::HeldOpen: its mark is growing; claim.record_extent then
// keeps each later extent), and starts the flusher thread, which waits on
// `clock` (it must outlive the report). Later entries go to the same file,
// never through the path again. `sessions` ends with the session now beginning. Fails with
// the OS error of the create, a write, the sync or the placing (EEXIST when
// the claim may not replace what the path holds; the path then keeps it and
// the temporary file is removed), or with the error of starting the thread
// (the file then holds the header and earlier entries).
Result<LiveReport, OsError> open_live_report(platform::FileSystem& fs, Clock& clock,
                                             const std::filesystem::path& report_path,
                                             std::span<const std::string> sources, std::string_view destination,
                                             HashAlgorithm algorithm, HashMode hash_mode,
                                             std::span<const SessionSummary> sessions,
                                             std::span<const FileCopyResult* const> earlier,
                                             const ReportClaim& claim = {});

// Appends the entry of `result` to the report's buffer; the file gets it at
// the next flush (or sooner when the buffer is full). Write errors are
// dropped. Thread safe; does nothing after stop_live_report.
void live_report_add_file(LiveReport& report, const FileCopyResult& result);

// Tells the flusher to end, waits for its last flush, then writes out what
// is left, syncs the file and closes it; a temporary name the drive left
// beside the report when it was placed is removed then, and the folder
// synced. The mark of everything the report wrote (growing), when all of
// it reached the file; none when a write failed or on a second call, which
// does nothing.
std::optional<ReportMark> stop_live_report(LiveReport& report);

// The results whose entries a live report holds, as its job knows them:
// for telling what a cut left of the report's last write.
struct LiveEntries {
  HashMode hash_mode = HashMode::Full;
  // The job's result of the source `source`, or null.
  std::function<const FileCopyResult*(std::string_view source)> find;
  // Calls its argument with every result of the job.
  std::function<void(const std::function<void(const FileCopyResult&)>&)> each;
};

// Whether `tail` is entries of results of `entries` as a live report writes
// them (append_file_entry), whole, the last one possibly cut short: what a
// cut may leave in the file past the last extent its job recorded. Thread
// safe as the functions of `entries` are.
bool is_live_entries_tail(std::string_view tail, const LiveEntries& entries);

}  // namespace vesk::report
