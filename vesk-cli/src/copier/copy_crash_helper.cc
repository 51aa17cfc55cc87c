// Test helper of copy_crash_test: runs one session of a copy job the way the
// application does, so that the test can kill it at any moment and run it
// again. "start <src> <dst> <id file> <results file>" creates the job
// (writing its id to <id file> before anything is copied); "resume <id>
// <results file>" opens the stored job. A session that ends the job cleanly
// writes every merged result to <results file> (verified, source, dest,
// source digest, dest digest; tab separated), deletes the journal and exits
// 0; any other end exits 2. Resuming a job whose journal is gone after it
// wrote <results file> exits 0. The job store is under $APPDATA.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "copier/copy_session.h"
#include "job/job_store.h"

namespace {

using namespace vesk;

// Writes the results whole or not at all, so that a kill while writing them
// is resumed like any other.
bool write_results(const std::vector<FileCopyResult>& merged, const std::filesystem::path& results_file) {
  const std::filesystem::path partial = results_file.string() + ".tmp";
  {
    std::ofstream out(partial);
    for (const FileCopyResult& r : merged) {
      out << (r.verified ? 1 : 0) << '\t' << r.source_path.native() << '\t' << r.dest_path.native() << '\t'
          << r.src_hash << '\t' << r.dest_hash << '\n';
    }
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(partial, results_file, ec);
  return !ec;
}

int run_session(job::JobJournal journal, const std::filesystem::path& results_file) {
  const copier::CopyServices services{platform::posix_file_system(), platform::posix_terminal(),
                                      console::BarsDrawing::Off};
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
  const std::string mode = argc > 1 ? argv[1] : "";
  auto jobs = job::jobs_dir();
  if (!jobs) return 3;
  if (mode == "start" && argc == 6) {
    JobSpec spec;
    spec.sources = {JobSource{argv[2], std::nullopt, std::nullopt}};
    spec.destination = argv[3];
    // One copy worker, so that kill points fall between and within files.
    spec.thread_speed = ThreadSpeed::Slow;
    auto journal = job::create_job(fs, *jobs, spec);
    if (!journal) return 3;
    const std::filesystem::path id_file = argv[4];
    {
      std::ofstream out(id_file.string() + ".tmp");
      out << journal->id;
    }
    std::filesystem::rename(id_file.string() + ".tmp", id_file);
    return run_session(std::move(journal).value(), argv[5]);
  }
  if (mode == "resume" && argc == 4) {
    auto journal = job::open_job(fs, *jobs, argv[2]);
    // Killed after the job ended cleanly and its journal was deleted.
    if (!journal && std::filesystem::exists(argv[3])) return 0;
    if (!journal) {
      std::fprintf(stderr, "%s\n", engine_error_text(journal.error()).c_str());
      return 3;
    }
    return run_session(std::move(journal).value(), argv[3]);
  }
  std::fprintf(stderr, "usage: copy_crash_helper start <src> <dst> <id file> <results file> | resume <id> <results file>\n");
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
