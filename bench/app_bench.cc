// The same verified copy job run two ways, for app_overhead.sh: "engine"
// runs the job's session directly, as the engine's own callers do; "app"
// starts it through the application's dispatcher (run_forensic_copy) with a
// shell that only counts the events and notes when the progress events
// came. Prints one line: "files=N verified=N seconds=S peak_rss_kib=N" and,
// for "app", "events=N batches=N works=N file_progress=N
// max_batches_per_100ms=N max_works_per_100ms=N". Exits 1 when the run
// fails or a file is not verified.
//   app_bench <engine|app> <sha256|blake3|md5> <destination> <source>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "copier/copy_session.h"
#include "copy_command_args.h"
#include "core/dispatcher.h"
#include "core/shell.h"
#include "job/job_store.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

// Reads the VmHWM line of /proc/self/status, which holds the process's peak resident set.
// std::stoull skips the spaces after the colon and stops at the " kB" unit, so the result is in
// KiB. If the file or the line is absent, the result is 0.
std::uint64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Counts events; keeps the times of the progress events and the completion
// payload.
class CountingShell final : public app::Shell {
 public:
  // The time is taken before the lock, so waiting for another emit does not shift a progress
  // event's timestamp. Every event adds to events_. Only the copy-complete payload is kept, and
  // storing it wakes wait_complete.
  void emit(std::string_view name, std::string payload) override {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    ++events_;
    if (name == "copy-progress-batch") batches_.push_back(now);
    if (name == "copy-work") works_.push_back(now);
    if (name == "file-progress") ++file_progress_;
    if (name == "copy-complete") {
      complete_ = std::move(payload);
      done_.notify_all();
    }
  }
  // Window and clipboard requests succeed without doing anything, so the run never waits on a user
  // interface.
  Result<void, std::string> open_window(std::string_view) override { return {}; }
  Result<app::ClipboardFiles, std::string> read_clipboard_files() override { return app::ClipboardFiles{}; }

  // Blocks until a copy-complete event has stored a non-empty payload, then returns a copy of it.
  std::string wait_complete() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return !complete_.empty(); });
    return complete_;
  }

  // This is a sliding window over the stored times, in the order they were appended. `first` moves
  // forward until times[i] is less than 100 ms after times[first]. For example, with times 0, 40,
  // 90 and 150 ms the window reaches 3 at 90 ms. At 150 ms, `first` moves past 0 and 40, which
  // leaves 2. The maximum is therefore 3. An empty list gives 0.
  static std::size_t max_per_100ms(const std::vector<Clock::time_point>& times) {
    std::size_t best = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
      while (times[i] - times[first] >= std::chrono::milliseconds(100)) ++first;
      best = std::max(best, i - first + 1);
    }
    return best;
  }

  std::string figures() {
    std::lock_guard lock(mu_);
    return "events=" + std::to_string(events_) + " batches=" + std::to_string(batches_.size()) +
           " works=" + std::to_string(works_.size()) + " file_progress=" + std::to_string(file_progress_) +
           " max_batches_per_100ms=" + std::to_string(max_per_100ms(batches_)) +
           " max_works_per_100ms=" + std::to_string(max_per_100ms(works_));
  }

 private:
  // Guards every field below, because emit, wait_complete and figures may run on different
  // threads.
  std::mutex mu_;
  std::condition_variable done_;
  std::uint64_t events_ = 0;
  std::uint64_t file_progress_ = 0;
  std::vector<Clock::time_point> batches_;
  std::vector<Clock::time_point> works_;
  std::string complete_;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run_engine(const std::string& algo, const std::string& dst, const std::string& src) {
  platform::FileSystem& fs = platform::posix_file_system();
  JobSpec spec;
  // Any name other than "blake3" or "md5" runs SHA-256.
  spec.algorithm = algo == "blake3" ? HashAlgorithm::Blake3 : algo == "md5" ? HashAlgorithm::Md5 : HashAlgorithm::Sha256;
  spec.destination = dst;
  spec.sources.push_back(JobSource{src, std::nullopt, std::nullopt});
  const auto start = Clock::now();
  // The timed span includes creating the job and its journal, not only the copy.
  auto jobs = job::jobs_dir();
  if (!jobs) return 1;
  auto journal = job::create_job(fs, *jobs, spec);
  if (!journal) return 1;
  const copier::CopyServices services{fs, platform::posix_terminal(), console::BarsDrawing::Off};
  auto run = copier::run_copy_session(services, platform::posix_standard_output(), std::move(journal).value(),
                                      std::make_shared<CopyControl>(), {});
  // The time is taken before the result is checked, so a failed run still reports its duration on
  // the way out.
  const double seconds = seconds_since(start);
  if (!run) {
    std::fprintf(stderr, "%s\n", engine_error_text(run.error()).c_str());
    return 1;
  }
  std::size_t verified = 0;
  for (const auto& r : run->results) verified += r.verified ? 1 : 0;
  std::printf("files=%zu verified=%zu seconds=%.3f peak_rss_kib=%llu\n", run->results.size(), verified, seconds,
              static_cast<unsigned long long>(peak_rss_kib()));
  // Exits 0 only when the outcome is Completed and every result was verified.
  return run->outcome.kind == copier::CopyOutcome::Kind::Completed && verified == run->results.size() ? 0 : 1;
}

