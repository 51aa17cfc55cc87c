#include "core/task_runner.h"

#include <algorithm>
#include <utility>

namespace vesk::app {

TaskRunner::~TaskRunner() {
  wait_idle();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
    finished_.clear();
  }
  for (std::thread& t : threads) t.join();
}

void TaskRunner::spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  reap_finished_locked();
  ++running_;
  // The new thread marks itself finished under mu_, which this call holds
  // until the thread's object is in the list, so the reaper always finds it.
  threads_.emplace_back([this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // the task's captures go before the runner counts it done
    std::lock_guard done_lock(mu_);
    finished_.push_back(std::this_thread::get_id());
    --running_;
    idle_.notify_all();
  });
}

void TaskRunner::wait_idle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
  reap_finished_locked();
}

void TaskRunner::reap_finished_locked() {
  // A finished thread may still be between its last unlock and its end;
  // joining it waits for no more than that.
  for (const std::thread::id id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
}

}  // namespace vesk::app
