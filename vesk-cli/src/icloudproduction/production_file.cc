/*
 * Carries one entry of the account CSV from its encrypted download to files merged into the
 * destination, and runs that work for all entries on several threads. FileRun::run first checks
 * what is already on disk to decide where to resume: a staging folder, a decrypted file, or an
 * encrypted file with the listed digest. It then downloads, decrypts, extracts, merges and tidies,
 * and turns each failure into an outcome. path_sharing_next groups entries whose paths coincide,
 * ProductionFilePhase reserves those paths, and production_file_worker takes entries from an
 * atomic index, running each group on one thread in entry order. collect_production_results reads
 * the per-slot outcomes once the workers have ended.
 */
#include "icloudproduction/production_file.h"

#include <exception>
#include <iterator>
#include <map>
#include <numeric>
#include <set>
#include <utility>

#include "base/path.h"
#include "downloader/download_urls.h"
#include "downloader/file_naming.h"
#include "hasher/hash_file.h"
#include "icloudproduction/archive_ops.h"
#include "icloudproduction/file_tree.h"
#include "icloudproduction/gpg_decrypt.h"

namespace vesk::icloudproduction {
namespace {

using icloudcopy::ProductionEntry;
using platform::LinkMode;

constexpr std::string_view kBarTemplate = "  {spinner:.yellow} {wide_msg} [{bar:30.yellow/white}]";
constexpr std::string_view kBarChars = "=>-";
// Two attempts in all: the first, then one retry after removing what the first left at the entry's
// own encrypted path.
constexpr int kDownloadAttempts = 2;

// The style from the template, or the fallback style when the template does not parse.
console::BarStyle entry_bar_style() {
  auto style = console::BarStyle::from_template(kBarTemplate, kBarChars);
  return style ? *style : console::BarStyle::fallback();
}

// Any stat failure, including a link whose target is missing, reads as absent.
bool exists(platform::FileSystem& fs, const std::filesystem::path& path) {
  return fs.stat(path, LinkMode::Follow).has_value();
}

// The outcome of an entry that was stopped, never taken, or whose processing threw: no digest, the
// root as path, and "Aborted" unless the caller overwrites the error.
ProductionFileOutcome stopped_outcome(const ProductionEntry& entry, const std::filesystem::path& root) {
  ProductionFileOutcome o;
  o.file_name = entry.file_name;
  o.url = entry.file_link;
  o.dest_path = root;
  o.apple_hash = entry.gpg_sha256;
  o.error = "Aborted";
  return o;
}

// Holds references to the context and the entry, so it lives only within process_production_file.
// record_ is set either by resuming or by downloading, and it supplies the outcome's path and
// digest. merged_folders_ gathers the top-level folders the merge wrote into.
class FileRun {
 public:
  FileRun(const ProductionFileContext& ctx, const ProductionEntry& entry, SharedPaths shared)
      : ctx_(ctx),
        fs_(ctx.services.fs),
        entry_(entry),
        paths_(production_file_paths(entry, ctx.root)),
        shared_(shared) {}

  ProductionFileOutcome run();

