// One file of an iCloud production: process_production_file takes one entry
// of the account CSV from its encrypted download to files merged into the
// destination (reusing what an earlier run left on disk, one download
// retry, decryption, extraction into a staging folder, merge, tidying into
// the two fixed folders), and the file phase that runs it on several
// threads. Entries whose encrypted, decrypted or staging names coincide
// (duplicate rows, two links ending in one name) would work on the same
// paths at once, so each such group is processed by one thread, in entry
// order. A server may name a download differently from its link
// (Content-Disposition); the file phase reserves every entry's own paths
// and each server-given name, so that a download never lands on a path
// that another entry uses. Every failure is an outcome, never an error of
// the call.
// process_production_file may run on several threads at once for entries
// of different groups; the file phase's state is shared through atomics and
// per-slot mutexes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/copy_control.h"
#include "console/console_bars.h"
#include "downloader/download_one.h"
#include "downloader/name_reservations.h"
#include "icloudcopy/apple_csv.h"
#include "icloudproduction/passphrase.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/http_client.h"
#include "platform/terminal.h"
#include "records/production_outcome.h"
#include "records/records.h"

namespace vesk::icloudproduction {

// The fixed folders directly in the destination: encrypted files and
// decrypted archives once processed.
inline constexpr std::string_view kDownloadedFolder = "Apple_Downloaded_GPGs";
inline constexpr std::string_view kDecryptedFolder = "Apple_GPG_Decrypted";

// The OS services of a production run; all must outlive it.
struct ProductionServices {
  platform::FileSystem& fs;
  platform::HttpClient& http;
  platform::Terminal& terminal;  // where the run's console bars may be drawn
  // Times the downloads, the console bars and the archives' entries.
  Clock& clock = system_clock();
};

// CopyFile "could not make {folder} durable: {error}".
EngineError durability_error(const std::filesystem::path& folder, const OsError& error);

// Syncs the two fixed folders under `root`, so that the names renamed into
// them are durable before the folder they left is synced. Errors:
// durability_error.
Result<void> sync_fixed_folders(platform::FileSystem& fs, const std::filesystem::path& root);

// The names and paths of one entry under the destination `root`.
struct ProductionFilePaths {
  std::string name;  // the name the entry's link gives
  // The name without ".gpg" when it ends with ".gpg" (exact case) and has
  // more before it, else the name.
  std::string stem;
  std::filesystem::path encrypted;  // root / name
  // root / decrypted_file_name(name): never the encrypted path.
  std::filesystem::path decrypted;
  std::filesystem::path staging;  // root / "{stem}_unzipped"
};

// The names and paths of `entry` under `root`. Pure.
ProductionFilePaths production_file_paths(const icloudcopy::ProductionEntry& entry,
                                          const std::filesystem::path& root);

// For each entry, the index of the next later entry that shares one of its
// encrypted, decrypted or staging names with it, directly or through other
// entries (kNoNext for the last of its group). Pure.
inline constexpr std::size_t kNoNext = static_cast<std::size_t>(-1);
std::vector<std::size_t> path_sharing_next(const std::vector<icloudcopy::ProductionEntry>& entries);

// What every file of a run shares; all referenced objects outlive the file
// phase and accept calls from several threads.
struct ProductionFileContext {
  const ProductionServices& services;
  const std::filesystem::path& root;
  ThreadSpeed speed;
  const Passphrase& password;
  std::shared_ptr<CopyControl> control;
  console::ConsoleBars& bars;
  const StatusFn& status;
  const ProgressFn& progress;
  // Where a download that the server names other than the entry's own
  // encrypted path is written instead of that name (the file phase's
  // reservations); empty: at that name.
  downloader::ChooseDestFn choose_dest = {};
  // Where every temporary of the entry is recorded before it is created
  // (the run's TemporaryManifest); null: nowhere.
  fsops::TemporaryLog* temporaries = nullptr;
};

// Whether other entries of the run share the entry's encrypted, decrypted
// or staging path (see path_sharing_next).
enum class SharedPaths : std::uint8_t { No, Yes };

// Processes `entry` and returns its outcome. When `shared` is Yes, a
// decrypted file or staging folder found at the entry's paths is resumed
// from only when the encrypted file beside it has the entry's listed
// digest (it may be another entry's work); otherwise all three are removed
// and the entry starts again. Status lines are (0, 0, text)
// naming the entry by its file name: "Resuming {}", "Downloading {}",
// "Retrying {}", "Decrypting {}", "Extracting {}", "Merging {}". The control
// is consulted once before any work (a stop gives the error "Aborted") and
// inside downloads; decryption, extraction and merge run to their end. The
// passphrase appears in no status line and no outcome.
ProductionFileOutcome process_production_file(const ProductionFileContext& ctx,
                                              const icloudcopy::ProductionEntry& entry,
                                              SharedPaths shared = SharedPaths::No);

// The shared state of the file phase over `entries` (in processing order)
// under the destination `root`; `entries` and `fs` must outlive it. Every
// entry's encrypted, decrypted and staging paths are reserved in `names`
// from the start.
struct ProductionFileSlot {
  std::mutex mu;
  std::optional<ProductionFileOutcome> outcome;  // guarded by mu
};
struct ProductionFilePhase {
  ProductionFilePhase(const std::vector<icloudcopy::ProductionEntry>& list, platform::FileSystem& fs,
                      const std::filesystem::path& root);

  const std::vector<icloudcopy::ProductionEntry>& entries;
  std::vector<ProductionFileSlot> slots;
  const std::vector<std::size_t> next_in_group;
  downloader::NameReservations names;
  std::atomic<std::size_t> next_index{0};
  std::atomic<std::uint64_t> done{0};
};

// The loop of one file thread: until the run is stopped or no entry is
// left, takes the next entry that starts a group and processes it and the
// rest of its group (downloads named through `phase.names`), checking for a
// stop between them. After each entry
// sends (entries finished, entry count, "Done: {file name}") and stores the
// outcome in the entry's slot. Catches everything: an unexpected failure
// becomes the entry's error.
void production_file_worker(ProductionFilePhase& phase, const ProductionFileContext& ctx);

// The outcomes in entry order once every worker has ended; an entry never
// taken (the run was stopped) gets the error "Aborted".
std::vector<ProductionFileOutcome> collect_production_results(ProductionFilePhase& phase,
                                                              const std::filesystem::path& root);

}  // namespace vesk::icloudproduction
