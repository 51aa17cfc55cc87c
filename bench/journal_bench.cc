// The job store at scale, for scale.sh: writes the journals of many kept
// jobs through the engine's own job store (create_job, a session and the
// record_* operations, as a copy run writes them), then times reading them
// back in a process of its own, so that each figure's peak memory is that
// operation's alone. Every command prints one line of "key=value" fields,
// peak_rss_kib from /proc/self/status; it exits 1 when an operation fails
// or reads back something other than what was written.
//   journal_bench write <jobs folder> <files> <other jobs> <files per other job> <ended|crashed>
//     One job of <files> files, then <other jobs> jobs of <files per other
//     job> files, each with one session; every thousandth file of a job
//     failed. The other jobs' sessions ended; the first job's ended too, or
//     with "crashed" it has no end and its journal ends in half a line, as
//     a crash leaves it. Prints "big=<id of the first job> seconds=
//     journal_bytes=".
//   journal_bench replay <journal>
//     replay_journal over the journal opened for reading. Prints "seconds=".
//   journal_bench open <jobs folder> <id> <files>
//     open_job, then spot checks of the files it knows done. Prints "seconds=".
//   journal_bench list <jobs folder> <id> <files> <listings>
//     list_jobs <listings> times in a row; checks the counts of job <id>.
//     Prints "seconds=<first>,<second>,... jobs=".
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "job/job_listing.h"
#include "job/job_store.h"
#include "job/session.h"

namespace {

using namespace vesk;
namespace stdfs = std::filesystem;

constexpr std::uint64_t kFilesPerFolder = 100;
constexpr std::uint64_t kFoldersPerGroup = 100;
constexpr std::uint64_t kFailEvery = 1000;

std::uint64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = "VmHWM:";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same layout as scale.sh's datasets: 100 files per folder, 100 folders
// per group.
stdfs::path relative_file(std::uint64_t i) {
  const std::uint64_t folder = i / kFilesPerFolder;
  char text[64];
  std::snprintf(text, sizeof text, "g%03" PRIu64 "/d%05" PRIu64 "/f%07" PRIu64 ".bin", folder / kFoldersPerGroup,
                folder, i);
  return text;
}

stdfs::path relative_folder(std::uint64_t i) { return relative_file(i).parent_path(); }

bool failed(std::uint64_t i) { return i % kFailEvery == kFailEvery - 1; }

std::uint64_t failed_count(std::uint64_t files) { return files / kFailEvery; }

// A digest-shaped text that differs from file to file.
std::string digest_of(std::uint64_t i) {
  std::string hex;
  std::uint64_t x = i * 0x9e3779b97f4a7c15ULL + 1;
  for (int part = 0; part < 4; ++part) {
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ULL;
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, x);
    hex += text;
  }
  return hex;
}

struct JobPaths {
  stdfs::path source;
  stdfs::path copy;  // the source's folder inside the destination
};

JobPaths job_paths(std::size_t job) {
  const std::string name = "phone-extraction-" + std::to_string(job);
  return {stdfs::path("/evidence/case-0001") / name, stdfs::path("/mnt/copies/case-0001") / name};
}

FileCopyResult result_of(const JobPaths& paths, std::uint64_t i) {
  FileCopyResult r;
  const stdfs::path relative = relative_file(i);
  r.source_path = paths.source / relative;
  r.dest_path = paths.copy / relative;
  r.file_size = (i * 7919) % 1025;
  r.src_hash = digest_of(i);
  r.copy_time_ms = i % 3;
  if (failed(i)) {
    r.dest_hash = "N/A";
    r.error = "Input/output error (os error 5)";
  } else {
    r.dest_hash = r.src_hash;
    r.verified = true;
  }
  return r;
}

enum class SessionEnd : std::uint8_t { Ended, Crashed };

// One kept job of `files` files: the records a copy run writes (its folders,
// no preexisting destinations, then each file's start and result), ended
// as completed with failed files, which keeps a job resumable; or cut short
// in the middle of the next file's start line.
Result<std::string> write_job(platform::FileSystem& fs, const stdfs::path& jobs, std::size_t job,
                              std::uint64_t files, SessionEnd end) {
  const JobPaths paths = job_paths(job);
  JobSpec spec;
  spec.sources.push_back(JobSource{paths.source.string(), std::nullopt, std::nullopt});
  spec.destination = paths.copy.parent_path().string();
  VESK_ASSIGN_OR_RETURN(job::JobJournal journal, job::create_job(fs, jobs, spec));
  job::begin_session(journal);
  std::vector<stdfs::path> dirs;
  for (std::uint64_t i = 0; i < files; i += kFilesPerFolder) dirs.push_back(paths.copy / relative_folder(i));
  job::record_created_dirs(journal, std::move(dirs));
  job::record_preexisting(journal, SourceKind::Local, {});
  for (std::uint64_t i = 0; i < files; ++i) {
    const FileCopyResult r = result_of(paths, i);
    job::record_started(journal, r.source_path, r.dest_path, job::SyncJournal::No);
    job::record_file_result(journal, r);
  }
  if (end == SessionEnd::Ended) {
    job::end_session(journal, JobStatus::Completed, std::nullopt);
    return journal.id;
  }
  journal.writer.reset();
  std::ofstream tail(journal.path, std::ios::app | std::ios::binary);
  tail << R"({"record":"started","source":")" << (paths.source / relative_file(files)).string();
  tail.close();
  if (!tail) return EngineError::copy_file("cannot cut the journal short: " + journal.path.string());
  return journal.id;
}

