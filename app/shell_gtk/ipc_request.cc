/*
 * Turns the text a page posts into a command name and compact argument JSON. It bounds the nesting
 * depth before parsing, so the parser and the later dump never go deeper than kMaxArgsNesting + 1
 * levels.
 */
#include "shell_gtk/ipc_request.h"

#include <nlohmann/json.hpp>

#include "core/ipc.h"
#include "records/json_text.h"

namespace vesk::app::shell {

Result<IpcRequest, std::string> read_ipc_request(std::string_view text) {
  using nlohmann::json;
  // The envelope adds one level to the arguments.
  if (!json_nesting_within(text, kMaxArgsNesting + 1)) {
    return unexpected("invalid IPC request: its arguments nest more than " + std::to_string(kMaxArgsNesting) +
                      " levels deep");
  }
  // Parsing with exceptions off returns a discarded value for malformed text instead of throwing.
  const json request = json::parse(text, nullptr, false);
  if (request.is_discarded()) return unexpected(std::string("invalid IPC request: the text is not valid JSON"));
  auto cmd = request.is_object() ? request.find("cmd") : request.end();
  if (!request.is_object() || cmd == request.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return unexpected(std::string("invalid IPC request: it names no command"));
  }
  IpcRequest out{cmd->get<std::string>(), "{}"};
  if (auto args = request.find("args"); args != request.end() && !args->is_null()) {
    // The indent of -1 gives compact text, so {"a": [1]} becomes {"a":[1]}; replace turns invalid
    // UTF-8 into replacement characters instead of throwing.
    out.args_json = args->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return out;
}

}  // namespace vesk::app::shell
