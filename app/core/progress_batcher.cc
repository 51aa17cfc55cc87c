#include "core/progress_batcher.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "records/json_text.h"

namespace vesk::app {

std::string progress_batch_json(const std::vector<ProgressBatchEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    append_json_key(out, "done");
    append_json_u64(out, entries[i].done);
    append_json_key(out, "total");
    append_json_u64(out, entries[i].total);
    append_json_key(out, "filename");
    append_json_text(out, entries[i].filename);
    out += '}';
  }
  out += ']';
  return out;
}

std::string work_counter_json(std::uint64_t done, std::uint64_t total) {
  std::string out = "{";
  append_json_key(out, "done");
  append_json_u64(out, done);
  append_json_key(out, "total");
  append_json_u64(out, total);
  out += '}';
  return out;
}

namespace {

// An event that cannot be sent is lost; the batcher goes on.
void emit_quietly(Shell& shell, std::string_view name, std::string payload) {
  try {
    shell.emit(name, std::move(payload));
  } catch (...) {
  }
}

}  // namespace

void ProgressBatcher::Pending::push(std::uint64_t done, std::uint64_t total, std::string_view text) {
  ProgressBatchEntry entry{done, total, std::string(text)};
  std::lock_guard lock(mu);
  entries.push_back(std::move(entry));
}

std::vector<ProgressBatchEntry> ProgressBatcher::Pending::take() {
  // The list left behind has room for a little more than the last batch,
  // made here, outside the lock: a list that grew from nothing would move
  // its lines while the engine's workers wait for the lock.
  std::vector<ProgressBatchEntry> taken;
  taken.reserve(room);
  {
    std::lock_guard lock(mu);
    taken.swap(entries);
  }
  room = std::max<std::size_t>(kInitialRoom, taken.size() + taken.size() / 2);
  return taken;
}

ProgressBatcher::ProgressBatcher(Shell& shell, Clock& clock, std::shared_ptr<const CopyControl> work_counter) {
  try {
    thread_ = std::thread(&ProgressBatcher::run, std::ref(shell), std::ref(clock), std::move(work_counter), pending_,
                          stop_.get_token());
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "failed to spawn thread");
  }
}

ProgressBatcher::~ProgressBatcher() { stop_and_join(); }

void ProgressBatcher::push(std::uint64_t done, std::uint64_t total, std::string_view text) {
  pending_->push(done, total, text);
}

StatusFn ProgressBatcher::status_fn() const {
  return [pending = pending_](std::uint64_t done, std::uint64_t total, std::string_view text) {
    // A line that cannot be kept (no memory) is lost; the engine is not told.
    try {
      pending->push(done, total, text);
    } catch (...) {
    }
  };
}

void ProgressBatcher::stop_and_join() {
  request_stop();
  join();
}

void ProgressBatcher::request_stop() { stop_.request_stop(); }

void ProgressBatcher::join() {
  if (thread_.joinable()) thread_.join();
}

void ProgressBatcher::run(Shell& shell, Clock& clock, std::shared_ptr<const CopyControl> work_counter,
                          std::shared_ptr<Pending> pending, std::stop_token stop) {
  // Whatever goes wrong here ends the batcher alone: the run goes on and
  // still ends with its completion event.
  try {
    std::uint64_t last_done = 0;
    std::uint64_t last_total = 0;
    while (!stop.stop_requested()) {
      // A stop ends the wait: the run's last lines, and its completion after
      // them, do not wait out the period.
      clock.wait_for(kBatchPeriod, stop);
      std::vector<ProgressBatchEntry> batch = pending->take();
      if (!batch.empty()) emit_quietly(shell, "copy-progress-batch", progress_batch_json(batch));
      if (work_counter) {
        const std::uint64_t done = work_counter->work_done.load();
        const std::uint64_t total = work_counter->work_total.load();
        if (done != last_done || total != last_total) {
          last_done = done;
          last_total = total;
          emit_quietly(shell, "copy-work", work_counter_json(done, total));
        }
      }
    }
    std::vector<ProgressBatchEntry> batch = pending->take();
    if (!batch.empty()) emit_quietly(shell, "copy-progress-batch", progress_batch_json(batch));
  } catch (...) {
  }
}

}  // namespace vesk::app
