// The OS layer's view of the console: whether the standard output and error
// streams are terminals, how wide they are, and writing text to them. The
// engine's console progress goes only through this interface. Thread safe;
// one write is one call, so concurrent writes do not interleave within a
// call's text on a terminal.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::platform {

enum class StdStream : std::uint8_t { Out, Err };

class Terminal {
 public:
  virtual ~Terminal() = default;

  // True when `stream` is attached to a terminal.
  virtual bool is_terminal(StdStream stream) = 0;

  // The width of the terminal behind `stream` in columns, or 0 when unknown.
  virtual unsigned columns(StdStream stream) = 0;

  // Writes all of `text` to `stream`, retrying interrupted and partial
  // writes. A failure is dropped: console output is never worth failing for.
  virtual void write(StdStream stream, std::string_view text) = 0;
};

// The process's real standard streams. Lives for the whole process.
Terminal& posix_terminal();

}  // namespace vesk::platform
