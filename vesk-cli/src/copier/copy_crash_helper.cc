// Test helper of copy_crash_test: runs one session of a copy job the way the
// application does, so that the test can kill it at any moment and run it
// again. "start <dst> <id file> <results file> <conflict mode> <source>...
// [--move] [--no-hash] [--kill-at=P]" creates the job (writing its id to
// <id file> before anything is copied); a source is a local path or a URL, a
// URL optionally followed by "|" and the SHA-256 its download must have; a
// move job with --move, one without hashing with --no-hash. "resume <id>
// <results file> [--kill-at=P]" opens the stored job. A session that ends the
// job cleanly writes every merged result to <results file> (verified, source,
// dest, source digest, dest digest; tab separated), deletes the journal and
// exits 0; any other end exits 2. Resuming a job whose journal is gone after
// it wrote <results file> exits 0. The job store is under $APPDATA. --kill-at
// makes the session kill itself with SIGKILL at one moment: "verify:N" when
// the Nth verification read opens its file, "folder" once the job's first
// source has been removed, "journal" just before the journal is deleted,
// "list:N" once the Nth folder of the first source has been listed,
// "write:N" after the Nth write to a file of the destination, "record:N"
// after the Nth write to a file elsewhere (the job's journal); N counts from
// the session's start.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "copier/copy_session.h"
#include "job/job_store.h"
#include "platform/curl_http_client.h"
#include "testing/forwarding_file_system.h"

namespace {

using namespace vesk;

// Counts down to a kill: `at` calls of one kind, none when `at` is 0.
class KillCount {
 public:
  explicit KillCount(int at = 0) : at_(at) {}
  void count() {
    if (at_ > 0 && ++seen_ == at_) ::raise(SIGKILL);
  }

 private:
  int at_;
  std::atomic<int> seen_{0};
};

// A file whose every write counts towards a kill, once it is made.
class CountedFile final : public vesk::testing::ForwardingWritableFile {
 public:
  CountedFile(std::unique_ptr<platform::WritableFile> file, KillCount& writes)
      : ForwardingWritableFile(std::move(file)), writes_(writes) {}
  platform::OsResult<void> write_all(std::span<const std::byte> data) override {
    auto written = ForwardingWritableFile::write_all(data);
    writes_.count();
    return written;
  }
  platform::OsResult<void> write_at(std::uint64_t offset, std::span<const std::byte> data) override {
    auto written = ForwardingWritableFile::write_at(offset, data);
    writes_.count();
    return written;
  }

 private:
  KillCount& writes_;
};

// The real file system, with the crash of --kill-at.
class KillingFileSystem final : public vesk::testing::ForwardingFileSystem {
 public:
  KillingFileSystem(std::string kill_at, std::filesystem::path first_source, std::filesystem::path destination)
      : ForwardingFileSystem(platform::posix_file_system()),
        kill_at_(std::move(kill_at)),
        first_source_(std::move(first_source)),
        destination_(std::move(destination)) {
    const auto at = [this](std::string_view kind) {
      return kill_at_.starts_with(kind) ? std::stoi(kill_at_.substr(kind.size())) : 0;
    };
    verify_at_ = at("verify:");
    lists_.emplace(at("list:"));
    dest_writes_.emplace(at("write:"));
    other_writes_.emplace(at("record:"));
  }

  platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write(const std::filesystem::path& p,
                                                                         platform::CreateMode mode) override {
    auto opened = ForwardingFileSystem::open_write(p, mode);
    if (!opened) return opened;
    KillCount& writes = lies_at_or_below(p, destination_) ? *dest_writes_ : *other_writes_;
    return std::unique_ptr<platform::WritableFile>(std::make_unique<CountedFile>(std::move(*opened), writes));
  }
  // The run writes and checks its files from the folders it holds.
  platform::OsResult<std::unique_ptr<platform::Folder>> open_folder(const std::filesystem::path& p) override {
    VESK_ASSIGN_OR_RETURN(auto folder, ForwardingFileSystem::open_folder(p));
    KillCount& writes = lies_at_or_below(p, destination_) ? *dest_writes_ : *other_writes_;
    return std::unique_ptr<platform::Folder>(new KillingFolder(std::move(folder), *this, writes, p));
  }
  platform::OsResult<std::vector<platform::DirEntry>> list_dir(const std::filesystem::path& p) override {
    auto listed = ForwardingFileSystem::list_dir(p);
    if (lies_at_or_below(p, first_source_)) lists_->count();
    return listed;
  }

