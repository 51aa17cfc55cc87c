#include "job/job_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/engine_error.h"
#include "base/os_error.h"
#include "base/time_text.h"
#include "fsops/engine_fs.h"
#include "fsops/partial_file.h"
#include "job/journal_reader.h"
#include "job/journal_summary.h"
#include "platform/create_dir_all.h"
#include "platform/user_env.h"
#include "report/copy_report.h"
#include "report/report_file.h"

namespace vesk::job {
namespace {

constexpr const char* kAppFolder = "com.corvane.vesk";

// Reads a journal open for appending from its start, through positioned
// reads, so that the one open file both replays and keeps the lock.
class AppendFileReader final : public platform::ReadableFile {
 public:
  explicit AppendFileReader(platform::WritableFile& file) : file_(file) {}

  platform::OsResult<std::size_t> read(std::span<std::byte> buf) override {
    VESK_ASSIGN_OR_RETURN(const std::size_t n, file_.read_at(pos_, buf));
    pos_ += n;
    return n;
  }
  platform::OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) override {
    return file_.read_at(offset, buf);
  }
  platform::OsResult<std::uint64_t> size() override { return file_.size(); }

 private:
  platform::WritableFile& file_;
  std::uint64_t pos_ = 0;
};

struct ReplayState {
  explicit ReplayState(ProducedPaths produced) : collect_produced(produced == ProducedPaths::Collect) {}

  bool collect_produced;
  std::optional<Record::Job> job;
  JobReplay replay;

  // Each record is taken over: its strings move into the state rather than
  // being copied, a million times over for a large job.
  void apply(Record::Job&& r) {
    const std::optional<std::filesystem::path>& report_path = r.spec.report_path;
    if (!job || job->spec.report_path != report_path) replay.report_placed_at_path = false;
    if (report_path && std::none_of(replay.report_paths.begin(), replay.report_paths.end(),
                                    [&](const std::filesystem::path& p) { return p == *report_path; })) {
      replay.report_paths.push_back(*report_path);
    }
    job = std::move(r);
  }
  void apply(Record::SessionStart&& r) {
    replay.sessions.push_back(SessionSummary{std::move(r.at), std::nullopt, std::nullopt, 0, JobStatus::Unfinished});
  }
  void apply(Record::SessionEnd&& r) {
    if (replay.sessions.empty()) return;
    SessionSummary& last = replay.sessions.back();
    last.ended_at = std::move(r.at);
    last.error = std::move(r.error);
    last.elapsed_ms = r.elapsed_ms;
    last.status = r.status;
  }
  void apply(Record::Started&& r) {
    if (collect_produced) replay.produced.insert(r.dest);
    if (r.digest || r.size) {
      replay.before_rename.insert_or_assign(r.source, BeforeRename{r.digest.value_or(std::string(kNoDigest)),
                                                                   r.size.value_or(0)});
    } else if (!replay.before_rename.empty()) {
      replay.before_rename.erase(r.source);
    }
    replay.started.insert_or_assign(std::move(r.source), std::move(r.dest));
  }
  void apply(Record::Preexisting&& r) {
    replay.kinds.insert(r.kind);
    for (const std::filesystem::path& dest : r.dests) replay.preexisting.insert(dest.native());
    if (r.destination) replay.destination = r.destination;
  }
  void apply(Record::Temporary&& r) { replay.temporaries.insert(std::move(r.path)); }
  // The folder the first session held is the one every later session must
  // find there.
  void apply(Record::SourceRoot&& r) { replay.source_roots.try_emplace(std::move(r.path), r.identity); }
  void apply(Record::CreatedDirs&& r) {
    replay.created_dirs.insert(replay.created_dirs.end(), std::make_move_iterator(r.dirs.begin()),
                               std::make_move_iterator(r.dirs.end()));
  }
  void apply(Record::File&& r) {
    if (collect_produced && is_produced(r.result)) replay.produced.insert(r.result.dest_path);
    // The last result of a source replaces the one before.
    if (const auto it = replay.done.find(r.result.source_path); it != replay.done.end()) {
      auto node = replay.done.extract(it);
      node.value() = std::move(r.result);
      replay.done.insert(std::move(node));
    } else {
      replay.done.insert(std::move(r.result));
    }
  }

  void apply(Record::Report&& r) {
    replay.report_placed_at_path = true;
    // Every mark stays, a live report's extents included: after a power cut
    // the file holds whichever extent last reached the drive, which may be
    // any of them (even the opening, long after later marks were synced).
    replay.report_marks.push_back(std::move(r.mark));
  }

  void apply_record(Record&& record) {
    std::visit([this](auto& r) { apply(std::move(r)); }, record.value);
  }
  Result<JobReplay> finish() && {
    if (!job) return EngineError::read_file("the job journal is damaged (no job record)");
    replay.job = std::move(*job);
    return std::move(replay);
  }
};

std::uint16_t id_seed(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  std::uint64_t sub_second_ns = 0;
  if (since_epoch.count() >= 0) {
    sub_second_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch % std::chrono::seconds(1)).count());
  }
  return static_cast<std::uint16_t>((platform::process_id() ^ sub_second_ns) & 0xffff);
}

