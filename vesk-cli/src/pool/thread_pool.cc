#include "pool/thread_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace vesk {
namespace {

// The pool whose worker the current thread is, so that a wait on a pool
// thread helps instead of sleeping.
thread_local const ThreadPool* current_pool = nullptr;

}  // namespace

std::size_t default_pool_size() { return processor_count(); }

std::size_t worker_count(ThreadSpeed speed, std::size_t pending, std::size_t processors) {
  std::size_t count = 1;
  switch (speed) {
    case ThreadSpeed::Full: count = processors; break;
    case ThreadSpeed::Half: count = std::max<std::size_t>(processors / 2, 1); break;
    case ThreadSpeed::Slow: count = 1; break;
  }
  return std::max<std::size_t>(std::min(count, pending), 1);
}

Result<std::unique_ptr<ThreadPool>, OsError> ThreadPool::create(std::size_t threads, std::size_t stack_bytes) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  if (threads == 0) threads = 1;

  pool->threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // A thread body may not throw out (Thread catches the rest): run_task
    // already catches what a task throws.
    auto started = Thread::start([p = pool.get()] { p->run_workers(); }, stack_bytes);
    // The destructor stops and joins the threads started so far.
    if (!started) return started.error();
    pool->threads_.push_back(std::move(*started));
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (Thread& t : threads_) t.join();
}

void ThreadPool::run_workers() {
  current_pool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_task(std::move(task));
    lock.lock();
  }
}

bool ThreadPool::on_pool_thread() const { return current_pool == this; }

void ThreadPool::enqueue(TaskBatch* batch, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Task{batch, std::move(fn)});
    ++batch->pending_;
  }
  work_cv_.notify_one();
}

void ThreadPool::run_task(Task task) {
  std::optional<std::string> failure;
  try {
    task.fn();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // The task's captures are released before the batch can count as ended.
  task.fn = nullptr;

  bool ended = false;
  {
    std::lock_guard lock(mu_);
    if (failure && !task.batch->failure_) task.batch->failure_ = std::move(failure);
    ended = --task.batch->pending_ == 0;
  }
  // Only the pool's own condition variables are touched once the count is
  // zero: the batch may already be gone.
  if (ended) {
    work_cv_.notify_all();
    done_cv_.notify_all();
  }
}

TaskBatch::~TaskBatch() { (void)wait(); }

void TaskBatch::submit(std::function<void()> task) { pool_.enqueue(this, std::move(task)); }

Result<void, std::string> TaskBatch::wait() {
  ThreadPool& pool = pool_;
  const bool helping = pool.on_pool_thread();
  std::unique_lock lock(pool.mu_);
  while (pending_ > 0) {
    if (!helping) {
      pool.done_cv_.wait(lock);
      continue;
    }
    if (pool.queue_.empty()) {
      pool.work_cv_.wait(lock);
      continue;
    }
    ThreadPool::Task task = std::move(pool.queue_.front());
    pool.queue_.pop_front();
    lock.unlock();
    pool.run_task(std::move(task));
    lock.lock();
  }
  std::optional<std::string> failure = std::exchange(failure_, std::nullopt);
  if (failure) return unexpected(std::move(*failure));
  return {};
}

}  // namespace vesk
