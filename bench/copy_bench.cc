// A copy job run the way the application runs it, for copy_vs_peers.sh:
// a job with its journal and one session of it (run_copy_session), with
// verification. Prints one line to standard output: "files=N verified=N
// read_bytes=N peak_rss_kib=N", the last two from /proc/self (bytes this
// process made the storage read, and its peak resident memory). Exits 1
// when the run fails or a file is not verified. With --move the job moves
// its sources (each file verified, then its source removed or renamed).
//   copy_bench [--move] <sha256|blake3|md5> <destination> <source>...
#include <cstdio>
#include <fstream>
#include <string>

#include "copier/copy_session.h"
#include "job/job_store.h"

namespace {

using namespace vesk;

std::uint64_t proc_value(const char* file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

int main_body(int argc, char** argv) {
  const bool moving = argc > 1 && std::string(argv[1]) == "--move";
  if (moving) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: copy_bench [--move] <sha256|blake3|md5> <destination> <source>...\n");
    return 2;
  }
  platform::FileSystem& fs = platform::posix_file_system();
  const std::string algo = argv[1];
  JobSpec spec;
  spec.algorithm = algo == "blake3" ? HashAlgorithm::Blake3 : algo == "md5" ? HashAlgorithm::Md5 : HashAlgorithm::Sha256;
  spec.destination = argv[2];
  spec.move_files = moving;
  for (int i = 3; i < argc; ++i) spec.sources.push_back(JobSource{argv[i], std::nullopt, std::nullopt});
  auto jobs = job::jobs_dir();
  if (!jobs) return 1;
  auto journal = job::create_job(fs, *jobs, spec);
  if (!journal) {
    std::fprintf(stderr, "%s\n", engine_error_text(journal.error()).c_str());
    return 1;
  }
  const copier::CopyServices services{fs, platform::posix_terminal(), console::BarsDrawing::Off};
  auto run = copier::run_copy_session(services, platform::posix_standard_output(), std::move(journal).value(),
                                      std::make_shared<CopyControl>(), {});
  if (!run) {
    std::fprintf(stderr, "%s\n", engine_error_text(run.error()).c_str());
    return 1;
  }
  std::size_t verified = 0;
  for (const auto& r : run->results) verified += r.verified ? 1 : 0;
  std::printf("files=%zu verified=%zu read_bytes=%llu peak_rss_kib=%llu\n", run->results.size(), verified,
              static_cast<unsigned long long>(proc_value("/proc/self/io", "read_bytes: ")),
              static_cast<unsigned long long>(proc_value("/proc/self/status", "VmHWM:")));
  const bool ok = run->outcome.kind == copier::CopyOutcome::Kind::Completed && verified == run->results.size();
  return ok ? 0 : 1;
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