// Whether the job's report path may take its report: nothing there, or a
// report the job placed (`marks`). A path whose metadata cannot be read is
// left to the report's own write, which tells why.
Result<void> check_report_path(platform::FileSystem& fs, const JobSpec& spec,
                               std::span<const report::ReportMark> marks, const report::OwnTail& own_tail = {}) {
  if (!spec.report_enabled || !spec.report_path) return {};
  auto state = report::report_file_state(fs, *spec.report_path, marks, own_tail);
  if (state.has_value() && *state == report::ReportFileState::Foreign) {
    return EngineError::write_report(report::report_path_taken_text(*spec.report_path));
  }
  return {};
}

// The first "{stem} ({n}){extension}" beside `path` at which nothing is,
// not even a link. Error: WriteReport when every number is taken.
Result<std::filesystem::path> free_numbered_path(platform::FileSystem& fs, const std::filesystem::path& path) {
  constexpr int kMaxNumber = 9999;
  for (int n = 1; n <= kMaxNumber; ++n) {
    std::filesystem::path candidate = fsops::numbered_path(path, n);
    auto info = fs.stat(candidate, platform::LinkMode::NoFollow);
    if (!info.has_value() && info.error().is(OsErrorKind::NotFound)) return candidate;
  }
  return EngineError::write_report(report::report_path_taken_text(path));
}

}  // namespace

std::string report_kept_note(const std::filesystem::path& kept, const std::filesystem::path& beside, bool placed,
                             bool written) {
  std::string note = placed ? "The report at " + path_display(kept) + " was changed or replaced after this job wrote it"
                            : "The file at " + path_display(kept) + " is not a report this job wrote";
  note += ", so it was kept as it is; this job's report ";
  note += written ? "is written to " + path_display(beside) + " instead."
                  : "was to be written to " + path_display(beside) + " instead, but it could not be.";
  return note;
}

report::OwnTail live_report_tail(const ResultsBySource& done, HashMode hash_mode) {
  return [&done, hash_mode](std::string_view tail) {
    report::LiveEntries entries;
    entries.hash_mode = hash_mode;
    entries.find = [&done](std::string_view source) -> const FileCopyResult* {
      const auto it = done.find(source);
      return it == done.end() ? nullptr : &*it;
    };
    entries.each = [&done](const std::function<void(const FileCopyResult&)>& visit) {
      for (const FileCopyResult& r : done) visit(r);
    };
    return report::is_live_entries_tail(tail, entries);
  };
}

void add_report_note(JobJournal& job, std::string note) {
  if (job.report_note) {
    *job.report_note += ' ';
    *job.report_note += note;
  } else {
    job.report_note = std::move(note);
  }
}

bool is_produced(const FileCopyResult& r) {
  if (r.skipped) return false;
  if (r.verified) return true;
  if (r.src_hash != kNoDigest && r.dest_hash != kNoDigest && r.src_hash != r.dest_hash) return true;
  return !r.error.has_value() && r.src_hash == kNoDigest && r.dest_hash != kNoDigest;
}

Result<std::filesystem::path> jobs_dir() {
  if (auto appdata = platform::env_var("APPDATA")) {
    return std::filesystem::path(*appdata) / kAppFolder / "jobs";
  }
  if (auto xdg = platform::env_var("XDG_DATA_HOME"); xdg && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / kAppFolder / "jobs";
  }
  if (auto home = platform::home_dir()) {
    return *home / ".local" / "share" / kAppFolder / "jobs";
  }
  // A shared temporary folder would let another user plant or swap journals
  // that output deletion then acts on: the folder must be this user's alone.
  const std::filesystem::path dir = platform::temp_dir() / ("vesk-jobs-" + std::to_string(platform::user_id()));
  auto is_private = platform::ensure_private_dir(dir);
  if (!is_private.has_value()) return EngineError::create_directory(is_private.error().text());
  if (!*is_private) {
    return EngineError::create_directory("the jobs folder " + path_display(dir) +
                                         " is not a private folder of this user");
  }
  return dir;
}

bool is_job_id_form(std::string_view id) {
  if (id.empty() || id.size() > kMaxJobIdBytes) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string invalid_job_id_reason(std::string_view id) {
  if (id.size() > kMaxJobIdBytes) {
    return "not a valid job id: it is " + std::to_string(id.size()) + " bytes long, longer than any job id";
  }
  return "not a valid job id: " + std::string(id);
}

Result<std::filesystem::path> journal_path(const std::filesystem::path& jobs_dir, std::string_view id) {
  if (!is_job_id_form(id)) return EngineError::read_file(invalid_job_id_reason(id));
  return jobs_dir / (std::string(id) + ".jsonl");
}

bool is_journal_name(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && file_name.substr(dot + 1) == "jsonl";
}

platform::OsResult<std::unique_ptr<platform::WritableFile>> open_locked_journal(platform::FileSystem& fs,
                                                                                const std::filesystem::path& path) {
  VESK_ASSIGN_OR_RETURN(auto file, fs.open_write(path, platform::CreateMode::ExistingAppend));
  // A lock that cannot be tried is not a lock that was had: treat the job
  // as running rather than act on a journal someone may be writing.
  auto locked = file->try_lock();
  if (!locked.has_value() || !*locked) return std::unique_ptr<platform::WritableFile>();
  return file;
}

bool is_unwritten_journal(platform::WritableFile& file) {
  const auto size = file.size();
  if (!size) return false;
  if (*size == 0) return true;
  if (*size > kUnwrittenJournalMaxBytes) return false;
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    auto n = file.read_at(done, std::as_writable_bytes(std::span(bytes).subspan(done)));
    if (!n || *n == 0) return false;
    done += *n;
  }
  if (bytes.find_first_not_of('\0') == std::string::npos) return true;
  // A line feed starts the second line: the first was whole before it.
  if (bytes.find('\n') != std::string::npos) return false;
  // A first line that is whole JSON was written, whatever record it holds.
  return !nlohmann::json::accept(bytes);
}