  platform::OsResult<std::unique_ptr<platform::UnbufferedFile>> open_unbuffered(
      const std::filesystem::path& p) override {
    auto opened = ForwardingFileSystem::open_unbuffered(p);
    verified();
    return opened;
  }
  platform::OsResult<void> remove_dir(const std::filesystem::path& p) override {
    auto removed = ForwardingFileSystem::remove_dir(p);
    if (removed) folder_removed(p);
    return removed;
  }
  platform::OsResult<void> remove_file(const std::filesystem::path& p) override {
    if (kill_at_ == "journal" && p.extension() == ".jsonl") ::raise(SIGKILL);
    return ForwardingFileSystem::remove_file(p);
  }

 private:
  class KillingFolder final : public vesk::testing::ForwardingFolder {
   public:
    KillingFolder(std::unique_ptr<platform::Folder> base, KillingFileSystem& fs, KillCount& writes,
                  std::filesystem::path path)
        : ForwardingFolder(std::move(base)), fs_(fs), writes_(writes), path_(std::move(path)) {}
    // A move removes the source folders it emptied from the folders it holds.
    platform::OsResult<void> remove_beneath(const std::filesystem::path& relative,
                                            platform::RemoveScope scope) override {
      auto removed = ForwardingFolder::remove_beneath(relative, scope);
      if (removed && scope == platform::RemoveScope::EmptyFolder) fs_.folder_removed(path_ / relative);
      return removed;
    }
    platform::OsResult<std::unique_ptr<platform::WritableFile>> open_write_beneath(
        const std::filesystem::path& relative, platform::CreateMode mode) override {
      VESK_ASSIGN_OR_RETURN(auto opened, ForwardingFolder::open_write_beneath(relative, mode));
      return std::unique_ptr<platform::WritableFile>(std::make_unique<CountedFile>(std::move(opened), writes_));
    }
    platform::OsResult<std::unique_ptr<platform::UnbufferedFile>> open_unbuffered_beneath(
        const std::filesystem::path& relative) override {
      auto opened = ForwardingFolder::open_unbuffered_beneath(relative);
      fs_.verified();
      return opened;
    }

   private:
    KillingFileSystem& fs_;
    KillCount& writes_;
    std::filesystem::path path_;  // where it was opened
  };

  void folder_removed(const std::filesystem::path& p) {
    if (kill_at_ == "folder" && path_equal(p, first_source_)) ::raise(SIGKILL);
  }

  void verified() {
    if (verify_at_ > 0 && ++verifies_ == verify_at_) ::raise(SIGKILL);
  }

