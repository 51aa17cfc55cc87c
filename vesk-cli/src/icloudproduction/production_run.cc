/*
 * Runs a whole iCloud production. It downloads the bundle into the work folder, decrypts and
 * extracts it (or resumes from an extracted folder or a kept decrypted copy), and moves the bundle
 * and decrypted copy into the destination's two fixed folders. It then loads the account CSV,
 * checks free space, and processes the listed files on a thread pool. Last, it zips one subfolder
 * per account and syncs what the steps named. ProductionRun keeps references to the caller's
 * services, password, paths and callbacks, so it lives only inside run_icloud_production. Its
 * temporaries manifest is made first in run() and dereferenced by every later step. Stop checks
 * between steps end the run with an Aborted error.
 */
#include "icloudproduction/production_run.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "base/path.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "downloader/download_urls.h"
#include "downloader/file_naming.h"
#include "fsops/partial_file.h"
#include "hasher/hash_state.h"
#include "icloudcopy/account_csv_search.h"
#include "icloudproduction/archive_ops.h"
#include "icloudproduction/file_tree.h"
#include "icloudproduction/gpg_decrypt.h"
#include "icloudproduction/temporary_manifest.h"
#include "pool/thread_pool.h"

namespace vesk::icloudproduction {
namespace {

using platform::FileType;
using platform::LinkMode;

// Folders whose names contain this marker are never picked for zipping.
constexpr std::string_view kProductionMarker = "_production_";

// 128-bit unsigned, so that total * 7 cannot overflow before the division in
// production_space_required.
__extension__ typedef unsigned __int128 Wide;

// Runs `worker` on `threads` pool threads and waits for them. When no
// thread can be started the work is done on the calling thread, so that it
// is never reported as done without having run.
template <class Worker>
void run_on_threads(std::size_t threads, Worker worker) {
  // When the pool cannot be made, one call on this thread is enough, because each worker loops
  // over a shared index until every task is taken.
  auto pool = ThreadPool::create(threads, kProductionStackBytes);
  if (!pool) {
    worker();
    return;
  }
  TaskBatch batch(**pool);
  // One worker per thread the pool actually has; per-task failures are recorded by the workers, so
  // the batch result is dropped.
  for (std::size_t i = 0; i < (*pool)->size(); ++i) batch.submit(worker);
  (void)batch.wait();
}

// The final component as UTF-8, with invalid bytes replaced, for comparisons with fixed names and
// for labels.
std::string final_name_text(const std::filesystem::path& path) {
  return lossy_utf8(path.filename().native());
}

bool is_folder(platform::FileSystem& fs, const std::filesystem::path& path) {
  // Links are followed, so a link to a folder counts as a folder.
  const auto info = fs.stat(path, LinkMode::Follow);
  return info && info->type == FileType::Directory;
}

Result<void> create_folder(platform::FileSystem& fs, const std::filesystem::path& path) {
  // The error names the path so the message shows which folder could not be made.
  if (auto r = create_dir_all(fs, path); !r) {
    return EngineError::create_directory(path_display(path) + ": " + r.error().text());
  }
  return {};
}

// A stop seen at a stop check of the run.
bool stopped(CopyControl& control) { return control.wait_while_paused(); }

// Shared by the zip workers. next_index hands each task to exactly one worker, zipped counts
// successes, and failures collects the rest under mu.
struct ZipPhase {
  const std::vector<ZipTask>& tasks;
  std::atomic<std::size_t> next_index{0};
  std::atomic<std::uint64_t> zipped{0};
  std::mutex mu;
  std::vector<ZipFailure> failures;  // guarded by mu
};

void zip_worker(ZipPhase& phase, platform::FileSystem& fs, Clock& clock, const StatusFn& status,
                fsops::TemporaryLog& temporaries) {
  for (;;) {
    const std::size_t index = phase.next_index.fetch_add(1);
    if (index >= phase.tasks.size()) return;
    const ZipTask& task = phase.tasks[index];
    status(0, 0, "Zipping " + task.label);
    // Starts as a failure so that a non-standard exception, caught by the bare catch, still ends
    // as "Unexpected failure".
    Result<void, std::string> zipped = unexpected(std::string("Unexpected failure"));
    try {
      zipped = zip_folder(fs, task.folder, task.zip_path, clock, &temporaries);
    } catch (const std::exception& e) {
      zipped = unexpected(std::string("Unexpected failure: ") + e.what());
    } catch (...) {
    }
    if (zipped) {
      phase.zipped.fetch_add(1);
      status(0, 0, "Zipped " + task.label);
      continue;
    }
    (void)fs.remove_file(task.zip_path);
    status(0, 0, "Zip failed " + task.label + ": " + zipped.error());
    // Workers append concurrently, so the push is done under the phase lock.
    std::lock_guard lock(phase.mu);
    phase.failures.push_back(ZipFailure{task.label, zipped.error()});
  }
}

class ProductionRun {
 public:
  ProductionRun(const ProductionServices& services, std::string_view bundle_url, const Passphrase& password,
                const std::filesystem::path& destination, ThreadSpeed speed, std::shared_ptr<CopyControl> control,
                const StatusFn& status, const ProgressFn& progress, const std::filesystem::path& work_folder)
      : services_(services),
        fs_(services.fs),
        bundle_url_(bundle_url),
        password_(password),
        destination_(destination),
        speed_(speed),
        control_(std::move(control)),
        status_(status),
        progress_(progress),
        work_folder_(work_folder),
        bars_(services.terminal, console::BarsDrawing::Auto, services.clock) {}