std::unique_ptr<platform::ReadableFile> journal_reader(platform::WritableFile& file) {
  return std::make_unique<AppendFileReader>(file);
}

Result<JobReplay> replay_records(const std::vector<Record>& records, ProducedPaths produced) {
  ReplayState state(produced);
  for (Record record : records) state.apply_record(std::move(record));
  return std::move(state).finish();
}

Result<JobReplay> replay_journal(platform::ReadableFile& file, ProducedPaths produced) {
  // One record at a time: a journal of a million files must never be held
  // as records, only as the state they build.
  JournalReader reader(file);
  ReplayState state(produced);
  // Every file of a job takes at least this many journal bytes (its
  // result's line alone is longer): sized from the journal, the maps never
  // grow by rehashing every entry they hold.
  constexpr std::uint64_t kMinBytesPerFile = 512;
  if (const auto size = file.size(); size.has_value()) {
    const auto files = static_cast<std::size_t>(*size / kMinBytesPerFile);
    state.replay.done.reserve(files);
    state.replay.started.reserve(files);
    if (produced == ProducedPaths::Collect) state.replay.produced.reserve(files);
  }
  for (;;) {
    VESK_ASSIGN_OR_RETURN(std::optional<Record> record, reader.next());
    if (!record) break;
    state.apply_record(std::move(*record));
  }
  return std::move(state).finish();
}

JobJournal job_from_replay(JobReplay replay, std::filesystem::path path, std::unique_ptr<platform::WritableFile> file,
                           Clock& clock) {
  JobJournal journal;
  for (const SessionSummary& s : replay.sessions) {
    if (s.status == JobStatus::Unfinished) journal.previous_session_crashed = true;
  }
  ResultCounts counts;
  for (const FileCopyResult& result : replay.done) counts.replace(ResultClass::Neither, result_class(result));
  journal.shared->tally.start_from(counts);
  journal.id = std::move(replay.job.id);
  journal.created_at = std::move(replay.job.created_at);
  journal.path = std::move(path);
  journal.spec = std::move(replay.job.spec);
  journal.sessions = std::move(replay.sessions);
  journal.done = std::move(replay.done);
  journal.started = std::move(replay.started);
  journal.before_rename = std::move(replay.before_rename);
  journal.preexisting = std::move(replay.preexisting);
  journal.kinds = std::move(replay.kinds);
  journal.report_marks = std::move(replay.report_marks);
  journal.temporaries = std::move(replay.temporaries);
  journal.report_paths = std::move(replay.report_paths);
  journal.destination_identity = replay.destination;
  journal.source_roots = std::move(replay.source_roots);
  journal.clock = &clock;
  journal.session_started_at = now_text(clock);
  journal.session_clock = clock.monotonic_now();
  journal.writer = std::make_unique<JournalWriter>(std::move(file));
  return journal;
}

namespace detail {

std::string job_id(std::string_view stamp, std::uint16_t counter) {
  char hex[5];
  std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(counter));
  return std::string(stamp) + "-" + hex;
}

Result<JobJournal> create_journal(platform::FileSystem& fs, const std::filesystem::path& jobs_dir, JobSpec spec,
                                  std::string_view stamp, std::uint16_t counter, Clock& clock) {
  std::string id;
  std::filesystem::path path;
  std::unique_ptr<platform::WritableFile> file;
  // Every counter value is tried once at most: a folder full of one
  // second's names (or a name held by something that is not a journal)
  // ends in an error, not a loop without end.
  for (std::uint32_t tries = 0;; ++tries, ++counter) {
    id = job_id(stamp, counter);
    path = jobs_dir / (id + ".jsonl");
    auto created = fs.open_write(path, platform::CreateMode::New);
    if (created.has_value()) {
      file = std::move(*created);
      break;
    }
    if (!created.error().is(OsErrorKind::AlreadyExists) || tries == 0xffff) {
      return EngineError::create_directory(path_display(path) + ": " + created.error().text());
    }
  }

  // A new job must never run unlocked: a reader would take it for a stopped
  // job and could resume, discard or undo it under the running copy.
  auto locked = file->try_lock();
  if (!locked.has_value() || !*locked) {
    file.reset();
    (void)fs.remove_file(path);
    return EngineError::create_directory(path_display(path) + ": the job's journal could not be locked: " +
                                         (locked.has_value() ? OsError{EWOULDBLOCK}.text() : locked.error().text()));
  }

  JobReplay replay;
  replay.job = Record::Job{id, now_text(clock), std::move(spec)};
  Record record{replay.job};
  JobJournal journal = job_from_replay(std::move(replay), path, std::move(file), clock);
  journal.fs = &fs;
  // The job record and the journal's name are durable before the job
  // touches any file: a job that wrote anything can always be found again.
  auto appended = journal.writer->append(record);
  std::optional<std::string> failed;
  if (!appended) failed = "the job's journal could not be written: " + appended.error();
  if (!failed) {
    if (auto synced = journal.writer->sync(); !synced) {
      failed = "the job's journal could not be forced to the drive: " + synced.error().text();
    }
  }
  if (!failed) {
    if (auto synced = fs.sync_path(jobs_dir); !synced) {
      failed = "the job's journal's name could not be forced to the drive: " + synced.error().text();
    }
  }
  if (failed) {
    journal.writer.reset();
    (void)fs.remove_file(path);
    return EngineError::create_directory(path_display(path) + ": " + *failed);
  }
  return journal;
}

}  // namespace detail