 private:
  // Status only, with no bar message; step does both.
  void send(std::string_view what) { ctx_.status(0, 0, std::string(what) + " " + entry_.file_name); }
  void step(std::string_view what) {
    const std::string line = std::string(what) + " " + entry_.file_name;
    ctx_.status(0, 0, line);
    bar_.set_message(line);
  }
  // An outcome after the download, with the record's path and digest.
  ProductionFileOutcome failed(std::string_view bar_message, std::string error) {
    bar_.finish_with_message(bar_message);
    ProductionFileOutcome o = base_outcome();
    o.error = std::move(error);
    return o;
  }
  // Without a record, for example when the whole download call failed, the outcome's path is the
  // root.
  ProductionFileOutcome base_outcome() const {
    ProductionFileOutcome o;
    o.file_name = entry_.file_name;
    o.url = entry_.file_link;
    o.dest_path = record_ ? record_->dest_path : ctx_.root;
    o.apple_hash = entry_.gpg_sha256;
    // A record without a digest (a resumed file, a failed request) has
    // nothing to show: an empty digest would read as a mismatch.
    if (record_ && !record_->hash.empty()) o.downloaded_hash = record_->hash;
    o.hash_verified = record_ && record_->verified == true;
    o.merged_folders = merged_folders_;
    return o;
  }
  // A resumed record carries only the link and the entry's own encrypted path, with no digest, so
  // base_outcome reports none.
  downloader::DownloadResult resume_record() const {
    downloader::DownloadResult r;
    r.url = entry_.file_link;
    r.dest_path = paths_.encrypted;
    return r;
  }
  // Whether the encrypted file at the entry's own path has its listed digest.
  bool encrypted_matches() {
    // A missing file and a failed hash both count as no match.
    if (!exists(fs_, paths_.encrypted)) return false;
    auto digest = hash_file_unbuffered(fs_, paths_.encrypted, HashAlgorithm::Sha256);
    return digest && downloader::hash_matches_expected(*digest, entry_.gpg_sha256);
  }
  // Downloads with one retry; the failure text when both attempts failed.
  std::optional<std::string> download();
  Result<void> tidy();

