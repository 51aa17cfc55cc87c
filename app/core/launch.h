// The command line's two launch values, the payload of the event
// `app-launched` that hands them to the front end, and the hand-over that
// holds the payload until the main page listens for it. The back end does
// not interpret the values; the main page decides what they mean. The
// functions are pure; LaunchNotice is thread safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// The name of the event, and the window whose page takes it.
inline constexpr std::string_view kLaunchEvent = "app-launched";
inline constexpr std::string_view kLaunchWindow = "main";

// Holds the `app-launched` payload until the main page has a listener for
// it, then gives it up exactly once. A page still loading when a timer went
// off would lose the values: the hand-over waits for the listener instead,
// however long the page takes.
class LaunchNotice {
 public:
  explicit LaunchNotice(std::string payload) : payload_(std::move(payload)) {}

  // Told of every listener a page registers: `window` is the label of the
  // page's window, `event` the event listened to. Answers the payload to
  // emit the first time the main window listens for `app-launched`, and
  // nothing on every other call.
  std::optional<std::string> on_listen(std::string_view window, std::string_view event);

 private:
  std::mutex mu_;
  std::optional<std::string> payload_;  // guarded by mu_; emptied once given up
};

}  // namespace vesk::app
