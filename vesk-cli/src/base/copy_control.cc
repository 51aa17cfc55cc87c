#include "base/copy_control.h"

namespace vesk {

void CopyControl::set_and_wake(RunState s) {
  {
    // Storing under the lock is what makes the wake-up impossible to miss: a
    // waiter reads the state and goes to sleep while holding this lock.
    std::lock_guard<std::mutex> lock(pause_lock_);
    state_.exchange(s);
  }
  resume_signal_.notify_all();
}

void CopyControl::stop() {
  set_and_wake(RunState::Stopped);
  wait_for_starts();
}
void CopyControl::resume() { set_and_wake(RunState::Running); }
void CopyControl::pause() {
  state_.exchange(RunState::Paused);
  wait_for_starts();
}

bool CopyControl::begin_start() {
  starting_.fetch_add(1);
  if (state_.load() == RunState::Running) return true;
  end_start();
  return false;
}

void CopyControl::end_start() {
  if (starting_.fetch_sub(1) != 1) return;
  // Under the lock, so that a setter between its check and its sleep
  // cannot miss the wake-up.
  std::lock_guard<std::mutex> lock(start_lock_);
  starts_ended_.notify_all();
}

bool CopyControl::wait_to_start() {
  for (;;) {
    if (wait_while_paused()) return false;
    if (begin_start()) return true;
  }
}

void CopyControl::wait_for_starts() {
  std::unique_lock<std::mutex> lock(start_lock_);
  starts_ended_.wait_for(lock, start_wait_, [this] { return starting_.load() == 0; });
}

bool CopyControl::wait_while_paused() {
  for (;;) {
    const RunState s = state_.load();
    if (s != RunState::Paused) return s == RunState::Stopped;
    std::unique_lock<std::mutex> lock(pause_lock_);
    ++held_;
    held_signal_.notify_all();
    resume_signal_.wait(lock, [this] { return state_.load() != RunState::Paused; });
    --held_;
  }
}

bool CopyControl::wait_until_held(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(pause_lock_);
  return held_signal_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

}  // namespace vesk
