// The IPC boundary between the pages and the core: one request (a command
// name and a JSON object of arguments) gets exactly one answer.
//
// Thread safety: an IpcReply may be called from any thread, exactly once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace vesk::app {

// Where a request came from, as the shell saw it. Only our own pages may run
// commands; a request from anywhere else is refused before anything runs.
enum class CallerOrigin { kOwn, kForeign };

struct IpcAnswer {
  enum class Kind { kValue, kError };
  Kind kind;
  // kValue: compact JSON text ("null" for a command whose success carries
  // nothing). kError: the plain error text the page's call fails with.
  std::string text;
};

using IpcReply = std::function<void(IpcAnswer)>;

// The deepest nesting of arrays and objects a request's arguments may hold,
// checked before anything parses them (no command reads more than three
// levels). Copying, walking and writing out a parsed value recurse once per
// level, so a request nested thousands deep would end the process.
inline constexpr std::size_t kMaxArgsNesting = 64;

}  // namespace vesk::app
