#include "copier/url_sources.h"

#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/path.h"
#include "copier/copy_retry.h"
#include "copier/outcome_line.h"
#include "downloader/download_urls.h"
#include "downloader/file_naming.h"
#include "fsops/engine_fs.h"
#include "fsops/partial_file.h"
#include "job/job_store.h"
#include "job/session.h"

namespace vesk::copier {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kSkipReason = "destination exists (skip mode)";
constexpr const char* kStoppedText = "Aborted";

// Anything at the name, a link that leads nowhere included.
bool exists(platform::FileSystem& fs, const stdfs::path& p) {
  return fs.stat(p, platform::LinkMode::NoFollow).has_value();
}

std::string abort_text(const stdfs::path& p) { return "Abort: destination file already exists: " + path_display(p); }

FileCopyResult skip_result(const std::string& url, stdfs::path dest) {
  FileCopyResult r;
  r.source_path = url;
  r.dest_path = std::move(dest);
  r.src_hash = "N/A";
  r.dest_hash = "N/A";
  r.skipped = true;
  r.skip_reason = kSkipReason;
  return r;
}

// Where each download of the run is saved. The server may name a file
// differently from its URL, so the conflict mode is applied here, once the
// name is known, and every chosen path is held for the rest of the run so
// that two downloads never share one.
class DestChooser {
 public:
  // `held`: paths the job holds already, which no other download takes.
  DestChooser(platform::FileSystem& fs, ConflictMode mode, std::set<stdfs::path, PathLess> held)
      : fs_(fs), mode_(mode), chosen_(std::move(held)) {}

  Result<stdfs::path, std::string> choose(const stdfs::path& named) {
    std::lock_guard lock(mu_);
    if (chosen_.contains(named)) return take(keep_both(named));
    if (exists(fs_, named)) {
      switch (mode_) {
        case ConflictMode::Skip:
          skipped_.insert(named);
          return std::string(kSkipReason);
        case ConflictMode::Abort: return abort_text(named);
        case ConflictMode::KeepBoth: return take(keep_both(named));
        case ConflictMode::Overwrite:
        case ConflictMode::KeepNewer: break;
      }
    }
    return take(named);
  }

  bool was_skipped(const stdfs::path& named) {
    std::lock_guard lock(mu_);
    return skipped_.contains(named);
  }

 private:
  stdfs::path keep_both(const stdfs::path& named) {
    return fsops::keep_both_path(fs_, named, [this](const stdfs::path& p) { return chosen_.contains(p); });
  }
  stdfs::path take(stdfs::path p) {
    chosen_.insert(p);
    return p;
  }

  platform::FileSystem& fs_;
  const ConflictMode mode_;
  std::mutex mu_;
  std::set<stdfs::path, PathLess> chosen_;   // guarded by mu_
  std::set<stdfs::path, PathLess> skipped_;  // guarded by mu_
};

FileCopyResult downloaded_result(const downloader::DownloadItem& item, const downloader::DownloadResult& d) {
  FileCopyResult r;
  r.source_path = item.url;
  r.dest_path = d.dest_path;
  r.file_size = d.bytes;
  r.src_hash = item.expected_hash.value_or("N/A");
  r.dest_hash = d.hash.empty() ? "N/A" : d.hash;
  r.verified = d.verified.value_or(!d.error.has_value() && d.hash.empty());
  r.error = d.error;
  r.copy_time_ms = d.elapsed_ms;
  return r;
}

// Each download's temporary is recorded in the job's journal, synced,
// before it is created: after a kill, the resume, a discard or the deletion
// of the job's output removes it, and nothing else that looks like it.
class JournalTemporaries final : public fsops::TemporaryLog {
 public:
  explicit JournalTemporaries(job::JobJournal& journal) : journal_(journal) {}
  platform::OsResult<void> record(std::span<const stdfs::path> paths) override {
    for (const stdfs::path& p : paths) VESK_TRY(job::record_temporary(journal_, p));
    return {};
  }