Result<JobJournal> create_job(platform::FileSystem& fs, const std::filesystem::path& jobs_dir, JobSpec spec,
                              Clock& clock) {
  VESK_TRY(check_report_path(fs, spec, {}));
  // The folders made here are durable in their parents, top down, before a
  // journal in them is.
  std::vector<std::filesystem::path> missing;
  if (auto made = platform::create_dir_all(fs, jobs_dir, &missing); !made.has_value()) {
    return EngineError::create_directory(path_display(jobs_dir) + ": " + made.error().text());
  }
  for (const std::filesystem::path& folder : missing) {
    const std::filesystem::path parent = folder.has_parent_path() ? folder.parent_path() : std::filesystem::path(".");
    if (auto synced = fs.sync_path(parent); !synced) {
      return EngineError::create_directory(path_display(folder) + ": the new folder's name could not be forced to "
                                           "the drive: " + synced.error().text());
    }
  }
  prune_old_journals(fs, jobs_dir, clock);
  const auto now = clock.wall_now();
  const std::string stamp = local_time_text(std::chrono::system_clock::to_time_t(now), kJobIdTimeFormat);
  return detail::create_journal(fs, jobs_dir, std::move(spec), stamp, id_seed(now), clock);
}

std::vector<report::ReportMark> placed_report_marks(platform::FileSystem& fs, const JobReplay& replay) {
  const JobSpec& spec = replay.job.spec;
  if (!replay.report_marks.empty() || !spec.report_enabled || !spec.report_path) return replay.report_marks;
  auto info = fs.stat(*spec.report_path, platform::LinkMode::NoFollow);
  if (!info.has_value() || info->type != platform::FileType::Regular) return {};
  auto file = fs.open_source(*spec.report_path);
  if (!file.has_value()) return {};
  constexpr std::size_t kHeadBytes = 64 * 1024;
  report::ReportDigest digest;
  std::string head;
  std::vector<std::byte> buf(kHeadBytes);
  for (;;) {
    auto n = (*file)->read(buf);
    if (!n.has_value()) return {};
    if (*n == 0) break;
    const std::string_view bytes(reinterpret_cast<const char*>(buf.data()), *n);
    digest.add(bytes);
    if (head.size() < kHeadBytes) head.append(bytes.substr(0, kHeadBytes - head.size()));
  }
  if (head.find(report::job_id_line(replay.job.id)) == std::string::npos) return {};
  return {digest.mark(false)};
}

Result<JobJournal> open_job(platform::FileSystem& fs, const std::filesystem::path& jobs_dir, std::string_view id,
                            Clock& clock) {
  VESK_ASSIGN_OR_RETURN(std::filesystem::path path, journal_path(jobs_dir, id));
  auto file = open_locked_journal(fs, path);
  if (!file.has_value()) return EngineError::read_file("no unfinished job with id " + std::string(id));
  if (*file == nullptr) return EngineError::copy_file("job " + std::string(id) + " is already running");
  if (is_unwritten_journal(**file)) {
    // Left by a cut while the job was created: it named and touched nothing.
    file->reset();
    (void)fs.remove_file(path);
    return EngineError::read_file("no unfinished job with id " + std::string(id));
  }
  auto reader = journal_reader(**file);
  VESK_ASSIGN_OR_RETURN(JobReplay replay, replay_journal(*reader));
  // A report a cut left aside is back at its path before the path is
  // looked at, and whatever becomes of the job.
  AsideSettling asides = settle_report_asides(fs, replay.job.spec, replay.temporaries, replay.report_paths,
                                              replay.report_marks,
                                              live_report_tail(replay.done, replay.job.spec.hash_mode));
  VESK_ASSIGN_OR_RETURN(OutputRoot destination, output_root(fs, replay.job.spec, replay.destination));
  std::vector<report::ReportMark> marks = placed_report_marks(fs, replay);
  std::optional<JobJournal::KeptReport> kept;
  if (!check_report_path(fs, replay.job.spec, marks, live_report_tail(replay.done, replay.job.spec.hash_mode))
           .has_value()) {
    // The file at the report path is no longer exactly what the job placed
    // there (an examiner's note added, say): it stays as it is, and the job
    // writes its reports beside it from now on.
    const std::filesystem::path taken = *replay.job.spec.report_path;
    VESK_ASSIGN_OR_RETURN(std::filesystem::path beside, free_numbered_path(fs, taken));
    kept = JobJournal::KeptReport{taken, beside, replay.report_placed_at_path};
    replay.job.spec.report_path = beside;
    replay.report_paths.push_back(std::move(beside));
  }
  JobJournal journal = job_from_replay(std::move(replay), std::move(path), std::move(*file), clock);
  journal.report_marks = std::move(marks);
  journal.destination_folder = std::move(destination.held);
  journal.destination_unconfirmed = destination.unconfirmed;
  journal.destination_remounted = destination.unconfirmed && destination.remounted;
  journal.fs = &fs;
  for (std::string& note : asides.kept) add_report_note(journal, std::move(note));
  if (kept) {
    std::string report_note = report_kept_note(kept->kept, kept->beside, kept->placed);
    // The job's next sessions, and the deletion of its output, look for its
    // report at the new path.
    auto appended = journal.writer->append(Record{Record::Job{journal.id, journal.created_at, journal.spec}});
    if (!appended.has_value()) return EngineError::write_report(appended.error());
    if (auto synced = journal.writer->sync(); !synced) return EngineError::write_report(synced.error().text());
    add_report_note(journal, std::move(report_note));
    journal.kept_report = std::move(kept);
  }
  return journal;
}

