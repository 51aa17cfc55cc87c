#include "copier/url_sources.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "base/path.h"
#include "downloader/download_urls.h"
#include "downloader/file_naming.h"
#include "fsops/engine_fs.h"
#include "job/session.h"

namespace vesk::copier {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kSkipReason = "destination exists (skip mode)";

bool exists(platform::FileSystem& fs, const stdfs::path& p) {
  return fs.stat(p, platform::LinkMode::Follow).has_value();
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
  DestChooser(platform::FileSystem& fs, ConflictMode mode, std::set<stdfs::path, PathLess> resumed)
      : fs_(fs), mode_(mode), resumed_(std::move(resumed)) {}

  Result<stdfs::path, std::string> choose(const stdfs::path& named) {
    std::lock_guard lock(mu_);
    if (chosen_.contains(named)) return take(keep_both(named));
    // A resumed download replaces what this job itself left there.
    if (!resumed_.contains(named) && exists(fs_, named)) {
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
  const std::set<stdfs::path, PathLess> resumed_;
  std::mutex mu_;
  std::set<stdfs::path, PathLess> chosen_;   // guarded by mu_
  std::set<stdfs::path, PathLess> skipped_;  // guarded by mu_
};

FileCopyResult downloaded_result(const downloader::DownloadItem& item, downloader::DownloadResult d) {
  FileCopyResult r;
  r.source_path = item.url;
  r.dest_path = std::move(d.dest_path);
  r.file_size = d.bytes;
  r.src_hash = item.expected_hash.value_or("N/A");
  r.dest_hash = d.hash.empty() ? "N/A" : d.hash;
  r.verified = d.verified.value_or(!d.error.has_value() && d.hash.empty());
  r.error = std::move(d.error);
  r.copy_time_ms = d.elapsed_ms;
  return r;
}

}  // namespace

Result<UrlSourcesOutcome> run_url_sources(const CopyServices& services, const CopyJobInput& input,
                                          console::ConsoleBars& bars) {
  platform::FileSystem& fs = services.fs;
  job::JobJournal* journal = input.journal;
  std::vector<const CopierSource::Url*> urls;
  for (const auto& s : input.sources) {
    if (const auto* u = std::get_if<CopierSource::Url>(&s.value)) urls.push_back(u);
  }

  if (journal != nullptr && job::preexisting_needed(*journal, SourceKind::Urls)) {
    std::vector<stdfs::path> preexisting;
    for (const auto* u : urls) {
      stdfs::path planned = input.destination / downloader::file_name_from_url(u->url);
      if (exists(fs, planned)) preexisting.push_back(std::move(planned));
    }
    job::record_preexisting(*journal, SourceKind::Urls, std::move(preexisting));
  }

  UrlSourcesOutcome out;
  std::vector<downloader::DownloadItem> items;
  std::set<stdfs::path, PathLess> resumed;
  for (const auto* u : urls) {
    if (journal != nullptr) {
      if (auto earlier = job::completed_result(*journal, u->url)) {
        out.results.push_back(std::move(*earlier));
        continue;
      }
    }
    stdfs::path planned = input.destination / downloader::file_name_from_url(u->url);
    const bool resuming =
        journal != nullptr && job::resume_destination(*journal, fs, u->url, planned, SourceKind::Urls).has_value();
    if (resuming) {
      resumed.insert(planned);
    } else if (exists(fs, planned)) {
      if (input.conflict_mode == ConflictMode::Skip) {
        out.results.push_back(skip_result(u->url, std::move(planned)));
        continue;
      }
      if (input.conflict_mode == ConflictMode::Abort) return EngineError::copy_file(abort_text(planned));
    }
    const ExpectedHash* expected = u->expected_hash ? &*u->expected_hash : nullptr;
    std::optional<HashAlgorithm> algorithm;
    if (input.hash_mode != HashMode::NoHash) algorithm = expected != nullptr ? expected->algorithm : input.algorithm;
    items.push_back(downloader::DownloadItem{
        u->url, expected != nullptr ? std::optional<std::string>(expected->digest) : std::nullopt, algorithm});
  }
  if (items.empty()) return out;
  if (services.http == nullptr) return EngineError::download("no HTTP client for the URL sources");

  DestChooser chooser(fs, input.conflict_mode, std::move(resumed));
  const downloader::ChooseDestFn choose = [&chooser](const stdfs::path& named) { return chooser.choose(named); };
  const DownloadLogFn log = [&input](std::string_view name, std::uint64_t done, std::uint64_t total) {
    if (input.on_status) input.on_status(done, total, name);
  };
  auto downloads = downloader::download_urls(downloader::DownloadServices{fs, *services.http, services.clock}, items,
                                             input.destination, input.thread_speed, bars, input.control,
                                             input.on_file_progress, log, choose);
  if (!downloads) {
    if (!downloads.error().is_aborted()) return downloads.error();
    std::vector<stdfs::path> not_attempted;
    for (const auto& item : items) not_attempted.emplace_back(item.url);
    for (const auto& s : input.sources) {
      if (const auto* local = std::get_if<CopierSource::Local>(&s.value)) not_attempted.push_back(local->path);
    }
    out.stopped_not_attempted = std::move(not_attempted);
    return out;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    downloader::DownloadResult& d = (*downloads)[i];
    if (d.error == kSkipReason && chooser.was_skipped(d.dest_path)) {
      out.results.push_back(skip_result(items[i].url, std::move(d.dest_path)));
      continue;
    }
    FileCopyResult r = downloaded_result(items[i], std::move(d));
    if (journal != nullptr) job::record_file_result(*journal, r);
    out.results.push_back(std::move(r));
  }
  return out;
}

}  // namespace vesk::copier