  const ProductionFileContext& ctx_;
  platform::FileSystem& fs_;
  const ProductionEntry& entry_;
  const ProductionFilePaths paths_;
  const SharedPaths shared_;
  console::ConsoleBar bar_;
  std::optional<downloader::DownloadResult> record_;
  std::vector<std::filesystem::path> merged_folders_;
};

std::optional<std::string> FileRun::download() {
  const downloader::DownloadServices services{fs_, ctx_.services.http, ctx_.services.clock};
  const std::vector<downloader::DownloadItem> items{
      downloader::DownloadItem{entry_.file_link, entry_.gpg_sha256, HashAlgorithm::Sha256}};
  // The entry's own encrypted path is its own (entries that share it run
  // one after another); a name the server gives is reserved for the run,
  // once per entry so that the retry writes where the first attempt did.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> chosen;
  // Example: the link ends in dup.zip.gpg but the server names the file other.zip. The first call
  // gets a path from ctx_.choose_dest and remembers the pair, and the retry asking for other.zip
  // gets that same path back instead of a second one.
  const downloader::ChooseDestFn choose =
      [this, &chosen](const std::filesystem::path& named) -> Result<std::filesystem::path, std::string> {
    // With no hook, or when the server's name is the entry's own path, the file is written at that
    // name.
    if (!ctx_.choose_dest || path_equal(named, paths_.encrypted)) return named;
    if (chosen && path_equal(chosen->first, named)) return chosen->second;
    // A failure of the hook returns as the chooser's error.
    VESK_ASSIGN_OR_RETURN(std::filesystem::path path, ctx_.choose_dest(named));
    chosen.emplace(named, path);
    return path;
  };
  std::string last_error;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    // A retry removes only the file at the entry's own path, not one written under a server-chosen
    // name.
    if (attempt == 1) {
      send("Downloading");
    } else {
      (void)fs_.remove_file(paths_.encrypted);
      step("Retrying");
    }
    downloader::DownloadHooks hooks{choose};
    hooks.temporaries = ctx_.temporaries;
    // Only one item is passed, and results->front() is read as its result.
    auto results = downloader::download_urls(services, items, ctx_.root, ctx_.speed, ctx_.bars, ctx_.control,
                                             ctx_.progress, DownloadLogFn{}, hooks);
    // When the whole call fails, no record is kept and only the text survives for the next attempt
    // or the return.
    if (!results) {
      last_error = engine_error_text(results.error());
      continue;
    }
    downloader::DownloadResult& result = results->front();
    if (!result.error) {
      record_ = std::move(result);
      return std::nullopt;
    }
    // A failed result is still kept, so the outcome can show its path and any digest it got.
    last_error = *result.error;
    record_ = std::move(result);
  }
  // Both attempts failed, and the text is the second attempt's.
  return last_error;
}

Result<void> FileRun::tidy() {
  // Creation failures of the fixed folders are not reported here.
  const std::filesystem::path downloaded = ctx_.root / kDownloadedFolder;
  const std::filesystem::path decrypted = ctx_.root / kDecryptedFolder;
  (void)create_dir_all(fs_, downloaded);
  (void)create_dir_all(fs_, decrypted);
  // A rename that never replaces: a file of that name already kept there
  // (a second run, or another entry of the same name) stays as it is.
  (void)fs_.rename(paths_.encrypted, downloaded / paths_.name, platform::RenameMode::NoReplace);
  (void)fs_.rename(paths_.decrypted, decrypted / (paths_.stem + ".zip"), platform::RenameMode::NoReplace);
  // Synced after the renames, so the names moved into the fixed folders are durable.
  return sync_fixed_folders(fs_, ctx_.root);
}

ProductionFileOutcome FileRun::run() {
  bar_ = ctx_.bars.add(entry_bar_style(), 0, entry_.file_name);

  // How far to skip: a staging folder skips decryption and extraction, a decrypted file skips
  // decryption only, and a verified encrypted file skips the download.
  bool decrypt = true;
  bool extract = true;
  // Work left at shared paths may be another entry's: an entry of the same
  // name that failed or was killed, or one whose tidying found the fixed
  // folders taken. Taking it for this entry's would merge the other
  // entry's files and report this one done. The encrypted file stays beside
  // the decrypted file and the staging folder until the entry is finished,
  // so its digest tells whose they are.
  if (shared_ == SharedPaths::Yes && (exists(fs_, paths_.staging) || exists(fs_, paths_.decrypted)) &&
      !encrypted_matches()) {
    (void)remove_tree(fs_, paths_.staging);
    (void)fs_.remove_file(paths_.decrypted);
    (void)fs_.remove_file(paths_.encrypted);
  }
  if (exists(fs_, paths_.staging)) {
    record_ = resume_record();
    decrypt = extract = false;
    send("Resuming");
  } else if (exists(fs_, paths_.decrypted)) {
    record_ = resume_record();
    decrypt = false;
    send("Resuming");
  } else if (exists(fs_, paths_.encrypted)) {
    // An encrypted file with the listed digest becomes a verified record; one without it is
    // removed and fetched again.
    auto digest = hash_file_unbuffered(fs_, paths_.encrypted, HashAlgorithm::Sha256);
    if (digest && downloader::hash_matches_expected(*digest, entry_.gpg_sha256)) {
      downloader::DownloadResult r = resume_record();
      const auto info = fs_.stat(paths_.encrypted, LinkMode::Follow);
      // The size is 0 when stat fails after the hash succeeded.
      r.bytes = info ? info->size : 0;
      r.hash = std::move(*digest);
      r.verified = true;
      record_ = std::move(r);
    } else {
      (void)fs_.remove_file(paths_.encrypted);
    }
  }

  // Checked once, after resume detection and before new work; a stop clears the bar and reports
  // "Aborted".
  if (ctx_.control->wait_while_paused()) {
    bar_.finish_and_clear();
    return stopped_outcome(entry_, ctx_.root);
  }

  // No record means nothing reusable was found on disk.
  if (!record_) {
    if (auto error = download()) return failed("FAIL (Download)", std::move(*error));
  }

  if (decrypt) {
    step("Decrypting");
    // Reads from record_->dest_path, which may be a server-chosen name rather than the entry's own
    // encrypted path.
    if (auto r = decrypt_gpg_file(fs_, record_->dest_path, paths_.decrypted, ctx_.password, ctx_.temporaries); !r) {
      return failed("FAIL (Decrypt)", engine_error_text(r.error()));
    }
  }
  // From here on, each failure outcome also names the decrypted path.
  if (extract) {
    step("Extracting");
    if (auto r = unzip_archive(fs_, paths_.decrypted, paths_.staging, ctx_.temporaries); !r) {
      ProductionFileOutcome o = failed("FAIL (Unzip)", engine_error_text(r.error()));
      o.decrypted_path = paths_.decrypted;
      return o;
    }
  }

  step("Merging");
  // Records the first component of each merged relative path once. For example, acct1/Photos/a.jpg
  // adds acct1, and a later acct1/Photos/b.jpg adds nothing; duplicates are judged by path_equal.
  const MergedFileFn on_merged = [this](const std::filesystem::path& relative) {
    auto it = relative.begin();
    if (it == relative.end() || std::next(it) == relative.end()) return;  // a file placed in the root itself
    const std::filesystem::path folder = *it;
    for (const auto& known : merged_folders_) {
      if (path_equal(known, folder)) return;
    }
    merged_folders_.push_back(folder);
  };
  // Its value becomes the outcome's renamed list, and its error is already text, unlike the other
  // steps' engine errors.
  auto merged = merge_into_destination(fs_, paths_.staging, paths_.staging, ctx_.root, paths_.stem, on_merged,
                                       ctx_.temporaries);
  if (!merged) {
    ProductionFileOutcome o = failed("FAIL (Merge)", std::move(merged).error());
    o.decrypted_path = paths_.decrypted;
    return o;
  }

  (void)remove_tree(fs_, paths_.staging);
  // The staging folder is removed first and any removal failure is ignored; tidy then moves the
  // encrypted and decrypted files into the fixed folders.
  if (auto tidied = tidy(); !tidied) {
    ProductionFileOutcome o = failed("FAIL (Tidy)", engine_error_text(tidied.error()));
    o.decrypted_path = paths_.decrypted;
    return o;
  }

  ProductionFileOutcome o = base_outcome();
  o.renamed = std::move(merged).value();
  o.decrypted_path = paths_.decrypted;
  o.unzipped_path = paths_.staging;
  // For example, three renamed files give "OK (3 renamed)".
  bar_.finish_with_message(o.renamed.empty() ? std::string("OK")
                                             : "OK (" + std::to_string(o.renamed.size()) + " renamed)");
  return o;
}

}  // namespace