 private:
  job::JobJournal& journal_;
};

}  // namespace

Result<UrlSourcesOutcome> run_url_sources(const CopyServices& services, const CopyJobInput& input,
                                          console::ConsoleBars& bars, ResultCommitter& committer,
                                          platform::Folder& destination) {
  platform::FileSystem& fs = services.fs;
  job::JobJournal* journal = input.journal;
  std::vector<const CopierSource::Url*> urls;
  for (const auto& s : input.sources) {
    if (const auto* u = std::get_if<CopierSource::Url>(&s.value)) urls.push_back(u);
  }

  if (journal != nullptr && !urls.empty()) {
    (void)job::remove_temporaries(fs, journal->id, journal->spec, journal->temporaries, journal->report_paths);
  }

  if (journal != nullptr && job::preexisting_needed(*journal, SourceKind::Urls)) {
    std::vector<stdfs::path> preexisting;
    for (const auto* u : urls) {
      stdfs::path planned = input.destination / downloader::file_name_from_url(u->url);
      if (exists(fs, planned)) preexisting.push_back(std::move(planned));
    }
    VESK_TRY(job::record_preexisting(*journal, SourceKind::Urls, std::move(preexisting)));
  }

  UrlSourcesOutcome out;
  std::vector<downloader::DownloadItem> items;
  // Paths this job already holds: its finished downloads and those it
  // resumes. A server that names two URLs alike gets the later one numbered,
  // in a resumed session as within one, rather than having it meet the
  // job's own file as one that existed before. A failed download that wrote
  // nothing holds no name: its retry would otherwise be numbered away from
  // the name it has always had.
  std::set<stdfs::path, PathLess> held;
  if (journal != nullptr) {
    for (const FileCopyResult& result : journal->done) {
      if (result.skipped || !is_url_location(result.source_path)) continue;
      if (job::is_produced(result) || exists(fs, result.dest_path)) held.insert(result.dest_path);
    }
  }
  for (const auto* u : urls) {
    if (journal != nullptr) {
      if (auto earlier = job::completed_result(*journal, u->url)) {
        out.results.push_back(std::move(*earlier));
        continue;
      }
    }
    stdfs::path planned = input.destination / downloader::file_name_from_url(u->url);
    std::optional<stdfs::path> resume_dest;
    if (journal != nullptr) resume_dest = job::resume_destination(*journal, fs, u->url, planned, SourceKind::Urls);
    if (resume_dest) {
      held.insert(*resume_dest);
      // Taken from the source's failed result or from the disk after a
      // crash: recorded now, so that a retry whose request fails leaves the
      // file known as the job's own to the next one.
      // A line that cannot be made durable leaves the journal failed for
      // good: no result of the run is claimed after it (ResultCommitter).
      if (!journal->started.contains(u->url)) {
        (void)job::record_started(*journal, u->url, *resume_dest, job::SyncJournal::Yes);
      }
    } else if (exists(fs, planned)) {
      if (input.conflict_mode == ConflictMode::Skip) {
        // Logged as a skipped local file is: its result is final now.
        FileCopyResult skipped = skip_result(u->url, std::move(planned));
        out.status_lines.push_back(outcome_status_line(downloader::file_name_from_url(u->url), skipped));
        out.results.push_back(std::move(skipped));
        continue;
      }
      if (input.conflict_mode == ConflictMode::Abort) return EngineError::copy_file(abort_text(planned));
    }
    const ExpectedHash* expected = u->expected_hash ? &*u->expected_hash : nullptr;
    std::optional<HashAlgorithm> algorithm;
    // Without hashing a download is not hashed, unless the user gave the
    // digest it must have: that check was asked for by name, and a download
    // reported verified against a digest nobody compared would be a lie.
    if (input.hash_mode != HashMode::NoHash) {
      algorithm = expected != nullptr ? expected->algorithm : input.algorithm;
    } else if (expected != nullptr) {
      algorithm = expected->algorithm;
    }
    downloader::DownloadItem item{
        u->url, expected != nullptr ? std::optional<std::string>(expected->digest) : std::nullopt, algorithm};
    // A download resumed from an earlier session goes where that session
    // was writing it, whatever the server names it now: that file is the
    // job's own, not one that was there before.
    item.resume_dest = std::move(resume_dest);
    items.push_back(std::move(item));
  }
  if (items.empty()) return out;
  if (services.http == nullptr) return EngineError::download("no HTTP client for the URL sources");

  DestChooser chooser(fs, input.conflict_mode, std::move(held));
  std::mutex finished_mu;
  std::vector<std::optional<FileCopyResult>> finished(items.size());  // guarded by finished_mu
  downloader::DownloadHooks hooks;
  hooks.choose_dest = [&chooser](const stdfs::path& named) { return chooser.choose(named); };
  hooks.held_folder = &destination;
  std::optional<JournalTemporaries> temporaries;
  if (journal != nullptr) {
    hooks.partial_tag = journal->id;
    hooks.temporaries = &temporaries.emplace(*journal);
    // Synced before the rename, so that after a kill the file under its
    // final name is known as this job's own and never as one that existed
    // before it.
    hooks.before_publish = [journal](const downloader::DownloadItem& item,
                                     const stdfs::path& final_path) -> std::optional<std::string> {
      if (auto why = job::record_started(*journal, item.url, final_path, job::SyncJournal::Yes)) {
        return std::string(kJournalFailed) + *why;
      }
      return std::nullopt;
    };
  }
  // A download's status line goes with its result once that is durable; one
  // that failed says so, and why: a bare name would be logged as copied.
  const auto keep = [&finished_mu, &finished, &out, &items](std::size_t index) {
    return [&finished_mu, &finished, &out, &items, index](FileCopyResult r) {
      const std::string name = downloader::file_name_from_url(items[index].url);
      std::string line = outcome_status_line(name, r);
      std::lock_guard lock(finished_mu);
      finished[index] = std::move(r);
      out.status_lines.push_back(std::move(line));
    };
  };
  // Each download is journaled as soon as it is durable, so that a session
  // that is killed or stopped keeps what it completed.
  hooks.on_finished = [&](std::size_t index, const downloader::DownloadResult& d) {
    // Cut short by the stop: not attempted, as the downloads not started.
    if (d.error == kStoppedText) return;
    if (d.error == kSkipReason && chooser.was_skipped(d.dest_path)) {
      keep(index)(skip_result(items[index].url, d.dest_path));
    } else {
      committer.submit(downloaded_result(items[index], d), keep(index));
    }
  };
  auto downloads = downloader::download_urls(downloader::DownloadServices{fs, *services.http, services.clock}, items,
                                             input.destination, input.thread_speed, bars, input.control,
                                             input.on_file_progress, DownloadLogFn(), hooks);
  // The results handed over go into `finished`, which this call owns.
  committer.drain();
  if (!downloads && !downloads.error().is_aborted()) return downloads.error();

  if (downloads) {
    std::vector<std::size_t> late;
    {
      std::lock_guard lock(finished_mu);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!finished[i]) late.push_back(i);
      }
    }
    // Stopped, then let go on again before the last download ended.
    for (const std::size_t i : late) committer.submit(downloaded_result(items[i], (*downloads)[i]), keep(i));
    committer.drain();
  }
  std::lock_guard lock(finished_mu);
  std::vector<stdfs::path> not_attempted;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (finished[i]) {
      out.results.push_back(std::move(*finished[i]));
    } else {
      not_attempted.emplace_back(items[i].url);
    }
  }
  if (downloads) return out;
  for (const auto& s : input.sources) {
    if (const auto* local = std::get_if<CopierSource::Local>(&s.value)) not_attempted.push_back(local->path);
  }
  out.stopped_not_attempted = std::move(not_attempted);
  return out;
}

}  // namespace vesk::copier
