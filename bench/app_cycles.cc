// A user's day through the application's back end, for memory_cycles.sh:
// `cycles` times, the same copy job started through the dispatcher
// (run_forensic_copy), stopped once `stop_after` files have their status
// line (0: left to finish), its output deleted (delete_job_output, as
// "Delete All Copied Files" does) and the job list read again, as the page
// does after. All in one process, as in the application, with a shell that
// only counts the events. After each cycle, once every task has ended,
// prints one line:
//   cycle=N files=N status=S deleted=N seconds=S rss_kib=N anon_kib=N
//   heap_in_use_kib=N arenas=N
// where rss_kib is the process's resident set (VmRSS), with its anonymous
// part, what the allocator has handed out and not had back, and its arenas.
// The allocator's thresholds are set as the application sets them at
// start-up, or left at their defaults with "defaults". Exits 1 when a
// cycle fails.
//   app_cycles <cycles> <stop_after> <destination> <source> [defaults]
#include <malloc.h>

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/allocator_bounds.h"
#include "copy_command_args.h"
#include "core/dispatcher.h"
#include "core/shell.h"

namespace {

using namespace vesk;

// A figure of /proc/self/status in KiB: "VmRSS", "RssAnon".
std::uint64_t status_figure(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1));
    }
  }
  return 0;
}

// What the allocator has handed out and not had back, in KiB: the memory
// the process still uses, against what it holds (the resident set).
std::uint64_t heap_in_use_kib() {
  const struct mallinfo2 info = mallinfo2();
  return (info.uordblks + info.hblkhd) / 1024;
}

// How many arenas the allocator has made: one per thread that allocated
// while every other was taken, up to eight per processor.
std::size_t arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return 0;
  malloc_info(0, out);
  std::fclose(out);
  std::size_t count = 0;
  for (const char* at = std::strstr(text, "<heap nr="); at != nullptr; at = std::strstr(at + 1, "<heap nr=")) ++count;
  std::free(text);
  return count;
}

// Counts the run's status lines; keeps the completion's text without its
// rows, which the pages read and the back end only hands over.
class CyclingShell final : public app::Shell {
 public:
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mu_);
    if (name == "copy-progress-batch") {
      // One object per line, each with one "filename" key.
      for (std::size_t at = payload.find("\"filename\""); at != std::string::npos;
           at = payload.find("\"filename\"", at + 1)) {
        ++lines_;
      }
      changed_.notify_all();
    } else if (name == "copy-complete") {
      complete_ = std::move(payload);
      changed_.notify_all();
    }
  }
  void emit_spliced(std::string_view name, app::SplicedPayload payload) override {
    emit(name, std::move(payload.text));
  }
  Result<void, std::string> open_window(std::string_view) override { return {}; }
  Result<app::ClipboardFiles, std::string> read_clipboard_files() override { return app::ClipboardFiles{}; }

  void reset() {
    std::lock_guard lock(mu_);
    lines_ = 0;
    complete_.reset();
  }
  // Blocks until `count` status lines have come, or the run has ended.
  void wait_lines(std::uint64_t count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return lines_ >= count || complete_.has_value(); });
  }
  std::string wait_complete() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return complete_.has_value(); });
    return *complete_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t lines_ = 0;
  std::optional<std::string> complete_;
};

// One command through the dispatcher, waited for; its answer's text, or
// nothing (with the error on stderr).
std::optional<std::string> call(app::Dispatcher& dispatcher, std::string_view command, const nlohmann::json& args) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<app::IpcAnswer> answer;
  const bool known = dispatcher.dispatch(command, args.dump(), app::CallerOrigin::kOwn, [&](app::IpcAnswer a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
    cv.notify_all();
  });
  if (!known) {
    std::fprintf(stderr, "%.*s: no such command\n", static_cast<int>(command.size()), command.data());
    return std::nullopt;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answer.has_value(); });
  if (answer->kind != app::IpcAnswer::Kind::kValue) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(command.size()), command.data(), answer->text.c_str());
    return std::nullopt;
  }
  return answer->text;
}

int run(int cycles, std::uint64_t stop_after, const std::string& dst, const std::string& src) {
  CyclingShell shell;
  app::Dispatcher dispatcher(shell);
  const nlohmann::json args = bench::copy_command_args(src, dst, "sha256");
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    shell.reset();
    const auto start = std::chrono::steady_clock::now();
    if (!call(dispatcher, "run_forensic_copy", args)) return 1;
    if (stop_after > 0) {
      shell.wait_lines(stop_after);
      if (!call(dispatcher, "stop_copy", nlohmann::json::object())) return 1;
    }
    const std::string complete = shell.wait_complete();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const nlohmann::json done = nlohmann::json::parse(complete);
    const std::string status = done.value("status", "");
    if (status != "completed" && status != "stopped") {
      std::fprintf(stderr, "cycle %d: %s\n", cycle, done.dump().c_str());
      return 1;
    }
    const auto files = done["results"]["total_files"].get<std::uint64_t>();
    std::uint64_t removed = 0;
    if (done["job_id"].is_string()) {
      const auto deleted = call(dispatcher, "delete_job_output", {{"jobId", done["job_id"]}});
      if (!deleted) return 1;
      removed = nlohmann::json::parse(*deleted).value("deleted_files", std::uint64_t{0});
    } else {
      // A finished job keeps no record to delete by: its copies go as a
      // user would remove them.
      for (const auto& entry : std::filesystem::directory_iterator(dst)) {
        removed += std::filesystem::remove_all(entry.path());
      }
    }
    if (!call(dispatcher, "list_copy_jobs", nlohmann::json::object())) return 1;
    dispatcher.wait_idle();
    std::printf("cycle=%d files=%" PRIu64 " status=%s deleted=%" PRIu64 " seconds=%.3f rss_kib=%" PRIu64
                " anon_kib=%" PRIu64 " heap_in_use_kib=%" PRIu64 " arenas=%zu\n",
                cycle, files, status.c_str(), removed, seconds, status_figure("VmRSS"), status_figure("RssAnon"), heap_in_use_kib(),
                arenas());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc != 5 && !(argc == 6 && std::string_view(argv[5]) == "defaults")) {
      std::fprintf(stderr, "usage: app_cycles <cycles> <stop_after> <destination> <source> [defaults]\n");
      return 2;
    }
    // As the application starts, unless the allocator's defaults are asked for.
    if (argc == 5) app::bound_retained_memory();
    return run(std::atoi(argv[1]), std::strtoull(argv[2], nullptr, 10), argv[3], argv[4]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
