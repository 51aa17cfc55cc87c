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

void CopyControl::stop() { set_and_wake(RunState::Stopped); }
void CopyControl::resume() { set_and_wake(RunState::Running); }
void CopyControl::pause() { state_.exchange(RunState::Paused); }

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
