#include "job/session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/engine_error.h"
#include "base/path.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "job/journal_record.h"
#include "job/journal_summary.h"
#include "job/journal_writer.h"
#include "job/listing_tally.h"
#include "hasher/hash_file.h"
#include "hasher/same_bytes.h"
#include "report/live_report.h"

namespace vesk::job {
namespace {

constexpr std::string_view kNameNotUtf8 = "its name is not valid UTF-8";

// Takes the live report out of its slot and stops it outside the slot's
// mutex, so that a worker adding an entry never waits on the last flush.
// The report as it was left is the job's own: the final report may replace
// it.
void stop_and_drop_live_report(JobJournal& job) {
  std::optional<report::LiveReport> taken;
  {
    std::lock_guard<std::mutex> lock(job.shared->live_report_mu);
    taken.swap(job.shared->live_report);
  }
  if (!taken) return;
  if (auto extent = report::stop_live_report(*taken)) job.report_marks.push_back(std::move(*extent));
}

void open_session_report(JobJournal& job, const std::string& now) {
  const JobSpec& spec = job.spec;
  if (!spec.report_enabled || !spec.report_path || job.fs == nullptr) return;

  std::vector<std::string> sources;
  sources.reserve(spec.sources.size());
  for (const JobSource& s : spec.sources) sources.push_back(s.location);

  std::vector<SessionSummary> sessions = job.sessions;
  sessions.push_back(SessionSummary{now, std::nullopt, std::nullopt, 0, JobStatus::Running});

  // One result per source path, in path order, but for a move whose copy
  // was verified and whose source was not yet known removed: this session
  // finishes that move, or finds it finished, and lists the file then, so
  // that it is listed once.
  std::vector<const FileCopyResult*> earlier;
  earlier.reserve(job.done.size());
  for (const FileCopyResult* result : in_path_order(job.done)) {
    if (spec.move_files && counts_as_done(*result) && !result->moved && !result->move_error) continue;
    earlier.push_back(result);
  }

  auto opened = report::open_live_report(*job.fs, *job.clock, *spec.report_path, sources, spec.destination,
                                         spec.algorithm, spec.hash_mode, sessions, earlier, report_claim(job));
  if (!opened.has_value()) return;
  std::lock_guard<std::mutex> lock(job.shared->live_report_mu);
  job.shared->live_report.emplace(std::move(*opened));
}

// The summary of the journal as the session leaves it, so that the job
// list need not replay it; skipped when the tally lost track of it.
void write_journal_summary(JobJournal& job, const SessionSummary& session) {
  const std::optional<ResultCounts> counts = job.shared->tally.counts();
  if (!counts || job.fs == nullptr) return;
  const JobListEntry entry = listing_entry(Record::Job{job.id, job.created_at, job.spec}, *counts, session);
  write_summary(*job.fs, job.path, job.writer->file(), entry);
}

// Whether a later session's check (match_folder) may find the folder
// recorded as `identity`, on a drive that keeps `drive` of it, to be one
// its drive cannot confirm: where no birth time is known on both sides and
// the drive keeps no inode numbers across mounts, nothing tells the folder
// from another after a remount, which every power cut brings. A journal
// that records no identity has its destination checked by no session.
bool may_go_unconfirmed(const std::optional<FolderIdentity>& identity, const platform::DriveIdentity& drive) {
  if (!identity) return false;
  return !(identity->born_ns && drive.born_ns) && drive.inodes != platform::InodeLife::Drive;
}

// record_temporary without marking the session as one that wrote output.
platform::OsResult<void> append_temporary(JobJournal& job, const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return OsError{EILSEQ};
  if (!job.writer->append(Record{Record::Temporary{path.native()}})) return OsError{EIO};
  return job.writer->sync();
}

// The folder a file at `dest` is read from, and its name there: the
// destination the job holds when `dest` lies below it, else the folder
// above `dest` opened now (a journal that records no identity). Nothing
// when that cannot be opened.
struct FileBeneath {
  std::shared_ptr<platform::Folder> folder;
  std::filesystem::path relative;
};

std::optional<FileBeneath> file_beneath(const JobJournal& job, platform::FileSystem& fs,
                                        const std::filesystem::path& dest) {
  if (job.destination_folder) {
    if (auto place = own_output_place(job.spec, dest)) return FileBeneath{job.destination_folder, place->relative};
  }
  const std::filesystem::path parent = dest.parent_path();
  const std::filesystem::path name = dest.filename();
  if (parent.empty() || name.empty() || name == "." || name == "..") return std::nullopt;
  auto opened = fs.open_folder(parent);
  if (!opened) return std::nullopt;
  return FileBeneath{std::move(*opened), name};
}

// What stands at a destination a resume would write again.
enum class StartFound : std::uint8_t {
  Nothing,      // nothing: the name holds nothing to lose
  OwnStart,     // a regular file holding the first bytes of its source
  SomethingElse,
};

// What stands at `dest` (never followed when a link), against the source
// `source` a copy of the job's would have started from. A file that
// cannot be read, or whose source cannot, is something else.
StartFound start_found(const JobJournal& job, platform::FileSystem& fs, const std::filesystem::path& source,
                       const std::filesystem::path& dest) {
  const std::optional<FileBeneath> held = file_beneath(job, fs, dest);
  if (!held) return StartFound::SomethingElse;
  const auto info = held->folder->stat_beneath(held->relative);
  if (!info) return info.error().is(OsErrorKind::NotFound) ? StartFound::Nothing : StartFound::SomethingElse;
  if (info->type != platform::FileType::Regular) return StartFound::SomethingElse;
  const auto starts = holds_start_of(*held->folder, held->relative, fs, source);
  return starts && *starts ? StartFound::OwnStart : StartFound::SomethingElse;
}

}  // namespace

void begin_session(JobJournal& job) {
  const std::string now = now_text(*job.clock);
  job.session_started_at = now;
  job.session_clock = job.clock->monotonic_now();
  job.shared->tally.session_started(job.writer->append(Record{Record::SessionStart{now}}).has_value());
  // A report left from before belongs to no session now; it is closed before
  // the new one truncates the same file.
  stop_and_drop_live_report(job);
  // What a killed session left under names it recorded (its report's
  // temporary among them) goes before this session makes its own.
  if (job.fs != nullptr) {
    // From the destination open_job checked; one that was not there then
    // holds nothing of the job's.
    const OutputRoot root{job.destination_folder, job.destination_identity && !job.destination_folder};
    const TemporaryRemoval removal =
        remove_temporaries(*job.fs, job.id, job.spec, job.temporaries, job.report_paths, root);
    if (!removal.ignored.empty()) job.records_note = ignored_records_note(removal.ignored);
  }
  open_session_report(job, now);
}

std::vector<SessionSummary> end_session(JobJournal& job, JobStatus status, std::optional<std::string> error) {
  const std::string now = now_text(*job.clock);
  const auto elapsed = std::chrono::floor<std::chrono::milliseconds>(job.clock->monotonic_now() - job.session_clock);
  const auto elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  const bool ended = job.writer->append(Record{Record::SessionEnd{now, status, error, elapsed_ms}}).has_value();
  const bool synced = job.writer->sync().has_value();
  stop_and_drop_live_report(job);
  if (!ended || !synced) job.shared->tally.lose_track();
  job.ended_session = SessionSummary{job.session_started_at, now, error, elapsed_ms, status};
  write_journal_summary(job, *job.ended_session);

  std::vector<SessionSummary> sessions = job.sessions;
  sessions.push_back(SessionSummary{job.session_started_at, now, std::move(error), elapsed_ms, status});
  return sessions;
}

report::ReportClaim report_claim(JobJournal& job) {
  report::ReportClaim claim;
  claim.own = job.report_marks;
  claim.own_tail = live_report_tail(job.done, job.spec.hash_mode);
  claim.record = [&job](const report::ReportMark& mark) -> platform::OsResult<void> {
    // A report the journal cannot name would be a stranger to the job's
    // next session and to the deletion of its output: it is not placed.
    platform::OsResult<void> kept = job.writer->append(Record{Record::Report{mark}}) ? job.writer->sync()
                                                                                     : OsError{EIO};
    if (!kept) {
      job.shared->tally.lose_track();
      return kept;
    }
    job.report_marks.push_back(mark);
    // The journal grew after the session's summary was written.
    if (job.ended_session) write_journal_summary(job, *job.ended_session);
    return {};
  };
  // A report's temporary is gone once the report is placed or has failed:
  // it alone is no output that would keep a failed first run's journal.
  claim.record_temporary = [&job](const std::filesystem::path& path) -> platform::OsResult<void> {
    VESK_TRY(append_temporary(job, path));
    job.report_temporaries.push_back(path);
    return {};
  };
  // Not synced: a kill keeps what the journal and the report were given, and
  // after a power cut a report ahead of its journal is taken for another's,
  // and kept.
  // The writer, not the job: the job may be moved while its live report runs.
  claim.record_extent = [writer = job.writer.get()](const report::ReportMark& mark) {
    (void)writer->append(Record{Record::Report{mark}});
  };
  claim.sync_extents = [writer = job.writer.get()] { return writer->sync(); };
  claim.kept_beside = [&job](const report::KeptAside& kept) {
    if (job.spec.report_path) add_report_note(job, report::report_kept_beside_text(*job.spec.report_path, kept));
  };
  return claim;
}

std::optional<std::string> record_started(JobJournal& job, const std::filesystem::path& source,
                                          const std::filesystem::path& dest, SyncJournal sync) {
  // A file about to be written may leave a partial destination behind.
  job.shared->wrote_output.store(true, std::memory_order_relaxed);
  if (auto appended = job.writer->append(Record{Record::Started{source.native(), dest.native()}}); !appended) {
    return std::move(appended).error();
  }
  if (sync == SyncJournal::Yes) {
    if (auto synced = job.writer->sync(); !synced) return synced.error().text();
  }
  return std::nullopt;
}

std::optional<std::string> record_move_started(JobJournal& job, const std::filesystem::path& source,
                                               const std::filesystem::path& dest, SyncJournal sync,
                                               const std::optional<BeforeRename>& before_rename) {
  job.shared->wrote_output.store(true, std::memory_order_relaxed);
  if (!is_valid_utf8(source.native()) || !is_valid_utf8(dest.native())) return std::string(kNameNotUtf8);
  Record::Started started{source.native(), dest.native()};
  if (before_rename) {
    if (before_rename->digest != kNoDigest) started.digest = before_rename->digest;
    started.size = before_rename->size;
  }
  if (auto appended = job.writer->append(Record{std::move(started)}); !appended) {
    return std::move(appended).error();
  }
  if (sync == SyncJournal::Yes) {
    if (auto synced = job.writer->sync(); !synced) return synced.error().text();
  }
  return std::nullopt;
}

platform::OsResult<void> record_temporary(JobJournal& job, const std::filesystem::path& path) {
  job.shared->wrote_output.store(true, std::memory_order_relaxed);
  return append_temporary(job, path);
}

std::optional<std::string> make_starts_durable(JobJournal& job) {
  if (auto synced = job.writer->sync(); !synced) return synced.error().text();
  return std::nullopt;
}

Result<std::shared_ptr<platform::Folder>> accept_destination(JobJournal& job, platform::FileSystem& fs) {
  if (job.destination_folder) {
    job.starts_durable_first =
        job.destination_unconfirmed ||
        may_go_unconfirmed(job.destination_identity, job.destination_folder->drive_identity());
    return job.destination_folder;
  }
  const bool made_anew = job.destination_identity.has_value();
  job.destination_identity.reset();
  // Read as the check of a later session reads it: through the folder
  // opened, which the run then holds.
  auto folder = fs.open_folder(job.spec.destination);
  if (!folder) return std::shared_ptr<platform::Folder>();
  std::shared_ptr<platform::Folder> held = std::move(*folder);
  const platform::FileInfo& info = held->info();
  const platform::DriveIdentity drive = held->drive_identity();
  const bool recorded_before = !job.kinds.empty();
  if (made_anew || !recorded_before) job.destination_identity = folder_identity(info, drive);
  if (made_anew && recorded_before) VESK_TRY(record_preexisting(job, *job.kinds.begin(), {}));
  job.starts_durable_first = may_go_unconfirmed(job.destination_identity, drive);
  return held;
}

Result<void> record_preexisting(JobJournal& job, SourceKind kind, std::vector<std::filesystem::path> dests) {
  std::optional<std::string> failed;
  if (auto appended = job.writer->append(Record{Record::Preexisting{kind, std::move(dests), job.destination_identity}});
      !appended) {
    failed = std::move(appended).error();
  } else if (auto synced = job.writer->sync(); !synced) {
    failed = synced.error().text();
  }
  if (failed) return EngineError::copy_file("the job's journal could not be written: " + *failed);
  return {};
}

void record_created_dirs(JobJournal& job, std::vector<std::filesystem::path> dirs) {
  if (dirs.empty()) return;
  job.shared->wrote_output.store(true, std::memory_order_relaxed);
  append_record(*job.writer, Record{Record::CreatedDirs{std::move(dirs)}});
}

bool record_file_results(JobJournal& job, std::span<const ResultToRecord> results) {
  if (results.empty()) return true;
  job.shared->wrote_output.store(true, std::memory_order_relaxed);
  std::vector<const FileCopyResult*> each;
  std::vector<ResultClass> earlier;
  std::vector<Record> records;
  each.reserve(results.size());
  earlier.reserve(results.size());
  records.reserve(results.size());
  for (const ResultToRecord& r : results) {
    each.push_back(r.result);
    const auto found = job.done.find(r.result->source_path);
    earlier.push_back(found == job.done.end() ? ResultClass::Neither : result_class(*found));
    records.push_back(Record{Record::File{*r.result}});
  }
  bool all = false;
  job.shared->tally.append_files(each, earlier, [&] {
    std::vector<bool> appended = job.writer->append_all(records);
    all = std::all_of(appended.begin(), appended.end(), [](bool b) { return b; });
    return appended;
  });
  std::lock_guard<std::mutex> lock(job.shared->live_report_mu);
  if (job.shared->live_report) {
    for (const ResultToRecord& r : results) {
      if (r.live == LiveEntry::Add) report::live_report_add_file(*job.shared->live_report, *r.result);
    }
  }
  return all;
}

bool record_file_result(JobJournal& job, const FileCopyResult& result, LiveEntry live) {
  const ResultToRecord one{&result, live};
  return record_file_results(job, std::span(&one, 1));
}

bool wrote_output(const JobJournal& job) { return job.shared->wrote_output.load(std::memory_order_relaxed); }

bool preexisting_needed(const JobJournal& job, SourceKind kind) { return !job.kinds.contains(kind); }

bool counts_as_done(const FileCopyResult& r) {
  if (r.error) return false;
  if (r.verified) return true;
  return !r.skipped && r.src_hash == kNoDigest && r.dest_hash != kNoDigest;
}

bool beyond_resume(const FileCopyResult& r) {
  if (!r.moved || !r.error) return false;
  const std::string_view error = *r.error;
  const bool retried = error.starts_with(kMoveNotForced) || error.ends_with(kMovedUnverified) ||
                       error.starts_with(kRemovalNotForced) || error.starts_with(kJournalFailed);
  return !retried;
}

std::optional<FileCopyResult> completed_result(const JobJournal& job, const std::filesystem::path& source) {
  const auto it = job.done.find(source.native());
  if (it == job.done.end() || !counts_as_done(*it)) return std::nullopt;
  return *it;
}

std::optional<std::filesystem::path> resume_destination(const JobJournal& job, platform::FileSystem& fs,
                                                        const std::filesystem::path& source,
                                                        const std::filesystem::path& planned_dest, SourceKind kind) {
  if (completed_result(job, source)) return std::nullopt;
  // A name the journal gives is the job's to write again only while it
  // holds nothing or the start of what the source holds now, wherever the
  // file there may be another's: in a folder its drive cannot confirm, and
  // wherever the source's last result is a failure the job did not write
  // (a verified copy kept as it was beside a source that no longer agrees
  // with it). Writing the source's present bytes over such a file could
  // lose the only copy of the file.
  const auto done_here = job.done.find(source.native());
  const bool kept_as_it_was = done_here != job.done.end() && done_here->error && !is_produced(*done_here);
  const auto still_own = [&](const std::filesystem::path& dest) -> std::optional<std::filesystem::path> {
    if (kind != SourceKind::Local || (!job.destination_unconfirmed && !kept_as_it_was)) return dest;
    if (start_found(job, fs, source, dest) == StartFound::SomethingElse) return std::nullopt;
    return dest;
  };
  if (const auto it = job.started.find(source.native()); it != job.started.end()) return still_own(it->second);
  // A failed result whose file the job wrote, with no Started record beside
  // it (journals of earlier versions published downloads without one): the
  // file is the job's own, and meeting it as one that was there before would
  // skip, number or refuse the retry and leave the failure unreported.
  if (const auto it = job.done.find(source.native()); it != job.done.end() && is_produced(*it)) {
    return still_own(std::filesystem::path(it->dest_path));
  }
  // Only a crash can leave a file written without its Started record on
  // disk; after clean session ends the disk is never taken as evidence. A
  // file there is the job's copy cut short only while its bytes are the
  // start of its source's: anything else at a planned name is someone
  // else's, whatever the journal has not named. Nor is it in a folder whose
  // drive cannot tell it from another, where every file the job began had
  // its Started line durable before its first byte (starts_durable_first),
  // nor for a download, which is placed whole under a Started line.
  if (job.previous_session_crashed && !job.destination_unconfirmed && kind == SourceKind::Local &&
      !job.done.contains(source.native()) && job.kinds.contains(kind) &&
      !job.preexisting.contains(planned_dest.native()) &&
      start_found(job, fs, source, planned_dest) == StartFound::OwnStart) {
    return planned_dest;
  }
  return std::nullopt;
}

// `dest`'s folder as file_beneath reaches it, from the folder `near` holds
// when that is its folder, else opened now and kept in `near`: the folder the
// held destination leads to by those names (on its drive, nothing mounted
// there and no link on the way), opened by its path and taken only when the
// same folder.
std::optional<FileBeneath> file_beneath_near(const JobJournal& job, platform::FileSystem& fs,
                                             const std::filesystem::path& dest, RecordedFolder& near) {
  std::optional<FileBeneath> held = file_beneath(job, fs, dest);
  if (!held || held->folder != job.destination_folder) return held;
  const std::filesystem::path below = held->relative.parent_path();
  if (below.empty()) return held;
  if (near.folder && near.below == below.native()) return FileBeneath{near.folder, held->relative.filename()};
  near = {};
  platform::Folder& root = *job.destination_folder;
  const auto entry = root.stat_beneath(below);
  if (!entry || entry->type != platform::FileType::Directory || entry->mount_root ||
      entry->device != root.info().device) {
    return held;
  }
  auto opened = fs.open_folder(job.spec.destination / below);
  if (!opened || (*opened)->info().device != entry->device || (*opened)->info().inode != entry->inode) return held;
  near = RecordedFolder{below.native(), std::move(*opened)};
  return FileBeneath{near.folder, held->relative.filename()};
}

bool shows_recorded_copy(const JobJournal& job, platform::FileSystem& fs, const FileCopyResult& record,
                         const std::filesystem::path& source, RecordedFolder* near) {
  const std::filesystem::path dest(record.dest_path);
  const std::optional<FileBeneath> held = near ? file_beneath_near(job, fs, dest, *near) : file_beneath(job, fs, dest);
  if (!held) return false;
  const auto info = held->folder->stat_beneath(held->relative);
  if (!info || info->type != platform::FileType::Regular || info->size != record.file_size) return false;
  if (record.dest_stamp && stamp_shows_copy(*record.dest_stamp, *info, job.destination_remounted)) return true;
  if (record.dest_hash != kNoDigest) {
    const auto digest = hash_file_unbuffered(*held->folder, held->relative, job.spec.algorithm);
    return digest && *digest == record.dest_hash;
  }
  const auto source_info = fs.stat(source, platform::LinkMode::Follow);
  if (!source_info || source_info->type != platform::FileType::Regular || source_info->size != record.file_size) {
    return false;
  }
  const auto same = holds_start_of(*held->folder, held->relative, fs, source);
  return same && *same;
}

std::vector<FileCopyResult> merge_previous_results(const JobJournal& job, std::vector<FileCopyResult> results,
                                                   const std::vector<std::filesystem::path>& not_attempted) {
  if (job.done.empty()) return results;
  PathSet handled;
  handled.reserve(results.size() + not_attempted.size());
  for (const std::filesystem::path& p : not_attempted) handled.insert(p.native());
  for (const FileCopyResult& r : results) handled.insert(r.source_path);
  // One result per path, in path order.
  for (const FileCopyResult* result : in_path_order(job.done)) {
    if (!handled.contains(result->source_path)) results.push_back(*result);
  }
  return results;
}

Result<std::vector<std::optional<SourceCsv>>> load_source_csvs(platform::FileSystem& fs, const JobSpec& spec) {
  std::vector<std::optional<SourceCsv>> csvs;
  csvs.reserve(spec.sources.size());
  for (const JobSource& source : spec.sources) {
    if (!source.icloud_csv) {
      csvs.emplace_back(std::nullopt);
      continue;
    }
    auto hashes = icloudcopy::load_apple_hash_csv(fs, *source.icloud_csv);
    if (!hashes.has_value()) {
      return EngineError::read_file(path_display(*source.icloud_csv) + ": " + hashes.error());
    }
    csvs.emplace_back(SourceCsv{*source.icloud_csv, std::move(*hashes)});
  }
  return csvs;
}

std::vector<CopierSource> to_copy_sources(const std::vector<JobSource>& sources) {
  std::vector<CopierSource> out;
  out.reserve(sources.size());
  for (const JobSource& s : sources) {
    if (is_url_location(s.location)) {
      out.push_back(CopierSource{CopierSource::Url{s.location, s.expected_hash}});
    } else {
      out.push_back(CopierSource{CopierSource::Local{std::filesystem::path(s.location)}});
    }
  }
  return out;
}

ReportSettings report_options(const JobSpec& spec) { return ReportSettings{spec.report_path, spec.report_enabled}; }

bool job_ends_cleanly(const JobJournal& job, RunEnd end, std::span<const FileCopyResult> merged) {
  const auto reported_before = [&job](const FileCopyResult& r) {
    const auto it = job.done.find(r.source_path);
    return it != job.done.end() && beyond_resume(*it);
  };
  return end == RunEnd::Completed && std::none_of(merged.begin(), merged.end(), [&](const FileCopyResult& r) {
           return r.error.has_value() && !(beyond_resume(r) && reported_before(r));
         });
}

bool should_delete_journal(const JobJournal& job, RunEnd end, std::span<const FileCopyResult> merged) {
  if (end == RunEnd::Failed) return job.sessions.empty() && !wrote_output(job);
  return job_ends_cleanly(job, end, merged);
}

Result<void> record_source_root(JobJournal& job, const std::filesystem::path& path, const FolderIdentity& identity) {
  std::optional<std::string> failed;
  if (auto appended = job.writer->append(Record{Record::SourceRoot{path.native(), identity}}); !appended) {
    failed = std::move(appended).error();
  } else if (auto synced = job.writer->sync(); !synced) {
    failed = synced.error().text();
  }
  if (failed) return EngineError::copy_file("the job's journal could not be written: " + *failed);
  job.source_roots.try_emplace(path.native(), identity);
  return {};
}

}  // namespace vesk::job
