// ProgressBar: one bar of the terminal progress display, as the engine sees
// it: advanced by counts and given a message. The engine takes it as an
// optional pointer (null: no bar), so a run without a terminal passes none.
// Implementations accept calls from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::platform {

class ProgressBar {
 public:
  virtual ~ProgressBar() = default;

  // Moves the bar's position forward by `delta`.
  virtual void inc(std::uint64_t delta) const = 0;

  // Replaces the text shown beside the bar.
  virtual void set_message(std::string_view message) const = 0;
};

}  // namespace vesk::platform
