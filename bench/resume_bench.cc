// A job left unfinished, resumed, for resume_cost.sh: its first session is
// run to its end (a FIFO among its sources fails, so its journal stays, as
// an unfinished job's does), and then a second session resumes it, finding
// every other file done. Prints one line to standard output: "files=N
// verified=N first_ms=N resume_ms=N", the times of the two sessions, each
// from opening its job to the end of its run.
//   resume_bench <sha256|nohash> <destination> <source>...
#include <chrono>
#include <cstdio>
#include <string>

#include "copier/copy_session.h"
#include "job/job_store.h"

namespace {

using namespace vesk;

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

int main_body(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: resume_bench <sha256|nohash> <destination> <source>...\n");
    return 2;
  }
  platform::FileSystem& fs = platform::posix_file_system();
  JobSpec spec;
  spec.hash_mode = std::string(argv[1]) == "nohash" ? HashMode::NoHash : HashMode::Full;
  spec.destination = argv[2];
  for (int i = 3; i < argc; ++i) spec.sources.push_back(JobSource{argv[i], std::nullopt, std::nullopt});
  auto jobs = job::jobs_dir();
  if (!jobs) return 1;
  const copier::CopyServices services{fs, platform::posix_terminal(), console::BarsDrawing::Off};

  const auto first_start = std::chrono::steady_clock::now();
  auto created = job::create_job(fs, *jobs, spec);
  if (!created) {
    std::fprintf(stderr, "%s\n", engine_error_text(created.error()).c_str());
    return 1;
  }
  const std::string id = created->id;
  auto first = copier::run_copy_session(services, platform::posix_standard_output(), std::move(created).value(),
                                        std::make_shared<CopyControl>(), {});
  if (!first) {
    std::fprintf(stderr, "%s\n", engine_error_text(first.error()).c_str());
    return 1;
  }
  const long long first_ms = ms_since(first_start);

  const auto resume_start = std::chrono::steady_clock::now();
  auto opened = job::open_job(fs, *jobs, id);
  if (!opened) {
    std::fprintf(stderr, "%s\n", engine_error_text(opened.error()).c_str());
    return 1;
  }
  auto resumed = copier::run_copy_session(services, platform::posix_standard_output(), std::move(opened).value(),
                                          std::make_shared<CopyControl>(), {});
  if (!resumed) {
    std::fprintf(stderr, "%s\n", engine_error_text(resumed.error()).c_str());
    return 1;
  }
  const long long resume_ms = ms_since(resume_start);
  std::size_t verified = 0;
  for (const auto& r : resumed->results) verified += r.verified ? 1 : 0;
  std::printf("files=%zu verified=%zu first_ms=%lld resume_ms=%lld\n", resumed->results.size(), verified, first_ms,
              resume_ms);
  return 0;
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