// Wraps an OS sync failure as a CopyFile engine error naming the folder.
EngineError durability_error(const std::filesystem::path& folder, const OsError& error) {
  return EngineError::copy_file("could not make " + path_display(folder) + " durable: " + error.text());
}

// Stops at the first folder that fails, so the second may be left unsynced.
Result<void> sync_fixed_folders(platform::FileSystem& fs, const std::filesystem::path& root) {
  for (const std::string_view folder : {kDownloadedFolder, kDecryptedFolder}) {
    if (auto r = fs.sync_path(root / folder); !r) return durability_error(root / folder, r.error());
  }
  return {};
}

// Example: p1_2024.zip.gpg gives stem p1_2024.zip and staging p1_2024.zip_unzipped. A name that is
// exactly ".gpg" keeps it in the stem, because the size must exceed 4.
ProductionFilePaths production_file_paths(const ProductionEntry& entry, const std::filesystem::path& root) {
  ProductionFilePaths p;
  p.name = downloader::file_name_from_url(entry.file_link);
  p.stem = p.name.size() > 4 && p.name.ends_with(".gpg") ? p.name.substr(0, p.name.size() - 4) : p.name;
  p.encrypted = root / p.name;
  p.decrypted = root / decrypted_file_name(p.name);
  p.staging = root / (p.stem + "_unzipped");
  return p;
}

