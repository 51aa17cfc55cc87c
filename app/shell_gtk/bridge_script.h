// The script interface the shell injects into every window (bridge.js,
// compiled in at build time). Constant; thread safe.
#pragma once

#include <string_view>

namespace vesk::app::shell {

std::string_view bridge_script();

}  // namespace vesk::app::shell
