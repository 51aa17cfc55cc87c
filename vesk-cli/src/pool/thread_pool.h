// ThreadPool: a fixed set of worker threads with a chosen stack size taking
// tasks from one queue, and TaskBatch, a group of tasks on one pool whose end
// a caller waits for. A task may submit further tasks to its own batch, so
// nested parallel work (a folder walk that fans out into its subfolders) is
// expressed as more queued tasks, never as a task blocked on a pool thread
// waiting for a slot. Every task runs inside a catch-all: an exception that
// escapes a task is recorded in its batch and never ends the process.
// ThreadPool and TaskBatch are thread safe; a pool outlives its batches.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/result.h"
#include "platform/thread.h"
#include "records/records.h"

namespace vesk {

class TaskBatch;

// The thread count of the process's default pool: one per logical
// processor, at least 1. Thread safe.
std::size_t default_pool_size();

// The number of workers for `pending` pieces of work at `speed`, with
// `processors` the default pool's size: `processors` at Full, half of them
// (at least 1) at Half, 1 at Slow; never more than `pending`, and at least
// 1. Pure.
std::size_t worker_count(ThreadSpeed speed, std::size_t pending, std::size_t processors = default_pool_size());

class ThreadPool {
 public:
  // Starts max(threads, 1) threads, each with a stack of `stack_bytes`
  // (rounded up by the system to its page size and minimum). Errors: the
  // system's error when the stack size is refused or a thread cannot be
  // started; the threads already started are stopped first.
  static Result<std::unique_ptr<ThreadPool>, OsError> create(std::size_t threads, std::size_t stack_bytes);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs what is still queued, then stops and joins every thread. Every
  // batch on the pool must have ended before (a TaskBatch waits for its tasks
  // when destroyed). Must not be called from one of the pool's threads.
  ~ThreadPool();

  // The number of threads.
  std::size_t size() const { return threads_.size(); }

 private:
  friend class TaskBatch;

  struct Task {
    TaskBatch* batch;
    std::function<void()> fn;
  };

  ThreadPool() = default;
  void run_workers();
  void enqueue(TaskBatch* batch, std::function<void()> fn);
  // Runs `task` and settles it with its batch. Called without mu_ held.
  void run_task(Task task);
  bool on_pool_thread() const;

  std::mutex mu_;
  std::condition_variable work_cv_;  // queued work, a batch's end (for helping waiters), stop
  std::condition_variable done_cv_;  // a batch's end (for waiters outside the pool)
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<Thread> threads_;
};

class TaskBatch {
 public:
  // An empty batch on `pool`, which must outlive it.
  explicit TaskBatch(ThreadPool& pool) : pool_(pool) {}
  TaskBatch(const TaskBatch&) = delete;
  TaskBatch& operator=(const TaskBatch&) = delete;

  // Waits for the batch's tasks, so that nothing they capture is destroyed
  // under them.
  ~TaskBatch();

  // Queues `task` on the pool as part of this batch. Thread safe; may be
  // called from the batch's own tasks while another thread waits.
  void submit(std::function<void()> task);

  // Blocks until every task submitted to the batch (including those its
  // tasks submitted) has ended. Returns the text of the first exception that
  // escaped one of them, if any; that task did not finish its work. Called on
  // one of the pool's own threads it runs queued tasks while it waits, so a
  // task waiting for an inner batch cannot starve the pool; a task must not
  // wait for the batch it belongs to. Afterwards everything the tasks wrote
  // is visible to the caller, and the batch may be used again.
  Result<void, std::string> wait();

 private:
  friend class ThreadPool;

  ThreadPool& pool_;
  // Both guarded by pool_.mu_.
  std::size_t pending_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace vesk