namespace {

bool is_report_temporary(const JobSpec& spec, const std::filesystem::path& temporary,
                         std::span<const std::filesystem::path> report_paths) {
  if (spec.report_path && report::report_temporary_name(*spec.report_path, temporary)) return true;
  return std::any_of(report_paths.begin(), report_paths.end(), [&](const std::filesystem::path& report_path) {
    return report::report_temporary_name(report_path, temporary).has_value();
  });
}

// Puts back the reports among `temporaries` (recorded by the job `id` of
// `spec`) that stand at an aside name, and removes the temporaries of its
// reports among them; nothing else. What the settling of the asides did.
AsideSettling settle_report_leftovers(platform::FileSystem& fs, std::string_view id, const JobSpec& spec,
                                      const PathSet& temporaries, std::span<const std::filesystem::path> report_paths,
                                      std::span<const report::ReportMark> marks, const report::OwnTail& own_tail) {
  AsideSettling asides = settle_report_asides(fs, spec, temporaries, report_paths, marks, own_tail);
  PathSet report_temporaries;
  for (const std::string& temporary : temporaries) {
    if (!aside_report_path(spec, temporary, report_paths) && is_report_temporary(spec, temporary, report_paths)) {
      report_temporaries.insert(temporary);
    }
  }
  (void)remove_temporaries(fs, id, spec, report_temporaries, report_paths);
  return asides;
}

}  // namespace

void finish_job(platform::FileSystem& fs, JobJournal journal) {
  PathSet left;
  std::set<std::filesystem::path> folders;
  for (const std::filesystem::path& temporary : journal.report_temporaries) {
    if (!fs.stat(temporary, platform::LinkMode::NoFollow).has_value()) continue;
    left.insert(temporary.native());
    folders.insert(temporary.parent_path());
  }
  if (!left.empty()) {
    // What cannot be told any more (the session's notes are out) is still
    // kept: a report set aside whose path is held goes beside it.
    (void)settle_report_leftovers(fs, journal.id, journal.spec, left, journal.report_paths, journal.report_marks,
                                  live_report_tail(journal.done, journal.spec.hash_mode));
    for (const std::filesystem::path& folder : folders) (void)fs.sync_path(folder);
  }
  journal.writer.reset();
  (void)fs.remove_file(journal.path);
  remove_summary(fs, journal.path);
  // A removal that a cut undoes brings back a job whose every file is done:
  // its resume ends it again. Nothing is claimed on this sync.
  (void)fs.sync_path(journal.path.has_parent_path() ? journal.path.parent_path() : std::filesystem::path("."));
}

std::optional<OwnPlace> own_temporary_place(std::string_view id, const JobSpec& spec,
                                            const std::filesystem::path& temporary,
                                            std::span<const std::filesystem::path> report_paths) {
  const std::string name = temporary.filename().native();
  if (auto below = plain_path_below(temporary, spec.destination);
      below && (fsops::is_random_partial_name(name) || fsops::is_tagged_partial_name(name, id))) {
    return OwnPlace{spec.destination, std::move(*below)};
  }
  // A report kept as someone else's moves the job's report beside it; the
  // temporaries recorded before are named after the path they were for.
  const auto report_place = [&](const std::filesystem::path& report_path) -> std::optional<OwnPlace> {
    auto below = report::report_temporary_name(report_path, temporary);
    if (!below) return std::nullopt;
    return OwnPlace{report_path.parent_path(), std::move(*below)};
  };
  if (!spec.report_path) return std::nullopt;
  if (auto place = report_place(*spec.report_path)) return place;
  for (const std::filesystem::path& earlier : report_paths) {
    if (auto place = report_place(earlier)) return place;
  }
  return std::nullopt;
}