int write_command(platform::FileSystem& fs, const stdfs::path& jobs, std::uint64_t files, std::size_t others,
                  std::uint64_t other_files, SessionEnd end) {
  const auto start = std::chrono::steady_clock::now();
  auto big = write_job(fs, jobs, 0, files, end);
  if (!big) {
    std::fprintf(stderr, "%s\n", engine_error_text(big.error()).c_str());
    return 1;
  }
  for (std::size_t j = 1; j <= others; ++j) {
    auto other = write_job(fs, jobs, j, other_files, SessionEnd::Ended);
    if (!other) {
      std::fprintf(stderr, "%s\n", engine_error_text(other.error()).c_str());
      return 1;
    }
  }
  const double seconds = seconds_since(start);
  std::error_code ec;
  const std::uintmax_t bytes = stdfs::file_size(jobs / (*big + ".jsonl"), ec);
  std::printf("big=%s seconds=%.3f journal_bytes=%ju peak_rss_kib=%" PRIu64 "\n", big->c_str(), seconds,
              ec ? std::uintmax_t{0} : bytes, peak_rss_kib());
  return 0;
}

int replay_command(platform::FileSystem& fs, const stdfs::path& journal) {
  const auto start = std::chrono::steady_clock::now();
  auto file = fs.open_read(journal);
  if (!file) {
    std::fprintf(stderr, "%s: %s\n", journal.c_str(), file.error().text().c_str());
    return 1;
  }
  auto replay = job::replay_journal(**file);
  const double seconds = seconds_since(start);
  if (!replay) {
    std::fprintf(stderr, "%s\n", engine_error_text(replay.error()).c_str());
    return 1;
  }
  std::printf("seconds=%.3f peak_rss_kib=%" PRIu64 "\n", seconds, peak_rss_kib());
  return 0;
}

int open_command(platform::FileSystem& fs, const stdfs::path& jobs, const std::string& id, std::uint64_t files) {
  const auto start = std::chrono::steady_clock::now();
  auto journal = job::open_job(fs, jobs, id);
  const double seconds = seconds_since(start);
  if (!journal) {
    std::fprintf(stderr, "%s\n", engine_error_text(journal.error()).c_str());
    return 1;
  }
  // A fast open that forgot files would pass unnoticed without these.
  const JobPaths paths = job_paths(0);
  for (const std::uint64_t i : {std::uint64_t{0}, files / 2, files - 1, kFailEvery - 1}) {
    if (i >= files) continue;
    const bool done = job::completed_result(*journal, paths.source / relative_file(i)).has_value();
    if (done == failed(i)) {
      std::fprintf(stderr, "open_job: file %" PRIu64 " is %s\n", i, done ? "done but failed" : "not done");
      return 1;
    }
  }
  std::printf("seconds=%.3f peak_rss_kib=%" PRIu64 "\n", seconds, peak_rss_kib());
  return 0;
}

int list_command(platform::FileSystem& fs, const stdfs::path& jobs, const std::string& id, std::uint64_t files,
                 int listings) {
  std::string times;
  std::size_t count = 0;
  for (int n = 0; n < listings; ++n) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<job::JobListEntry> list = job::list_jobs(fs, jobs);
    const double seconds = seconds_since(start);
    char text[32];
    std::snprintf(text, sizeof text, "%s%.3f", n == 0 ? "" : ",", seconds);
    times += text;
    count = list.size();
    bool found = false;
    for (const job::JobListEntry& entry : list) {
      if (entry.id != id) continue;
      found = true;
      const std::uint64_t failed_files = failed_count(files);
      if (entry.done_files != files - failed_files || entry.failed_files != failed_files) {
        std::fprintf(stderr, "list_jobs: job %s lists %" PRIu64 " done and %" PRIu64 " failed, not %" PRIu64
                     " and %" PRIu64 "\n", id.c_str(), entry.done_files, entry.failed_files, files - failed_files,
                     failed_files);
        return 1;
      }
    }
    if (!found) {
      std::fprintf(stderr, "list_jobs: job %s is not listed\n", id.c_str());
      return 1;
    }
  }
  std::printf("seconds=%s jobs=%zu peak_rss_kib=%" PRIu64 "\n", times.c_str(), count, peak_rss_kib());
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: journal_bench write <jobs folder> <files> <other jobs> <files per other job> <ended|crashed>\n"
               "       journal_bench replay <journal>\n"
               "       journal_bench open <jobs folder> <id> <files>\n"
               "       journal_bench list <jobs folder> <id> <files> <listings>\n");
  return 2;
}

int main_body(int argc, char** argv) {
  if (argc < 2) return usage();
  platform::FileSystem& fs = platform::posix_file_system();
  const std::string command = argv[1];
  if (command == "write" && argc == 7) {
    const std::string end = argv[6];
    if (end != "ended" && end != "crashed") return usage();
    return write_command(fs, argv[2], std::stoull(argv[3]), std::stoull(argv[4]), std::stoull(argv[5]),
                         end == "ended" ? SessionEnd::Ended : SessionEnd::Crashed);
  }
  if (command == "replay" && argc == 3) return replay_command(fs, argv[2]);
  if (command == "open" && argc == 5) return open_command(fs, argv[2], argv[3], std::stoull(argv[4]));
  if (command == "list" && argc == 6) {
    return list_command(fs, argv[2], argv[3], std::stoull(argv[4]), std::stoi(argv[5]));
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return main_body(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