std::vector<std::size_t> path_sharing_next(const std::vector<ProductionEntry>& entries) {
  // Union-find over the entries, joined through the names they use.
  std::vector<std::size_t> parent(entries.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  auto find = [&parent](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  std::map<std::string, std::size_t> owner;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // With an empty root, names are compared as relative paths. Two entries using one name in any
    // of the three roles are joined, as both dup.zip.gpg rows are.
    const ProductionFilePaths p = production_file_paths(entries[i], {});
    for (const std::filesystem::path& used : {p.encrypted, p.decrypted, p.staging}) {
      const auto [it, fresh] = owner.emplace(used.native(), i);
      if (!fresh) {
        const std::size_t a = find(it->second);
        const std::size_t b = find(i);
        // The smaller index becomes the root.
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
    }
  }
  // A second pass in entry order chains each group. For example, group {2,5,7} gives next[2]=5,
  // next[5]=7 and next[7]=kNoNext.
  std::vector<std::size_t> next(entries.size(), kNoNext);
  std::map<std::size_t, std::size_t> last_of_group;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto [it, fresh] = last_of_group.emplace(find(i), i);
    if (!fresh) {
      next[it->second] = i;
      it->second = i;
    }
  }
  return next;
}

// Every entry's three paths are reserved before any worker starts, and the set first collapses
// paths PathLess treats as equal. Reservation failures are ignored.
ProductionFilePhase::ProductionFilePhase(const std::vector<ProductionEntry>& list, platform::FileSystem& fs,
                                         const std::filesystem::path& root)
    : entries(list), slots(list.size()), next_in_group(path_sharing_next(list)), names(fs) {
  std::set<std::filesystem::path, PathLess> used;
  for (const ProductionEntry& entry : list) {
    const ProductionFilePaths p = production_file_paths(entry, root);
    used.insert({p.encrypted, p.decrypted, p.staging});
  }
  for (const std::filesystem::path& path : used) (void)names.reserve(path);
}

ProductionFileOutcome process_production_file(const ProductionFileContext& ctx, const ProductionEntry& entry,
                                              SharedPaths shared) {
  return FileRun(ctx, entry, shared).run();
}

void production_file_worker(ProductionFilePhase& phase, const ProductionFileContext& run_ctx) {
  // A copy, so each worker sets its choose_dest from the phase's shared reservations.
  ProductionFileContext ctx = run_ctx;
  ctx.choose_dest = phase.names.as_hook();
  const std::size_t count = phase.entries.size();
  // Followers are the entries that another entry points to; only group starts are processed when
  // drawn.
  std::vector<bool> follower(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    if (phase.next_in_group[i] != kNoNext) follower[phase.next_in_group[i]] = true;
  }
  for (;;) {
    if (ctx.control->wait_while_paused()) return;
    // fetch_add gives each index to at most one worker, and a follower drawn here is skipped
    // because its group's start processes it.
    const std::size_t first = phase.next_index.fetch_add(1);
    if (first >= count) return;
    // A later entry of a group is processed by the thread that took the
    // group's first entry, after it: they share paths on disk.
    if (follower[first]) continue;
    for (std::size_t i = first; i != kNoNext; i = phase.next_in_group[i]) {
      // The first entry passed the check at the loop's top. On a stop here, the rest of the group
      // keeps empty slots and is collected as "Aborted".
      if (i != first && ctx.control->wait_while_paused()) return;
      const ProductionEntry& entry = phase.entries[i];
      ProductionFileOutcome outcome;
      try {
        // Every member of a group of two or more shares paths: it has a next entry or it is one.
        const bool shares = phase.next_in_group[i] != kNoNext || follower[i];
        outcome = process_production_file(ctx, entry, shares ? SharedPaths::Yes : SharedPaths::No);
      } catch (const std::exception& e) {
        outcome = stopped_outcome(entry, ctx.root);
        outcome.error = std::string("Unexpected failure: ") + e.what();
      } catch (...) {
        outcome = stopped_outcome(entry, ctx.root);
        outcome.error = "Unexpected failure";
      }
      // done counts finished entries across all workers, so the status shows, for example, 3 of 4
      // in finishing order rather than entry order.
      const std::uint64_t done = phase.done.fetch_add(1) + 1;
      ctx.status(done, count, "Done: " + entry.file_name);
      // The slot lock orders this write with the read in collect_production_results.
      std::lock_guard lock(phase.slots[i].mu);
      phase.slots[i].outcome = std::move(outcome);
    }
  }
}

std::vector<ProductionFileOutcome> collect_production_results(ProductionFilePhase& phase,
                                                              const std::filesystem::path& root) {
  std::vector<ProductionFileOutcome> out;
  out.reserve(phase.slots.size());
  for (std::size_t i = 0; i < phase.slots.size(); ++i) {
    std::lock_guard lock(phase.slots[i].mu);
    // An empty slot means the entry was never processed, for example after a stop before its group
    // was drawn.
    if (phase.slots[i].outcome) {
      out.push_back(std::move(*phase.slots[i].outcome));
    } else {
      out.push_back(stopped_outcome(phase.entries[i], root));
    }
  }
  return out;
}

}  // namespace vesk::icloudproduction