std::string ignored_records_note(const std::vector<std::filesystem::path>& ignored) {
  return std::to_string(ignored.size()) +
         " path(s) that this job's record names as its temporaries lie outside what it could have made, e.g. " +
         path_display(ignored.front()) + ": they were left alone.";
}

std::optional<OwnPlace> own_output_place(const JobSpec& spec, const std::filesystem::path& path) {
  auto below = plain_path_below(path, spec.destination);
  if (!below) return std::nullopt;
  return OwnPlace{spec.destination, std::move(*below)};
}

namespace {

// Whether the nearest folder above `path` that is there lies on another
// drive than the one `identity` was read on (lies_on_other_drive): the
// job's drive is then not plugged in or not mounted, and its mount point is
// a folder of the drive beneath.
bool above_is_other_drive(platform::FileSystem& fs, const std::filesystem::path& path,
                          const FolderIdentity& identity) {
  for (std::filesystem::path above = path.parent_path(); !above.empty(); above = above.parent_path()) {
    if (auto folder = fs.open_folder(above)) {
      return lies_on_other_drive(identity, folder_identity((*folder)->info(), (*folder)->drive_identity()));
    }
    if (above == above.parent_path()) break;
  }
  return false;
}

}  // namespace

DestinationCheck check_destination(platform::FileSystem& fs, const JobSpec& spec, const FolderIdentity& identity) {
  const std::filesystem::path destination(spec.destination);
  DestinationCheck check;
  auto opened = fs.open_folder(destination);
  const auto is_link = [&] {
    const auto info = fs.stat(destination, platform::LinkMode::NoFollow);
    return info && info->type == platform::FileType::Symlink;
  };
  if (!opened) {
    const OsError& error = opened.error();
    if (is_link() || error.code == ELOOP) {
      check.found = DestinationFound::Link;
    } else if (error.is(OsErrorKind::NotFound)) {
      // A destination folder made just before a power cut may be gone with
      // it while the journal kept its identity: a resume makes it anew, but
      // not on the drive beneath an unplugged one.
      check.found = above_is_other_drive(fs, destination, identity) ? DestinationFound::DriveAbsent
                                                                    : DestinationFound::Nothing;
    } else if (error.code == ENOTDIR) {
      check.found = DestinationFound::NotFolder;
    } else {
      check.found = DestinationFound::Unreadable;
      check.detail = error.text();
    }
    return check;
  }
  const platform::DriveIdentity drive = (*opened)->drive_identity();
  const FolderIdentity now = folder_identity((*opened)->info(), drive);
  check.found = match_folder(identity, now, drive.inodes);
  check.remounted = mounted_again(identity, now);
  // A link put where the job's folder was leads wherever its maker chose.
  // Only one to a folder that its drive confirms as the job's own is
  // followed: a destination named as a link, which the first run followed
  // (nothing records that it was one). Where the drive confirms nothing, a
  // link there is refused, whatever folder it leads to.
  if (is_link() && !confirmed_by_drive(identity, now, drive.inodes)) check.found = DestinationFound::Link;
  check.folder = std::move(*opened);
  return check;
}

namespace {

// The destination found where the job's folder was, when a resume or a
// deletion may go on there: the job's own folder, one its drive cannot tell
// from it, or nothing (a cut can take a folder just made). Error: CopyFile
// destination_refusal_text for anything else.
Result<DestinationCheck> accepted_destination(platform::FileSystem& fs, const JobSpec& spec,
                                              const FolderIdentity& identity) {
  DestinationCheck check = check_destination(fs, spec, identity);
  if (check.found != DestinationFound::Same && check.found != DestinationFound::Unconfirmed &&
      check.found != DestinationFound::Nothing) {
    return EngineError::copy_file(destination_refusal_text(spec.destination, check.found, check.detail));
  }
  return check;
}

}  // namespace

const BeforeRename* before_rename_of(const JobJournal& job, const std::string& source) {
  const auto it = job.before_rename.find(source);
  return it != job.before_rename.end() ? &it->second : nullptr;
}

platform::OsResult<void> OutputRoot::remove(platform::FileSystem& fs, const JobSpec& spec, const OwnPlace& place,
                                            platform::RemoveScope scope) const {
  if (path_equal(place.folder, std::filesystem::path(spec.destination))) {
    if (gone) return OsError{ENOENT};
    if (held) return held->remove_beneath(place.relative, scope);
  }
  return fs.remove_beneath(place.folder, place.relative, scope);
}

bool OutputRoot::is_destination(platform::FileSystem& fs, const std::filesystem::path& destination) const {
  if (gone) return false;
  if (!held) return true;
  const auto info = fs.stat(destination, platform::LinkMode::NoFollow);
  return info && info->device == held->info().device && info->inode == held->info().inode;
}

bool stamp_shows_copy(const CopyStamp& stamp, const platform::FileInfo& now, bool remounted) {
  const platform::FileTime changed{stamp.changed_s, stamp.changed_ns};
  if (now.type != platform::FileType::Regular || now.inode != stamp.inode || now.size != stamp.size ||
      now.changed != changed) {
    return false;
  }
  return !remounted || now.changed != now.times.modified;
}

