// The bridge's request text as the page posts it: a JSON object with the
// command's name under "cmd" and its arguments under "args" (missing or null:
// none). Reading it is the only step the shell takes on a request before the
// command's handler, and it runs on the main thread, so it refuses a text
// nested too deep before anything parses it. Pure; thread safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vesk::app::shell {

struct IpcRequest {
  std::string command;
  std::string args_json;  // compact JSON text; "{}" when the request has none
};

// Reads one request text. Error: the text the page's call fails with,
// "invalid IPC request: " and what was wrong (arguments nested deeper than
// kMaxArgsNesting, not valid JSON, no command name).
Result<IpcRequest, std::string> read_ipc_request(std::string_view text);

}  // namespace vesk::app::shell
