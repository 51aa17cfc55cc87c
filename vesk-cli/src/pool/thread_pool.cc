#include "pool/thread_pool.h"

#include <exception>
#include <thread>
#include <utility>

namespace vesk {
namespace {

// The pool whose worker the current thread is, so that a wait on a pool
// thread helps instead of sleeping.
thread_local const ThreadPool* current_pool = nullptr;

}  // namespace

std::size_t default_pool_size() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Result<std::unique_ptr<ThreadPool>, OsError> ThreadPool::create(std::size_t threads, std::size_t stack_bytes) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  if (threads == 0) threads = 1;

  pthread_attr_t attr;
  if (const int rc = ::pthread_attr_init(&attr); rc != 0) return OsError{rc};
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { ::pthread_attr_destroy(a); }
  } attr_guard{&attr};
  if (const int rc = ::pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) return OsError{rc};

  pool->threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    pthread_t t;
    const int rc = ::pthread_create(&t, &attr, &ThreadPool::thread_main, pool.get());
    if (rc != 0) {
      // The destructor stops and joins the threads started so far.
      return OsError{rc};
    }
    pool->threads_.push_back(t);
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (pthread_t t : threads_) ::pthread_join(t, nullptr);
}

void* ThreadPool::thread_main(void* arg) {
  // Nothing may escape a thread body: run_task already catches what a task
  // throws, and this catches the rest (a failed allocation in the loop).
  try {
    static_cast<ThreadPool*>(arg)->run_workers();
  } catch (...) {
  }
  return nullptr;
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