Result<OutputRoot> output_root(platform::FileSystem& fs, const JobSpec& spec,
                               const std::optional<FolderIdentity>& identity) {
  if (!identity) return OutputRoot{};
  VESK_ASSIGN_OR_RETURN(DestinationCheck check, accepted_destination(fs, spec, *identity));
  return OutputRoot{std::move(check.folder), check.found == DestinationFound::Nothing,
                    check.found == DestinationFound::Unconfirmed, check.remounted};
}

std::optional<std::filesystem::path> aside_report_path(const JobSpec& spec, const std::filesystem::path& temporary,
                                                       std::span<const std::filesystem::path> report_paths) {
  if (!spec.report_path) return std::nullopt;
  if (report::is_report_aside(*spec.report_path, temporary)) return spec.report_path;
  for (const std::filesystem::path& earlier : report_paths) {
    if (report::is_report_aside(earlier, temporary)) return earlier;
  }
  return std::nullopt;
}

AsideSettling settle_report_asides(platform::FileSystem& fs, const JobSpec& spec, const PathSet& temporaries,
                                   std::span<const std::filesystem::path> report_paths,
                                   std::span<const report::ReportMark> own, const report::OwnTail& own_tail) {
  AsideSettling out;
  for (const std::string* temporary : in_path_order(temporaries)) {
    const auto report_path = aside_report_path(spec, *temporary, report_paths);
    if (!report_path) continue;
    auto settled = report::settle_report_aside(fs, *temporary, *report_path, own, own_tail);
    if (!settled) {
      out.failed.emplace_back(*temporary, settled.error().text());
    } else if (*settled) {
      out.kept.push_back(report::report_kept_beside_text(*report_path, **settled));
    }
  }
  return out;
}

std::optional<std::string> aside_notes(const AsideSettling& settling) {
  std::optional<std::string> notes;
  for (const std::string& note : settling.kept) notes = notes ? *notes + ' ' + note : note;
  return notes;
}

TemporaryRemoval remove_temporaries(platform::FileSystem& fs, std::string_view id, const JobSpec& spec,
                                    const PathSet& temporaries, std::span<const std::filesystem::path> report_paths,
                                    const OutputRoot& root) {
  TemporaryRemoval out;
  for (const std::string* temporary : in_path_order(temporaries)) {
    if (aside_report_path(spec, *temporary, report_paths)) continue;
    const auto place = own_temporary_place(id, spec, *temporary, report_paths);
    if (!place) {
      out.ignored.emplace_back(*temporary);
      continue;
    }
    auto removed = root.remove(fs, spec, *place, platform::RemoveScope::File);
    if (!removed && !removed.error().is(OsErrorKind::NotFound)) out.failed.emplace_back(*temporary, removed.error().text());
  }
  return out;
}

Result<std::optional<std::string>> discard_job(platform::FileSystem& fs, const std::filesystem::path& jobs_dir,
                                               std::string_view id) {
  VESK_ASSIGN_OR_RETURN(const std::filesystem::path path, journal_path(jobs_dir, id));
  auto file = open_locked_journal(fs, path);
  if (!file.has_value()) return std::optional<std::string>();
  if (*file == nullptr) return EngineError::copy_file("job " + std::string(id) + " is running");
  std::optional<std::string> note;
  {
    auto reader = journal_reader(**file);
    if (auto replay = replay_journal(*reader); replay.has_value()) {
      const JobSpec& spec = replay->job.spec;
      // Forgetting the job is no reason to lose a report of it: one set
      // aside whose path another file holds is kept beside it, and the
      // answer says where.
      note = aside_notes(settle_report_asides(fs, spec, replay->temporaries, replay->report_paths,
                                              replay->report_marks, live_report_tail(replay->done, spec.hash_mode)));
      // A job whose folder cannot be found again must still be dropped: its
      // journal would otherwise wait for the prune, shown as unfinished. Only
      // what lies in its destination stays.
      OutputRoot root;
      if (replay->destination) {
        DestinationCheck check = check_destination(fs, spec, *replay->destination);
        if (check.found == DestinationFound::Same) {
          root.held = std::move(check.folder);
        } else {
          root.gone = true;
          std::string left = destination_left_note(spec.destination, check.found, check.detail, check.remounted);
          note = note ? left + ' ' + *note : std::move(left);
        }
      }
      (void)remove_temporaries(fs, replay->job.id, spec, replay->temporaries, replay->report_paths, root);
    }
  }
  file->reset();
  if (auto removed = fs.remove_file(path); !removed.has_value()) {
    return EngineError::copy_file(removed.error().text());
  }
  remove_summary(fs, path);
  return note;
}