  std::string kill_at_;
  std::filesystem::path first_source_;
  std::filesystem::path destination_;
  int verify_at_ = 0;
  std::atomic<int> verifies_{0};
  std::optional<KillCount> lists_;
  std::optional<KillCount> dest_writes_;
  std::optional<KillCount> other_writes_;
};

// Writes the results whole or not at all, so that a kill while writing them
// is resumed like any other.
bool write_results(const std::vector<FileCopyResult>& merged, const std::filesystem::path& results_file) {
  const std::filesystem::path partial = results_file.string() + ".tmp";
  {
    std::ofstream out(partial);
    for (const FileCopyResult& r : merged) {
      out << (r.verified ? 1 : 0) << '\t' << r.source_path << '\t' << r.dest_path << '\t'
          << r.src_hash << '\t' << r.dest_hash << '\n';
    }
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(partial, results_file, ec);
  return !ec;
}

int run_session(job::JobJournal journal, const std::filesystem::path& results_file, const std::string& kill_at) {
  KillingFileSystem fs(kill_at,
                       journal.spec.sources.empty() ? std::filesystem::path()
                                                    : std::filesystem::path(journal.spec.sources[0].location),
                       journal.spec.destination);
  platform::CurlHttpClient http;
  copier::CopyServices services{fs, platform::posix_terminal(), console::BarsDrawing::Off};
  services.http = &http;
  copier::CopySessionCallbacks callbacks;
  callbacks.before_journal_deleted = [&](const std::vector<FileCopyResult>& merged) {
    return write_results(merged, results_file);
  };
  auto run = copier::run_copy_session(services, platform::posix_standard_output(), std::move(journal),
                                      std::make_shared<CopyControl>(), std::move(callbacks));
  if (!run) {
    std::fprintf(stderr, "%s\n", engine_error_text(run.error()).c_str());
    return 2;
  }
  if (run->outcome.kind != copier::CopyOutcome::Kind::Completed) {
    std::fprintf(stderr, "run ended: %s\n", run->outcome.text.c_str());
    return 2;
  }
  return run->journal_kept ? 2 : 0;
}

int main_body(int argc, char** argv) {
  platform::FileSystem& fs = platform::posix_file_system();
  std::vector<std::string> args;
  bool move = false;
  bool no_hash = false;
  std::string kill_at;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--move") {
      move = true;
    } else if (arg == "--no-hash") {
      no_hash = true;
    } else if (arg.starts_with("--kill-at=")) {
      kill_at = arg.substr(10);
    } else {
      args.emplace_back(arg);
    }
  }
  const std::string mode = args.empty() ? "" : args[0];
  auto jobs = job::jobs_dir();
  if (!jobs) return 3;
  if (mode == "start" && args.size() >= 6) {
    JobSpec spec;
    for (std::size_t i = 5; i < args.size(); ++i) {
      const std::string& source = args[i];
      const std::size_t bar = source.find('|');
      if (bar == std::string::npos) {
        spec.sources.push_back(JobSource{source, std::nullopt, std::nullopt});
      } else {
        spec.sources.push_back(
            JobSource{source.substr(0, bar), ExpectedHash{HashAlgorithm::Sha256, source.substr(bar + 1)}, std::nullopt});
      }
    }
    spec.destination = args[1];
    bool known_mode = false;
    for (const ConflictMode m : {ConflictMode::Skip, ConflictMode::Overwrite, ConflictMode::Abort,
                                 ConflictMode::KeepBoth, ConflictMode::KeepNewer}) {
      if (to_word(m) == args[4]) {
        spec.conflict_mode = m;
        known_mode = true;
      }
    }
    if (!known_mode) {
      std::fprintf(stderr, "unknown conflict mode: %s\n", args[4].c_str());
      return 3;
    }
    // One copy worker and one download at a time, so that kill points fall
    // between and within files.
    spec.thread_speed = ThreadSpeed::Slow;
    spec.move_files = move;
    if (no_hash) spec.hash_mode = HashMode::NoHash;
    auto journal = job::create_job(fs, *jobs, spec);
    if (!journal) {
      std::fprintf(stderr, "%s\n", engine_error_text(journal.error()).c_str());
      return 3;
    }
    const std::filesystem::path id_file = args[2];
    {
      std::ofstream out(id_file.string() + ".tmp");
      out << journal->id;
    }
    std::filesystem::rename(id_file.string() + ".tmp", id_file);
    return run_session(std::move(journal).value(), args[3], kill_at);
  }
  if (mode == "resume" && args.size() == 3) {
    auto journal = job::open_job(fs, *jobs, args[1]);
    // Killed after the job ended cleanly and its journal was deleted.
    if (!journal && std::filesystem::exists(args[2])) return 0;
    if (!journal) {
      std::fprintf(stderr, "%s\n", engine_error_text(journal.error()).c_str());
      return 3;
    }
    return run_session(std::move(journal).value(), args[2], kill_at);
  }
  std::fprintf(stderr,
               "usage: copy_crash_helper start <dst> <id file> <results file> <conflict mode> <source>... [--move] "
               "[--no-hash] [--kill-at=P] | resume <id> <results file> [--kill-at=P]\n");
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return main_body(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
}
