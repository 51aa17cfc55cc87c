/*
 * Scans the command line for the two launch options, turns them into the compact `app-launched`
 * payload, and holds that payload for the main window's first listener.
 */
#include "core/launch.h"

#include <utility>

#include "core/json_out.h"

namespace vesk::app {

namespace {

constexpr std::string_view kDestination = "--destination";
constexpr std::string_view kPasteDestination = "--paste-destination";

}  // namespace

LaunchOptions scan_command_line(const std::vector<std::string>& args) {
  LaunchOptions options;
  std::size_t i = 0;
  while (i < args.size()) {
    // An option counts only when another argument follows it, so a trailing option falls to the
    // skip branch and any value set earlier stays.
    const bool has_value = i + 1 < args.size();
    if (has_value && args[i] == kDestination) {
      options.destination = args[i + 1];
      i += 2;
    } else if (has_value && args[i] == kPasteDestination) {
      options.paste_destination = args[i + 1];
      i += 2;
    } else {
      ++i;
    }
  }
  return options;
}

std::string launch_payload_json(const LaunchOptions& options) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["destination"] = lossy_optional_text(options.destination);
  payload["paste_destination"] = lossy_optional_text(options.paste_destination);
  return compact_json(payload);
}

std::optional<std::string> LaunchNotice::on_listen(std::string_view window, std::string_view event) {
  if (window != kLaunchWindow || event != kLaunchEvent) return std::nullopt;
  std::lock_guard lock(mu_);
  // The exchange runs under the lock and leaves nullopt behind, so of any racing callers exactly
  // one receives the payload.
  return std::exchange(payload_, std::nullopt);
}

}  // namespace vesk::app
