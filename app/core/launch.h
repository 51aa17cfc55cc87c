// The command line's two launch values and the payload of the event
// `app-launched` that hands them to the front end. The back end does not
// interpret the values; the main page decides what they mean. Pure
// functions; thread safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesk::app {

struct LaunchOptions {
  std::optional<std::string> destination;
  std::optional<std::string> paste_destination;

  friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

// Scans `args` (the program path first, examined like every other
// argument): "--destination" or "--paste-destination", compared byte for
// byte, followed by another argument takes that argument as its value
// (whatever it holds, even the other option's name), the last occurrence
// winning; every other argument, and an option with nothing after it, is
// skipped. Never fails.
LaunchOptions scan_command_line(const std::vector<std::string>& args);

// The compact JSON of `app-launched`: {"destination":…,"paste_destination":…}
// with null for an absent value. A value that is not valid UTF-8 is written
// in its lossy form.
std::string launch_payload_json(const LaunchOptions& options);

}  // namespace vesk::app