namespace {

// The records of a job's journal that tell what it left beside its
// reports (the job, temporary and report records), without a record of
// each file.
Result<JobReplay> replay_report_records(platform::ReadableFile& file) {
  JournalReader reader(file);
  ReplayState state(ProducedPaths::Skip);
  for (;;) {
    VESK_ASSIGN_OR_RETURN(std::optional<Record> record, reader.next());
    if (!record) break;
    const bool of_reports = std::holds_alternative<Record::Job>(record->value) ||
                            std::holds_alternative<Record::Temporary>(record->value) ||
                            std::holds_alternative<Record::Report>(record->value);
    if (of_reports) state.apply_record(std::move(*record));
  }
  return std::move(state).finish();
}

// Whether the folder of the report the journal open at `file` names in its
// first record holds a name of a report's temporary or aside form: what a
// cut can leave there (every report of a job goes to that folder). Reads
// that one record, so that a start does not read every file record of
// every stored job when nothing stands beside their reports.
bool report_leftovers_may_stand(platform::FileSystem& fs, platform::WritableFile& file) {
  auto reader = journal_reader(file);
  JournalReader records(*reader);
  auto first = records.next();
  if (!first || !*first) return false;
  const auto* job = std::get_if<Record::Job>(&(**first).value);
  if (job == nullptr || !job->spec.report_path) return false;
  auto entries = fs.list_dir(job->spec.report_path->parent_path());
  return entries && std::any_of(entries->begin(), entries->end(), [](const platform::DirEntry& e) {
           return e.name.find(".partial-") != std::string::npos;
         });
}

// Puts back what the journal open at `file` (locked) says its job left
// beside its reports, and removes its reports' temporaries; where a report
// set aside was kept beside its path instead, the notes that say so.
std::optional<StoredReportNote> settle_journal_reports(platform::FileSystem& fs, platform::WritableFile& file) {
  auto reader = journal_reader(file);
  auto replay = replay_report_records(*reader);
  if (!replay) return std::nullopt;
  const JobSpec& spec = replay->job.spec;
  const bool aside_stands = std::any_of(replay->temporaries.begin(), replay->temporaries.end(), [&](const auto& t) {
    return aside_report_path(spec, t, replay->report_paths) && fs.stat(t, platform::LinkMode::NoFollow).has_value();
  });
  // Whether a live report set aside is the job's may take its entries past
  // its last mark: the results are read only where such a report stands.
  std::optional<JobReplay> whole;
  if (aside_stands) {
    auto again = journal_reader(file);
    if (auto read = replay_journal(*again)) whole = std::move(*read);
  }
  const JobReplay& settled = whole ? *whole : *replay;
  auto note = aside_notes(settle_report_leftovers(fs, settled.job.id, settled.job.spec, settled.temporaries,
                                                  settled.report_paths, settled.report_marks,
                                                  live_report_tail(settled.done, settled.job.spec.hash_mode)));
  if (!note) return std::nullopt;
  return StoredReportNote{settled.job.id, std::move(*note)};
}

}  // namespace

std::vector<StoredReportNote> settle_stored_reports(platform::FileSystem& fs, const std::filesystem::path& jobs_dir) {
  std::vector<StoredReportNote> notes;
  auto entries = fs.list_dir(jobs_dir);
  if (!entries.has_value()) return notes;
  for (const platform::DirEntry& entry : *entries) {
    if (!is_journal_name(entry.name)) continue;
    auto file = open_locked_journal(fs, jobs_dir / entry.name);
    if (!file.has_value() || *file == nullptr || is_unwritten_journal(**file)) continue;
    if (!report_leftovers_may_stand(fs, **file)) continue;
    if (auto note = settle_journal_reports(fs, **file)) notes.push_back(std::move(*note));
  }
  return notes;
}

void prune_old_journals(platform::FileSystem& fs, const std::filesystem::path& jobs_dir, Clock& clock) {
  auto entries = fs.list_dir(jobs_dir);
  if (!entries.has_value()) return;
  const auto now = clock.wall_now().time_since_epoch();
  for (const platform::DirEntry& entry : *entries) {
    if (is_summary_name(entry.name)) {
      // A summary outlives its journal only when something came between
      // the two removals (a crash, a listing that summarized the journal
      // just before it went): it goes now.
      auto journal = fs.stat(jobs_dir / journal_name_of_summary(entry.name), platform::LinkMode::NoFollow);
      if (!journal.has_value() && journal.error().is(OsErrorKind::NotFound)) {
        (void)fs.remove_file(jobs_dir / entry.name);
      }
      continue;
    }
    if (!is_journal_name(entry.name)) continue;
    const std::filesystem::path path = jobs_dir / entry.name;
    auto info = fs.stat(path, platform::LinkMode::Follow);
    if (!info.has_value()) continue;
    const auto modified = std::chrono::seconds(info->times.modified.seconds) +
                          std::chrono::nanoseconds(info->times.modified.nanoseconds);
    if (modified > now) continue;
    // A journal never written is one a cut left while its job was created;
    // one being created now is left alone for a while.
    if (now - modified <= kEmptyJournalMaxAge) continue;
    const bool may_be_unwritten = info->size <= kUnwrittenJournalMaxBytes;
    if (!may_be_unwritten && now - modified <= kJournalMaxAge) continue;
    auto file = open_locked_journal(fs, path);
    if (!file.has_value() || *file == nullptr) continue;
    const bool unwritten = is_unwritten_journal(**file);
    if (now - modified <= kJournalMaxAge && !unwritten) continue;
    // The job is forgotten: nobody is left to tell where a report set aside
    // was kept, but it is kept all the same.
    if (!unwritten) (void)settle_journal_reports(fs, **file);
    file->reset();
    (void)fs.remove_file(path);
    remove_summary(fs, path);
  }
}

}  // namespace vesk::job
