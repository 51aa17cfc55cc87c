// RecordingShell: a Shell for tests. It records every event emitted and every
// window opened, in call order, and answers open_window and
// read_clipboard_files as the test scripts them. Tests wait on the events
// themselves (wait_for_event), never on a sleep. Thread safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.h"

namespace vesk::app::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;

  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

class RecordingShell final : public Shell {
 public:
  void emit(std::string_view name, std::string payload) override;
  Result<void, std::string> open_window(std::string_view label) override;
  Result<ClipboardFiles, std::string> read_clipboard_files() override;

  // What the next calls answer (until changed). Defaults: open_window
  // succeeds, the clipboard holds no file list (no entry).
  void set_open_window_result(Result<void, std::string> result);
  void set_clipboard(Result<ClipboardFiles, std::string> result);

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  std::vector<std::string> opened_windows() const;

  // Blocks until at least `count` events named `name` have been emitted, or
  // until `timeout` has passed (a generous bound so that a broken test ends;
  // never a means to synchronise). True when they were.
  bool wait_for_event(std::string_view name, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  std::size_t count_locked(std::string_view name) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> windows_;
  Result<void, std::string> open_window_result_;
  Result<ClipboardFiles, std::string> clipboard_ = ClipboardFiles{};
};

}  // namespace vesk::app::testing