int run_app(const std::string& algo, const std::string& dst, const std::string& src) {
  CountingShell shell;
  app::Dispatcher dispatcher(shell);
  const nlohmann::json args = bench::copy_command_args(src, dst, algo);
  const auto start = Clock::now();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<app::IpcAnswer> answer;
  // The answer callback only acknowledges that the command was accepted. The copy's end arrives
  // later, as a copy-complete event on the shell.
  dispatcher.dispatch("run_forensic_copy", args.dump(), app::CallerOrigin::kOwn, [&](app::IpcAnswer a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answer.has_value(); });
  }
  // Any answer other than a value means the command was refused, and no copy-complete event is
  // awaited.
  if (answer->kind != app::IpcAnswer::Kind::kValue) {
    std::fprintf(stderr, "%s\n", answer->text.c_str());
    return 1;
  }
  const std::string payload = shell.wait_complete();
  const double seconds = seconds_since(start);
  // Before the payload is parsed here: the pages parse it, not the back end.
  const std::uint64_t rss = peak_rss_kib();
  const nlohmann::json done = nlohmann::json::parse(payload);
  // Lets the dispatcher's remaining tasks finish before the status is checked and the counts are
  // read, so events sent after completion are still counted.
  dispatcher.wait_idle();
  if (done["status"] != "completed") {
    std::fprintf(stderr, "%s\n", done.dump().c_str());
    return 1;
  }
  // The totals come from the completion payload rather than from counting events. A payload
  // without these fields makes get throw, and main turns that into exit 1.
  const auto files = done["results"]["total_files"].get<std::uint64_t>();
  const auto verified = done["results"]["verified_count"].get<std::uint64_t>();
  std::printf("files=%llu verified=%llu seconds=%.3f peak_rss_kib=%llu %s\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(verified), seconds, static_cast<unsigned long long>(rss),
              shell.figures().c_str());
  return files == verified ? 0 : 1;
}

}  // namespace

// Exits 2 for wrong arguments or an unknown mode. Exits 1 for a failed run or any exception thrown
// on the way, such as an unparsable payload.
int main(int argc, char** argv) {
  try {
    if (argc != 5) {
      std::fprintf(stderr, "usage: app_bench <engine|app> <sha256|blake3|md5> <destination> <source>\n");
      return 2;
    }
    const std::string mode = argv[1];
    if (mode == "engine") return run_engine(argv[2], argv[3], argv[4]);
    if (mode == "app") return run_app(argv[2], argv[3], argv[4]);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
