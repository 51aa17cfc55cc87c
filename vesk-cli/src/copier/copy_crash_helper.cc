// Test helper of copy_crash_test: runs one session of a copy job the way the
// application does, so that the test can kill it at any moment and run it
// again. "start <dst> <id file> <results file> <conflict mode> <source>..."
// creates the job (writing its id to <id file> before anything is copied);
// a source is a local path or a URL, a URL optionally followed by "|" and
// the SHA-256 its download must have. "resume <id> <results file>" opens
// the stored job. A session that ends the job cleanly
// writes every merged result to <results file> (verified, source, dest,
// source digest, dest digest; tab separated), deletes the journal and exits
// 0; any other end exits 2. Resuming a job whose journal is gone after it
// wrote <results file> exits 0. The job store is under $APPDATA.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "copier/copy_job_driver.h"
#include "job/job_store.h"
#include "job/session.h"
#include "platform/curl_http_client.h"

namespace {

using namespace vesk;

int run_session(job::JobJournal journal, const std::filesystem::path& results_file) {
  platform::FileSystem& fs = platform::posix_file_system();
  job::begin_session(journal);
  copier::CopyJobInput in;
  in.sources = job::to_copy_sources(journal.spec.sources);
  in.destination = journal.spec.destination;
  in.algorithm = journal.spec.algorithm;
  in.hash_mode = journal.spec.hash_mode;
  in.conflict_mode = journal.spec.conflict_mode;
  in.thread_speed = journal.spec.thread_speed;
  in.move_files = journal.spec.move_files;
  in.control = std::make_shared<CopyControl>();
  in.journal = &journal;
  platform::CurlHttpClient http;
  copier::CopyServices services{fs, platform::posix_terminal(), console::BarsDrawing::Off};
  services.http = &http;
  auto run = copier::copy_job_driver(services, in);
  if (!run) {
    std::fprintf(stderr, "%s\n", engine_error_text(run.error()).c_str());
    return 2;
  }
  if (run->outcome.kind != copier::CopyOutcome::Kind::Completed) {
    std::fprintf(stderr, "run ended: %s\n", run->outcome.text.c_str());
    return 2;
  }
  job::end_session(journal, JobStatus::Completed, std::nullopt);
  const auto merged = job::merge_previous_results(journal, std::move(run->results), run->not_attempted);
  if (!job::job_ends_cleanly(job::RunEnd::Completed, merged)) return 2;
  // Whole or absent, so that a kill while writing it is resumed like any other.
  const std::filesystem::path partial = results_file.string() + ".tmp";
  {
    std::ofstream out(partial);
    for (const FileCopyResult& r : merged) {
      out << (r.verified ? 1 : 0) << '\t' << r.source_path.native() << '\t' << r.dest_path.native() << '\t'
          << r.src_hash << '\t' << r.dest_hash << '\n';
    }
    if (!out.flush()) return 2;
  }
  std::filesystem::rename(partial, results_file);
  job::finish_job(fs, std::move(journal));
  return 0;
}

int main_body(int argc, char** argv) {
  platform::FileSystem& fs = platform::posix_file_system();
  const std::string mode = argc > 1 ? argv[1] : "";
  auto jobs = job::jobs_dir();
  if (!jobs) return 3;
  if (mode == "start" && argc >= 7) {
    JobSpec spec;
    for (int i = 6; i < argc; ++i) {
      const std::string source = argv[i];
      const std::size_t bar = source.find('|');
      if (bar == std::string::npos) {
        spec.sources.push_back(JobSource{source, std::nullopt, std::nullopt});
      } else {
        spec.sources.push_back(
            JobSource{source.substr(0, bar), ExpectedHash{HashAlgorithm::Sha256, source.substr(bar + 1)}, std::nullopt});
      }
    }
    spec.destination = argv[2];
    bool known_mode = false;
    for (const ConflictMode m : {ConflictMode::Skip, ConflictMode::Overwrite, ConflictMode::Abort,
                                 ConflictMode::KeepBoth, ConflictMode::KeepNewer}) {
      if (to_word(m) == argv[5]) {
        spec.conflict_mode = m;
        known_mode = true;
      }
    }
    if (!known_mode) {
      std::fprintf(stderr, "unknown conflict mode: %s\n", argv[5]);
      return 3;
    }
    // One copy worker and one download at a time, so that kill points fall
    // between and within files.
    spec.thread_speed = ThreadSpeed::Slow;
    auto journal = job::create_job(fs, *jobs, spec);
    if (!journal) {
      std::fprintf(stderr, "%s\n", engine_error_text(journal.error()).c_str());
      return 3;
    }
    const std::filesystem::path id_file = argv[3];
    {
      std::ofstream out(id_file.string() + ".tmp");
      out << journal->id;
    }
    std::filesystem::rename(id_file.string() + ".tmp", id_file);
    return run_session(std::move(journal).value(), argv[4]);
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
  std::fprintf(stderr,
               "usage: copy_crash_helper start <dst> <id file> <results file> <conflict mode> <source>... | "
               "resume <id> <results file>\n");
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