  Result<ProductionOutcome> run();

 private:
  void send(std::string_view line) { status_(0, 0, line); }
  Result<std::filesystem::path> download_bundle();
  Result<void> prepare_bundle(const std::filesystem::path& bundle_path, const std::filesystem::path& work_copy,
                              const std::filesystem::path& extraction, const std::filesystem::path& kept_copy);
  std::vector<ProductionFileOutcome> file_phase(const std::vector<icloudcopy::ProductionEntry>& entries);
  void zip_phase(ProductionOutcome& outcome);
  Result<void> make_durable();

  // These members refer to objects the caller owns and must outlive the run.
  const ProductionServices& services_;
  platform::FileSystem& fs_;
  std::string bundle_url_;
  const Passphrase& password_;
  const std::filesystem::path& destination_;
  ThreadSpeed speed_;
  std::shared_ptr<CopyControl> control_;
  const StatusFn& status_;
  const ProgressFn& progress_;
  const std::filesystem::path& work_folder_;
  // Owned here and shared by the download and file phases to draw progress bars.
  console::ConsoleBars bars_;
  // Empty until run() builds it; its constructor reads what an earlier run recorded.
  std::optional<TemporaryManifest> temporaries_;
};

Result<std::filesystem::path> ProductionRun::download_bundle() {
  send("Downloading bundle...");
  const downloader::DownloadServices services{fs_, services_.http, services_.clock};
  // One item, so the result list has exactly one entry to read.
  const std::vector<downloader::DownloadItem> items{downloader::DownloadItem{bundle_url_, {}, {}}};
  downloader::DownloadHooks hooks;
  hooks.temporaries = &*temporaries_;
  auto results = downloader::download_urls(services, items, work_folder_, speed_, bars_, control_, progress_,
                                           DownloadLogFn{}, hooks);
  // A failure of the whole call is reported apart from the item's own error.
  if (!results) return as_download_error(results.error());
  downloader::DownloadResult& result = results->front();
  if (result.error) return EngineError::download(*result.error);
  // The downloader chooses the file name, so the caller must use this path rather than one built
  // from the URL.
  return std::move(result.dest_path);
}

Result<void> ProductionRun::prepare_bundle(const std::filesystem::path& bundle_path,
                                           const std::filesystem::path& work_copy,
                                           const std::filesystem::path& extraction,
                                           const std::filesystem::path& kept_copy) {
  // An extracted folder that already holds the account CSV means both decryption and extraction
  // are done.
  if (is_folder(fs_, extraction) && icloudcopy::search_account_csv(fs_, extraction)) {
    send("Done: Bundle already extracted, resuming...");
    return {};
  }
  // A kept decrypted copy needs only extraction; the downloaded bundle is not read on this path.
  if (fs_.stat(kept_copy, LinkMode::Follow)) {
    send("Done: Bundle already decrypted, resuming...");
    VESK_TRY(create_folder(fs_, extraction));
    VESK_TRY(unzip_archive(fs_, kept_copy, extraction, &*temporaries_));
    send("Done: Bundle Extracted...");
    if (stopped(*control_)) return EngineError::aborted();
    return {};
  }
  send("Decrypting bundle...");
  // Decrypts into the work folder; the copy moves to the decrypted folder only after preparation
  // succeeds.
  VESK_TRY(decrypt_gpg_file(fs_, bundle_path, work_copy, password_, &*temporaries_));
  send("Done: Bundle Decrypted...");
  if (stopped(*control_)) return EngineError::aborted();
  send("Extracting archive...");
  VESK_TRY(create_folder(fs_, extraction));
  VESK_TRY(unzip_archive(fs_, work_copy, extraction, &*temporaries_));
  send("Done: Bundle Extracted...");
  if (stopped(*control_)) return EngineError::aborted();
  return {};
}

// One phase is shared by all workers, and results are collected whether or not any ran.
std::vector<ProductionFileOutcome> ProductionRun::file_phase(const std::vector<icloudcopy::ProductionEntry>& entries) {
  ProductionFilePhase phase(entries, fs_, destination_);
  ProductionFileContext ctx{services_, destination_, speed_, password_, control_, bars_, status_, progress_};
  ctx.temporaries = &*temporaries_;
  if (!entries.empty()) {
    // Never more threads than entries or than kMaxProductionThreads.
    run_on_threads(std::min(entries.size(), kMaxProductionThreads),
                   [&phase, &ctx] { production_file_worker(phase, ctx); });
  }
  return collect_production_results(phase, destination_);
}

void ProductionRun::zip_phase(ProductionOutcome& outcome) {
  // Union of the account folders each file merged into; these get zipped again even when a zip
  // already exists.
  std::set<std::filesystem::path, PathLess> merged;
  for (const ProductionFileOutcome& file : outcome.files) {
    merged.insert(file.merged_folders.begin(), file.merged_folders.end());
  }
  const std::vector<ZipTask> tasks = select_zip_tasks(fs_, destination_, merged);
  if (!tasks.empty()) {
    send("Finalizing: Zipping " + std::to_string(tasks.size()) + " account folder(s)...");
    ZipPhase phase{tasks, {}, {}, {}, {}};
    run_on_threads(std::min(tasks.size(), kMaxProductionThreads),
                   [&phase, this] { zip_worker(phase, fs_, services_.clock, status_, *temporaries_); });
    outcome.zipped = phase.zipped.load();
    outcome.zip_failures = std::move(phase.failures);
  }
  // Failures arrive in completion order, so they are sorted by label to give a stable report.
  std::stable_sort(outcome.zip_failures.begin(), outcome.zip_failures.end(),
                   [](const ZipFailure& a, const ZipFailure& b) { return a.folder < b.folder; });
}

// The merges and archives synced their own folders. What is left are the
// names that the downloads, decryptions, extractions and tidying gave in
// the destination, its two fixed folders and the work folder.
Result<void> ProductionRun::make_durable() {
  VESK_TRY(sync_fixed_folders(fs_, destination_));
  // When the work folder is the destination, it is synced once, by the line below.
  if (!path_equal(work_folder_, destination_)) {
    if (auto r = fs_.sync_path(work_folder_); !r) return durability_error(work_folder_, r.error());
  }
  if (auto r = fs_.sync_path(destination_); !r) return durability_error(destination_, r.error());
  return {};
}

Result<ProductionOutcome> ProductionRun::run() {
  // The destination must exist before the manifest looks for an earlier run's list in it.
  VESK_TRY(create_folder(fs_, destination_));
  // Only what an earlier run recorded as its temporaries goes: a file of
  // the user's or of the production may carry a temporary's name.
  temporaries_.emplace(fs_, destination_, work_folder_);
  // The refusal is found by reading what stands at the list's name; no
  // folder failed to be made.
  if (auto refused = temporaries_->refusal()) return EngineError::read_file(*refused);
  if (stopped(*control_)) return EngineError::aborted();
  // Both fixed folders exist before any step moves a file into them.
  VESK_TRY(create_folder(fs_, destination_ / kDownloadedFolder));
  VESK_TRY(create_folder(fs_, destination_ / kDecryptedFolder));

  VESK_ASSIGN_OR_RETURN(const std::filesystem::path bundle_path, download_bundle());
  send("Done: Bundle downloaded...");
  if (stopped(*control_)) return EngineError::aborted();

  // The name the downloader gave is preferred; the URL's name is used only when the path has no
  // file name.
  const std::string bundle_name = bundle_path.has_filename() ? final_name_text(bundle_path)
                                                             : downloader::file_name_from_url(bundle_url_);
  const std::string decrypted_name = decrypted_file_name(bundle_name);
  // "bundle.zip" gives extraction folder "bundle". A name without ".zip", or exactly ".zip" (not
  // longer than 4), gets "_contents" appended, so the folder never shares the decrypted file's
  // name.
  const std::string extraction_name = decrypted_name.size() > 4 && decrypted_name.ends_with(".zip")
                                          ? decrypted_name.substr(0, decrypted_name.size() - 4)
                                          : decrypted_name + "_contents";
  const std::filesystem::path work_copy = work_folder_ / decrypted_name;
  const std::filesystem::path extraction = work_folder_ / extraction_name;
  const std::filesystem::path kept_copy = destination_ / kDecryptedFolder / decrypted_name;

  VESK_TRY(prepare_bundle(bundle_path, work_copy, extraction, kept_copy));
  (void)move_if_absent(fs_, bundle_path, destination_ / kDownloadedFolder / bundle_name);
  (void)move_if_absent(fs_, work_copy, kept_copy);
  // Before anything syncs the work folder: a name that left it must have
  // arrived durably where it went.
  VESK_TRY(sync_fixed_folders(fs_, destination_));

  const auto csv = icloudcopy::search_account_csv(fs_, extraction);
  if (!csv) return no_account_csv_error();
  auto loaded = icloudcopy::load_production_csv(fs_, *csv);
  if (!loaded) return EngineError::read_file(std::move(loaded).error());
  std::vector<icloudcopy::ProductionEntry> entries = std::move(loaded).value();
  // Smaller files go first; the stable sort keeps CSV order among equal sizes.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.gpg_size < b.gpg_size; });

  std::uint64_t listed = 0;
  // Entries of unknown size add nothing; the sum saturates rather than wrapping.
  for (const auto& e : entries) {
    if (e.gpg_size == icloudcopy::kUnknownSize) continue;
    listed = saturating_add(listed, e.gpg_size);
  }
  // With no listed size there is nothing to check, so the check is skipped.
  if (listed > 0) VESK_TRY(check_production_space(fs_, listed, work_folder_));

  ProductionOutcome outcome;
  outcome.files = file_phase(entries);
  // Counts are taken before zipping, since zip_phase reads only merged folders and adds zip
  // totals.
  count_production_outcome(outcome);
  zip_phase(outcome);
  VESK_TRY(make_durable());
  return outcome;
}

}  // namespace

Result<ProductionOutcome> run_icloud_production(const ProductionServices& services, std::string_view bundle_url,
                                                Passphrase password, const std::filesystem::path& destination,
                                                ThreadSpeed speed, std::shared_ptr<CopyControl> control,
                                                const StatusFn& status, const ProgressFn& progress,
                                                const std::filesystem::path& work_folder) {
  // The SHA-256 check runs before anything touches the disk.
  if (auto usable = check_hash_algorithm(HashAlgorithm::Sha256); !usable) return EngineError::copy_file(usable.error());
  ProductionRun run(services, bundle_url, password, destination, speed, std::move(control), status, progress,
                    work_folder);
  return run.run();
}

std::uint64_t production_space_required(std::uint64_t total) {
  // Needs 3.5 times the listed size, rounded down: 10 bytes need 35, 3 bytes need 10. Results
  // beyond 64 bits clamp to the maximum.
  const Wide required = Wide{total} * 7 / 2;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return required > Wide{kMax} ? kMax : static_cast<std::uint64_t>(required);
}

Result<void> check_production_space(platform::FileSystem& fs, std::uint64_t total,
                                    const std::filesystem::path& folder) {
  const std::uint64_t required = production_space_required(total);
  auto available = fs.free_space(folder);
  // A folder whose free space cannot be read is reported as not found.
  if (!available) return EngineError::directory_not_found(available.error().text());
  if (*available < required) return EngineError::insufficient_space(path_display(folder), required, *available);
  return {};
}

platform::OsResult<void> move_if_absent(platform::FileSystem& fs, const std::filesystem::path& source,
                                        const std::filesystem::path& target) {
  // The source must exist; it is looked at without following links.
  VESK_TRY(fs.stat(source, LinkMode::NoFollow));
  // When the target exists, or when the rename finds it appeared meanwhile (AlreadyExists), the
  // source is removed and the target is kept. Any other rename error is returned as is.
  if (!fs.stat(target, LinkMode::Follow)) {
    auto renamed = fs.rename(source, target, platform::RenameMode::NoReplace);
    if (renamed || !renamed.error().is(OsErrorKind::AlreadyExists)) return renamed;
  }
  return fs.remove_file(source);
}

EngineError no_account_csv_error() {
  return EngineError::read_file("No *-account-download-details.csv found in extracted archive");
}

EngineError as_download_error(const EngineError& error) { return EngineError::download(engine_error_text(error)); }

bool contains_production_marker(std::string_view name) { return name.find(kProductionMarker) != std::string_view::npos; }

// For each top-level folder other than the fixed ones and marked ones, it takes the first listed
// subfolder that is not marked. It makes a task when that subfolder has no zip yet or its account
// was merged this run. Unlistable folders are skipped. merged holds single-component account
// names, which is why account.name is looked up directly.
std::vector<ZipTask> select_zip_tasks(platform::FileSystem& fs, const std::filesystem::path& destination,
                                      const std::set<std::filesystem::path, PathLess>& merged) {
  std::vector<ZipTask> tasks;
  auto accounts = fs.list_dir(destination);
  if (!accounts) return tasks;
  for (const platform::DirEntry& account : *accounts) {
    if (!account.info) continue;
    const std::filesystem::path folder = destination / account.name;
    if (!is_folder(fs, folder)) continue;
    const std::string name = final_name_text(folder);
    if (name == kDownloadedFolder || name == kDecryptedFolder || contains_production_marker(name)) continue;
    auto subs = fs.list_dir(folder);
    if (!subs) continue;
    for (const platform::DirEntry& sub : *subs) {
      if (!sub.info) continue;
      const std::filesystem::path sub_path = folder / sub.name;
      if (!is_folder(fs, sub_path)) continue;
      const std::string sub_name = final_name_text(sub_path);
      if (contains_production_marker(sub_name)) continue;
      std::filesystem::path zip_path = folder / sub.name;
      zip_path += ".zip";
      if (!fs.stat(zip_path, LinkMode::Follow) || merged.contains(std::filesystem::path(account.name))) {
        // The label "account/sub" is also the key that zip failures sort by.
        tasks.push_back(ZipTask{sub_path, zip_path, name + "/" + sub_name});
      }
      // Only one subfolder per account is considered; the rest are left alone.
      break;
    }
  }
  return tasks;
}

void count_production_outcome(ProductionOutcome& o) {
  o.total = o.files.size();
  // Every counter is reset, so calling this twice does not double the totals.
  o.verified = o.decrypted = o.unzipped = o.failed = o.collision_count = o.renamed_count = 0;
  for (const ProductionFileOutcome& f : o.files) {
    // Booleans and presence flags add as 0 or 1.
    o.verified += f.hash_verified;
    o.decrypted += f.decrypted_path.has_value();
    o.unzipped += f.unzipped_path.has_value();
    o.failed += f.error.has_value();
    o.collision_count += f.collisions.size();
    o.renamed_count += f.renamed.size();
  }
}

}  // namespace vesk::icloudproduction
