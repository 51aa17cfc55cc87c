/*
 * Keeps the recorded events, window labels and scripted answers under one mutex, and wakes waiters
 * on changed_ after each emit so that wait_for_event sees new events without polling. Every reader
 * gets a copy taken under the lock.
 */
#include "core/testing/recording_shell.h"

namespace vesk::app::testing {

void RecordingShell::emit(std::string_view name, std::string payload) {
  std::lock_guard lock(mu_);
  events_.push_back(RecordedEvent{std::string(name), std::move(payload)});
  changed_.notify_all();
}

Result<void, std::string> RecordingShell::open_window(std::string_view label) {
  std::lock_guard lock(mu_);
  // The label is recorded even when the scripted answer is a failure.
  windows_.emplace_back(label);
  return open_window_result_;
}

Result<ClipboardFiles, std::string> RecordingShell::read_clipboard_files() {
  std::lock_guard lock(mu_);
  return clipboard_;
}

void RecordingShell::set_open_window_result(Result<void, std::string> result) {
  std::lock_guard lock(mu_);
  open_window_result_ = std::move(result);
}

void RecordingShell::set_clipboard(Result<ClipboardFiles, std::string> result) {
  std::lock_guard lock(mu_);
  clipboard_ = std::move(result);
}

std::vector<RecordedEvent> RecordingShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordedEvent> RecordingShell::events_named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedEvent> out;
  for (const RecordedEvent& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<std::string> RecordingShell::opened_windows() const {
  std::lock_guard lock(mu_);
  return windows_;
}

bool RecordingShell::wait_for_event(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate also counts events emitted before the call, and a spurious wake-up just checks
  // again; false means the timeout passed first.
  return changed_.wait_for(lock, timeout, [&] { return count_locked(name) >= count; });
}

// Scans every event on each call, and the caller must already hold mu_.
std::size_t RecordingShell::count_locked(std::string_view name) const {
  std::size_t n = 0;
  for (const RecordedEvent& e : events_) n += e.name == name ? 1 : 0;
  return n;
}

}  // namespace vesk::app::testing
