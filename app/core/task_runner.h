// TaskRunner: runs each task on a thread of its own and keeps track of the
// threads, so that nothing outlives the object that started it. Used for the
// IPC commands that must not hold the thread delivering requests, and by the
// run commands for their runs. Thread safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::app {

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Waits for every task to end and joins its thread.
  ~TaskRunner();

  // Starts `task` on a new thread and returns at once. An exception that
  // escapes the task is caught and dropped (it would end the process); a
  // task that must answer someone has to catch its own. Must not be called
  // from the destructor's thread once destruction has begun.
  void spawn(std::function<void()> task);

  // Blocks until every task spawned so far, and every task those spawned
  // meanwhile, has ended. For tests and orderly shutdown.
  void wait_idle();

 private:
  void reap_finished_locked();

  std::mutex mu_;
  std::condition_variable idle_;
  std::list<std::thread> threads_;               // guarded by mu_
  std::vector<std::thread::id> finished_;        // guarded by mu_: ended, not yet joined
  std::size_t running_ = 0;                      // guarded by mu_
};

}  // namespace vesk::app
