// The progress batcher of one run. The engine's status lines arrive from
// many threads at once; each is only appended to the run's pending list,
// and one thread per run drains the list every 50 ms and emits what it took
// as one `copy-progress-batch` event, followed, for a copy run, by
// `copy-work` when the run's work counters have changed. The owner stops
// and joins the batcher once the run's work has returned and before it
// emits the run's completion event, so every batch of a run precedes it.
//
// Thread safety: push (and the status callback) from any thread at once; it
// takes the list's lock for one append and never waits for an emission.
// stop_and_join from the owner's thread only.
#pragma once

#include <stop_token>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/callbacks.h"
#include "base/copy_control.h"
#include "core/shell.h"
#include "platform/clock.h"

namespace vesk::app {

// The period of the batcher's cycle.
inline constexpr std::chrono::milliseconds kBatchPeriod{50};

// One status line as the engine passed it.
struct ProgressBatchEntry {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string filename;  // the whole line
  friend bool operator==(const ProgressBatchEntry&, const ProgressBatchEntry&) = default;
};

// The `copy-progress-batch` payload: a JSON array of {done, total, filename}
// objects in order. Pure.
std::string progress_batch_json(const std::vector<ProgressBatchEntry>& entries);

// The `copy-work` payload: {"done":…,"total":…}. Pure.
std::string work_counter_json(std::uint64_t done, std::uint64_t total);

class ProgressBatcher {
 public:
  // Starts the batcher thread, which emits through `shell` and sleeps on
  // `clock`; both must outlive it. `work_counter` is the copy run's control
  // (its work counters become `copy-work`), or null for a production run.
  // Throws std::system_error ("failed to spawn thread: …") when the thread
  // cannot be started.
  ProgressBatcher(Shell& shell, Clock& clock, std::shared_ptr<const CopyControl> work_counter);
  ProgressBatcher(const ProgressBatcher&) = delete;
  ProgressBatcher& operator=(const ProgressBatcher&) = delete;
  // Stops and joins the thread when the owner has not.
  ~ProgressBatcher();

  // Appends one status line to the pending list.
  void push(std::uint64_t done, std::uint64_t total, std::string_view text);

  // The run's status callback: push, through a shared reference to the
  // pending list, so that a copy may outlive the batcher (its lines are
  // then never emitted).
  StatusFn status_fn() const;

  // Stops the thread and joins it: the cycle under way ends at once, without
  // waiting out its period, and sends what it holds; then the thread drains
  // the list once more and emits a last batch (no `copy-work`). Idempotent.
  void stop_and_join();

  // The two halves of stop_and_join, for a test whose clock must be moved
  // on between them.
  void request_stop();
  void join();

 private:
  struct Pending {
    static constexpr std::size_t kInitialRoom = 64;
    std::mutex mu;
    std::vector<ProgressBatchEntry> entries;  // guarded by mu
    std::size_t room = kInitialRoom;          // the taking thread's own
    void push(std::uint64_t done, std::uint64_t total, std::string_view text);
    // The lines so far; the list left behind has room for a few more than
    // these. One thread at a time.
    std::vector<ProgressBatchEntry> take();
  };

  static void run(Shell& shell, Clock& clock, std::shared_ptr<const CopyControl> work_counter,
                  std::shared_ptr<Pending> pending, std::stop_token stop);

  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace vesk::app
